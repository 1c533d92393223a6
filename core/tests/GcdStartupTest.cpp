// The GCD maps built from the HOB list, the copy of the HOB list, system
// memory handed to the memory map, and the promotion of untested memory.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/Gcd.h"
#include "core/Memory.h"
#include "core/tests/CoreTestFixture.h"
#include "core/tests/GcdTestSupport.h"
#include "emu/machine/Ram.h"
#include "lib/support/Base.h"
#include "lib/support/Hob.h"
#include "uefi/Guids.h"

namespace {

using gcdtest::CoversSpaceOnce;
using gcdtest::MemoryMapHolding;
using gcdtest::ReadIoSpaceMap;
using gcdtest::ReadMemorySpaceMap;

constexpr UINT64 kMemoryTop = 0x7FFFFFFFFFULL; // the fixture's CPU HOB: 39 bits
constexpr UINT64 kIoTop = 0xFFFF;
constexpr UINT64 kRuntime = EFI_MEMORY_RUNTIME;

// More RAM beside the fixture's, for memory that the HOBs or a service
// describe separately. Inside the range test RAM may use.
constexpr UINT64 kExtraRam = 0x60000000;
constexpr UINT64 kExtraRamSize = 32ULL << 20;

void MapExtraRam() {
  std::string Error;
  ASSERT_TRUE(emu::MapRam(kExtraRam, kExtraRamSize, &Error)) << Error;
}

EFI_GCD_MEMORY_SPACE_DESCRIPTOR Describe(UINT64 Address) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR D = {};
  EXPECT_EQ(GetMemorySpaceDescriptor(Address, &D), EFI_SUCCESS);
  return D;
}

class GcdStartupTest : public coretest::CoreTest {};

// ---- The maps from a table of HOBs ---------------------------------------------------

constexpr UINT32 kPresent = EFI_RESOURCE_ATTRIBUTE_PRESENT;
constexpr UINT32 kInitialized = EFI_RESOURCE_ATTRIBUTE_INITIALIZED;
constexpr UINT32 kTested = EFI_RESOURCE_ATTRIBUTE_TESTED;
constexpr UINT32 kUncacheable = EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE;
constexpr UINT32 kWriteBack = EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE;
constexpr UINT64 kPresentCap = EFI_MEMORY_PRESENT;
constexpr UINT64 kInitializedCap = EFI_MEMORY_INITIALIZED;
constexpr UINT64 kTestedCap = EFI_MEMORY_TESTED;

struct Expected {
  const char *What;
  UINT64 Address;
  UINT32 Type;
  UINT64 Capabilities;
  bool OwnedByCore;
  UINT64 Base;   // the range holding Address starts here
  UINT64 Length; // and is this long
};

