// Start-up: the first memory range chosen from the HOB list, the
// memory-type information taken from it, the processor-state step, and a
// boot of the default board up to the idle loop.
#include <functional>

#include "core/Event.h"
#include "core/Memory.h"
#include "core/MemoryInternal.h"
#include "core/tests/CoreTestFixture.h"
#include "emu/board/BoardDevices.h"
#include "emu/prephase/Prephase.h"
#include "lib/hal/Xsave.h"
#include "uefi/Guids.h"

namespace {

using coretest::kTestedRamAttributes;
using coretest::kTestedRamCapabilities;
using coretest::PagesOfType;
using coretest::ReadMemoryMap;

constexpr uint64_t R0 = coretest::kTestRamBase;
constexpr uint64_t kMiB = 1ULL << 20;
constexpr uint64_t R1 = R0 + 64 * kMiB;

struct Expectation {
  bool Found = false;
  uint64_t Base = 0;
  uint64_t Length = 0;
  uint64_t Capabilities = kTestedRamCapabilities;
};

uint64_t PageUp(uint64_t Value) {
  return (Value + 0xFFF) & ~0xFFFULL;
}

// The earlier phase's free range cut down to 32 KiB: too short to start
// from.
void ShortenFreeRange(EFI_HOB_HANDOFF_INFO_TABLE *Phit) {
  Phit->EfiFreeMemoryTop = PageUp(Phit->EfiFreeMemoryBottom) + 0x8000;
}

struct SeedCase {
  const char *Name;
  std::function<void *(Expectation *)> Build;
};

const SeedCase kSeedCases[] = {
    {"AboveTheHandOffArea",
     [](Expectation *E) {
       emu::HobBuilder B(R0, R0 + kMiB);
       B.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedRamAttributes, R0, R1 - R0);
       *E = {true, R0 + kMiB, R1 - R0 - kMiB};
       return B.Finish();
     }},
    {"MemoryTopRoundedUpToAPage",
     [](Expectation *E) {
       emu::HobBuilder B(R0, R0 + kMiB);
       B.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedRamAttributes, R0, R1 - R0);
       void *List = B.Finish();
       B.Phit()->EfiMemoryTop = R0 + kMiB + 0x10;
       *E = {true, R0 + kMiB + 0x1000, R1 - R0 - kMiB - 0x1000};
       return List;
     }},
    {"FreeRangeWhenNothingLiesAbove",
     [](Expectation *E) {
       emu::HobBuilder B(R1 - 4 * kMiB, R1);
       B.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedRamAttributes, R0, R1 - R0);
       B.AllocatePages(16, EfiBootServicesData);
       void *List = B.Finish();
       uint64_t Base = PageUp(B.Phit()->EfiFreeMemoryBottom);
       *E = {true, Base, B.Phit()->EfiFreeMemoryTop - Base};
       return List;
     }},
    {"BelowTheHobListWhenTheFreeRangeIsShort",
     [](Expectation *E) {
       emu::HobBuilder B(R1 - kMiB, R1);
       B.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedRamAttributes, R0, R1 - R0);
       void *List = B.Finish();
       ShortenFreeRange(B.Phit());
       *E = {true, R0, R1 - kMiB - R0};
       return List;
     }},
    {"AllShortTheLastIsUsed",
     [](Expectation *E) {
       emu::HobBuilder B(R1 - kMiB, R1);
       B.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedRamAttributes, R1 - kMiB - 0x4000,
                     kMiB + 0x4000);
       void *List = B.Finish();
       ShortenFreeRange(B.Phit());
       *E = {true, R1 - kMiB - 0x4000, 0x4000};
       return List;
     }},
    {"AHigherTestedResourceWins",
     [](Expectation *E) {
       emu::HobBuilder B(R0, R0 + kMiB);
       B.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedRamAttributes, R0, 32 * kMiB);
       B.AddResource(EFI_RESOURCE_SYSTEM_MEMORY,
                     EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
                         EFI_RESOURCE_ATTRIBUTE_TESTED |
                         EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE,
                     R0 + 32 * kMiB, 32 * kMiB);
       *E = {true, R0 + 32 * kMiB, 32 * kMiB, EFI_MEMORY_WB};
       return B.Finish();
     }},
    {"ALowerTestedResourceLoses",
     [](Expectation *E) {
       emu::HobBuilder B(R0 + 32 * kMiB, R0 + 33 * kMiB);
       B.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedRamAttributes, R0, 32 * kMiB);
       B.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedRamAttributes, R0 + 32 * kMiB, 32 * kMiB);
       *E = {true, R0 + 33 * kMiB, 31 * kMiB};
       return B.Finish();
     }},
    {"ALowerResourceWinsOverAShortFirst",
     [](Expectation *E) {
       emu::HobBuilder B(R0 + 48 * kMiB, R1);
       B.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedRamAttributes, R0, 48 * kMiB);
       B.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedRamAttributes, R0 + 48 * kMiB, 16 * kMiB);
       void *List = B.Finish();
       ShortenFreeRange(B.Phit());
       *E = {true, R0, 48 * kMiB};
       return List;
     }},
    {"FreeRangeOutsideEveryResource",
     [](Expectation *E) {
       emu::HobBuilder B(R0 + 32 * kMiB, R0 + 33 * kMiB);
       B.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedRamAttributes, R0, 32 * kMiB);
       *E = {true, R0, 32 * kMiB};
       return B.Finish();
     }},
    {"ResourcesThatDoNotQualify",
     [](Expectation *E) {
       emu::HobBuilder B(R0, R0 + kMiB);
       // Untested; tested but read-protected; tested but not system memory;
       // tested system memory whose end would pass 2^64.
       B.AddResource(EFI_RESOURCE_SYSTEM_MEMORY,
                     EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED, R0,
                     R1 - R0);
       B.AddResource(EFI_RESOURCE_SYSTEM_MEMORY,
                     kTestedRamAttributes | EFI_RESOURCE_ATTRIBUTE_READ_PROTECTED, R0, R1 - R0);
       B.AddResource(EFI_RESOURCE_MEMORY_MAPPED_IO, kTestedRamAttributes, R0, R1 - R0);
       B.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedRamAttributes, 0xFFFFFFFFFFFF0000ULL,
                     0x20000);
       *E = {false, 0, 0};
       return B.Finish();
     }},
};

