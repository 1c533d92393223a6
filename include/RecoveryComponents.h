// The outside components a recovery boot relies on, as the recovery driver
// calls them: the chunk manager (owner of the chunk-list format and of the
// verification of a copy against it), the cache manager, the RAM-disk
// driver and its file-system formats, the disk-image mounter and the boot
// policy. Their members take no This argument; each interface is a table
// of functions, and a member's place in the table is part of the
// interface. Places the driver never calls are Reserved (they answer
// EFI_UNSUPPORTED in the board's stand-ins).
//
//   CHUNK_MANAGER_PROTOCOL *Chunks;
//   gBS->LocateProtocol(&gChunkManagerProtocolGuid, nullptr, (VOID **)&Chunks);
//   if (!EFI_ERROR(Chunks->VerifyChunkList(ChunkList))) {
//     UINT64 ImageSize = 0;
//     Chunks->GetImageSize(ChunkList, &ImageSize);
//   }
//
// The driver reads one field of a chunk list for itself: the UINT64
// chunk-table offset at CHUNK_LIST_TABLE_OFFSET_FIELD. The first table
// entry's digest starts CHUNK_LIST_FIRST_DIGEST_SKIP bytes into the table,
// and its first eight bytes name the asset. The managers are handed the
// list without its length and go by the sizes and offsets of its header,
// so the driver checks those against the bytes it read before any
// manager sees the list. The list's layout is in ChunkList.h.
#pragma once
#include "ChunkList.h"
#include "uefi/DevicePath.h"
#include "uefi/UefiServices.h"

// ---- GUIDs ----------------------------------------------------------------------------

#define CHUNK_MANAGER_PROTOCOL_GUID                                                                \
  {                                                                                                \
    0x2F18B731, 0xC475, 0x41F6, {                                                                  \
      0xA2, 0x10, 0x69, 0x21, 0x2F, 0x2E, 0x77, 0x96                                               \
    }                                                                                              \
  }
#define CACHE_MANAGER_PROTOCOL_GUID                                                                \
  {                                                                                                \
    0x466F3AEC, 0xC266, 0x4BAB, {                                                                  \
      0x99, 0x84, 0xA7, 0x40, 0x31, 0x00, 0x02, 0x06                                               \
    }                                                                                              \
  }
#define RAM_DISK_PROTOCOL_GUID                                                                     \
  {                                                                                                \
    0x957932CC, 0x7E8E, 0x433B, {                                                                  \
      0x8F, 0x41, 0xD3, 0x91, 0xEA, 0x3C, 0x10, 0xF8                                               \
    }                                                                                              \
  }
#define RAM_FILE_SYSTEM_FORMAT_PROTOCOL_GUID                                                       \
  {                                                                                                \
    0x7542A2BB, 0xD260, 0x4CC2, {                                                                  \
      0x89, 0x6E, 0xD6, 0x13, 0xCD, 0x51, 0x50, 0x69                                               \
    }                                                                                              \
  }
#define KORVA_DISK_IMAGE_PROTOCOL_GUID                                                             \
  {                                                                                                \
    0x004B07E8, 0x0B9C, 0x427E, {                                                                  \
      0xB0, 0xD4, 0xA4, 0x66, 0xE6, 0xE5, 0x7A, 0x62                                               \
    }                                                                                              \
  }
#define KORVA_BOOT_POLICY_PROTOCOL_GUID                                                            \
  {                                                                                                \
    0x62257758, 0x350C, 0x4D0A, {                                                                  \
      0xB0, 0xBD, 0xF6, 0xBE, 0x2E, 0x1E, 0x27, 0x2C                                               \
    }                                                                                              \
  }
inline constexpr EFI_GUID gChunkManagerProtocolGuid = CHUNK_MANAGER_PROTOCOL_GUID;
inline constexpr EFI_GUID gCacheManagerProtocolGuid = CACHE_MANAGER_PROTOCOL_GUID;
inline constexpr EFI_GUID gRamDiskProtocolGuid = RAM_DISK_PROTOCOL_GUID;
inline constexpr EFI_GUID gRamFileSystemFormatProtocolGuid = RAM_FILE_SYSTEM_FORMAT_PROTOCOL_GUID;
inline constexpr EFI_GUID gKorvaDiskImageProtocolGuid = KORVA_DISK_IMAGE_PROTOCOL_GUID;
inline constexpr EFI_GUID gKorvaBootPolicyProtocolGuid = KORVA_BOOT_POLICY_PROTOCOL_GUID;

