// SetUpTscFrequencyTable against a small system table whose boot services
// keep configuration tables and pool in the test: where the rate comes
// from (table, HOB, measurement), what is published, and what happens when
// pool or the install fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "emu/prephase/HobBuilder.h"
#include "lib/support/Hob.h"
#include "lib/support/SystemTable.h"
#include "lib/timer/TscTimer.h"
#include "lib/timer/tests/TimerTestSupport.h"

namespace {

using timertest::CloseTo;

// The machine's TSC rate; a measured case passes when gTscFrequency is within 0.05% of it, that is
// 3.6 GHz ± 1.8 MHz.
constexpr uint64_t kTscHz = 3'600'000'000ULL;

// The boot services SetUpTscFrequencyTable uses, over test state.
struct TestFirmware {
  EFI_SYSTEM_TABLE St = {};
  EFI_BOOT_SERVICES Bs = {};
  // Configuration tables installed so far. St.ConfigurationTable points into this vector's
  // storage, so each install repoints it.
  std::vector<EFI_CONFIGURATION_TABLE> Tables;
  bool PoolFails = false;
  bool InstallFails = false;
  int Installs = 0;
  // Live shrinks when a buffer is freed. Sizes and Types keep every allocation, so a buffer freed
  // after a failed install still shows in Sizes.
  std::vector<void *> Live; // pool buffers not freed
  std::vector<UINTN> Sizes; // of every allocation
  std::vector<EFI_MEMORY_TYPE> Types;
};
// Boot-service functions receive no context pointer, so they reach the current fixture's state
// through this global. SetUp sets it and TearDown clears it.
TestFirmware *gFirmware = nullptr;

// When PoolFails is set, it returns before touching *Buffer and records nothing; otherwise the
// buffer is zeroed and recorded in Live, Sizes and Types.
EFI_STATUS EFIAPI TestAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  if (gFirmware->PoolFails)
    return EFI_OUT_OF_RESOURCES;
  *Buffer = std::calloc(1, Size);
  gFirmware->Live.push_back(*Buffer);
  gFirmware->Sizes.push_back(Size);
  gFirmware->Types.push_back(Type);
  return EFI_SUCCESS;
}