class SeedMemoryTest : public ::testing::TestWithParam<SeedCase> {};

TEST_P(SeedMemoryTest, ChoosesTheFirstRange) {
  coretest::TestBoard Board;
  coretest::PowerOn(Board);
  Expectation E;
  void *HobList = GetParam().Build(&E);
  UINT64 Base = 1, Length = 1;
  EXPECT_EQ(SeedMemoryFromHobs(HobList, &Base, &Length), E.Found ? TRUE : FALSE);
  EXPECT_EQ(Base, E.Base);
  EXPECT_EQ(Length, E.Length);

  coretest::MemoryMapSnapshot Map = ReadMemoryMap();
  if (!E.Found) {
    EXPECT_TRUE(Map.Descriptors.empty());
    return;
  }
  // All of it is in the map: free, but for the page holding the map's
  // own records.
  uint64_t Pages = 0;
  for (const EFI_MEMORY_DESCRIPTOR &D : Map.Descriptors) {
    EXPECT_GE(D.PhysicalStart, E.Base);
    EXPECT_LE(D.PhysicalStart + D.NumberOfPages * EFI_PAGE_SIZE, E.Base + E.Length);
    EXPECT_EQ(D.Attribute, E.Capabilities);
    Pages += D.NumberOfPages;
  }
  EXPECT_EQ(Pages, E.Length / EFI_PAGE_SIZE);
  EXPECT_EQ(PagesOfType(Map, EfiBootServicesData), 1u);
}

INSTANTIATE_TEST_SUITE_P(Candidates, SeedMemoryTest, ::testing::ValuesIn(kSeedCases),
                         [](const ::testing::TestParamInfo<SeedCase> &Info) {
                           return std::string(Info.param.Name);
                         });

class StartupTest : public coretest::CoreTest {};

