// The page allocator and GetMemoryMap: edge cases of the search, argument
// errors, all-or-nothing conversions, bins and their statistics.
#include <cstring>
#include <vector>

#include "core/Gcd.h"
#include "core/Memory.h"
#include "core/MemoryInternal.h"
#include "core/tests/CoreTestFixture.h"
#include "lib/support/List.h"

namespace {

using coretest::MemoryMapSnapshot;
using coretest::ReadMemoryMap;

constexpr UINT64 kPage = EFI_PAGE_SIZE;

bool SameMap(const MemoryMapSnapshot &A, const MemoryMapSnapshot &B) {
  if (A.MapKey != B.MapKey || A.Descriptors.size() != B.Descriptors.size())
    return false;
  return std::memcmp(A.Descriptors.data(), B.Descriptors.data(),
                     A.Descriptors.size() * sizeof(EFI_MEMORY_DESCRIPTOR)) == 0;
}

// The descriptor that holds Address, or NULL.
const EFI_MEMORY_DESCRIPTOR *Holding(const MemoryMapSnapshot &Map, UINT64 Address) {
  for (const EFI_MEMORY_DESCRIPTOR &D : Map.Descriptors) {
    if (Address >= D.PhysicalStart && Address - D.PhysicalStart < D.NumberOfPages * kPage)
      return &D;
  }
  return nullptr;
}

class PageTest : public coretest::CoreTest {
protected:
  void SetUp() override { StartCore(STARTUP_STEP_MEMORY); }
  UINT64 RamEnd() const { return Board.RamBase + Board.RamSize; }
};

// Maximum addresses at the bottom of the address space. Two pages at 0 are
// added as free memory (never touched: page allocations do not write the
// pages, and the map's own records come from the top of RAM).
TEST_F(PageTest, AllocateMaxAddressEdges) {
  AddMemoryRegion(EfiConventionalMemory, 0, 2, coretest::kTestedRamCapabilities);
  struct Case {
    UINT64 MaxAddress;
    bool PageOneFree;
    EFI_STATUS Expected;
    UINT64 Address;
  } const Cases[] = {
      {0x1FFF, true, EFI_SUCCESS, 0x1000},
      // Only the page at 0 is free: the search never yields address 0.
      {0x1FFF, false, EFI_OUT_OF_RESOURCES, 0},
      // A maximum inside a page only allows the pages below that page.
      {0x1FFE, true, EFI_OUT_OF_RESOURCES, 0},
      {0x2000, true, EFI_SUCCESS, 0x1000},
      {0xFFE, true, EFI_OUT_OF_RESOURCES, 0},
      {0, true, EFI_OUT_OF_RESOURCES, 0},
  };
  for (const Case &C : Cases) {
    EFI_PHYSICAL_ADDRESS PageOne = 0x1000;
    if (!C.PageOneFree)
      ASSERT_EQ(AllocatePages(AllocateAddress, EfiLoaderData, 1, &PageOne), EFI_SUCCESS);
    EFI_PHYSICAL_ADDRESS Memory = C.MaxAddress;
    EXPECT_EQ(AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &Memory), C.Expected)
        << std::hex << "max 0x" << C.MaxAddress;
    if (C.Expected == EFI_SUCCESS) {
      EXPECT_EQ(Memory, C.Address);
      EXPECT_EQ(FreePages(Memory, 1), EFI_SUCCESS);
    } else {
      EXPECT_EQ(Memory, C.MaxAddress) << "untouched on failure";
    }
    if (!C.PageOneFree)
      ASSERT_EQ(FreePages(PageOne, 1), EFI_SUCCESS);
  }
  // The page at 0 can still be taken by address.
  EFI_PHYSICAL_ADDRESS Zero = 0;
  EXPECT_EQ(AllocatePages(AllocateAddress, EfiLoaderData, 1, &Zero), EFI_SUCCESS);
  EXPECT_EQ(Zero, 0u);
}

