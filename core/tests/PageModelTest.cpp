// A model-based random test of the page allocator. A page-by-page model of
// who owns what follows random AllocatePages (any, max-address, address;
// binned, ordinary and OEM types), FreePages (whole, partial, refused) and
// pool churn. After every call the core's map is checked against the model:
//
// - the map's own invariants: sorted, no overlap, coalesced, covering the
//   memory it was given, every record flushed off the fixed stack;
// - every page: pages the test owns have the test's type; free pages are
//   free; the core may take free pages for itself (its map records, pool
//   pages of the pool type being allocated) and give pool pages back when
//   pool is freed, and the model adopts that, but nothing else may change;
// - where an allocation lands: exactly where the allocator's search rules
//   (type bin, default range, anywhere; highest fit below the maximum)
//   applied to the model put it, and failing exactly when they find none;
// - GetMemoryMap equals the map the model predicts, bins' reporting rules
//   included, and the map key grows with every change and only then;
// - the bytes written into every allocation survive until it is freed.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/Memory.h"
#include "core/MemoryInternal.h"
#include "core/tests/CoreTestFixture.h"
#include "lib/support/List.h"

namespace {

using coretest::ReadMemoryMap;

constexpr uint64_t kPage = EFI_PAGE_SIZE;
constexpr uint32_t kNotInMap = 0xFFFFFFFF;

enum class Owner : uint8_t { Free, Test, Core };

struct PageState {
  Owner Who = Owner::Free;
  uint32_t Type = EfiConventionalMemory;
};

struct PageAllocation {
  uint64_t Base;
  uint64_t Pages;
  uint32_t Type;
  uint64_t Tag;
};

struct PoolAllocation {
  uint8_t *Buffer;
  size_t Size;
  uint32_t Type;
  uint8_t Fill;
};

// What a call may do besides its own effect: the core may take free pages
// of these types for itself, and (pool frees) give pages of them back.
struct Allowance {
  uint32_t PoolType = kNotInMap;
  bool Releases = false;
};

const uint32_t kPageTypes[] = {
    EfiReservedMemoryType,
    EfiLoaderCode,
    EfiLoaderData,
    EfiBootServicesCode,
    EfiRuntimeServicesCode,
    EfiRuntimeServicesData,
    EfiUnusableMemory,
    EfiACPIReclaimMemory,
    EfiACPIMemoryNVS,
    EfiPalCode,
    0x80000001,
    0x8000ABCD,
};
const uint32_t kPoolTypes[] = {EfiBootServicesData, EfiLoaderData, EfiRuntimeServicesData,
                               0x80000005};

class PageModelTest : public coretest::CoreTest, public ::testing::WithParamInterface<uint32_t> {
protected:
  void SetUp() override {
    // Bins of kept types (runtime, ACPI NVS) and of ordinary ones.
    Board.MemoryTypeInformation = {{EfiRuntimeServicesData, 64},
                                   {EfiACPIMemoryNVS, 32},
                                   {EfiLoaderData, 128},
                                   {EfiBootServicesCode, 64},
                                   {EfiMaxMemoryType, 0}};
    StartCore(STARTUP_STEP_MEMORY);
    ASSERT_TRUE(gMemoryTypeBinsReady);
    Base = gInitialMemoryBase;
    Model.resize(gInitialMemoryLength / kPage);
    std::vector<uint32_t> Raw = RawMap();
    for (size_t I = 0; I < Model.size(); ++I) {
      if (Raw[I] != EfiConventionalMemory)
        Model[I] = {Owner::Core, Raw[I]};
    }
    Key = ReadMemoryMap().MapKey;
    Random.seed(GetParam());
  }

  uint64_t End() const { return Base + Model.size() * kPage; }
  size_t PageIndex(uint64_t Address) const { return (Address - Base) / kPage; }

