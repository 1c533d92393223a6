// What the driver reads of a chunk list, where it places image bytes in a
// scatter pool, and the names it gives the copy: alone, on host buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "drivers/recovery/RecoveryImageBoot.h"

namespace {

std::vector<uint8_t> ListOf(size_t Size, uint64_t TableOffset) {
  std::vector<uint8_t> List(Size);
  for (size_t I = 0; I < Size; ++I)
    List[I] = (uint8_t)I;
  if (Size >= CHUNK_LIST_TABLE_OFFSET_FIELD + 8)
    memcpy(List.data() + CHUNK_LIST_TABLE_OFFSET_FIELD, &TableOffset, 8);
  return List;
}

TEST(ChunkListReads, TheAssetIdIsReadOnlyFromInsideTheList) {
  struct Case {
    const char *Name;
    size_t Size;
    uint64_t TableOffset;
    EFI_STATUS Status;
  };
  // The Id is 8 bytes at TableOffset + 4, so 12 bytes must fit. 0x100 - 12 = 0xF4 ends exactly at
  // 0x100, while 0xF5 runs one byte over. 0xFFFFFFFFFFFFFFF8 + 12 wraps to 4 and must still be
  // refused.
  const Case Cases[] = {
      {"empty", 0, 0, EFI_VOLUME_CORRUPTED},
      {"one byte short of the offset field", 0x1B, 0, EFI_VOLUME_CORRUPTED},
      {"just the offset field, Id over it", 0x1C, 0x10, EFI_SUCCESS},
      {"Id ends at the list's end", 0x100, 0x100 - 12, EFI_SUCCESS},
      {"Id one byte past the end", 0x100, 0x100 - 11, EFI_VOLUME_CORRUPTED},
      {"offset at the end", 0x100, 0x100, EFI_VOLUME_CORRUPTED},
      {"offset wraps with the 12 bytes", 0x100, 0xFFFFFFFFFFFFFFF8ULL, EFI_VOLUME_CORRUPTED},
      {"offset far past", 0x100, 1ULL << 63, EFI_VOLUME_CORRUPTED},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<uint8_t> List = ListOf(C.Size, C.TableOffset);
    // Preset to 0x5A5A, so a refusal is seen to leave Id untouched.
    UINT64 Id = 0x5A5A;
    EXPECT_EQ(ReadChunkListAssetId(List.data(), List.size(), &Id), C.Status);
    if (C.Status == EFI_SUCCESS) {
      UINT64 Expected;
      memcpy(&Expected, List.data() + C.TableOffset + 4, 8);
      EXPECT_EQ(Id, Expected);
    } else {
      EXPECT_EQ(Id, 0x5A5Au);
    }
  }
  UINT64 Id;
  EXPECT_EQ(ReadChunkListAssetId(nullptr, 0x100, &Id), EFI_VOLUME_CORRUPTED);
}

// A well-formed header of a list of Length bytes with Count entries: the
// table right after the header, the digest at the end.
std::vector<uint8_t> HeaderOf(size_t Size, uint64_t Length, uint32_t Count) {
  // Filled with 0xA5. The header size and table offset both point just past the header, and the
  // digest takes the last CHUNK_LIST_DIGEST_SIZE bytes of Length.
  std::vector<uint8_t> List(Size, 0xA5);
  uint32_t HeaderSize = CHUNK_LIST_HEADER_END;
  uint64_t Table = CHUNK_LIST_HEADER_END, Digest = Length - CHUNK_LIST_DIGEST_SIZE;
  memcpy(List.data() + CHUNK_LIST_HEADER_SIZE_FIELD, &HeaderSize, 4);
  memcpy(List.data() + CHUNK_LIST_LENGTH_FIELD, &Length, 8);
  memcpy(List.data() + CHUNK_LIST_COUNT_FIELD, &Count, 4);
  memcpy(List.data() + CHUNK_LIST_TABLE_OFFSET_FIELD, &Table, 8);
  memcpy(List.data() + CHUNK_LIST_DIGEST_OFFSET_FIELD, &Digest, 8);
  return List;
}

// The managers go by the header's length and offsets: each must lie in
// the bytes read before any manager is handed the list.
TEST(ChunkListReads, TheHeaderLiesInsideTheBytesRead) {
  // Two entries: 0x24 + 72 + 32 = 140 bytes.
  constexpr size_t kList = CHUNK_LIST_HEADER_END + 2 * CHUNK_LIST_ENTRY_SIZE + 32;
  struct Case {
    const char *Name;
    size_t Size;
    std::function<void(std::vector<uint8_t> &)> Edit;
    EFI_STATUS Status;
  };
  auto Put32 = [](std::vector<uint8_t> &L, size_t At, uint32_t V) { memcpy(L.data() + At, &V, 4); };
  auto Put64 = [](std::vector<uint8_t> &L, size_t At, uint64_t V) { memcpy(L.data() + At, &V, 8); };
  const Case Cases[] = {
      {"well formed", kList, [](std::vector<uint8_t> &) {}, EFI_SUCCESS},
      {"read longer than the list", kList + 100, [](std::vector<uint8_t> &) {}, EFI_SUCCESS},
      {"shorter than the header", CHUNK_LIST_HEADER_END - 1, [](std::vector<uint8_t> &) {},
       EFI_VOLUME_CORRUPTED},
      {"a length of 4 MiB in a short file", 104,
       [&](std::vector<uint8_t> &L) { Put64(L, CHUNK_LIST_LENGTH_FIELD, 4ULL << 20); },
       EFI_VOLUME_CORRUPTED},
      {"length one past the bytes read", kList,
       [&](std::vector<uint8_t> &L) { Put64(L, CHUNK_LIST_LENGTH_FIELD, kList + 1); },
       EFI_VOLUME_CORRUPTED},
      {"length below the header", kList,
       [&](std::vector<uint8_t> &L) { Put64(L, CHUNK_LIST_LENGTH_FIELD, 0x23); },
       EFI_VOLUME_CORRUPTED},
      {"header size past the length", kList,
       [&](std::vector<uint8_t> &L) { Put32(L, CHUNK_LIST_HEADER_SIZE_FIELD, kList + 1); },
       EFI_VOLUME_CORRUPTED},
      {"header size below its fields", kList,
       [&](std::vector<uint8_t> &L) { Put32(L, CHUNK_LIST_HEADER_SIZE_FIELD, 0x20); },
       EFI_VOLUME_CORRUPTED},
      {"table past the length", kList,
       [&](std::vector<uint8_t> &L) { Put64(L, CHUNK_LIST_TABLE_OFFSET_FIELD, kList + 1); },
       EFI_VOLUME_CORRUPTED},
      {"count running past the length", kList,
       [&](std::vector<uint8_t> &L) { Put32(L, CHUNK_LIST_COUNT_FIELD, 4); }, EFI_VOLUME_CORRUPTED},
      {"the largest count", kList,
       [&](std::vector<uint8_t> &L) { Put32(L, CHUNK_LIST_COUNT_FIELD, 0xFFFFFFFF); },
       EFI_VOLUME_CORRUPTED},
      {"digest past the length", kList,
       [&](std::vector<uint8_t> &L) { Put64(L, CHUNK_LIST_DIGEST_OFFSET_FIELD, kList - 31); },
       EFI_VOLUME_CORRUPTED},
      {"digest offset wrapping", kList,
       [&](std::vector<uint8_t> &L) { Put64(L, CHUNK_LIST_DIGEST_OFFSET_FIELD, ~0ULL - 8); },
       EFI_VOLUME_CORRUPTED},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The buffer is at least a header long, so the edits stay in bounds. C.Size, which may be
    // shorter, is what the check is told.
    std::vector<uint8_t> List = HeaderOf(std::max<size_t>(C.Size, CHUNK_LIST_HEADER_END), kList, 2);
    C.Edit(List);
    EXPECT_EQ(CheckChunkListHeader(List.data(), C.Size), C.Status);
  }
  EXPECT_EQ(CheckChunkListHeader(nullptr, kList), EFI_VOLUME_CORRUPTED);
}

// A pool of three uneven entries, each with a guard byte after it.
struct TestPool {
  // SCATTER_POOL_SIZE sizes the record for the entry count. Each entry's memory is one 0xEE guard
  // byte longer than its length, and TotalBytes sums only the lengths.
  std::vector<uint64_t> Lengths;
  std::vector<std::vector<uint8_t>> Memory;
  std::vector<uint8_t> Record;
  explicit TestPool(std::vector<uint64_t> L) : Lengths(std::move(L)) {
    Record.resize(SCATTER_POOL_SIZE(Lengths.size()));
    SCATTER_POOL *P = Pool();
    P->EntryCount = Lengths.size();
    for (size_t I = 0; I < Lengths.size(); ++I) {
      Memory.emplace_back(Lengths[I] + 1, 0xEE);
      P->Entries[I] = {(UINT64)(UINTN)Memory[I].data(), Lengths[I]};
      P->TotalBytes += Lengths[I];
    }
  }
  SCATTER_POOL *Pool() { return (SCATTER_POOL *)Record.data(); }
  // The bytes in image order (guards left out), and whether every guard held.
  std::vector<uint8_t> Image() const {
    std::vector<uint8_t> All;
    for (size_t I = 0; I < Memory.size(); ++I)
      All.insert(All.end(), Memory[I].begin(), Memory[I].end() - 1);
    return All;
  }
  bool GuardsHold() const {
    for (const auto &M : Memory)
      if (M.back() != 0xEE)
        return false;
    return true;
  }
};

TEST(ChunkListReads, PlacingStaysInsideTheEntries) {
  struct Case {
    const char *Name;
    uint64_t Position;
    size_t Count;
    size_t Placed;
  };
  // Entries of 7, 6 and 4 bytes cover image positions 0–6, 7–12 and 13–16. Starting at 14, only
  // 14, 15 and 16 take bytes, so 3 are placed; at 17 or beyond, none.
  const Case Cases[] = {
      {"inside the first entry", 2, 3, 3},
      {"across all three", 5, 12, 12},
      {"starting in the last", 13, 2, 2},
      {"running off the end", 14, 10, 3},
      {"starting at the end", 17, 4, 0},
      {"starting far past", 1ULL << 62, 4, 0},
      {"nothing", 3, 0, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TestPool P({7, 6, 4}); // 17 bytes
    std::vector<uint8_t> Bytes(C.Count);
    for (size_t I = 0; I < C.Count; ++I)
      Bytes[I] = (uint8_t)(0x10 + I);
    EXPECT_EQ(PlaceInScatterPool(P.Pool(), C.Position, Bytes.data(), Bytes.size()), C.Placed);
    EXPECT_TRUE(P.GuardsHold());
    // Positions not placed keep their 0xEE fill.
    std::vector<uint8_t> Expected(17, 0xEE);
    for (size_t I = 0; I < C.Placed; ++I)
      Expected[C.Position + I] = Bytes[I];
    EXPECT_EQ(P.Image(), Expected);
  }
}

TEST(ChunkListReads, NamesPrintTheLow32BitsOfTheSize) {
  struct Case {
    uint64_t Size;
    const char16_t *File;
    const char16_t *Disk;
  };
  // 4097 is 0x1001 and (10 << 20) + 7 is 0xa00007. 4886718345 is 0x123456789, whose low 32 bits
  // are 0x23456789. ~0 keeps ffffffff. The upper eight of the sixteen digits print as zeros.
  const Case Cases[] = {
      {4097, u"QIM_0000000000001001.qim", u"RamDisk_0000000000001001"},
      {(10ULL << 20) + 7, u"QIM_0000000000a00007.qim", u"RamDisk_0000000000a00007"},
      {4886718345ULL, u"QIM_0000000023456789.qim", u"RamDisk_0000000023456789"},
      {~0ULL, u"QIM_00000000ffffffff.qim", u"RamDisk_00000000ffffffff"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Size);
    CHAR16 File[QIM_NAME_CHARACTERS], Disk[QIM_NAME_CHARACTERS];
    BuildQimNames(C.Size, File, Disk);
    EXPECT_EQ(std::u16string(File), C.File);
    EXPECT_EQ(std::u16string(Disk), C.Disk);
  }
}

} // namespace