TEST_F(PageTest, AllocationsComeTopDownBelowTheMaximum) {
  EFI_PHYSICAL_ADDRESS Top = 0, Limited = Board.RamBase + (16ULL << 20) + 0x123;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiLoaderData, 4, &Top), EFI_SUCCESS);
  EXPECT_LE(Top + 4 * kPage, RamEnd());
  EXPECT_GE(Top + 4 * kPage, RamEnd() - 4 * kPage); // the map's own page may sit above
  ASSERT_EQ(AllocatePages(AllocateMaxAddress, EfiLoaderData, 4, &Limited), EFI_SUCCESS);
  EXPECT_EQ(Limited, Board.RamBase + (16ULL << 20) - 4 * kPage);
}

// Bad arguments: refused with the documented status, and the map (key
// included) unchanged. Sizes are true arithmetic: 2^52 pages are 2^64
// bytes, which no request can describe.
TEST_F(PageTest, ArgumentErrorsLeaveTheMapUnchanged) {
  EFI_PHYSICAL_ADDRESS Taken = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &Taken), EFI_SUCCESS);
  UINT64 Free = Board.RamBase + (8ULL << 20);
  struct Case {
    const char *Name;
    EFI_ALLOCATE_TYPE Type;
    UINT32 MemoryType;
    UINT64 Pages;
    UINT64 Address;
    EFI_STATUS Expected;
  } const Cases[] = {
      {"allocate type 3", (EFI_ALLOCATE_TYPE)3, EfiLoaderData, 1, 0, EFI_INVALID_PARAMETER},
      {"allocate type 0x80000000", (EFI_ALLOCATE_TYPE)0x80000000U, EfiLoaderData, 1, 0,
       EFI_INVALID_PARAMETER},
      {"free memory type", AllocateAnyPages, EfiConventionalMemory, 1, 0, EFI_INVALID_PARAMETER},
      {"persistent type", AllocateAnyPages, EfiPersistentMemory, 1, 0, EFI_INVALID_PARAMETER},
      {"type 15", AllocateAnyPages, EfiMaxMemoryType, 1, 0, EFI_INVALID_PARAMETER},
      {"type 0x7FFFFFFF", AllocateAnyPages, 0x7FFFFFFF, 1, 0, EFI_INVALID_PARAMETER},
      {"unaligned address", AllocateAddress, EfiLoaderData, 1, Free + 0x10, EFI_NOT_FOUND},
      {"address already taken", AllocateAddress, EfiLoaderData, 1, Taken, EFI_NOT_FOUND},
      {"partly taken", AllocateAddress, EfiLoaderData, 3, Taken - kPage, EFI_NOT_FOUND},
      {"outside the map", AllocateAddress, EfiLoaderData, 1, 0x1000, EFI_NOT_FOUND},
      {"zero pages, any", AllocateAnyPages, EfiLoaderData, 0, 0, EFI_OUT_OF_RESOURCES},
      {"zero pages, address", AllocateAddress, EfiLoaderData, 0, Free, EFI_INVALID_PARAMETER},
      {"2^52 pages, any", AllocateAnyPages, EfiLoaderData, 1ULL << 52, 0, EFI_OUT_OF_RESOURCES},
      {"2^52 pages, max", AllocateMaxAddress, EfiLoaderData, 1ULL << 52, MAX_UINT64,
       EFI_OUT_OF_RESOURCES},
      {"2^52 pages, address", AllocateAddress, EfiLoaderData, 1ULL << 52, Free,
       EFI_INVALID_PARAMETER},
      {"2^51 pages", AllocateAnyPages, EfiLoaderData, 1ULL << 51, 0, EFI_OUT_OF_RESOURCES},
      {"end past 2^64", AllocateAddress, EfiLoaderData, 2, 0xFFFFFFFFFFFFF000ULL,
       EFI_INVALID_PARAMETER},
      {"more than is free", AllocateAnyPages, EfiLoaderData, Board.RamSize / kPage, 0,
       EFI_OUT_OF_RESOURCES},
  };
  for (const Case &C : Cases) {
    MemoryMapSnapshot Before = ReadMemoryMap();
    EFI_PHYSICAL_ADDRESS Memory = C.Address;
    EXPECT_EQ(AllocatePages(C.Type, (EFI_MEMORY_TYPE)C.MemoryType, C.Pages, &Memory), C.Expected)
        << C.Name;
    EXPECT_EQ(Memory, C.Address) << C.Name;
    EXPECT_TRUE(SameMap(Before, ReadMemoryMap())) << C.Name;
  }
  EXPECT_EQ(AllocatePages(AllocateAnyPages, EfiLoaderData, 1, nullptr), EFI_INVALID_PARAMETER);

  struct FreeCase {
    const char *Name;
    UINT64 Address;
    UINT64 Pages;
    EFI_STATUS Expected;
  } const FreeCases[] = {
      {"unaligned inside the map", Taken + 8, 1, EFI_INVALID_PARAMETER},
      {"outside the map", 0x1000, 1, EFI_NOT_FOUND},
      {"free pages", Free, 1, EFI_NOT_FOUND},
      // The page below is free (the one above holds the map's records).
      {"partly free", Taken - kPage, 3, EFI_NOT_FOUND},
      {"zero pages", Taken, 0, EFI_INVALID_PARAMETER},
      {"2^52 pages", Taken, 1ULL << 52, EFI_INVALID_PARAMETER},
      // One page more than would end exactly at 2^64.
      {"end past 2^64", Taken, (MAX_UINT64 - Taken) / kPage + 2, EFI_INVALID_PARAMETER},
  };
  for (const FreeCase &C : FreeCases) {
    MemoryMapSnapshot Before = ReadMemoryMap();
    EXPECT_EQ(FreePages(C.Address, C.Pages), C.Expected) << C.Name;
    EXPECT_TRUE(SameMap(Before, ReadMemoryMap())) << C.Name;
  }

  // OEM types are allocatable; the allocation then frees normally, and a
  // second free of it is refused.
  EFI_PHYSICAL_ADDRESS Oem = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, (EFI_MEMORY_TYPE)0x80000000U, 1, &Oem), EFI_SUCCESS);
  MemoryMapSnapshot Map = ReadMemoryMap();
  ASSERT_NE(Holding(Map, Oem), nullptr);
  EXPECT_EQ(Holding(Map, Oem)->Type, 0x80000000U);
  EXPECT_EQ(FreePages(Oem, 1), EFI_SUCCESS);
  EXPECT_EQ(FreePages(Oem, 1), EFI_NOT_FOUND);
}

