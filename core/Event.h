// Events, event groups and timers: the event record behind every EFI_EVENT,
// the per-TPL notification queues that RestoreTPL drains, and the timer
// list driven by the timer architectural protocol's tick.
//
//   EFI_EVENT Event;
//   Status = CreateEventRecord(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReady, Context,
//                              &gSomeGroupGuid, &Event);   // the core's own events
//   SignalEventGroup(&gEfiEventMemoryMapChangeGuid);       // every member, once
//
// The tick reaches the core through OnTimerTick, which the core registers
// with the timer protocol; expired timers are then handled at TPL 30 by
// ProcessExpiredTimers, the notify function of TimerCheckEvent.
#pragma once
#include "core/Lock.h"
#include "uefi/Protocol/Runtime.h"

#define EVENT_SIGNATURE ((UINT64)SIGNATURE_32('e', 'v', 'n', 't'))

// Notification queues, one per TPL 0-31.
#define TPL_QUEUE_COUNT 32

typedef struct {
  UINT64 Signature;
  UINT32 Type;           // EVT_* bits
  UINT32 SignalCount;    // 0 or 1
  LIST_ENTRY SignalLink; // on the signal list (notify-signal events only)
  EFI_TPL NotifyTpl;
  EFI_EVENT_NOTIFY NotifyFunction;
  VOID *NotifyContext;
  EFI_GUID EventGroup;                 // zero without a group
  LIST_ENTRY NotifyLink;               // on the queue of NotifyTpl; NULL links when not queued
  BOOLEAN ExFlag;                      // the event belongs to a group
  EFI_RUNTIME_EVENT_ENTRY RuntimeData; // EVT_RUNTIME events only
  struct {
    LIST_ENTRY Link;    // on the timer list; NULL links when not armed
    UINT64 TriggerTime; // system time, 100 ns units
    UINT64 Period;      // 0: one-shot
  } Timer;
} EventRecord;

// Boot services.
EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                              VOID *NotifyContext, EFI_EVENT *Event);
EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                const VOID *NotifyContext, const EFI_GUID *EventGroup,
                                EFI_EVENT *Event);
EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event);
EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Event);
EFI_STATUS EFIAPI WaitForEvent(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event);
EFI_STATUS EFIAPI SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);

// The engine of both create services (EventGroup NULL: no group).
EFI_STATUS CreateEventRecord(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                             const VOID *NotifyContext, const EFI_GUID *EventGroup,
                             EFI_EVENT *Event);

// The record of a handle, or NULL when the handle carries no event
// signature.
EventRecord *EventFromHandle(EFI_EVENT Event);

// A notify function that does nothing: for events that exist only to be
// members of a group (the idle loop's, the dispatcher's).
void EFIAPI IgnoreNotify(EFI_EVENT Event, VOID *Context);

// Queues every notify-signal event of the group; leaves SignalCount alone.
void SignalEventGroup(const EFI_GUID *Group);

// Puts the event at the tail of its TPL's queue (taking it off any queue
// it is on) and marks that TPL pending. The caller holds gEventQueueLock.
void QueueEventNotify(EventRecord *Event);

// Runs the queue of Tpl, oldest first, each notify function at Tpl with
// the event queue lock free. Called by RestoreTPL with the level at Tpl.
void DispatchEventNotifies(EFI_TPL Tpl);

// Bit n is set while the queue of TPL n may hold events.
extern UINTN gEventPendingTpls;
// Guards the queues, the pending bits, the signal list and signal counts.
extern CoreLock gEventQueueLock;

// Start-up: the timer-check and idle-loop events.
void InitializeEventServices(void);
extern EFI_EVENT gTimerCheckEvent;
extern EFI_EVENT gIdleLoopEvent;

// The timer protocol's tick handler: Duration in 100 ns units.
void EFIAPI OnTimerTick(UINT64 Duration);
// The notify function of gTimerCheckEvent: signals every expired timer.
void EFIAPI ProcessExpiredTimers(EFI_EVENT Event, VOID *Context);
// Disarms the event's timer, if armed. Caller passes a valid record.
void CancelEventTimer(EventRecord *Event);
// The system time (100 ns units since the first tick).
UINT64 CurrentSystemTime(void);