TEST_F(GcdStartupTest, MapsFromATableOfHobs) {
  UINT64 NvsBase = 0;
  Board.ExtraHobs = [&NvsBase](emu::HobBuilder &B) {
    B.AddResource(EFI_RESOURCE_MEMORY_MAPPED_IO, kUncacheable | kPresent | kInitialized | kTested,
                  0xE0000000, 0x10000000);
    B.AddResource(EFI_RESOURCE_FIRMWARE_DEVICE,
                  kUncacheable | EFI_RESOURCE_ATTRIBUTE_WRITE_PROTECTABLE, 0xFF000000, 0x1000000);
    B.AddResource(EFI_RESOURCE_MEMORY_RESERVED, kUncacheable | kPresent, 0xFED00000, 0x1000);
    B.AddResource(EFI_RESOURCE_MEMORY_MAPPED_IO_PORT, kUncacheable, 0xFEC00000, 0x1000);
    // Present and initialised, not tested: reserved until promoted.
    B.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kPresent | kInitialized | kWriteBack, 0x100000000,
                  0x10000000);
    B.AddResource(EFI_RESOURCE_SYSTEM_MEMORY,
                  kPresent | kInitialized | kTested | EFI_RESOURCE_ATTRIBUTE_PERSISTENT,
                  0x200000000, 0x1000000);
    // Passed over: read-protected system memory, an unknown type, an
    // overlap, a range above the top, one whose end passes 2^64, one HOB
    // too short for its record.
    B.AddResource(EFI_RESOURCE_SYSTEM_MEMORY,
                  kPresent | kInitialized | kTested | EFI_RESOURCE_ATTRIBUTE_READ_PROTECTED,
                  0x400000000, 0x1000);
    B.AddResource(7, kPresent, 0x500000000, 0x1000);
    B.AddResource(EFI_RESOURCE_MEMORY_RESERVED, 0, 0xFED00800, 0x1000);
    B.AddResource(EFI_RESOURCE_MEMORY_RESERVED, 0, kMemoryTop + 1, 0x1000);
    B.AddResource(EFI_RESOURCE_MEMORY_RESERVED, 0, 0xFFFFFFFFFFFFF000ULL, 0x2000);
    auto *Short = (EFI_HOB_RESOURCE_DESCRIPTOR *)B.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 0x28);
    Short->ResourceType = EFI_RESOURCE_MEMORY_RESERVED;
    Short->PhysicalStart = 0x600000000;
    // Ports, and reserved ports (the second overlapping the first is refused).
    B.AddResource(EFI_RESOURCE_IO, 0, 0, 0x1000);
    B.AddResource(EFI_RESOURCE_IO_RESERVED, 0, 0x1000, 0x100);
    B.AddResource(EFI_RESOURCE_IO_RESERVED, 0, 0xCF8, 8);
    // The earlier phase's allocations and a volume in flash.
    NvsBase = B.AllocatePages(4, EfiACPIMemoryNVS);
    B.AddAllocation(nullptr, 0xFED00000, 0x1000, EfiReservedMemoryType);
    B.AddFirmwareVolume(0xFF100000, 0x200000);
  };
  StartCore(STARTUP_STEP_GCD_MAPS);

  const Expected Table[] = {
      {"RAM, all of it the core's", Board.RamBase + 0x123000, EfiGcdMemoryTypeSystemMemory,
       coretest::kTestedRamCapabilities | kRuntime, true, Board.RamBase, Board.RamSize},
      {"MMIO", 0xE0000000, EfiGcdMemoryTypeMemoryMappedIo,
       EFI_MEMORY_UC | kPresentCap | kInitializedCap | kTestedCap | EFI_MEMORY_PORT_IO | kRuntime,
       false, 0xE0000000, 0x10000000},
      {"flash below the volume", 0xFF000000, EfiGcdMemoryTypeMemoryMappedIo,
       EFI_MEMORY_UC | EFI_MEMORY_WP | EFI_MEMORY_PORT_IO | kRuntime, false, 0xFF000000, 0x100000},
      {"the firmware volume", 0xFF100000, EfiGcdMemoryTypeMemoryMappedIo,
       EFI_MEMORY_UC | EFI_MEMORY_WP | EFI_MEMORY_PORT_IO | kRuntime, true, 0xFF100000, 0x200000},
      {"reserved, allocated by the earlier phase", 0xFED00000, EfiGcdMemoryTypeReserved,
       EFI_MEMORY_UC | kPresentCap | kRuntime, true, 0xFED00000, 0x1000},
      {"the overlapping HOB added nothing", 0xFED01000, EfiGcdMemoryTypeNonExistent, 0, false,
       0xFED01000, 0xFF000000 - 0xFED01000},
      {"MMIO ports: reserved", 0xFEC00000, EfiGcdMemoryTypeReserved, EFI_MEMORY_UC | kRuntime,
       false, 0xFEC00000, 0x1000},
      {"untested memory", 0x100000000, EfiGcdMemoryTypeReserved,
       EFI_MEMORY_WB | kPresentCap | kInitializedCap | kRuntime, false, 0x100000000, 0x10000000},
      {"persistent memory", 0x200000000, EfiGcdMemoryTypePersistent,
       kPresentCap | kInitializedCap | kTestedCap | kRuntime, false, 0x200000000, 0x1000000},
      {"read-protected memory", 0x400000000, EfiGcdMemoryTypeNonExistent, 0, false, 0x201000000,
       kMemoryTop - 0x201000000 + 1},
  };
  for (const Expected &E : Table) {
    SCOPED_TRACE(E.What);
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR D = Describe(E.Address);
    EXPECT_EQ(D.GcdMemoryType, E.Type);
    EXPECT_EQ(D.Capabilities, E.Capabilities);
    EXPECT_EQ(D.Attributes, 0u);
    EXPECT_EQ(D.ImageHandle != nullptr, E.OwnedByCore);
    if (E.OwnedByCore)
      EXPECT_EQ(D.ImageHandle, GcdCoreOwner());
    EXPECT_EQ(D.DeviceHandle, nullptr);
    EXPECT_EQ(D.BaseAddress, E.Base);
    EXPECT_EQ(D.Length, E.Length);
  }

  auto Memory = ReadMemorySpaceMap();
  EXPECT_TRUE(CoversSpaceOnce(Memory, kMemoryTop));
  auto Io = ReadIoSpaceMap();
  EXPECT_TRUE(CoversSpaceOnce(Io, kIoTop));
  ASSERT_EQ(Io.size(), 3u);
  EXPECT_EQ(Io[0].GcdIoType, EfiGcdIoTypeIo);
  EXPECT_EQ(Io[0].Length, 0x1000u);
  EXPECT_EQ(Io[1].GcdIoType, EfiGcdIoTypeReserved);
  EXPECT_EQ(Io[1].Length, 0x100u);
  EXPECT_EQ(Io[2].GcdIoType, EfiGcdIoTypeNonExistent);

  // The memory map: the earlier phase's allocation with its type, reserved
  // and persistent ranges from the GCD map.
  coretest::MemoryMapSnapshot Map = coretest::ReadMemoryMap();
  const EFI_MEMORY_DESCRIPTOR *Nvs = MemoryMapHolding(Map.Descriptors, NvsBase);
  ASSERT_NE(Nvs, nullptr);
  EXPECT_EQ(Nvs->Type, (UINT32)EfiACPIMemoryNVS);
  const EFI_MEMORY_DESCRIPTOR *Untested = MemoryMapHolding(Map.Descriptors, 0x100000000);
  ASSERT_NE(Untested, nullptr);
  EXPECT_EQ(Untested->Type, (UINT32)EfiReservedMemoryType);
  const EFI_MEMORY_DESCRIPTOR *Persistent = MemoryMapHolding(Map.Descriptors, 0x200000000);
  ASSERT_NE(Persistent, nullptr);
  EXPECT_EQ(Persistent->Type, (UINT32)EfiPersistentMemory);
  EXPECT_EQ(MemoryMapHolding(Map.Descriptors, 0xE0000000), nullptr); // not used at runtime
}

