// Interrupt entry and dispatch: the vector stubs and gates, the saved
// context of every kind of exception (native code and a PE32+ image), what
// a handler's changes to the context do, the debug-service gate's register
// contract, and the recovery point.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/diag/tests/DiagTestSupport.h"
#include "core/diag/tests/EntryTestSupport.h"
#include "core/diag/tests/pe/ExceptionProbe.h"
#include "tests/support/PeTestMapper.h"
#include "uefi/Guids.h"
#include "uefi/UefiServices.h"

extern "C" {
uint64_t WriteBackProbe();
uint64_t StepProbe();
void ServiceProbe(void *Block);
uint64_t LoadFrom(uint64_t Address);
extern char WriteBackAfterInt3[], WriteBackAlternate[], StepAfterInt3[], StepAfterMov[];
}

namespace {

using namespace diagtest;

constexpr UINT64 kTf = 1ULL << 8, kIf = 1ULL << 9, kRf = 1ULL << 16;

// The test's board: default flags, started; the dispatches of start-up
// itself are forgotten.
class EntryTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(Board.Start().Kind, kReturned);
    gDispatched.clear();
  }
  emu::Machine &M() { return emu::Machine::Current(); }
  DiagBoard Board;
};

uint8_t ExpectedPrefix(uint32_t Vector, int Byte) {
  if (Vector == 8)
    return Byte == 0 ? 0xEB : 0xFE;
  if ((Vector >= 10 && Vector <= 14) || Vector == 17)
    return 0x90;
  return Byte == 0 ? 0x6A : 0x00;
}

TEST_F(EntryTest, StubsAndGatesMatchTheirGoldenBytes) {
  const uint64_t Stubs = (uint64_t)InterruptVectorStubs;
  const uint64_t Entry = (uint64_t)CommonInterruptEntry;
  for (uint32_t V = 0; V < 256; ++V) {
    SCOPED_TRACE(V);
    uint64_t Stub = Stubs + 9ULL * V;
    uint8_t Expected[9];
    Expected[0] = ExpectedPrefix(V, 0);
    Expected[1] = ExpectedPrefix(V, 1);
    Expected[2] = 0xE8;
    int32_t Rel = (int32_t)(Entry - (Stub + 7));
    memcpy(&Expected[3], &Rel, 4);
    Expected[7] = (uint8_t)V;
    Expected[8] = 0;
    EXPECT_EQ(memcmp((const void *)Stub, Expected, 9), 0);

    uint8_t Gate[16] = {(uint8_t)Stub,
                        (uint8_t)(Stub >> 8),
                        0x38,
                        0,
                        0,
                        0x8E,
                        (uint8_t)(Stub >> 16),
                        (uint8_t)(Stub >> 24),
                        0,
                        0,
                        0,
                        0,
                        0,
                        0,
                        0,
                        0};
    for (int I = 0; I < 4; ++I)
      Gate[8 + I] = (uint8_t)(Stub >> (32 + 8 * I));
    EXPECT_EQ(memcmp(&gDebugStubState.Idt[V * 16], Gate, 16), 0);
  }
  IA32_DESCRIPTOR Idtr = M().Cpu().Idtr; // packed: compared by value
  EXPECT_EQ((uint32_t)Idtr.Limit, 0xFFFu);
  EXPECT_EQ((uint64_t)Idtr.Base, (uint64_t)gDebugStubState.Idt);
  EXPECT_TRUE(M().Cpu().Cr4 & (1u << 3)); // CR4.DE for the I/O watch
}

