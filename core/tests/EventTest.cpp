// Events: creation rules, groups, signalling, CheckEvent, WaitForEvent's
// error cases and CloseEvent.
#include <vector>

#include "core/ArchProtocols.h"
#include "core/Event.h"
#include "core/Memory.h"
#include "core/MemoryInternal.h"
#include "core/tests/CoreTestFixture.h"
#include "lib/support/List.h"
#include "lib/support/Memory.h"
#include "uefi/Guids.h"

namespace {

int gNotifies = 0;
std::vector<void *> gContexts;

void EFIAPI Count(EFI_EVENT, VOID *Context) {
  ++gNotifies;
  gContexts.push_back(Context);
}

// A notify-wait function that signals its own event, as a driver's
// "is input ready" check does when it is.
void EFIAPI SignalSelf(EFI_EVENT Event, VOID *) {
  ++gNotifies;
  SignalEvent(Event);
}

void EFIAPI CloseSelf(EFI_EVENT Event, VOID *) {
  ++gNotifies;
  EXPECT_EQ(CloseEvent(Event), EFI_SUCCESS);
}

const EFI_GUID kTestGroup = {
    0x1b2c3d4e, 0x5f60, 0x4718, {0x89, 0x9a, 0xab, 0xbc, 0xcd, 0xde, 0xef, 0xf0}};

class EventTest : public coretest::CoreTest {
protected:
  void SetUp() override { StartCore(); }
};

TEST_F(EventTest, CreateChecksTypeTplAndFunction) {
  struct Case {
    UINT32 Type;
    EFI_TPL Tpl;
    bool WithFunction;
    EFI_STATUS Expected;
  } const Cases[] = {
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_SUCCESS},
      {EVT_NOTIFY_SIGNAL, TPL_APPLICATION + 1, true, EFI_SUCCESS},
      {EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL - 1, true, EFI_SUCCESS},
      {EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_WAIT, TPL_NOTIFY, true, EFI_SUCCESS},
      {EVT_NOTIFY_WAIT, TPL_NOTIFY, false, EFI_INVALID_PARAMETER},
      {EVT_TIMER | EVT_NOTIFY_WAIT, TPL_CALLBACK, true, EFI_SUCCESS},
      {EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_SUCCESS},
      // No notification: the TPL and function are not looked at.
      {0, 99, false, EFI_SUCCESS},
      {EVT_TIMER, 0, false, EFI_SUCCESS},
      // Combinations outside the accepted list.
      {EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_INVALID_PARAMETER},
      {EVT_RUNTIME, 0, false, EFI_INVALID_PARAMETER},
      {EVT_RUNTIME | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_INVALID_PARAMETER},
      {0x00000001, 0, false, EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    EFI_EVENT Event = nullptr;
    EXPECT_EQ(CreateEvent(C.Type, C.Tpl, C.WithFunction ? Count : nullptr, nullptr, &Event),
              C.Expected)
        << std::hex << "type 0x" << C.Type << " tpl " << C.Tpl;
    if (C.Expected == EFI_SUCCESS) {
      EventRecord *Record = EventFromHandle(Event);
      ASSERT_NE(Record, nullptr);
      EXPECT_EQ(Record->Type, C.Type);
      EXPECT_EQ(Record->NotifyTpl, C.WithFunction ? C.Tpl : 0);
      EXPECT_EQ(CloseEvent(Event), EFI_SUCCESS);
    }
  }
  EXPECT_EQ(CreateEvent(0, 0, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// The exit-boot-services and virtual-address-change signals are groups
// under another name.
TEST_F(EventTest, ExitBootServicesAndAddressChangeAreGroups) {
  EFI_EVENT Plain = nullptr, Grouped = nullptr, Refused = nullptr;
  ASSERT_EQ(CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, Count, (VOID *)1, &Plain),
            EFI_SUCCESS);
  ASSERT_EQ(CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, (VOID *)2,
                          &gEfiEventExitBootServicesGuid, &Grouped),
            EFI_SUCCESS);
  EXPECT_EQ(EventFromHandle(Grouped)->Type, EVT_SIGNAL_EXIT_BOOT_SERVICES);
  EXPECT_EQ(CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, Count, nullptr,
                          &gEfiEventExitBootServicesGuid, &Refused),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(CreateEventEx(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_CALLBACK, Count, nullptr,
                          &kTestGroup, &Refused),
            EFI_INVALID_PARAMETER);

  // Signalling the plain-created one reaches both.
  SignalEvent(Plain);
  EXPECT_EQ(gNotifies, 2);

  // The address-change signal is a runtime event: its record must outlive
  // boot services, and the runtime driver finds it on its list.
  EFI_EVENT Runtime = nullptr;
  ASSERT_EQ(CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, Count, nullptr, &Runtime),
            EFI_SUCCESS);
  EventRecord *Record = EventFromHandle(Runtime);
  EXPECT_TRUE(CompareGuid(&Record->EventGroup, &gEfiEventVirtualAddressChangeGuid));
  EXPECT_EQ(((PoolBlockHeader *)((UINT8 *)Record - sizeof(PoolBlockHeader)))->Type,
            (UINT32)EfiRuntimeServicesData);
  ASSERT_FALSE(IsListEmpty(&gRuntime->EventHead));
  EFI_RUNTIME_EVENT_ENTRY *Entry =
      BASE_CR(GetFirstNode(&gRuntime->EventHead), EFI_RUNTIME_EVENT_ENTRY, Link);
  EXPECT_EQ((void *)Entry->Event, (void *)Record);
  EXPECT_EQ(Entry->NotifyTpl, (EFI_TPL)TPL_NOTIFY);
  EXPECT_EQ(CloseEvent(Runtime), EFI_SUCCESS);
  EXPECT_TRUE(IsListEmpty(&gRuntime->EventHead));
}

// Signalling one member queues every member once; only the signalled one
// was marked signalled, and notifications reset the marks.
TEST_F(EventTest, SignallingAMemberRunsTheWholeGroupOnce) {
  EFI_EVENT Members[3];
  for (uintptr_t I = 0; I < 3; ++I)
    ASSERT_EQ(
        CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, (VOID *)I, &kTestGroup, &Members[I]),
        EFI_SUCCESS);
  EFI_EVENT Outsider;
  ASSERT_EQ(CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, (VOID *)9, &Outsider), EFI_SUCCESS);

  EFI_TPL Old = RaiseTPL(TPL_NOTIFY);
  SignalEvent(Members[1]);
  SignalEvent(Members[1]); // pending already: nothing more
  EXPECT_EQ(EventFromHandle(Members[0])->SignalCount, 0u);
  EXPECT_EQ(EventFromHandle(Members[1])->SignalCount, 1u);
  EXPECT_EQ(EventFromHandle(Members[2])->SignalCount, 0u);
  RestoreTPL(Old);
  EXPECT_EQ(gNotifies, 3);
  // Newest first on the signal list, so the queue runs 2, 1, 0.
  EXPECT_EQ(gContexts, (std::vector<void *>{(void *)2, (void *)1, (void *)0}));
  EXPECT_EQ(EventFromHandle(Members[1])->SignalCount, 0u);

  SignalEventGroup(&kTestGroup);
  EXPECT_EQ(gNotifies, 6);
}