// A range over two allocations of different types frees as one; over a
// free gap it frees nothing.
TEST_F(PageTest, FreeingIsAllOrNothing) {
  EFI_PHYSICAL_ADDRESS Base = Board.RamBase + (4ULL << 20);
  EFI_PHYSICAL_ADDRESS A = Base, B = Base + 2 * kPage, C = Base + 5 * kPage;
  ASSERT_EQ(AllocatePages(AllocateAddress, EfiLoaderCode, 2, &A), EFI_SUCCESS);
  ASSERT_EQ(AllocatePages(AllocateAddress, EfiLoaderData, 2, &B), EFI_SUCCESS);
  ASSERT_EQ(AllocatePages(AllocateAddress, EfiLoaderData, 1, &C), EFI_SUCCESS);
  MemoryMapSnapshot Before = ReadMemoryMap();
  EXPECT_EQ(FreePages(Base, 6), EFI_NOT_FOUND); // page 4 is free
  EXPECT_TRUE(SameMap(Before, ReadMemoryMap()));
  EXPECT_EQ(FreePages(Base, 4), EFI_SUCCESS);
  MemoryMapSnapshot After = ReadMemoryMap();
  EXPECT_EQ(Holding(After, Base)->Type, (UINT32)EfiConventionalMemory);
  EXPECT_EQ(Holding(After, Base + 3 * kPage)->Type, (UINT32)EfiConventionalMemory);
  EXPECT_EQ(Holding(After, C)->Type, (UINT32)EfiLoaderData);
}

