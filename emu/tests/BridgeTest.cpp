// The exception bridge: host signals become CPU exceptions delivered through
// a (test) IDT, with the frame the processor would push.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "emu/bridge/Bridge.h"
#include "emu/machine/Machine.h"
#include "lib/hal/Hal.h"
#include "tests/support/HostCommand.h"
#include "tests/support/HostGrant.h"

extern "C" {
void TestStub0();
void TestStub1();
void TestStub3();
void TestStub6();
void TestStub13();
void TestStub14();
void TestStub33();
uint64_t TrapInt3();
uint64_t TrapInt21(uint64_t Rcx, uint64_t Rdx, uint64_t R8, uint64_t R9);
uint64_t TrapLoad(uint64_t Address);
void TrapStore(uint64_t Address);
uint64_t TrapDivide();
void TrapUd2();
uint64_t TrapStep();
uint32_t TrapPortIn(uint32_t Port);
[[noreturn]] void SpinInFirmware(volatile uint64_t *Running);
extern char TrapInt3After[], TrapInt21After[], TrapLoadEnd[], TrapStoreEnd[], TrapDivideAt[],
    TrapDivideEnd[], TrapUd2End[], TrapStepAfterInt3[], TrapStepAfterMov[];
}

// What the test entry code saved, in push order reversed.
struct TestFrame {
  uint64_t R15, R14, R13, R12, R11, R10, R9, R8, Rbp, Rdi, Rsi, Rdx, Rcx, Rbx, Rax;
  uint64_t Vector, Error, Rip, Cs, Rflags, Rsp, Ss;
};

struct Seen {
  uint64_t Vector, Error, Rip, Rflags, Rsp, Rcx, Rdx, R8, R9, Cr2, Dr6;
  bool InterruptFlagInHandler;
};

static std::vector<Seen> gSeen;
static std::function<void(TestFrame *)> gAction;

extern "C" void TestExceptionHandler(TestFrame *F) {
  emu::CpuState &Cpu = emu::Machine::Current().Cpu();
  gSeen.push_back({F->Vector, F->Error, F->Rip, F->Rflags, F->Rsp, F->Rcx, F->Rdx, F->R8, F->R9,
                   Cpu.Cr2, Cpu.Dr[6], Cpu.InterruptFlag});
  if (gAction)
    gAction(F);
}

