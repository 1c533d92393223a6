// Volume identities: partition records and the two information types.
#include "emu/standins/VolumeIdentity.h"

#include <cstring>

namespace emu::standins {

namespace {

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
  memset(Info.Entry.Apm.TypeName, 0, sizeof Info.Entry.Apm.TypeName);
  strncpy(Info.Entry.Apm.TypeName, TypeName, sizeof Info.Entry.Apm.TypeName - 1);
  return Info;
}

VOLUME_PARTITION_INFO PartitionOfScheme(UINT8 Scheme) {
  return Patterned(Scheme);
}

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
  if (SameGuid(Type, gFileSystemUuidInfoGuid)) {
    *Status = Identity.FileSystemUuid
                  ? Answer(&*Identity.FileSystemUuid, sizeof(EFI_GUID), BufferSize, Buffer)
                  : EFI_UNSUPPORTED;
    return true;
  }
  return false;
}

EFI_STATUS InstallVolumeHandle(EFI_BOOT_SERVICES *BootServices, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs,
                               VOID *DevicePath, const VolumeIdentity &Identity,
                               std::unique_ptr<VOLUME_PARTITION_INFO> *Partition,
                               EFI_HANDLE *Handle) {
  EFI_HANDLE New = nullptr;
  EFI_STATUS Status = BootServices->InstallMultipleProtocolInterfaces(
      &New, &gEfiSimpleFileSystemProtocolGuid, Fs, &gEfiDevicePathProtocolGuid, DevicePath,
      nullptr);
  if (EFI_ERROR(Status) || !Identity.Partition) {
    *Handle = EFI_ERROR(Status) ? nullptr : New;
    return Status;
  }
  *Partition = std::make_unique<VOLUME_PARTITION_INFO>(*Identity.Partition);
  Status = BootServices->InstallProtocolInterface(&New, &gVolumePartitionInfoProtocolGuid,
                                                  EFI_NATIVE_INTERFACE, Partition->get());
  if (EFI_ERROR(Status)) {
    BootServices->UninstallMultipleProtocolInterfaces(New, &gEfiSimpleFileSystemProtocolGuid, Fs,
                                                      &gEfiDevicePathProtocolGuid, DevicePath,
                                                      nullptr);
    return Status;
  }
  *Handle = New;
  return EFI_SUCCESS;
}

EFI_STATUS UninstallVolumeHandle(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Handle,
                                 EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs, VOID *DevicePath,
                                 VOLUME_PARTITION_INFO *Partition) {
  if (Partition != nullptr)
    BootServices->UninstallProtocolInterface(Handle, &gVolumePartitionInfoProtocolGuid, Partition);
  return BootServices->UninstallMultipleProtocolInterfaces(
      Handle, &gEfiSimpleFileSystemProtocolGuid, Fs, &gEfiDevicePathProtocolGuid, DevicePath,
      nullptr);
}

} // namespace emu::standins