  // The map's records, page by page, after checking its invariants.
  std::vector<uint32_t> RawMap() {
    std::vector<uint32_t> Raw(Model.size(), kNotInMap);
    const MemoryMapEntry *Previous = nullptr;
    for (LIST_ENTRY *Node = GetFirstNode(&gMemoryMap); !IsNull(&gMemoryMap, Node);
         Node = GetNextNode(&gMemoryMap, Node)) {
      const MemoryMapEntry *E = BASE_CR(Node, MemoryMapEntry, Link);
      EXPECT_EQ(E->Signature, MEMORY_MAP_SIGNATURE);
      EXPECT_TRUE(E->FromPages) << "a record left on the fixed stack";
      EXPECT_EQ(E->Start % kPage, 0u);
      EXPECT_EQ((E->End + 1) % kPage, 0u);
      EXPECT_LT(E->Start, E->End);
      EXPECT_EQ(E->Attribute, coretest::kTestedRamCapabilities);
      if (Previous != nullptr) {
        EXPECT_GT(E->Start, Previous->End) << "unsorted or overlapping";
        if (Previous->End + 1 == E->Start)
          EXPECT_NE(Previous->Type, E->Type) << "not coalesced at 0x" << std::hex << E->Start;
      }
      Previous = E;
      if (E->Start < Base || E->End >= End()) {
        ADD_FAILURE() << "entry outside the memory given: 0x" << std::hex << E->Start;
        continue;
      }
      for (uint64_t A = E->Start; A < E->End; A += kPage)
        Raw[PageIndex(A)] = E->Type;
    }
    for (size_t I = 0; I < Raw.size(); ++I) {
      if (Raw[I] == kNotInMap) {
        ADD_FAILURE() << "page " << I << " fell out of the map";
        break;
      }
    }
    return Raw;
  }

  // The highest fit of Pages free pages in [MinAddress, MaxAddress], by the
  // model: the allocator's search, page by page.
  uint64_t Search(uint64_t MaxAddress, uint64_t MinAddress, uint64_t Pages) const {
    if (MaxAddress < EFI_PAGE_MASK || Pages == 0 || Pages > Model.size())
      return 0;
    uint64_t Size = Pages * kPage;
    if ((MaxAddress & EFI_PAGE_MASK) != EFI_PAGE_MASK)
      MaxAddress = (MaxAddress & ~EFI_PAGE_MASK) - 1;
    uint64_t Best = 0;
    for (size_t I = 0; I < Model.size();) {
      if (Model[I].Who != Owner::Free) {
        ++I;
        continue;
      }
      size_t J = I;
      while (J < Model.size() && Model[J].Who == Owner::Free)
        ++J;
      uint64_t Start = Base + I * kPage, Last = Base + J * kPage - 1;
      I = J;
      if (Start >= MaxAddress || Last < MinAddress)
        continue;
      uint64_t Top = std::min(Last, MaxAddress);
      if (Top - Start + 1 >= Size && Top - Size + 1 >= MinAddress)
        Best = std::max(Best, Top);
    }
    return Best == 0 ? 0 : Best - Size + 1;
  }

  uint64_t FindFree(uint64_t MaxAddress, uint64_t Pages, uint32_t Type) const {
    if (Type < EfiMaxMemoryType && gMemoryTypeBins[Type].MaximumAddress <= MaxAddress) {
      uint64_t Found =
          Search(gMemoryTypeBins[Type].MaximumAddress, gMemoryTypeBins[Type].BaseAddress, Pages);
      if (Found != 0)
        return Found;
    }
    if (gDefaultMaximumAddress <= MaxAddress) {
      uint64_t Found = Search(gDefaultMaximumAddress, 0, Pages);
      if (Found != 0)
        return Found;
    }
    return Search(MaxAddress, 0, Pages);
  }

  bool AllFree(uint64_t Address, uint64_t Pages) const {
    if (Address % kPage != 0 || Address < Base || Address >= End() ||
        Pages > (End() - Address) / kPage)
      return false;
    for (uint64_t I = 0; I < Pages; ++I) {
      if (Model[PageIndex(Address) + I].Who != Owner::Free)
        return false;
    }
    return true;
  }

  void Own(uint64_t Address, uint64_t Pages, PageState State) {
    for (uint64_t I = 0; I < Pages; ++I)
      Model[PageIndex(Address) + I] = State;
  }

  // The map as GetMemoryMap must report it, from the model.
  std::vector<EFI_MEMORY_DESCRIPTOR> ExpectedMap() const {
    std::vector<EFI_MEMORY_DESCRIPTOR> Out;
    for (size_t I = 0; I < Model.size();) {
      size_t J = I;
      while (J < Model.size() && Model[J].Type == Model[I].Type)
        ++J;
      EFI_MEMORY_DESCRIPTOR D = {};
      D.Type = Model[I].Type;
      D.PhysicalStart = Base + I * kPage;
      D.NumberOfPages = J - I;
      D.Attribute = coretest::kTestedRamCapabilities;
      uint64_t Last = Base + J * kPage - 1;
      if (D.Type == EfiConventionalMemory) {
        for (uint32_t T = 0; T < EfiMaxMemoryType; ++T) {
          const MemoryTypeBin &Bin = gMemoryTypeBins[T];
          if (Bin.Special && Bin.NumberOfPages != 0 && D.PhysicalStart >= Bin.BaseAddress &&
              Last <= Bin.MaximumAddress)
            D.Type = T;
        }
      }
      if (D.Type < EfiMaxMemoryType && gMemoryTypeBins[D.Type].Runtime)
        D.Attribute |= EFI_MEMORY_RUNTIME;
      if (!Out.empty() && Out.back().Type == D.Type && Out.back().Attribute == D.Attribute)
        Out.back().NumberOfPages += D.NumberOfPages;
      else
        Out.push_back(D);
      I = J;
    }
    return Out;
  }

