// Lookups in the policy protocols' config-block tables, which other
// modules build: every block's header and size are checked against the
// table's total size before the block is read.
#include "drivers/chipset/ChipsetDxe.h"
#include "lib/support/Base.h"
#include "lib/support/Memory.h"
#include "lib/support/SystemTable.h"

EFI_STATUS FindPolicyConfigBlock(VOID *Table, const EFI_GUID *BlockGuid, VOID **Block) {
  if (Table == nullptr || BlockGuid == nullptr || Block == nullptr)
    return EFI_INVALID_PARAMETER;
  const UINT8 *Bytes = (const UINT8 *)Table;
  UINT32 Total = ReadUnaligned16(Bytes + OFFSET_OF(CONFIG_BLOCK_TABLE_HEADER, TotalSize));
  UINT32 Count = ReadUnaligned16(Bytes + OFFSET_OF(CONFIG_BLOCK_TABLE_HEADER, NumberOfBlocks));
  UINT32 Offset = sizeof(CONFIG_BLOCK_TABLE_HEADER);
  for (UINT32 B = 0; B < Count; ++B) {
    // The block's header must lie within the table, or its size and name
    // would be read from memory the table does not own.
    if (Offset > Total || Total - Offset < sizeof(CONFIG_BLOCK_HEADER))
      return EFI_NOT_FOUND;
    const UINT8 *Header = Bytes + Offset;
    UINT32 Size = ReadUnaligned16(Header + OFFSET_OF(CONFIG_BLOCK_HEADER, Size));
    // A block shorter than its header would put the next one inside it
    // (a size of 0 would name the same block again and again).
    if (Size < sizeof(CONFIG_BLOCK_HEADER))
      return EFI_NOT_FOUND;
    if (CompareMem(Header + OFFSET_OF(CONFIG_BLOCK_HEADER, Guid), BlockGuid, sizeof(EFI_GUID)) ==
        0) {
      // Its fields are read up to its size: all of it must be the table's.
      if (Size > Total - Offset)
        return EFI_NOT_FOUND;
      *Block = (VOID *)Header;
      return EFI_SUCCESS;
    }
    Offset += Size;
  }
  return EFI_NOT_FOUND;
}

BOOLEAN ReadPolicyBlockField(const VOID *Block, UINT32 Offset, UINT32 Width, VOID *Value) {
  if (Block == nullptr)
    return FALSE;
  UINT32 Size = ReadUnaligned16((const UINT8 *)Block + OFFSET_OF(CONFIG_BLOCK_HEADER, Size));
  // A block too short for the field leaves it to the caller's default.
  if (Offset > Size || Width > Size - Offset)
    return FALSE;
  CopyMem(Value, (const UINT8 *)Block + Offset, Width);
  return TRUE;
}

VOID *LocatePolicyConfigBlock(const EFI_GUID *ProtocolGuid, const EFI_GUID *BlockGuid) {
  VOID *Table = nullptr;
  VOID *Block = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(ProtocolGuid, nullptr, &Table)) || Table == nullptr ||
      EFI_ERROR(FindPolicyConfigBlock(Table, BlockGuid, &Block)))
    return nullptr;
  return Block;
}
