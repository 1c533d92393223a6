// Block I/O protocol: a device or partition as an array of equal blocks.
// Reads and writes are whole blocks at a logical block address (LBA), for
// the medium that Media->MediaId names at the time of the call.
//
//   EFI_BLOCK_IO_MEDIA *Media = BlockIo->Media;
//   if (!Media->MediaPresent)
//     return EFI_NO_MEDIA;
//   Status = BlockIo->ReadBlocks(BlockIo, Media->MediaId, Media->LastBlock, Media->BlockSize, Buf);
//
// The buffer size must be a multiple of BlockSize (EFI_BAD_BUFFER_SIZE
// otherwise); a request that passes LastBlock is EFI_INVALID_PARAMETER.
#pragma once
#include "uefi/UefiServices.h"

#define EFI_BLOCK_IO_PROTOCOL_REVISION 0x00010000
#define EFI_BLOCK_IO_PROTOCOL_REVISION2 0x00020001
#define EFI_BLOCK_IO_PROTOCOL_REVISION3 0x0002001F

typedef struct EFI_BLOCK_IO_PROTOCOL EFI_BLOCK_IO_PROTOCOL;

typedef struct {
  UINT32 MediaId; // changes whenever the medium does
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition; // a partition of a device, not the device
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  UINT32 BlockSize; // bytes
  UINT32 IoAlign;   // buffer alignment in bytes; 0 or 1: none
  EFI_LBA LastBlock;
  // Revision 2 and later.
  EFI_LBA LowestAlignedLba;
  UINT32 LogicalBlocksPerPhysicalBlock;
  // Revision 3 and later.
  UINT32 OptimalTransferLengthGranularity;
} EFI_BLOCK_IO_MEDIA;
static_assert(OFFSET_OF(EFI_BLOCK_IO_MEDIA, MediaPresent) == 5);
static_assert(OFFSET_OF(EFI_BLOCK_IO_MEDIA, BlockSize) == 12);
static_assert(OFFSET_OF(EFI_BLOCK_IO_MEDIA, LastBlock) == 24);
static_assert(OFFSET_OF(EFI_BLOCK_IO_MEDIA, OptimalTransferLengthGranularity) == 44);
static_assert(sizeof(EFI_BLOCK_IO_MEDIA) == 48);

typedef EFI_STATUS(EFIAPI *EFI_BLOCK_RESET)(EFI_BLOCK_IO_PROTOCOL *This,
                                            BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_READ)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                           UINTN BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_WRITE)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId,
                                            EFI_LBA Lba, UINTN BufferSize, const VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_FLUSH)(EFI_BLOCK_IO_PROTOCOL *This);

struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_BLOCK_IO_MEDIA *Media;
  EFI_BLOCK_RESET Reset;
  EFI_BLOCK_READ ReadBlocks;
  EFI_BLOCK_WRITE WriteBlocks;
  EFI_BLOCK_FLUSH FlushBlocks;
};
static_assert(OFFSET_OF(EFI_BLOCK_IO_PROTOCOL, ReadBlocks) == 24);
static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 48);
