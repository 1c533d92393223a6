// The CPU architectural protocol: the virtual interrupt flag, recorded
// interrupt handlers and memory attributes, the TSC as the CPU timer, and
// the idle-loop member that halts until the next interrupt.
#include "emu/machine/Machine.h"
#include "emu/standins/Internal.h"
#include "lib/hal/Hal.h"
#include "uefi/Guids.h"

namespace emu::standins {

namespace {

// The idle-loop event group: WaitForEvent signals it on each pass that
// finds nothing ready.
constexpr EFI_GUID kIdleLoopEventGroup = IDLE_LOOP_EVENT_GUID;

constexpr uint64_t kFemtosecondsPerSecond = 1'000'000'000'000'000ULL;

CpuStandIn &Cpu() {
  return StandIns().Cpu;
}

EFI_STATUS EFIAPI CpuFlushDataCache(EFI_CPU_ARCH_PROTOCOL *, EFI_PHYSICAL_ADDRESS, UINT64,
                                    EFI_CPU_FLUSH_TYPE FlushType) {
  // WBINVD writes back and invalidates everything; an invalidate without
  // write-back would lose data and is not offered.
  if (FlushType != EfiCpuFlushTypeWriteBackInvalidate && FlushType != EfiCpuFlushTypeWriteBack)
    return EFI_UNSUPPORTED;
  AsmWbinvd();
  ++Cpu().CacheFlushes;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CpuEnableInterrupt(EFI_CPU_ARCH_PROTOCOL *) {
  EnableInterrupts();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CpuDisableInterrupt(EFI_CPU_ARCH_PROTOCOL *) {
  DisableInterrupts();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CpuGetInterruptState(EFI_CPU_ARCH_PROTOCOL *, BOOLEAN *State) {
  if (State == nullptr)
    return EFI_INVALID_PARAMETER;
  *State = GetInterruptState();
  return EFI_SUCCESS;
}

// An INIT of the processor is not something this board can do to itself.
EFI_STATUS EFIAPI CpuInit(EFI_CPU_ARCH_PROTOCOL *, EFI_CPU_INIT_TYPE) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI CpuRegisterInterruptHandler(EFI_CPU_ARCH_PROTOCOL *,
                                              EFI_EXCEPTION_TYPE InterruptType,
                                              EFI_CPU_INTERRUPT_HANDLER InterruptHandler) {
  if (InterruptType < 0 || InterruptType > 255)
    return EFI_UNSUPPORTED;
  EFI_CPU_INTERRUPT_HANDLER &Slot = Cpu().Handlers[InterruptType];
  if (InterruptHandler != nullptr && Slot != nullptr)
    return EFI_ALREADY_STARTED;
  if (InterruptHandler == nullptr && Slot == nullptr)
    return EFI_INVALID_PARAMETER;
  Slot = InterruptHandler;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CpuGetTimerValue(EFI_CPU_ARCH_PROTOCOL *, UINT32 TimerIndex, UINT64 *TimerValue,
                                   UINT64 *TimerPeriod) {
  if (TimerValue == nullptr || TimerIndex >= Cpu().Protocol.NumberOfTimers)
    return EFI_INVALID_PARAMETER;
  *TimerValue = AsmReadTsc();
  if (TimerPeriod != nullptr) {
    uint64_t Hz = Machine::Current().Time().TscHz();
    *TimerPeriod = Hz != 0 ? kFemtosecondsPerSecond / Hz : 0;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CpuSetMemoryAttributes(EFI_CPU_ARCH_PROTOCOL *, EFI_PHYSICAL_ADDRESS BaseAddress,
                                         UINT64 Length, UINT64 Attributes) {
  // Page tables map whole pages: a range must be page aligned at both ends.
  EFI_STATUS Status = Cpu().MemoryAttributesResult;
  if (Length == 0)
    Status = EFI_INVALID_PARAMETER;
  else if ((BaseAddress & EFI_PAGE_MASK) != 0 || (Length & EFI_PAGE_MASK) != 0)
    Status = EFI_UNSUPPORTED;
  Cpu().MemoryAttributes.push_back({BaseAddress, Length, Attributes, Status});
  return Status;
}

// The idle loop: with nothing ready, sleep until the next interrupt (the
// machine jumps its clock to the next event).
void EFIAPI CpuIdleNotify(EFI_EVENT, VOID *) {
  ++Cpu().IdleHalts;
  CpuSleep();
}

} // namespace

namespace internal {

void InitCpu(CpuStandIn &S) {
  S.Protocol = {CpuFlushDataCache,
                CpuEnableInterrupt,
                CpuDisableInterrupt,
                CpuGetInterruptState,
                CpuInit,
                CpuRegisterInterruptHandler,
                CpuGetTimerValue,
                CpuSetMemoryAttributes,
                1,
                kCpuDmaBufferAlignment};
}

EFI_STATUS CreateIdleLoopMember() {
  EFI_BOOT_SERVICES *Bs = StandIns().BootServices;
  if (Cpu().IdleEvent != nullptr)
    return EFI_SUCCESS;
  return Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CpuIdleNotify, nullptr,
                           &kIdleLoopEventGroup, &Cpu().IdleEvent);
}

} // namespace internal

} // namespace emu::standins