TEST_F(EventTest, CheckEvent) {
  EFI_EVENT Plain, Signal, Wait;
  ASSERT_EQ(CreateEvent(0, 0, nullptr, nullptr, &Plain), EFI_SUCCESS);
  ASSERT_EQ(CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, nullptr, &Signal), EFI_SUCCESS);
  ASSERT_EQ(CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, SignalSelf, nullptr, &Wait), EFI_SUCCESS);

  EXPECT_EQ(CheckEvent(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CheckEvent(Signal), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CheckEvent(Plain), EFI_NOT_READY);
  SignalEvent(Plain);
  EXPECT_EQ(CheckEvent(Plain), EFI_SUCCESS);
  EXPECT_EQ(CheckEvent(Plain), EFI_NOT_READY);

  // The wait event's notify function runs inside the check (its TPL is
  // above the caller's) and signals it.
  EXPECT_EQ(CheckEvent(Wait), EFI_SUCCESS);
  EXPECT_EQ(gNotifies, 1);
  // Above its TPL the notification is only queued.
  EFI_TPL Old = RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(CheckEvent(Wait), EFI_NOT_READY);
  EXPECT_EQ(gNotifies, 1);
  RestoreTPL(Old);
  EXPECT_EQ(gNotifies, 2);
  EXPECT_EQ(CheckEvent(Wait), EFI_SUCCESS);

  // A wait event whose notify function closes it: the check must not read
  // the freed record afterwards.
  EFI_EVENT Closing;
  ASSERT_EQ(CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, CloseSelf, nullptr, &Closing), EFI_SUCCESS);
  EXPECT_EQ(CheckEvent(Closing), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gNotifies, 3);
}

