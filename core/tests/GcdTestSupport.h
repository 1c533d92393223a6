// Reading the GCD maps in tests through the DXE services, and the checks
// every map must pass after every call: it covers its whole space exactly
// once, in address order, and no two neighbours are of the same kind (an
// edit merges them).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/Gcd.h"
#include "core/Memory.h"

namespace gcdtest {

inline std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> ReadMemorySpaceMap() {
  UINTN Count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Map = nullptr;
  EXPECT_EQ(GetMemorySpaceMap(&Count, &Map), EFI_SUCCESS);
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> Out(Map, Map + (Map != nullptr ? Count : 0));
  if (Map != nullptr)
    FreePool(Map);
  return Out;
}

inline std::vector<EFI_GCD_IO_SPACE_DESCRIPTOR> ReadIoSpaceMap() {
  UINTN Count = 0;
  EFI_GCD_IO_SPACE_DESCRIPTOR *Map = nullptr;
  EXPECT_EQ(GetIoSpaceMap(&Count, &Map), EFI_SUCCESS);
  std::vector<EFI_GCD_IO_SPACE_DESCRIPTOR> Out(Map, Map + (Map != nullptr ? Count : 0));
  if (Map != nullptr)
    FreePool(Map);
  return Out;
}

inline bool SameKind(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &A,
                     const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &B) {
  return A.GcdMemoryType == B.GcdMemoryType && A.Capabilities == B.Capabilities &&
         A.Attributes == B.Attributes && A.ImageHandle == B.ImageHandle &&
         A.DeviceHandle == B.DeviceHandle;
}

inline bool SameKind(const EFI_GCD_IO_SPACE_DESCRIPTOR &A, const EFI_GCD_IO_SPACE_DESCRIPTOR &B) {
  return A.GcdIoType == B.GcdIoType && A.ImageHandle == B.ImageHandle &&
         A.DeviceHandle == B.DeviceHandle;
}

// [0, Top] covered once, in order, by non-empty ranges; no mergeable pair.
template <typename Descriptor>
::testing::AssertionResult CoversSpaceOnce(const std::vector<Descriptor> &Map, uint64_t Top) {
  if (Map.empty())
    return ::testing::AssertionFailure() << "empty map";
  uint64_t Next = 0;
  for (size_t I = 0; I < Map.size(); ++I) {
    const Descriptor &D = Map[I];
    if (D.BaseAddress != Next || D.Length == 0)
      return ::testing::AssertionFailure()
             << "range " << I << " at 0x" << std::hex << D.BaseAddress << " length 0x" << D.Length
             << ", expected to start at 0x" << Next;
    uint64_t End = D.BaseAddress + (D.Length - 1);
    if (End < D.BaseAddress || End > Top)
      return ::testing::AssertionFailure() << "range " << I << " passes the top";
    if (I > 0 && SameKind(Map[I - 1], D))
      return ::testing::AssertionFailure() << "ranges " << I - 1 << " and " << I << " at 0x"
                                           << std::hex << D.BaseAddress << " are of one kind";
    if (End == Top)
      return I + 1 == Map.size() ? ::testing::AssertionSuccess()
                                 : ::testing::AssertionFailure() << "ranges beyond the top";
    Next = End + 1;
  }
  return ::testing::AssertionFailure() << "map ends at 0x" << std::hex << Next << " below the top";
}

// The memory-map descriptors (GetMemoryMap) that cover Address, or NULL.
inline const EFI_MEMORY_DESCRIPTOR *MemoryMapHolding(const std::vector<EFI_MEMORY_DESCRIPTOR> &Map,
                                                     uint64_t Address) {
  for (const EFI_MEMORY_DESCRIPTOR &D : Map) {
    if (Address >= D.PhysicalStart && Address - D.PhysicalStart < D.NumberOfPages * EFI_PAGE_SIZE)
      return &D;
  }
  return nullptr;
}

} // namespace gcdtest
