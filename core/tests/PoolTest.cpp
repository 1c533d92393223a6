// The pool: size classes and carving, pages for large blocks, OEM pools,
// FreePool's validation, and the memory lock.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/Memory.h"
#include "core/MemoryInternal.h"
#include "core/tests/CoreTestFixture.h"
#include "lib/support/List.h"

namespace {

using coretest::PagesOfType;
using coretest::ReadMemoryMap;

UINTN ListLength(const LIST_ENTRY *Head) {
  UINTN N = 0;
  for (const LIST_ENTRY *Node = Head->ForwardLink; Node != Head; Node = Node->ForwardLink)
    ++N;
  return N;
}

// Free blocks per class of a pool.
std::vector<UINTN> FreeCounts(EFI_MEMORY_TYPE Type) {
  std::vector<UINTN> Counts(POOL_CLASS_COUNT, 0);
  PoolHead *Head = LookupPoolHead(Type);
  if (Head != nullptr) {
    for (UINTN K = 0; K < POOL_CLASS_COUNT; ++K)
      Counts[K] = ListLength(&Head->FreeList[K]);
  }
  return Counts;
}

PoolBlockHeader *HeaderOf(VOID *Buffer) {
  return (PoolBlockHeader *)((UINT8 *)Buffer - sizeof(PoolBlockHeader));
}

class PoolTest : public coretest::CoreTest {
protected:
  void SetUp() override { StartCore(STARTUP_STEP_MEMORY); }
};

// Each case uses an OEM type of its own, so that it starts from an empty
// pool and its pages can be counted in the map.
TEST_F(PoolTest, SizeClassesAndCarving) {
  struct Case {
    UINTN Size;
    UINTN BlockSize;             // header, data rounded to 8, tail
    UINT64 Pages;                // pages of the type taken
    std::vector<UINTN> FreeLeft; // {class, count} pairs of free blocks left
  } const Cases[] = {
      {0, 40, 1, {0, 31}},                            // a 128-byte block; the page is 32 of them
      {80, 120, 1, {0, 31}},   {81, 128, 1, {1, 15}}, // a block of exactly 128 bytes takes class 1
      {200, 240, 1, {1, 15}},                         // sixteen 256-byte blocks and nothing else
      {3000, 3040, 1, {7, 1}},                        // a 3072-byte block, then one of 1024
      {4048, 4088, 1, {}},                            // one 4096-byte block fills the page
      {4049, 4096, 1, {}},                            // whole pages from here
      {4056, 4096, 1, {}},     {4057, 4104, 2, {}},   {3 * 4096, 3 * 4096 + 40, 4, {}},
  };
  UINT32 Type = 0x80000100;
  for (const Case &C : Cases) {
    ++Type;
    VOID *Buffer = nullptr;
    ASSERT_EQ(AllocatePool((EFI_MEMORY_TYPE)Type, C.Size, &Buffer), EFI_SUCCESS) << C.Size;
    EXPECT_EQ((UINTN)Buffer % 8, 0u);
    PoolBlockHeader *Header = HeaderOf(Buffer);
    EXPECT_EQ(Header->Size, C.BlockSize) << C.Size;
    EXPECT_EQ(Header->Type, Type);
    EXPECT_EQ(PagesOfType(ReadMemoryMap(), Type), C.Pages) << C.Size;
    if (C.BlockSize >= EFI_PAGE_SIZE)
      EXPECT_EQ((UINTN)Header % EFI_PAGE_SIZE, 0u) << "a page block starts its page";
    std::vector<UINTN> Expected(POOL_CLASS_COUNT, 0);
    for (size_t I = 0; I + 1 < C.FreeLeft.size(); I += 2)
      Expected[C.FreeLeft[I]] = C.FreeLeft[I + 1];
    EXPECT_EQ(FreeCounts((EFI_MEMORY_TYPE)Type), Expected) << C.Size;
    std::memset(Buffer, 0x5A, C.Size);

    // The last block out returns the pages, and the OEM pool its head.
    ASSERT_EQ(FreePool(Buffer), EFI_SUCCESS) << C.Size;
    EXPECT_EQ(PagesOfType(ReadMemoryMap(), Type), 0u) << C.Size;
    EXPECT_EQ(LookupPoolHead((EFI_MEMORY_TYPE)Type), nullptr) << C.Size;
  }
}

TEST_F(PoolTest, CarvedPageReturnsWhenItsLastBlockIsFreed) {
  std::vector<VOID *> Blocks;
  for (int I = 0; I < 17; ++I) { // sixteen 256-byte blocks fill a page; one more takes another
    VOID *Buffer;
    ASSERT_EQ(AllocatePool(EfiLoaderData, 200, &Buffer), EFI_SUCCESS);
    Blocks.push_back(Buffer);
  }
  EXPECT_EQ(PagesOfType(ReadMemoryMap(), EfiLoaderData), 2u);
  EXPECT_EQ(LookupPoolHead(EfiLoaderData)->Used, 17u * 240);
  for (int I = 0; I < 16; ++I) {
    EXPECT_EQ(PagesOfType(ReadMemoryMap(), EfiLoaderData), 2u) << "page still in use";
    ASSERT_EQ(FreePool(Blocks[I]), EFI_SUCCESS);
  }
  EXPECT_EQ(PagesOfType(ReadMemoryMap(), EfiLoaderData), 1u);
  ASSERT_EQ(FreePool(Blocks[16]), EFI_SUCCESS);
  EXPECT_EQ(PagesOfType(ReadMemoryMap(), EfiLoaderData), 0u);
  EXPECT_EQ(LookupPoolHead(EfiLoaderData)->Used, 0u);
  // The fixed pool keeps its head.
  EXPECT_NE(LookupPoolHead(EfiLoaderData), nullptr);
}

TEST_F(PoolTest, OemPoolGetsAndLosesItsHead) {
  const EFI_MEMORY_TYPE Oem = (EFI_MEMORY_TYPE)0x80000001U;
  EXPECT_EQ(LookupPoolHead(Oem), nullptr);
  VOID *A, *B;
  ASSERT_EQ(AllocatePool(Oem, 64, &A), EFI_SUCCESS);
  PoolHead *Head = LookupPoolHead(Oem);
  ASSERT_NE(Head, nullptr);
  EXPECT_EQ(Head->Signature, POOL_HEAD_SIGNATURE);
  EXPECT_EQ(Head->MemoryType, 0x80000001U);
  ASSERT_EQ(AllocatePool(Oem, 5000, &B), EFI_SUCCESS);
  ASSERT_EQ(FreePool(A), EFI_SUCCESS);
  EXPECT_EQ(LookupPoolHead(Oem), Head);
  ASSERT_EQ(FreePool(B), EFI_SUCCESS);
  EXPECT_EQ(LookupPoolHead(Oem), nullptr);
  EXPECT_EQ(Head->Signature, 0u) << "signature cleared before the head is freed";
}

TEST_F(PoolTest, AllocateRefusesTypesAndSizes) {
  VOID *Untouched = (VOID *)0x1234;
  for (UINT32 Type : {(UINT32)EfiConventionalMemory, (UINT32)EfiPersistentMemory,
                      (UINT32)EfiMaxMemoryType, 0x7FFFFFFFU}) {
    VOID *Buffer = Untouched;
    EXPECT_EQ(AllocatePool((EFI_MEMORY_TYPE)Type, 16, &Buffer), EFI_INVALID_PARAMETER) << Type;
    EXPECT_EQ(Buffer, Untouched);
  }
  EXPECT_EQ(AllocatePool(EfiBootServicesData, 16, nullptr), EFI_INVALID_PARAMETER);
  // Sizes whose block (rounded to 8, plus 40) would pass 2^64, and one that
  // fits the arithmetic but not the memory.
  for (UINTN Size : {MAX_UINT64, 0xFFFFFFFFFFFFFFD8ULL, 0xFFFFFFFFFFFFFFD7ULL, 1ULL << 62}) {
    VOID *Buffer = Untouched;
    EXPECT_EQ(AllocatePool(EfiBootServicesData, Size, &Buffer), EFI_OUT_OF_RESOURCES) << Size;
    EXPECT_EQ(Buffer, nullptr);
  }
}

// FreePool refuses what it did not hand out, or what was damaged since,
// and changes nothing then; the size is checked before the tail is read
// through it.
TEST_F(PoolTest, FreeRefusesDamagedBlocksAndChangesNothing) {
  VOID *Small, *Large;
  ASSERT_EQ(AllocatePool(EfiBootServicesData, 100, &Small), EFI_SUCCESS);
  ASSERT_EQ(AllocatePool(EfiBootServicesData, 6000, &Large), EFI_SUCCESS);
  struct Corruption {
    const char *Name;
    VOID **Block;
    UINTN Offset; // from the header
    UINTN Width;
    UINT64 Value;
  } const Cases[] = {
      {"header signature", &Small, 0, 4, 0x30646871},
      {"tail signature", &Small, 144 - 16, 4, 0},
      {"tail size", &Small, 144 - 8, 8, 152},
      {"header size not a multiple of 8", &Small, 16, 8, 148},
      {"header size below the overhead", &Small, 16, 8, 32},
      // Would put the tail far outside RAM: must be refused unread.
      {"header size beyond the page", &Small, 16, 8, 0x7FFFFFF0},
      {"header size of a page block", &Small, 16, 8, 4096},
      {"header size near 2^64", &Large, 16, 8, 0xFFFFFFFFFFFFFFF0ULL},
      // An 8-byte underrun of the block before: a size no pool holds, whose
      // tail would lie far outside RAM.
      {"page block size of 2^40", &Large, 16, 8, 1ULL << 40},
      {"large tail signature", &Large, 6040 - 16, 4, 0x6C617471},
      {"type without a pool", &Small, 8, 4, 0x40000000},
      {"OEM type without a pool", &Small, 8, 4, 0x80000042},
      {"type of another pool", &Small, 8, 4, EfiRuntimeServicesData},
  };
  // A size that leads the tail read outside RAM faults, and the fault waits
  // for a debugger: each free runs bounded, so that such a row fails at
  // once and says why.
  struct AfterFree {
    EFI_STATUS Status;
    UINTN MapKey;
    UINTN Used;
  };
  UINTN UsedBefore = LookupPoolHead(EfiBootServicesData)->Used;
  for (const Corruption &C : Cases) {
    UINT8 *Header = (UINT8 *)*C.Block - sizeof(PoolBlockHeader);
    UINT64 Saved = 0;
    std::memcpy(&Saved, Header + C.Offset, C.Width);
    std::memcpy(Header + C.Offset, &C.Value, C.Width);
    UINTN Key = ReadMemoryMap().MapKey;
    std::string Why;
    std::optional<AfterFree> After = coretest::RunBounded<AfterFree>(
        1,
        [&C] {
          EFI_STATUS Status = FreePool(*C.Block);
          return AfterFree{Status, ReadMemoryMap().MapKey,
                           LookupPoolHead(EfiBootServicesData)->Used};
        },
        &Why);
    std::memcpy(Header + C.Offset, &Saved, C.Width);
    if (!After) {
      ADD_FAILURE() << C.Name << ": FreePool " << Why;
      continue;
    }
    EXPECT_EQ(After->Status, EFI_INVALID_PARAMETER) << C.Name;
    EXPECT_EQ(After->MapKey, Key) << C.Name;
    EXPECT_EQ(After->Used, UsedBefore) << C.Name;
  }
  EXPECT_EQ(FreePool(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FreePool((UINT8 *)Small + 4), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FreePool((UINT8 *)Small + 8), EFI_INVALID_PARAMETER);

  // Intact again, both free; a second free of either is refused.
  EXPECT_EQ(FreePool(Small), EFI_SUCCESS);
  EXPECT_EQ(FreePool(Large), EFI_SUCCESS);
  UINTN Used = LookupPoolHead(EfiBootServicesData)->Used;
  EXPECT_EQ(FreePool(Small), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FreePool(Large), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LookupPoolHead(EfiBootServicesData)->Used, Used);
}

// Code above TPL_NOTIFY may interrupt a holder of the memory lock: the
// request fails at once instead of entering half-edited pools.
TEST_F(PoolTest, AllocationWhileTheMemoryLockIsHeldFails) {
  AcquireCoreLock(&gMemoryLock);
  EFI_TPL Tpl = RaiseTPL(TPL_HIGH_LEVEL);
  VOID *Buffer = (VOID *)0x1234;
  EXPECT_EQ(AllocatePool(EfiBootServicesData, 16, &Buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Buffer, nullptr);
  EXPECT_EQ(CurrentTpl(), (EFI_TPL)TPL_HIGH_LEVEL);
  RestoreTPL(Tpl);
  ReleaseCoreLock(&gMemoryLock);
  EXPECT_EQ(AllocatePool(EfiBootServicesData, 16, &Buffer), EFI_SUCCESS);
  // From below TPL_NOTIFY the level is raised for the call and restored.
  EFI_TPL Old = RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(FreePool(Buffer), EFI_SUCCESS);
  EXPECT_EQ(CurrentTpl(), (EFI_TPL)TPL_CALLBACK);
  RestoreTPL(Old);
}

TEST_F(PoolTest, AllocationHelpers) {
  UINT8 *Zero = (UINT8 *)AllocateZeroPool(300);
  ASSERT_NE(Zero, nullptr);
  for (int I = 0; I < 300; ++I)
    ASSERT_EQ(Zero[I], 0);
  const char Text[] = "firmware";
  char *Copy = (char *)AllocateCopyPool(sizeof Text, Text);
  ASSERT_NE(Copy, nullptr);
  EXPECT_STREQ(Copy, Text);

  // Grown: the old bytes, then zeros; the old block is freed.
  char *Grown = (char *)ReallocatePool(sizeof Text, 5000, Copy);
  ASSERT_NE(Grown, nullptr);
  EXPECT_STREQ(Grown, Text);
  EXPECT_EQ(Grown[4999], 0);
  EXPECT_EQ(FreePool(Copy), EFI_INVALID_PARAMETER) << "freed by the reallocation";
  char *Shrunk = (char *)ReallocatePool(5000, 4, Grown);
  ASSERT_NE(Shrunk, nullptr);
  EXPECT_EQ(std::memcmp(Shrunk, "firm", 4), 0);
  // A failed reallocation keeps the old buffer.
  EXPECT_EQ(ReallocatePool(4, MAX_UINT64, Shrunk), nullptr);
  EXPECT_EQ(FreePool(Shrunk), EFI_SUCCESS);
  EXPECT_EQ(FreePool(Zero), EFI_SUCCESS);
  EXPECT_EQ(AllocateZeroPool(MAX_UINT64), nullptr);
}

} // namespace