  // Compares the core with the model after a call, adopting what the
  // allowance lets the core do for itself. Changed: the call succeeded, so
  // the map key must have grown; otherwise nothing may have changed.
  void Verify(const std::string &What, const Allowance &Allowed, bool Changed) {
    std::vector<uint32_t> Raw = RawMap();
    bool Differs = false;
    for (size_t I = 0; I < Model.size(); ++I) {
      PageState &M = Model[I];
      uint32_t Actual = Raw[I];
      if (M.Type == Actual)
        continue;
      Differs = true;
      bool Ok = false;
      if (M.Who == Owner::Free)
        Ok = Actual == EfiBootServicesData || Actual == Allowed.PoolType;
      else if (M.Who == Owner::Core)
        Ok = Allowed.Releases && Actual == EfiConventionalMemory &&
             (M.Type == Allowed.PoolType || M.Type == EfiBootServicesData);
      if (!Ok) {
        ADD_FAILURE() << What << ": page 0x" << std::hex << Base + I * kPage << " is type 0x"
                      << Actual << ", model says 0x" << M.Type << " owned by " << (int)M.Who;
        return;
      }
      M = Actual == EfiConventionalMemory ? PageState{} : PageState{Owner::Core, Actual};
    }

    coretest::MemoryMapSnapshot Map = ReadMemoryMap();
    std::vector<EFI_MEMORY_DESCRIPTOR> Expected = ExpectedMap();
    EXPECT_EQ(Map.Descriptors.size(), Expected.size()) << What;
    for (size_t I = 0; I < std::min(Map.Descriptors.size(), Expected.size()); ++I) {
      if (std::memcmp(&Map.Descriptors[I], &Expected[I], sizeof(EFI_MEMORY_DESCRIPTOR)) != 0) {
        ADD_FAILURE() << What << ": descriptor " << I << " at 0x" << std::hex
                      << Map.Descriptors[I].PhysicalStart << " type 0x" << Map.Descriptors[I].Type
                      << " pages 0x" << Map.Descriptors[I].NumberOfPages << ", expected 0x"
                      << Expected[I].PhysicalStart << " type 0x" << Expected[I].Type << " pages 0x"
                      << Expected[I].NumberOfPages;
        break;
      }
    }
    if (Changed)
      EXPECT_GT(Map.MapKey, Key) << What;
    else if (!Differs && Allowed.PoolType == kNotInMap)
      EXPECT_EQ(Map.MapKey, Key) << What << ": a refused call changed the map key";
    EXPECT_GE(Map.MapKey, Key) << What;
    Key = Map.MapKey;
  }

  // ---- Data written into allocations --------------------------------------------

  static void TagPages(const PageAllocation &A) {
    for (uint64_t I = 0; I < A.Pages; ++I) {
      uint64_t *Page = (uint64_t *)(A.Base + I * kPage);
      Page[0] = A.Tag ^ I;
      Page[kPage / 8 - 1] = ~A.Tag ^ I;
    }
  }
  static bool TagsIntact(const PageAllocation &A, uint64_t From, uint64_t Count) {
    for (uint64_t I = From; I < From + Count; ++I) {
      const uint64_t *Page = (const uint64_t *)(A.Base + I * kPage);
      if (Page[0] != (A.Tag ^ I) || Page[kPage / 8 - 1] != (~A.Tag ^ I))
        return false;
    }
    return true;
  }
  static bool PatternIntact(const PoolAllocation &P) {
    for (size_t I = 0; I < P.Size; ++I) {
      if (P.Buffer[I] != (uint8_t)(P.Fill + I))
        return false;
    }
    return true;
  }

  // ---- Random operations --------------------------------------------------------

