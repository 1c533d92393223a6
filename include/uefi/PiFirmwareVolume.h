// Firmware volume layout: the volume header with its block map, the
// optional extended header, and the attribute and file-type words that the
// firmware-volume protocols report. Volumes come from flash or from a file
// of another volume, so every field is outside input to the core.
//
//   Header at offset 0, HeaderLength bytes (block map ends with {0, 0}),
//   optional extended header at ExtHeaderOffset, then FFS files, each
//   8-byte aligned, up to FvLength.
#pragma once
#include "uefi/UefiBaseType.h"

#define EFI_FVH_SIGNATURE SIGNATURE_32('_', 'F', 'V', 'H')
#define EFI_FVH_REVISION 0x02

// ---- Volume attributes (the header's Attributes; the block protocol) -----------

typedef UINT32 EFI_FVB_ATTRIBUTES_2;

#define EFI_FVB2_READ_DISABLED_CAP 0x00000001U
#define EFI_FVB2_READ_ENABLED_CAP 0x00000002U
#define EFI_FVB2_READ_STATUS 0x00000004U
#define EFI_FVB2_WRITE_DISABLED_CAP 0x00000008U
#define EFI_FVB2_WRITE_ENABLED_CAP 0x00000010U
#define EFI_FVB2_WRITE_STATUS 0x00000020U
#define EFI_FVB2_LOCK_CAP 0x00000040U
#define EFI_FVB2_LOCK_STATUS 0x00000080U
#define EFI_FVB2_STICKY_WRITE 0x00000200U
#define EFI_FVB2_MEMORY_MAPPED 0x00000400U
// Set: erased bytes read 0xFF, and state bits are written by clearing them.
#define EFI_FVB2_ERASE_POLARITY 0x00000800U
#define EFI_FVB2_READ_LOCK_CAP 0x00001000U
#define EFI_FVB2_READ_LOCK_STATUS 0x00002000U
#define EFI_FVB2_WRITE_LOCK_CAP 0x00004000U
#define EFI_FVB2_WRITE_LOCK_STATUS 0x00008000U
// Required alignment of the volume, as log2 of the byte count.
#define EFI_FVB2_ALIGNMENT 0x001F0000U
#define EFI_FVB2_ALIGNMENT_SHIFT 16
#define EFI_FVB2_ALIGNMENT_1 0x00000000U
#define EFI_FVB2_ALIGNMENT_2 0x00010000U
#define EFI_FVB2_ALIGNMENT_4 0x00020000U
#define EFI_FVB2_ALIGNMENT_8 0x00030000U
#define EFI_FVB2_ALIGNMENT_16 0x00040000U
#define EFI_FVB2_ALIGNMENT_32 0x00050000U
#define EFI_FVB2_ALIGNMENT_64 0x00060000U
#define EFI_FVB2_ALIGNMENT_128 0x00070000U
#define EFI_FVB2_ALIGNMENT_256 0x00080000U
#define EFI_FVB2_ALIGNMENT_512 0x00090000U
#define EFI_FVB2_ALIGNMENT_1K 0x000A0000U
#define EFI_FVB2_ALIGNMENT_2K 0x000B0000U
#define EFI_FVB2_ALIGNMENT_4K 0x000C0000U
#define EFI_FVB2_ALIGNMENT_8K 0x000D0000U
#define EFI_FVB2_ALIGNMENT_16K 0x000E0000U
#define EFI_FVB2_ALIGNMENT_32K 0x000F0000U
#define EFI_FVB2_ALIGNMENT_64K 0x00100000U
#define EFI_FVB2_ALIGNMENT_128K 0x00110000U
#define EFI_FVB2_ALIGNMENT_256K 0x00120000U
#define EFI_FVB2_ALIGNMENT_512K 0x00130000U
#define EFI_FVB2_ALIGNMENT_1M 0x00140000U
#define EFI_FVB2_ALIGNMENT_2M 0x00150000U
#define EFI_FVB2_ALIGNMENT_4M 0x00160000U
#define EFI_FVB2_ALIGNMENT_8M 0x00170000U
#define EFI_FVB2_ALIGNMENT_16M 0x00180000U
#define EFI_FVB2_ALIGNMENT_32M 0x00190000U
#define EFI_FVB2_ALIGNMENT_64M 0x001A0000U
#define EFI_FVB2_ALIGNMENT_128M 0x001B0000U
#define EFI_FVB2_ALIGNMENT_256M 0x001C0000U
#define EFI_FVB2_ALIGNMENT_512M 0x001D0000U
#define EFI_FVB2_ALIGNMENT_1G 0x001E0000U
#define EFI_FVB2_ALIGNMENT_2G 0x001F0000U
// Set: the alignment field is a hint only.
#define EFI_FVB2_WEAK_ALIGNMENT 0x80000000U

// ---- Volume header --------------------------------------------------------------

typedef struct {
  UINT32 NumBlocks;
  UINT32 Length; // bytes per block
} EFI_FV_BLOCK_MAP_ENTRY;
static_assert(sizeof(EFI_FV_BLOCK_MAP_ENTRY) == 8);