// A table place that the driver never calls.
typedef EFI_STATUS(EFIAPI *RECOVERY_COMPONENT_RESERVED)(void);

// ---- Records --------------------------------------------------------------------------

#pragma pack(push, 1)
// The asset being verified: the chunk list's first chunk digest names it.
typedef struct {
  UINT64 Id;
  UINT32 Tag; // ASSET_ID_TAG
} ASSET_ID;
#pragma pack(pop)
static_assert(sizeof(ASSET_ID) == 12);
#define ASSET_ID_TAG 0xCAFEBEEFu

// A RAM disk's backing store: EntryCount pieces of memory that hold the
// disk's bytes in order, TotalBytes in all.
typedef struct {
  UINT64 Address;
  UINT64 Length;
} SCATTER_POOL_ENTRY;

typedef struct {
  UINT64 EntryCount;
  UINT64 Reserved;
  UINT64 TotalBytes;
  SCATTER_POOL_ENTRY Entries[1]; // EntryCount of them
} SCATTER_POOL;
static_assert(OFFSET_OF(SCATTER_POOL, TotalBytes) == 0x10);
static_assert(OFFSET_OF(SCATTER_POOL, Entries) == 0x18);
#define SCATTER_POOL_SIZE(Count)                                                                   \
  (OFFSET_OF(SCATTER_POOL, Entries) + (Count) * sizeof(SCATTER_POOL_ENTRY))

// Verification progress: a chunk that failed makes ProcessedCount pass
// VerifiedCount; InProgress 0 means the manager has stopped.
typedef struct {
  UINT64 VerifiedCount;
  UINT64 InProgress;
  UINT64 ProcessedCount;
} CHUNK_VERIFY_STATUS;
static_assert(sizeof(CHUNK_VERIFY_STATUS) == 24);

// The names of a verified copy are 24 characters: "QIM_%016x.qim" and
// "RamDisk_%016x" of the image size's low 32 bits.
#define QIM_NAME_CHARACTERS 32

// What a format of kind 0 is told about the image it lays out.
typedef struct {
  UINT64 ChunkList; // the address of the loaded chunk list
  UINT64 ImageSize;
  CHAR16 ImageFileName[QIM_NAME_CHARACTERS];
  CHAR16 RamDiskName[QIM_NAME_CHARACTERS];
} RAM_DISK_FORMAT_INFO;
static_assert(OFFSET_OF(RAM_DISK_FORMAT_INFO, ImageFileName) == 0x10);
static_assert(OFFSET_OF(RAM_DISK_FORMAT_INFO, RamDiskName) == 0x50);
static_assert(sizeof(RAM_DISK_FORMAT_INFO) == 0x90);

// A kind-1 format reads the image's name and size from the RAM disk's last
// block: the driver writes these fields and keeps every other byte of the
// block as the format laid it out.
#pragma pack(push, 1)
typedef struct {
  UINT8 Head[8];
  UINT64 ImageSize;
  CHAR16 RamDiskName[QIM_NAME_CHARACTERS];
  UINT8 Middle[0x98];
  UINT64 ImageSize2;
  UINT64 ImageSize3;
  UINT8 Gap[0x38];
  CHAR16 ImageFileName[QIM_NAME_CHARACTERS];
} RAM_DISK_LAST_BLOCK;
#pragma pack(pop)
static_assert(OFFSET_OF(RAM_DISK_LAST_BLOCK, ImageSize) == 0x08);
static_assert(OFFSET_OF(RAM_DISK_LAST_BLOCK, RamDiskName) == 0x10);
static_assert(OFFSET_OF(RAM_DISK_LAST_BLOCK, ImageSize2) == 0xE8);
static_assert(OFFSET_OF(RAM_DISK_LAST_BLOCK, ImageSize3) == 0xF0);
static_assert(OFFSET_OF(RAM_DISK_LAST_BLOCK, ImageFileName) == 0x130);
static_assert(sizeof(RAM_DISK_LAST_BLOCK) == 0x170);

// ---- Interfaces -----------------------------------------------------------------------