// Adjacent allocations of one type and attribute are one descriptor; every
// edit gives a new map key.
TEST_F(PageTest, AdjacentAllocationsCoalesceAndEveryEditChangesTheKey) {
  EFI_PHYSICAL_ADDRESS Base = Board.RamBase + (4ULL << 20), Next = Base + 3 * kPage;
  UINTN Key0 = ReadMemoryMap().MapKey;
  ASSERT_EQ(AllocatePages(AllocateAddress, EfiLoaderData, 3, &Base), EFI_SUCCESS);
  UINTN Key1 = ReadMemoryMap().MapKey;
  ASSERT_EQ(AllocatePages(AllocateAddress, EfiLoaderData, 2, &Next), EFI_SUCCESS);
  MemoryMapSnapshot Map = ReadMemoryMap();
  EXPECT_GT(Key1, Key0);
  EXPECT_GT(Map.MapKey, Key1);
  const EFI_MEMORY_DESCRIPTOR *D = Holding(Map, Base);
  ASSERT_NE(D, nullptr);
  EXPECT_EQ(D->PhysicalStart, Base);
  EXPECT_EQ(D->NumberOfPages, 5u);
  ASSERT_EQ(FreePages(Base + kPage, 1), EFI_SUCCESS);
  EXPECT_GT(ReadMemoryMap().MapKey, Map.MapKey);
}

