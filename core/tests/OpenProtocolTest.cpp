// OpenProtocol's attribute rules as a table, and the services around the
// open records: HandleProtocol, CloseProtocol, OpenProtocolInformation,
// ProtocolsPerHandle.
#include <memory>

#include "core/Memory.h"
#include "core/tests/HandleTestSupport.h"
#include "lib/support/Memory.h"

namespace {

using namespace handletest;

// The fixture adds nothing of its own; every test here uses HandleTest's helpers such as
// NewHandle, Opens, CaseGuid, TestDriver and gDriverLog.
class OpenProtocolTest : public HandleTest {};

// Short names for the attribute bits, so the table's rows fit on one line; combinations such as
// kChild | kDriver are written with the same names.
constexpr UINT32 kByHandle = EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL;
constexpr UINT32 kGet = EFI_OPEN_PROTOCOL_GET_PROTOCOL;
constexpr UINT32 kTest = EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
constexpr UINT32 kChild = EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER;
constexpr UINT32 kDriver = EFI_OPEN_PROTOCOL_BY_DRIVER;
constexpr UINT32 kExclusive = EFI_OPEN_PROTOCOL_EXCLUSIVE;

// The parties of one case: the controller, two drivers that stop when
// asked, a driver that refuses to, one whose Stop reports success but
// keeps its open, two handles that are no drivers, and values that are no
// handle.
enum Who { None, Ctrl, D1, D2, Refuser, Liar, Plain, Other, Bogus };

// One case's world of handles. The loop keeps each Party alive through a unique_ptr, so the
// handles, the Payload address and the installed drivers stay valid after the case ends.
struct Party {
  EFI_GUID Guid;
  int Payload = 0;
  EFI_HANDLE Controller;
  // The order d1, d2, refuser, liar matches the Who enumerators D1..Liar, which lets Of index this
  // array with W - D1.
  std::unique_ptr<TestDriver> Drivers[4];
  EFI_HANDLE PlainHandle, OtherHandle;

