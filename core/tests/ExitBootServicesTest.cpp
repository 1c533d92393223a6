// ExitBootServices: the map-key and runtime-range checks, the failure
// group, the exit notifications with the memory lock free, and what is
// left of the boot services afterwards; with the board's stand-ins as the
// timer, CPU and runtime producers, and without them.
#include <vector>

#include "core/ArchProtocols.h"
#include "core/DxeMain.h"
#include "core/Event.h"
#include "core/Gcd.h"
#include "core/ServiceTables.h"
#include "core/diag/Diagnostics.h"
#include "core/tests/CoreTestFixture.h"
#include "core/tests/ServiceTestSupport.h"
#include "emu/standins/StandIns.h"
#include "lib/hal/Hal.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace {

using namespace servicetest;

constexpr uint32_t kExitBootServicesCode = 0x03101019;

size_t StatusCodeCount(uint32_t Value) {
  size_t Count = 0;
  for (const emu::StatusCodeRecord &C : emu::Machine::Current().StatusCodes())
    Count += C.Type == 1 && C.Value == Value;
  return Count;
}

UINTN CurrentMapKey() {
  return coretest::ReadMemoryMap().MapKey;
}

// What the exit and failure notifications saw.
struct Observed {
  int Failed = 0;
  int Exits = 0;
  bool MemoryLockFree = false;
  bool PoolUsable = false;
  bool BootServicesWhole = false;
  size_t ExitCodesBefore = 0;
};
Observed gSeen;

void EFIAPI OnFailed(EFI_EVENT, VOID *) {
  ++gSeen.Failed;
}

void EFIAPI OnExit(EFI_EVENT, VOID *) {
  ++gSeen.Exits;
  gSeen.MemoryLockFree = gMemoryLock.State == CORE_LOCK_RELEASED;
  VOID *Buffer = nullptr;
  gSeen.PoolUsable = AllocatePool(EfiBootServicesData, 64, &Buffer) == EFI_SUCCESS &&
                     FreePool(Buffer) == EFI_SUCCESS;
  gSeen.BootServicesWhole = gST->BootServices == &gBootServices && gBS->FreePool != nullptr;
  gSeen.ExitCodesBefore = StatusCodeCount(kExitBootServicesCode);
}

void WatchExit() {
  EFI_EVENT Failed, Exit;
  ASSERT_EQ(CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnFailed, nullptr,
                          &gExitBootServicesFailedEventGroupGuid, &Failed),
            EFI_SUCCESS);
  ASSERT_EQ(CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, OnExit, nullptr, &Exit),
            EFI_SUCCESS);
}

// What every successful exit leaves: a system table without boot services
// or consoles and with a true CRC (when the CRC slot was filled), a zeroed
// boot-services table, and the runtime protocol at runtime.
void ExpectBootServicesGone(bool CrcSlotFilled) {
  EXPECT_EQ(gDxeCoreST->BootServices, nullptr);
  EXPECT_EQ(gDxeCoreST->ConsoleInHandle, nullptr);
  EXPECT_EQ(gDxeCoreST->ConIn, nullptr);
  EXPECT_EQ(gDxeCoreST->ConsoleOutHandle, nullptr);
  EXPECT_EQ(gDxeCoreST->ConOut, nullptr);
  EXPECT_EQ(gDxeCoreST->StandardErrorHandle, nullptr);
  EXPECT_EQ(gDxeCoreST->StdErr, nullptr);
  EXPECT_EQ(gDxeCoreST->RuntimeServices, gDxeCoreRT);
  if (CrcSlotFilled)
    EXPECT_EQ(gDxeCoreST->Hdr.CRC32, ExpectedHeaderCrc(&gDxeCoreST->Hdr));
  else
    EXPECT_EQ(gDxeCoreST->Hdr.CRC32, 0u);
  const std::vector<uint8_t> Zero(sizeof(EFI_BOOT_SERVICES), 0);
  EXPECT_EQ(std::memcmp(&gBootServices, Zero.data(), Zero.size()), 0);
  EXPECT_EQ(gBS, nullptr);
  EXPECT_TRUE(gRuntime->AtRuntime);
  // The debug services still answer; the breakpoints and the POST-code
  // watch are disarmed.
  EXPECT_EQ(gDiagRecord->StubFlags & 2u, 0u);
  EXPECT_EQ(emu::Machine::Current().Cpu().Dr[7] & 0xC0, 0u);
  EXPECT_FALSE(emu::Machine::Current().Cpu().InterruptFlag);
}

class ExitBootServicesTest : public coretest::CoreTest {
protected:
  void SetUp() override {
    StartCore(STARTUP_STEP_ARCH_WATCH);
    gSeen = {};
  }
};

