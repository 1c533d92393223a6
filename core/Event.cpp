// Event records, event groups, signalling and the notification queues.
// Notify functions never run under the event queue lock: a notification
// may signal, create and close events, its own included.
#include "core/Event.h"

#include "core/ArchProtocols.h"
#include "core/Handle.h"
#include "core/Memory.h"
#include "core/RecordIndex.h"
#include "lib/support/List.h"
#include "lib/support/Memory.h"
#include "uefi/Guids.h"

namespace {

// The notification queues, constant-initialised empty: an event group can
// be signalled (the memory map changes from the first page added) long
// before the event services are set up.
struct NotifyQueues {
  LIST_ENTRY Queue[TPL_QUEUE_COUNT];
  constexpr NotifyQueues() : Queue() {
    for (LIST_ENTRY &Q : Queue) {
      Q.ForwardLink = &Q;
      Q.BackLink = &Q;
    }
  }
};
constinit NotifyQueues mNotifyQueues;

// Every notify-signal event, newest first.
constinit LIST_ENTRY mEventSignalList = INITIALIZE_LIST_HEAD_VARIABLE(mEventSignalList);

// Every live event, by address, under gEventQueueLock: a caller's
// EFI_EVENT is found here before the record behind it is read, so a closed
// or made-up value is refused without touching the memory it names.
constinit RecordIndex<AddressKey> mEventIndex = {};

// Per queue, the event its dispatch has taken off the queue and is about to
// call, under gEventQueueLock. The call is made with the lock free and
// interrupts on: a tick in between may close the event, and its pool
// block may already hold a new event by the time the dispatch looks again,
// so a lookup of the address could not tell. CloseEvent clears the slot
// instead; the dispatch calls only while it still names the event.
constinit EventRecord *mNotifyInFlight[TPL_QUEUE_COUNT] = {};

// The record of a live event, or NULL. Caller holds gEventQueueLock.
EventRecord *LookupEvent(EFI_EVENT Event) {
  EventRecord *Record = (EventRecord *)mEventIndex.Find(Event);
  ASSERT(Record == nullptr || Record->Signature == EVENT_SIGNATURE);
  return Record;
}

constexpr UINT32 kValidEventTypes[] = {
    EVT_TIMER | EVT_NOTIFY_SIGNAL,
    EVT_TIMER,
    EVT_NOTIFY_WAIT,
    EVT_NOTIFY_SIGNAL,
    EVT_SIGNAL_EXIT_BOOT_SERVICES,
    EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE,
    0,
    EVT_TIMER | EVT_NOTIFY_WAIT,
};

BOOLEAN IsValidEventType(UINT32 Type) {
  for (UINT32 Valid : kValidEventTypes) {
    if (Type == Valid)
      return TRUE;
  }
  return FALSE;
}

} // namespace

void EFIAPI IgnoreNotify(EFI_EVENT Event, VOID *Context) {
  (void)Event;
  (void)Context;
}

constinit UINTN gEventPendingTpls = 0;
constinit CoreLock gEventQueueLock = CORE_LOCK_INIT(TPL_HIGH_LEVEL);
constinit EFI_EVENT gTimerCheckEvent = nullptr;
constinit EFI_EVENT gIdleLoopEvent = nullptr;

EventRecord *EventFromHandle(EFI_EVENT Event) {
  AcquireCoreLock(&gEventQueueLock);
  EventRecord *Record = LookupEvent(Event);
  ReleaseCoreLock(&gEventQueueLock);
  return Record;
}

void QueueEventNotify(EventRecord *Event) {
  ASSERT(gEventQueueLock.State == CORE_LOCK_ACQUIRED);
  ASSERT(Event->NotifyTpl < TPL_QUEUE_COUNT);
  if (IsNodeLinked(&Event->NotifyLink))
    RemoveEntryList(&Event->NotifyLink);
  InsertTailList(&mNotifyQueues.Queue[Event->NotifyTpl], &Event->NotifyLink);
  gEventPendingTpls |= 1ULL << Event->NotifyTpl;
}

void DispatchEventNotifies(EFI_TPL Tpl) {
  LIST_ENTRY *Queue = &mNotifyQueues.Queue[Tpl];
  AcquireCoreLock(&gEventQueueLock);
  while (!IsListEmpty(Queue)) {
    EventRecord *Event = CR(GetFirstNode(Queue), EventRecord, NotifyLink, EVENT_SIGNATURE);
    RemoveEntryList(&Event->NotifyLink);
    if ((Event->Type & EVT_NOTIFY_SIGNAL) != 0)
      Event->SignalCount = 0;
    // From the release on the record may be closed and freed (by a tick,
    // or by the notify function itself): what the call needs is read now.
    EFI_EVENT_NOTIFY Function = Event->NotifyFunction;
    VOID *Context = Event->NotifyContext;
    mNotifyInFlight[Tpl] = Event;
    // Releasing restores Tpl, first running anything queued above it
    // meanwhile, and turns interrupts on.
    ReleaseCoreLock(&gEventQueueLock);
    // One read, with nothing after it that lets a tick in before the call:
    // a close after it meets a notification already under way, as a close
    // during the call would.
    if (__atomic_load_n(&mNotifyInFlight[Tpl], __ATOMIC_RELAXED) == Event)
      Function(Event, Context);
    AcquireCoreLock(&gEventQueueLock);
    mNotifyInFlight[Tpl] = nullptr;
  }
  gEventPendingTpls &= ~(1ULL << Tpl);
  ReleaseCoreLock(&gEventQueueLock);
}