TEST_F(PageTest, GetMemoryMapSizes) {
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  EXPECT_EQ(GetMemoryMap(nullptr, nullptr, &Key, &DescriptorSize, &Version), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(DescriptorSize, (UINTN)EFI_MEMORY_DESCRIPTOR_SIZE);
  EXPECT_EQ(Version, (UINT32)EFI_MEMORY_DESCRIPTOR_VERSION);
  EXPECT_EQ(Key, (UINTN)gMemoryMapKey);
  ASSERT_GT(Size, 0u);
  EXPECT_EQ(Size % EFI_MEMORY_DESCRIPTOR_SIZE, 0u);

  UINTN Needed = Size;
  Size = Needed - 1;
  std::vector<uint8_t> Buffer(Needed, 0xA5);
  EXPECT_EQ(GetMemoryMap(&Size, (EFI_MEMORY_DESCRIPTOR *)Buffer.data(), nullptr, nullptr, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, Needed);
  EXPECT_EQ(Buffer[0], 0xA5) << "nothing written";
  Size = Needed * 2;
  EXPECT_EQ(GetMemoryMap(&Size, nullptr, &Key, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Size, Needed);
  Size = Needed;
  EXPECT_EQ(GetMemoryMap(&Size, (EFI_MEMORY_DESCRIPTOR *)Buffer.data(), &Key, nullptr, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Size, Needed);
  // The stride's padding is zero.
  for (UINTN Offset = sizeof(EFI_MEMORY_DESCRIPTOR); Offset < EFI_MEMORY_DESCRIPTOR_SIZE; ++Offset)
    EXPECT_EQ(Buffer[Offset], 0);
}

// The GCD half of the map: ranges only the GCD map knows (reserved,
// persistent, runtime MMIO) are listed after the memory map's own. The GCD
// services are not built yet, so the entries are put on its map here the
// way they will.
TEST_F(PageTest, GetMemoryMapListsGcdOnlyRanges) {
  GcdMapEntry Entries[] = {
      {.Signature = GCD_MAP_SIGNATURE,
       .BaseAddress = 0xE0000000,
       .EndAddress = 0xEFFFFFFF,
       .Attributes = EFI_MEMORY_UC | EFI_MEMORY_PORT_IO,
       .GcdMemoryType = EfiGcdMemoryTypeMemoryMappedIo}, // not runtime: left out
      {.Signature = GCD_MAP_SIGNATURE,
       .BaseAddress = 0xFE000000,
       .EndAddress = 0xFE01FFFF,
       .Attributes = EFI_MEMORY_UC | EFI_MEMORY_RUNTIME | EFI_MEMORY_PORT_IO,
       .GcdMemoryType = EfiGcdMemoryTypeMemoryMappedIo},
      {.Signature = GCD_MAP_SIGNATURE,
       .BaseAddress = 0xFED00000,
       .EndAddress = 0xFED00FFF,
       .Attributes = EFI_MEMORY_UC | EFI_MEMORY_RUNTIME,
       .GcdMemoryType = EfiGcdMemoryTypeMemoryMappedIo},
      {.Signature = GCD_MAP_SIGNATURE,
       .BaseAddress = 0x100000000ULL,
       .EndAddress = 0x10000FFFFULL,
       .Attributes = EFI_MEMORY_WB,
       .GcdMemoryType = EfiGcdMemoryTypeReserved},
      {.Signature = GCD_MAP_SIGNATURE,
       .BaseAddress = 0x200000000ULL,
       .EndAddress = 0x2000FFFFFULL,
       .Attributes = EFI_MEMORY_WB,
       .GcdMemoryType = EfiGcdMemoryTypePersistent},
  };
  for (GcdMapEntry &E : Entries)
    InsertTailList(&gGcdMemorySpaceMap, &E.Link);
  MemoryMapSnapshot Map = ReadMemoryMap();
  for (GcdMapEntry &E : Entries)
    RemoveEntryList(&E.Link);

  ASSERT_GE(Map.Descriptors.size(), 4u);
  const EFI_MEMORY_DESCRIPTOR *Tail = &Map.Descriptors[Map.Descriptors.size() - 4];
  EXPECT_EQ(Tail[0].Type, (UINT32)EfiMemoryMappedIOPortSpace);
  EXPECT_EQ(Tail[0].PhysicalStart, 0xFE000000u);
  EXPECT_EQ(Tail[0].NumberOfPages, 0x20u);
  EXPECT_EQ(Tail[0].Attribute, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
  EXPECT_EQ(Tail[1].Type, (UINT32)EfiMemoryMappedIO);
  EXPECT_EQ(Tail[1].NumberOfPages, 1u);
  EXPECT_EQ(Tail[2].Type, (UINT32)EfiReservedMemoryType);
  EXPECT_EQ(Tail[2].Attribute, EFI_MEMORY_WB);
  EXPECT_EQ(Tail[2].NumberOfPages, 0x10u);
  EXPECT_EQ(Tail[3].Type, (UINT32)EfiPersistentMemory);
  EXPECT_EQ(Tail[3].Attribute, EFI_MEMORY_WB | EFI_MEMORY_NV);
  EXPECT_EQ(Holding(Map, 0xE0000000), nullptr);
}

// ---- Bins ----------------------------------------------------------------------

class BinTest : public PageTest {
protected:
  void SetUp() override {
    Board.MemoryTypeInformation = {{EfiRuntimeServicesData, 16},
                                   {EfiACPIMemoryNVS, 8},
                                   {EfiLoaderData, 32},
                                   {EfiMaxMemoryType, 0}};
    PageTest::SetUp();
  }
  const MemoryTypeBin &Bin(UINT32 Type) const { return gMemoryTypeBins[Type]; }
};

// Free memory wholly inside a bin of a type that keeps its place (runtime,
// ACPI) is reported as that type, runtime types with EFI_MEMORY_RUNTIME: a
// hole freed in the middle of a bin stays out of the OS's hands, so the
// next boot finds its layout again. A bin of another type is ordinary free
// memory in the map.
TEST_F(BinTest, FreeMemoryInsideAKeptBinIsReportedAsTheBinsType) {
  ASSERT_TRUE(gMemoryTypeBinsReady);
  EXPECT_EQ(Bin(EfiRuntimeServicesData).NumberOfPages, 16u);
  EXPECT_EQ(Bin(EfiRuntimeServicesData).MaximumAddress - Bin(EfiRuntimeServicesData).BaseAddress +
                1,
            16 * kPage);
  EXPECT_EQ(gDefaultMaximumAddress + 1, Bin(EfiLoaderData).BaseAddress);
  // Types without a bin allocate from the default range below the bins.
  EXPECT_EQ(Bin(EfiBootServicesCode).MaximumAddress, gDefaultMaximumAddress);
  // The rows now record this boot's peaks, starting from nothing.
  EXPECT_EQ(gMemoryTypeInformation[0].NumberOfPages, 0u);
  EXPECT_EQ(gMemoryTypeInformation[3].Type, (UINT32)EfiMaxMemoryType);

  struct Case {
    UINT32 Type;
    UINT64 Pages;
    UINT32 Reported;
    UINT64 Attribute;
  } const Cases[] = {
      {EfiRuntimeServicesData, 16, EfiRuntimeServicesData,
       coretest::kTestedRamCapabilities | EFI_MEMORY_RUNTIME},
      {EfiACPIMemoryNVS, 8, EfiACPIMemoryNVS, coretest::kTestedRamCapabilities},
      {EfiLoaderData, 32, EfiConventionalMemory, coretest::kTestedRamCapabilities},
  };
  for (const Case &C : Cases) {
    EFI_PHYSICAL_ADDRESS Base = 0;
    ASSERT_EQ(AllocatePages(AllocateAnyPages, (EFI_MEMORY_TYPE)C.Type, C.Pages, &Base),
              EFI_SUCCESS);
    EXPECT_EQ(Base, Bin(C.Type).BaseAddress);
    ASSERT_EQ(FreePages(Base + 2 * kPage, 3), EFI_SUCCESS);
    MemoryMapSnapshot Map = ReadMemoryMap();
    const EFI_MEMORY_DESCRIPTOR *Hole = Holding(Map, Base + 3 * kPage);
    ASSERT_NE(Hole, nullptr);
    EXPECT_EQ(Hole->Type, C.Reported) << C.Type;
    EXPECT_EQ(Hole->Attribute, C.Attribute) << C.Type;
    // Reported as the bin's type, the hole merges with the allocations
    // around it.
    if (C.Reported == C.Type) {
      EXPECT_EQ(Hole->PhysicalStart, Base);
      EXPECT_EQ(Hole->NumberOfPages, C.Pages);
    } else {
      EXPECT_EQ(Hole->NumberOfPages, 3u);
    }
  }
}

TEST_F(BinTest, AllocationsLandInTheirBinAndPeaksAreRecorded) {
  EFI_PHYSICAL_ADDRESS A = 0, B = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 4, &A), EFI_SUCCESS);
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 2, &B), EFI_SUCCESS);
  EXPECT_EQ(A + 4 * kPage - 1, Bin(EfiRuntimeServicesData).MaximumAddress);
  EXPECT_EQ(B + 2 * kPage, A);
  EXPECT_EQ(gMemoryTypeInformation[0].NumberOfPages, 6u);
  ASSERT_EQ(FreePages(A, 4), EFI_SUCCESS);
  EXPECT_EQ(Bin(EfiRuntimeServicesData).CurrentNumberOfPages, 2u);
  EXPECT_EQ(gMemoryTypeInformation[0].NumberOfPages, 6u) << "the peak stays";

  // Larger than the bin: taken from the default range, still counted.
  EFI_PHYSICAL_ADDRESS Big = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 20, &Big), EFI_SUCCESS);
  EXPECT_LE(Big + 20 * kPage - 1, gDefaultMaximumAddress);
  EXPECT_EQ(gMemoryTypeInformation[0].NumberOfPages, 22u);
}

