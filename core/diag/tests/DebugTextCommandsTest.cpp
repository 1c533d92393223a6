// The debug stub's text commands through a scripted host on COM1: the
// exact 90-byte answer of each command on a development and a production
// ROM, SMC keys that do and do not fit, the ROM-info text, watchpoints,
// the reset for the next boot (CMOS letter, checksum, port 0xCF9 at the
// disconnect) and the disconnect that resumes.
#include "core/diag/Breakpoints.h"
#include "core/diag/DebugRequestHandlers.h"
#include "core/diag/tests/DebugHostFixture.h"

namespace {

using namespace diagtest;
using emu::DebugLinkPacket;

std::vector<uint8_t> Answer(const Payload &P) {
  std::vector<uint8_t> A = P.Bytes;
  A.resize(DEBUG_TEXT_COMMAND_SIZE, 0);
  return A;
}
Payload Ok() {
  return Payload().Text("OK!");
}
Payload No() {
  return Payload().Text("NO!");
}

emu::BoardDevices &Devices() {
  return emu::InstalledBoardDevices();
}

class TextCommandTest : public DebugHostTest {
public:
  // The command's answer, whole.
  std::vector<uint8_t> Run(const Payload &Command) {
    EXPECT_EQ(Exchange(TextCommand(Command)).Kind, kReturned);
    const DebugLinkPacket &P = OnlyReply(DEBUG_REQUEST_TEXT_COMMAND, 98);
    if (P.Bytes.size() < 50)
      return {};
    return std::vector<uint8_t>(P.Bytes.begin() + 50, P.Bytes.end());
  }

protected:
  std::vector<uint8_t> SmcValue(size_t Size) {
    std::vector<uint8_t> V(Size);
    for (size_t I = 0; I < Size; ++I)
      V[I] = (uint8_t)(0xA0 + I); // 0xFA, 0xFB, 0xFE among them: escaped on the wire
    return V;
  }
  void DefineKeys() {
    Devices().SmcKeys->Define(emu::SmcKeyName("TK32"), emu::SmcKeyName("ch8*"), SmcValue(32));
    Devices().SmcKeys->Define(emu::SmcKeyName("TK86"), emu::SmcKeyName("ch8*"), SmcValue(86));
    Devices().SmcKeys->Define(emu::SmcKeyName("TK90"), emu::SmcKeyName("ch8*"), SmcValue(90));
  }
};

class ProductionTextCommandTest : public TextCommandTest {
protected:
  ProductionTextCommandTest() { DevelopmentRom = false; }
};

struct TextCase {
  const char *What;
  Payload Command;
  Payload Development, Production;
};

std::vector<TextCase> Cases() {
  Payload Key32 = Ok().U8(32);
  for (int I = 0; I < 32; ++I)
    Key32.U8((uint8_t)(0xA0 + I));
  Payload Key86 = Ok().U8(86);
  for (int I = 0; I < 86; ++I)
    Key86.U8((uint8_t)(0xA0 + I));
  // CPUID with EAX and ECX both the leaf.
  emu::CpuidRegs R = emu::Machine::Current().Cpu().Cpuid(7, 7);
  Payload Leaf7 = Ok().U32(R.Eax).U32(R.Ebx).U32(R.Ecx).U32(R.Edx);
  std::vector<TextCase> T = {
      {"smckeyinfo! of a 32-byte key",
       Payload().Text("smckeyinfo!").Text("23KT"),
       Ok().U32(emu::SmcKeyName("ch8*")).U8(32).U8(0xC0),
       {}},
      {"smckeyinfo! of a key the SMC lacks", Payload().Text("smckeyinfo!").Text("ZZZZ"), No(), {}},
      {"smckeyread! of 32 bytes", Payload().Text("smckeyread!").Text("23KT"), Key32, {}},
      {"smckeyread! of 86 bytes, the most an answer holds",
       Payload().Text("smckeyread!").Text("68KT"),
       Key86,
       {}},
      {"smckeyread! of 90 bytes", Payload().Text("smckeyread!").Text("09KT"), No(), {}},
      {"cpuid!", Payload().Text("cpuid!").U32(7), Leaf7, {}},
      {"stubinfo! of another flavour", Payload().Text("stubinfo!").Text("ARM"), No(), {}},
      {"AP! of processor 0", Payload().Text("AP!").U32(0), Ok().U64(0x1234).U64(0xBB), {}},
      {"AP! of processor 1", Payload().Text("AP!").U32(1), No(), {}},
      {"dff! read", Payload().Text("dff!R"), Ok().U32(0x11), {}},
      {"dff! write", Payload().Text("dff!W").U32(0x400), Ok().U32(0x400), No()},
      {"dff! of another letter", Payload().Text("dff!X"), No(), {}},
      {"mem! read", Payload().Text("mem!R"), Ok().U16(0x2211), {}},
      {"mem! write", Payload().Text("mem!W").U16(0x4433), Ok().U16(0x4433), No()},
      {"mem! of another letter", Payload().Text("mem!w"), No(), {}},
      {"reset! of another letter", Payload().Text("reset!x"), No(), {}},
      {"an unknown command", Payload().Text("bootlog?"), Payload(), {}},
      {"a word is compared over its own length", Payload().Text("AP!!!!!!"), No(), {}},
  };
  for (TextCase &Case : T)
    if (Case.Production.Bytes.empty() && !Case.Development.Bytes.empty())
      Case.Production = Case.Development;
  return T;
}

void RunCases(TextCommandTest &Test, bool Development) {
  for (const TextCase &C : Cases()) {
    SCOPED_TRACE(C.What);
    gDiagRecord->DebugFeatureFlags = 0x11;
    gDiagRecord->MemOptions = 0x2211;
    EXPECT_EQ(Test.Run(C.Command), Answer(Development ? C.Development : C.Production));
  }
}

TEST_F(TextCommandTest, AnswersOnADevelopmentRom) {
  DefineKeys();
  Context.Rip = 0x1234;
  Context.Rbp = 0xBB;
  RunCases(*this, true);
}

TEST_F(ProductionTextCommandTest, AnswersOnAProductionRom) {
  DefineKeys();
  Context.Rip = 0x1234;
  Context.Rbp = 0xBB;
  RunCases(*this, false);
  // Nothing that changes the machine is done.
  EXPECT_EQ(Run(Payload().Text("reset!d")), Answer(No()));
  EXPECT_EQ(Devices().Cmos->Peek(0xAC), 0);
  EXPECT_EQ(+gDiagRecord->PendingResetType, 0);
  EXPECT_EQ(Run(Payload().Text("watchpoint!").U8(0x13).U64(0x80)), Answer(No()));
  EXPECT_EQ(+gDiagRecord->HardwareBreakpointSlots[0].Slot.Used, 0);
}

TEST_F(TextCommandTest, BootLogNamesTheLiveRing) {
  std::vector<uint8_t> A = Run(Payload().Text("bootlog!"));
  // The write index as it was when the answer was built: before the reply
  // itself, "Waiting for debugger...\n" was the last line.
  EXPECT_EQ(A, Answer(Ok().U64((uint64_t)(uintptr_t)gPanicRegion.Ring)
                          .U32(PANIC_REGION_RING_SIZE)
                          .U32(gDiagRecord->BootLogWriteIndex)));
}

TEST_F(TextCommandTest, StubInfoInBothLayouts) {
  Context.Cr0 = 0x1180050033, Context.Cr1 = 0, Context.Cr3 = 0x2200800000;
  Context.Cr4 = 0x3300000668, Context.Cr8 = 0x4400000005;
  Context.Ds = 0x18, Context.Es = 0x19, Context.Ss = 0x2B;
  Context.Idtr[0] = 0xFFF, Context.Idtr[1] = 0x5512340000;
  Context.Gdtr[0] = 0x47, Context.Gdtr[1] = 0x6656780000;
  uint32_t Address = (uint32_t)(uintptr_t)&Context;
  EXPECT_EQ(Run(Payload().Text("stubinfo!X64")), Answer(Ok().U64(Address)
                                                            .U64(0x1180050033)
                                                            .U64(0)
                                                            .U64(0x2200800000)
                                                            .U64(0x3300000668)
                                                            .U64(0x4400000005)
                                                            .U16(0x18)
                                                            .U16(0x19)
                                                            .U16(0x2B)
                                                            .U64(0x5512340000)
                                                            .U16(0xFFF)
                                                            .U64(0x6656780000)
                                                            .U16(0x47)));
  // The same x64 values cut to 32 bits: no IA32 record is laid over them.
  EXPECT_EQ(Run(Payload().Text("stubinfo!IA32")), Answer(Ok().U32(Address)
                                                             .U32(0x80050033)
                                                             .U32(0)
                                                             .U32(0x00800000)
                                                             .U32(0x00000668)
                                                             .U32(0x12340000)
                                                             .U16(0xFFF)
                                                             .U32(0x56780000)
                                                             .U16(0x47)));
}

struct RomInfoCase {
  const char *What;
  bool RomInfo;
  std::string Text;
  uint64_t Address;
  uint32_t Length;
};

class RomInfoTest : public TextCommandTest, public ::testing::WithParamInterface<RomInfoCase> {
protected:
  void SetUp() override {
    Board.Config.RomInfo = GetParam().RomInfo;
    Board.Config.RomInfoText = GetParam().Text;
    TextCommandTest::SetUp();
  }
};

TEST_P(RomInfoTest, AnswersTheTextsAddressAndLength) {
  // Flash goes on past the searchable text without a zero.
  Devices().Flash->Program(0xFF21AD20, "more", 4);
  EXPECT_EQ(Run(Payload().Text("rominfo!")),
            Answer(Ok().U64(GetParam().Address).U32(GetParam().Length).U8(0)));
}

INSTANTIATE_TEST_SUITE_P(
    RomInfo, RomInfoTest,
    ::testing::Values(RomInfoCase{"TheDefaultText", true, emu::kDefaultRomInfoText, 0xFF21AB20,
                                  (uint32_t)strlen(emu::kDefaultRomInfoText)},
                      // Counted only up to the end of the searchable text.
                      RomInfoCase{"ATextFillingItsRoom", true, std::string(0x200, 'x'), 0xFF21AB20,
                                  0x200},
                      RomInfoCase{"NoRomInfoBlock", false, "", 0, 0}),
    [](const ::testing::TestParamInfo<RomInfoCase> &I) { return I.param.What; });

// ---- Watchpoints --------------------------------------------------------------------

TEST_F(TextCommandTest, WatchpointsTakeOnlyWhatTheDebugRegistersCanHold) {
  auto Watch = [&](uint8_t Flags, uint64_t Address) {
    return Run(Payload().Text("watchpoint!").U8(Flags).U64(Address)) == Answer(Ok());
  };
  const HARDWARE_BREAKPOINT_SLOT &Slot0 = gDiagRecord->HardwareBreakpointSlots[0].Slot;
  // A four-byte write watch (type 1, length code 3): hardware slot 0, armed
  // in DR7 of the saved context.
  EXPECT_TRUE(Watch(0x13, 0x1000));
  EXPECT_EQ(+Slot0.Used, 1);
  EXPECT_EQ(+Slot0.Type, 1u);
  EXPECT_EQ(+Slot0.LengthCode, 3u);
  EXPECT_EQ(Context.Dr0, 0x1000u);
  EXPECT_EQ((Context.Dr7 >> 16) & 0xF, 0xDu);
  EXPECT_EQ(Context.Dr7 & 3, 3u);
  // Refused: types and length codes DR7 has not, an execution breakpoint
  // of another length, addresses at or above 4 GiB.
  for (uint8_t Flags : {0x43, 0x14, 0x01, 0x70}) {
    SCOPED_TRACE(+Flags);
    EXPECT_FALSE(Watch(Flags, 0x2000));
  }
  EXPECT_FALSE(Watch(0x13, 0x100001000ULL));
  EXPECT_EQ(+gDiagRecord->HardwareBreakpointSlots[1].Slot.Used, 0);
  // Removed by its type, length and address only.
  EXPECT_FALSE(Watch(0x80 | 0x33, 0x1000));
  EXPECT_TRUE(Watch(0x80 | 0x13, 0x1000));
  EXPECT_EQ(+Slot0.Used, 0);
  EXPECT_EQ(Context.Dr7 & 3, 0u);
  EXPECT_FALSE(Watch(0x80 | 0x13, 0x1000));

  // With hardware slots 0-2 taken (3 is the port-0x80 watch), a data watch
  // never lands in a software slot: refused. An execution breakpoint does.
  for (uint64_t A : {0x3000, 0x3001, 0x3002})
    EXPECT_TRUE(Watch(0x11, A));
  EXPECT_FALSE(Watch(0x11, kRamBase + 0x100000));
  EXPECT_EQ(gDebugStubState.SoftwareBreakpointAddresses[0], 0u);
  uint8_t *Code = (uint8_t *)(uintptr_t)(kRamBase + 0x100000);
  *Code = 0x90;
  EXPECT_TRUE(Watch(0x00, (uint64_t)(uintptr_t)Code));
  EXPECT_EQ(gDebugStubState.SoftwareBreakpointAddresses[0], (uint64_t)(uintptr_t)Code);
  EXPECT_EQ(*Code, 0xCC);
  EXPECT_TRUE(Watch(0x80, (uint64_t)(uintptr_t)Code));
  EXPECT_EQ(*Code, 0x90);
}

// ---- Reset for the next boot -------------------------------------------------------------

TEST_F(TextCommandTest, ResetLetterChecksumAndTheResetAtDisconnect) {
  emu::CmosRtc &Cmos = *Devices().Cmos;
  const std::vector<uint8_t> &Cf9 = Devices().ResetPort->Writes();
  EXPECT_EQ(Run(Payload().Text("reset!d")), Answer(Ok()));
  EXPECT_EQ(Cmos.Peek(0xAC), 'd');
  // The checksum of a CMOS that holds only 'd' at 0xAC in 0x40-0xFF.
  EXPECT_EQ(Cmos.Peek(0x58), 0x2D);
  EXPECT_EQ(Cmos.Peek(0x59), 0xA0);
  EXPECT_EQ(+gDiagRecord->PendingResetType, 6);
  EXPECT_TRUE(Cf9.empty());

  // Another text command between them calls the reset off.
  Run(Payload().Text("dff!R"));
  EXPECT_EQ(+gDiagRecord->PendingResetType, 0);
  ASSERT_EQ(Exchange(Request(DEBUG_REQUEST_DISCONNECT)).Kind, kReturned);
  EXPECT_TRUE(Cf9.empty());

  // Then the disconnect resets: 2, then 6.
  Run(Payload().Text("reset!d"));
  emu::RunResult R = Exchange(Request(DEBUG_REQUEST_DISCONNECT));
  EXPECT_EQ(R.Kind, emu::Outcome::ResetWarm);
  OnlyReply(DEBUG_REQUEST_DISCONNECT, 8); // answered before the reset
  EXPECT_EQ(Cf9, (std::vector<uint8_t>{2, 6}));
}

TEST_F(TextCommandTest, ResetHaltIsAColdResetAtDisconnect) {
  EXPECT_EQ(Run(Payload().Text("reset!h")), Answer(Ok()));
  EXPECT_EQ(+gDiagRecord->PendingResetType, 14);
  EXPECT_EQ(Devices().Cmos->Peek(0xAC), 0); // no letter for the next boot
  EXPECT_EQ(Exchange(Request(DEBUG_REQUEST_DISCONNECT)).Kind, emu::Outcome::ResetCold);
  EXPECT_EQ(Devices().ResetPort->Writes(), (std::vector<uint8_t>{2, 14}));
}

// Worked by hand: a byte b at 0xFF is the last one summed, so the sum is b
// shifted seven times through the feedback 0x2001: 0x64 -> 0x32 -> 0x19 ->
// 0x200D -> 0x3007 -> 0x3802 -> 0x1C01 -> 0x2E01.
TEST_F(TextCommandTest, CmosChecksumsWorkedByHand) {
  emu::CmosRtc &Cmos = *Devices().Cmos;
  const struct {
    const char *What;
    std::vector<std::pair<uint8_t, uint8_t>> Bytes;
    uint8_t High, Low;
  } Cases[] = {
      {"all zero", {}, 0, 0},
      {"one byte at 0xFF", {{0xFF, 0x64}}, 0x2E, 0x01},
      // The checksum's own bytes are counted as 0.
      {"only the checksum bytes", {{0x58, 0x12}, {0x59, 0x34}}, 0, 0},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.What);
    for (int I = 0x40; I <= 0xFF; ++I)
      Cmos.Poke((uint8_t)I, 0);
    for (const auto &[Index, Value] : C.Bytes)
      Cmos.Poke(Index, Value);
    ASSERT_EQ(RunFirmware([] { UpdateCmosChecksum(); }).Kind, kReturned);
    EXPECT_EQ(Cmos.Peek(0x58), C.High);
    EXPECT_EQ(Cmos.Peek(0x59), C.Low);
  }
}

TEST_F(TextCommandTest, ADisconnectWithFeatureBit10Resumes) {
  const struct {
    uint32_t Flags;
    bool Resumes;
  } Cases[] = {{0x400, true}, {0x3FF, false}};
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Flags);
    gDiagRecord->DebugFeatureFlags = C.Flags;
    gDiagRecord->PanicKind = DEBUG_PANIC_KIND_DRIVER;
    gDiagRecord->HostConnected = 1;
    LimitPs = 2 * emu::kPsPerSecond;
    emu::RunResult R = Exchange(Request(DEBUG_REQUEST_DISCONNECT), /*ThenResume=*/false);
    OnlyReply(DEBUG_REQUEST_DISCONNECT, 8);
    EXPECT_EQ(+gDiagRecord->HostConnected, 0);
    EXPECT_EQ(R.Kind, C.Resumes ? kReturned : emu::Outcome::TimeLimit);
    if (C.Resumes)
      EXPECT_EQ(+gDiagRecord->PanicKind, (uint32_t)DEBUG_PANIC_KIND_EXCEPTION);
  }
}

} // namespace