  // Turns a Who into the handle passed to OpenProtocol. None becomes nullptr, for an anonymous
  // agent or no controller, and Bogus is a fixed non-null value that the table uses as something
  // that is no handle.
  EFI_HANDLE Of(Who W) const {
    switch (W) {
    case None:
      return nullptr;
    case Ctrl:
      return Controller;
    case D1:
    case D2:
    case Refuser:
    case Liar:
      return Drivers[W - D1]->Handle();
    case Plain:
      return PlainHandle;
    case Other:
      return OtherHandle;
    case Bogus:
      return (EFI_HANDLE)0x20;
    }
    // Reached only if W holds a value outside the enum.
    return nullptr;
  }
};

// One OpenProtocol call on the case's controller and GUID: the agent, the controller and the
// attribute bits.
struct Open {
  Who Agent, Controller;
  UINT32 Attributes;
};
// One open record as Opens reports it. Count is how many times the same agent, controller and
// attributes were opened; for example, two GET opens by Plain collapse into one record with Count
// 2.
struct Record {
  Who Agent, Controller;
  UINT32 Attributes, Count;
};

// One row of the table. Before runs first and sets up the state, then Tried is attempted and
// checked against Expected, After and ExpectedLog.
struct MatrixCase {
  const char *Name;
  std::vector<Open> Before; // each must succeed
  Open Tried;
  EFI_STATUS Expected;
  std::vector<Record> After; // the open records afterwards, oldest first
  // The driver Stop calls made during Tried only, since the log is cleared after the Before opens;
  // "Stop d1 0" is d1's entry.
  Log ExpectedLog = {};
  // Passes nullptr as the interface pointer and skips the check of what the call wrote back.
  bool NullInterfacePointer = false;
  // Asks for the GUID from CaseGuid(0x7FFF), which nothing in the case installs.
  bool AbsentProtocol = false;
};

TEST_F(OpenProtocolTest, AttributeMatrix) {
  const MatrixCase Cases[] = {
      // Attribute values other than the seven accepted ones.
      {"attributes 0", {}, {Plain, None, 0}, EFI_INVALID_PARAMETER, {}},
      {"attributes 0x03", {}, {Plain, None, 0x03}, EFI_INVALID_PARAMETER, {}},
      {"attributes 0x40", {}, {Plain, None, 0x40}, EFI_INVALID_PARAMETER, {}},
      {"attributes 0x18", {}, {D1, Ctrl, kChild | kDriver}, EFI_INVALID_PARAMETER, {}},
      // Plain opens: any agent, an anonymous one leaves no record.
      {"BY_HANDLE, no agent", {}, {None, None, kByHandle}, EFI_SUCCESS, {}},
      {"BY_HANDLE", {}, {Plain, None, kByHandle}, EFI_SUCCESS, {{Plain, None, kByHandle, 1}}},
      {"GET twice: one record, count 2",
       {{Plain, None, kGet}},
       {Plain, None, kGet},
       EFI_SUCCESS,
       {{Plain, None, kGet, 2}}},
      {"GET for another controller: a record of its own",
       {{Plain, None, kGet}},
       {Plain, Ctrl, kGet},
       EFI_SUCCESS,
       {{Plain, None, kGet, 1}, {Plain, Ctrl, kGet, 1}}},
      {"TEST with no interface pointer",
       {},
       {Plain, None, kTest},
       EFI_SUCCESS,
       {{Plain, None, kTest, 1}},
       {},
       true},
      {"TEST of an absent protocol", {}, {Plain, None, kTest}, EFI_UNSUPPORTED, {}, {}, true, true},
      {"GET of an absent protocol", {}, {Plain, None, kGet}, EFI_UNSUPPORTED, {}, {}, false, true},
      {"GET, no interface pointer", {}, {Plain, None, kGet}, EFI_INVALID_PARAMETER, {}, {}, true},
      {"GET on a value that is no handle",
       {},
       {Plain, Bogus, kGet},
       EFI_SUCCESS,
       // A plain open does not check its controller.
       {{Plain, Bogus, kGet, 1}}},
      // Children.
      {"BY_CHILD", {}, {Plain, Other, kChild}, EFI_SUCCESS, {{Plain, Other, kChild, 1}}},
      {"BY_CHILD twice",
       {{Plain, Other, kChild}},
       {Plain, Other, kChild},
       EFI_SUCCESS,
       {{Plain, Other, kChild, 2}}},
      {"BY_CHILD of the handle itself", {}, {Plain, Ctrl, kChild}, EFI_INVALID_PARAMETER, {}},
      {"BY_CHILD, no agent", {}, {None, Other, kChild}, EFI_INVALID_PARAMETER, {}},
      {"BY_CHILD, made-up agent", {}, {Bogus, Other, kChild}, EFI_INVALID_PARAMETER, {}},
      {"BY_CHILD beside a driver",
       {{D1, Ctrl, kDriver}},
       {Plain, Other, kChild},
       EFI_SUCCESS,
       {{D1, Ctrl, kDriver, 1}, {Plain, Other, kChild, 1}}},
      // Drivers.
      {"BY_DRIVER", {}, {D1, Ctrl, kDriver}, EFI_SUCCESS, {{D1, Ctrl, kDriver, 1}}},
      {"BY_DRIVER, no controller", {}, {D1, None, kDriver}, EFI_INVALID_PARAMETER, {}},
      {"BY_DRIVER, made-up controller", {}, {D1, Bogus, kDriver}, EFI_INVALID_PARAMETER, {}},
      {"BY_DRIVER beside plain opens",
       {{Plain, None, kGet}},
       {D1, Ctrl, kDriver},
       EFI_SUCCESS,
       {{Plain, None, kGet, 1}, {D1, Ctrl, kDriver, 1}}},
      {"BY_DRIVER again by the same driver",
       {{D1, Ctrl, kDriver}},
       {D1, Ctrl, kDriver},
       EFI_ALREADY_STARTED,
       {{D1, Ctrl, kDriver, 1}}},
      {"BY_DRIVER while another driver has it",
       {{D1, Ctrl, kDriver}},
       {D2, Ctrl, kDriver},
       EFI_ACCESS_DENIED,
       {{D1, Ctrl, kDriver, 1}}},
      {"BY_DRIVER while an exclusive user has it",
       {{Plain, None, kExclusive}},
       {D2, Ctrl, kDriver},
       EFI_ACCESS_DENIED,
       {{Plain, None, kExclusive, 1}}},
      // Exclusive use: managing drivers are stopped first.
      {"EXCLUSIVE", {}, {Plain, None, kExclusive}, EFI_SUCCESS, {{Plain, None, kExclusive, 1}}},
      {"EXCLUSIVE, no agent", {}, {None, None, kExclusive}, EFI_INVALID_PARAMETER, {}},
      {"EXCLUSIVE stops the managing driver",
       {{D1, Ctrl, kDriver}},
       {Plain, None, kExclusive},
       EFI_SUCCESS,
       {{Plain, None, kExclusive, 1}},
       {"Stop d1 0"}},
      {"EXCLUSIVE against a driver that will not stop",
       {{Refuser, Ctrl, kDriver}},
       {Plain, None, kExclusive},
       EFI_ACCESS_DENIED,
       {{Refuser, Ctrl, kDriver, 1}},
       {"Stop refuser 0"}},
      // Asking again would get the same answer for ever.
      {"EXCLUSIVE against a Stop that keeps its open",
       {{Liar, Ctrl, kDriver}},
       {Plain, None, kExclusive},
       EFI_ACCESS_DENIED,
       {{Liar, Ctrl, kDriver, 1}},
       {"Stop liar 0"}},
      {"EXCLUSIVE twice by the same agent",
       {{Plain, None, kExclusive}},
       {Plain, None, kExclusive},
       EFI_ACCESS_DENIED,
       {{Plain, None, kExclusive, 1}}},
      {"GET beside an exclusive user",
       {{Plain, None, kExclusive}},
       {Other, None, kGet},
       EFI_SUCCESS,
       {{Plain, None, kExclusive, 1}, {Other, None, kGet, 1}}},
      {"BY_DRIVER|EXCLUSIVE takes over from a driver",
       {{D1, Ctrl, kDriver}},
       {D2, Ctrl, kDriver | kExclusive},
       EFI_SUCCESS,
       {{D2, Ctrl, kDriver | kExclusive, 1}},
       {"Stop d1 0"}},
      {"BY_DRIVER|EXCLUSIVE again by the same driver",
       {{D2, Ctrl, kDriver | kExclusive}},
       {D2, Ctrl, kDriver | kExclusive},
       EFI_ALREADY_STARTED,
       {{D2, Ctrl, kDriver | kExclusive, 1}}},
      {"BY_DRIVER|EXCLUSIVE while another holds it exclusively",
       {{D1, Ctrl, kDriver | kExclusive}},
       {D2, Ctrl, kDriver | kExclusive},
       EFI_ACCESS_DENIED,
       {{D1, Ctrl, kDriver | kExclusive, 1}}},
      // The handle opened must be live.
      {"a made-up handle", {}, {Plain, None, kGet}, EFI_INVALID_PARAMETER, {}},
  };

  // Every case's drivers stay installed (and alive) to the end.
  std::vector<std::unique_ptr<Party>> Parties;
  // Counts the cases so each gets its own GUID, CaseGuid(1), CaseGuid(2) and so on. Drivers from
  // earlier cases stay installed but manage only their own GUID.
  uint16_t N = 0;
  for (const MatrixCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    Parties.push_back(std::make_unique<Party>());
    Party &P = *Parties.back();
    P.Guid = CaseGuid(++N);
    const EFI_GUID Absent = CaseGuid(0x7FFF);
    // The controller carries the case GUID with &P.Payload as its interface, which is the value a
    // successful open hands back.
    P.Controller = NewHandle(P.Guid, &P.Payload);
    const char *Names[] = {"d1", "d2", "refuser", "liar"};
    for (int I = 0; I < 4; ++I) {
      P.Drivers[I] = std::make_unique<TestDriver>(Names[I], 1);
      P.Drivers[I]->Manages = P.Guid;
      P.Drivers[I]->Install();
    }
    // The refuser's Stop fails, so EXCLUSIVE is denied after logging "Stop refuser 0".
    P.Drivers[2]->StopResult = EFI_DEVICE_ERROR;
    // The liar's Stop reports success but leaves its BY_DRIVER record, so EXCLUSIVE must still be
    // denied.
    P.Drivers[3]->StopKeepsOpen = true;
    // Live handles that carry other protocols and are not drivers; they serve as Plain and Other
    // agents and controllers.
    P.PlainHandle = NewHandle(kGuidA);
    P.OtherHandle = NewHandle(kGuidB);
    // Each setup open must succeed; ASSERT_EQ ends the whole test here, because later rows would
    // be checked against a wrong state.
    for (const Open &O : C.Before) {
      VOID *Interface;
      ASSERT_EQ(OpenProtocol(P.Controller, &P.Guid, &Interface, P.Of(O.Agent), P.Of(O.Controller),
                             O.Attributes),
                EFI_SUCCESS);
    }
    gDriverLog.clear();

    // Only the row named "a made-up handle" opens Bogus instead of the controller, and it expects
    // EFI_INVALID_PARAMETER.
    EFI_HANDLE Target = std::string(C.Name) == "a made-up handle" ? P.Of(Bogus) : P.Controller;
    // Preset to &P, which is neither the payload nor nullptr, so the check below can tell whether
    // the call wrote the pointer.
    VOID *Interface = &P; // must be overwritten
    EFI_STATUS Status = OpenProtocol(
        Target, C.AbsentProtocol ? &Absent : &P.Guid, C.NullInterfacePointer ? nullptr : &Interface,
        P.Of(C.Tried.Agent), P.Of(C.Tried.Controller), C.Tried.Attributes);
    EXPECT_EQ(Status, C.Expected);
    if (!C.NullInterfacePointer) {
      // Handed back also with ALREADY_STARTED and ACCESS_DENIED; cleared
      // on the other refusals (a bad attribute value is refused before).
      bool Found =
          Status == EFI_SUCCESS || Status == EFI_ALREADY_STARTED || Status == EFI_ACCESS_DENIED;
      // With TEST the pointer must stay &P. For example, "TEST with no interface pointer" has no
      // pointer to check, while "BY_DRIVER while another driver has it" returns ACCESS_DENIED and
      // must still hand back &P.Payload.
      bool Untouched = C.Tried.Attributes == kTest;
      EXPECT_EQ(Interface, Untouched ? (VOID *)&P : Found ? &P.Payload : nullptr);
    }
    // Turns the expected Who pairs into handles in the same oldest-first order that Opens returns,
    // then compares them with ==.
    std::vector<OpenInfo> Expected;
    for (const Record &R : C.After)
      Expected.push_back({P.Of(R.Agent), P.Of(R.Controller), R.Attributes, R.Count});
    EXPECT_EQ(Opens(P.Controller, P.Guid), Expected);
    EXPECT_EQ(gDriverLog, C.ExpectedLog);
  }
}

// HandleProtocol opens on behalf of the core image handle with BY_HANDLE, so two calls leave one
// record with Count 2. A missing GUID returns UNSUPPORTED and sets Interface to nullptr, and a
// null pointer is refused.
TEST_F(OpenProtocolTest, HandleProtocolCountsOpensOfTheCoreImage) {
  EFI_HANDLE Core = EnsureCoreImageHandle();
  int X = 0;
  EFI_HANDLE Handle = NewHandle(kGuidA, &X);
  VOID *Interface = nullptr;
  EXPECT_EQ(HandleProtocol(Handle, &kGuidA, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &X);
  EXPECT_EQ(HandleProtocol(Handle, &kGuidA, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Opens(Handle, kGuidA), (std::vector<OpenInfo>{{Core, nullptr, kByHandle, 2}}));
  EXPECT_EQ(HandleProtocol(Handle, &kGuidB, &Interface), EFI_UNSUPPORTED);
  EXPECT_EQ(Interface, nullptr);
  EXPECT_EQ(HandleProtocol(Handle, &kGuidA, nullptr), EFI_INVALID_PARAMETER);
  // CloseProtocol ends them all at once.
  EXPECT_EQ(CloseProtocol(Handle, &kGuidA, Core, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Opens(Handle, kGuidA), std::vector<OpenInfo>{});
}

TEST_F(OpenProtocolTest, CloseProtocolRemovesEveryOpenOfTheAgentForTheController) {
  int X = 0;
  EFI_HANDLE Handle = NewHandle(kGuidA, &X);
  EFI_HANDLE Agent = NewHandle(kGuidB);
  EFI_HANDLE Child = NewHandle(kGuidC);
  // Freed loses its only protocol at the next line, which is how this test gets a handle that is
  // no longer live.
  EFI_HANDLE Freed = NewHandle(kGuidC);
  ASSERT_EQ(UninstallProtocolInterface(Freed, &kGuidC, nullptr), EFI_SUCCESS);
  VOID *Interface;
  for (UINT32 Attributes : {kGet, kGet, kTest, kChild})
    ASSERT_EQ(OpenProtocol(Handle, &kGuidA, &Interface, Agent, Child, Attributes), EFI_SUCCESS);
  ASSERT_EQ(OpenProtocol(Handle, &kGuidA, &Interface, Agent, nullptr, kGet), EFI_SUCCESS);

  // The cases run in order on shared state, so RecordsLeft is cumulative. Only the two successes
  // remove records, first three and then one.
  struct Case {
    const char *Name;
    EFI_HANDLE Handle, Agent, Controller;
    const EFI_GUID *Guid;
    EFI_STATUS Expected;
    size_t RecordsLeft;
  } const Cases[] = {
      {"no GUID", Handle, Agent, Child, nullptr, EFI_INVALID_PARAMETER, 4},
      {"freed handle", Freed, Agent, Child, &kGuidA, EFI_INVALID_PARAMETER, 4},
      {"no agent", Handle, nullptr, Child, &kGuidA, EFI_INVALID_PARAMETER, 4},
      {"freed controller", Handle, Agent, Freed, &kGuidA, EFI_INVALID_PARAMETER, 4},
      {"protocol not on the handle", Handle, Agent, Child, &kGuidB, EFI_NOT_FOUND, 4},
      {"no open by that agent", Handle, Child, Child, &kGuidA, EFI_NOT_FOUND, 4},
      // All three records for (Agent, Child), whatever their attributes.
      {"the agent's opens for the child", Handle, Agent, Child, &kGuidA, EFI_SUCCESS, 1},
      {"nothing left for the child", Handle, Agent, Child, &kGuidA, EFI_NOT_FOUND, 1},
      {"the agent's open with no controller", Handle, Agent, nullptr, &kGuidA, EFI_SUCCESS, 0},
  };
  // "nothing left for the child" depends on the row before it having already closed all three of
  // Agent's records for Child.
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(CloseProtocol(C.Handle, C.Guid, C.Agent, C.Controller), C.Expected);
    EXPECT_EQ(Opens(Handle, kGuidA).size(), C.RecordsLeft);
  }
}

TEST_F(OpenProtocolTest, InformationAndProtocolListsAreBuffersForTheCaller) {
  EFI_HANDLE Handle = NewHandle(kGuidA);
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  // Preset to 99 so the checks can see the call setting it to 0.
  UINTN Count = 99;
  // No opens: success, a count of 0 and still a buffer to free.
  ASSERT_EQ(OpenProtocolInformation(Handle, &kGuidA, &Entries, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 0u);
  ASSERT_NE(Entries, nullptr);
  EXPECT_EQ(FreePool(Entries), EFI_SUCCESS);
  Count = 99;
  // For a protocol not on the handle the call fails, and it still resets Entries to nullptr and
  // Count to 0.
  EXPECT_EQ(OpenProtocolInformation(Handle, &kGuidB, &Entries, &Count), EFI_NOT_FOUND);
  EXPECT_EQ(Entries, nullptr);
  EXPECT_EQ(Count, 0u);
  EXPECT_EQ(OpenProtocolInformation((EFI_HANDLE)0x30, &kGuidA, &Entries, &Count), EFI_NOT_FOUND);
  // A null GUID is reported as NOT_FOUND, not INVALID_PARAMETER.
  EXPECT_EQ(OpenProtocolInformation(Handle, nullptr, &Entries, &Count), EFI_NOT_FOUND);
  EXPECT_EQ(OpenProtocolInformation(Handle, &kGuidA, nullptr, &Count), EFI_INVALID_PARAMETER);
  EXPECT_EQ(OpenProtocolInformation(Handle, &kGuidA, &Entries, nullptr), EFI_INVALID_PARAMETER);

  EFI_GUID **Guids = nullptr;
  UINTN GuidCount = 7;
  EXPECT_EQ(ProtocolsPerHandle(Handle, nullptr, &GuidCount), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ProtocolsPerHandle(Handle, &Guids, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ProtocolsPerHandle((EFI_HANDLE)0x30, &Guids, &GuidCount), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GuidCount, 0u);
  ASSERT_EQ(ProtocolsPerHandle(Handle, &Guids, &GuidCount), EFI_SUCCESS);
  ASSERT_EQ(GuidCount, 1u);
  // The list holds pointers to the handle's GUIDs, here only kGuidA; the caller frees the array
  // with FreePool.
  EXPECT_TRUE(CompareGuid(Guids[0], &kGuidA));
  EXPECT_EQ(FreePool(Guids), EFI_SUCCESS);
}

} // namespace