// Frees only a buffer that is still in Live. A pointer never handed out, or already freed, gets
// EFI_INVALID_PARAMETER and is not freed.
EFI_STATUS EFIAPI TestFreePool(VOID *Buffer) {
  auto &Live = gFirmware->Live;
  for (auto It = Live.begin(); It != Live.end(); ++It) {
    if (*It == Buffer) {
      Live.erase(It);
      std::free(Buffer);
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

// A failing install returns before Installs is counted, so the count reflects only successful
// installs.
EFI_STATUS EFIAPI TestInstallConfigurationTable(const EFI_GUID *Guid, VOID *Table) {
  if (gFirmware->InstallFails)
    return EFI_OUT_OF_RESOURCES;
  ++gFirmware->Installs;
  auto &Tables = gFirmware->Tables;
  bool Replaced = false;
  // Every entry with the same GUID gets the new pointer; the GUID is appended only when no entry
  // matched.
  for (EFI_CONFIGURATION_TABLE &T : Tables) {
    if (std::memcmp(&T.VendorGuid, Guid, sizeof *Guid) == 0) {
      T.VendorTable = Table;
      Replaced = true;
    }
  }
  if (!Replaced)
    Tables.push_back({*Guid, Table});
  // push_back may reallocate the vector, so the system table is repointed after every install.
  gFirmware->St.ConfigurationTable = Tables.data();
  gFirmware->St.NumberOfTableEntries = Tables.size();
  return EFI_SUCCESS;
}

// The rate the system table publishes, if any.
std::optional<uint64_t> PublishedRate(const TestFirmware &F) {
  for (const EFI_CONFIGURATION_TABLE &T : F.Tables) {
    if (std::memcmp(&T.VendorGuid, &gTscFrequencyTableGuid, sizeof(EFI_GUID)) == 0)
      return *(const uint64_t *)T.VendorTable;
  }
  return std::nullopt;
}

struct TableCase {
  const char *Name;
  std::optional<uint64_t> Table;             // an earlier module's table
  std::vector<std::vector<uint8_t>> HobData; // TscFrequencyTable HOBs, in order
  bool PoolFails = false;
  bool InstallFails = false;
  // A measured rate cannot be predicted exactly, so a Rate of 0 is checked with CloseTo instead of
  // equality.
  uint64_t Rate = 0; // the rate expected; 0: a measured one
  bool Publishes = true;
};

void PrintTo(const TableCase &C, std::ostream *Os) {
  *Os << C.Name;
}

// Copies the first min(Size, 8) bytes of Value's in-memory form. Any bytes past eight stay zero,
// so Bytes(x, 16) holds x and then eight zero bytes.
std::vector<uint8_t> Bytes(uint64_t Value, size_t Size = 8) {
  std::vector<uint8_t> Out(Size);
  std::memcpy(Out.data(), &Value, std::min(Size, sizeof Value));
  return Out;
}

class TscFrequencyTableTest : public ::testing::TestWithParam<TableCase> {
protected:
  void SetUp() override {
    timertest::PowerOn(kTscHz);
    // Points the module's system-table globals at F, so the gBS calls made by
    // SetUpTscFrequencyTable land in the Test* functions above.
    F.St.BootServices = &F.Bs;
    F.Bs.AllocatePool = TestAllocatePool;
    F.Bs.FreePool = TestFreePool;
    F.Bs.InstallConfigurationTable = TestInstallConfigurationTable;
    gFirmware = &F;
    SetSystemTableGlobals(nullptr, &F.St);
  }

  void TearDown() override {
    // The module leaves its published buffer allocated, so TearDown frees it here.
    for (void *Buffer : F.Live)
      std::free(Buffer);
    gFirmware = nullptr;
  }

  void MakeHobList(const std::vector<std::vector<uint8_t>> &HobData) {
    // 512 words give 4096 bytes of room for the HOB list.
    uint64_t Bottom = (uint64_t)Area.data();
    emu::HobBuilder B(Bottom, Bottom + Area.size() * sizeof(uint64_t));
    for (const std::vector<uint8_t> &Data : HobData) {
      // The exact length, also when it is not a multiple of eight: a short
      // HOB then ends the list for every reader.
      auto *Hob = (EFI_HOB_GENERIC_HEADER *)B.AddGuid(gTscFrequencyTableGuid, Data.data(),
                                                      (uint16_t)Data.size());
      // Overwrites the length AddGuid wrote; for four bytes of data this is
      // sizeof(EFI_HOB_GUID_TYPE) + 4.
      Hob->HobLength = (uint16_t)(sizeof(EFI_HOB_GUID_TYPE) + Data.size());
    }
    SetHobList(B.Finish());
  }

  TestFirmware F;
  std::vector<uint64_t> Area = std::vector<uint64_t>(512);
};

TEST_P(TscFrequencyTableTest, RateAndTable) {
  const TableCase &C = GetParam();
  // Outlives SetUpTscFrequencyTable, which reads the earlier table through the pointer installed
  // below.
  uint64_t Earlier = 0;
  if (C.Table) {
    Earlier = *C.Table;
    ASSERT_EQ(TestInstallConfigurationTable(&gTscFrequencyTableGuid, &Earlier), EFI_SUCCESS);
    // The earlier install is the test's own, so Installs is reset to count only the module's
    // installs.
    F.Installs = 0;
  }
  MakeHobList(C.HobData);
  F.PoolFails = C.PoolFails;
  F.InstallFails = C.InstallFails;
  emu::Machine &M = emu::Machine::Current();
  uint64_t Before = M.Time().NowPs();

  SetUpTscFrequencyTable();

  // A measurement takes a millisecond of PM-timer ticks; reading a rate
  // takes no port access at all.
  bool Measured = M.Time().NowPs() - Before >= emu::kPsPerMs;
  EXPECT_EQ(Measured, C.Rate == 0);
  if (C.Rate == 0)
    EXPECT_TRUE(CloseTo(gTscFrequency, kTscHz)) << gTscFrequency;
  else
    EXPECT_EQ(gTscFrequency, C.Rate);

  if (C.Publishes) {
    EXPECT_EQ(F.Installs, 1);
    EXPECT_EQ(PublishedRate(F), gTscFrequency);
    ASSERT_EQ(F.Sizes.size(), 1u);
    EXPECT_EQ(F.Sizes[0], 8u);
    EXPECT_EQ(F.Types[0], EfiBootServicesData);
    EXPECT_EQ(F.Live.size(), 1u); // left allocated for the boot phase
  } else {
    EXPECT_EQ(F.Installs, 0);
    // Empty in both cases: after a pool failure nothing was allocated, and after an install
    // failure the module freed the buffer.
    EXPECT_TRUE(F.Live.empty()); // nothing allocated, or freed again
    if (C.Table)
      EXPECT_EQ(PublishedRate(F), *C.Table);
    else
      EXPECT_EQ(PublishedRate(F), std::nullopt);
  }
}

// In OnlyTheFirstHobIsRead, the first HOB holds 0, so the rate is measured even though the second
// HOB holds 2.4 GHz. In AnEarlierModulesTableIsRead, the 2.0 GHz table wins over the 2.4 GHz HOB
// and nothing is published.
INSTANTIATE_TEST_SUITE_P(
    Cases, TscFrequencyTableTest,
    ::testing::Values(
        TableCase{"AnEarlierModulesTableIsRead",
                  2'000'000'000ULL,
                  {Bytes(2'400'000'000ULL)},
                  false,
                  false,
                  2'000'000'000ULL,
                  false},
        TableCase{"ATableHoldingZeroIsReplaced", 0, {}, false, false, 0, true},
        TableCase{"TheHobRateIsPublishedUnmeasured",
                  std::nullopt,
                  {Bytes(2'400'000'000ULL)},
                  false,
                  false,
                  2'400'000'000ULL,
                  true},
        TableCase{"ALongerHobUsesItsFirstEightBytes",
                  std::nullopt,
                  {Bytes(2'400'000'000ULL, 16)},
                  false,
                  false,
                  2'400'000'000ULL,
                  true},
        TableCase{"WithoutAHobTheRateIsMeasured", std::nullopt, {}, false, false, 0, true},
        TableCase{"AHobShorterThanEightBytesIsIgnored",
                  std::nullopt,
                  {Bytes(2'400'000'000ULL, 4)},
                  false,
                  false,
                  0,
                  true},
        TableCase{"AHobHoldingZeroIsIgnored", std::nullopt, {Bytes(0)}, false, false, 0, true},
        TableCase{"OnlyTheFirstHobIsRead",
                  std::nullopt,
                  {Bytes(0), Bytes(2'400'000'000ULL)},
                  false,
                  false,
                  0,
                  true},
        TableCase{"WithoutPoolTheRateIsKeptUnpublished",
                  std::nullopt,
                  {Bytes(2'400'000'000ULL)},
                  true,
                  false,
                  2'400'000'000ULL,
                  false},
        TableCase{"AFailedInstallFreesTheBuffer",
                  std::nullopt,
                  {Bytes(2'400'000'000ULL)},
                  false,
                  true,
                  2'400'000'000ULL,
                  false}),
    [](const ::testing::TestParamInfo<TableCase> &Info) { return std::string(Info.param.Name); });

// A driver started after the core finds the core's table and installs
// nothing, even without any boot services to install with.
TEST(TscFrequencyTable, AModuleAfterThePublisherOnlyReadsTheTable) {
  timertest::PowerOn(kTscHz);
  uint64_t Rate = 2'900'000'000ULL;
  EFI_CONFIGURATION_TABLE Table = {gTscFrequencyTableGuid, &Rate};
  // BootServices stays null here, so any allocation or install would go through a null table; the
  // test passes only because reading the existing table ends the setup first.
  EFI_SYSTEM_TABLE St = {};
  St.ConfigurationTable = &Table;
  St.NumberOfTableEntries = 1;
  SetSystemTableGlobals(nullptr, &St);
  SetUpTscFrequencyTable();
  EXPECT_EQ(gTscFrequency, Rate);
}

} // namespace
