// The machine object, its safe points and interrupt delivery, run endings,
// and the EFIAPI table through which lib/hal reaches it.
#include "emu/machine/Machine.h"

#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/common/Build.h"
#include "tools/common/Numbers.h"
#ifdef HOST_ADDRESS_SANITIZER_BUILD
#include <sanitizer/common_interface_defs.h>
#endif

namespace emu {

namespace {
Machine *gMachine = nullptr;
// HLT with interrupts enabled but nothing that ever interrupts: give up
// after this much virtual time rather than spin through housekeeping events.
constexpr uint64_t kHaltGiveUpPs = 3600 * kPsPerSecond;
} // namespace

struct Machine::RunFrame {
  sigjmp_buf Jump;
  RunResult Result;
  RunFrame *Previous;
  // The host stack the run left for another one (see LeaveHostStack).
  bool Away = false;
  void *HostFakeStack = nullptr; // AddressSanitizer's fake frames of the host stack
  const void *HostBottom = nullptr;
  size_t HostSize = 0;
};

const OutcomeInfo *FindOutcome(int Status) {
  for (const OutcomeInfo &Row : kOutcomes)
    if (Row.Status == Status)
      return &Row;
  return nullptr;
}

const char *OutcomeName(Outcome O) {
  const OutcomeInfo *Row = FindOutcome((int)O);
  return Row != nullptr ? Row->Name : "unknown outcome";
}

Machine::Machine(uint64_t TscHz) : Clock_(TscHz) {
  Mmio_.Map(kPciExpressBase, kPciExpressSize, &Pci_);
  // IA32_TSC reads and writes the virtual TSC.
  Cpu_.HookMsr(
      0x10, [this] { return Clock_.Tsc(); },
      [this](uint64_t V) {
        Clock_.SetTsc(V);
        return true;
      });
  // CPUID leaves 0x15/0x16 follow the board's TSC rate (24 MHz crystal).
  uint32_t Mhz = (uint32_t)(TscHz / 1'000'000);
  Cpu_.SetCpuid(0x15, ~0u, {2, (uint32_t)(TscHz * 2 / 24'000'000), 0, 0});
  Cpu_.SetCpuid(0x16, ~0u, {Mhz, Mhz > 5000 ? Mhz : 5000, 100, 0});
}

Machine &Machine::Create(uint64_t TscHz) {
  if (gMachine != nullptr) {
    fprintf(stderr, "dxe-emu: a machine already exists in this process\n");
    abort();
  }
  gMachine = new Machine(TscHz);
  return *gMachine;
}

Machine &Machine::Current() {
  if (gMachine == nullptr) {
    fprintf(stderr, "dxe-emu: no machine\n");
    abort();
  }
  return *gMachine;
}

bool Machine::Exists() {
  return gMachine != nullptr;
}

void Machine::Tick(uint64_t Ps) {
  Clock_.Advance(Ps);
  SafePoint();
}

void Machine::CheckTimeLimit() {
  if (TimeLimitPs_ != 0 && Clock_.NowPs() >= TimeLimitPs_) {
    // In the unit the limit was given in (1 us, 500 ms, 60 s), not rounded.
    static char Message[96];
    snprintf(Message, sizeof Message, "the run reached its limit of %s of virtual time",
             host::FormatNumber(TimeLimitPs_ / kPsPerUs, host::NumberKind::Duration).c_str());
    TimeLimitPs_ = 0; // once: what runs after the end of the run is not limited again
    EndRun(Outcome::TimeLimit, 0, Message);
  }
}

void Machine::SafePoint() {
  CheckTimeLimit();
  if (Delivering_)
    return;
  Scheduler_.RunDue(Clock_.NowPs());
  DeliverInterrupts();
}

void Machine::DeliverInterrupts() {
  while (Cpu_.InterruptFlag && !Delivering_ && PendingSources_ != 0) {
    Source *Next = nullptr;
    for (Source &S : Sources_) {
      if (S.Pending) {
        Next = &S;
        break;
      }
    }
    if (Next == nullptr)
      return;
    // As through an interrupt gate: IF is clear while the handler runs and
    // comes back with the interrupted flags.
    Next->Pending = false;
    --PendingSources_;
    Delivering_ = true;
    Cpu_.InterruptFlag = false;
    Next->Handler();
    Cpu_.InterruptFlag = true;
    Delivering_ = false;
    Scheduler_.RunDue(Clock_.NowPs());
  }
}

void Machine::Halt() {
  Scheduler_.RunDue(Clock_.NowPs());
  uint64_t Start = Clock_.NowPs();
  for (;;) {
    if (Cpu_.InterruptFlag && InterruptPending() && !Delivering_) {
      DeliverInterrupts();
      return;
    }
    std::optional<uint64_t> Due = Scheduler_.NextDue();
    if (!Cpu_.InterruptFlag || !Due || *Due - Start > kHaltGiveUpPs) {
      EndRun(Outcome::Halt, 0,
             Cpu_.InterruptFlag ? "halted with nothing left to wake it"
                                : "halted with interrupts disabled");
    }
    Clock_.AdvanceTo(*Due);
    CheckTimeLimit();
    Scheduler_.RunDue(Clock_.NowPs());
  }
}

int Machine::AddInterruptSource(std::string Name, std::function<void()> Handler) {
  Sources_.push_back(Source{std::move(Name), std::move(Handler), false});
  return (int)Sources_.size() - 1;
}

void Machine::AssertInterrupt(int Source) {
  if (Source >= 0 && Source < (int)Sources_.size() && !Sources_[Source].Pending) {
    Sources_[Source].Pending = true;
    ++PendingSources_;
  }
}

bool Machine::InterruptPending() const {
  return PendingSources_ != 0;
}

uint32_t Machine::IoWatchHits(uint16_t Port, uint8_t Width) const {
  if ((Cpu_.Cr4 & CR4_DE) == 0)
    return 0;
  uint64_t Dr7 = Cpu_.Dr[7];
  uint32_t Hits = 0;
  for (uint32_t Slot = 0; Slot < DR7_SLOT_COUNT; ++Slot) {
    if (!Dr7SlotEnabled(Dr7, Slot) || Dr7SlotType(Dr7, Slot) != DR7_TYPE_IO)
      continue;
    uint64_t Len = Dr7LengthBytes(Dr7SlotLengthCode(Dr7, Slot));
    uint64_t Start = Cpu_.Dr[Slot] & 0xFFFF & ~(Len - 1);
    if (Port < Start + Len && Start < (uint64_t)Port + Width)
      Hits |= 1u << Slot;
  }
  return Hits;
}

void Machine::LeaveHostStack(const void *Bottom, size_t Size) {
  if (Run_ == nullptr)
    return;
#ifdef HOST_ADDRESS_SANITIZER_BUILD
  __sanitizer_start_switch_fiber(&Run_->HostFakeStack, Bottom, Size);
#else
  (void)Bottom;
  (void)Size;
#endif
}

void Machine::ArriveOnRunStack() {
  if (Run_ == nullptr)
    return;
#ifdef HOST_ADDRESS_SANITIZER_BUILD
  __sanitizer_finish_switch_fiber(nullptr, &Run_->HostBottom, &Run_->HostSize);
#endif
  Run_->Away = true;
}

void Machine::ReturnToHostStack() {
  if (Run_ == nullptr || !Run_->Away)
    return;
#ifdef HOST_ADDRESS_SANITIZER_BUILD
  // Null: the run's stack is left for good, its fake frames go with it.
  __sanitizer_start_switch_fiber(nullptr, Run_->HostBottom, Run_->HostSize);
#endif
}

void Machine::BackOnHostStack() {
  if (Run_ == nullptr || !Run_->Away)
    return;
#ifdef HOST_ADDRESS_SANITIZER_BUILD
  __sanitizer_finish_switch_fiber(Run_->HostFakeStack, nullptr, nullptr);
#endif
  Run_->Away = false;
}

void Machine::EndRun(Outcome Kind, int Code, const char *Message) {
  if (Run_ != nullptr) {
    Run_->Result = RunResult{Kind, Code, Message};
    // From the run's stack (or a signal stack) back to EnterRun's frame on
    // the host stack: the same announcement as a return would make.
    ReturnToHostStack();
    siglongjmp(Run_->Jump, 1);
  }
  fprintf(stderr, "dxe-emu: %s: %s\n", OutcomeName(Kind), Message);
  fflush(nullptr);
  _Exit((int)Kind);
}

RunResult Machine::EnterRun(const std::function<void()> &Body, RunResult Default) {
  RunFrame Frame;
  Frame.Previous = Run_;
  Frame.Result = Default;
  Run_ = &Frame;
  if (sigsetjmp(Frame.Jump, 1) == 0)
    Body();
  BackOnHostStack();
  Run_ = Frame.Previous;
  Delivering_ = false;
  return Frame.Result;
}

void Machine::TraceLine(const char *Fmt, ...) {
  va_list Ap;
  va_start(Ap, Fmt);
  uint64_t Us = Clock_.NowPs() / kPsPerUs;
  fprintf(stderr, "[%8llu.%06llu] ", (unsigned long long)(Us / 1000000),
          (unsigned long long)(Us % 1000000));
  vfprintf(stderr, Fmt, Ap);
  fputc('\n', stderr);
  va_end(Ap);
}

uint64_t Machine::NextRandom() {
  // xorshift64*: deterministic, good enough for stack cookies and tests.
  RandomState_ ^= RandomState_ >> 12;
  RandomState_ ^= RandomState_ << 25;
  RandomState_ ^= RandomState_ >> 27;
  return RandomState_ * 0x2545F4914F6CDD1DULL;
}

// ---- The lib/hal table -----------------------------------------------------

namespace {

Machine &M() {
  return *gMachine;
}

EFIAPI UINT32 HalIoRead(UINT16 Port, UINT8 Width) {
  M().Tick(M().Costs().PortIoPs);
  return M().Ports().Read(Port, Width);
}

// Logged before the device sees it: a write that ends the run (a reset)
// is in the log too.
void LogWrite(BusWrite::Kind What, uint8_t Width, uint64_t Address, uint64_t Value) {
  if (M().WriteLogging())
    M().WriteLog().push_back({What, Width, Address, Value, M().Time().NowPs()});
}

EFIAPI void HalIoWrite(UINT16 Port, UINT8 Width, UINT32 Value) {
  M().Tick(M().Costs().PortIoPs);
  LogWrite(BusWrite::Port, Width, Port, Value);
  M().Ports().Write(Port, Width, Value);
}

EFIAPI BOOLEAN HalIoWatched(UINT16 Port, UINT8 Width) {
  return M().IoWatchHits(Port, Width) != 0;
}

EFIAPI UINT64 HalMmioRead(UINT64 Address, UINT8 Width) {
  M().Tick(M().Costs().MmioPs);
  return M().Mmio().Read(Address, Width);
}

// A device's range is read as the firmware's own MMIO reads read it;
// anything else is RAM or nothing, which the processor's load serves.
EFIAPI BOOLEAN HalLoadDeviceByte(UINT64 Address, UINT8 *Value) {
  if (M().Mmio().Find(Address) == nullptr)
    return FALSE;
  *Value = (UINT8)HalMmioRead(Address, 1);
  return TRUE;
}

EFIAPI void HalMmioWrite(UINT64 Address, UINT8 Width, UINT64 Value) {
  M().Tick(M().Costs().MmioPs);
  LogWrite(BusWrite::Mmio, Width, Address, Value);
  M().Mmio().Write(Address, Width, Value);
}

// A device's range takes the byte as the firmware's own MMIO writes reach
// it; anything else is RAM or nothing, which the processor's store serves.
EFIAPI BOOLEAN HalStoreDeviceByte(UINT64 Address, UINT8 Value) {
  if (M().Mmio().Find(Address) == nullptr)
    return FALSE;
  HalMmioWrite(Address, 1, Value);
  return TRUE;
}

EFIAPI BOOLEAN HalReadMsr(UINT32 Index, UINT64 *Value) {
  M().Tick(M().Costs().MsrPs);
  uint64_t V = 0;
  if (!M().Cpu().ReadMsr(Index, &V))
    return FALSE;
  *Value = V;
  return TRUE;
}

EFIAPI BOOLEAN HalWriteMsr(UINT32 Index, UINT64 Value) {
  M().Tick(M().Costs().MsrPs);
  return M().Cpu().WriteMsr(Index, Value);
}

EFIAPI void HalCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx,
                     UINT32 *Edx) {
  M().Tick(M().Costs().CpuidPs);
  CpuidRegs R = M().Cpu().Cpuid(Leaf, SubLeaf);
  *Eax = R.Eax;
  *Ebx = R.Ebx;
  *Ecx = R.Ecx;
  *Edx = R.Edx;
}

EFIAPI BOOLEAN HalReadRegister(UINT32 Register, UINT64 *Value) {
  M().Tick(M().Costs().OtherPs);
  if (M().Cpu().DebugAliasUndefined(Register))
    return FALSE;
  *Value = M().Cpu().ReadRegister(Register);
  return TRUE;
}

EFIAPI BOOLEAN HalWriteRegister(UINT32 Register, UINT64 Value) {
  M().Tick(M().Costs().OtherPs);
  if (M().Cpu().DebugAliasUndefined(Register))
    return FALSE;
  if (!M().Cpu().WriteRegister(Register, Value) && M().Tracing())
    M().TraceLine("refused write of %#llx to register %u", (unsigned long long)Value, Register);
  return TRUE;
}

EFIAPI void HalReadDescriptorTable(UINT32 Which, IA32_DESCRIPTOR *Descriptor) {
  M().Tick(M().Costs().OtherPs);
  *Descriptor = Which == HalTableIdtr ? M().Cpu().Idtr : M().Cpu().Gdtr;
}

EFIAPI void HalWriteDescriptorTable(UINT32 Which, const IA32_DESCRIPTOR *Descriptor) {
  M().Tick(M().Costs().OtherPs);
  (Which == HalTableIdtr ? M().Cpu().Idtr : M().Cpu().Gdtr) = *Descriptor;
}

EFIAPI BOOLEAN HalRdRand(UINT64 *Value) {
  M().Tick(M().Costs().OtherPs);
  *Value = M().NextRandom();
  return TRUE;
}

EFIAPI UINT64 HalReadTsc(void) {
  M().Tick(M().Costs().TscReadPs);
  return M().Time().Tsc();
}

EFIAPI void HalPause(void) {
  M().Tick(M().Costs().PausePs);
}

EFIAPI void HalHalt(void) {
  M().Halt();
}

EFIAPI void HalWbinvd(void) {
  M().Tick(M().Costs().OtherPs);
  LogWrite(BusWrite::CacheFlush, 0, 0, 0);
}

// STI: pending interrupts are taken at the next safe point, not inside the
// flag change itself, as the processor takes them after the next instruction.
EFIAPI void HalSetInterruptFlag(BOOLEAN Enabled) {
  M().Cpu().InterruptFlag = Enabled != 0;
}

EFIAPI BOOLEAN HalGetInterruptFlag(void) {
  return M().Cpu().InterruptFlag;
}

EFIAPI void HalReportStatusCode(UINT32 Type, UINT32 Value, UINT32 Instance,
                                const EFI_GUID *CallerId, const void *Data, UINTN DataSize) {
  (void)CallerId;
  StatusCodeRecord R{Type, Value, Instance, M().Time().NowPs(), {}};
  if (Data != nullptr && DataSize != 0 && DataSize < 0x10000)
    R.Data.assign((const uint8_t *)Data, (const uint8_t *)Data + DataSize);
  M().StatusCodes().push_back(std::move(R));
  if (M().Tracing())
    M().TraceLine("status code type %#x value %#x instance %u", Type, Value, Instance);
}

const HAL_MACHINE_TABLE kHalTable = {
    HAL_MACHINE_TABLE_SIGNATURE,
    HAL_MACHINE_TABLE_REVISION,
    sizeof(HAL_MACHINE_TABLE),
    HalIoRead,
    HalIoWrite,
    HalIoWatched,
    HalMmioRead,
    HalMmioWrite,
    HalReadMsr,
    HalWriteMsr,
    HalCpuid,
    HalReadRegister,
    HalWriteRegister,
    HalReadDescriptorTable,
    HalWriteDescriptorTable,
    HalRdRand,
    HalReadTsc,
    HalPause,
    HalHalt,
    HalWbinvd,
    HalSetInterruptFlag,
    HalGetInterruptFlag,
    HalReportStatusCode,
    HalLoadDeviceByte,
    HalStoreDeviceByte,
};

} // namespace

const HAL_MACHINE_TABLE *Machine::HalTable() const {
  return &kHalTable;
}

} // namespace emu
