// The exception handler end to end, against the board's SMC and a scripted
// host on COM1: the messages, the crash report (golden), the panic record's
// hand-over and when there is none, headlines, notices to a connected host,
// the request loop's skipping, faults inside the handler, the wait for a
// debugger that never comes, and a panic inside a PE32+ image.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/diag/DebugLinkTransport.h"
#include "core/diag/tests/DiagTestSupport.h"
#include "core/diag/tests/ImageFixtures.h"
#include "emu/prephase/HobBuilder.h"
#include "lib/debugsvc/PanicMessage.h"
#include "tests/support/PeTestMapper.h"
#include "uefi/Guids.h"
#include "uefi/UefiServices.h"

extern "C" {
void RaiseBreakpoint();
void RaiseVector32();
void RaiseWithFrame(uint64_t Rbp);
}

namespace {

using namespace diagtest;
using emu::DebugLinkPeer;

const std::string kRule = std::string(70, '=') + "\n";

size_t Count(const std::string &Text, const std::string &What) {
  size_t N = 0;
  for (size_t At = 0; (At = Text.find(What, At)) != std::string::npos; At += What.size())
    ++N;
  return N;
}

// The board of these tests: the SMC turns the debug console on (the
// handler attaches at once) and a host answers "g" to every wait.
class HandlerTest : public ::testing::Test {
protected:
  void SetUp() override {
    Board.PowerOn();
    Board.ConsoleOnThroughSmc();
    Host = Board.PlugHost(Resume);
    ASSERT_EQ(Board.Start().Kind, kReturned);
    Keys().ClearLog();
  }
  emu::SmcKeyStore &Keys() { return *Board.Devices->SmcKeys; }
  const std::vector<emu::PanicStream> &Streams() { return Board.Devices->PanicLog->Streams(); }
  emu::Machine &M() { return emu::Machine::Current(); }
  // The boot log added since the last call.
  std::string NewLog() {
    std::string All = BootLogText();
    std::string Added = All.substr(std::min(Seen, All.size()));
    Seen = All.size();
    return Added;
  }

  // HandleException on a context of the test's making, as the dispatcher
  // calls it.
  emu::RunResult Handle(UINT64 Vector, EFI_SYSTEM_CONTEXT_X64 *Context) {
    gDebugStubState.CurrentContext = Context;
    gDebugStubState.CurrentVector = Vector;
    emu::RunResult R = RunFirmware([&] { HandleException(gDiagRecord, Vector); });
    gDebugStubState.CurrentContext = nullptr;
    gDebugStubState.RecoveryOwner = nullptr;
    return R;
  }

