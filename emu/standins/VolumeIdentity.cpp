// Volume identities: partition records and the two information types.
#include "emu/standins/VolumeIdentity.h"

#include <cstring>

namespace emu::standins {

namespace {

// Fills every byte of the record with 0x5A XOR its offset, truncated to a byte (offset 1 gives
// 0x5B, offset 2 gives 0x58). A reader that looks at a field the builder left unset then sees this
// pattern instead of zeros. Only Scheme is set afterwards.
VOLUME_PARTITION_INFO Patterned(UINT8 Scheme) {
  VOLUME_PARTITION_INFO Info;
  UINT8 *Bytes = (UINT8 *)&Info;
  for (size_t I = 0; I < sizeof Info; ++I)
    Bytes[I] = (UINT8)(0x5A ^ I);
  Info.Scheme = Scheme;
  return Info;
}

bool SameGuid(const EFI_GUID *A, const EFI_GUID &B) {
  return memcmp(A, &B, sizeof B) == 0;
}

// Size is checked before Buffer. A caller probing with *BufferSize 0 and a null Buffer gets
// EFI_BUFFER_TOO_SMALL with the needed size, for example 16 for the file-system UUID. Only a large
// enough size with a null Buffer is EFI_INVALID_PARAMETER.
EFI_STATUS Answer(const void *Bytes, UINTN Size, UINTN *BufferSize, VOID *Buffer) {
  if (BufferSize == nullptr)
    return EFI_INVALID_PARAMETER;
  if (*BufferSize < Size) {
    *BufferSize = Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr)
    return EFI_INVALID_PARAMETER;
  memcpy(Buffer, Bytes, Size);
  *BufferSize = Size;
  return EFI_SUCCESS;
}

} // namespace

VOLUME_PARTITION_INFO GptPartition(const EFI_GUID &UniquePartitionGuid, const EFI_GUID &TypeGuid) {
  VOLUME_PARTITION_INFO Info = Patterned(VOLUME_PARTITION_SCHEME_GPT);
  Info.UniquePartitionGuid = UniquePartitionGuid;
  Info.Entry.Gpt.TypeGuid = TypeGuid;
  return Info;
}

VOLUME_PARTITION_INFO MbrPartition(UINT8 OsType) {
  VOLUME_PARTITION_INFO Info = Patterned(VOLUME_PARTITION_SCHEME_MBR);
  Info.Entry.Mbr.OsType = OsType;
  return Info;
}

VOLUME_PARTITION_INFO ApmPartition(const char *TypeName) {
  VOLUME_PARTITION_INFO Info = Patterned(VOLUME_PARTITION_SCHEME_APM);
  // Zeroing the whole field before copying at most its size less one byte keeps the name
  // terminated, even when TypeName fills or overruns the field. It also clears the pattern after
  // the name.
  memset(Info.Entry.Apm.TypeName, 0, sizeof Info.Entry.Apm.TypeName);
  strncpy(Info.Entry.Apm.TypeName, TypeName, sizeof Info.Entry.Apm.TypeName - 1);
  return Info;
}

VOLUME_PARTITION_INFO PartitionOfScheme(UINT8 Scheme) {
  return Patterned(Scheme);
}

// For a null Type or any other information type this returns false and leaves *Status untouched,
// so the caller answers those itself. True means *Status holds the answer.
bool AnswerVolumeInfo(const VolumeIdentity &Identity, const EFI_GUID *Type, UINTN *BufferSize,
                      VOID *Buffer, EFI_STATUS *Status) {
  if (Type == nullptr)
    return false;
  if (SameGuid(Type, gVolumeUuidInfoGuid)) {
    if (!Identity.VolumeUuid) {
      *Status = EFI_UNSUPPORTED;
      return true;
    }
    VOLUME_UUID_INFO Info = {};
    Info.Reserved = 0x18; // the record's size, as the producer fills it
    Info.Uuid = *Identity.VolumeUuid;
    *Status = Answer(&Info, sizeof Info, BufferSize, Buffer);
    return true;
  }
  // The file-system UUID is answered as a bare 16-byte EFI_GUID, with no record around it as the
  // volume UUID has.
  if (SameGuid(Type, gFileSystemUuidInfoGuid)) {
    *Status = Identity.FileSystemUuid
                  ? Answer(&*Identity.FileSystemUuid, sizeof(EFI_GUID), BufferSize, Buffer)
                  : EFI_UNSUPPORTED;
    return true;
  }
  return false;
}

} // namespace emu::standins
