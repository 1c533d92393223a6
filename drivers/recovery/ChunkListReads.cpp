// What the driver itself reads of a chunk list, the placing of image bytes
// into a RAM disk's scatter pool, and the names of the copy. The first two
// work on outside data: the chunk list comes from the recovery volume, the
// pool from the RAM-disk driver.
#include "drivers/recovery/RecoveryImageBoot.h"
#include "lib/support/Memory.h"
#include "lib/support/Print.h"

EFI_STATUS ReadChunkListAssetId(const UINT8 *Buffer, UINTN Size, UINT64 *Id) {
  constexpr UINTN kTableOffsetEnd = CHUNK_LIST_TABLE_OFFSET_FIELD + sizeof(UINT64);
  constexpr UINTN kIdEnd = CHUNK_LIST_FIRST_DIGEST_SKIP + sizeof(UINT64);
  // The offset field itself must lie inside the list before it is read.
  if (Buffer == nullptr || Size < kTableOffsetEnd)
    return EFI_VOLUME_CORRUPTED;
  UINT64 TableOffset = ReadUnaligned64(Buffer + CHUNK_LIST_TABLE_OFFSET_FIELD);
  // Offset + 12 could wrap: compare against what remains instead.
  if (TableOffset > Size - kIdEnd)
    return EFI_VOLUME_CORRUPTED;
  *Id = ReadUnaligned64(Buffer + TableOffset + CHUNK_LIST_FIRST_DIGEST_SKIP);
  return EFI_SUCCESS;
}

EFI_STATUS CheckChunkListHeader(const UINT8 *Buffer, UINTN Size) {
  // Every field of the header must have been read before it is looked at.
  if (Buffer == nullptr || Size < CHUNK_LIST_HEADER_END)
    return EFI_VOLUME_CORRUPTED;
  UINT64 HeaderSize = ReadUnaligned32(Buffer + CHUNK_LIST_HEADER_SIZE_FIELD);
  UINT64 Length = ReadUnaligned64(Buffer + CHUNK_LIST_LENGTH_FIELD);
  UINT64 Count = ReadUnaligned32(Buffer + CHUNK_LIST_COUNT_FIELD);
  UINT64 TableOffset = ReadUnaligned64(Buffer + CHUNK_LIST_TABLE_OFFSET_FIELD);
  UINT64 DigestOffset = ReadUnaligned64(Buffer + CHUNK_LIST_DIGEST_OFFSET_FIELD);
  // The managers read the list's length from the list: a length past what
  // was read would have them read (and hash) memory beyond the buffer.
  if (Length < CHUNK_LIST_HEADER_END || Length > Size)
    return EFI_VOLUME_CORRUPTED;
  // Every later part lies inside that length; each is compared against
  // what remains, so that no sum can wrap. The count is 32 bits: the
  // table's byte size fits 64 bits.
  if (HeaderSize < CHUNK_LIST_HEADER_END || HeaderSize > Length)
    return EFI_VOLUME_CORRUPTED;
  if (TableOffset > Length || Count * CHUNK_LIST_ENTRY_SIZE > Length - TableOffset)
    return EFI_VOLUME_CORRUPTED;
  if (DigestOffset > Length || CHUNK_LIST_DIGEST_SIZE > Length - DigestOffset)
    return EFI_VOLUME_CORRUPTED;
  return EFI_SUCCESS;
}

UINTN PlaceInScatterPool(const SCATTER_POOL *Pool, UINT64 Position, const UINT8 *Bytes,
                         UINTN Count) {
  UINT64 Offset = Position; // inside the current entry, once found
  UINTN Placed = 0;
  for (UINT64 Index = 0; Index < Pool->EntryCount && Placed < Count; ++Index) {
    const SCATTER_POOL_ENTRY &Entry = Pool->Entries[Index];
    if (Offset >= Entry.Length) {
      Offset -= Entry.Length; // the position lies in a later entry
      continue;
    }
    UINT64 Room = Entry.Length - Offset;
    UINTN Take = Count - Placed < Room ? Count - Placed : (UINTN)Room;
    CopyMem((UINT8 *)(UINTN)(Entry.Address + Offset), Bytes + Placed, Take);
    Placed += Take;
    Offset = 0;
  }
  return Placed;
}

void BuildQimNames(UINT64 ImageSize, CHAR16 ImageFileName[QIM_NAME_CHARACTERS],
                   CHAR16 RamDiskName[QIM_NAME_CHARACTERS]) {
  // %x takes the low 32 bits of its argument: the names have always been
  // made so, and a kind-1 file system finds the file by this name.
  UnicodeSPrintAsciiFormat(ImageFileName, QIM_NAME_CHARACTERS * sizeof(CHAR16), "QIM_%016x.qim",
                           ImageSize);
  UnicodeSPrintAsciiFormat(RamDiskName, QIM_NAME_CHARACTERS * sizeof(CHAR16), "RamDisk_%016x",
                           ImageSize);
}