typedef struct {
  // 0: starts verifying the pool's contents against the chunk list.
  EFI_STATUS(EFIAPI *Initialize)(ASSET_ID *AssetId, VOID *ChunkList, SCATTER_POOL *Pool);
  // 1: the progress so far.
  EFI_STATUS(EFIAPI *GetStatus)(ASSET_ID *AssetId, CHUNK_VERIFY_STATUS *Status);
  RECOVERY_COMPONENT_RESERVED Reserved2[4];
  // 6: the image's size in bytes.
  EFI_STATUS(EFIAPI *GetImageSize)(VOID *ChunkList, UINT64 *ImageSize);
  RECOVERY_COMPONENT_RESERVED Reserved7;
  // 8: success means the chunk list itself is acceptable.
  EFI_STATUS(EFIAPI *VerifyChunkList)(VOID *ChunkList);
  // 9: ends the verification state of the asset.
  EFI_STATUS(EFIAPI *Destroy)(ASSET_ID *AssetId);
  RECOVERY_COMPONENT_RESERVED Reserved10;
  // 11: the copy failed verification.
  EFI_STATUS(EFIAPI *Invalidate)(ASSET_ID *AssetId);
} CHUNK_MANAGER_PROTOCOL;
static_assert(OFFSET_OF(CHUNK_MANAGER_PROTOCOL, GetImageSize) == 6 * 8);
static_assert(OFFSET_OF(CHUNK_MANAGER_PROTOCOL, VerifyChunkList) == 8 * 8);
static_assert(OFFSET_OF(CHUNK_MANAGER_PROTOCOL, Invalidate) == 11 * 8);

typedef struct {
  EFI_STATUS(EFIAPI *Initialize)(ASSET_ID *AssetId, SCATTER_POOL *Pool); // 0
  RECOVERY_COMPONENT_RESERVED Reserved1[2];
  EFI_STATUS(EFIAPI *Destroy)(ASSET_ID *AssetId); // 3
} CACHE_MANAGER_PROTOCOL;
static_assert(OFFSET_OF(CACHE_MANAGER_PROTOCOL, Destroy) == 3 * 8);

typedef struct {
  RECOVERY_COMPONENT_RESERVED Reserved0;
  // 1: a RAM disk of BlockCount blocks on a new handle (Block I/O and a
  // device path).
  EFI_STATUS(EFIAPI *Create)
  (UINT64 BlockCount, UINT32 BlockSize, BOOLEAN Flag1, BOOLEAN Flag2, EFI_HANDLE *RamDiskHandle);
  EFI_STATUS(EFIAPI *Destroy)(EFI_HANDLE RamDiskHandle); // 2
  // 3: the disk's backing store.
  EFI_STATUS(EFIAPI *GetScatterPool)(EFI_HANDLE RamDiskHandle, SCATTER_POOL **Pool);
} RAM_DISK_PROTOCOL;
static_assert(OFFSET_OF(RAM_DISK_PROTOCOL, GetScatterPool) == 3 * 8);

// An installed file-system format. The driver uses the first instance
// whose Signature is RAM_FILE_SYSTEM_FORMAT_SIGNATURE; Kind 1 takes no
// info and reads name and size from the disk's last block instead.
#define RAM_FILE_SYSTEM_FORMAT_SIGNATURE 0x78534653u // "SFSx"
#define RAM_FILE_SYSTEM_KIND_LAST_BLOCK 1
typedef struct {
  UINT32 Kind;
  UINT32 Signature;
  EFI_STATUS(EFIAPI *Format)(EFI_HANDLE RamDiskHandle, RAM_DISK_FORMAT_INFO *Info);
} RAM_FILE_SYSTEM_FORMAT_PROTOCOL;
static_assert(OFFSET_OF(RAM_FILE_SYSTEM_FORMAT_PROTOCOL, Format) == 8);

typedef struct {
  RECOVERY_COMPONENT_RESERVED Reserved0[2];
  // 2: mounts the file system inside the image file; *FsHandle has a
  // device path.
  EFI_STATUS(EFIAPI *MountImage)(EFI_DEVICE_PATH_PROTOCOL *ImageFile, EFI_HANDLE *FsHandle);
} KORVA_DISK_IMAGE_PROTOCOL;
static_assert(OFFSET_OF(KORVA_DISK_IMAGE_PROTOCOL, MountImage) == 2 * 8);

typedef struct {
  RECOVERY_COMPONENT_RESERVED Reserved0[2];
  // 2: the bootable files on the volume, as one multi-instance path.
  EFI_STATUS(EFIAPI *GetBootOptions)
  (EFI_HANDLE Volume, UINTN Kind, EFI_DEVICE_PATH_PROTOCOL **Options);
} KORVA_BOOT_POLICY_PROTOCOL;
static_assert(OFFSET_OF(KORVA_BOOT_POLICY_PROTOCOL, GetBootOptions) == 2 * 8);