void SignalEventGroup(const EFI_GUID *Group) {
  AcquireCoreLock(&gEventQueueLock);
  for (LIST_ENTRY *Node = GetFirstNode(&mEventSignalList); !IsNull(&mEventSignalList, Node);
       Node = GetNextNode(&mEventSignalList, Node)) {
    EventRecord *Event = CR(Node, EventRecord, SignalLink, EVENT_SIGNATURE);
    if (Event->ExFlag && CompareGuid(&Event->EventGroup, Group))
      QueueEventNotify(Event);
  }
  ReleaseCoreLock(&gEventQueueLock);
}

EFI_STATUS CreateEventRecord(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                             const VOID *NotifyContext, const EFI_GUID *EventGroup,
                             EFI_EVENT *Event) {
  if (Event == nullptr || !IsValidEventType(Type))
    return EFI_INVALID_PARAMETER;

  // The exit-boot-services and virtual-address-change signals are groups
  // under another name: either form makes the same event.
  if (EventGroup != nullptr) {
    if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)
      return EFI_INVALID_PARAMETER;
    if (CompareGuid(EventGroup, &gEfiEventExitBootServicesGuid))
      Type = EVT_SIGNAL_EXIT_BOOT_SERVICES;
    else if (CompareGuid(EventGroup, &gEfiEventVirtualAddressChangeGuid))
      Type = EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
  } else if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
    EventGroup = &gEfiEventExitBootServicesGuid;
  } else if (Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    EventGroup = &gEfiEventVirtualAddressChangeGuid;
  }

  if ((Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0) {
    // A notification runs above the application level and below the level
    // that masks interrupts.
    if (NotifyTpl <= TPL_APPLICATION || NotifyTpl >= TPL_HIGH_LEVEL || NotifyFunction == nullptr)
      return EFI_INVALID_PARAMETER;
  } else {
    NotifyTpl = 0;
    NotifyFunction = nullptr;
    NotifyContext = nullptr;
  }

  // Runtime events outlive boot services: their records must too.
  EFI_MEMORY_TYPE PoolType =
      (Type & EVT_RUNTIME) != 0 ? EfiRuntimeServicesData : EfiBootServicesData;
  EventRecord *Record = nullptr;
  if (EFI_ERROR(AllocatePool(PoolType, sizeof(EventRecord), (VOID **)&Record)))
    return EFI_OUT_OF_RESOURCES;
  ZeroMem(Record, sizeof(*Record));
  Record->Signature = EVENT_SIGNATURE;
  Record->Type = Type;
  Record->NotifyTpl = NotifyTpl;
  Record->NotifyFunction = NotifyFunction;
  Record->NotifyContext = (VOID *)NotifyContext;
  if (EventGroup != nullptr) {
    CopyGuid(&Record->EventGroup, EventGroup);
    Record->ExFlag = TRUE;
  }
  if (!AcquireWithRoom(&mEventIndex, &gEventQueueLock)) {
    FreePool(Record);
    return EFI_OUT_OF_RESOURCES;
  }
  mEventIndex.Insert(Record);
  *Event = Record;
  if ((Type & EVT_RUNTIME) != 0) {
    EFI_RUNTIME_EVENT_ENTRY *Runtime = &Record->RuntimeData;
    Runtime->Type = Type;
    Runtime->NotifyTpl = NotifyTpl;
    Runtime->NotifyFunction = NotifyFunction;
    Runtime->NotifyContext = (VOID *)NotifyContext;
    Runtime->Event = (EFI_EVENT *)Record;
    InsertTailList(&gRuntime->EventHead, &Runtime->Link);
  }
  if ((Type & EVT_NOTIFY_SIGNAL) != 0)
    InsertHeadList(&mEventSignalList, &Record->SignalLink);
  ReleaseCoreLock(&gEventQueueLock);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                              VOID *NotifyContext, EFI_EVENT *Event) {
  return CreateEventRecord(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
}

EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                const VOID *NotifyContext, const EFI_GUID *EventGroup,
                                EFI_EVENT *Event) {
  return CreateEventRecord(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
}

EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Handle) {
  AcquireCoreLock(&gEventQueueLock);
  EventRecord *Event = LookupEvent(Handle);
  if (Event == nullptr) {
    ReleaseCoreLock(&gEventQueueLock);
    return EFI_INVALID_PARAMETER;
  }
  if (Event->SignalCount == 0) {
    Event->SignalCount = 1;
    if ((Event->Type & EVT_NOTIFY_SIGNAL) != 0) {
      if (Event->ExFlag) {
        // Releasing may run notifications that close this very event: the
        // group name is taken out of the record first.
        EFI_GUID Group = Event->EventGroup;
        ReleaseCoreLock(&gEventQueueLock);
        SignalEventGroup(&Group);
        AcquireCoreLock(&gEventQueueLock);
      } else {
        QueueEventNotify(Event);
      }
    }
  }
  ReleaseCoreLock(&gEventQueueLock);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Handle) {
  AcquireCoreLock(&gEventQueueLock);
  EventRecord *Event = LookupEvent(Handle);
  if (Event == nullptr || (Event->Type & EVT_NOTIFY_SIGNAL) != 0) {
    ReleaseCoreLock(&gEventQueueLock);
    return EFI_INVALID_PARAMETER;
  }

  // A wait event's notify function is what makes it signalled: queue it,
  // and releasing the lock runs it when its TPL is above the caller's.
  if (Event->SignalCount == 0 && (Event->Type & EVT_NOTIFY_WAIT) != 0) {
    QueueEventNotify(Event);
    ReleaseCoreLock(&gEventQueueLock);
    // The notify function may have closed the event: the record is looked
    // up again before it is read.
    AcquireCoreLock(&gEventQueueLock);
    Event = LookupEvent(Handle);
    if (Event == nullptr) {
      ReleaseCoreLock(&gEventQueueLock);
      return EFI_INVALID_PARAMETER;
    }
  }

  EFI_STATUS Status = EFI_NOT_READY;
  if (Event->SignalCount != 0) {
    Event->SignalCount = 0;
    Status = EFI_SUCCESS;
  }
  ReleaseCoreLock(&gEventQueueLock);
  return Status;
}