  DiagBoard Board;
  DebugLinkPeer *Host = nullptr;
  bool Resume = true;
  size_t Seen = 0;
};

TEST_F(HandlerTest, MessagesForEveryExceptionAndTheReportForTheFirstOnly) {
  NewLog();
  ASSERT_EQ(RunFirmware([] { RaiseBreakpoint(); }).Kind, kReturned);
  std::string First = NewLog();
  EXPECT_EQ(First.find("\nException 3 occurred: Breakpoint\n" + kRule + "CS  =             0x0033"),
            0u)
      << First;
  EXPECT_EQ(Count(First, "Hardware Info\n"), 1u);
  EXPECT_NE(First.find("Trigger Quillan panic...\nWaiting for debugger...\n"), std::string::npos);
  EXPECT_EQ(+gDiagRecord->ExceptionCount, 1u);

  // Later exceptions: their message, no report.
  ASSERT_EQ(RunFirmware([] { RaiseVector32(); }).Kind, kReturned);
  std::string Second = NewLog();
  EXPECT_EQ(Second.find("\nException 32 occurred: \nTrigger Quillan panic...\n"), 0u) << Second;
  EXPECT_EQ(Second.find("CS  ="), std::string::npos);

  // A panic message set through the services is the message; "g" clears
  // the panic kind again.
  ASSERT_EQ(RunFirmware([] {
              SetPanicMessage(DEBUG_PANIC_KIND_DRIVER, "driver says %d", 42);
              RaiseBreakpoint();
            }).Kind,
            kReturned);
  EXPECT_EQ(NewLog().find("\ndriver says 42\nTrigger Quillan panic..."), 0u);
  EXPECT_EQ(+gDiagRecord->PanicKind, (uint32_t)DEBUG_PANIC_KIND_EXCEPTION);
  EXPECT_EQ(+gDiagRecord->ExceptionCount, 3u);
  // Everything went to the terminal too.
  EXPECT_NE(Host->Text().find("driver says 42\n\r"), std::string::npos);
}

TEST_F(HandlerTest, GoldenCrashReport) {
  uint64_t Base = 0x50400000;
  imagefix::PlacePe(Base, imagefix::Record::Kvxb, "fw/Crash.efi");
  uint64_t Rbp = imagefix::PlaceFrames(0x50100000, {Base + 0x2345, 0});
  EFI_SYSTEM_CONTEXT_X64 C = {};
  C.ExceptionData = 0x12345;
  C.Rip = Base + 0x1234;
  C.Cs = 0x33, C.Ss = 0x2B, C.Ds = 0x18, C.Es = 0x19, C.Fs = 0x1A, C.Gs = 0x1B;
  C.Rflags = 0x10246;
  C.Rax = 0xA, C.Rbx = 0xB, C.Rcx = 0xC, C.Rdx = 0xD, C.Rsi = 0x51, C.Rdi = 0xD1;
  C.Rbp = Rbp, C.Rsp = 0x50100ff0;
  C.R8 = 8, C.R9 = 9, C.R10 = 10, C.R11 = 11, C.R12 = 12, C.R13 = 13, C.R14 = 14, C.R15 = 15;
  C.Dr0 = 0xD0, C.Dr1 = 0xD1, C.Dr2 = 0xD2, C.Dr3 = 0x80, C.Dr6 = 0xFFFF0FF0, C.Dr7 = 0x400;
  C.Cr0 = 0x80050033, C.Cr2 = 0xDEADBEEF, C.Cr3 = 0x800000, C.Cr4 = 0x668, C.Cr8 = 0;
  IA32_DESCRIPTOR Gdtr = M().Cpu().Gdtr;
  C.Gdtr[0] = Gdtr.Limit, C.Gdtr[1] = Gdtr.Base;
  C.Idtr[0] = 0xFFF, C.Idtr[1] = 0x12340000;
  gDiagRecord->DebugFeatureFlags = 0x400;
  NewLog();
  ASSERT_EQ(Handle(14, &C).Kind, kReturned);

  char Gdt[64];
  snprintf(Gdt, sizeof Gdt, "GDT = 0x%016llx/0x0047\n", (unsigned long long)Gdtr.Base);
  std::string Golden = "\nException 14 occurred: Page Fault\n" + kRule +
                       "CS  =             0x0033 RIP = 0x0000000050401234\n"
                       "EC  = 0x0000000000002345\n"
                       "RFL = 0x0000000000010246 id vip vif ac vm RF nt o d I t s Z a P c \n"
                       "RAX = 0x000000000000000a R8  = 0x0000000000000008 DS = 0x0018\n"
                       "RBX = 0x000000000000000b R9  = 0x0000000000000009 ES = 0x0019\n"
                       "RCX = 0x000000000000000c R10 = 0x000000000000000a FS = 0x001a\n"
                       "RDX = 0x000000000000000d R11 = 0x000000000000000b GS = 0x001b\n"
                       "RSI = 0x0000000000000051 R12 = 0x000000000000000c SS = 0x002b\n"
                       "RDI = 0x00000000000000d1 R13 = 0x000000000000000d\n"
                       "RBP = 0x0000000050100000 R14 = 0x000000000000000e\n"
                       "RSP = 0x0000000050100ff0 R15 = 0x000000000000000f\n"
                       "DR0 = 0x00000000000000d0 CR0 = 0x0000000080050033\n"
                       "DR1 = 0x00000000000000d1 CR1 = 0x0000000000000000\n"
                       "DR2 = 0x00000000000000d2 CR2 = 0x00000000deadbeef\n"
                       "DR3 = 0x0000000000000080 CR3 = 0x0000000000800000\n"
                       "DR6 = 0x00000000ffff0ff0 CR4 = 0x0000000000000668\n"
                       "DR7 = 0x0000000000000400 CR8 = 0x0000000000000000\n"
                       "IDT = 0x0000000012340000/0x0fff\n" +
                       Gdt + kRule + "0x50100000: 0x50401234 " + imagefix::kUuidText +
                       "\n    fw/Crash.efi 0x50400000+0x1234\n" + "0x50100020: 0x50402345 " +
                       imagefix::kUuidText + "\n    fw/Crash.efi 0x50400000+0x2345\n" + kRule +
                       emu::kDefaultRomInfoText + kRule +
                       "Hardware Info\n"
                       "  CPUID 0x906ec [MCU 0xca00000000]\n"
                       "   SA DID/RID 0x3ec2/0x07\n"
                       "   GT DID/RID 0x3e92/0x00\n"
                       "  PCH DID/RID 0xa305/0x10\n" +
                       kRule + "DebugFeatureFlags: 0x400\n" + kRule +
                       "Trigger Quillan panic...\nWaiting for debugger...\n";
  EXPECT_EQ(NewLog(), Golden);
}

TEST_F(HandlerTest, TheRecordGoesToTheSmcIn11702WritesBetweenLgpbAndLgpe) {
  gDiagRecord->PanicHandoverFlags = DIAG_HANDOVER_TO_COPROCESSOR | DIAG_HANDOVER_END_MARK;
  ASSERT_EQ(RunFirmware([] { RaiseBreakpoint(); }).Kind, kReturned);
  ASSERT_EQ(Streams().size(), 1u);
  const emu::PanicStream &S = Streams()[0];
  EXPECT_EQ(S.Chunks, 11702u);
  EXPECT_EQ(S.Bytes.size(), 0x13FF80u);
  std::vector<uint8_t> Trailers(11701, 0x70);
  Trailers.push_back(0xC0); // the last 80 bytes: (16 - 80) mod 256
  EXPECT_EQ(S.Trailers, Trailers);
  // What the SMC received is the region's record, and its CRC is zlib's.
  EXPECT_EQ(memcmp(S.Bytes.data(), &gPanicRegion.Header, sizeof gPanicRegion.Header), 0);
  uint32_t Crc = (uint32_t)crc32(crc32(0, Z_NULL, 0), S.Bytes.data() + 8, S.Bytes.size() - 8);
  EXPECT_EQ(gPanicRegion.Header.Crc32, Crc);
  emu::PanicRecordCheck Check = emu::CheckPanicRecord(S.Bytes);
  EXPECT_TRUE(Check.Magic && Check.CrcGood);
  EXPECT_EQ(Check.Headline, "panic(EFI): Exception 3 occurred: Breakpoint\n");
  // The text: the headline and the log up to "Trigger Quillan panic...\n"
  // (what came after it, "Waiting for debugger...\n", is not in the record).
  EXPECT_EQ(Check.TextLength, gDiagRecord->BootLogWriteIndex - 24 + 112);
  EXPECT_EQ(gPanicRegion.Header.Version, 1u);
  EXPECT_EQ(gPanicRegion.Header.HeaderSize, 24u);
  // LGPB before the first chunk, LGPE after the last.
  std::vector<std::string> Order;
  for (const emu::SmcAccess &A : Keys().Log()) {
    if (A.Op != emu::SmcOp::Write)
      continue;
    std::string Name = emu::SmcKeyText(A.Name);
    if (Order.empty() || Order.back() != Name)
      Order.push_back(Name);
  }
  EXPECT_EQ(Order, (std::vector<std::string>{"LGPB", "LGPD", "LGPE"}));
  EXPECT_EQ(Keys().Value(SMC_KEY_LGPB), std::vector<uint8_t>{1});
  EXPECT_EQ(Keys().Value(SMC_KEY_LGPE), std::vector<uint8_t>{1});
}

TEST_F(HandlerTest, BeforeTheLogMovesTheEarlyRingIsHandedOver) {
  // As before start-up switches the boot log to the PanicRegion: the
  // record's early ring, with the live indices behind it.
  gDiagRecord->PanicRegionPointer = 0;
  gDiagRecord->BootLogReadIndex = 0;
  gDiagRecord->BootLogWriteIndex = 0;
  ASSERT_EQ(RunFirmware([] { RaiseBreakpoint(); }).Kind, kReturned);
  ASSERT_EQ(Streams().size(), 1u);
  const emu::PanicStream &S = Streams()[0];
  EXPECT_EQ(S.Bytes.size(), 0x1088u);
  EXPECT_EQ(S.Chunks, 38u);
  EXPECT_EQ(S.Trailers.back(), 0xB8); // the last 88 bytes: (16 - 88) mod 256
  emu::PanicRecordCheck Check = emu::CheckPanicRecord(S.Bytes);
  EXPECT_TRUE(Check.Magic && Check.CrcGood);
  EXPECT_EQ(Check.Headline, "panic(EFI): Exception 3 occurred: Breakpoint\n");
  EXPECT_EQ(memcmp(S.Bytes.data(), gDiagRecord->EarlyPanicRecord, 0x88), 0);
  std::string Ring(S.Bytes.begin() + 0x88, S.Bytes.end());
  EXPECT_EQ(Ring.find("\nException 3 occurred: Breakpoint\n"), 0u);
}

TEST_F(HandlerTest, NoHandOverWithoutTheKeysOrWhenTheRecordSaysNo) {
  struct Case {
    const char *What;
    SmcKey Missing;
    uint64_t Flags;
    uint32_t Kind;
    bool Streamed;
  } const Cases[] = {
      {"LGPE missing", SMC_KEY_LGPE, 1, 0, false},
      {"LGPB missing", SMC_KEY_LGPB, 1, 0, false},
      {"hand-over bit clear", 0, 2, 0, false},
      {"panic kind 3", 0, 1, DEBUG_PANIC_KIND_NO_HANDOVER, false},
      {"assertion (kind 2)", 0, 1, DEBUG_PANIC_KIND_ASSERT, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    emu::SmcKeyStore &K = Keys();
    K.Define(SMC_KEY_LGPB, emu::SmcKeyName("flag"), {0});
    K.Define(SMC_KEY_LGPE, emu::SmcKeyName("flag"), {0});
    if (C.Missing != 0)
      K.Remove(C.Missing);
    gDiagRecord->PanicHandoverFlags = C.Flags;
    size_t Before = Streams().size();
    NewLog();
    ASSERT_EQ(RunFirmware([&] {
                if (C.Kind != 0)
                  SetPanicMessage(C.Kind, "kind %u", C.Kind);
                RaiseBreakpoint();
              }).Kind,
              kReturned);
    std::string Log = NewLog();
    EXPECT_EQ(Streams().size() - Before, C.Streamed ? 1u : 0u);
    EXPECT_EQ(Log.find("Trigger Quillan panic...") != std::string::npos, C.Streamed) << Log;
    EXPECT_NE(Log.find("Waiting for debugger...\n"), std::string::npos);
  }
}

TEST_F(HandlerTest, ALaterExceptionHasItsOwnHeadline) {
  ASSERT_EQ(RunFirmware([] {
              SetPanicMessage(DEBUG_PANIC_KIND_DRIVER, "the first");
              RaiseBreakpoint();
            }).Kind,
            kReturned);
  ASSERT_EQ(RunFirmware([] { RaiseBreakpoint(); }).Kind, kReturned);
  ASSERT_EQ(Streams().size(), 2u);
  EXPECT_EQ(emu::CheckPanicRecord(Streams()[0].Bytes).Headline, "panic(EFI): the first\n");
  EXPECT_EQ(emu::CheckPanicRecord(Streams()[1].Bytes).Headline,
            "panic(EFI): Exception 3 occurred: Breakpoint\n");
  EXPECT_TRUE(emu::CheckPanicRecord(Streams()[1].Bytes).CrcGood);
}

TEST_F(HandlerTest, AFaultInTheReportResumesAtTheRecoveryPoint) {
  gDiagRecord->ReplyOpen = 1; // a reply was being sent when the report faulted
  NewLog();
  Host->ClearSent();
  // The frame pointer leads to unmapped memory: the backtrace faults.
  ASSERT_EQ(RunFirmware([] { RaiseWithFrame(0x2000); }).Kind, kReturned);
  std::string Log = NewLog();
  size_t Frame = Log.find("0x00002000: ");
  size_t Recovering = Log.find("Exception occurred, recovering...\n");
  ASSERT_NE(Frame, std::string::npos) << Log;
  ASSERT_NE(Recovering, std::string::npos) << Log;
  EXPECT_LT(Frame, Recovering);
  // Then on as after the report: the hand-over and the wait.
  EXPECT_NE(Log.find("Trigger Quillan panic...\nWaiting for debugger...\n", Recovering),
            std::string::npos);
  EXPECT_EQ(Log.find("Hardware Info"), std::string::npos);
  EXPECT_EQ(+gDiagRecord->ExceptionCount, 2u); // the exception and the recovery
  // The open reply was ended with its end byte first.
  EXPECT_EQ(+gDiagRecord->ReplyOpen, 0);
  const std::string &Sent = Host->Sent();
  size_t End = Sent.find('\xFB');
  ASSERT_NE(End, std::string::npos);
  EXPECT_LT(End, Sent.find("Exception occurred, recovering"));
  // The fault was a page fault at the frame's return-address slot.
  EXPECT_EQ(Streams().size(), 1u);
}

// ---- A connected host: exception notices --------------------------------------------

class NoticeTest : public HandlerTest {
protected:
  void SetUp() override {
    HandlerTest::SetUp();
    DIAG_RECORD *R = gDiagRecord;
    R->HostConnected = 1;
    R->ExceptionSequence = 5;
    R->ExceptionPort = 0x1F90;
    const uint8_t Address[4] = {10, 0, 0, 2};
    memcpy(&R->HostAddress, Address, 4);
  }
  std::vector<emu::DebugLinkPacket> Notices() {
    std::vector<emu::DebugLinkPacket> Out;
    for (const emu::DebugLinkPacket &P : Host->Packets())
      if (P.Code() == DEBUG_REQUEST_EXCEPTION_NOTICE)
        Out.push_back(P);
    return Out;
  }
};

TEST_F(NoticeTest, AcknowledgedOnTheSecondTry) {
  Host->AcknowledgeNotices(2);
  NewLog();
  ASSERT_EQ(RunFirmware([] { RaiseBreakpoint(); }).Kind, kReturned);
  std::vector<emu::DebugLinkPacket> N = Notices();
  ASSERT_EQ(N.size(), 2u);
  for (const emu::DebugLinkPacket &P : N) {
    EXPECT_EQ(P.Sequence(), 5);
    EXPECT_EQ(P.Length(), 28);
    EXPECT_EQ(P.Bytes.size(), 70u);
    EXPECT_EQ(std::vector<uint32_t>({P.PayloadU32(0), P.PayloadU32(1), P.PayloadU32(2),
                                     P.PayloadU32(3), P.PayloadU32(4)}),
              std::vector<uint32_t>({1, 0, 6, 2, 0}));
    // To the host's exception port, from the stub's.
    EXPECT_EQ(P.Bytes[30], 10);
    EXPECT_EQ(P.Bytes[33], 2);
    EXPECT_EQ(P.Bytes[36], 0x1F);
    EXPECT_EQ(P.Bytes[37], 0x90);
    EXPECT_EQ(P.Bytes[34], 0xA0);
  }
  // The first try waited its second for an answer.
  EXPECT_GE(N[1].TimePs - N[0].TimePs, emu::kPsPerSecond);
  EXPECT_EQ(+gDiagRecord->ExceptionSequence, 6);
  // With a host connected, nothing is printed but the hand-over and the
  // wait; the message is still formatted for the panic record.
  std::string Log = NewLog();
  EXPECT_EQ(Log.find("Exception 3 occurred"), std::string::npos) << Log;
  EXPECT_EQ(Log.find("CS  ="), std::string::npos);
  EXPECT_EQ(std::string(gDiagRecord->PanicMessage), "Exception 3 occurred: Breakpoint");
  EXPECT_EQ(emu::CheckPanicRecord(Streams().back().Bytes).Headline,
            "panic(EFI): Exception 3 occurred: Breakpoint\n");
}

TEST_F(NoticeTest, AnAnswerWithAnotherSequenceIsTakenWithoutCountingOn) {
  Host->AcknowledgeNotices(1, emu::kPsPerMs, /*SequenceOffset=*/3);
  ASSERT_EQ(RunFirmware([] { RaiseBreakpoint(); }).Kind, kReturned);
  EXPECT_EQ(Notices().size(), 1u);
  EXPECT_EQ(+gDiagRecord->ExceptionSequence, 5);
}

TEST_F(NoticeTest, NeverAcknowledgedCostsThreeTriesOfASecond) {
  uint64_t Start = M().Time().NowPs();
  uint64_t Waited = 0;
  ASSERT_EQ(RunFirmware([&] {
              RaiseBreakpoint();
              Waited = M().Time().NowPs() - Start;
            }).Kind,
            kReturned);
  ASSERT_EQ(Notices().size(), 3u);
  EXPECT_GE(Waited, 3 * emu::kPsPerSecond);
  EXPECT_EQ(+gDiagRecord->ExceptionSequence, 5);
}

TEST_F(NoticeTest, KindsAndCodesByVectorAndTheDebugTrapsOneByteAdvance) {
  struct Case {
    uint64_t Vector;
    uint64_t Dr6;
    uint32_t Kind, Code;
    uint64_t RipAdvance;
  } const Cases[] = {
      {6, 0, 2, 0, 0},          // bad instruction
      {3, 0, 6, 2, 0},          // breakpoint
      {1, 1ULL << 14, 6, 1, 0}, // single step
      {1, 0, 6, 2, 1},          // a hardware breakpoint: reported as one, RIP one byte on
      {14, 0, 1, 0, 0},         // bad access
      {13, 0, 1, 0, 0},
  };
  Host->AcknowledgeNotices(3, emu::kPsPerMs);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Vector);
    EFI_SYSTEM_CONTEXT_X64 Context = {};
    Context.Rip = 0x50001000;
    Context.Dr6 = C.Dr6;
    size_t Before = Notices().size();
    ASSERT_EQ(Handle(C.Vector, &Context).Kind, kReturned);
    std::vector<emu::DebugLinkPacket> N = Notices();
    ASSERT_EQ(N.size() - Before, 3u); // answered on the third try: RIP moved once
    EXPECT_EQ(N.back().PayloadU32(2), C.Kind);
    EXPECT_EQ(N.back().PayloadU32(3), C.Code);
    EXPECT_EQ(Context.Rip, 0x50001000 + C.RipAdvance);
  }
}

