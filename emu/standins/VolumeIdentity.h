// How a volume of the board's file-system stand-ins identifies itself, as
// the platform's file-system and partition drivers would: the volume's
// UUID and the maker's file-system UUID as file-system information types
// (include/VolumeInfo.h), and the partition record on the volume's handle.
// Each is there only when set.
//
//   VolumeIdentity Id;
//   Id.VolumeUuid = Uuid;                                    // answers VolumeUuidInfo
//   Id.Partition = GptPartition(Unique, RecoveryTypeGuid);   // VolumePartitionInfo
//   MemoryFileSystem Fs(Files, Path, Id);
#pragma once
#include <optional>

#include "VolumeInfo.h"
#include "uefi/UefiBaseType.h"

namespace emu::standins {

struct VolumeIdentity {
  std::optional<EFI_GUID> VolumeUuid;             // answers VolumeUuidInfo
  std::optional<EFI_GUID> FileSystemUuid;         // answers FileSystemUuidInfo
  std::optional<VOLUME_PARTITION_INFO> Partition; // installed on the volume's handle
};

// Partition records of each scheme, with the fields a reader looks at
// filled in and every other byte a pattern.
VOLUME_PARTITION_INFO GptPartition(const EFI_GUID &UniquePartitionGuid, const EFI_GUID &TypeGuid);
VOLUME_PARTITION_INFO MbrPartition(UINT8 OsType);
VOLUME_PARTITION_INFO ApmPartition(const char *TypeName);
VOLUME_PARTITION_INFO PartitionOfScheme(UINT8 Scheme); // any other scheme

// GetInfo for the two information types: true when Type is one of them,
// with the answer in *Status (EFI_UNSUPPORTED when the volume does not
// have that one; EFI_BUFFER_TOO_SMALL and the size for a short buffer).
bool AnswerVolumeInfo(const VolumeIdentity &Identity, const EFI_GUID *Type, UINTN *BufferSize,
                      VOID *Buffer, EFI_STATUS *Status);

} // namespace emu::standins