namespace {

alignas(16) uint8_t gIdt[256 * 16];

void SetGate(int Vector, void (*Stub)()) {
  uint64_t A = (uint64_t)Stub;
  uint8_t *G = &gIdt[Vector * 16];
  memset(G, 0, 16);
  G[0] = (uint8_t)A;
  G[1] = (uint8_t)(A >> 8);
  G[2] = 0x38;
  G[5] = 0x8E;
  G[6] = (uint8_t)(A >> 16);
  G[7] = (uint8_t)(A >> 24);
  for (int I = 0; I < 4; ++I)
    G[8 + I] = (uint8_t)(A >> (32 + 8 * I));
}

// A port that counts what is written to it.
class CountingPort : public emu::PortDevice {
public:
  uint32_t IoRead(uint16_t, uint8_t) override { return 0x5A; }
  void IoWrite(uint16_t, uint8_t, uint32_t Value) override { Writes.push_back(Value); }
  std::vector<uint32_t> Writes;
};

class BridgeTest : public ::testing::Test {
protected:
  void SetUp() override {
    // What a test saw and did stays with it.
    gSeen.clear();
    gAction = nullptr;
    emu::Machine &M = emu::Machine::Create();
    M.Ports().Map(0x80, 0x80, &Port80);
    HalSetMachineTable(M.HalTable());
    emu::InstallExceptionBridge();
    SetGate(0, TestStub0);
    SetGate(1, TestStub1);
    SetGate(3, TestStub3);
    SetGate(6, TestStub6);
    SetGate(13, TestStub13);
    SetGate(14, TestStub14);
    SetGate(33, TestStub33);
    M.Cpu().Idtr = {sizeof gIdt - 1, (uint64_t)gIdt};
  }
  emu::Machine &M() { return emu::Machine::Current(); }
  CountingPort Port80;
};

// An address in the first 64 KiB: never mapped on Linux.
constexpr uint64_t kUnmapped = 0x2000;

TEST_F(BridgeTest, BreakpointResumesAfterInt3WithZeroErrorCode) {
  gAction = [](TestFrame *F) { F->Rax = 0xFEED; };
  EXPECT_EQ(TrapInt3(), 0xFEEDu); // the handler's RAX takes effect
  ASSERT_EQ(gSeen.size(), 1u);
  EXPECT_EQ(gSeen[0].Vector, 3u);
  EXPECT_EQ(gSeen[0].Error, 0u);
  EXPECT_EQ(gSeen[0].Rip, (uint64_t)TrapInt3After);
  EXPECT_EQ(gSeen[0].Rsp % 8, 0u);
}

TEST_F(BridgeTest, SoftwareInterrupt21CarriesArgumentsAndResult) {
  gAction = [](TestFrame *F) { F->Rax = F->Rcx + F->Rdx + F->R8 + F->R9; };
  EXPECT_EQ(TrapInt21(2, 0x10, 0x200, 0x3000), 0x3212u);
  ASSERT_EQ(gSeen.size(), 1u);
  EXPECT_EQ(gSeen[0].Vector, 33u);
  EXPECT_EQ(gSeen[0].Error, 0u);
  EXPECT_EQ(gSeen[0].Rip, (uint64_t)TrapInt21After);
  EXPECT_EQ(gSeen[0].Rcx, 2u);
  EXPECT_EQ(gSeen[0].R9, 0x3000u);
}

TEST_F(BridgeTest, InterruptFlagIsClearInHandlerAndPushedFromTheMachine) {
  M().Cpu().InterruptFlag = true;
  TrapInt3();
  ASSERT_EQ(gSeen.size(), 1u);
  EXPECT_FALSE(gSeen[0].InterruptFlagInHandler);
  EXPECT_TRUE(gSeen[0].Rflags & emu::kRflagsIf);
  M().Cpu().InterruptFlag = false;
  TrapInt3();
  EXPECT_FALSE(gSeen[1].Rflags & emu::kRflagsIf);
}

struct FaultCase {
  const char *Name;
  std::function<void()> Raise;
  uint64_t Vector, Error;
  const void *FaultRip; // the faulting instruction
  const void *ResumeAt; // where the handler sends execution
  bool ChecksCr2;
};

TEST_F(BridgeTest, FaultsReportVectorErrorAndFaultingInstruction) {
  const FaultCase Cases[] = {
      {"page fault on read", [] { TrapLoad(kUnmapped); }, 14, 0, (void *)TrapLoad, TrapLoadEnd,
       true},
      {"page fault on write", [] { TrapStore(kUnmapped); }, 14, 2, (void *)TrapStore, TrapStoreEnd,
       true},
      {"divide error", [] { TrapDivide(); }, 0, 0, TrapDivideAt, TrapDivideEnd, false},
      {"invalid opcode", [] { TrapUd2(); }, 6, 0, (void *)TrapUd2, TrapUd2End, false},
      {"general protection (non-canonical)", [] { TrapLoad(0x8000000000000000ULL); }, 13, 0,
       (void *)TrapLoad, TrapLoadEnd, false},
  };
  for (const FaultCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    gSeen.clear();
    M().Cpu().Cr2 = 0;
    const void *Resume = C.ResumeAt;
    gAction = [Resume](TestFrame *F) { F->Rip = (uint64_t)Resume; };
    C.Raise();
    ASSERT_EQ(gSeen.size(), 1u);
    EXPECT_EQ(gSeen[0].Vector, C.Vector);
    EXPECT_EQ(gSeen[0].Error, C.Error);
    EXPECT_EQ(gSeen[0].Rip, (uint64_t)C.FaultRip);
    if (C.ChecksCr2)
      EXPECT_EQ(gSeen[0].Cr2, kUnmapped);
  }
}

TEST_F(BridgeTest, TrapFlagStepsOneInstructionThenDebugException) {
  gAction = [](TestFrame *F) {
    if (F->Vector == 3)
      F->Rflags |= emu::kRflagsTf;
    else
      F->Rflags &= ~emu::kRflagsTf;
  };
  EXPECT_EQ(TrapStep(), 0x1234u);
  ASSERT_EQ(gSeen.size(), 2u);
  EXPECT_EQ(gSeen[0].Vector, 3u);
  EXPECT_EQ(gSeen[0].Rip, (uint64_t)TrapStepAfterInt3);
  EXPECT_EQ(gSeen[1].Vector, 1u);
  EXPECT_EQ(gSeen[1].Rip, (uint64_t)TrapStepAfterMov);
  EXPECT_TRUE(gSeen[1].Dr6 & emu::kDr6Bs);
}

TEST_F(BridgeTest, WatchedPortWriteIsPerformedOnceThenDebugException) {
  M().Cpu().Cr4 |= CR4_DE;
  M().Cpu().Dr[0] = 0x80;
  M().Cpu().Dr[7] = 0x400 | 0x1 | (2u << 16); // L0, I/O, one byte
  IoWrite8(0x80, 0x55);
  ASSERT_EQ(Port80.Writes.size(), 1u);
  EXPECT_EQ(Port80.Writes[0], 0x55u);
  ASSERT_EQ(gSeen.size(), 1u);
  EXPECT_EQ(gSeen[0].Vector, 1u);
  EXPECT_EQ(gSeen[0].Dr6 & 0xF, 1u);
  // Without the watch the same write is a plain call: no exception.
  M().Cpu().Dr[7] = 0x400;
  IoWrite8(0x80, 0x66);
  EXPECT_EQ(Port80.Writes.size(), 2u);
  EXPECT_EQ(gSeen.size(), 1u);
}

// The two bytes of the instruction at Rip, which need not be aligned.
uint16_t OpcodeAt(uint64_t Rip) {
  uint16_t Opcode;
  memcpy(&Opcode, (const void *)Rip, sizeof Opcode);
  return Opcode;
}

TEST_F(BridgeTest, MissingMsrRaisesGeneralProtectionAtTheInstruction) {
  gAction = [](TestFrame *F) {
    EXPECT_EQ(OpcodeAt(F->Rip), 0x320F); // RDMSR
    F->Rip += 2;
  };
  AsmReadMsr64(0xDEAD);
  ASSERT_EQ(gSeen.size(), 1u);
  EXPECT_EQ(gSeen[0].Vector, 13u);
  EXPECT_EQ(gSeen[0].Error, 0u);
  gSeen.clear();
  AsmReadMsr64(0x1B); // a present MSR is a plain call
  EXPECT_TRUE(gSeen.empty());
}

// DR4 and DR5 are DR6 and DR7 while CR4.DE is clear; with it set, every
// access is an invalid opcode at the access, and changes nothing.
TEST_F(BridgeTest, Dr4AndDr5AliasDr6AndDr7OnlyWhileDebugExtensionsAreOff) {
  gAction = [](TestFrame *F) {
    EXPECT_EQ(OpcodeAt(F->Rip), 0x0B0F); // UD2
    F->Rip += 2;
  };
  const uint64_t Dr6 = 0xFFFF0FF0, Dr7 = 0x400;
  struct Case {
    const char *Name;
    std::function<uint64_t()> Access;
    uint64_t AliasedValue;       // what a read returns without CR4.DE
    uint64_t Dr6After, Dr7After; // after the access without CR4.DE
  } const Cases[] = {
      {"read DR4", [] { return AsmReadDr4(); }, Dr6, Dr6, Dr7},
      {"read DR5", [] { return AsmReadDr5(); }, Dr7, Dr6, Dr7},
      {"write DR4", [] { return AsmWriteDr4(0x4001); }, 0x4001, 0xFFFF4FF1, Dr7},
      {"write DR5", [] { return AsmWriteDr5(0x403); }, 0x403, Dr6, 0x403},
  };
  emu::CpuState &Cpu = M().Cpu();
  for (bool De : {false, true}) {
    for (const Case &C : Cases) {
      SCOPED_TRACE(std::string(C.Name) + (De ? " with CR4.DE" : " without CR4.DE"));
      gSeen.clear();
      Cpu.Cr4 = De ? (Cpu.Cr4 | CR4_DE) : (Cpu.Cr4 & ~CR4_DE);
      Cpu.Dr[6] = Dr6;
      Cpu.Dr[7] = Dr7;
      uint64_t Value = C.Access();
      if (De) {
        ASSERT_EQ(gSeen.size(), 1u);
        EXPECT_EQ(gSeen[0].Vector, 6u);
        EXPECT_EQ(Cpu.Dr[6], Dr6);
        EXPECT_EQ(Cpu.Dr[7], Dr7);
      } else {
        EXPECT_TRUE(gSeen.empty());
        EXPECT_EQ(Value, C.AliasedValue);
        EXPECT_EQ(Cpu.Dr[6], C.Dr6After);
        EXPECT_EQ(Cpu.Dr[7], C.Dr7After);
      }
    }
  }
}

TEST_F(BridgeTest, PortInstructionInFirmwareCodeIsPerformedOnTheMachine) {
  // Only AL is replaced; the rest of EAX keeps its bits.
  EXPECT_EQ(TrapPortIn(0x80), 0xAAAAAA5Au);
  EXPECT_TRUE(gSeen.empty());
}

TEST_F(BridgeTest, FaultWithoutIdtEndsTheRunAsHostFault) {
  M().Cpu().Idtr = {0, 0};
  emu::RunResult R = M().EnterRun([] { TrapInt3(); }, emu::RunResult{});
  EXPECT_EQ(R.Kind, emu::Outcome::HostFault);
  EXPECT_NE(R.Message.find("no IDT"), std::string::npos);
}

TEST_F(BridgeTest, FaultInHostCodeEndsTheRunAsHostFault) {
  emu::RunResult R = M().EnterRun(
      [] {
        volatile uint64_t *P = (volatile uint64_t *)kUnmapped;
        (void)*P;
      },
      emu::RunResult{});
  EXPECT_EQ(R.Kind, emu::Outcome::HostFault);
  EXPECT_NE(R.Message.find("host code"), std::string::npos);
  EXPECT_TRUE(gSeen.empty());
}

// A signal that another process sends is no exception, even one named
// like a fault and landing in firmware code: nothing is dispatched through
// the IDT, the process says who sent it and ends by that signal. Each
// signal goes to a child spinning in firmware code.
TEST_F(BridgeTest, SignalsSentFromOutsideAreNoExceptions) {
  struct Shared {
    uint64_t Running;
    uint64_t Dispatched; // the vector the child's IDT took, or kNone
  };
  constexpr uint64_t kNone = ~0ULL;
  auto *S = (volatile Shared *)mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE((void *)S, MAP_FAILED);
  for (int Sig : {SIGSEGV, SIGILL, SIGTRAP, SIGBUS, SIGFPE}) {
    SCOPED_TRACE(sigabbrev_np(Sig));
    S->Running = 0;
    S->Dispatched = kNone;
    int Err[2];
    ASSERT_EQ(pipe(Err), 0);
    pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      rlimit NoCore = {0, 0};
      setrlimit(RLIMIT_CORE, &NoCore);
      dup2(Err[1], 2);
      gAction = [S](TestFrame *F) {
        S->Dispatched = F->Vector;
        _exit(0);
      };
      SpinInFirmware(&S->Running);
    }
    close(Err[1]);
    int Status = 0;
    bool Ended = false;
    while (S->Running == 0 && !(Ended = waitpid(Child, &Status, WNOHANG) == Child))
      sched_yield();
    ASSERT_FALSE(Ended) << "the child ended before it spun: status " << Status;
    ASSERT_EQ(kill(Child, Sig), 0);
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    std::string Said;
    char Buffer[512];
    for (ssize_t N; (N = read(Err[0], Buffer, sizeof Buffer)) > 0;)
      Said.append(Buffer, (size_t)N);
    close(Err[0]);

    EXPECT_EQ(S->Dispatched, kNone) << "the bridge dispatched vector " << S->Dispatched;
    int EndedBy = WIFSIGNALED(Status) ? WTERMSIG(Status) : 0;
    EXPECT_EQ(EndedBy, Sig) << "the child did not end by the signal: wait status " << Status;
    EXPECT_EQ(Said, std::string("dxe-emu: outside signal: SIG") + sigabbrev_np(Sig) + " (" +
                        sigdescr_np(Sig) + ") sent by pid " + std::to_string(getpid()) +
                        " is no processor exception; the run ends by it\n");
  }
  munmap((void *)S, sizeof(Shared));
}