// ---- The request loop ----------------------------------------------------------------

class LoopTest : public HandlerTest {
protected:
  LoopTest() { Resume = false; }
  void SetUp() override {
    HandlerTest::SetUp();
    Board.Config.TimeLimitPs = 3 * emu::kPsPerSecond;
    Board.ArmTimeLimit();
  }
  // What the host sends once the handler waits for it.
  void WhenWaiting(std::string Bytes, uint64_t DelayPs = emu::kPsPerMs) {
    Host->ReplyWhen("Waiting for debugger...", std::move(Bytes), DelayPs);
  }
};

// A packet the loop ignores, with "g"s inside: a code above 31, a reply's
// bit 7, or a request shorter than its minimum (Resume and Connect with
// three bytes).
std::string IgnoredPacket(uint8_t Code) {
  return DebugLinkPeer::Frame(DebugLinkPeer::Request(Code, 1, {'g', 'g', 'g'}));
}

TEST_F(LoopTest, ASkippedPacketsBytesNeverResume) {
  for (uint8_t Code : {40, 0x87, 12, 0}) {
    SCOPED_TRACE(+Code);
    Host->ClearSent();
    WhenWaiting(IgnoredPacket(Code));
    emu::RunResult R = RunFirmware([] { RaiseBreakpoint(); });
    ASSERT_EQ(R.Kind, emu::Outcome::TimeLimit) << R.Message;
    Board.ArmTimeLimit();
  }
}