  uint64_t Pick(uint64_t Low, uint64_t High) {
    return std::uniform_int_distribution<uint64_t>(Low, High)(Random);
  }
  uint64_t PickPages() {
    uint64_t Roll = Pick(0, 99);
    if (Roll < 70)
      return Pick(1, 8);
    if (Roll < 90)
      return Pick(9, 256);
    if (Roll < 98)
      return Pick(257, 2048);
    return Pick(Model.size() / 2, Model.size() * 2); // mostly too large
  }
  uint64_t TestOwnedPages() const {
    uint64_t N = 0;
    for (const PageAllocation &A : Pages)
      N += A.Pages;
    return N;
  }

  void AllocateOp(EFI_ALLOCATE_TYPE Kind) {
    uint32_t Type = kPageTypes[Pick(0, std::size(kPageTypes) - 1)];
    uint64_t Count = PickPages();
    // Keep a quarter of the memory for the core's own records and pools.
    if (TestOwnedPages() + Count > Model.size() * 3 / 4 && Count < Model.size() / 2)
      return;
    EFI_PHYSICAL_ADDRESS Memory = 0;
    uint64_t Expected = 0;
    std::string What;
    if (Kind == AllocateAnyPages) {
      Expected = FindFree(MAX_UINT64, Count, Type);
      What = "any";
    } else if (Kind == AllocateMaxAddress) {
      Memory = Base - kPage + Pick(0, Model.size() * kPage * 11 / 10);
      if (Pick(0, 1) == 0)
        Memory |= EFI_PAGE_MASK;
      Expected = FindFree(Memory, Count, Type);
      What = "max";
    } else {
      Count = Pick(1, 16);
      Memory = Base + Pick(0, Model.size() - 1) * kPage;
      if (Pick(0, 9) == 0)
        Memory += Pick(1, kPage - 1);
      Expected = AllFree(Memory, Count) ? Memory : 0;
      What = "address";
    }
    char Text[96];
    snprintf(Text, sizeof Text, "AllocatePages(%s, 0x%x, %llu, 0x%llx)", What.c_str(), Type,
             (unsigned long long)Count, (unsigned long long)Memory);
    EFI_STATUS Status = AllocatePages(Kind, (EFI_MEMORY_TYPE)Type, Count, &Memory);
    if (Expected == 0) {
      EXPECT_TRUE(EFI_ERROR(Status)) << Text;
      Verify(Text, Allowance{}, false);
      return;
    }
    ASSERT_EQ(Status, EFI_SUCCESS) << Text;
    ASSERT_EQ(Memory, Expected) << Text;
    ASSERT_TRUE(AllFree(Memory, Count)) << Text;
    Own(Memory, Count, {Owner::Test, Type});
    Verify(Text, Allowance{}, true);
    PageAllocation A{Memory, Count, Type, Random()};
    TagPages(A);
    Pages.push_back(A);
  }

  void FreeOp() {
    if (Pages.empty())
      return;
    size_t Index = Pick(0, Pages.size() - 1);
    PageAllocation A = Pages[Index];
    // Sometimes only a part: the rest stays allocated.
    uint64_t From = 0, Count = A.Pages;
    if (A.Pages > 1 && Pick(0, 3) == 0) {
      From = Pick(0, A.Pages - 1);
      Count = Pick(1, A.Pages - From);
    }
    ASSERT_TRUE(TagsIntact(A, 0, A.Pages)) << "allocation at 0x" << std::hex << A.Base;
    char Text[64];
    snprintf(Text, sizeof Text, "FreePages(0x%llx, %llu)",
             (unsigned long long)(A.Base + From * kPage), (unsigned long long)Count);
    ASSERT_EQ(FreePages(A.Base + From * kPage, Count), EFI_SUCCESS) << Text;
    Own(A.Base + From * kPage, Count, PageState{});
    Verify(Text, Allowance{}, true);
    Pages.erase(Pages.begin() + Index);
    if (From > 0)
      Pages.push_back({A.Base, From, A.Type, A.Tag});
    if (From + Count < A.Pages) {
      PageAllocation Rest{A.Base + (From + Count) * kPage, A.Pages - From - Count, A.Type,
                          Random()};
      TagPages(Rest);
      Pages.push_back(Rest);
    }
  }

  // Frees that must be refused whole: over an allocation and the free page
  // beside it, or over pages already free.
  void RefusedFreeOp() {
    if (Pages.empty())
      return;
    const PageAllocation &A = Pages[Pick(0, Pages.size() - 1)];
    uint64_t After = A.Base + A.Pages * kPage;
    uint64_t Address = A.Base, Count = A.Pages + 1;
    if (After >= End() || Model[PageIndex(After)].Who != Owner::Free) {
      uint64_t Free = Search(MAX_UINT64, 0, 1);
      if (Free == 0)
        return;
      Address = Free;
      Count = 1;
    }
    char Text[64];
    snprintf(Text, sizeof Text, "refused FreePages(0x%llx, %llu)", (unsigned long long)Address,
             (unsigned long long)Count);
    EXPECT_EQ(FreePages(Address, Count), EFI_NOT_FOUND) << Text;
    Verify(Text, Allowance{}, false);
  }