// The README's debugger line: under gdb with emu/bridge/signals.gdb, a
// test whose firmware code takes page faults, a protection fault, a divide
// error and an invalid opcode (exceptions the bridge delivers, each a
// signal first) runs to its end, and a breakpoint set in the handler
// still stops it. gdb is no package the build needs, and a host may
// refuse it a traced child: then each row says it skipped.
TEST(BridgeUnderGdb, TheExceptionsItDeliversPassAndABreakpointStillStops) {
  const fwtest::HostGrant Debugger = fwtest::Debugger();
  const std::string Self = std::filesystem::read_symlink("/proc/self/exe").string();
  // LeakSanitizer cannot work under a tracer: the sanitizer build's test
  // would end failed after it passed.
  const std::string Gdb = "ASAN_OPTIONS=detect_leaks=0 gdb -nx -batch ";
  const struct {
    const char *What, *Commands, *Shows, *Never;
  } Rows[] = {
      {"no breakpoint", "-ex run", "[  PASSED  ] 1 test.", "Program received signal"},
      {"a breakpoint in the handler", "-ex 'break TestExceptionHandler' -ex run",
       "Breakpoint 1, TestExceptionHandler", "[  PASSED  ]"},
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE(R.What);
    if (!Debugger.Allows(R.What))
      continue;
    int Status;
    std::string Out = fwtest::RunCommand(
        Gdb + "-x '" BRIDGE_GDB_COMMANDS "' " + R.Commands + " --args '" + Self +
            "' --gtest_filter=BridgeTest.FaultsReportVectorErrorAndFaultingInstruction",
        &Status);
    EXPECT_NE(Out.find(R.Shows), std::string::npos) << Out;
    EXPECT_EQ(Out.find(R.Never), std::string::npos) << Out;
  }
}

} // namespace
