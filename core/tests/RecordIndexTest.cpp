// The indexes of live records beside the core's lists: the index alone
// against a plain set, through growth and through long probe runs; the
// services that look callers' values up in them (handles, events,
// registrations, open records) against a set of what is live, with live,
// freed and made-up values; and indexes that cannot grow.
#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "core/Event.h"
#include "core/Memory.h"
#include "core/RecordIndex.h"
#include "core/tests/HandleTestSupport.h"

namespace {

using namespace handletest;

class RecordIndexTest : public HandleTest {};

// Hashes two bits of the address: every record lands in one of four long
// probe runs, which wrap past the end of the table, so that a removal has
// records behind it to move back (or to leave where they are).
struct CrowdedKey {
  typedef const VOID *Key;
  static UINT64 HashKey(Key Value) { return ((UINT64)(UINTN)Value >> 4) & 3; }
  static UINT64 HashRecord(const VOID *Record) { return HashKey(Record); }
  static BOOLEAN Matches(const VOID *Record, Key Value) { return Record == Value; }
};

// Random inserts, removals (of live and of already removed records) and
// lookups (of live, removed and never-inserted values), growing to Peak
// records and shrinking again, checked against std::set after every step.
// The records are never dereferenced: the values are made up.
template <typename Traits> void CheckAgainstSet(size_t Peak, uint32_t Seed) {
  auto Index = std::make_unique<RecordIndex<Traits>>();
  std::set<const VOID *> Live, Removed;
  std::vector<const VOID *> LiveOrder;
  std::mt19937 Random(Seed);
  auto Record = [](size_t N) { return (const VOID *)(0x100000 + 16 * N); };
  auto MadeUp = [](size_t N) { return (const VOID *)(0x100000 + 16 * N + 8); };
  size_t Next = 0;
  auto Pick = [&](const auto &Set) {
    auto It = Set.begin();
    std::advance(It, Random() % Set.size());
    return *It;
  };

  for (int Phase = 0; Phase < 2; ++Phase) {
    // Growing: mostly inserts; shrinking: mostly removals.
    while (Phase == 0 ? Live.size() < Peak : !Live.empty()) {
      unsigned Roll = Random() % 10;
      bool Insert = Phase == 0 ? Roll < 6 : Roll < 2;
      if (Insert) {
        ASSERT_TRUE(Index->Reserve());
        Index->Insert((VOID *)Record(Next));
        Live.insert(Record(Next));
        ++Next;
      } else if (Roll < 7 && !Live.empty()) {
        const VOID *Gone = Pick(Live);
        Index->Remove(Gone);
        Live.erase(Gone);
        Removed.insert(Gone);
      } else if (Roll < 8 && !Removed.empty()) {
        Index->Remove(Pick(Removed)); // not there: nothing changes
      } else {
        const VOID *Asked = Roll == 8 && !Live.empty()      ? Pick(Live)
                            : Roll == 9 && !Removed.empty() ? Pick(Removed)
                                                            : MadeUp(Random() % (Next + 1));
        ASSERT_EQ(Index->Contains(Asked) != FALSE, Live.count(Asked) != 0) << Asked;
      }
      ASSERT_EQ(Index->Count, Live.size());
    }
    for (const VOID *R : Live)
      ASSERT_EQ(Index->Find(R), R);
    for (const VOID *R : Removed)
      ASSERT_FALSE(Index->Contains(R));
  }
  EXPECT_GE(Index->Capacity, 2 * Peak); // it did grow into pool
  FreePool(Index->Slots);
}

TEST_F(RecordIndexTest, AgreesWithASetThroughGrowthAndLongProbeRuns) {
  CheckAgainstSet<AddressKey>(3000, 1);
  CheckAgainstSet<CrowdedKey>(700, 2);
}

// ---- The services against what is live ------------------------------------------------

// Values that never name a record: odd addresses (records are 8-byte
// aligned pool blocks), the middle of a live record, small numbers, the top
// of the address space.
std::vector<VOID *> MadeUpValues(const std::vector<VOID *> &Live) {
  std::vector<VOID *> Values = {(VOID *)1, (VOID *)0x10, (VOID *)0x50000001, (VOID *)~(UINTN)0xF,
                                nullptr};
  for (size_t I = 0; I < Live.size() && I < 8; ++I)
    Values.push_back((UINT8 *)Live[I] + 8);
  return Values;
}

VOID *PickFrom(std::mt19937 &Random, const std::vector<VOID *> &Values) {
  return Values.empty() ? nullptr : Values[Random() % Values.size()];
}

// Installs and uninstalls make handles live and dead (a freed handle's
// memory may come back as a new one); HandleProtocol answers for exactly
// the live ones, and the handle list keeps the order of creation.
TEST_F(RecordIndexTest, HandlesAreFoundExactlyWhileLive) {
  int X = 0;
  std::vector<VOID *> Live, Freed;
  std::mt19937 Random(3);
  for (int Step = 0; Step < 6000; ++Step) {
    unsigned Roll = Random() % 10;
    // Up to about 600 handles, then down again.
    bool Grow = Step < 3000 ? Roll < 5 : Roll < 2;
    if (Grow) {
      EFI_HANDLE Handle = nullptr;
      ASSERT_EQ(InstallProtocolInterface(&Handle, &kGuidA, EFI_NATIVE_INTERFACE, &X), EFI_SUCCESS);
      Live.push_back(Handle);
      std::erase(Freed, Handle);
    } else if (Roll < 7 && !Live.empty()) {
      size_t Victim = Random() % Live.size();
      ASSERT_EQ(UninstallProtocolInterface(Live[Victim], &kGuidA, &X), EFI_SUCCESS);
      Freed.push_back(Live[Victim]);
      Live.erase(Live.begin() + (ptrdiff_t)Victim);
    } else {
      std::vector<VOID *> MadeUp = MadeUpValues(Live);
      VOID *Asked = Roll == 7   ? PickFrom(Random, Live)
                    : Roll == 8 ? PickFrom(Random, Freed)
                                : PickFrom(Random, MadeUp);
      bool IsLive = std::find(Live.begin(), Live.end(), Asked) != Live.end();
      VOID *Interface = nullptr;
      ASSERT_EQ(HandleProtocol(Asked, &kGuidA, &Interface),
                IsLive ? EFI_SUCCESS : EFI_INVALID_PARAMETER)
          << Asked;
      // A dead value is refused by every service that takes a handle.
      if (!IsLive)
        ASSERT_EQ(UninstallProtocolInterface(Asked, &kGuidA, &X), EFI_INVALID_PARAMETER);
    }
    if (Step % 500 == 0)
      ASSERT_EQ(Handles(ByProtocol, &kGuidA), std::vector<EFI_HANDLE>(Live.begin(), Live.end()));
  }
}

// Events and the registrations made with them: SignalEvent, CheckEvent and
// CloseEvent answer for exactly the live events, LocateProtocol for exactly
// the live registrations (which go with their event).
TEST_F(RecordIndexTest, EventsAndRegistrationsAreFoundExactlyWhileLive) {
  std::map<VOID *, bool> Events;          // live event -> signalled
  std::map<VOID *, VOID *> Registrations; // live registration -> its event
  std::vector<VOID *> Closed, Dropped;
  std::mt19937 Random(4);
  auto Keys = [](const auto &Map) {
    std::vector<VOID *> Result;
    for (const auto &[Key, Value] : Map)
      Result.push_back(Key);
    return Result;
  };
  for (int Step = 0; Step < 6000; ++Step) {
    unsigned Roll = Random() % 12;
    bool Grow = Step < 3000 ? Roll < 4 : Roll < 1;
    std::vector<VOID *> LiveEvents = Keys(Events);
    if (Grow) {
      EFI_EVENT Event;
      ASSERT_EQ(CreateEvent(0, 0, nullptr, nullptr, &Event), EFI_SUCCESS);
      Events[Event] = false;
      std::erase(Closed, Event);
      std::erase(Dropped, Event);
    } else if (Roll < 5 && !LiveEvents.empty()) {
      VOID *Event = PickFrom(Random, LiveEvents);
      VOID *Registration;
      ASSERT_EQ(RegisterProtocolNotify(&kGuidB, Event, &Registration), EFI_SUCCESS);
      Registrations[Registration] = Event;
      std::erase(Dropped, Registration);
      std::erase(Closed, Registration);
    } else if (Roll < 7 && !LiveEvents.empty()) {
      VOID *Event = PickFrom(Random, LiveEvents);
      ASSERT_EQ(CloseEvent(Event), EFI_SUCCESS);
      Events.erase(Event);
      Closed.push_back(Event);
      std::erase_if(Registrations, [&](const auto &R) {
        if (R.second != Event)
          return false;
        Dropped.push_back(R.first);
        return true;
      });
    } else if (Roll < 10) {
      std::vector<VOID *> MadeUp = MadeUpValues(LiveEvents);
      VOID *Asked = Roll == 7   ? PickFrom(Random, LiveEvents)
                    : Roll == 8 ? PickFrom(Random, Closed)
                                : PickFrom(Random, MadeUp);
      auto It = Events.find(Asked);
      if (It == Events.end()) {
        ASSERT_EQ(SignalEvent(Asked), EFI_INVALID_PARAMETER) << Asked;
        ASSERT_EQ(CheckEvent(Asked), EFI_INVALID_PARAMETER) << Asked;
        ASSERT_EQ(CloseEvent(Asked), EFI_INVALID_PARAMETER) << Asked;
      } else if (Random() % 2 == 0) {
        ASSERT_EQ(SignalEvent(Asked), EFI_SUCCESS);
        It->second = true;
      } else {
        ASSERT_EQ(CheckEvent(Asked), It->second ? EFI_SUCCESS : EFI_NOT_READY);
        It->second = false;
      }
    } else {
      std::vector<VOID *> LiveRegistrations = Keys(Registrations);
      std::vector<VOID *> MadeUp = MadeUpValues(LiveRegistrations);
      VOID *Asked = Roll == 10          ? PickFrom(Random, LiveRegistrations)
                    : Random() % 2 == 0 ? PickFrom(Random, Dropped)
                                        : PickFrom(Random, MadeUp);
      VOID *Interface;
      EFI_STATUS Status = LocateProtocol(&kGuidB, Asked, &Interface);
      if (Asked == nullptr)
        ASSERT_EQ(Status, EFI_NOT_FOUND); // no registration: a search by GUID
      else
        ASSERT_EQ(Status, Registrations.count(Asked) != 0 ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER)
            << Asked;
    }
  }
}

// Opens by many agents of one interface: OpenProtocol counts an agent's
// repeated open in its one record, CloseProtocol takes exactly that
// agent's record, and the open list keeps the order of first opens.
TEST_F(RecordIndexTest, OpenRecordsFollowEachAgentsOpensAndCloses) {
  int X = 0;
  EFI_HANDLE Handle = NewHandle(kGuidA, &X);
  std::vector<EFI_HANDLE> Agents;
  for (int I = 0; I < 400; ++I)
    Agents.push_back(NewHandle(kGuidC));
  std::vector<OpenInfo> Model; // oldest first
  std::mt19937 Random(5);
  for (int Step = 0; Step < 5000; ++Step) {
    EFI_HANDLE Agent = Agents[Random() % Agents.size()];
    auto It = std::find_if(Model.begin(), Model.end(),
                           [&](const OpenInfo &Open) { return Open.Agent == Agent; });
    bool Open = Step < 2500 ? Random() % 3 != 0 : Random() % 3 == 0;
    if (Open) {
      VOID *Interface;
      ASSERT_EQ(
          OpenProtocol(Handle, &kGuidA, &Interface, Agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
          EFI_SUCCESS);
      if (It != Model.end())
        ++It->Count;
      else
        Model.push_back({Agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL, 1});
    } else {
      ASSERT_EQ(CloseProtocol(Handle, &kGuidA, Agent, nullptr),
                It != Model.end() ? EFI_SUCCESS : EFI_NOT_FOUND);
      if (It != Model.end())
        Model.erase(It);
    }
    if (Step % 250 == 0)
      ASSERT_EQ(Opens(Handle, kGuidA), Model);
  }
  ASSERT_EQ(Opens(Handle, kGuidA), Model);
}

// ---- An index that cannot grow ---------------------------------------------------------

// Takes every page and every pool block the core has, then gives back four
// blocks of each size up to 512 bytes: room for a record or two, none for
// an index's next table (a page or more).
class PoolStarver {
public:
  PoolStarver() {
    // Set aside first, while there are pages to carve them from.
    std::vector<VOID *> Reserved;
    for (UINTN Size = 8; Size <= 512; Size *= 2) {
      for (int Count = 0; Count < 4; ++Count) {
        VOID *Buffer;
        if (AllocatePool(EfiBootServicesData, Size, &Buffer) == EFI_SUCCESS)
          Reserved.push_back(Buffer);
      }
    }
    Hog = std::make_unique<MemoryHog>();
    for (VOID *Buffer : Reserved)
      FreePool(Buffer);
  }

private:
  std::unique_ptr<MemoryHog> Hog;
};

// Handles are added one by one with the pool starved: when one needs the
// handle index's next table the install is refused although its records
// would fit, every handle stays found and in order, and nothing is left
// half made; a removal (which needs no memory) makes room again, and with
// memory back the index grows.
TEST_F(RecordIndexTest, AHandleIndexThatCannotGrowRefusesTheNewHandleAndLosesNothing) {
  int X = 0;
  std::vector<EFI_HANDLE> Live = Handles(AllHandles);
  std::vector<EFI_HANDLE> Mine;
  for (bool Refused = false; !Refused;) {
    PoolStarver Starver;
    UINT64 Key = GetHandleDatabaseKey();
    EFI_HANDLE New = nullptr;
    EFI_STATUS Status = InstallProtocolInterface(&New, &kGuidA, EFI_NATIVE_INTERFACE, &X);
    if (Status == EFI_SUCCESS) {
      Mine.push_back(New);
      ASSERT_LT(Mine.size(), 10000u);
      continue;
    }
    Refused = true;
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(New, nullptr);
    EXPECT_EQ(GetHandleDatabaseKey(), Key);
    VOID *Records[2] = {AllocateZeroPool(sizeof(HandleRecord)),
                        AllocateZeroPool(sizeof(ProtocolInterfaceRecord))};
    EXPECT_NE(Records[0], nullptr);
    EXPECT_NE(Records[1], nullptr);
    for (VOID *R : Records)
      if (R != nullptr)
        FreePool(R);
    VOID *Interface;
    for (EFI_HANDLE Handle : Mine)
      ASSERT_EQ(HandleProtocol(Handle, &kGuidA, &Interface), EFI_SUCCESS);
    EXPECT_EQ(HandleProtocol((VOID *)0x10, &kGuidA, &Interface), EFI_INVALID_PARAMETER);
    ASSERT_FALSE(Mine.empty());
    EXPECT_EQ(UninstallProtocolInterface(Mine.back(), &kGuidA, &X), EFI_SUCCESS);
    Mine.pop_back();
    EXPECT_EQ(InstallProtocolInterface(&New, &kGuidA, EFI_NATIVE_INTERFACE, &X), EFI_SUCCESS);
    Mine.push_back(New);
  }
  EFI_HANDLE More = nullptr;
  EXPECT_EQ(InstallProtocolInterface(&More, &kGuidA, EFI_NATIVE_INTERFACE, &X), EFI_SUCCESS);
  Mine.push_back(More);
  Live.insert(Live.end(), Mine.begin(), Mine.end());
  EXPECT_EQ(Handles(AllHandles), Live);
}

// The event index grows with its lock released (the lock is above the
// level at which pool may be used). When it cannot, CreateEvent fails and
// every event stays as it was.
TEST_F(RecordIndexTest, AnEventIndexThatCannotGrowRefusesTheNewEventAndLosesNothing) {
  std::vector<EFI_EVENT> Live;
  for (bool Refused = false; !Refused;) {
    PoolStarver Starver;
    EFI_EVENT Event = (EFI_EVENT)0x1234;
    EFI_STATUS Status = CreateEvent(0, 0, nullptr, nullptr, &Event);
    if (Status == EFI_SUCCESS) {
      Live.push_back(Event);
      ASSERT_LT(Live.size(), 10000u);
      continue;
    }
    Refused = true;
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Event, (EFI_EVENT)0x1234);
    VOID *Record = AllocateZeroPool(sizeof(EventRecord));
    EXPECT_NE(Record, nullptr);
    if (Record != nullptr)
      FreePool(Record);
    for (EFI_EVENT E : Live)
      ASSERT_EQ(CheckEvent(E), EFI_NOT_READY);
    ASSERT_FALSE(Live.empty());
    EXPECT_EQ(CloseEvent(Live.back()), EFI_SUCCESS);
    Live.pop_back();
    EXPECT_EQ(CreateEvent(0, 0, nullptr, nullptr, &Event), EFI_SUCCESS);
    Live.push_back(Event);
  }
  EFI_EVENT More;
  EXPECT_EQ(CreateEvent(0, 0, nullptr, nullptr, &More), EFI_SUCCESS);
  Live.push_back(More);
  for (EFI_EVENT E : Live)
    EXPECT_EQ(SignalEvent(E), EFI_SUCCESS);
}

} // namespace
