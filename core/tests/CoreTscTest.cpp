// The core's TSC step: lib/timer's set-up through the core's pool, with a
// failed measurement written into the boot log.
#include <cstring>
#include <string>

#include "core/CoreTsc.h"
#include "core/Memory.h"
#include "core/diag/tests/DiagTestSupport.h"
#include "core/tests/CoreTestFixture.h"
#include "lib/support/SystemTable.h"
#include "lib/timer/TscTimer.h"

namespace {

// The configuration table the step installs (the core's own
// InstallConfigurationTable comes with its service tables).
const EFI_GUID *gInstalledGuid = nullptr;
VOID *gInstalledTable = nullptr;

EFI_STATUS EFIAPI RecordInstall(const EFI_GUID *Guid, VOID *Table) {
  gInstalledGuid = Guid;
  gInstalledTable = Table;
  return EFI_SUCCESS;
}

// Reads as the same count for ever.
class StuckTimer : public emu::PortDevice {
public:
  uint32_t IoRead(uint16_t, uint8_t) override { return 0x123456; }
  void IoWrite(uint16_t, uint8_t, uint32_t) override {}
};

class CoreTscTest : public coretest::CoreTest {};

TEST_F(CoreTscTest, AFailedMeasurementIsLoggedAndItsFallbackPublished) {
  StartCore(STARTUP_STEP_EVENT_SERVICES);
  StuckTimer Stuck;
  emu::Machine::Current().Ports().Map(0x1808, 0x180B, &Stuck);
  EFI_BOOT_SERVICES Bs = {};
  Bs.AllocatePool = AllocatePool;
  Bs.FreePool = FreePool;
  Bs.InstallConfigurationTable = RecordInstall;
  EFI_SYSTEM_TABLE St = {};
  St.BootServices = &Bs;
  SetSystemTableGlobals(nullptr, &St);
  size_t LogBefore = diagtest::BootLogText().size();

  SetUpCoreTscFrequencyTable();

  // The board's processor reports a 3600 MHz base clock (CPUID leaf 0x16).
  EXPECT_EQ(gTscFrequency, 3'600'000'000ULL);
  std::string Logged = diagtest::BootLogText().substr(LogBefore);
  EXPECT_EQ(Logged, "TSC calibration failed (the PM timer does not advance): using 3600000000 "
                    "ticks per second\n");
  ASSERT_NE(gInstalledGuid, nullptr);
  EXPECT_EQ(std::memcmp(gInstalledGuid, &gTscFrequencyTableGuid, sizeof(EFI_GUID)), 0);
  ASSERT_NE(gInstalledTable, nullptr);
  EXPECT_EQ(*(const UINT64 *)gInstalledTable, 3'600'000'000ULL);
}

} // namespace
