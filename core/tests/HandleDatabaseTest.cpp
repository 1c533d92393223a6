// Installing, reinstalling and uninstalling interfaces: argument checks,
// handle life, the database key, users that must be stopped first (and
// those that refuse), the variadic services and their undo, listeners.
#include <algorithm>
#include <memory>
#include <tuple>

#include "core/Event.h"
#include "core/Memory.h"
#include "core/tests/HandleTestSupport.h"
#include "lib/support/Memory.h"
#include "uefi/Guids.h"

namespace {

using namespace handletest;

// Each case here runs on the shared HandleTest fixture, so helpers such as NewHandle, Handles,
// Opens, KeyOf and gDriverLog all act on the one handle database that fixture sets up.
class HandleDatabaseTest : public HandleTest {};

// Scans every handle that Handles(AllHandles) lists and answers true only on a match, so a handle
// value whose last interface was removed gives false even though the value itself is unchanged.
bool IsLive(EFI_HANDLE Handle) {
  for (EFI_HANDLE H : Handles(AllHandles))
    if (H == Handle)
      return true;
  return false;
}

// Counts CountSignal calls. Nothing in this file resets it, and the tests that read it expect it
// to start at zero.
int gSignals = 0;
// Ignores both the event and the context; a test sees only how many times a registered protocol
// listener was signalled.
void EFIAPI CountSignal(EFI_EVENT, VOID *) {
  ++gSignals;
}

// For each bad argument set, checks that the call is refused and that the handle written back, the
// handle list and the database key all stay as they were.
TEST_F(HandleDatabaseTest, InstallRefusesBadArgumentsAndChangesNothing) {
  int X = 0;
  EFI_HANDLE Existing = NewHandle(kGuidA, &X);
  // Freed is created and then emptied, so its value names a handle the database no longer holds.
  EFI_HANDLE Freed = NewHandle(kGuidB);
  ASSERT_EQ(UninstallProtocolInterface(Freed, &kGuidB, nullptr), EFI_SUCCESS);
  // Never a handle: refused without being read.
  EFI_HANDLE MadeUp = (EFI_HANDLE)0x10;

  // NullHandlePointer chooses between passing no handle pointer at all and passing &Handle. Type
  // is a UINT32 so that a value other than EFI_NATIVE_INTERFACE can be written and cast.
  struct Case {
    const char *Name;
    EFI_HANDLE Handle;
    bool NullHandlePointer;
    const EFI_GUID *Guid;
    UINT32 Type;
  } const Cases[] = {
      {"no handle pointer", nullptr, true, &kGuidC, EFI_NATIVE_INTERFACE},
      {"no GUID", nullptr, false, nullptr, EFI_NATIVE_INTERFACE},
      {"interface type 1", nullptr, false, &kGuidC, 1},
      {"GUID already on the handle", Existing, false, &kGuidA, EFI_NATIVE_INTERFACE},
      {"freed handle", Freed, false, &kGuidC, EFI_NATIVE_INTERFACE},
      {"made-up handle", MadeUp, false, &kGuidC, EFI_NATIVE_INTERFACE},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The key is read again for each case, so a change caused by any single refused call shows up
    // in that case alone.
    UINT64 Key = GetHandleDatabaseKey();
    EFI_HANDLE Handle = C.Handle;
    EXPECT_EQ(InstallProtocolInterface(C.NullHandlePointer ? nullptr : &Handle, C.Guid,
                                       (EFI_INTERFACE_TYPE)C.Type, &X),
              EFI_INVALID_PARAMETER);
    // A refused call writes nothing back: for "no GUID" Handle must still be nullptr, and for
    // "freed handle" it must still be Freed.
    EXPECT_EQ(Handle, C.Handle);
    // Only Existing is listed: no refused call made a handle, and Freed was not brought back.
    EXPECT_EQ(Handles(AllHandles), std::vector<EFI_HANDLE>{Existing});
    EXPECT_EQ(GetHandleDatabaseKey(), Key);
  }
  VOID *Interface = nullptr;
  // After every refusal, including the duplicate GUID, Existing still yields its first interface
  // &X and not the one that was refused.
  EXPECT_EQ(HandleProtocol(Existing, &kGuidA, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &X);
}

// The duplicate check is a HandleProtocol by the core image: each refused
// install shows as one more BY_HANDLE open of the existing interface.
TEST_F(HandleDatabaseTest, DuplicateInstallCountsAsAnOpenByTheCoreImage) {
  EFI_HANDLE Core = EnsureCoreImageHandle();
  int X = 0, Y = 0;
  EFI_HANDLE Handle = NewHandle(kGuidA, &X);
  EFI_HANDLE Same = Handle;
  EXPECT_EQ(InstallProtocolInterface(&Same, &kGuidA, EFI_NATIVE_INTERFACE, &Y),
            EFI_INVALID_PARAMETER);
  // A single BY_HANDLE entry with no controller and a count of 1. The second refusal below leaves
  // that one entry in place and raises its count to 2 instead of adding an entry.
  EXPECT_EQ(Opens(Handle, kGuidA),
            (std::vector<OpenInfo>{{Core, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL, 1}}));
  EXPECT_EQ(InstallProtocolInterface(&Same, &kGuidA, EFI_NATIVE_INTERFACE, &Y),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Opens(Handle, kGuidA),
            (std::vector<OpenInfo>{{Core, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL, 2}}));
}

// A null interface is allowed. It creates the handle, and both lookups succeed while writing back
// NULL.
TEST_F(HandleDatabaseTest, NullInterfaceMakesAHandle) {
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(InstallProtocolInterface(&Handle, &kGuidA, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  ASSERT_NE(Handle, nullptr);
  // Interface is preset to a non-null value, so a lookup that left it untouched would fail the
  // NULL check.
  VOID *Interface = &Handle;
  EXPECT_EQ(HandleProtocol(Handle, &kGuidA, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, nullptr);
  Interface = &Handle;
  EXPECT_EQ(LocateProtocol(&kGuidA, nullptr, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, nullptr);
}

// Creating a handle, reinstalling and uninstalling raise the key and stamp
// the handle with it; a further install on a handle changes neither.
TEST_F(HandleDatabaseTest, KeyAdvancesOnCreateReinstallAndUninstall) {
  int X = 0, Y = 0;
  // Every key below is taken relative to Start, so earlier activity in the database does not
  // matter.
  UINT64 Start = GetHandleDatabaseKey();
  EFI_HANDLE First = NewHandle(kGuidA, &X);
  EXPECT_EQ(GetHandleDatabaseKey(), Start + 1);
  EXPECT_EQ(KeyOf(First), Start + 1);

  EFI_HANDLE Same = First;
  // Adding a second GUID to a handle that already exists neither raises the key nor restamps
  // First.
  ASSERT_EQ(InstallProtocolInterface(&Same, &kGuidB, EFI_NATIVE_INTERFACE, &Y), EFI_SUCCESS);
  EXPECT_EQ(GetHandleDatabaseKey(), Start + 1);
  EXPECT_EQ(KeyOf(First), Start + 1);

  EFI_HANDLE Second = NewHandle(kGuidA, &Y);
  EXPECT_EQ(KeyOf(Second), Start + 2);

  // Reinstalling the same interface restamps only First (Start+3). Second keeps Start+2, as the
  // check at 301 confirms.
  ASSERT_EQ(ReinstallProtocolInterface(First, &kGuidA, &X, &X), EFI_SUCCESS);
  EXPECT_EQ(KeyOf(First), Start + 3);
  // First keeps kGuidA, so the handle survives this removal, and it still takes the new key
  // Start+4.
  ASSERT_EQ(UninstallProtocolInterface(First, &kGuidB, &Y), EFI_SUCCESS);
  EXPECT_EQ(KeyOf(First), Start + 4);
  EXPECT_EQ(KeyOf(Second), Start + 2);
  EXPECT_EQ(GetHandleDatabaseKey(), Start + 4);
}

TEST_F(HandleDatabaseTest, HandleLivesUntilItsLastInterfaceGoes) {
  int X = 0, Y = 0;
  // Before and After surround Handle, so removing it must keep the order of its neighbours.
  EFI_HANDLE Before = NewHandle(kGuidC);
  EFI_HANDLE Handle = NewHandle(kGuidA, &X);
  EFI_HANDLE After = NewHandle(kGuidC);
  EFI_HANDLE Same = Handle;
  ASSERT_EQ(InstallProtocolInterface(&Same, &kGuidB, EFI_NATIVE_INTERFACE, &Y), EFI_SUCCESS);

  // A GUID matched with the wrong interface is not found, and nothing is removed.
  EXPECT_EQ(UninstallProtocolInterface(Handle, &kGuidA, &Y), EFI_NOT_FOUND); // wrong interface
  ASSERT_EQ(UninstallProtocolInterface(Handle, &kGuidA, &X), EFI_SUCCESS);
  // Handle remains while kGuidB is still on it, and it keeps its place between Before and After.
  EXPECT_EQ(Handles(AllHandles), (std::vector<EFI_HANDLE>{Before, Handle, After}));
  ASSERT_EQ(UninstallProtocolInterface(Handle, &kGuidB, &Y), EFI_SUCCESS);
  EXPECT_EQ(Handles(AllHandles), (std::vector<EFI_HANDLE>{Before, After}));

  // The value now names nothing, for every service.
  VOID *Interface;
  EFI_GUID **Guids;
  UINTN Count;
  // Once freed, the value is refused as a parameter by every service, not reported as unknown.
  EXPECT_EQ(HandleProtocol(Handle, &kGuidB, &Interface), EFI_INVALID_PARAMETER);
  EXPECT_EQ(UninstallProtocolInterface(Handle, &kGuidB, &Y), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReinstallProtocolInterface(Handle, &kGuidB, &Y, &Y), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ProtocolsPerHandle(Handle, &Guids, &Count), EFI_INVALID_PARAMETER);
  // Installing onto the freed value does not revive it, and no handle gains kGuidB.
  Same = Handle;
  EXPECT_EQ(InstallProtocolInterface(&Same, &kGuidB, EFI_NATIVE_INTERFACE, &Y),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Handles(ByProtocol, &kGuidB), std::vector<EFI_HANDLE>{});
}

// ---- Interfaces in use ----------------------------------------------------------

struct UseContext {
  // Guid is unique to each case, so drivers and opens from earlier cases cannot match this
  // controller.
  EFI_GUID Guid;
  EFI_HANDLE Controller;
  // The context owns its drivers, so they stay installed for as long as the context lives.
  std::vector<std::unique_ptr<TestDriver>> Drivers;

  // Manages is set before Install. The returned reference lets a case set StopResult, ChildCount
  // or StopKeepsOpen after Install but before Connect.
  TestDriver &AddDriver(const char *Name) {
    Drivers.push_back(std::make_unique<TestDriver>(Name, 1));
    Drivers.back()->Manages = Guid;
    Drivers.back()->Install();
    return *Drivers.back();
  }
  // The result is not checked; the case's expected log and status show whether the driver started.
  void Connect() { ConnectController(Controller, nullptr, nullptr, FALSE); }
  // A handle that is no driver, to hold plain or exclusive opens.
  EFI_HANDLE Agent() {
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(InstallProtocolInterface(&Handle, &kGuidC, EFI_NATIVE_INTERFACE, nullptr),
              EFI_SUCCESS);
    return Handle;
  }
  // Always opens this context's Guid on Controller. Only the agent, the controller handle and the
  // attributes change from call to call.
  void Open(EFI_HANDLE Agent, EFI_HANDLE ControllerHandle, UINT32 Attributes) {
    VOID *Interface;
    EXPECT_EQ(OpenProtocol(Controller, &Guid, &Interface, Agent, ControllerHandle, Attributes),
              EFI_SUCCESS);
  }
};

// Sorting by attributes, then agent, then controller makes the before and after comparison
// independent of list order, since a driver that is started again reopens at the end.
std::vector<OpenInfo> SortedOpens(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  std::vector<OpenInfo> List = Opens(Handle, Guid);
  std::sort(List.begin(), List.end(), [](const OpenInfo &A, const OpenInfo &B) {
    return std::tie(A.Attributes, A.Agent, A.Controller) <
           std::tie(B.Attributes, B.Agent, B.Controller);
  });
  return List;
}

// Uninstall and reinstall stop the drivers that use the interface, drop
// the plain opens, and refuse (after connecting the controller again)
// while anyone still holds on.
TEST_F(HandleDatabaseTest, UsersAreStoppedOrTheRemovalIsRefused) {
  // Setup is a captureless lambda held as a function pointer. ExpectedLog holds only what the
  // removal call itself logs, because gDriverLog is cleared after setup.
  struct Case {
    const char *Name;
    void (*Setup)(UseContext &);
    EFI_STATUS Expected;
    Log ExpectedLog;
  } const Cases[] = {
      {"plain opens are dropped",
       [](UseContext &C) {
         EFI_HANDLE Agent = C.Agent();
         // Three opens held by an agent that is no driver. None of them is a reason to refuse, so
         // the removal succeeds without any driver calls.
         C.Open(Agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
         C.Open(Agent, C.Controller, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
         C.Open(Agent, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
       },
       EFI_SUCCESS,
       {}},
      {"a managing driver is stopped",
       [](UseContext &C) {
         C.AddDriver("d");
         C.Connect();
       },
       EFI_SUCCESS,
       {"Stop d 0"}},
      {"a bus driver stops its children, then the bus",
       [](UseContext &C) {
         // With two children, the expected log shows Stop called first for the 2 children and then
         // for the bus itself with 0.
         C.AddDriver("bus").ChildCount = 2;
         C.Connect();
       },
       EFI_SUCCESS,
       {"Stop bus 2", "Stop bus 0"}},
      {"a driver that refuses to stop",
       [](UseContext &C) {
         // A Stop failure turns the whole call into EFI_ACCESS_DENIED.
         C.AddDriver("d").StopResult = EFI_DEVICE_ERROR;
         C.Connect();
       },
       EFI_ACCESS_DENIED,
       // Connected again: it still holds the controller, so only asked.
       {"Stop d 0", "Supported d"}},
      {"a driver whose Stop succeeds but keeps its open",
       [](UseContext &C) {
         C.AddDriver("d").StopKeepsOpen = true;
         C.Connect();
       },
       EFI_ACCESS_DENIED,
       {"Stop d 0", "Supported d"}},
      {"an exclusive user",
       [](UseContext &C) { C.Open(C.Agent(), nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE); },
       EFI_ACCESS_DENIED,
       {}},
      {"a child still open: the stopped driver is started again",
       [](UseContext &C) {
         C.AddDriver("d");
         C.Connect();
         EFI_HANDLE Child = C.Agent();
         // The child open is held by a second, fresh agent handle, not by d. Stopping d cannot
         // release it, so the call is refused and d is started again.
         C.Open(C.Agent(), Child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
       },
       EFI_ACCESS_DENIED,
       {"Stop d 0", "Supported d", "Start d"}},
  };
  // Every case's drivers stay installed (and alive) to the end: later
  // connects offer them each controller.
  std::vector<std::unique_ptr<UseContext>> Contexts;
  // Seven cases run twice each, so N reaches 14, and every pass gets its own CaseGuid.
  uint16_t N = 0;
  for (const Case &C : Cases) {
    for (bool Reinstall : {false, true}) {
      SCOPED_TRACE(std::string(C.Name) + (Reinstall ? " (reinstall)" : " (uninstall)"));
      int Old = 0, New = 0;
      // A fresh context for each pass; Controller is filled in on the next line.
      Contexts.push_back(std::make_unique<UseContext>(UseContext{CaseGuid(++N), nullptr, {}}));
      UseContext &Context = *Contexts.back();
      Context.Controller = NewHandle(Context.Guid, &Old);
      C.Setup(Context);
      // Taken after setup but before the log is cleared, so the snapshot includes whatever opens
      // the started drivers hold.
      std::vector<OpenInfo> OpensBefore = SortedOpens(Context.Controller, Context.Guid);
      gDriverLog.clear();

      // Old is the interface to remove or replace; New is installed only if the reinstall
      // succeeds.
      EFI_STATUS Status =
          Reinstall ? ReinstallProtocolInterface(Context.Controller, &Context.Guid, &Old, &New)
                    : UninstallProtocolInterface(Context.Controller, &Context.Guid, &Old);
      EXPECT_EQ(Status, C.Expected);
      Log ExpectedLog = C.ExpectedLog;
      // A reinstall connects the controller again afterwards.
      if (Reinstall && Status == EFI_SUCCESS)
        for (auto &D : Context.Drivers)
          ExpectedLog.insert(ExpectedLog.end(), {"Supported " + D->Name, "Start " + D->Name});
      EXPECT_EQ(gDriverLog, ExpectedLog);

      VOID *Interface = nullptr;
      // Guid was the controller's only interface, so a successful uninstall frees the handle.
      if (Status == EFI_SUCCESS && !Reinstall) {
        EXPECT_FALSE(IsLive(Context.Controller));
      } else {
        // Otherwise the interface is still there: New after a successful reinstall, Old after a
        // refusal.
        ASSERT_EQ(HandleProtocol(Context.Controller, &Context.Guid, &Interface), EFI_SUCCESS);
        EXPECT_EQ(Interface, Status == EFI_SUCCESS ? &New : &Old);
      }
      // A driver started again opens anew, at the end of the list.
      if (Status != EFI_SUCCESS)
        EXPECT_EQ(SortedOpens(Context.Controller, Context.Guid), OpensBefore);
    }
  }
}

// ---- Reinstall ----------------------------------------------------------------------

TEST_F(HandleDatabaseTest, ReinstallMovesTheInterfaceLastAndTellsListeners) {
  // The listener is registered before the installs, so each NewHandle signals it, which gives 2.
  int X = 0, Y = 0, Z = 0;
  EFI_EVENT Event;
  ASSERT_EQ(CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, nullptr, &Event),
            EFI_SUCCESS);
  VOID *Registration;
  ASSERT_EQ(RegisterProtocolNotify(&kGuidA, Event, &Registration), EFI_SUCCESS);
  EFI_HANDLE First = NewHandle(kGuidA, &X);
  EFI_HANDLE Second = NewHandle(kGuidA, &Y);
  EXPECT_EQ(gSignals, 2);

  VOID *Interface;
  // LocateProtocol returns the first entry in the GUID's list, which at this point is First's &X.
  ASSERT_EQ(LocateProtocol(&kGuidA, nullptr, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &X);
  // Replacing X with Z moves First to the end of the GUID's list, so the lookup now finds Second's
  // &Y.
  ASSERT_EQ(ReinstallProtocolInterface(First, &kGuidA, &X, &Z), EFI_SUCCESS);
  EXPECT_EQ(gSignals, 3);
  ASSERT_EQ(LocateProtocol(&kGuidA, nullptr, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &Y);
  EXPECT_EQ(Handles(ByProtocol, &kGuidA), (std::vector<EFI_HANDLE>{Second, First}));
  // The same interface again still counts as a reinstall.
  ASSERT_EQ(ReinstallProtocolInterface(Second, &kGuidA, &Y, &Y), EFI_SUCCESS);
  EXPECT_EQ(gSignals, 4);
  EXPECT_EQ(Handles(ByProtocol, &kGuidA), (std::vector<EFI_HANDLE>{First, Second}));

  // Refusals change nothing and signal no one.
  EXPECT_EQ(ReinstallProtocolInterface(First, &kGuidA, &X, &Y), EFI_NOT_FOUND);
  EXPECT_EQ(ReinstallProtocolInterface(First, &kGuidB, &Z, &Y), EFI_NOT_FOUND);
  EXPECT_EQ(ReinstallProtocolInterface(First, nullptr, &Z, &Y), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReinstallProtocolInterface(nullptr, &kGuidA, &Z, &Y), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gSignals, 4);
  // Uninstalling tells no one either.
  ASSERT_EQ(UninstallProtocolInterface(First, &kGuidA, &Z), EFI_SUCCESS);
  EXPECT_EQ(gSignals, 4);
  // Closing the event keeps its registration from signalling later tests.
  EXPECT_EQ(CloseEvent(Event), EFI_SUCCESS);
}

TEST_F(HandleDatabaseTest, InstallWithoutNotifyTellsNoOne) {
  EFI_EVENT Event;
  ASSERT_EQ(CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, nullptr, &Event),
            EFI_SUCCESS);
  VOID *Registration;
  ASSERT_EQ(RegisterProtocolNotify(&kGuidA, Event, &Registration), EFI_SUCCESS);
  int X = 0;
  EFI_HANDLE Handle = nullptr;
  // The last argument FALSE installs the interface without signalling anyone registered for
  // kGuidA.
  ASSERT_EQ(InstallInterfaceWithNotify(&Handle, &kGuidA, EFI_NATIVE_INTERFACE, &X, FALSE),
            EFI_SUCCESS);
  EXPECT_EQ(gSignals, 0);
  // The later reinstall is what tells them.
  ASSERT_EQ(ReinstallProtocolInterface(Handle, &kGuidA, &X, &X), EFI_SUCCESS);
  EXPECT_EQ(gSignals, 1);
}

// ---- The variadic services ------------------------------------------------------------

struct SeenAtNotify {
  // Written by RegisterProtocolNotify and read by the callback to take the handle that the
  // notification reports.
  VOID *Registration;
  UINTN ProtocolCount = 0;
};

// Asks for one handle from the registration into a one-handle buffer and returns quietly if there
// is none. Otherwise it counts the protocols on that handle, so a count of 3 shows every pair was
// installed before this ran.
void EFIAPI CountProtocolsOfNewHandle(EFI_EVENT, VOID *Context) {
  SeenAtNotify *Seen = (SeenAtNotify *)Context;
  EFI_HANDLE Handle;
  UINTN Size = sizeof Handle;
  if (LocateHandle(ByRegisterNotify, nullptr, Seen->Registration, &Size, &Handle) != EFI_SUCCESS)
    return;
  EFI_GUID **Guids;
  if (ProtocolsPerHandle(Handle, &Guids, &Seen->ProtocolCount) == EFI_SUCCESS)
    FreePool(Guids);
}

TEST_F(HandleDatabaseTest, InstallMultipleInstallsAllBeforeAnyListenerRuns) {
  SeenAtNotify Seen;
  EFI_EVENT Event;
  // The callback runs at TPL_NOTIFY; the count proves it did not run between pairs.
  ASSERT_EQ(CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountProtocolsOfNewHandle, &Seen, &Event),
            EFI_SUCCESS);
  ASSERT_EQ(RegisterProtocolNotify(&kGuidA, Event, &Seen.Registration), EFI_SUCCESS);
  int X = 0, Y = 0, Z = 0;
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(
      InstallMultipleProtocolInterfaces(&Handle, &kGuidA, &X, &kGuidB, &Y, &kGuidC, &Z, nullptr),
      EFI_SUCCESS);
  EXPECT_EQ(Seen.ProtocolCount, 3u);
  EFI_GUID **Guids;
  UINTN Count;
  ASSERT_EQ(ProtocolsPerHandle(Handle, &Guids, &Count), EFI_SUCCESS);
  ASSERT_EQ(Count, 3u);
  // Newest first.
  EXPECT_TRUE(CompareGuid(Guids[0], &kGuidC));
  EXPECT_TRUE(CompareGuid(Guids[2], &kGuidA));
  FreePool(Guids);

  // No pair at all: nothing happens.
  EFI_HANDLE Untouched = nullptr;
  // An empty pair list succeeds without touching the handle pointer, whether it holds nullptr or
  // an existing handle.
  EXPECT_EQ(InstallMultipleProtocolInterfaces(&Untouched, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Untouched, nullptr);
  EXPECT_EQ(InstallMultipleProtocolInterfaces(&Handle, nullptr), EFI_SUCCESS);
  // A null handle pointer is refused even when the pair list is valid.
  EXPECT_EQ(InstallMultipleProtocolInterfaces(nullptr, &kGuidA, &X, nullptr),
            EFI_INVALID_PARAMETER);
}

TEST_F(HandleDatabaseTest, InstallMultipleUndoesThePairsDoneBeforeAFailure) {
  int X = 0, Y = 0;
  EFI_HANDLE Before = NewHandle(kGuidC);
  // The third pair repeats the first on the same handle and is refused.
  EFI_HANDLE Handle = nullptr;
  // The A and B pairs installed before the refusal are removed again, and the new handle is freed
  // and never written back.
  EXPECT_EQ(
      InstallMultipleProtocolInterfaces(&Handle, &kGuidA, &X, &kGuidB, &Y, &kGuidA, &Y, nullptr),
      EFI_INVALID_PARAMETER);
  EXPECT_EQ(Handle, nullptr);
  EXPECT_EQ(Handles(AllHandles), std::vector<EFI_HANDLE>{Before});

  // On an existing handle the handle stays, without the call's pairs.
  Handle = Before;
  // Before already carries kGuidC, so the second pair is refused and the A pair installed just
  // before it is taken away again.
  EXPECT_EQ(InstallMultipleProtocolInterfaces(&Handle, &kGuidA, &X, &kGuidC, &Y, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Handle, Before);
  VOID *Interface;
  EXPECT_EQ(HandleProtocol(Before, &kGuidA, &Interface), EFI_UNSUPPORTED);
  EXPECT_EQ(HandleProtocol(Before, &kGuidC, &Interface), EFI_SUCCESS);
}

TEST_F(HandleDatabaseTest, InstallMultipleRefusesADevicePathAlreadyInstalledWhole) {
  // A two-node path installed on its own handle. Later calls in this test compare against it.
  std::vector<uint8_t> Existing = DevicePathBuilder().Pci(0, 0x1C).Pci(0, 0).Bytes();
  EFI_HANDLE Device = nullptr;
  ASSERT_EQ(InstallMultipleProtocolInterfaces(&Device, &gEfiDevicePathProtocolGuid,
                                              AsPath(Existing), nullptr),
            EFI_SUCCESS);

  // Only a byte-equal copy of a whole installed path is refused; paths that extend it or stop
  // short of it are allowed.
  struct Case {
    const char *Name;
    std::vector<uint8_t> Path;
    EFI_STATUS Expected;
  } Cases[] = {
      {"the same path (a copy)", DevicePathBuilder().Pci(0, 0x1C).Pci(0, 0).Bytes(),
       EFI_ALREADY_STARTED},
      {"a longer path", DevicePathBuilder().Pci(0, 0x1C).Pci(0, 0).Pci(1, 0).Bytes(), EFI_SUCCESS},
      {"a shorter path", DevicePathBuilder().Pci(0, 0x1C).Bytes(), EFI_SUCCESS},
  };
  int X = 0;
  for (Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(InstallMultipleProtocolInterfaces(&Handle, &kGuidA, &X, &gEfiDevicePathProtocolGuid,
                                                AsPath(C.Path), nullptr),
              C.Expected);
    // Successful cases are removed again, so each later case starts with no kGuidA handle and only
    // the first path installed.
    if (C.Expected == EFI_SUCCESS) {
      EXPECT_NE(Handle, nullptr);
      ASSERT_EQ(UninstallMultipleProtocolInterfaces(
                    Handle, &kGuidA, &X, &gEfiDevicePathProtocolGuid, AsPath(C.Path), nullptr),
                EFI_SUCCESS);
    } else {
      // On refusal no handle is written back, and the kGuidA pair that came before the path is not
      // left on any handle.
      EXPECT_EQ(Handle, nullptr);
    }
    EXPECT_EQ(Handles(ByProtocol, &kGuidA), std::vector<EFI_HANDLE>{});
  }
}

TEST_F(HandleDatabaseTest, UninstallMultiplePutsBackWhatItTookOnAFailure) {
  int X = 0, Y = 0, Z = 0;
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(
      InstallMultipleProtocolInterfaces(&Handle, &kGuidA, &X, &kGuidB, &Y, &kGuidC, &Z, nullptr),
      EFI_SUCCESS);
  // The second pair names the wrong interface.
  EXPECT_EQ(UninstallMultipleProtocolInterfaces(Handle, &kGuidA, &X, &kGuidB, &Z, nullptr),
            EFI_NOT_FOUND);
  VOID *Interface;
  // The first pair was removed and then put back with its original interface &X.
  EXPECT_EQ(HandleProtocol(Handle, &kGuidA, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &X);
  EXPECT_EQ(HandleProtocol(Handle, &kGuidB, &Interface), EFI_SUCCESS);

  // Pairs that would take every interface, then one already taken: the
  // call is refused before it removes anything, so the handle and all its
  // interfaces stay (removing first would have freed the handle and lost
  // them all).
  EXPECT_EQ(UninstallMultipleProtocolInterfaces(Handle, &kGuidA, &X, &kGuidB, &Y, &kGuidC, &Z,
                                                &kGuidA, &X, nullptr),
            EFI_NOT_FOUND);
  EXPECT_TRUE(IsLive(Handle));
  for (auto [Guid, Expected] : {std::pair{&kGuidA, &X}, {&kGuidB, &Y}, {&kGuidC, &Z}}) {
    ASSERT_EQ(HandleProtocol(Handle, Guid, &Interface), EFI_SUCCESS);
    EXPECT_EQ(Interface, Expected);
  }
  // A null handle with an empty pair list still succeeds.
  EXPECT_EQ(UninstallMultipleProtocolInterfaces(nullptr, nullptr), EFI_SUCCESS);
}

// A pair whose driver will not stop is refused after the pairs before it
// were removed: they go back onto the handle, which the refused pair keeps.
TEST_F(HandleDatabaseTest, UninstallMultiplePutsBackThePairsBeforeADriverThatWillNotStop) {
  int X = 0, Bus = 0;
  // The handle carries two interfaces, and d is connected to it with a Stop that fails.
  EFI_HANDLE Handle = NewHandle(kBusGuid, &Bus);
  ASSERT_EQ(InstallProtocolInterface(&Handle, &kGuidA, EFI_NATIVE_INTERFACE, &X), EFI_SUCCESS);
  TestDriver Driver("d", 1);
  Driver.StopResult = EFI_DEVICE_ERROR;
  Driver.Install();
  ASSERT_EQ(ConnectController(Handle, nullptr, nullptr, FALSE), EFI_SUCCESS);

  // kGuidA is listed first, so it is taken before kBusGuid is refused, and it must then be put
  // back with &X.
  EXPECT_EQ(UninstallMultipleProtocolInterfaces(Handle, &kGuidA, &X, &kBusGuid, &Bus, nullptr),
            EFI_ACCESS_DENIED);
  EXPECT_TRUE(IsLive(Handle));
  VOID *Interface = nullptr;
  EXPECT_EQ(HandleProtocol(Handle, &kGuidA, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &X);
  EXPECT_EQ(HandleProtocol(Handle, &kBusGuid, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &Bus);
}

// ---- Out of memory ------------------------------------------------------------------

// With no memory left every service says so, releases the database lock
// (the fixture checks the TPL) and leaves the database as it was.
TEST_F(HandleDatabaseTest, OutOfMemoryIsReportedAndChangesNothing) {
  // Everything the block needs is created while memory is still available, and the key is read
  // before the hog exists.
  int X = 0;
  EFI_HANDLE Handle = NewHandle(kGuidA, &X);
  EFI_HANDLE Agent = NewHandle(kGuidB);
  TestDriver Driver("d", 1);
  Driver.Install();
  EFI_EVENT Event;
  ASSERT_EQ(CreateEvent(0, 0, nullptr, nullptr, &Event), EFI_SUCCESS);
  UINT64 Key = GetHandleDatabaseKey();
  {
    // Every call in this block runs while Hog exists. The checks after the block run once Hog's
    // destructor has run.
    MemoryHog Hog;
    EFI_HANDLE New = nullptr, Same = Handle;
    VOID *Interface, *Registration;
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries;
    EFI_GUID **Guids;
    EFI_HANDLE *Buffer;
    UINTN Count;
    EXPECT_EQ(InstallProtocolInterface(&New, &kGuidC, EFI_NATIVE_INTERFACE, &X),
              EFI_OUT_OF_RESOURCES);
    // A failed install that was meant to create a handle leaves the caller's pointer at nullptr.
    EXPECT_EQ(New, nullptr);
    EXPECT_EQ(InstallProtocolInterface(&Same, &kGuidB, EFI_NATIVE_INTERFACE, &X),
              EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(RegisterProtocolNotify(&kGuidA, Event, &Registration), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(
        OpenProtocol(Handle, &kGuidA, &Interface, Agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
        EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(OpenProtocolInformation(Handle, &kGuidA, &Entries, &Count), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(ProtocolsPerHandle(Handle, &Guids, &Count), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Buffer),
              EFI_OUT_OF_RESOURCES);
    // With no memory, connecting finds no driver, and the log shows that no driver was even asked.
    EXPECT_EQ(ConnectController(Handle, nullptr, nullptr, TRUE), EFI_NOT_FOUND);
    EXPECT_EQ(gDriverLog, Log{});
    // Back at TPL_APPLICATION after all these failures: every failed service raised the TPL and
    // lowered it again.
    EXPECT_EQ(CurrentTpl(), (EFI_TPL)TPL_APPLICATION);
  }
  // Afterwards the key, the handle list and the open list show no trace of the failed calls,
  // including the OpenProtocol.
  EXPECT_EQ(GetHandleDatabaseKey(), Key);
  EXPECT_EQ(Handles(AllHandles), (std::vector<EFI_HANDLE>{Handle, Agent, Driver.Handle()}));
  EXPECT_EQ(Opens(Handle, kGuidA), std::vector<OpenInfo>{});
  VOID *Registration;
  // With memory back, the same registration succeeds, so the failed attempt left the event usable.
  EXPECT_EQ(RegisterProtocolNotify(&kGuidA, Event, &Registration), EFI_SUCCESS);
}

} // namespace
