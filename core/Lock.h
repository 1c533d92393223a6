// Task priority levels and the core's locks. The core runs on one processor
// in one thread; code keeps notifications and timer work out by raising the
// TPL, and a lock is nothing but a record of the level to raise to and the
// level to go back to.
//
//   CoreLock gThingLock = CORE_LOCK_INIT(TPL_NOTIFY);   // module global
//
//   AcquireCoreLock(&gThingLock);
//   ... edit the records the lock guards ...
//   ReleaseCoreLock(&gThingLock);   // may run notifications queued meanwhile
//
// Lock order where two are held: MemoryLock before the GCD memory lock in
// the page allocator, the GCD memory lock before MemoryLock in GetMemoryMap,
// the timer lock before the system-time lock; the event queue lock is never
// held while a notify function runs.
#pragma once
#include "uefi/UefiServices.h"

// Timer work (the expired-timer check) runs just below TPL_HIGH_LEVEL.
#define TPL_TIMER_WORK 30

#define CORE_LOCK_RELEASED 1U
#define CORE_LOCK_ACQUIRED 2U

typedef struct {
  EFI_TPL Tpl;      // the level the lock raises to
  EFI_TPL OwnerTpl; // the level before the holder raised
  UINT32 State;     // CORE_LOCK_RELEASED or CORE_LOCK_ACQUIRED
} CoreLock;

// Constant initialiser: every lock is valid before any start-up code runs.
#define CORE_LOCK_INIT(LockTpl)                                                                    \
  { (LockTpl), TPL_APPLICATION, CORE_LOCK_RELEASED }

// Boot services RaiseTPL and RestoreTPL. RestoreTPL runs the notifications
// queued above the level it restores to, highest TPL first.
EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl);
void EFIAPI RestoreTPL(EFI_TPL OldTpl);

// The current TPL.
EFI_TPL CurrentTpl(void);

// Raises to the lock's level and marks it acquired. Acquiring a lock that
// is already held is a programming error (the holder's saved level would be
// lost): debug builds assert.
void AcquireCoreLock(CoreLock *Lock);

// As AcquireCoreLock, but fails (FALSE, TPL untouched) when the lock is
// held: the way code running above a lock's level can try it safely.
BOOLEAN AcquireCoreLockOrFail(CoreLock *Lock);

// Marks the lock released and restores the holder's saved level.
void ReleaseCoreLock(CoreLock *Lock);

// Turns interrupts on through the CPU architectural protocol, unless there
// is none yet or the processor runs in system management mode.
void EnableCpuInterrupts(void);