TEST_F(ExitBootServicesTest, AStaleKeyIsRefusedAndAFreshOneEndsTheBootServices) {
  ASSERT_EQ(emu::standins::InstallAllStandIns(gImageHandle, gST), EFI_SUCCESS);
  emu::standins::StandInState &S = emu::standins::StandIns();
  ASSERT_EQ(gTimer, &S.Timer.Protocol);
  ASSERT_EQ(gCpu, &S.Cpu.Protocol);
  ASSERT_EQ(gRuntime, &S.Runtime.Protocol);
  ASSERT_NE(S.Timer.Period, 0u);
  ASSERT_TRUE(emu::Machine::Current().Cpu().InterruptFlag);
  ASSERT_NE(gDiagRecord->StubFlags & 2u, 0u);
  WatchExit();

  UINTN Stale = CurrentMapKey();
  VOID *Buffer;
  ASSERT_EQ(AllocatePool(EfiBootServicesData, 5000, &Buffer), EFI_SUCCESS);
  EXPECT_EQ(gBS->ExitBootServices(gImageHandle, Stale), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gSeen.Failed, 1);
  EXPECT_EQ(gSeen.Exits, 0);
  // The timer stays stopped; everything else is as it was.
  EXPECT_EQ(S.Timer.Period, 0u);
  EXPECT_EQ(gBS, &gBootServices);
  EXPECT_EQ(gST->BootServices, gBS);
  EXPECT_FALSE(gRuntime->AtRuntime);
  EXPECT_EQ(StatusCodeCount(kExitBootServicesCode), 0u);
  EXPECT_EQ(FreePool(Buffer), EFI_SUCCESS);

  EXPECT_EQ(gBS->ExitBootServices(gImageHandle, CurrentMapKey()), EFI_SUCCESS);
  EXPECT_EQ(gSeen.Failed, 1);
  EXPECT_EQ(gSeen.Exits, 1);
  EXPECT_TRUE(gSeen.MemoryLockFree);
  EXPECT_TRUE(gSeen.PoolUsable);
  EXPECT_TRUE(gSeen.BootServicesWhole);
  // The status code follows the notifications.
  EXPECT_EQ(gSeen.ExitCodesBefore, 0u);
  EXPECT_EQ(StatusCodeCount(kExitBootServicesCode), 1u);
  EXPECT_TRUE(S.Runtime.Protocol.AtRuntime);
  ExpectBootServicesGone(true);
}

// Before any timer or CPU protocol: nothing is called through a missing
// one, and interrupts end up off all the same.
TEST_F(ExitBootServicesTest, WithoutTimerOrCpuProtocolNothingIsCalledThroughNull) {
  ASSERT_EQ(gTimer, nullptr);
  ASSERT_EQ(gCpu, nullptr);
  EnableInterrupts();
  WatchExit();
  EXPECT_EQ(ExitBootServices(gImageHandle, CurrentMapKey()), EFI_SUCCESS);
  EXPECT_EQ(gSeen.Exits, 1);
  EXPECT_TRUE(gSeen.MemoryLockFree);
  EXPECT_TRUE(gRuntimeTemplate.AtRuntime);
  ExpectBootServicesGone(false);
}

// Memory marked for runtime use must be whole pages and must not be ACPI
// memory, which the OS takes over itself.
struct RuntimeRangeCase {
  const char *Name;
  EFI_MEMORY_TYPE Type;
  EFI_STATUS Status;
};
const RuntimeRangeCase kRuntimeRangeCases[] = {
    {"RuntimeServicesData", EfiRuntimeServicesData, EFI_SUCCESS},
    {"AcpiNvs", EfiACPIMemoryNVS, EFI_INVALID_PARAMETER},
    {"AcpiReclaim", EfiACPIReclaimMemory, EFI_INVALID_PARAMETER},
};

class RuntimeRangeTest : public ExitBootServicesTest,
                         public ::testing::WithParamInterface<RuntimeRangeCase> {};

TEST_P(RuntimeRangeTest, RuntimeMemoryMustBeHandedOverWhole) {
  EFI_PHYSICAL_ADDRESS Base;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, GetParam().Type, 2, &Base), EFI_SUCCESS);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR D;
  ASSERT_EQ(GetMemorySpaceDescriptor(Base, &D), EFI_SUCCESS);
  ASSERT_EQ(
      SetMemorySpaceCapabilities(Base, 2 * EFI_PAGE_SIZE, D.Capabilities | EFI_MEMORY_RUNTIME),
      EFI_SUCCESS);
  ASSERT_EQ(SetMemorySpaceAttributes(Base, 2 * EFI_PAGE_SIZE, EFI_MEMORY_RUNTIME), EFI_SUCCESS);
  coretest::MemoryMapSnapshot Map = coretest::ReadMemoryMap();
  bool Marked = false;
  for (const EFI_MEMORY_DESCRIPTOR &M : Map.Descriptors)
    Marked |= M.PhysicalStart == Base && (M.Attribute & EFI_MEMORY_RUNTIME) != 0;
  ASSERT_TRUE(Marked);

  WatchExit();
  EXPECT_EQ(ExitBootServices(gImageHandle, Map.MapKey), GetParam().Status);
  EXPECT_EQ(gSeen.Failed, GetParam().Status == EFI_SUCCESS ? 0 : 1);
  EXPECT_EQ(gSeen.Exits, GetParam().Status == EFI_SUCCESS ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Types, RuntimeRangeTest, ::testing::ValuesIn(kRuntimeRangeCases),
                         [](const ::testing::TestParamInfo<RuntimeRangeCase> &Info) {
                           return std::string(Info.param.Name);
                         });

} // namespace