  void PoolAllocateOp() {
    uint32_t Type = kPoolTypes[Pick(0, std::size(kPoolTypes) - 1)];
    size_t Size = Pick(0, 3) == 0 ? Pick(4000, 20000) : Pick(0, 600);
    PoolAllocation P{nullptr, Size, Type, (uint8_t)Random()};
    ASSERT_EQ(AllocatePool((EFI_MEMORY_TYPE)Type, Size, (VOID **)&P.Buffer), EFI_SUCCESS);
    Verify("AllocatePool", Allowance{Type, false}, false);
    // The block lies in pages the core took for this pool.
    uint64_t Block = (uint64_t)P.Buffer - sizeof(PoolBlockHeader);
    uint64_t BlockEnd = Block + ((const PoolBlockHeader *)Block)->Size;
    for (uint64_t A = Block & ~EFI_PAGE_MASK; A < BlockEnd; A += kPage) {
      ASSERT_TRUE(A >= Base && A < End());
      const PageState &S = Model[PageIndex(A)];
      ASSERT_TRUE(S.Who == Owner::Core && S.Type == Type)
          << "pool block in a page of type 0x" << std::hex << S.Type;
    }
    for (size_t I = 0; I < Size; ++I)
      P.Buffer[I] = (uint8_t)(P.Fill + I);
    Pools.push_back(P);
  }

  void PoolFreeOp() {
    if (Pools.empty())
      return;
    size_t Index = Pick(0, Pools.size() - 1);
    PoolAllocation P = Pools[Index];
    ASSERT_TRUE(PatternIntact(P)) << "pool block at " << (void *)P.Buffer;
    ASSERT_EQ(FreePool(P.Buffer), EFI_SUCCESS);
    Verify("FreePool", Allowance{P.Type, true}, false);
    Pools.erase(Pools.begin() + Index);
  }

  uint64_t Base = 0;
  std::vector<PageState> Model;
  UINTN Key = 0;
  std::mt19937_64 Random;
  std::vector<PageAllocation> Pages;
  std::vector<PoolAllocation> Pools;
};

TEST_P(PageModelTest, RandomCallsAgreeWithTheModel) {
  for (int Step = 0; Step < 1500 && !HasFailure(); ++Step) {
    uint64_t Roll = Pick(0, 99);
    if (Roll < 30)
      AllocateOp(AllocateAnyPages);
    else if (Roll < 40)
      AllocateOp(AllocateMaxAddress);
    else if (Roll < 50)
      AllocateOp(AllocateAddress);
    else if (Roll < 72)
      FreeOp();
    else if (Roll < 77)
      RefusedFreeOp();
    else if (Roll < 89)
      PoolAllocateOp();
    else
      PoolFreeOp();
    if (Step % 100 == 0) {
      for (const PageAllocation &A : Pages)
        ASSERT_TRUE(TagsIntact(A, 0, A.Pages)) << "allocation at 0x" << std::hex << A.Base;
      for (const PoolAllocation &P : Pools)
        ASSERT_TRUE(PatternIntact(P)) << "pool block at " << (void *)P.Buffer;
    }
  }

  // Everything back: only the map's own record pages stay taken, and every
  // pool is empty.
  while (!Pools.empty() && !HasFailure())
    PoolFreeOp();
  while (!Pages.empty() && !HasFailure()) {
    PageAllocation A = Pages.back();
    Pages.pop_back();
    ASSERT_EQ(FreePages(A.Base, A.Pages), EFI_SUCCESS);
    Own(A.Base, A.Pages, PageState{});
    Verify("final FreePages", Allowance{}, true);
  }
  for (uint32_t Type : kPoolTypes) {
    PoolHead *Head = LookupPoolHead((EFI_MEMORY_TYPE)Type);
    if (Head != nullptr)
      EXPECT_EQ(Head->Used, 0u) << std::hex << Type;
  }
  for (const PageState &S : Model) {
    if (S.Who != Owner::Free)
      EXPECT_EQ(S.Type, (uint32_t)EfiBootServicesData);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, PageModelTest, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

} // namespace