TEST_F(LoopTest, GResumesOnlyBetweenPackets) {
  struct Case {
    const char *What;
    std::string Bytes;
    bool Resumes;
  } const Cases[] = {
      {"a packet, then g", IgnoredPacket(40) + "g", true},
      {"noise, then g", "xyz\r\ng", true},
      {"g inside a packet cut short", "\xFA" + std::string(60, '\x01') + "g", false},
      {"a packet cut short by the next one, then g",
       "\xFA" + std::string(60, '\x01') + IgnoredPacket(41) + "g", true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Host->ClearSent();
    WhenWaiting(C.Bytes);
    emu::RunResult R = RunFirmware([] { RaiseBreakpoint(); });
    EXPECT_EQ(R.Kind, C.Resumes ? kReturned : emu::Outcome::TimeLimit) << R.Message;
    Board.ArmTimeLimit();
    UINT8 Drain;
    while (SerialGetByte(&Drain, 100, 20)) {
    }
  }
  // A "g" a second after a packet cut short: the packet has ended.
  Host->ClearSent();
  WhenWaiting("\xFA\x01\x01");
  Host->ReplyWhen("Waiting for debugger...", "g", 1500 * emu::kPsPerMs);
  EXPECT_EQ(RunFirmware([] { RaiseBreakpoint(); }).Kind, kReturned);
}

// ---- No debugger -----------------------------------------------------------------------

TEST(HandlerWithoutDebugger, WaitsForTheRunLimitWithoutReportOrHandOver) {
  DiagBoard Board;
  Board.Config.TimeLimitPs = kTestTimeLimitPs;
  ASSERT_EQ(Board.Start().Kind, kReturned);
  size_t Before = BootLogText().size();
  emu::RunResult R = RunFirmware([] { RaiseBreakpoint(); });
  EXPECT_EQ(R.Kind, emu::Outcome::TimeLimit);
  EXPECT_EQ(BootLogText().substr(Before), "");
  EXPECT_TRUE(Board.Devices->PanicLog->Streams().empty());
  EXPECT_EQ(+gDiagRecord->ExceptionCount, 0u);
  EXPECT_EQ(+gDiagRecord->SerialAttached, 0);
}

// ---- A panic in a PE32+ image ------------------------------------------------------------

EFIAPI EFI_STATUS AcceptInstall(EFI_HANDLE *, ...) {
  return EFI_SUCCESS;
}

TEST_F(HandlerTest, APanicInAnImageIsReportedThroughItsFrames) {
  std::vector<uint8_t> File;
  std::string Error;
  ASSERT_TRUE(fwtest::ReadImageFile(DIAG_PANIC_PROBE_IMAGE, &File, &Error)) << Error;
  const uint64_t Base = 0x50400000;
  fwtest::MappedImage Image;
  ASSERT_TRUE(fwtest::MapPeImage(File, Base, &Image, &Error)) << Error;
  // What the image's entry stub needs: the machine table in the HOB list,
  // and somewhere to install its debug-mask protocol.
  emu::HobBuilder H(0x50800000, 0x50900000);
  const EFI_GUID MachineTableGuid = HAL_MACHINE_TABLE_HOB_GUID;
  uint64_t TableAddress = (uint64_t)M().HalTable();
  H.AddGuid(MachineTableGuid, &TableAddress, sizeof TableAddress);
  static EFI_BOOT_SERVICES Bs;
  static EFI_CONFIGURATION_TABLE Config;
  static EFI_SYSTEM_TABLE St;
  Bs.InstallMultipleProtocolInterfaces = AcceptInstall;
  Config = {gEfiHobListGuid, H.Finish()};
  St.BootServices = &Bs;
  St.NumberOfTableEntries = 1;
  St.ConfigurationTable = &Config;
  auto Entry = (EFI_IMAGE_ENTRY_POINT)Image.EntryPoint;
  EFI_STATUS Returned = EFI_NOT_STARTED;
  NewLog();
  ASSERT_EQ(RunFirmware([&] { Returned = Entry((EFI_HANDLE)0x9999, &St); }).Kind, kReturned);
  EXPECT_EQ(Returned, EFI_SUCCESS);
  std::string Log = NewLog();
  EXPECT_EQ(Log.find("\nprobe panic 42\n"), 0u) << Log;
  // Frames in the image (the panic, its caller, the module entry, the
  // entry stub's work), each described by the image's KVXB record: its
  // UUID and its debug file's name. A frame pointer that does not lead up
  // the stack ends the walk: the report goes on to its end.
  EXPECT_GE(Count(Log, "\n    diag_panic_probe.pdb 0x50400000+0x"), 3u) << Log;
  EXPECT_EQ(Log.find("recovering"), std::string::npos) << Log;
  EXPECT_NE(Log.find("Hardware Info\n"), std::string::npos);
  EXPECT_EQ(emu::CheckPanicRecord(Streams().back().Bytes).Headline, "panic(EFI): probe panic 42\n");
}

} // namespace