// Runs every probe of a table; faults are resumed after their instruction.
void RunProbeTable(const PROBE_TABLE &Table) {
  const uint64_t *Patterns = (const uint64_t *)Table.Patterns;
  for (const PROBE &P : Table.Probes) {
    SCOPED_TRACE(P.Vector);
    gDispatched.clear();
    emu::Machine::Current().Cpu().Cr2 = 0;
    bool Fault = P.Vector != 3 && P.Vector != 33;
    uint64_t After = P.After;
    gOnException = [After](EFI_SYSTEM_CONTEXT_X64 *C, UINT64) {
      C->Rip = After;
      return true;
    };
    gOnService = [](EFI_SYSTEM_CONTEXT_X64 *, UINT64) { return false; };
    uint64_t Rax = ((uint64_t(*)())P.Raise)();

    ASSERT_EQ(gDispatched.size(), 1u); // no single step after the resume
    const Dispatched &D = gDispatched[0];
    const EFI_SYSTEM_CONTEXT_X64 &C = D.Context;
    EXPECT_EQ(D.Vector, P.Vector);
    const UINT64 Saved[16] = {C.Rax, C.Rbx, C.Rcx, C.Rdx, C.Rsi, C.Rdi, C.Rbp, 0,
                              C.R8,  C.R9,  C.R10, C.R11, C.R12, C.R13, C.R14, C.R15};
    for (int R = 0; R < 16; ++R) {
      if (R != 7)
        EXPECT_EQ(Saved[R], Patterns[R]) << "register " << R;
    }
    EXPECT_EQ(C.Rip, Fault ? P.At : P.After);
    EXPECT_EQ(C.Rsp, *(const uint64_t *)Table.SavedRsp);
    EXPECT_EQ(C.Rflags & kTf, 0u);
    EXPECT_EQ(C.ExceptionData, P.Vector == 14 ? 2u : 0u); // a write to a page not present
    if (P.Vector == 14)
      EXPECT_EQ(C.Cr2, (uint64_t)PROBE_UNMAPPED_ADDRESS);
    EXPECT_EQ(C.Cs, 0x33u);
    EXPECT_EQ(C.Cr1, 0u);
    EXPECT_EQ(C.Idtr[0], 0xFFFu);
    EXPECT_EQ(C.Idtr[1], (uint64_t)gDebugStubState.Idt);
    // Every register came back: RAX as loaded, or the unknown service's 0.
    EXPECT_EQ(Rax, P.Vector == 33 ? 0 : Patterns[0]);
  }
}

TEST_F(EntryTest, EveryVectorSavesTheInterruptedContextFromNativeCode) {
  RunProbeTable(ProbeTable);
}

// The probe image reports its table through this protocol when its entry
// runs; its entry stub installs the debug mask through the other slot.
const PROBE_TABLE *gImageProbes = nullptr;
EFIAPI void ReportProbes(const PROBE_TABLE *Table) {
  gImageProbes = Table;
}
PROBE_REPORT_PROTOCOL gProbeReport = {ReportProbes};

EFIAPI EFI_STATUS LocateProbeReport(const EFI_GUID *Protocol, VOID *, VOID **Interface) {
  const EFI_GUID Guid = PROBE_REPORT_PROTOCOL_GUID;
  if (memcmp(Protocol, &Guid, sizeof Guid) != 0)
    return EFI_NOT_FOUND;
  *Interface = &gProbeReport;
  return EFI_SUCCESS;
}

EFIAPI EFI_STATUS AcceptInstall(EFI_HANDLE *, ...) {
  return EFI_SUCCESS;
}

TEST_F(EntryTest, EveryVectorSavesTheInterruptedContextFromAPeImage) {
  std::vector<uint8_t> File;
  std::string Error;
  ASSERT_TRUE(fwtest::ReadImageFile(DIAG_EXCEPTION_PROBE_IMAGE, &File, &Error)) << Error;
  fwtest::MappedImage Image;
  uint64_t Base = kRamBase + (4 << 20);
  ASSERT_TRUE(fwtest::MapPeImage(File, Base, &Image, &Error)) << Error;

  // What the image's entry stub looks for: the machine table in the HOB list.
  emu::HobBuilder H(kRamBase + (8 << 20), kRamBase + (9 << 20));
  const EFI_GUID MachineTableGuid = HAL_MACHINE_TABLE_HOB_GUID;
  uint64_t TableAddress = (uint64_t)M().HalTable();
  H.AddGuid(MachineTableGuid, &TableAddress, sizeof TableAddress);
  static EFI_BOOT_SERVICES Bs;
  static EFI_CONFIGURATION_TABLE Config;
  static EFI_SYSTEM_TABLE St;
  Bs.LocateProtocol = LocateProbeReport;
  Bs.InstallMultipleProtocolInterfaces = AcceptInstall;
  Config = {gEfiHobListGuid, H.Finish()};
  St.BootServices = &Bs;
  St.NumberOfTableEntries = 1;
  St.ConfigurationTable = &Config;
  auto Entry = (EFI_IMAGE_ENTRY_POINT)Image.EntryPoint;
  ASSERT_EQ(Entry((EFI_HANDLE)0x9999, &St), EFI_SUCCESS);
  const PROBE_TABLE *Table = gImageProbes;
  ASSERT_NE(Table, nullptr);
  ASSERT_GE(Table->Probes[0].Raise, Base);
  ASSERT_LT(Table->Probes[0].Raise, Base + Image.Size);
  RunProbeTable(*Table);

  // A print from the image through its DebugPrint and its own copy of the
  // call stub: the arguments arrive as the image's VA_LIST.
  gOnService = nullptr;
  auto Print = (UINTN(EFIAPI *)(UINTN, const CHAR8 *, ...))Table->Print;
  EXPECT_EQ(Print(0x80000000, "image %u %a %lx|", 7, "seven", 0x123456789ULL), 24u);
  EXPECT_NE(BootLogText().find("image 7 seven 123456789|"), std::string::npos);
}