// The whole of RAM reaches the memory map once: the first range of STARTUP_STEP_MEMORY,
// the earlier phase's allocations and everything else as free memory.
TEST_F(GcdStartupTest, EveryPageOfRamIsInTheMemoryMapOnce) {
  Board.RamSize = 16ULL << 20;
  StartCore(STARTUP_STEP_GCD_MAPS);
  coretest::MemoryMapSnapshot Map = coretest::ReadMemoryMap();
  std::vector<int> Seen(Board.RamSize / EFI_PAGE_SIZE);
  for (const EFI_MEMORY_DESCRIPTOR &D : Map.Descriptors) {
    for (UINT64 Page = 0; Page < D.NumberOfPages; ++Page) {
      UINT64 Address = D.PhysicalStart + Page * EFI_PAGE_SIZE;
      if (Address >= Board.RamBase && Address < Board.RamBase + Board.RamSize)
        ++Seen[(Address - Board.RamBase) / EFI_PAGE_SIZE];
    }
  }
  for (size_t I = 0; I < Seen.size(); ++I)
    ASSERT_EQ(Seen[I], 1) << "page " << I;
}

// ---- The widths of the spaces --------------------------------------------------------

struct WidthCase {
  const char *Name;
  int MemoryBits; // -1: no CPU HOB at all
  int IoBits;
  UINT64 MemoryTop;
  UINT64 IoTop;
};

void PrintTo(const WidthCase &C, std::ostream *Os) {
  *Os << C.Name;
}

class GcdWidthTest : public ::testing::TestWithParam<WidthCase> {};

