// The architectural-protocol watches: protocols arriving in any order, the
// timer hook, the runtime template's hand-over, the CRC upkeep and the
// report of the protocols that never came.
#include <algorithm>
#include <string>
#include <vector>

#include "core/ArchProtocols.h"
#include "core/DxeMain.h"
#include "core/Event.h"
#include "core/Image.h"
#include "core/ServiceTables.h"
#include "core/diag/tests/DiagTestSupport.h"
#include "core/tests/CoreTestFixture.h"
#include "core/tests/ServiceTestSupport.h"
#include "lib/support/SystemTable.h"

namespace {

using namespace servicetest;

// The core's error code for a missing architectural protocol.
constexpr uint32_t kErrorMajor = 0x80000002;
constexpr uint32_t kNoArchProtocol = 0x03041000;

EFI_STATUS EFIAPI NotInSmm(const EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *InSmram) {
  *InSmram = FALSE;
  return EFI_SUCCESS;
}

// One producer of each watched protocol; the ones the core calls record
// what it calls, the others are plain records whose address is all that
// counts.
struct Producers {
  RecordingCpu Cpu;
  RecordingTimer Timer;
  RecordingMetronome Metronome{10};
  RecordingWatchdog Watchdog;
  TestRuntime Runtime;
  EFI_SMM_BASE2_PROTOCOL SmmBase2{NotInSmm, nullptr};
  UINT64 Plain[9] = {};