TEST_F(EntryTest, HandlerChangesToRipRaxAndDr7TakeEffect) {
  uint64_t Dr7InHandler = 0;
  gOnException = [this, &Dr7InHandler](EFI_SYSTEM_CONTEXT_X64 *C, UINT64) {
    Dr7InHandler = M().Cpu().Dr[7];
    C->Rax = 0xFEED;
    C->Dr7 = 0x400 | (1 << 2) | (1u << 20);
    return true;
  };
  EXPECT_EQ(WriteBackProbe(), 0xFEEDu);
  EXPECT_EQ(M().Cpu().Dr[7], 0x400u | (1 << 2) | (1u << 20));
  // Start-up armed the port-0x80 watch; nothing fires while a handler runs.
  EXPECT_NE(gDispatched[0].Context.Dr7 & 0xC0, 0u);
  EXPECT_EQ(Dr7InHandler, 0x400u);

  gOnException = [](EFI_SYSTEM_CONTEXT_X64 *C, UINT64) {
    C->Rip = (UINT64)WriteBackAlternate;
    return true;
  };
  EXPECT_EQ(WriteBackProbe(), 2u);
}

TEST_F(EntryTest, HandlerChangesToRspAndCsHaveNoEffect) {
  gOnException = [](EFI_SYSTEM_CONTEXT_X64 *C, UINT64) {
    C->Rsp -= 0x100; // taken, the return below would jump to garbage
    C->Cs = 0x2B;    // taken, iretq would fault
    C->Ss = 0x33;
    C->Rax = 5;
    return true;
  };
  EXPECT_EQ(WriteBackProbe(), 5u);
  ASSERT_EQ(gDispatched.size(), 1u);
  EXPECT_EQ(gDispatched[0].Context.Rip, (uint64_t)WriteBackAfterInt3);
}

TEST_F(EntryTest, TrapFlagStepsOneInstructionThenRaisesTheDebugVector) {
  gOnException = [](EFI_SYSTEM_CONTEXT_X64 *C, UINT64 Vector) {
    if (Vector == 3)
      C->Rflags |= kTf;
    return true;
  };
  EXPECT_EQ(StepProbe(), 0x1234u);
  ASSERT_EQ(gDispatched.size(), 2u);
  EXPECT_EQ(gDispatched[0].Vector, 3u);
  EXPECT_EQ(gDispatched[0].Context.Rip, (uint64_t)StepAfterInt3);
  EXPECT_EQ(gDispatched[1].Vector, 1u);
  EXPECT_EQ(gDispatched[1].Context.Rip, (uint64_t)StepAfterMov);
  EXPECT_TRUE(gDispatched[1].Context.Dr6 & (1u << 14)); // DR6.BS
  EXPECT_EQ(gDispatched[1].Context.Rflags & kTf, 0u);
  // The exit clears DR6.
  EXPECT_EQ(M().Cpu().Dr[6] & 0xE00F, 0u);
}

