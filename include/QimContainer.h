// The QIM container: the disk image a recovery boot copies into a RAM disk
// and the board's disk-image mounter mounts. It holds the files of one
// read-only volume, the volume's identity, and which files boot. The
// recovery-folder tool writes it.
//
// Layout (little-endian, no padding):
//
//   QIM_CONTAINER_HEADER, 28 bytes: the magic "KQIM", the number of files,
//     the flags (QIM_ANSWERS_VOLUME_UUID: the mounted volume answers the
//     volume-UUID information; QIM_ANSWERS_FILE_SYSTEM_UUID: it answers
//     the maker's file-system UUID; no other bit), the volume's UUID
//   FileCount entries, one after the other:
//     UINT16 NameLength (characters), CHAR16 Path[NameLength]
//     ("\\System\\boot.efi": a backslash before every name, no empty, "."
//     or ".." name, no NUL, '/' or half of a UTF-16 pair),
//     then QIM_CONTAINER_ENTRY_TAIL: the file's bytes within the
//     container (Offset, Length) and its BootOrder (1 boots first, 2
//     next, ...; 0: not a boot file)
//   the files' bytes.
//
// Paths are unique and no file's path is a folder of another's.
#pragma once
#include "uefi/UefiBaseType.h"

#define QIM_CONTAINER_MAGIC 0x4D49514Bu // "KQIM"

#define QIM_ANSWERS_VOLUME_UUID (1u << 0)
#define QIM_ANSWERS_FILE_SYSTEM_UUID (1u << 1)
#define QIM_KNOWN_FLAGS (QIM_ANSWERS_VOLUME_UUID | QIM_ANSWERS_FILE_SYSTEM_UUID)

#pragma pack(push, 1)
typedef struct {
  UINT32 Magic; // QIM_CONTAINER_MAGIC
  UINT32 FileCount;
  UINT32 Flags;
  EFI_GUID VolumeUuid;
} QIM_CONTAINER_HEADER;

// What follows an entry's name.
typedef struct {
  UINT64 Offset; // in the container
  UINT64 Length;
  UINT32 BootOrder;
} QIM_CONTAINER_ENTRY_TAIL;
#pragma pack(pop)

static_assert(sizeof(QIM_CONTAINER_HEADER) == 28);
static_assert(OFFSET_OF(QIM_CONTAINER_HEADER, FileCount) == 0x04);
static_assert(OFFSET_OF(QIM_CONTAINER_HEADER, Flags) == 0x08);
static_assert(OFFSET_OF(QIM_CONTAINER_HEADER, VolumeUuid) == 0x0C);
static_assert(sizeof(QIM_CONTAINER_ENTRY_TAIL) == 20);
static_assert(OFFSET_OF(QIM_CONTAINER_ENTRY_TAIL, BootOrder) == 16);