  struct Arrival {
    const EFI_GUID *Guid;
    VOID *Interface;
    const void *ModulePointer; // what the core should then hold, or NULL
  };
  std::vector<Arrival> All() {
    return {
        {&gEfiSecurityArchProtocolGuid, &Plain[0], &gSecurity},
        {&gEfiCpuArchProtocolGuid, &Cpu.Protocol, &gCpu},
        {&gEfiMetronomeArchProtocolGuid, &Metronome.Protocol, &gMetronome},
        {&gEfiTimerArchProtocolGuid, &Timer.Protocol, &gTimer},
        {&gEfiBdsArchProtocolGuid, &Plain[1], &gBds},
        {&gEfiWatchdogTimerArchProtocolGuid, &Watchdog.Protocol, &gWatchdog},
        {&gEfiRuntimeArchProtocolGuid, &Runtime.Protocol, &gRuntime},
        {&gEfiVariableArchProtocolGuid, &Plain[2], nullptr},
        {&gEfiVariableWriteArchProtocolGuid, &Plain[3], nullptr},
        {&gEfiCapsuleArchProtocolGuid, &Plain[4], nullptr},
        {&gEfiMonotonicCounterArchProtocolGuid, &Plain[5], nullptr},
        {&gEfiResetArchProtocolGuid, &Plain[6], nullptr},
        {&gEfiRealTimeClockArchProtocolGuid, &Plain[7], nullptr},
        {&gEfiSecurity2ArchProtocolGuid, &Plain[8], &gSecurity2},
        {&gEfiSmmBase2ProtocolGuid, &SmmBase2, &gSmmBase2},
    };
  }
};

const void *ModulePointerValue(const void *ModulePointer) {
  return *(const void *const *)ModulePointer;
}

// The row of either table that watches Guid.
const ArchProtocolEntry *RowOf(const EFI_GUID *Guid) {
  for (const ArchProtocolEntry *Table : {gArchProtocolTable, gOptionalArchProtocolTable})
    for (const ArchProtocolEntry *Row = Table; Row->ProtocolGuid != nullptr; ++Row)
      if (std::memcmp(Row->ProtocolGuid, Guid, sizeof(EFI_GUID)) == 0)
        return Row;
  return nullptr;
}

size_t ErrorCodes() {
  size_t Count = 0;
  for (const emu::StatusCodeRecord &C : emu::Machine::Current().StatusCodes())
    Count += C.Type == kErrorMajor && C.Value == kNoArchProtocol;
  return Count;
}

class ArchProtocolsTest : public coretest::CoreTest {
protected:
  void SetUp() override { StartCore(STARTUP_STEP_ARCH_WATCH); }
};

// Orders of arrival: as listed, reversed, and the optional ones and the
// runtime protocol first with the rest interleaved.
struct Order {
  const char *Name;
  std::vector<int> Indices;
};
const Order kOrders[] = {
    {"AsListed", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
    {"Reversed", {14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
    {"Interleaved", {13, 6, 14, 0, 12, 3, 9, 1, 11, 4, 7, 2, 10, 5, 8}},
};

class ArrivalOrderTest : public ArchProtocolsTest, public ::testing::WithParamInterface<Order> {};

TEST_P(ArrivalOrderTest, EveryProtocolIsStoredWhateverTheOrder) {
  Producers P;
  std::vector<Producers::Arrival> All = P.All();
  std::vector<bool> Arrived(All.size(), false);
  for (int Index : GetParam().Indices) {
    const Producers::Arrival &A = All[Index];
    InstallArchProtocol(*A.Guid, A.Interface);
    Arrived[Index] = true;
    // Only what has arrived is present and stored.
    for (size_t I = 0; I < All.size(); ++I) {
      const ArchProtocolEntry *Row = RowOf(All[I].Guid);
      ASSERT_NE(Row, nullptr);
      EXPECT_EQ((bool)Row->Present, (bool)Arrived[I]) << Row->Name;
      if (All[I].ModulePointer != nullptr && All[I].ModulePointer != &gRuntime)
        EXPECT_EQ(ModulePointerValue(All[I].ModulePointer), Arrived[I] ? All[I].Interface : nullptr)
            << Row->Name;
    }
  }
  EXPECT_EQ(gRuntime, &P.Runtime.Protocol);
  EXPECT_EQ(P.Timer.Handlers, std::vector<EFI_TIMER_NOTIFY>{OnTimerTick});
  EXPECT_TRUE(ReportMissingArchProtocols());
  EXPECT_EQ(ErrorCodes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Orders, ArrivalOrderTest, ::testing::ValuesIn(kOrders),
                         [](const ::testing::TestParamInfo<Order> &Info) {
                           return std::string(Info.param.Name);
                         });

// Each install notifies once: one RegisterHandler for the timer that
// arrived, another for a timer put in its place, none for other arrivals.
TEST_F(ArchProtocolsTest, TheTimerHookIsRegisteredOncePerInstall) {
  RecordingTimer First, Second;
  EFI_HANDLE Handle = InstallArchProtocol(gEfiTimerArchProtocolGuid, &First.Protocol);
  EXPECT_EQ(gTimer, &First.Protocol);
  EXPECT_EQ(First.Handlers, std::vector<EFI_TIMER_NOTIFY>{OnTimerTick});

  RecordingMetronome Metronome(10);
  InstallArchProtocol(gEfiMetronomeArchProtocolGuid, &Metronome.Protocol);
  EXPECT_EQ(First.Handlers.size(), 1u);

  ASSERT_EQ(ReinstallProtocolInterface(Handle, &gEfiTimerArchProtocolGuid, &First.Protocol,
                                       &Second.Protocol),
            EFI_SUCCESS);
  EXPECT_EQ(gTimer, &Second.Protocol);
  EXPECT_EQ(First.Handlers.size(), 1u);
  EXPECT_EQ(Second.Handlers, std::vector<EFI_TIMER_NOTIFY>{OnTimerTick});
}

void EFIAPI IgnoreEvent(EFI_EVENT, VOID *) {}

// What the template collected moves to the real protocol, behind what the
// runtime driver had already, in the order it was recorded; from then on
// new runtime events go to the real protocol. The debugger's system-table
// pointer gets its CRC now, through the CRC slot the driver filled.
TEST_F(ArchProtocolsTest, TheRuntimeTemplateHandsItsListsOverInOrder) {
  EFI_RUNTIME_IMAGE_ENTRY Images[2] = {};
  for (EFI_RUNTIME_IMAGE_ENTRY &Image : Images)
    InsertTailList(&gRuntimeTemplate.ImageHead, &Image.Link);
  EFI_EVENT Events[3];
  for (EFI_EVENT &Event : Events)
    ASSERT_EQ(
        CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, IgnoreEvent, nullptr, &Event),
        EFI_SUCCESS);

  TestRuntime Runtime;
  EFI_RUNTIME_IMAGE_ENTRY DriverImage = {};
  EFI_RUNTIME_EVENT_ENTRY DriverEvent = {};
  InsertTailList(&Runtime.Protocol.ImageHead, &DriverImage.Link);
  InsertTailList(&Runtime.Protocol.EventHead, &DriverEvent.Link);
  gBS->CalculateCrc32 = TestCalculateCrc32;
  InstallArchProtocol(gEfiRuntimeArchProtocolGuid, &Runtime.Protocol);

  EXPECT_EQ(gRuntime, &Runtime.Protocol);
  EXPECT_TRUE(IsListEmpty(&gRuntimeTemplate.ImageHead));
  EXPECT_TRUE(IsListEmpty(&gRuntimeTemplate.EventHead));
  EXPECT_EQ(Links(&Runtime.Protocol.ImageHead),
            (std::vector<LIST_ENTRY *>{&DriverImage.Link, &Images[0].Link, &Images[1].Link}));
  std::vector<LIST_ENTRY *> ExpectedEvents = {&DriverEvent.Link};
  for (EFI_EVENT Event : Events)
    ExpectedEvents.push_back(&EventFromHandle(Event)->RuntimeData.Link);
  EXPECT_EQ(Links(&Runtime.Protocol.EventHead), ExpectedEvents);

  EFI_EVENT Later;
  ASSERT_EQ(
      CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, IgnoreEvent, nullptr, &Later),
      EFI_SUCCESS);
  EXPECT_EQ(Runtime.Protocol.EventHead.BackLink, &EventFromHandle(Later)->RuntimeData.Link);
  ASSERT_EQ(CloseEvent(Later), EFI_SUCCESS);
  EXPECT_EQ(Runtime.Protocol.EventHead.BackLink, &EventFromHandle(Events[2])->RuntimeData.Link);

  ASSERT_NE(gSystemTablePointer, nullptr);
  EFI_SYSTEM_TABLE_POINTER Pointer = *gSystemTablePointer;
  Pointer.Crc32 = 0;
  EXPECT_EQ(gSystemTablePointer->Crc32, ReferenceCrc32(&Pointer, sizeof Pointer));
}

// Producers write their services into the tables before they install; the
// next arrival of any protocol leaves every header CRC true again.
TEST_F(ArchProtocolsTest, EveryArrivalRecomputesTheTableCrcs) {
  gBS->CalculateCrc32 = TestCalculateCrc32;
  const EFI_TABLE_HEADER *Headers[] = {&gST->Hdr, &gBS->Hdr, &gRT->Hdr, &gDxeServices.Hdr};
  RecordingMetronome Metronome(10);
  InstallArchProtocol(gEfiMetronomeArchProtocolGuid, &Metronome.Protocol);
  for (const EFI_TABLE_HEADER *H : Headers)
    EXPECT_EQ(H->CRC32, ExpectedHeaderCrc(H));

  gRT->GetTime = nullptr;
  gBS->GetNextMonotonicCount = nullptr;
  EXPECT_NE(gRT->Hdr.CRC32, ExpectedHeaderCrc(&gRT->Hdr));
  RecordingWatchdog Watchdog;
  InstallArchProtocol(gEfiWatchdogTimerArchProtocolGuid, &Watchdog.Protocol);
  for (const EFI_TABLE_HEADER *H : Headers)
    EXPECT_EQ(H->CRC32, ExpectedHeaderCrc(H));
}

// An interface of NULL counts as present but is not stored: the core reads
// the runtime pointer without a test, and calls the timer it stores.
TEST_F(ArchProtocolsTest, ANullInterfaceMarksPresenceOnly) {
  InstallArchProtocol(gEfiRuntimeArchProtocolGuid, nullptr);
  InstallArchProtocol(gEfiTimerArchProtocolGuid, nullptr);
  EXPECT_TRUE(RowOf(&gEfiRuntimeArchProtocolGuid)->Present);
  EXPECT_TRUE(RowOf(&gEfiTimerArchProtocolGuid)->Present);
  EXPECT_EQ(gRuntime, &gRuntimeTemplate);
  EXPECT_EQ(gTimer, nullptr);
  EFI_EVENT Event;
  ASSERT_EQ(
      CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, IgnoreEvent, nullptr, &Event),
      EFI_SUCCESS);
  EXPECT_EQ(gRuntimeTemplate.EventHead.BackLink, &EventFromHandle(Event)->RuntimeData.Link);
}

// A protocol installed before the watches is not seen until an install of
// its GUID notifies: setting up the watch signals nothing.
TEST(ArchProtocolWatch, SettingUpTheWatchSignalsNothing) {
  coretest::TestBoard Board;
  coretest::PowerOn(Board);
  RunStartupSteps(coretest::BuildHobList(Board), STARTUP_STEP_ARCH_WATCH - 1);
  RecordingMetronome Early(10), Late(10);
  InstallArchProtocol(gEfiMetronomeArchProtocolGuid, &Early.Protocol);
  RunStartupSteps(nullptr, STARTUP_STEP_ARCH_WATCH);
  EXPECT_EQ(gMetronome, nullptr);
  EXPECT_FALSE(RowOf(&gEfiMetronomeArchProtocolGuid)->Present);
  InstallArchProtocol(gEfiMetronomeArchProtocolGuid, &Late.Protocol);
  EXPECT_NE(gMetronome, nullptr);
}

// The report: the error code once at the first missing row, whatever else
// is missing, and every missing one named in the boot log.
struct MissingCase {
  const char *Name;
  std::vector<int> Installed; // indices into Producers::All()
  size_t ErrorCodes;
  const char *Logged; // expected boot-log line, or "" for none
};
const MissingCase kMissingCases[] = {
    {"NoneArrived",
     {},
     1,
     "DXE core: architectural protocols missing: security, cpu, metronome, timer, bds, watchdog, "
     "runtime, variable, variable write, capsule, monotonic counter, reset, real-time clock\n"},
    {"OnlyBdsMissing",
     {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12},
     1,
     "DXE core: architectural protocols missing: bds\n"},
    {"OptionalOnesAreNeverMissing", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0, ""},
};

class MissingReportTest : public ArchProtocolsTest,
                          public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingReportTest, TheFirstMissingProtocolIsReportedOnce) {
  Producers P;
  std::vector<Producers::Arrival> All = P.All();
  for (int Index : GetParam().Installed)
    InstallArchProtocol(*All[Index].Guid, All[Index].Interface);
  size_t LogBefore = diagtest::BootLogText().size();
  RunStartupSteps(nullptr, STARTUP_STEP_MISSING_ARCH);
  EXPECT_EQ(ErrorCodes(), GetParam().ErrorCodes);
  EXPECT_EQ(diagtest::BootLogText().substr(LogBefore), GetParam().Logged);
}

INSTANTIATE_TEST_SUITE_P(Cases, MissingReportTest, ::testing::ValuesIn(kMissingCases),
                         [](const ::testing::TestParamInfo<MissingCase> &Info) {
                           return std::string(Info.param.Name);
                         });

} // namespace