TEST_F(EntryTest, InterruptFlagComesBackFromTheRecordWithNoTickOnTheWayOut) {
  int Ticks = 0;
  int Source = M().AddInterruptSource("tick", [&Ticks] { ++Ticks; });
  M().Cpu().InterruptFlag = true;
  bool FlagInHandler = true;
  gOnException = [&](EFI_SYSTEM_CONTEXT_X64 *C, UINT64) {
    FlagInHandler = M().Cpu().InterruptFlag;
    EXPECT_TRUE(C->Rflags & kIf);
    // Due now: only a safe point with IF set may take it.
    M().AssertInterrupt(Source);
    return true;
  };
  WriteBackProbe();
  EXPECT_FALSE(FlagInHandler);
  EXPECT_TRUE(M().Cpu().InterruptFlag);
  EXPECT_EQ(Ticks, 0);
  EXPECT_TRUE(M().InterruptPending());
  AsmReadTsc(); // the next safe point of the interrupted code
  EXPECT_EQ(Ticks, 1);

  // A handler that clears IF in the record leaves interrupts off.
  gOnException = [](EFI_SYSTEM_CONTEXT_X64 *C, UINT64) {
    C->Rflags &= ~kIf;
    return true;
  };
  WriteBackProbe();
  EXPECT_FALSE(M().Cpu().InterruptFlag);
}

struct ServiceProbeBlock {
  uint64_t In[16];
  uint64_t InFlags;
  uint64_t Pad0;
  uint64_t Out[16];
  uint64_t OutFlags;
  uint64_t Pad1[5];
  uint8_t InYmm[16][32];
  uint8_t OutYmm[16][32];
};
static_assert(offsetof(ServiceProbeBlock, InFlags) == 0x80);
static_assert(offsetof(ServiceProbeBlock, Out) == 0x90);
static_assert(offsetof(ServiceProbeBlock, OutFlags) == 0x110);
static_assert(offsetof(ServiceProbeBlock, InYmm) == 0x140);
static_assert(offsetof(ServiceProbeBlock, OutYmm) == 0x340);

TEST_F(EntryTest, ServiceGateKeepsEveryRegisterButRax) {
  // CF PF AF ZF SF DF OF set: DF above all, which the handler must not see.
  const uint64_t kFlags = 0x0CD7 | kIf;
  for (uint64_t Code : {0x0ULL, 0x14ULL, 0xABCD0000FFFFULL}) {
    SCOPED_TRACE(Code);
    ServiceProbeBlock B = {};
    for (int R = 0; R < 16; ++R)
      B.In[R] = 0x0102030405060708ULL * (R + 1) ^ 0xA5A5A5A500000000ULL;
    B.In[2] = Code; // RCX
    B.InFlags = kFlags;
    for (int R = 0; R < 16; ++R)
      for (int I = 0; I < 32; ++I)
        B.InYmm[R][I] = (uint8_t)(R * 32 + I + 1);
    gDispatched.clear();
    ServiceProbe(&B);
    ASSERT_EQ(gDispatched.size(), 1u);
    EXPECT_EQ(gDispatched[0].Context.Rflags & 0x400, 0x400u); // saved with DF
    EXPECT_EQ(B.Out[0], 0u);                                  // RAX
    for (int R = 1; R < 16; ++R) {
      if (R != 7)
        EXPECT_EQ(B.Out[R], B.In[R]) << "register " << R;
    }
    EXPECT_EQ(B.OutFlags & ~kRf, kFlags | 2);
    EXPECT_EQ(memcmp(B.OutYmm, B.InYmm, sizeof B.InYmm), 0);
  }
}