// A memory-type-information HOB as long as the array: the last row stays
// the end of the list, so no walk of it leaves the array.
TEST_F(StartupTest, InformationHobCannotOverwriteTheEndRow) {
  const UINT32 Types[16] = {EfiLoaderCode,
                            EfiLoaderData,
                            EfiBootServicesCode,
                            EfiBootServicesData,
                            EfiRuntimeServicesCode,
                            EfiRuntimeServicesData,
                            EfiACPIReclaimMemory,
                            EfiACPIMemoryNVS,
                            EfiReservedMemoryType,
                            EfiPalCode,
                            EfiUnusableMemory,
                            EfiMemoryMappedIO,
                            EfiMemoryMappedIOPortSpace,
                            EfiLoaderCode,
                            EfiLoaderData,
                            EfiBootServicesCode};
  for (UINT32 Type : Types)
    Board.MemoryTypeInformation.push_back({Type, 2});
  StartCore(STARTUP_STEP_MEMORY);
  EXPECT_EQ(gMemoryTypeInformation[15].Type, (UINT32)EfiMaxMemoryType);
  EXPECT_EQ(gMemoryTypeInformation[14].Type, (UINT32)EfiLoaderData);
  ASSERT_TRUE(gMemoryTypeBinsReady);
  // The last row naming a type records its peak; the sixteenth row of the
  // HOB was not taken.
  EXPECT_EQ(gMemoryTypeBins[EfiLoaderData].InformationIndex, 14u);
  EXPECT_EQ(gMemoryTypeBins[EfiBootServicesCode].InformationIndex, 2u);
  EFI_PHYSICAL_ADDRESS Memory;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesCode, 3, &Memory), EFI_SUCCESS);
  EXPECT_EQ(gMemoryTypeInformation[2].NumberOfPages, 3u);
}

// Longer than the array and its end row together: not taken at all.
TEST_F(StartupTest, OverlongInformationHobIsIgnored) {
  for (int I = 0; I < 17; ++I)
    Board.MemoryTypeInformation.push_back({EfiRuntimeServicesData, 4});
  StartCore(STARTUP_STEP_MEMORY);
  EXPECT_EQ(gMemoryTypeInformation[0].Type, (UINT32)EfiReservedMemoryType);
  EXPECT_EQ(gMemoryTypeBins[EfiRuntimeServicesData].NumberOfPages, 0u);
}

TEST_F(StartupTest, FirstStepEnablesSseAndAvxState) {
  coretest::PowerOn(Board);
  emu::CpuState &Cpu = emu::Machine::Current().Cpu();
  ASSERT_EQ(Cpu.Cr4 & CR4_OSXSAVE, 0u);
  RunStartupSteps(coretest::BuildHobList(Board), STARTUP_STEP_XSAVE);
  EXPECT_NE(Cpu.Cr4 & CR4_OSXSAVE, 0u);
  EXPECT_EQ(Cpu.Xcr0, 7u);
}

TEST_F(StartupTest, FirstStepLeavesAnEnabledXsaveAlone) {
  coretest::PowerOn(Board);
  emu::CpuState &Cpu = emu::Machine::Current().Cpu();
  Cpu.Cr4 |= CR4_OSXSAVE;
  Cpu.Xcr0 = 3;
  RunStartupSteps(coretest::BuildHobList(Board), STARTUP_STEP_XSAVE);
  EXPECT_EQ(Cpu.Xcr0, 3u);
}

// The default board, booted as dxe-emu boots it: the core seeds its memory
// from the hand-off, builds the GCD maps, sets up its events and ends in
// the idle loop, which the machine ends as a halt.
TEST(StartupBoot, DefaultBoardRunsToTheIdleLoop) {
  emu::Board B;
  emu::Machine &M = emu::Machine::Create(B.TscHz);
  emu::InstallBoardDevices(M, B);
  emu::HandOff H;
  emu::RunResult R = emu::BootBoard(M, B, DxeMain, &H);
  EXPECT_EQ(R.Kind, emu::Outcome::Halt) << R.Message;

  // The core starts from the earlier phase's free range at the top of RAM
  // and takes the rest of RAM from the GCD maps: every page of RAM is in
  // the memory map once, nearly all of it free.
  coretest::MemoryMapSnapshot Map = ReadMemoryMap();
  uint64_t RamPages = 0;
  for (const EFI_MEMORY_DESCRIPTOR &D : Map.Descriptors) {
    if (D.PhysicalStart >= B.RamBase && D.PhysicalStart < B.RamBase + B.RamSize)
      RamPages += D.NumberOfPages;
  }
  EXPECT_EQ(RamPages, B.RamSize / EFI_PAGE_SIZE);
  // The earlier phase's allocations (its stack, its records) stay taken.
  EXPECT_GT(PagesOfType(Map, EfiConventionalMemory), (B.RamSize - (32ULL << 20)) / EFI_PAGE_SIZE);
  EXPECT_GT(PagesOfType(Map, EfiBootServicesData), 0u);
  EXPECT_NE(EventFromHandle(gTimerCheckEvent), nullptr);
  EXPECT_NE(EventFromHandle(gIdleLoopEvent), nullptr);
  EXPECT_EQ(CurrentTpl(), (EFI_TPL)TPL_APPLICATION);
}

} // namespace
