// Host signals to CPU exceptions through the firmware's own IDT.
#include "emu/bridge/Bridge.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emu/machine/Machine.h"

// Bounds of the native firmware section, provided by the linker.
extern "C" char __start_fwtext[] __attribute__((weak));
extern "C" char __stop_fwtext[] __attribute__((weak));

namespace emu {

namespace {

struct CodeRange {
  uint64_t Start, End;
};
std::vector<CodeRange> gRanges;
bool gInstalled = false;

// Architectural vector numbers the bridge produces.
constexpr uint32_t kVecDivide = 0, kVecDebug = 1, kVecBreakpoint = 3, kVecInvalidOpcode = 6,
                   kVecStackFault = 12, kVecGeneralProtection = 13, kVecPageFault = 14,
                   kVecFloatingPoint = 16, kVecAlignment = 17, kVecSimd = 19;

// Reads memory of this process without faulting on a bad address.
bool SafeRead(uint64_t Address, void *Out, size_t Size) {
  struct iovec Local = {Out, Size};
  struct iovec Remote = {(void *)Address, Size};
  return process_vm_readv(getpid(), &Local, 1, &Remote, 1, 0) == (ssize_t)Size;
}

bool SafeWrite(uint64_t Address, const void *In, size_t Size) {
  struct iovec Local = {(void *)In, Size};
  struct iovec Remote = {(void *)Address, Size};
  return process_vm_writev(getpid(), &Local, 1, &Remote, 1, 0) == (ssize_t)Size;
}

void AppendFrame(std::string &Out, int Index, uint64_t Pc) {
  char Line[256];
  Dl_info Info;
  if (dladdr((void *)Pc, &Info) && Info.dli_sname != nullptr) {
    snprintf(Line, sizeof Line, "  #%-2d %#014llx %s+%#llx\n", Index, (unsigned long long)Pc,
             Info.dli_sname, (unsigned long long)(Pc - (uint64_t)Info.dli_saddr));
  } else {
    snprintf(Line, sizeof Line, "  #%-2d %#014llx\n", Index, (unsigned long long)Pc);
  }
  Out += Line;
}

// Host backtrace from the faulting context, by frame pointers (everything
// is built with them).
std::string Backtrace(uint64_t Rip, uint64_t Rbp) {
  std::string Out;
  AppendFrame(Out, 0, Rip);
  for (int I = 1; I < 32 && Rbp != 0 && (Rbp & 7) == 0; ++I) {
    uint64_t Frame[2];
    if (!SafeRead(Rbp, Frame, sizeof Frame) || Frame[1] == 0)
      break;
    AppendFrame(Out, I, Frame[1]);
    if (Frame[0] <= Rbp)
      break;
    Rbp = Frame[0];
  }
  return Out;
}

[[noreturn]] void FatalFault(const char *What, int Sig, const greg_t *G) {
  char Head[256];
  snprintf(Head, sizeof Head, "%s: signal %d (%s), trap %lld, error %#llx at rip %#llx", What, Sig,
           strsignal(Sig), (long long)G[REG_TRAPNO], (unsigned long long)G[REG_ERR],
           (unsigned long long)G[REG_RIP]);
  std::string Trace = Backtrace(G[REG_RIP], G[REG_RBP]);
  fprintf(stderr, "dxe-emu: %s\n%s", Head, Trace.c_str());
  fflush(stderr);
  if (!Machine::Exists())
    _Exit((int)Outcome::HostFault);
  Machine::Current().EndRun(Outcome::HostFault, Sig, Head);
}

// Performs a port instruction that trapped. Returns its length, or 0 when
// the bytes at Rip are not a port instruction this bridge emulates.
unsigned EmulatePortInstruction(greg_t *G, uint16_t *PortOut, uint8_t *WidthOut) {
  uint8_t Code[3];
  if (!SafeRead(G[REG_RIP], Code, sizeof Code))
    return 0;
  unsigned Len = 0;
  bool OpSize16 = false;
  if (Code[0] == 0x66) {
    OpSize16 = true;
    Len = 1;
  }
  uint8_t Op = Code[Len++];
  uint16_t Port;
  switch (Op) {
  case 0xE4:
  case 0xE5:
  case 0xE6:
  case 0xE7:
    Port = Code[Len++];
    break;
  case 0xEC:
  case 0xED:
  case 0xEE:
  case 0xEF:
    Port = (uint16_t)G[REG_RDX];
    break;
  default:
    return 0;
  }
  uint8_t Width = (Op & 1) == 0 ? 1 : OpSize16 ? 2 : 4;
  bool IsIn = Op == 0xE4 || Op == 0xE5 || Op == 0xEC || Op == 0xED;
  Machine &M = Machine::Current();
  // Time advances as for any port access; device events and interrupts
  // wait for the next safe point outside the signal handler.
  M.Time().Advance(M.Costs().PortIoPs);
  uint64_t Rax = (uint64_t)G[REG_RAX];
  if (IsIn) {
    uint32_t V = M.Ports().Read(Port, Width);
    if (Width == 1)
      Rax = (Rax & ~0xFFULL) | (V & 0xFF);
    else if (Width == 2)
      Rax = (Rax & ~0xFFFFULL) | (V & 0xFFFF);
    else
      Rax = V; // a 32-bit destination clears the upper half
    G[REG_RAX] = (greg_t)Rax;
  } else {
    uint32_t V = Width == 1 ? (Rax & 0xFF) : Width == 2 ? (Rax & 0xFFFF) : (uint32_t)Rax;
    M.Ports().Write(Port, Width, V);
  }
  *PortOut = Port;
  *WidthOut = Width;
  return Len;
}

// Pushes the processor's interrupt frame and resumes at the vector's gate.
void Deliver(int Sig, greg_t *G, uint32_t Vector, uint64_t ErrorCode, uint64_t Rip) {
  Machine &M = Machine::Current();
  CpuState &Cpu = M.Cpu();
  const IA32_DESCRIPTOR &Idtr = Cpu.Idtr;
  if (Idtr.Base == 0 || Idtr.Limit < Vector * 16 + 15) {
    G[REG_RIP] = (greg_t)Rip;
    FatalFault("fault with no IDT loaded", Sig, G);
  }
  uint8_t Gate[16];
  if (!SafeRead(Idtr.Base + Vector * 16ULL, Gate, sizeof Gate) || (Gate[5] & 0x80) == 0)
    FatalFault("exception through a gate that is not present", Sig, G);
  uint64_t Handler = (uint64_t)Gate[0] | (uint64_t)Gate[1] << 8 | (uint64_t)Gate[6] << 16 |
                     (uint64_t)Gate[7] << 24 | (uint64_t)Gate[8] << 32 | (uint64_t)Gate[9] << 40 |
                     (uint64_t)Gate[10] << 48 | (uint64_t)Gate[11] << 56;

  // The virtual interrupt flag stands in for IF in the pushed flags; the
  // gate clears it for the handler.
  uint64_t Rflags = ((uint64_t)G[REG_EFL] & ~kRflagsIf) | (Cpu.InterruptFlag ? kRflagsIf : 0);
  Cpu.InterruptFlag = false;

  uint64_t Csgsfs = (uint64_t)G[REG_CSGSFS];
  uint64_t Cs = Csgsfs & 0xFFFF;
  uint64_t Ss = (Csgsfs >> 48) & 0xFFFF;
  if (Ss == 0)
    Ss = 0x2B;

  // Below the interrupted code's red zone, aligned as the processor aligns.
  uint64_t Rsp = (uint64_t)G[REG_RSP];
  uint64_t Sp = (Rsp - 128) & ~0xFULL;
  uint64_t Frame[6];
  unsigned N = 0;
  if (VectorHasErrorCode(Vector))
    Frame[N++] = ErrorCode;
  Frame[N++] = Rip;
  Frame[N++] = Cs;
  Frame[N++] = Rflags;
  Frame[N++] = Rsp;
  Frame[N++] = Ss;
  Sp -= N * 8;
  if (!SafeWrite(Sp, Frame, N * 8))
    FatalFault("exception with an unwritable stack", Sig, G);

  G[REG_RSP] = (greg_t)Sp;
  G[REG_RIP] = (greg_t)Handler;
  // As through an interrupt gate: TF, NT and RF clear in the handler.
  G[REG_EFL] = (greg_t)((uint64_t)G[REG_EFL] & ~(kRflagsTf | kRflagsRf | (1ULL << 14)));
}

// Ends the process by Sig, as it would have ended without a handler: the
// shell sees the signal.
[[noreturn]] void EndBySignal(int Sig) {
  struct sigaction Default = {};
  Default.sa_handler = SIG_DFL;
  sigemptyset(&Default.sa_mask);
  sigaction(Sig, &Default, nullptr);
  sigset_t Only;
  sigemptyset(&Only);
  sigaddset(&Only, Sig);
  sigprocmask(SIG_UNBLOCK, &Only, nullptr);
  raise(Sig);
  _exit(128 + Sig); // not reached: the default action of each of these signals ends the process
}

// A signal another process sent (kill, sigqueue, tgkill: si_code 0 or
// less) is no exception of the processor's, whatever its number and
// wherever it lands. It is said, and then ends the process as it would
// have without the bridge, as SIGTERM and SIGINT do. It may arrive in the
// middle of anything, stdio included, so the line goes out with one
// write().
[[noreturn]] void EndByOutsideSignal(int Sig, const siginfo_t *Info) {
  char Line[256];
  int N = snprintf(Line, sizeof Line,
                   "dxe-emu: outside signal: SIG%s (%s) sent by pid %lld is no processor "
                   "exception; the run ends by it\n",
                   sigabbrev_np(Sig), sigdescr_np(Sig), (long long)Info->si_pid);
  if (N > 0 && write(2, Line, (size_t)N < sizeof Line ? (size_t)N : sizeof Line - 1) < 0) {
    // nowhere left to say it
  }
  EndBySignal(Sig);
}

// The kernel raises SIGPIPE for a write of this process to a pipe or
// socket whose reader has gone as if the process had sent it to itself
// with kill(): SI_USER, with the process's own id, which no other process
// can give (the kernel fills both in for kill, and refuses SI_USER from
// sigqueue to another process). That one costs only the write, which fails
// with EPIPE; dxe-emu sends itself none. Any other ends the process.
void OnBrokenPipe(int Sig, siginfo_t *Info, void *) {
  if (Info->si_code == SI_USER && Info->si_pid == getpid())
    return;
  EndBySignal(Sig);
}

void OnSignal(int Sig, siginfo_t *Info, void *Context) {
  if (Info->si_code <= 0)
    EndByOutsideSignal(Sig, Info);
  ucontext_t *Uc = (ucontext_t *)Context;
  greg_t *G = Uc->uc_mcontext.gregs;
  uint64_t Rip = (uint64_t)G[REG_RIP];
  uint64_t Trap = (uint64_t)G[REG_TRAPNO];
  uint64_t Err = (uint64_t)G[REG_ERR];

  if (!Machine::Exists() || !IsFirmwareCode(Rip))
    FatalFault("fault in host code", Sig, G);
  CpuState &Cpu = Machine::Current().Cpu();

  switch (Sig) {
  case SIGTRAP:
    if (Trap == kVecBreakpoint)
      return Deliver(Sig, G, kVecBreakpoint, 0, Rip); // RIP already follows int3
    // Single step (or int1): a trap, RIP after the instruction.
    Cpu.Dr[6] |= kDr6Bs;
    return Deliver(Sig, G, kVecDebug, 0, Rip);
  case SIGFPE:
    return Deliver(Sig, G,
                   Trap == 16   ? kVecFloatingPoint
                   : Trap == 19 ? kVecSimd
                                : kVecDivide,
                   0, Rip);
  case SIGILL:
    return Deliver(Sig, G, kVecInvalidOpcode, 0, Rip);
  case SIGBUS:
    if (Trap == kVecAlignment)
      return Deliver(Sig, G, kVecAlignment, Err, Rip);
    [[fallthrough]];
  case SIGSEGV:
    break;
  default:
    FatalFault("unexpected signal", Sig, G);
  }

  if (Trap == kVecPageFault || Sig == SIGBUS) {
    // The firmware runs at ring 0 on the board: no user bit in the code.
    Cpu.Cr2 = Sig == SIGBUS ? (uint64_t)Info->si_addr : (uint64_t)G[REG_CR2];
    return Deliver(Sig, G, kVecPageFault, Err & ~4ULL, Rip);
  }
  if (Trap == kVecStackFault)
    return Deliver(Sig, G, kVecStackFault, Err, Rip);
  if (Trap == kVecGeneralProtection && (Err & 7) == 2) {
    // INT n through a gate of DPL 0: the host reports #GP with the IDT
    // index. The firmware's gate is taken with RIP after the instruction.
    uint8_t Code[2] = {0, 0};
    SafeRead(Rip, Code, 2);
    unsigned Len = Code[0] == 0xCD ? 2 : 1;
    return Deliver(Sig, G, (uint32_t)(Err >> 3), 0, Rip + Len);
  }
  if (Trap == kVecGeneralProtection && Err == 0) {
    uint16_t Port;
    uint8_t Width;
    unsigned Len = EmulatePortInstruction(G, &Port, &Width);
    if (Len != 0) {
      Rip += Len;
      G[REG_RIP] = (greg_t)Rip;
      uint32_t Hits = Machine::Current().IoWatchHits(Port, Width);
      if (Hits == 0)
        return; // the watch went away: the access is all there is
      // The I/O breakpoint fires after the access, as a trap.
      Cpu.Dr[6] |= Hits;
      return Deliver(Sig, G, kVecDebug, 0, Rip);
    }
  }
  // Any other protection fault (privileged instruction, missing MSR,
  // non-canonical address) is #GP with the host's error code.
  return Deliver(Sig, G, kVecGeneralProtection, Err, Rip);
}

} // namespace

bool VectorHasErrorCode(uint32_t Vector) {
  return Vector == 8 || (Vector >= 10 && Vector <= 14) || Vector == 17;
}

void AddFirmwareCodeRange(uint64_t Start, uint64_t End) {
  gRanges.push_back({Start, End});
}

bool IsFirmwareCode(uint64_t Address) {
  if (__start_fwtext != nullptr && Address >= (uint64_t)__start_fwtext &&
      Address < (uint64_t)__stop_fwtext)
    return true;
  for (const CodeRange &R : gRanges)
    if (Address >= R.Start && Address < R.End)
      return true;
  return false;
}

void InstallBrokenPipeHandler() {
  struct sigaction Sa = {};
  Sa.sa_sigaction = OnBrokenPipe;
  Sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&Sa.sa_mask);
  sigaction(SIGPIPE, &Sa, nullptr);
}

void InstallExceptionBridge() {
  if (gInstalled)
    return;
  gInstalled = true;
  alignas(64) static uint8_t AltStack[256 * 1024];
  stack_t Alt = {};
  Alt.ss_sp = AltStack;
  Alt.ss_size = sizeof AltStack;
  sigaltstack(&Alt, nullptr);
  struct sigaction Sa = {};
  Sa.sa_sigaction = OnSignal;
  Sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&Sa.sa_mask);
  // Under gdb, emu/bridge/signals.gdb lets these through: it names them too.
  for (int Sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP})
    sigaction(Sig, &Sa, nullptr);
}

} // namespace emu