EFI_STATUS EFIAPI WaitForEvent(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index) {
  // Only the application level may block: anything above would keep out
  // the very notifications that end the wait.
  if (CurrentTpl() != TPL_APPLICATION)
    return EFI_UNSUPPORTED;
  if (NumberOfEvents == 0 || Event == nullptr)
    return EFI_INVALID_PARAMETER;
  for (;;) {
    for (UINTN I = 0; I < NumberOfEvents; ++I) {
      EFI_STATUS Status = CheckEvent(Event[I]);
      if (Status != EFI_NOT_READY) {
        if (Index != nullptr)
          *Index = I;
        return Status;
      }
    }
    // Nothing ready: the idle-loop group's members (the CPU driver) halt
    // until the next interrupt, which is where a tick can arrive.
    SignalEvent(gIdleLoopEvent);
  }
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Handle) {
  // Out of the index first: from here on every service refuses the handle,
  // a second close of it included.
  AcquireCoreLock(&gEventQueueLock);
  EventRecord *Event = LookupEvent(Handle);
  if (Event != nullptr) {
    mEventIndex.Remove(Event);
    // Taken off its queue but not yet called: it is not called now.
    ASSERT(Event->NotifyTpl < TPL_QUEUE_COUNT);
    if (mNotifyInFlight[Event->NotifyTpl] == Event)
      mNotifyInFlight[Event->NotifyTpl] = nullptr;
  }
  ReleaseCoreLock(&gEventQueueLock);
  if (Event == nullptr)
    return EFI_INVALID_PARAMETER;
  if ((Event->Type & EVT_TIMER) != 0)
    CancelEventTimer(Event);

  AcquireCoreLock(&gEventQueueLock);
  if (IsNodeLinked(&Event->RuntimeData.Link))
    RemoveEntryList(&Event->RuntimeData.Link);
  if (IsNodeLinked(&Event->NotifyLink))
    RemoveEntryList(&Event->NotifyLink);
  if (IsNodeLinked(&Event->SignalLink))
    RemoveEntryList(&Event->SignalLink);
  ReleaseCoreLock(&gEventQueueLock);

  RemoveEventNotifyRegistrations(Event);

  Event->Signature = 0;
  return FreePool(Event);
}

void InitializeEventServices(void) {
  // The queues are constant-initialised empty. Nothing can be queued before
  // the first event exists; making a queue empty by force would strand
  // whatever was on it.
  for (LIST_ENTRY &Queue : mNotifyQueues.Queue) {
    (void)Queue;
    ASSERT(IsListEmpty(&Queue));
  }
  CreateEventRecord(EVT_NOTIFY_SIGNAL, TPL_TIMER_WORK, ProcessExpiredTimers, nullptr, nullptr,
                    &gTimerCheckEvent);
  CreateEventRecord(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, IgnoreNotify, nullptr, &gIdleLoopEventGuid,
                    &gIdleLoopEvent);
}
