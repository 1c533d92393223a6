// Timer events: the ordered list of armed timers, the system time that the
// timer architectural protocol's tick advances, and SetTimer. The tick
// handler only adds time and signals TimerCheckEvent; the list is walked at
// TPL 30 by that event's notify function.
#include "core/ArchProtocols.h"
#include "core/Event.h"
#include "lib/support/Base.h"
#include "lib/support/List.h"
#include "lib/support/SafeInt.h"

namespace {

// Armed timers in ascending TriggerTime; equal times keep arming order.
constinit LIST_ENTRY mTimerList = INITIALIZE_LIST_HEAD_VARIABLE(mTimerList);
constinit CoreLock mTimerLock = CORE_LOCK_INIT(TPL_TIMER_WORK);

// 100 ns units since the first tick; only OnTimerTick advances it.
constinit UINT64 mSystemTime = 0;
constinit CoreLock mSystemTimeLock = CORE_LOCK_INIT(TPL_HIGH_LEVEL);

EventRecord *TimerOf(LIST_ENTRY *Node) {
  return CR(Node, EventRecord, Timer.Link, EVENT_SIGNATURE);
}

// Caller holds the timer lock.
void InsertTimer(EventRecord *Event) {
  LIST_ENTRY *Node = GetFirstNode(&mTimerList);
  while (!IsNull(&mTimerList, Node) && TimerOf(Node)->Timer.TriggerTime <= Event->Timer.TriggerTime)
    Node = GetNextNode(&mTimerList, Node);
  // Before Node: InsertTailList on a node links in front of it.
  InsertTailList(Node, &Event->Timer.Link);
}

// A time that would pass 2^64 is taken as "never" rather than wrapping
// into the past, which would fire the timer at once.
UINT64 AddTime(UINT64 Time, UINT64 Delta) {
  UINT64 Sum;
  return SafeAdd(Time, Delta, &Sum) ? Sum : MAX_UINT64;
}

} // namespace

UINT64 CurrentSystemTime(void) {
  AcquireCoreLock(&mSystemTimeLock);
  UINT64 Now = mSystemTime;
  ReleaseCoreLock(&mSystemTimeLock);
  return Now;
}

void CancelEventTimer(EventRecord *Event) {
  AcquireCoreLock(&mTimerLock);
  if (IsNodeLinked(&Event->Timer.Link))
    RemoveEntryList(&Event->Timer.Link);
  Event->Timer.TriggerTime = 0;
  Event->Timer.Period = 0;
  ReleaseCoreLock(&mTimerLock);
}

EFI_STATUS EFIAPI SetTimer(EFI_EVENT Handle, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  EventRecord *Event = EventFromHandle(Handle);
  if (Event == nullptr || (UINT32)Type > (UINT32)TimerRelative || (Event->Type & EVT_TIMER) == 0)
    return EFI_INVALID_PARAMETER;

  // Periodic at 0 means "at the tick's own period", which only the timer
  // protocol knows. Before it exists there is no period to use: refuse,
  // and leave the timer as it was.
  if (Type == TimerPeriodic && TriggerTime == 0) {
    if (gTimer == nullptr)
      return EFI_NOT_AVAILABLE_YET;
    EFI_STATUS Status = gTimer->GetTimerPeriod(gTimer, &TriggerTime);
    if (EFI_ERROR(Status))
      return Status;
  }

  AcquireCoreLock(&mTimerLock);
  if (IsNodeLinked(&Event->Timer.Link))
    RemoveEntryList(&Event->Timer.Link);
  Event->Timer.TriggerTime = 0;
  Event->Timer.Period = 0;
  if (Type != TimerCancel) {
    if (Type == TimerPeriodic)
      Event->Timer.Period = TriggerTime;
    Event->Timer.TriggerTime = AddTime(CurrentSystemTime(), TriggerTime);
    InsertTimer(Event);
    // Due now: have the list checked without waiting for the next tick.
    if (TriggerTime == 0)
      SignalEvent(gTimerCheckEvent);
  }
  ReleaseCoreLock(&mTimerLock);
  return EFI_SUCCESS;
}

void EFIAPI OnTimerTick(UINT64 Duration) {
  AcquireCoreLock(&mSystemTimeLock);
  mSystemTime = AddTime(mSystemTime, Duration);
  if (!IsListEmpty(&mTimerList) &&
      TimerOf(GetFirstNode(&mTimerList))->Timer.TriggerTime <= mSystemTime)
    SignalEvent(gTimerCheckEvent);
  ReleaseCoreLock(&mSystemTimeLock);
}

void EFIAPI ProcessExpiredTimers(EFI_EVENT CheckEvent, VOID *Context) {
  (void)CheckEvent;
  (void)Context;
  AcquireCoreLock(&mTimerLock);
  UINT64 Now = CurrentSystemTime();
  while (!IsListEmpty(&mTimerList)) {
    EventRecord *Event = TimerOf(GetFirstNode(&mTimerList));
    if (Event->Timer.TriggerTime > Now)
      break;
    RemoveEntryList(&Event->Timer.Link);
    SignalEvent(Event);
    // Only a non-zero period repeats: a zero one would re-arm at the same
    // time and spin here for ever.
    if (Event->Timer.Period != 0) {
      Event->Timer.TriggerTime = AddTime(Event->Timer.TriggerTime, Event->Timer.Period);
      // Ticks were missed: fire once more at the next check instead of
      // catching up period by period.
      if (Event->Timer.TriggerTime <= Now) {
        Event->Timer.TriggerTime = Now;
        SignalEvent(gTimerCheckEvent);
      }
      InsertTimer(Event);
    }
  }
  ReleaseCoreLock(&mTimerLock);
}