// Without a usable CPU HOB (widths of 1 to 63 bits) the processor's own
// address width (39 bits on this board) and the 16 bits of port space are
// used.
TEST_P(GcdWidthTest, SpacesEndAtTheirTops) {
  const WidthCase &C = GetParam();
  coretest::TestBoard Board;
  coretest::PowerOn(Board);
  emu::HobBuilder B(Board.RamBase, Board.RamBase + Board.HandOffSize);
  if (C.MemoryBits >= 0)
    B.AddCpu((uint8_t)C.MemoryBits, (uint8_t)C.IoBits);
  B.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, coretest::kTestedRamAttributes, Board.RamBase,
                Board.RamSize);
  void *HobList = B.Finish();
  UINT64 Base, Length;
  ASSERT_TRUE(SeedMemoryFromHobs(HobList, &Base, &Length));
  BuildGcdMapsFromHobs(HobList, Base, Length);
  EXPECT_TRUE(CoversSpaceOnce(ReadMemorySpaceMap(), C.MemoryTop));
  EXPECT_TRUE(CoversSpaceOnce(ReadIoSpaceMap(), C.IoTop));
}

INSTANTIATE_TEST_SUITE_P(Cpu, GcdWidthTest,
                         ::testing::Values(WidthCase{"Hob39And16", 39, 16, kMemoryTop, kIoTop},
                                           WidthCase{"Hob63And63", 63, 63, ~0ULL >> 1, ~0ULL >> 1},
                                           WidthCase{"Widths64", 64, 64, kMemoryTop, kIoTop},
                                           WidthCase{"Hob36And12", 36, 12, 0xFFFFFFFFFULL, 0xFFF},
                                           WidthCase{"NoCpuHob", -1, 0, kMemoryTop, kIoTop},
                                           WidthCase{"ZeroWidths", 0, 0, kMemoryTop, kIoTop},
                                           WidthCase{"WidthsAbove64", 65, 200, kMemoryTop, kIoTop}),
                         [](const ::testing::TestParamInfo<WidthCase> &Info) {
                           return std::string(Info.param.Name);
                         });

// ---- The HOB list copy --------------------------------------------------------------

const EFI_GUID kProbeGuid = {
    0x1d7e0c55, 0x5b4e, 0x4e55, {0x9a, 0x12, 0x61, 0x3c, 0x0e, 0x9b, 0x27, 0x41}};

TEST_F(GcdStartupTest, TheCoreReadsAPoolCopyOfTheHobListAndFreesTheOriginal) {
  const UINT64 Probe = 0x5EED5EED5EED5EEDULL;
  Board.ExtraHobs = [&Probe](emu::HobBuilder &B) { B.AddGuid(kProbeGuid, &Probe, sizeof Probe); };
  StartCore(STARTUP_STEP_GCD_MAPS);

  ASSERT_NE(gDxeHobList, nullptr);
  EXPECT_NE(gDxeHobList, HobList);
  EXPECT_EQ(GetHobList(), gDxeHobList);
  // The whole hand-off up to the PHIT's free memory, as start-up left it
  // (the diagnostics write into their HOB first). The original's pages are
  // free now but lie at the bottom of RAM, where nothing was taken yet.
  const auto *Phit = (const EFI_HOB_HANDOFF_INFO_TABLE *)HobList;
  EXPECT_EQ(std::memcmp(gDxeHobList, HobList, Phit->EfiFreeMemoryBottom - (UINT64)HobList), 0);
  void *Guided = GetFirstGuidHob(&kProbeGuid);
  ASSERT_NE(Guided, nullptr);
  EXPECT_EQ(*(const UINT64 *)GET_GUID_HOB_DATA(Guided), Probe);

  // The copy is the core's pool; the original's pages are free memory.
  coretest::MemoryMapSnapshot Map = coretest::ReadMemoryMap();
  const EFI_MEMORY_DESCRIPTOR *Copy = MemoryMapHolding(Map.Descriptors, (UINT64)gDxeHobList);
  ASSERT_NE(Copy, nullptr);
  EXPECT_EQ(Copy->Type, (UINT32)EfiBootServicesData);
  const EFI_MEMORY_DESCRIPTOR *Old = MemoryMapHolding(Map.Descriptors, (UINT64)HobList);
  ASSERT_NE(Old, nullptr);
  EXPECT_EQ(Old->Type, (UINT32)EfiConventionalMemory);
}

