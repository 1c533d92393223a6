// The performance log: gauges matched by handle, strings and identifier,
// periodic events, tokens named after identifiers, growth of the tables,
// the UCS-2 protocol, the earlier phase's import, and the gauges that
// start-up and the driver model record.
#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/Event.h"
#include "core/Handle.h"
#include "core/Memory.h"
#include "core/MemoryInternal.h"
#include "core/Performance.h"
#include "core/tests/CoreTestFixture.h"
#include "core/tests/HandleTestSupport.h"
#include "lib/support/List.h"
#include "lib/support/Memory.h"
#include "uefi/Guids.h"
#include "uefi/Protocol/LoadedImage.h"

namespace {

constexpr uint64_t kPage = 4096;

const VOID *FakeHandle(uintptr_t N) {
  return (const VOID *)(0x1000 + N * 0x10);
}

GaugeRecord *Gauge(UINTN Index) {
  GaugeRecord *Record = nullptr;
  EXPECT_EQ(GetGauge(Index, &Record), EFI_SUCCESS) << "record " << Index;
  return Record;
}

UINT32 Count() {
  return GaugeCount(&gGaugeLog);
}

UnicodeGaugeRecord *Mirror(UINTN Index) {
  return &gGaugeLog.UnicodeRecords[Index];
}

std::string Text(const CHAR8 *Field) {
  return std::string(Field, strnlen(Field, GAUGE_STRING_SIZE));
}

std::u16string Text(const CHAR16 *Field) {
  std::u16string Result;
  for (UINTN I = 0; I < GAUGE_STRING_SIZE && Field[I] != 0; ++I)
    Result += Field[I];
  return Result;
}

// Every record whose token is Token, oldest first.
std::vector<GaugeRecord *> WithToken(const std::string &Token) {
  std::vector<GaugeRecord *> Found;
  for (UINTN I = 0; I < Count(); ++I) {
    if (Text(Gauge(I)->Token) == Token)
      Found.push_back(Gauge(I));
  }
  return Found;
}

class PerformanceTest : public coretest::CoreTest {
protected:
  // The core up to the log's set-up: an empty log unless the board hands
  // gauges over.
  void StartLog() { StartCore(STARTUP_STEP_PERFORMANCE_LOG); }
  // Fills the log up to its first capacity with gauges "Old" at 1000 + N.
  void FillLog() {
    for (UINT32 I = Count(); I < GAUGE_LOG_INITIAL_CAPACITY; ++I)
      ASSERT_EQ(StartGaugeEx(FakeHandle(I), "Old", "M", 1000 + I, 0), EFI_SUCCESS);
  }
  // A handle with a loaded image that names no debug file.
  EFI_HANDLE InstallImage() {
    Image.ImageBase = ImageBytes.data();
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(InstallProtocolInterface(&Handle, &gEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE,
                                       &Image),
              EFI_SUCCESS);
    return Handle;
  }
  std::vector<uint8_t> ImageBytes = std::vector<uint8_t>(256, 0);
  EFI_LOADED_IMAGE_PROTOCOL Image = {};
};

// A memory-map-change listener that, once armed, starts one gauge of its
// own: every page allocation signals the group, and its notification runs
// inside the allocation when the caller is below TPL_CALLBACK.
struct NestedGauge {
  bool Armed = false;
  int Starts = 0;
  EFI_STATUS Status = EFI_NOT_STARTED;

  static void EFIAPI Notify(EFI_EVENT, VOID *Context) {
    NestedGauge *Self = (NestedGauge *)Context;
    if (!Self->Armed)
      return;
    Self->Armed = false;
    ++Self->Starts;
    Self->Status = StartGaugeEx(FakeHandle(7777), "Nested", "M", 7, 0);
  }
  void Listen() {
    EFI_EVENT Event = nullptr;
    ASSERT_EQ(CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, this,
                            &gEfiEventMemoryMapChangeGuid, &Event),
              EFI_SUCCESS);
  }
};

// The bytes a pool block of Size takes from its pool.
UINTN PoolBlockBytes(UINTN Size) {
  return ((Size + 7) & ~(UINTN)7) + POOL_OVERHEAD;
}

UINTN GaugeTablesBytes(UINTN Capacity) {
  return PoolBlockBytes(sizeof(GAUGE_DATA_HEADER) + Capacity * sizeof(GaugeRecord)) +
         PoolBlockBytes(Capacity * sizeof(UnicodeGaugeRecord)) +
         PoolBlockBytes(Capacity * sizeof(GaugeDurationStats));
}

TEST_F(PerformanceTest, SetUpInstallsTheThreeProtocolsOnOneHandle) {
  StartLog();
  ASSERT_NE(gPerformanceHandle, nullptr);
  PERFORMANCE_PROTOCOL *Perf = nullptr;
  PERFORMANCE_EX_PROTOCOL *PerfEx = nullptr;
  UNICODE_PERFORMANCE_PROTOCOL *Unicode = nullptr;
  ASSERT_EQ(HandleProtocol(gPerformanceHandle, &gPerformanceProtocolGuid, (VOID **)&Perf),
            EFI_SUCCESS);
  ASSERT_EQ(HandleProtocol(gPerformanceHandle, &gPerformanceExProtocolGuid, (VOID **)&PerfEx),
            EFI_SUCCESS);
  ASSERT_EQ(HandleProtocol(gPerformanceHandle, &gUnicodePerformanceProtocolGuid, (VOID **)&Unicode),
            EFI_SUCCESS);
  EXPECT_EQ(gGaugeLog.Capacity, GAUGE_LOG_INITIAL_CAPACITY);
  EXPECT_EQ(Count(), 0U);

  // All three reach the one log.
  EXPECT_EQ(Perf->StartGauge(FakeHandle(1), "A", "Mod", 100), EFI_SUCCESS);
  EXPECT_EQ(PerfEx->StartGaugeEx(FakeHandle(2), "B", "Mod", 200, 0x40), EFI_SUCCESS);
  EXPECT_EQ(Unicode->StartUnicodeGauge(Unicode, FakeHandle(3), u"C", u"Mod", 300), EFI_SUCCESS);
  EXPECT_EQ(PerfEx->EndGaugeEx(FakeHandle(2), "B", "Mod", 250, 0x41), EFI_SUCCESS);
  EXPECT_EQ(Perf->EndGauge(FakeHandle(1), "A", "Mod", 150), EFI_SUCCESS);
  GaugeRecord *Record = nullptr;
  ASSERT_EQ(Perf->GetGauge(1, &Record), EFI_SUCCESS);
  EXPECT_EQ(Text(Record->Token), "B");
  EXPECT_EQ(Record->Identifier, 0x40U);
  EXPECT_EQ(Record->EndTimeStamp, 250U);
  ASSERT_EQ(PerfEx->GetGaugeEx(2, &Record), EFI_SUCCESS);
  EXPECT_EQ(Text(Record->Token), "C");
  EXPECT_EQ(Gauge(0)->EndTimeStamp, 150U);
}