// A range over two free entries (different attributes) is counted once:
// each piece counts its own pages.
TEST_F(BinTest, ARangeOverTwoEntriesIsCountedOnce) {
  UINT64 Base = Bin(EfiLoaderData).BaseAddress;
  AcquireCoreLock(&gMemoryLock);
  ASSERT_EQ(ConvertPageRange(Base, 4, FALSE, EfiConventionalMemory, EFI_MEMORY_UC), EFI_SUCCESS);
  ReleaseCoreLock(&gMemoryLock);
  EFI_PHYSICAL_ADDRESS Span = Base + 2 * kPage;
  ASSERT_EQ(AllocatePages(AllocateAddress, EfiLoaderData, 4, &Span), EFI_SUCCESS);
  EXPECT_EQ(Bin(EfiLoaderData).CurrentNumberOfPages, 4u);
  EXPECT_EQ(gMemoryTypeInformation[2].NumberOfPages, 4u);
  ASSERT_EQ(FreePages(Span, 4), EFI_SUCCESS);
  EXPECT_EQ(Bin(EfiLoaderData).CurrentNumberOfPages, 0u);
  // Each half kept its own attribute.
  MemoryMapSnapshot Map = ReadMemoryMap();
  EXPECT_EQ(Holding(Map, Base)->Attribute, EFI_MEMORY_UC);
  EXPECT_EQ(Holding(Map, Base + 4 * kPage)->Attribute, coretest::kTestedRamCapabilities);
}

} // namespace