// A free-memory bottom past the PHIT's memory would copy far beyond the
// list; a HOB too short for its header ends the list where every reader
// stops. The copy holds the list as its readers saw it, and ends properly.
TEST_F(GcdStartupTest, ADamagedHandOffIsCopiedAsItsReadersSeeIt) {
  Board.ExtraHobs = [](emu::HobBuilder &B) {
    const UINT64 Before = 1, After = 2;
    B.AddGuid(kProbeGuid, &Before, sizeof Before);
    auto *Broken = (EFI_HOB_GENERIC_HEADER *)B.Add(EFI_HOB_TYPE_GUID_EXTENSION, 8);
    Broken->HobLength = 4; // shorter than its own header
    B.AddGuid(kProbeGuid, &After, sizeof After);
  };
  PowerOn(Board);
  HobList = coretest::BuildHobList(Board);
  auto *Phit = (EFI_HOB_HANDOFF_INFO_TABLE *)HobList;
  Phit->EfiFreeMemoryBottom = Phit->EfiMemoryTop + 0x100000;
  RunStartupSteps(HobList, STARTUP_STEP_GCD_MAPS);

  ASSERT_NE(gDxeHobList, HobList);
  void *First = GetFirstGuidHob(&kProbeGuid);
  ASSERT_NE(First, nullptr);
  EXPECT_EQ(*(const UINT64 *)GET_GUID_HOB_DATA(First), 1u);
  EXPECT_EQ(GetNextGuidHob(&kProbeGuid, GET_NEXT_HOB(First)), nullptr);
  // The copy ends with an end-of-list HOB where the damaged one stood.
  const UINT8 *Broken = (const UINT8 *)GET_NEXT_HOB(First);
  EXPECT_EQ(GET_HOB_TYPE(Broken), EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(GET_HOB_LENGTH(Broken), sizeof(EFI_HOB_GENERIC_HEADER));
}

// ---- AddMemorySpace of system memory --------------------------------------------------

class GcdSystemMemoryTest : public GcdStartupTest {
protected:
  void SetUp() override {
    MapExtraRam();
    StartCore(STARTUP_STEP_GCD_MAPS);
  }
};

TEST_F(GcdSystemMemoryTest, AddedSystemMemoryBecomesFreeMemoryOwnedByTheCore) {
  ASSERT_EQ(AddMemorySpace(EfiGcdMemoryTypeSystemMemory, kExtraRam, 0x100000, EFI_MEMORY_WB),
            EFI_SUCCESS);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR D = Describe(kExtraRam);
  EXPECT_EQ(D.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(D.ImageHandle, GcdCoreOwner());
  EXPECT_EQ(D.Capabilities, EFI_MEMORY_WB | kRuntime);
  coretest::MemoryMapSnapshot Map = coretest::ReadMemoryMap();
  const EFI_MEMORY_DESCRIPTOR *M = MemoryMapHolding(Map.Descriptors, kExtraRam);
  ASSERT_NE(M, nullptr);
  EXPECT_EQ(M->Type, (UINT32)EfiConventionalMemory);
  EXPECT_EQ(M->PhysicalStart, kExtraRam);
  EXPECT_EQ(M->NumberOfPages, 0x100u);
  EXPECT_EQ(M->Attribute, EFI_MEMORY_WB);

  // Capabilities change the memory map's attribute of the pages it holds;
  // the page below (not in the memory map) stays out of it.
  ASSERT_EQ(SetMemorySpaceCapabilities(kExtraRam - 0x1000, 0x2000,
                                       EFI_MEMORY_UC | EFI_MEMORY_WB | kRuntime),
            EFI_SUCCESS);
  Map = coretest::ReadMemoryMap();
  M = MemoryMapHolding(Map.Descriptors, kExtraRam);
  ASSERT_NE(M, nullptr);
  EXPECT_EQ(M->PhysicalStart, kExtraRam);
  EXPECT_EQ(M->NumberOfPages, 1u);
  EXPECT_EQ(M->Attribute, EFI_MEMORY_UC | EFI_MEMORY_WB | kRuntime);
  EXPECT_EQ(MemoryMapHolding(Map.Descriptors, kExtraRam - 0x1000), nullptr);
  M = MemoryMapHolding(Map.Descriptors, kExtraRam + 0x1000);
  ASSERT_NE(M, nullptr);
  EXPECT_EQ(M->Attribute, EFI_MEMORY_WB);
  EXPECT_TRUE(CoversSpaceOnce(ReadMemorySpaceMap(), kMemoryTop));
}

TEST_F(GcdSystemMemoryTest, LessThanAPageAddsTheRangeButNoPages) {
  UINT64 KeyBefore = coretest::ReadMemoryMap().MapKey;
  EXPECT_EQ(AddMemorySpace(EfiGcdMemoryTypeSystemMemory, kExtraRam, 0x800, EFI_MEMORY_WB),
            EFI_INVALID_PARAMETER);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR D = Describe(kExtraRam);
  EXPECT_EQ(D.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(D.Length, 0x800u);
  EXPECT_EQ(D.ImageHandle, nullptr);
  coretest::MemoryMapSnapshot Map = coretest::ReadMemoryMap();
  EXPECT_EQ(Map.MapKey, KeyBefore);
  EXPECT_EQ(MemoryMapHolding(Map.Descriptors, kExtraRam), nullptr);
}

// An unaligned base: the run from the page below fails (part of that page
// is not system memory), and page by page only the whole free pages are
// taken.
TEST_F(GcdSystemMemoryTest, AnUnalignedBaseAddsTheWholePagesOneByOne) {
  EXPECT_EQ(AddMemorySpace(EfiGcdMemoryTypeSystemMemory, kExtraRam + 0x800, 0x3000, EFI_MEMORY_WB),
            EFI_SUCCESS);
  coretest::MemoryMapSnapshot Map = coretest::ReadMemoryMap();
  EXPECT_EQ(MemoryMapHolding(Map.Descriptors, kExtraRam), nullptr);
  const EFI_MEMORY_DESCRIPTOR *M = MemoryMapHolding(Map.Descriptors, kExtraRam + 0x1000);
  ASSERT_NE(M, nullptr);
  EXPECT_EQ(M->PhysicalStart, kExtraRam + 0x1000);
  EXPECT_EQ(M->NumberOfPages, 2u);
  EXPECT_EQ(MemoryMapHolding(Map.Descriptors, kExtraRam + 0x3000), nullptr);

  EXPECT_EQ(Describe(kExtraRam + 0x800).ImageHandle, nullptr);
  EXPECT_EQ(Describe(kExtraRam + 0x1000).ImageHandle, GcdCoreOwner());
  EXPECT_EQ(Describe(kExtraRam + 0x1000).Length, 0x2000u);
  EXPECT_EQ(Describe(kExtraRam + 0x3000).ImageHandle, nullptr);
  EXPECT_TRUE(CoversSpaceOnce(ReadMemorySpaceMap(), kMemoryTop));
}

// ---- Promotion of untested memory -----------------------------------------------------

// A small tested RAM and a larger untested one beside it.
class GcdPromotionTest : public GcdStartupTest {
protected:
  void SetUp() override {
    MapExtraRam();
    Board.RamSize = 8ULL << 20;
    Board.ExtraHobs = [](emu::HobBuilder &B) {
      B.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kPresent | kInitialized | kWriteBack, kExtraRam,
                    kExtraRamSize);
    };
    StartCore(STARTUP_STEP_GCD_MAPS);
  }
};

TEST_F(GcdPromotionTest, RunningOutOfTestedMemoryPromotesUntestedMemory) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR D = Describe(kExtraRam);
  EXPECT_EQ(D.GcdMemoryType, EfiGcdMemoryTypeReserved);

  EFI_PHYSICAL_ADDRESS Address = 0;
  ASSERT_EQ(
      AllocatePages(AllocateAnyPages, EfiBootServicesData, (16ULL << 20) / EFI_PAGE_SIZE, &Address),
      EFI_SUCCESS);
  EXPECT_GE(Address, kExtraRam);
  EXPECT_LE(Address + (16ULL << 20), kExtraRam + kExtraRamSize);

  D = Describe(kExtraRam);
  EXPECT_EQ(D.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(D.Capabilities, EFI_MEMORY_WB | kPresentCap | kInitializedCap | kTestedCap | kRuntime);
  EXPECT_EQ(D.ImageHandle, GcdCoreOwner());
  EXPECT_EQ(D.Length, kExtraRamSize);
  coretest::MemoryMapSnapshot Map = coretest::ReadMemoryMap();
  const EFI_MEMORY_DESCRIPTOR *Free = MemoryMapHolding(Map.Descriptors, kExtraRam);
  ASSERT_NE(Free, nullptr);
  EXPECT_EQ(Free->Type, (UINT32)EfiConventionalMemory);
  EXPECT_EQ(Free->Attribute, EFI_MEMORY_WB);
  EXPECT_TRUE(CoversSpaceOnce(ReadMemorySpaceMap(), kMemoryTop));
}

// Memory the platform reserved is never promoted, even when it is present
// and initialised like untested memory: running out of tested memory takes
// the untested system memory and leaves the reserved range alone.
TEST_F(GcdStartupTest, RunningOutOfMemoryNeverPromotesPlatformReservedMemory) {
  MapExtraRam();
  Board.RamSize = 8ULL << 20;
  constexpr UINT64 kReservedSize = 16ULL << 20;
  Board.ExtraHobs = [](emu::HobBuilder &B) {
    B.AddResource(EFI_RESOURCE_MEMORY_RESERVED, kPresent | kInitialized | kWriteBack, kExtraRam,
                  kReservedSize);
    B.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kPresent | kInitialized | kWriteBack,
                  kExtraRam + kReservedSize, kExtraRamSize - kReservedSize);
  };
  StartCore(STARTUP_STEP_GCD_MAPS);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR Reserved = Describe(kExtraRam);
  EXPECT_EQ(Reserved.GcdMemoryType, EfiGcdMemoryTypeReserved);
  // Its capabilities are those its HOB gives: present and initialised.
  EXPECT_EQ(Reserved.Capabilities, EFI_MEMORY_WB | kPresentCap | kInitializedCap | kRuntime);

  // More than the tested RAM holds, less than the untested range.
  EFI_PHYSICAL_ADDRESS Address = 0;
  ASSERT_EQ(
      AllocatePages(AllocateAnyPages, EfiBootServicesData, (12ULL << 20) / EFI_PAGE_SIZE, &Address),
      EFI_SUCCESS);
  EXPECT_GE(Address, kExtraRam + kReservedSize);
  EXPECT_EQ(Describe(kExtraRam + kReservedSize).GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  // Nothing more can come from the reserved range.
  EXPECT_EQ(
      AllocatePages(AllocateAnyPages, EfiBootServicesData, (8ULL << 20) / EFI_PAGE_SIZE, &Address),
      EFI_OUT_OF_RESOURCES);
  Reserved = Describe(kExtraRam);
  EXPECT_EQ(Reserved.GcdMemoryType, EfiGcdMemoryTypeReserved);
  EXPECT_EQ(Reserved.Capabilities, EFI_MEMORY_WB | kPresentCap | kInitializedCap | kRuntime);
  EXPECT_EQ(Reserved.ImageHandle, nullptr);
  EXPECT_EQ(Reserved.Length, kReservedSize);
  // GetMemoryMap may list the range, as reserved memory only.
  coretest::MemoryMapSnapshot Map = coretest::ReadMemoryMap();
  if (const EFI_MEMORY_DESCRIPTOR *Listed = MemoryMapHolding(Map.Descriptors, kExtraRam))
    EXPECT_EQ(Listed->Type, (UINT32)EfiReservedMemoryType);
}

// Untested memory that a driver has claimed is the driver's: running out of
// tested memory promotes only the part nobody owns, and the claimed range
// keeps its type, owner and capabilities.
TEST_F(GcdPromotionTest, ClaimedUntestedMemoryIsNeverPromoted) {
  constexpr UINT64 kClaimed = 4ULL << 20;
  EFI_HANDLE Driver = (EFI_HANDLE)&kClaimed; // any owner but the core
  EFI_PHYSICAL_ADDRESS Base = kExtraRam;
  ASSERT_EQ(AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeReserved, 0, kClaimed, &Base,
                                Driver, nullptr),
            EFI_SUCCESS);
  const EFI_GCD_MEMORY_SPACE_DESCRIPTOR Claimed = Describe(kExtraRam);
  ASSERT_EQ(Claimed.ImageHandle, Driver);

  // 16 MiB come from the 28 MiB nobody owns; the next 16 MiB find only 12
  // MiB beside them.
  EFI_PHYSICAL_ADDRESS Address = 0;
  ASSERT_EQ(
      AllocatePages(AllocateAnyPages, EfiBootServicesData, (16ULL << 20) / EFI_PAGE_SIZE, &Address),
      EFI_SUCCESS);
  EXPECT_GE(Address, kExtraRam + kClaimed);
  EXPECT_EQ(Describe(kExtraRam + kClaimed).GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(
      AllocatePages(AllocateAnyPages, EfiBootServicesData, (16ULL << 20) / EFI_PAGE_SIZE, &Address),
      EFI_OUT_OF_RESOURCES);

  EFI_GCD_MEMORY_SPACE_DESCRIPTOR After = Describe(kExtraRam);
  EXPECT_EQ(After.GcdMemoryType, EfiGcdMemoryTypeReserved);
  EXPECT_EQ(After.ImageHandle, Driver);
  EXPECT_EQ(After.Capabilities, Claimed.Capabilities);
  EXPECT_EQ(After.BaseAddress, kExtraRam);
  EXPECT_EQ(After.Length, kClaimed);
  coretest::MemoryMapSnapshot Map = coretest::ReadMemoryMap();
  if (const EFI_MEMORY_DESCRIPTOR *Listed = MemoryMapHolding(Map.Descriptors, kExtraRam))
    EXPECT_EQ(Listed->Type, (UINT32)EfiReservedMemoryType);
}

// Requests that no memory can meet (no pages, a size past 2^64 or past the
// address space, more pages than lie below the maximum) are refused before
// any search: untested memory stays untested and the memory map unchanged.
TEST_F(GcdPromotionTest, ImpossibleRequestsPromoteNothing) {
  struct Case {
    const char *Name;
    EFI_ALLOCATE_TYPE Type;
    UINT64 Pages;
    UINT64 Maximum;
  } const Cases[] = {
      {"no pages", AllocateAnyPages, 0, 0},
      {"no pages below a maximum", AllocateMaxAddress, 0, MAX_UINT64},
      {"2^52 pages", AllocateAnyPages, 1ULL << 52, 0},
      {"2^52 pages below 2^64", AllocateMaxAddress, 1ULL << 52, MAX_UINT64},
      {"2^51 pages, more than the address space", AllocateAnyPages, 1ULL << 51, 0},
      {"two pages below 0x1FFF", AllocateMaxAddress, 2, 0x1FFF},
  };
  auto Unchanged = [](const coretest::MemoryMapSnapshot &Before, const char *Name) {
    EXPECT_EQ(Describe(kExtraRam).GcdMemoryType, EfiGcdMemoryTypeReserved) << Name;
    EXPECT_EQ(coretest::ReadMemoryMap().MapKey, Before.MapKey) << Name;
  };
  for (const Case &C : Cases) {
    coretest::MemoryMapSnapshot Before = coretest::ReadMemoryMap();
    EFI_PHYSICAL_ADDRESS Memory = C.Maximum;
    EXPECT_EQ(AllocatePages(C.Type, EfiBootServicesData, C.Pages, &Memory), EFI_OUT_OF_RESOURCES)
        << C.Name;
    Unchanged(Before, C.Name);
  }
  coretest::MemoryMapSnapshot Before = coretest::ReadMemoryMap();
  VOID *Buffer = nullptr;
  EXPECT_EQ(AllocatePool(EfiBootServicesData, 1ULL << 62, &Buffer), EFI_OUT_OF_RESOURCES);
  Unchanged(Before, "2^62 bytes of pool");
}

// A GCD edit holds the GCD memory lock while it allocates its entries; when
// the pool must grow then, promotion cannot edit the map under it: the
// allocation fails instead, and succeeds once the lock is released.
TEST_F(GcdPromotionTest, PoolGrowthUnderTheGcdLockDoesNotPromote) {
  VOID *Buffer = nullptr;
  AcquireCoreLock(&gGcdMemoryLock);
  EXPECT_EQ(AllocatePool(EfiBootServicesData, 16ULL << 20, &Buffer), EFI_OUT_OF_RESOURCES);
  ReleaseCoreLock(&gGcdMemoryLock);
  EXPECT_EQ(Describe(kExtraRam).GcdMemoryType, EfiGcdMemoryTypeReserved);

  ASSERT_EQ(AllocatePool(EfiBootServicesData, 16ULL << 20, &Buffer), EFI_SUCCESS);
  EXPECT_GE((UINT64)Buffer, kExtraRam);
  EXPECT_EQ(Describe(kExtraRam).GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(FreePool(Buffer), EFI_SUCCESS);
}

} // namespace
