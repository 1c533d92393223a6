// What the platform's file-system and partition drivers tell about a
// volume, beyond the public file-system information: the volume's UUID
// and the UUID of the maker's file system, as file-system information
// types of GetInfo, and the partition the volume lies in, as a protocol on
// the volume's handle. The recovery driver identifies a boot volume by
// them.
//
//   VOLUME_UUID_INFO Info;
//   UINTN Size = sizeof Info;
//   if (!EFI_ERROR(Root->GetInfo(Root, &gVolumeUuidInfoGuid, &Size, &Info)))
//     ... Info.Uuid ...
//   EFI_GUID Uuid;
//   Size = sizeof Uuid;
//   Root->GetInfo(Root, &gFileSystemUuidInfoGuid, &Size, &Uuid);   // the UUID alone
//
//   VOLUME_PARTITION_INFO *Partition;
//   if (!EFI_ERROR(gBS->HandleProtocol(Volume, &gVolumePartitionInfoProtocolGuid,
//                                      (VOID **)&Partition)) &&
//       Partition->Scheme == VOLUME_PARTITION_SCHEME_GPT)
//     ... Partition->Entry.Gpt.TypeGuid ...
#pragma once
#include "uefi/UefiBaseType.h"

#define VOLUME_UUID_INFO_GUID                                                                      \
  {                                                                                                \
    0x900C7693, 0x8C14, 0x58BA, {                                                                  \
      0xB4, 0x4E, 0x97, 0x45, 0x15, 0xD2, 0x7C, 0x78                                               \
    }                                                                                              \
  }
#define FILE_SYSTEM_UUID_INFO_GUID                                                                 \
  {                                                                                                \
    0xFA99420C, 0x88F1, 0x11E7, {                                                                  \
      0x95, 0xF6, 0xB8, 0xE8, 0x56, 0x2C, 0xBA, 0xFA                                               \
    }                                                                                              \
  }
#define VOLUME_PARTITION_INFO_PROTOCOL_GUID                                                        \
  {                                                                                                \
    0x68425EE5, 0x1C43, 0x4BAA, {                                                                  \
      0x84, 0xF7, 0x9A, 0xA8, 0xA4, 0xD8, 0xE1, 0x1E                                               \
    }                                                                                              \
  }
inline constexpr EFI_GUID gVolumeUuidInfoGuid = VOLUME_UUID_INFO_GUID;
inline constexpr EFI_GUID gFileSystemUuidInfoGuid = FILE_SYSTEM_UUID_INFO_GUID;
inline constexpr EFI_GUID gVolumePartitionInfoProtocolGuid = VOLUME_PARTITION_INFO_PROTOCOL_GUID;

// GetInfo(VOLUME_UUID_INFO_GUID) fills 24 bytes; the UUID is bytes 4-19.
// GetInfo(FILE_SYSTEM_UUID_INFO_GUID) fills the 16-byte UUID alone.
#pragma pack(push, 1)
typedef struct {
  UINT32 Reserved;
  EFI_GUID Uuid;
  UINT32 Reserved2;
} VOLUME_UUID_INFO;
#pragma pack(pop)
static_assert(OFFSET_OF(VOLUME_UUID_INFO, Uuid) == 4);
static_assert(sizeof(VOLUME_UUID_INFO) == 24);

// The partition a volume lies in: its scheme, and the scheme's entry.
#define VOLUME_PARTITION_SCHEME_MBR 0x01
#define VOLUME_PARTITION_SCHEME_GPT 0x02
#define VOLUME_PARTITION_SCHEME_APM 0x20
#define VOLUME_PARTITION_APM_NAME_LENGTH 32

typedef struct {
  UINT8 Reserved[0x18];
  EFI_GUID UniquePartitionGuid; // GPT: the partition's own GUID
  UINT8 Scheme;                 // VOLUME_PARTITION_SCHEME_*
  UINT8 Reserved2[0x57];
  union {
    struct {
      EFI_GUID TypeGuid;
    } Gpt;
    struct {
      UINT8 OsType;
    } Mbr;
    struct {
      CHAR8 TypeName[VOLUME_PARTITION_APM_NAME_LENGTH]; // NUL-terminated
    } Apm;
  } Entry;
} VOLUME_PARTITION_INFO;
static_assert(OFFSET_OF(VOLUME_PARTITION_INFO, UniquePartitionGuid) == 0x18);
static_assert(OFFSET_OF(VOLUME_PARTITION_INFO, Scheme) == 0x28);
static_assert(OFFSET_OF(VOLUME_PARTITION_INFO, Entry) == 0x80);
static_assert(sizeof(VOLUME_PARTITION_INFO) == 0xA0);