TEST_F(EntryTest, AFaultAfterTheRecoveryPointLandsThereOnce) {
  std::vector<uint64_t> Returns;
  gOnException = [&Returns](EFI_SYSTEM_CONTEXT_X64 *C, UINT64 Vector) {
    EXPECT_EQ(Vector, 3u); // never a second handler for the fault
    uint64_t Value = SetRecoveryPoint(gDebugStubState.RecoveryBuffer);
    Returns.push_back(Value);
    if (Value == 0) {
      ArmRecoveryPoint();
      LoadFrom(PROBE_UNMAPPED_ADDRESS); // does not come back
      ADD_FAILURE() << "the fault resumed";
    }
    EXPECT_EQ(gDebugStubState.CurrentContext, C);
    C->Rax = 0x77;
    return true;
  };
  EXPECT_EQ(WriteBackProbe(), 0x77u);
  EXPECT_EQ(Returns, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(gDispatched.size(), 1u);
  EXPECT_EQ(gDebugStubState.CurrentContext, nullptr);
  EXPECT_EQ(gDebugStubState.RecoveryOwner, nullptr);
}

TEST_F(EntryTest, AFaultInsideAServiceOfTheHandlerAlsoLandsAtTheRecoveryPoint) {
  int Recovered = 0;
  gOnException = [&Recovered](EFI_SYSTEM_CONTEXT_X64 *C, UINT64) {
    if (SetRecoveryPoint(gDebugStubState.RecoveryBuffer) == 0) {
      ArmRecoveryPoint();
      // A dump of an unmapped address from the handler: the service's
      // frames are abandoned, and the handler's context is current again.
      DebugServiceCall(DebugServiceHexDump, PROBE_UNMAPPED_ADDRESS, 16, 0, 0, 0);
      ADD_FAILURE() << "the fault resumed";
    }
    ++Recovered;
    EXPECT_EQ(gDebugStubState.CurrentContext, C);
    EXPECT_EQ(gDebugStubState.CurrentVector, 3u);
    return true;
  };
  WriteBackProbe();
  EXPECT_EQ(Recovered, 1);
  EXPECT_EQ(gDebugStubState.CurrentContext, nullptr);
}

TEST_F(EntryTest, AFaultInAServiceOutsideExceptionHandlingIsANewException) {
  // An earlier handler set a recovery point and returned: its frames are
  // gone, and the point must never be used again.
  gOnException = [](EFI_SYSTEM_CONTEXT_X64 *, UINT64) {
    if (SetRecoveryPoint(gDebugStubState.RecoveryBuffer) == 0)
      ArmRecoveryPoint();
    return true;
  };
  WriteBackProbe();
  gDispatched.clear();
  gOnException = nullptr;
  // The real handler reports the new exception and waits for a debugger's
  // word, which does not come here (resuming would fault again).
  Board.ConsoleOnThroughSmc();
  Board.Config.TimeLimitPs = kTestTimeLimitPs;
  Board.ArmTimeLimit();
  emu::RunResult R = M().EnterRun(
      [] { DebugServiceCall(DebugServiceHexDump, PROBE_UNMAPPED_ADDRESS, 16, 0, 0, 0); },
      emu::RunResult{kReturned, 0, ""});
  EXPECT_EQ(R.Kind, emu::Outcome::TimeLimit) << R.Message;
  ASSERT_EQ(gDispatched.size(), 2u);
  EXPECT_EQ(gDispatched[0].Vector, 33u);
  EXPECT_EQ(gDispatched[1].Vector, 14u);
  EXPECT_EQ(gDispatched[1].Context.Cr2, (uint64_t)PROBE_UNMAPPED_ADDRESS);
  std::string Log = BootLogText();
  EXPECT_NE(Log.find("\nException 14 occurred: Page Fault\n"), std::string::npos) << Log;
  EXPECT_NE(Log.find("CR2 = 0x0000000000002000"), std::string::npos) << Log;
}

TEST_F(EntryTest, CallStubKeepsAFrameForTheBacktrace) {
  uint64_t Rbp = 0, Return = 0, CallerFrame = 0;
  gOnService = [&](EFI_SYSTEM_CONTEXT_X64 *C, UINT64) {
    // The saved RBP is the stub's frame: the caller's RBP, then the return
    // address into the caller.
    Rbp = C->Rbp;
    CallerFrame = ((const uint64_t *)Rbp)[0];
    Return = ((const uint64_t *)Rbp)[1];
    return false;
  };
  uint64_t Here = (uint64_t)__builtin_frame_address(0);
  DebugServiceCall(0x7733, 0, 0, 0, 0, 0);
  EXPECT_EQ(CallerFrame, Here);
  EXPECT_NE(Rbp, Here);
  EXPECT_NE(Return, 0u);
}

} // namespace