TEST_F(PerformanceTest, BeforeSetUpGaugesAreRefusedAndNothingIsKept) {
  StartCore(STARTUP_STEP_MEMORY);
  EXPECT_EQ(StartGaugeEx(FakeHandle(1), "A", nullptr, 0, 0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(EndGaugeEx(FakeHandle(1), "A", nullptr, 0, 0), EFI_NOT_FOUND);
  GaugeRecord *Record = nullptr;
  EXPECT_EQ(GetGauge(0, &Record), EFI_NOT_FOUND);
  EXPECT_EQ(GetUnicodeGauge(nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
}

// Start with one set of arguments, end with another: which ends close the
// gauge. Each case has a handle of its own, so the cases share one log.
TEST_F(PerformanceTest, AnEndClosesTheGaugeItMatches) {
  StartLog();
  const std::string Long = std::string(31, 'x');
  struct Case {
    const char *Name;
    const CHAR8 *StartToken, *StartModule;
    UINT32 StartId;
    const CHAR8 *EndToken, *EndModule;
    UINT32 EndId;
    bool OtherHandle;
    EFI_STATUS Expected;
  };
  const std::string LongA = Long + "-tail-a", LongB = Long + "-tail-b";
  const Case Cases[] = {
      {"identifier in the started block of 16", "T", "M", 0x20, "T", "M", 0x21, false, EFI_SUCCESS},
      {"identifier at the end of the block", "T", "M", 0x20, "T", "M", 0x2F, false, EFI_SUCCESS},
      {"identifier of the next block", "T", "M", 0x20, "T", "M", 0x30, false, EFI_NOT_FOUND},
      {"started with low bits set", "T", "M", 0x21, "T", "M", 0x21, false, EFI_NOT_FOUND},
      {"NULL strings are empty ones", nullptr, nullptr, 0, "", "", 0, false, EFI_SUCCESS},
      {"strings compared over 31 characters", LongA.c_str(), "M", 0, LongB.c_str(), "M", 0, false,
       EFI_SUCCESS},
      {"tokens that differ", "Token", "M", 0, "Tokem", "M", 0, false, EFI_NOT_FOUND},
      {"modules that differ", "T", "M", 0, "T", "N", 0, false, EFI_NOT_FOUND},
      {"another handle", "T", "M", 0, "T", "M", 0, true, EFI_NOT_FOUND},
  };
  for (uintptr_t I = 0; I < ARRAY_SIZE(Cases); ++I) {
    const Case &C = Cases[I];
    SCOPED_TRACE(C.Name);
    UINT32 Index = Count();
    ASSERT_EQ(StartGaugeEx(FakeHandle(I), C.StartToken, C.StartModule, 100, C.StartId),
              EFI_SUCCESS);
    EXPECT_EQ(
        EndGaugeEx(FakeHandle(C.OtherHandle ? 100 + I : I), C.EndToken, C.EndModule, 250, C.EndId),
        C.Expected);
    EXPECT_EQ(Count(), Index + 1);
    EXPECT_EQ(Gauge(Index)->EndTimeStamp, C.Expected == EFI_SUCCESS ? 250U : 0U);
    EXPECT_EQ(Mirror(Index)->EndTimeStamp, C.Expected == EFI_SUCCESS ? 250U : 0U);
  }
}

TEST_F(PerformanceTest, AnEndClosesTheNewestOpenGaugeAndNoClosedOne) {
  StartLog();
  ASSERT_EQ(StartGaugeEx(FakeHandle(1), "T", "M", 10, 0), EFI_SUCCESS);
  ASSERT_EQ(StartGaugeEx(FakeHandle(1), "T", "M", 20, 0), EFI_SUCCESS);
  EXPECT_EQ(FindGaugeRecord(FakeHandle(1), "T", "M", 0), 1U);
  EXPECT_EQ(EndGaugeEx(FakeHandle(1), "T", "M", 30, 0), EFI_SUCCESS);
  EXPECT_EQ(Gauge(1)->EndTimeStamp, 30U);
  EXPECT_EQ(Gauge(0)->EndTimeStamp, 0U);
  EXPECT_EQ(EndGaugeEx(FakeHandle(1), "T", "M", 40, 0), EFI_SUCCESS);
  EXPECT_EQ(Gauge(0)->EndTimeStamp, 40U);
  EXPECT_EQ(FindGaugeRecord(FakeHandle(1), "T", "M", 0), 2U);
  EXPECT_EQ(EndGaugeEx(FakeHandle(1), "T", "M", 50, 0), EFI_NOT_FOUND);
  EXPECT_EQ(Gauge(1)->EndTimeStamp, 30U);
}

// A gauge known only by its identifier takes the identifier's low 16 bits,
// in four hex digits, as its token when it ends.
TEST_F(PerformanceTest, AnUnnamedGaugeIsNamedAfterItsEndingIdentifier) {
  StartLog();
  struct Case {
    const CHAR8 *Token, *Module;
    UINT32 StartId, EndId;
    const char *Expected;
  };
  const Case Cases[] = {
      {nullptr, nullptr, 0x1230, 0x1234, "1234"},
      {"", "", 0xABCDEF00, 0xABCDEF0A, "EF0A"},
      {"x", nullptr, 0x1230, 0x1234, "x"},
      {nullptr, "m", 0x1230, 0x1234, ""},
      {nullptr, nullptr, 0, 0, ""},
  };
  for (uintptr_t I = 0; I < ARRAY_SIZE(Cases); ++I) {
    const Case &C = Cases[I];
    SCOPED_TRACE(C.Expected);
    UINT32 Index = Count();
    ASSERT_EQ(StartGaugeEx(FakeHandle(I), C.Token, C.Module, 1, C.StartId), EFI_SUCCESS);
    ASSERT_EQ(EndGaugeEx(FakeHandle(I), C.Token, C.Module, 2, C.EndId), EFI_SUCCESS);
    EXPECT_EQ(Text(Gauge(Index)->Token), C.Expected);
    EXPECT_EQ(Gauge(Index)->Identifier, C.StartId);
  }
}

TEST_F(PerformanceTest, APeriodicEventKeepsOneOpenRecordWithItsStatistics) {
  StartLog();
  const struct { UINT64 Start, End; } Periods[] = {{100, 150}, {300, 400}, {600, 620}};
  for (const auto &P : Periods) {
    ASSERT_EQ(StartGaugeEx(FakeHandle(1), "Tick", "PeriodicEvent", P.Start, 0), EFI_SUCCESS);
    ASSERT_EQ(EndGaugeEx(FakeHandle(1), "Tick", "PeriodicEvent", P.End, 0), EFI_SUCCESS);
  }
  ASSERT_EQ(Count(), 1U);
  EXPECT_EQ(Gauge(0)->StartTimeStamp, 600U);
  EXPECT_EQ(Gauge(0)->EndTimeStamp, 0U); // open for the next period
  EXPECT_EQ(Mirror(0)->EndTimeStamp, 620U);
  EXPECT_EQ(gGaugeLog.Stats[0].Count, 3U);
  EXPECT_EQ(gGaugeLog.Stats[0].TotalDuration, 50U + 100U + 20U);
  EXPECT_EQ(gGaugeLog.Stats[0].MaxDuration, 100U);

  // Any other module makes a record per start.
  ASSERT_EQ(StartGaugeEx(FakeHandle(1), "Tick", "Once", 700, 0), EFI_SUCCESS);
  ASSERT_EQ(EndGaugeEx(FakeHandle(1), "Tick", "Once", 710, 0), EFI_SUCCESS);
  ASSERT_EQ(StartGaugeEx(FakeHandle(1), "Tick", "Once", 720, 0), EFI_SUCCESS);
  EXPECT_EQ(Count(), 3U);
}

TEST_F(PerformanceTest, GetGaugeWalksTheRecordsAndRefusesKeysBeyondThem) {
  StartLog();
  ASSERT_EQ(StartGaugeEx(FakeHandle(1), "A", nullptr, 0, 0), EFI_SUCCESS);
  ASSERT_EQ(StartGaugeEx(FakeHandle(2), "B", nullptr, 0, 0), EFI_SUCCESS);
  GaugeRecord *Record = nullptr;
  EXPECT_EQ(GetGauge(0, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(GetGauge(1, &Record), EFI_SUCCESS);
  EXPECT_EQ(Record, GaugeRecords(&gGaugeLog) + 1);
  EXPECT_EQ(Record->Handle, (UINT64)(uintptr_t)FakeHandle(2));
  Record = nullptr;
  EXPECT_EQ(GetGauge(2, &Record), EFI_NOT_FOUND);
  EXPECT_EQ(GetGauge(3, &Record), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Record, nullptr);
}

TEST_F(PerformanceTest, The865thRecordDoublesTheTablesAndKeepsTheEarlierRecords) {
  StartLog();
  for (UINT32 I = 0; I < GAUGE_LOG_INITIAL_CAPACITY; ++I)
    ASSERT_EQ(StartGaugeEx(FakeHandle(I), "Old", "M", 1000 + I, 0), EFI_SUCCESS);
  ASSERT_EQ(EndGaugeEx(FakeHandle(5), "Old", "M", 2000, 0), EFI_SUCCESS);
  ASSERT_EQ(gGaugeLog.Capacity, GAUGE_LOG_INITIAL_CAPACITY);

  ASSERT_EQ(StartGaugeEx(FakeHandle(9999), "New", "M", 3000, 0), EFI_SUCCESS);
  EXPECT_EQ(gGaugeLog.Capacity, 2 * GAUGE_LOG_INITIAL_CAPACITY);
  ASSERT_EQ(Count(), GAUGE_LOG_INITIAL_CAPACITY + 1);
  for (UINT32 I : {0U, 5U, GAUGE_LOG_INITIAL_CAPACITY - 1}) {
    SCOPED_TRACE(I);
    EXPECT_EQ(Gauge(I)->Handle, (UINT64)(uintptr_t)FakeHandle(I));
    EXPECT_EQ(Text(Gauge(I)->Token), "Old");
    EXPECT_EQ(Gauge(I)->StartTimeStamp, 1000U + I);
    EXPECT_EQ(Text(Mirror(I)->Module), u"M");
  }
  EXPECT_EQ(gGaugeLog.Stats[5].Count, 1U);
  EXPECT_EQ(Mirror(5)->EndTimeStamp, 2000U);
  EXPECT_EQ(Text(Mirror(GAUGE_LOG_INITIAL_CAPACITY)->Token), u"New");
  // The new halves start empty and work as the old ones.
  EXPECT_EQ(gGaugeLog.Stats[GAUGE_LOG_INITIAL_CAPACITY].Count, 0U);
  EXPECT_EQ(EndGaugeEx(FakeHandle(9999), "New", "M", 3500, 0), EFI_SUCCESS);
  EXPECT_EQ(gGaugeLog.Stats[GAUGE_LOG_INITIAL_CAPACITY].TotalDuration, 500U);
}

// Growing the tables allocates pages, and a notification of the memory-map
// change may start a gauge of its own while the outer start is growing
// them: both gauges are kept, and the log ends with one set of tables of
// the doubled capacity (nothing leaked, nothing freed twice).
TEST_F(PerformanceTest, AGaugeStartedWhileTheTablesGrowIsKept) {
  StartLog();
  FillLog();
  NestedGauge Nested;
  Nested.Listen();
  UINTN UsedBefore = LookupPoolHead(EfiBootServicesData)->Used;

  Nested.Armed = true;
  ASSERT_EQ(StartGaugeEx(FakeHandle(9999), "Outer", "M", 3000, 0), EFI_SUCCESS);
  ASSERT_EQ(Nested.Starts, 1);
  EXPECT_EQ(Nested.Status, EFI_SUCCESS);
  EXPECT_EQ(gGaugeLog.Capacity, 2 * GAUGE_LOG_INITIAL_CAPACITY);
  EXPECT_EQ(Count(), GAUGE_LOG_INITIAL_CAPACITY + 2);
  ASSERT_EQ(WithToken("Outer").size(), 1u);
  ASSERT_EQ(WithToken("Nested").size(), 1u);
  EXPECT_EQ(WithToken("Outer")[0]->StartTimeStamp, 3000u);
  EXPECT_EQ(WithToken("Nested")[0]->StartTimeStamp, 7u);
  EXPECT_EQ(WithToken("Old").size(), GAUGE_LOG_INITIAL_CAPACITY);
  for (UINT32 I = 0; I < Count(); ++I) {
    SCOPED_TRACE(I);
    std::string Token = Text(Gauge(I)->Token);
    EXPECT_EQ(Text(Mirror(I)->Token), std::u16string(Token.begin(), Token.end()));
    EXPECT_EQ(Mirror(I)->StartTimeStamp, Gauge(I)->StartTimeStamp);
  }
  EXPECT_EQ(LookupPoolHead(EfiBootServicesData)->Used - UsedBefore,
            GaugeTablesBytes(2 * GAUGE_LOG_INITIAL_CAPACITY) -
                GaugeTablesBytes(GAUGE_LOG_INITIAL_CAPACITY));
  // Both close as any gauge does.
  EXPECT_EQ(EndGaugeEx(FakeHandle(9999), "Outer", "M", 3500, 0), EFI_SUCCESS);
  EXPECT_EQ(EndGaugeEx(FakeHandle(7777), "Nested", "M", 9, 0), EFI_SUCCESS);
}

// With the pool unable to grow every table, a start fails and the log is
// as it was; once memory is back the same start succeeds.
TEST_F(PerformanceTest, AFullLogThatCannotGrowRefusesTheNewRecord) {
  StartLog();
  for (UINT32 I = 0; I < GAUGE_LOG_INITIAL_CAPACITY; ++I)
    ASSERT_EQ(StartGaugeEx(FakeHandle(I), "Old", nullptr, 1 + I, 0), EFI_SUCCESS);

  std::vector<EFI_PHYSICAL_ADDRESS> Taken;
  for (EFI_PHYSICAL_ADDRESS Page;
       AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Page) == EFI_SUCCESS;)
    Taken.push_back(Page);
  // Room for the gauge table's growth (41 pages) but not the UCS-2 table's
  // (85 pages): a run of 60 neighbouring pages given back.
  std::sort(Taken.begin(), Taken.end());
  size_t Run = 0;
  for (size_t I = 1; I < Taken.size() && Run == 0; ++I) {
    if (I >= 60 && Taken[I] - Taken[I - 59] == 59 * kPage)
      Run = I - 59;
  }
  ASSERT_GT(Taken.size(), 200U);
  for (size_t I = Run; I < Run + 60; ++I)
    ASSERT_EQ(FreePages(Taken[I], 1), EFI_SUCCESS);
  Taken.erase(Taken.begin() + Run, Taken.begin() + Run + 60);

  EXPECT_EQ(StartGaugeEx(FakeHandle(9999), "New", nullptr, 5000, 0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gGaugeLog.Capacity, GAUGE_LOG_INITIAL_CAPACITY);
  EXPECT_EQ(Count(), GAUGE_LOG_INITIAL_CAPACITY);
  EXPECT_EQ(FindGaugeRecord(FakeHandle(9999), "New", nullptr, 0), GAUGE_LOG_INITIAL_CAPACITY);
  EXPECT_EQ(Gauge(GAUGE_LOG_INITIAL_CAPACITY - 1)->StartTimeStamp, GAUGE_LOG_INITIAL_CAPACITY);
  EXPECT_EQ(Text(Mirror(GAUGE_LOG_INITIAL_CAPACITY - 1)->Token), u"Old");

  for (EFI_PHYSICAL_ADDRESS Page : Taken)
    ASSERT_EQ(FreePages(Page, 1), EFI_SUCCESS);
  EXPECT_EQ(StartGaugeEx(FakeHandle(9999), "New", nullptr, 5000, 0), EFI_SUCCESS);
  EXPECT_EQ(gGaugeLog.Capacity, 2 * GAUGE_LOG_INITIAL_CAPACITY);
  EXPECT_EQ(Count(), GAUGE_LOG_INITIAL_CAPACITY + 1);
  EXPECT_EQ(Gauge(0)->StartTimeStamp, 1U);
  EXPECT_EQ(Text(Mirror(0)->Token), u"Old");
}

// The UCS-2 mirror: the strings as the ASCII record holds them, the shell
// mark, and driver-support gauges left out of it.
TEST_F(PerformanceTest, TheUnicodeMirrorFollowsEachStart) {
  StartLog();
  ASSERT_EQ(StartGaugeEx(FakeHandle(1), "SHELL", "Mod", 10, 0), EFI_SUCCESS);
  ASSERT_EQ(StartGaugeEx(FakeHandle(2), "SHELLX", nullptr, 20, 0), EFI_SUCCESS);
  ASSERT_EQ(StartGaugeEx(FakeHandle(3), "DB:Support:", "Mod", 30, 0), EFI_SUCCESS);
  ASSERT_EQ(EndGaugeEx(FakeHandle(3), "DB:Support:", "Mod", 35, 0), EFI_SUCCESS);

  EXPECT_EQ(Mirror(0)->Handle, (UINT64)(uintptr_t)FakeHandle(1));
  EXPECT_EQ(Text(Mirror(0)->Token), u"SHELL");
  EXPECT_EQ(Text(Mirror(0)->Module), u"Mod");
  EXPECT_EQ(Mirror(0)->StartTimeStamp, 10U);
  EXPECT_EQ(Mirror(0)->IsShell, 1);
  EXPECT_EQ(Mirror(1)->IsShell, 0);
  // The driver-support record exists in ASCII only; its mirror has just
  // the end stamp.
  EXPECT_EQ(Text(Gauge(2)->Token), "DB:Support:");
  EXPECT_EQ(Mirror(2)->Handle, 0U);
  EXPECT_EQ(Text(Mirror(2)->Token), u"");
  EXPECT_EQ(Mirror(2)->StartTimeStamp, 0U);
  EXPECT_EQ(Mirror(2)->EndTimeStamp, 35U);
  // Token strings longer than 31 characters are cut in both.
  const std::string Long(40, 'L');
  ASSERT_EQ(StartGaugeEx(FakeHandle(4), Long.c_str(), nullptr, 40, 0), EFI_SUCCESS);
  EXPECT_EQ(Text(Gauge(3)->Token), Long.substr(0, 31));
  EXPECT_EQ(Text(Mirror(3)->Token), std::u16string(31, u'L'));
}

TEST_F(PerformanceTest, UnicodeGaugesTakeAtMost15CharactersNarrowedToTheirLowByte) {
  StartLog();
  struct Case {
    const CHAR16 *Token, *Module;
    EFI_STATUS Expected;
  };
  const Case Cases[] = {
      {u"123456789012345", u"Mod", EFI_SUCCESS},
      {u"1234567890123456", u"Mod", EFI_INVALID_PARAMETER},
      {u"Tok", u"1234567890123456", EFI_INVALID_PARAMETER},
      {nullptr, nullptr, EFI_SUCCESS},
  };
  for (uintptr_t I = 0; I < ARRAY_SIZE(Cases); ++I) {
    const Case &C = Cases[I];
    SCOPED_TRACE(I);
    UINT32 Before = Count();
    EXPECT_EQ(StartUnicodeGauge(nullptr, FakeHandle(I), C.Token, C.Module, 5), C.Expected);
    EXPECT_EQ(EndUnicodeGauge(nullptr, FakeHandle(I), C.Token, C.Module, 6),
              C.Expected == EFI_SUCCESS ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
    EXPECT_EQ(Count(), Before + (C.Expected == EFI_SUCCESS ? 1 : 0));
  }
  EXPECT_EQ(Text(Gauge(0)->Token), "123456789012345");
  EXPECT_EQ(Gauge(0)->EndTimeStamp, 6U);

  // U+0141 keeps its low byte, 0x41.
  ASSERT_EQ(StartUnicodeGauge(nullptr, FakeHandle(50), u"\u0141bc", u"M", 7), EFI_SUCCESS);
  EXPECT_EQ(Text(Gauge(Count() - 1)->Token), "Abc");
  EXPECT_EQ(Text(Mirror(Count() - 1)->Token), u"Abc");
}

// GetUnicodeGauge walks the mirror: records with nothing to find them by
// are passed over, a NULL string matches only an empty one, and only a
// record of the table other than the last continues a walk.
TEST_F(PerformanceTest, GetUnicodeGaugeFindsTheNextMatchingRecord) {
  StartLog();
  EFI_HANDLE ImageHandle = InstallImage();
  ASSERT_NE(ImageHandle, nullptr);
  const VOID *Other = FakeHandle(2);

  ASSERT_EQ(StartGaugeEx(ImageHandle, "Load", "Mod", 1, 0), EFI_SUCCESS);   // 0
  ASSERT_EQ(StartGaugeEx(Other, "DB:Support:", "Mod", 2, 0), EFI_SUCCESS);  // 1: no mirror
  ASSERT_EQ(StartGaugeEx(ImageHandle, "Load", nullptr, 3, 0), EFI_SUCCESS); // 2
  ASSERT_EQ(StartGaugeEx(nullptr, "Alone", nullptr, 4, 0), EFI_SUCCESS);    // 3
  ASSERT_EQ(StartGaugeEx(Other, "Load", "Mod", 5, 0), EFI_SUCCESS);         // 4

  auto Walk = [](const VOID *Handle, const CHAR16 *Token, const CHAR16 *Module) {
    std::vector<UINTN> Found;
    for (UnicodeGaugeRecord *R = GetUnicodeGauge(nullptr, Handle, Token, Module, nullptr);
         R != nullptr; R = GetUnicodeGauge(nullptr, Handle, Token, Module, R))
      Found.push_back((UINTN)(R - gGaugeLog.UnicodeRecords));
    return Found;
  };
  EXPECT_EQ(Walk(nullptr, nullptr, nullptr), (std::vector<UINTN>{0, 2, 3, 4}));
  EXPECT_EQ(Walk(ImageHandle, u"Load", u"Mod"), (std::vector<UINTN>{0}));
  EXPECT_EQ(Walk(ImageHandle, u"Load", nullptr), (std::vector<UINTN>{2}));
  EXPECT_EQ(Walk(nullptr, u"Alone", nullptr), (std::vector<UINTN>{3}));
  EXPECT_EQ(Walk(Other, u"Load", u"Mod"), (std::vector<UINTN>{4}));
  EXPECT_EQ(Walk(Other, u"Load", u"Other"), (std::vector<UINTN>{}));

  // A record with a handle gets a module name (a single space while the
  // image names no debug file); one without keeps none.
  EXPECT_STREQ(Mirror(0)->ModuleName, " ");
  EXPECT_STREQ(Mirror(4)->ModuleName, " ");
  EXPECT_STREQ(Mirror(3)->ModuleName, "");

  UnicodeGaugeRecord Outside = *Mirror(0);
  EXPECT_EQ(GetUnicodeGauge(nullptr, nullptr, nullptr, nullptr, &Outside), nullptr);
  auto *Misaligned = (UnicodeGaugeRecord *)((uint8_t *)Mirror(0) + 8);
  EXPECT_EQ(GetUnicodeGauge(nullptr, nullptr, nullptr, nullptr, Misaligned), nullptr);
  EXPECT_EQ(GetUnicodeGauge(nullptr, nullptr, nullptr, nullptr, Mirror(4)), nullptr);
}

// Naming a record's module asks the handle database, whose first open of
// the image by the core allocates; a memory-map-change notification that
// starts a gauge in a full log then moves the tables. The record returned
// is the one in the tables as they stand when the call returns.
TEST_F(PerformanceTest, GetUnicodeGaugeReturnsTheRecordInTheTablesAfterItsCalls) {
  StartLog();
  EFI_HANDLE ImageHandle = InstallImage();
  ASSERT_NE(ImageHandle, nullptr);
  ASSERT_EQ(StartGaugeEx(ImageHandle, "Load", nullptr, 1, 0), EFI_SUCCESS);
  FillLog();
  NestedGauge Nested;
  Nested.Listen();
  // No free block left of the open record's size: that open takes a page.
  PoolHead *Head = LookupPoolHead(EfiBootServicesData);
  UINTN Class = PoolBlockBytes(sizeof(OpenProtocolRecord)) / POOL_CLASS_UNIT;
  while (!IsListEmpty(&Head->FreeList[Class])) {
    VOID *Taken = nullptr;
    ASSERT_EQ(AllocatePool(EfiBootServicesData, sizeof(OpenProtocolRecord), &Taken), EFI_SUCCESS);
  }

  Nested.Armed = true;
  UnicodeGaugeRecord *Found = GetUnicodeGauge(nullptr, ImageHandle, u"Load", nullptr, nullptr);
  ASSERT_EQ(Nested.Starts, 1) << "the notification ran inside the call";
  EXPECT_EQ(gGaugeLog.Capacity, 2 * GAUGE_LOG_INITIAL_CAPACITY);
  ASSERT_EQ(Found, Mirror(0));
  EXPECT_STREQ(Found->ModuleName, " ");
  EXPECT_EQ(Text(Found->Token), u"Load");
}

TEST(PerformanceModuleName, TheFileNameBetweenTheLastBackslashAndTheLastDot) {
  const struct {
    const char *DebugName, *Expected;
  } Cases[] = {
      {"c:\\build\\Foo.Bar.pdb", "Foo.Bar"},
      {"Foo.pdb", "Foo"},
      {"c:\\dir.d\\NoExtension", ""},
      {"NoExtension", ""},
      {"c:\\build\\.pdb", ""},
      {"c:\\b\\ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456.pdb", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0"},
  };
  for (const auto &C : Cases) {
    CHAR8 Name[28];
    memset(Name, 0x55, sizeof Name);
    ModuleNameFromDebugName(C.DebugName, Name);
    EXPECT_STREQ(Name, C.Expected) << C.DebugName;
  }
}

// ---- The earlier phase's gauges ---------------------------------------------------------

struct PeiGauge {
  UINT64 Handle;
  std::string Token, Module; // raw field bytes: 8 characters leave no NUL
  UINT64 Start, End;
};

// The data of a PERFORMANCE_PROTOCOL_GUID HOB with Claimed as its count.
std::vector<uint8_t> GaugeHobData(const std::vector<PeiGauge> &Gauges, UINT32 Claimed) {
  std::vector<uint8_t> Data(sizeof(PEI_PERFORMANCE_LOG_HEADER) +
                            Gauges.size() * sizeof(PEI_PERFORMANCE_LOG_ENTRY));
  memcpy(Data.data(), &Claimed, sizeof Claimed);
  for (size_t I = 0; I < Gauges.size(); ++I) {
    PEI_PERFORMANCE_LOG_ENTRY Entry = {};
    Entry.Handle = Gauges[I].Handle;
    memcpy(Entry.Token, Gauges[I].Token.data(), std::min<size_t>(8, Gauges[I].Token.size()));
    memcpy(Entry.Module, Gauges[I].Module.data(), std::min<size_t>(8, Gauges[I].Module.size()));
    Entry.StartTimeStamp = Gauges[I].Start;
    Entry.EndTimeStamp = Gauges[I].End;
    memcpy(Data.data() + sizeof(PEI_PERFORMANCE_LOG_HEADER) + I * sizeof Entry, &Entry,
           sizeof Entry);
  }
  return Data;
}

std::vector<uint8_t> IdentifierHobData(const std::vector<UINT32> &Identifiers) {
  std::vector<uint8_t> Data(Identifiers.size() * sizeof(UINT32));
  if (!Identifiers.empty())
    memcpy(Data.data(), Identifiers.data(), Data.size());
  return Data;
}

constexpr EFI_GUID kModuleFileGuid = {
    0x9a8b7c6d, 0x1234, 0x4321, {0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88}};

// Start-up imports the HOBs' gauges: strings within their 8 bytes, stamps
// less the time base unless below it, identifiers, the module's file GUID;
// STARTUP_STEP_PEI_DXE_GAUGES then ends the earlier phase's open "PEI" gauge and starts "DXE".
TEST_F(PerformanceTest, StartUpImportsTheEarlierPhasesGauges) {
  Board.ExtraHobs = [](emu::HobBuilder &B) {
    uint64_t GuidAddress = B.AllocatePages(1, EfiBootServicesData);
    memcpy((void *)GuidAddress, &kModuleFileGuid, sizeof kModuleFileGuid);
    const UINT64 TimeBase = 1000;
    B.AddGuid(gPerfTimeBaseHobGuid, &TimeBase, sizeof TimeBase);
    std::vector<uint8_t> Gauges = GaugeHobData(
        {
            {0, "PEI", "", 400, 0},
            {GuidAddress, "ABCDEFGH", "Module12", 1500, 2500},
            {0, "Mem", "Init", 900, 1100},
        },
        3);
    B.AddGuid(gPerformanceProtocolGuid, Gauges.data(), (uint16_t)Gauges.size());
    std::vector<uint8_t> Ids = IdentifierHobData({0, 0x70, 0x81});
    B.AddGuid(gPerformanceExProtocolGuid, Ids.data(), (uint16_t)Ids.size());
  };
  StartLog();
  ASSERT_EQ(gGaugeLog.TimeBase, 1000U);
  ASSERT_EQ(Count(), 3U);

  // Below the time base a stamp stays raw, the open end stays 0.
  EXPECT_EQ(Gauge(0)->StartTimeStamp, 400U);
  EXPECT_EQ(Gauge(0)->EndTimeStamp, 0U);
  // Eight characters fill the field without a NUL: the next field is not
  // part of the token.
  EXPECT_EQ(Text(Gauge(1)->Token), "ABCDEFGH");
  EXPECT_EQ(Text(Gauge(1)->Module), "Module12");
  EXPECT_EQ(Gauge(1)->StartTimeStamp, 500U);
  EXPECT_EQ(Gauge(1)->EndTimeStamp, 1500U);
  EXPECT_EQ(Gauge(1)->Identifier, 0x70U);
  EXPECT_EQ(Gauge(2)->StartTimeStamp, 900U);
  EXPECT_EQ(Gauge(2)->EndTimeStamp, 100U);
  EXPECT_EQ(Gauge(2)->Identifier, 0x81U);
  // The mirror: no handle, the strings, the module's file GUID.
  EXPECT_EQ(Mirror(1)->Handle, 0U);
  EXPECT_EQ(Text(Mirror(1)->Token), u"ABCDEFGH");
  EXPECT_EQ(Mirror(1)->StartTimeStamp, 500U);
  EXPECT_EQ(memcmp(&Mirror(1)->ModuleGuid, &kModuleFileGuid, sizeof(EFI_GUID)), 0);
  EXPECT_TRUE(IsZeroGuid(&Mirror(0)->ModuleGuid));

  RunStartupSteps(HobList, STARTUP_STEP_PEI_DXE_GAUGES);
  ASSERT_EQ(Count(), 4U);
  EXPECT_NE(Gauge(0)->EndTimeStamp, 0U);
  EXPECT_EQ(Mirror(0)->EndTimeStamp, Gauge(0)->EndTimeStamp);
  EXPECT_EQ(Text(Gauge(3)->Token), "DXE");
  EXPECT_EQ(Gauge(3)->Handle, 0U);
  EXPECT_EQ(Text(Gauge(3)->Module), "");
  EXPECT_EQ(Gauge(3)->EndTimeStamp, 0U);
  EXPECT_GE(Gauge(3)->StartTimeStamp, Gauge(0)->EndTimeStamp);
}

// HOBs that disagree with themselves: every whole record they hold is
// imported, nothing is read outside them, and the status says so.
TEST_F(PerformanceTest, TheImportKeepsWhatTheHobsHoldAndReportsWhatIsWrong) {
  StartLog();
  VOID *GuidCopy = AllocateCopyPool(sizeof kModuleFileGuid, &kModuleFileGuid);
  ASSERT_NE(GuidCopy, nullptr);
  const UINT64 InRam = (UINT64)(uintptr_t)GuidCopy;
  const PeiGauge A = {0, "A", "M", 10, 20}, B = {0, "B", "M", 30, 40};
  struct Case {
    const char *Name;
    std::vector<uint8_t> Gauges; // empty: no HOB
    bool WithIdentifiers;
    std::vector<UINT32> Identifiers;
    EFI_STATUS Expected;
    UINT32 ExpectedCount;
    UINT32 ExpectedIdentifier1;
    bool GuidRead;
  };
  std::vector<uint8_t> CutShort = GaugeHobData({A, B}, 2);
  CutShort.resize(CutShort.size() - 1);
  const Case Cases[] = {
      {"no HOB", {}, false, {}, EFI_SUCCESS, 0, 0, false},
      {"header cut short", {2, 0, 0, 0}, false, {}, EFI_VOLUME_CORRUPTED, 0, 0, false},
      {"more records claimed than held",
       GaugeHobData({A, B}, 7),
       false,
       {},
       EFI_VOLUME_CORRUPTED,
       2,
       0,
       false},
      {"last record cut short", CutShort, false, {}, EFI_VOLUME_CORRUPTED, 1, 0, false},
      {"fewer identifiers than records",
       GaugeHobData({A, B}, 2),
       true,
       {5},
       EFI_VOLUME_CORRUPTED,
       2,
       0,
       false},
      {"identifiers and records agree",
       GaugeHobData({A, B}, 2),
       true,
       {5, 6, 7},
       EFI_SUCCESS,
       2,
       6,
       false},
      {"module GUID in described memory",
       GaugeHobData({{InRam, "G", "", 1, 2}, B}, 2),
       false,
       {},
       EFI_SUCCESS,
       2,
       0,
       true},
      {"module GUID outside described memory",
       GaugeHobData({{0x1000, "G", "", 1, 2}, B}, 2),
       false,
       {},
       EFI_VOLUME_CORRUPTED,
       2,
       0,
       false},
      {"module GUID at the top of the address space",
       GaugeHobData({{~0ULL - 7, "G", "", 1, 2}, B}, 2),
       false,
       {},
       EFI_VOLUME_CORRUPTED,
       2,
       0,
       false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    GaugeLog Log = {};
    ASSERT_TRUE(CreateGaugeLog(&Log));
    std::vector<uint8_t> Ids = IdentifierHobData(C.Identifiers);
    EXPECT_EQ(PeiPerformanceImport(&Log, C.Gauges.empty() ? nullptr : C.Gauges.data(),
                                   C.Gauges.size(), C.WithIdentifiers ? Ids.data() : nullptr,
                                   Ids.size(), HobList),
              C.Expected);
    ASSERT_EQ(GaugeCount(&Log), C.ExpectedCount);
    if (C.ExpectedCount >= 2) {
      EXPECT_EQ(Text(GaugeRecords(&Log)[1].Token), "B");
      EXPECT_EQ(GaugeRecords(&Log)[1].Identifier, C.ExpectedIdentifier1);
      EXPECT_EQ(GaugeRecords(&Log)[1].EndTimeStamp, 40U);
      EXPECT_EQ(IsZeroGuid(&Log.UnicodeRecords[0].ModuleGuid), !C.GuidRead);
    }
    FreeGaugeLog(&Log);
  }
}

TEST_F(PerformanceTest, AnImportOfMoreThan864RecordsGrowsTheTablesFirst) {
  StartLog();
  std::vector<PeiGauge> Gauges;
  for (UINT64 I = 0; I < 1000; ++I)
    Gauges.push_back({0, "T" + std::to_string(I), "M", 10 + I, 20 + I});
  std::vector<uint8_t> Data = GaugeHobData(Gauges, 1000);
  GaugeLog Log = {};
  ASSERT_TRUE(CreateGaugeLog(&Log));
  EXPECT_EQ(PeiPerformanceImport(&Log, Data.data(), Data.size(), nullptr, 0, HobList), EFI_SUCCESS);
  EXPECT_EQ(Log.Capacity, 2 * GAUGE_LOG_INITIAL_CAPACITY);
  ASSERT_EQ(GaugeCount(&Log), 1000U);
  EXPECT_EQ(Text(GaugeRecords(&Log)[999].Token), "T999");
  EXPECT_EQ(GaugeRecords(&Log)[999].EndTimeStamp, 1019U);
  EXPECT_EQ(Text(Log.UnicodeRecords[900].Token), u"T900");
  FreeGaugeLog(&Log);
}

// The time base comes from its HOB when that holds eight bytes (HOB data
// comes in multiples of eight).
struct TimeBaseCase {
  const char *Name;
  bool WithHob;
  std::vector<uint8_t> HobData;
  UINT64 Expected;
};

void PrintTo(const TimeBaseCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class PerformanceTimeBaseTest : public PerformanceTest,
                                public ::testing::WithParamInterface<TimeBaseCase> {};

TEST_P(PerformanceTimeBaseTest, StampsAreMeasuredFromIt) {
  const TimeBaseCase Case = GetParam();
  Board.ExtraHobs = [Case](emu::HobBuilder &B) {
    if (Case.WithHob)
      B.AddGuid(gPerfTimeBaseHobGuid, Case.HobData.data(), (uint16_t)Case.HobData.size());
  };
  StartLog();
  EXPECT_EQ(gGaugeLog.TimeBase, Case.Expected);
  ASSERT_EQ(StartGaugeEx(FakeHandle(1), "T", nullptr, 5000, 0), EFI_SUCCESS);
  EXPECT_EQ(Gauge(0)->StartTimeStamp, 5000 - Case.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Hobs, PerformanceTimeBaseTest,
    ::testing::Values(TimeBaseCase{"None", false, {}, 0},
                      TimeBaseCase{"EightBytes", true, {0x00, 0x10, 0, 0, 0, 0, 0, 0}, 0x1000},
                      TimeBaseCase{"Empty", true, {}, 0}),
    [](const ::testing::TestParamInfo<TimeBaseCase> &Info) { return Info.param.Name; });

// ---- Gauges of start-up and the driver model ------------------------------------------

TEST_F(PerformanceTest, StartUpTimesTheDispatcherSteps) {
  StartCore(STARTUP_STEP_DISPATCHER);
  for (const char *Token : {"CoreInitializeDispatcher", "CoreDispatcher"}) {
    SCOPED_TRACE(Token);
    std::vector<GaugeRecord *> Found = WithToken(Token);
    ASSERT_EQ(Found.size(), 1U);
    EXPECT_EQ(Found[0]->Handle, 0U);
    EXPECT_EQ(Text(Found[0]->Module), "DxeMain");
    EXPECT_NE(Found[0]->EndTimeStamp, 0U);
    EXPECT_GE(Found[0]->EndTimeStamp, Found[0]->StartTimeStamp);
  }
  EXPECT_LE(WithToken("CoreInitializeDispatcher")[0]->EndTimeStamp,
            WithToken("CoreDispatcher")[0]->StartTimeStamp);
  ASSERT_EQ(WithToken("DXE").size(), 1U);
  EXPECT_EQ(WithToken("DXE")[0]->EndTimeStamp, 0U);
}

TEST_F(PerformanceTest, EachDriverStartIsAGaugeOfItsBindingHandle) {
  StartLog();
  handletest::TestDriver Driver("bus", 0x10);
  Driver.Install();
  EFI_HANDLE Controller = nullptr;
  ASSERT_EQ(
      InstallProtocolInterface(&Controller, &handletest::kBusGuid, EFI_NATIVE_INTERFACE, nullptr),
      EFI_SUCCESS);
  ASSERT_EQ(ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);

  std::vector<GaugeRecord *> Found = WithToken("DB:Start:");
  ASSERT_EQ(Found.size(), 1U);
  EXPECT_EQ(Found[0]->Handle, (UINT64)(uintptr_t)Driver.Handle());
  EXPECT_EQ(Text(Found[0]->Module), "");
  EXPECT_NE(Found[0]->EndTimeStamp, 0U);
  UnicodeGaugeRecord *Record =
      GetUnicodeGauge(nullptr, Driver.Handle(), u"DB:Start:", nullptr, nullptr);
  ASSERT_NE(Record, nullptr);
  EXPECT_EQ(Record->EndTimeStamp, Found[0]->EndTimeStamp);
}

} // namespace