TEST_F(EventTest, WaitForEventErrors) {
  EFI_EVENT Plain, Signal;
  ASSERT_EQ(CreateEvent(0, 0, nullptr, nullptr, &Plain), EFI_SUCCESS);
  ASSERT_EQ(CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, nullptr, &Signal), EFI_SUCCESS);
  UINTN Index = 77;
  EFI_EVENT Events[] = {Plain, Signal};

  EFI_TPL Old = RaiseTPL(TPL_CALLBACK);
  SignalEvent(Plain);
  EXPECT_EQ(WaitForEvent(1, Events, &Index), EFI_UNSUPPORTED);
  RestoreTPL(Old);
  EXPECT_EQ(WaitForEvent(0, Events, &Index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(WaitForEvent(1, nullptr, &Index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Index, 77u);

  // Plain is signalled: the wait ends at index 0 before looking further.
  EXPECT_EQ(WaitForEvent(2, Events, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 0u);
  // Now plain is not ready and the notify-signal event is refused, with
  // its index.
  EXPECT_EQ(WaitForEvent(2, Events, &Index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Index, 1u);
}

TEST_F(EventTest, WaitOnTwoSignalledEventsLeavesTheSecondSignalled) {
  EFI_EVENT Events[2];
  for (EFI_EVENT &E : Events) {
    ASSERT_EQ(CreateEvent(0, 0, nullptr, nullptr, &E), EFI_SUCCESS);
    SignalEvent(E);
  }
  UINTN Index = 5;
  EXPECT_EQ(WaitForEvent(2, Events, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 0u);
  EXPECT_EQ(CheckEvent(Events[1]), EFI_SUCCESS);
}

TEST_F(EventTest, CloseEvent) {
  EXPECT_EQ(CloseEvent(nullptr), EFI_INVALID_PARAMETER);
  UINT64 NotAnEvent[16] = {};
  EXPECT_EQ(CloseEvent(NotAnEvent), EFI_INVALID_PARAMETER);

  // A queued event closed before its notification runs: it never runs.
  EFI_EVENT Queued;
  ASSERT_EQ(CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, nullptr, &Queued), EFI_SUCCESS);
  EFI_TPL Old = RaiseTPL(TPL_NOTIFY);
  SignalEvent(Queued);
  EXPECT_EQ(CloseEvent(Queued), EFI_SUCCESS);
  RestoreTPL(Old);
  EXPECT_EQ(gNotifies, 0);
  // The handle is dead now.
  EXPECT_EQ(SignalEvent(Queued), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CloseEvent(Queued), EFI_INVALID_PARAMETER);

  // A group member closed: the rest of the group still runs.
  EFI_EVENT A, B;
  ASSERT_EQ(CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, nullptr, &kTestGroup, &A),
            EFI_SUCCESS);
  ASSERT_EQ(CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, nullptr, &kTestGroup, &B),
            EFI_SUCCESS);
  EXPECT_EQ(CloseEvent(A), EFI_SUCCESS);
  SignalEvent(B);
  EXPECT_EQ(gNotifies, 1);

  // A notification may close its own event.
  EFI_EVENT Self;
  ASSERT_EQ(CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CloseSelf, nullptr, &kTestGroup, &Self),
            EFI_SUCCESS);
  SignalEvent(Self);
  EXPECT_EQ(gNotifies, 3);
  EXPECT_EQ(SignalEvent(Self), EFI_INVALID_PARAMETER);
}

// Every edit of the memory map signals the memory-map-change group; the
// members run once the memory lock's level is restored.
TEST_F(EventTest, MapEditsSignalTheMemoryMapChangeGroup) {
  EFI_EVENT Watch;
  ASSERT_EQ(CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, nullptr,
                          &gEfiEventMemoryMapChangeGuid, &Watch),
            EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS Pages;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiLoaderData, 3, &Pages), EFI_SUCCESS);
  EXPECT_EQ(gNotifies, 1);
  ASSERT_EQ(FreePages(Pages, 3), EFI_SUCCESS);
  EXPECT_EQ(gNotifies, 2);
}

// The start-up events.
TEST_F(EventTest, StartUpCreatesTheTimerCheckAndIdleLoopEvents) {
  EventRecord *Check = EventFromHandle(gTimerCheckEvent);
  ASSERT_NE(Check, nullptr);
  EXPECT_EQ(Check->Type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(Check->NotifyTpl, (EFI_TPL)TPL_TIMER_WORK);
  EventRecord *Idle = EventFromHandle(gIdleLoopEvent);
  ASSERT_NE(Idle, nullptr);
  EXPECT_EQ(Idle->NotifyTpl, (EFI_TPL)TPL_NOTIFY);
  EXPECT_TRUE(CompareGuid(&Idle->EventGroup, &gIdleLoopEventGuid));

  // A driver joins the idle group and runs whenever the core idles.
  EFI_EVENT Member;
  ASSERT_EQ(
      CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Count, nullptr, &gIdleLoopEventGuid, &Member),
      EFI_SUCCESS);
  SignalEvent(gIdleLoopEvent);
  EXPECT_EQ(gNotifies, 1);
}

} // namespace
