// The current task priority level, RaiseTPL and RestoreTPL, and the lock
// operations built on them. Interrupts are only touched through the CPU
// architectural protocol: before it exists, raising and restoring change
// nothing but the level, and the interrupt flag stays as the earlier phase
// left it.
#include "core/Lock.h"

#include "core/ArchProtocols.h"
#include "core/Event.h"
#include "lib/support/Debug.h"

namespace {

constinit EFI_TPL mCurrentTpl = TPL_APPLICATION;

// The highest set bit of a non-zero mask.
inline EFI_TPL HighestBit(UINTN Mask) {
  return (EFI_TPL)(63 - __builtin_clzll(Mask));
}

// The pending-queue bits strictly above Tpl.
inline UINTN PendingAbove(EFI_TPL Tpl) {
  if (Tpl >= 63)
    return 0;
  return gEventPendingTpls & ~((2ULL << Tpl) - 1);
}

} // namespace

EFI_TPL CurrentTpl(void) {
  return mCurrentTpl;
}

EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl) {
  EFI_TPL OldTpl = mCurrentTpl;
  // A request to lower is ignored: the caller gets the level it is at.
  if (NewTpl <= OldTpl)
    return OldTpl;
  if (NewTpl >= TPL_HIGH_LEVEL && OldTpl < TPL_HIGH_LEVEL && gCpu != nullptr)
    gCpu->DisableInterrupt(gCpu);
  mCurrentTpl = NewTpl;
  return OldTpl;
}

void EFIAPI RestoreTPL(EFI_TPL NewTpl) {
  // Leaving the interrupts-off band: pass through exactly TPL_HIGH_LEVEL,
  // so that each queue below is dispatched at its own level with
  // interrupts turned back on.
  if (NewTpl < TPL_HIGH_LEVEL && mCurrentTpl >= TPL_HIGH_LEVEL)
    mCurrentTpl = TPL_HIGH_LEVEL;

  for (UINTN Pending = PendingAbove(NewTpl); Pending != 0; Pending = PendingAbove(NewTpl)) {
    EFI_TPL Tpl = HighestBit(Pending);
    mCurrentTpl = Tpl;
    if (Tpl < TPL_HIGH_LEVEL)
      EnableCpuInterrupts();
    DispatchEventNotifies(Tpl);
  }

  mCurrentTpl = NewTpl;
  if (NewTpl < TPL_HIGH_LEVEL)
    EnableCpuInterrupts();
}

void AcquireCoreLock(CoreLock *Lock) {
  ASSERT(Lock->State == CORE_LOCK_RELEASED);
  Lock->OwnerTpl = RaiseTPL(Lock->Tpl);
  Lock->State = CORE_LOCK_ACQUIRED;
}

BOOLEAN AcquireCoreLockOrFail(CoreLock *Lock) {
  if (Lock->State == CORE_LOCK_ACQUIRED)
    return FALSE;
  Lock->OwnerTpl = RaiseTPL(Lock->Tpl);
  Lock->State = CORE_LOCK_ACQUIRED;
  return TRUE;
}

void ReleaseCoreLock(CoreLock *Lock) {
  ASSERT(Lock->State == CORE_LOCK_ACQUIRED);
  Lock->State = CORE_LOCK_RELEASED;
  RestoreTPL(Lock->OwnerTpl);
}

void EnableCpuInterrupts(void) {
  if (gCpu == nullptr)
    return;
  // Inside system management mode interrupts must stay off; when the SMM
  // protocol cannot tell, the core assumes the worst.
  if (gSmmBase2 != nullptr) {
    BOOLEAN InSmm = FALSE;
    EFI_STATUS Status = gSmmBase2->InSmm(gSmmBase2, &InSmm);
    if (EFI_ERROR(Status) || InSmm)
      return;
  }
  gCpu->EnableInterrupt(gCpu);
}