// HeaderLength covers the block map, which runs on past BlockMap[0] until an
// all-zero entry. Checksum makes the UINT16 sum of the HeaderLength bytes
// zero.
typedef struct {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid; // EFI_FIRMWARE_FILE_SYSTEM2/3_GUID for FFS volumes
  UINT64 FvLength;         // whole volume, header included
  UINT32 Signature;        // EFI_FVH_SIGNATURE
  EFI_FVB_ATTRIBUTES_2 Attributes;
  UINT16 HeaderLength;
  UINT16 Checksum;
  UINT16 ExtHeaderOffset; // from the volume start; 0: none
  UINT8 Reserved[1];
  UINT8 Revision; // EFI_FVH_REVISION
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];
} EFI_FIRMWARE_VOLUME_HEADER;
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 64);
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid) == 0x10);
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 0x20);
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 0x28);
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Attributes) == 0x2C);
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 0x30);
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Checksum) == 0x32);
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 0x34);
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Revision) == 0x37);
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 0x38);

// ---- Extended header --------------------------------------------------------------

// Names the volume; ExtHeaderSize covers the entries that follow it.
typedef struct {
  EFI_GUID FvName;
  UINT32 ExtHeaderSize;
} EFI_FIRMWARE_VOLUME_EXT_HEADER;
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20);
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize) == 16);

typedef struct {
  UINT16 ExtEntrySize; // header included
  UINT16 ExtEntryType;
} EFI_FIRMWARE_VOLUME_EXT_ENTRY;
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY) == 4);

#define EFI_FV_EXT_TYPE_OEM_TYPE 0x01
#define EFI_FV_EXT_TYPE_GUID_TYPE 0x02
#define EFI_FV_EXT_TYPE_USED_SIZE_TYPE 0x03

// Bit n of TypeMask set: file type 0xC0 + n occurs in the volume; the GUIDs
// naming those OEM types follow, one per set bit.
typedef struct {
  EFI_FIRMWARE_VOLUME_EXT_ENTRY Hdr;
  UINT32 TypeMask;
} EFI_FIRMWARE_VOLUME_EXT_ENTRY_OEM_TYPE;
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY_OEM_TYPE) == 8);

// Data defined by FormatType follows.
typedef struct {
  EFI_FIRMWARE_VOLUME_EXT_ENTRY Hdr;
  EFI_GUID FormatType;
} EFI_FIRMWARE_VOLUME_EXT_ENTRY_GUID_TYPE;
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY_GUID_TYPE) == 20);
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_EXT_ENTRY_GUID_TYPE, FormatType) == 4);

// Bytes in use from the volume start; the rest is free space.
typedef struct {
  EFI_FIRMWARE_VOLUME_EXT_ENTRY Hdr;
  UINT32 UsedSize;
} EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE;
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE) == 8);

// ---- Words of the firmware-volume protocol --------------------------------------

typedef UINT8 EFI_FV_FILETYPE;
typedef UINT8 EFI_SECTION_TYPE;
typedef UINT32 EFI_FV_FILE_ATTRIBUTES;
typedef UINT64 EFI_FV_ATTRIBUTES;
typedef UINT32 EFI_FV_WRITE_POLICY;

// File attributes as the protocol reports them (not the FFS header byte):
// the data alignment as log2 of the byte count, and where the file lies.
#define EFI_FV_FILE_ATTRIB_ALIGNMENT 0x0000001FU
#define EFI_FV_FILE_ATTRIB_FIXED 0x00000100U
#define EFI_FV_FILE_ATTRIB_MEMORY_MAPPED 0x00000200U

// Volume attributes as the protocol reports them.
#define EFI_FV2_READ_DISABLE_CAP 0x0000000000000001ULL
#define EFI_FV2_READ_ENABLE_CAP 0x0000000000000002ULL
#define EFI_FV2_READ_STATUS 0x0000000000000004ULL
#define EFI_FV2_WRITE_DISABLE_CAP 0x0000000000000008ULL
#define EFI_FV2_WRITE_ENABLE_CAP 0x0000000000000010ULL
#define EFI_FV2_WRITE_STATUS 0x0000000000000020ULL
#define EFI_FV2_LOCK_CAP 0x0000000000000040ULL
#define EFI_FV2_LOCK_STATUS 0x0000000000000080ULL
#define EFI_FV2_WRITE_POLICY_RELIABLE 0x0000000000000100ULL
#define EFI_FV2_READ_LOCK_CAP 0x0000000000001000ULL
#define EFI_FV2_READ_LOCK_STATUS 0x0000000000002000ULL
#define EFI_FV2_WRITE_LOCK_CAP 0x0000000000004000ULL
#define EFI_FV2_WRITE_LOCK_STATUS 0x0000000000008000ULL
#define EFI_FV2_ALIGNMENT 0x00000000001F0000ULL

#define EFI_FV_UNRELIABLE_WRITE 0x00000000U
#define EFI_FV_RELIABLE_WRITE 0x00000001U

// One file to write through the firmware-volume protocol.
typedef struct {
  EFI_GUID *NameGuid;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID *Buffer;
  UINT32 BufferSize;
} EFI_FV_WRITE_FILE_DATA;
static_assert(sizeof(EFI_FV_WRITE_FILE_DATA) == 32);
static_assert(OFFSET_OF(EFI_FV_WRITE_FILE_DATA, Type) == 8);
static_assert(OFFSET_OF(EFI_FV_WRITE_FILE_DATA, FileAttributes) == 12);
static_assert(OFFSET_OF(EFI_FV_WRITE_FILE_DATA, Buffer) == 16);
static_assert(OFFSET_OF(EFI_FV_WRITE_FILE_DATA, BufferSize) == 24);

// Terminates the (LBA, count) list of the block protocol's EraseBlocks.
#define EFI_LBA_LIST_TERMINATOR 0xFFFFFFFFFFFFFFFFULL
