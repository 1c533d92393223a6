// Where LoadImage finds an image that the caller names only by its device
// path: a file in a firmware volume, a file on a simple file system, or a
// device that produces the file itself (LoadFile2, LoadFile). Each source
// works on a private copy of the caller's path and hands back a pool
// buffer; a source that fails frees what it allocated before the next one
// is tried.
#include "core/DxeMain.h"
#include "core/Handle.h"
#include "core/Image.h"
#include "core/Memory.h"
#include "lib/support/DevicePath.h"
#include "lib/support/Memory.h"
#include "uefi/PiFirmwareFile.h"
#include "uefi/Protocol/FirmwareVolume2.h"
#include "uefi/Protocol/LoadFile.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace {

// The rest of Path after the handle of Protocol whose path is its longest
// prefix; *Device receives the handle.
EFI_STATUS LocateFrom(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL *Path,
                      EFI_DEVICE_PATH_PROTOCOL **Rest, EFI_HANDLE *Device) {
  *Rest = Path;
  return LocateDevicePath(Protocol, Rest, Device);
}

BOOLEAN IsNode(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType, UINTN MinLength) {
  return DevicePathType(Node) == Type && DevicePathSubType(Node) == SubType &&
                 DevicePathNodeLength(Node) >= MinLength
             ? TRUE
             : FALSE;
}

// A firmware-volume file: its PE32 section, else the whole file.
EFI_STATUS ReadFromFirmwareVolume(EFI_DEVICE_PATH_PROTOCOL *Path, ImageSource *Source) {
  EFI_DEVICE_PATH_PROTOCOL *Rest;
  EFI_HANDLE Device;
  EFI_STATUS Status = LocateFrom(&gEfiFirmwareVolume2ProtocolGuid, Path, &Rest, &Device);
  if (EFI_ERROR(Status))
    return Status;
  if (!IsNode(Rest, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP,
              sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)))
    return EFI_NOT_FOUND;
  EFI_GUID FileName;
  CopyMem(&FileName, (const UINT8 *)Rest + sizeof(EFI_DEVICE_PATH_PROTOCOL), sizeof(FileName));
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = nullptr;
  Status = HandleProtocol(Device, &gEfiFirmwareVolume2ProtocolGuid, (VOID **)&Fv);
  if (EFI_ERROR(Status) || Fv == nullptr)
    return EFI_NOT_FOUND;

  VOID *Buffer = nullptr;
  UINTN Size = 0;
  UINT32 Authentication = 0;
  Status = Fv->ReadSection(Fv, &FileName, EFI_SECTION_PE32, 0, &Buffer, &Size, &Authentication);
  if (EFI_ERROR(Status)) {
    Buffer = nullptr;
    Size = 0;
    EFI_FV_FILETYPE Type;
    EFI_FV_FILE_ATTRIBUTES Attributes;
    Status = Fv->ReadFile(Fv, &FileName, &Buffer, &Size, &Type, &Attributes, &Authentication);
  }
  if (EFI_ERROR(Status) || Buffer == nullptr)
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  Source->Buffer = Buffer;
  Source->Size = Size;
  Source->AuthenticationStatus = Authentication;
  return EFI_SUCCESS;
}

// What a source read into Buffer (Capacity bytes, Read of them filled):
// kept when the read succeeded with some bytes and no more than the buffer
// holds (a source that reports more has not filled it), else freed.
EFI_STATUS KeepRead(EFI_STATUS Status, VOID *Buffer, UINTN Read, UINT64 Capacity,
                    ImageSource *Source) {
  if (EFI_ERROR(Status) || Read == 0 || Read > Capacity) {
    FreePool(Buffer);
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  Source->Buffer = Buffer;
  Source->Size = Read;
  return EFI_SUCCESS;
}

// One file-path node's name as a NUL-terminated string of its own: the
// node's characters need not end in a NUL, and the file system reads the
// name until it finds one.
CHAR16 *NodeName(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  UINTN Chars = (DevicePathNodeLength(Node) - SIZE_OF_FILEPATH_DEVICE_PATH) / sizeof(CHAR16);
  CHAR16 *Name = (CHAR16 *)AllocateZeroPool((Chars + 1) * sizeof(CHAR16));
  if (Name != nullptr)
    CopyMem(Name, (const UINT8 *)Node + SIZE_OF_FILEPATH_DEVICE_PATH, Chars * sizeof(CHAR16));
  return Name;
}

// The whole of an open file into a pool buffer.
EFI_STATUS ReadWholeFile(EFI_FILE_PROTOCOL *File, ImageSource *Source) {
  UINTN InfoSize = 0;
  EFI_STATUS Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL || InfoSize < SIZE_OF_EFI_FILE_INFO)
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  EFI_FILE_INFO *Info = (EFI_FILE_INFO *)AllocateZeroPool(InfoSize);
  if (Info == nullptr)
    return EFI_OUT_OF_RESOURCES;
  Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, Info);
  UINT64 FileSize = Info->FileSize;
  BOOLEAN Directory = (Info->Attribute & EFI_FILE_DIRECTORY) != 0;
  FreePool(Info);
  if (EFI_ERROR(Status))
    return Status;
  // A directory reads as its entries, not as a file.
  if (Directory || FileSize == 0)
    return EFI_NOT_FOUND;
  VOID *Buffer = nullptr;
  if (FileSize > MAX_UINTN ||
      EFI_ERROR(AllocatePool(EfiBootServicesData, (UINTN)FileSize, &Buffer)))
    return EFI_OUT_OF_RESOURCES;
  UINTN Size = (UINTN)FileSize;
  Status = File->Read(File, &Size, Buffer);
  return KeepRead(Status, Buffer, Size, FileSize, Source);
}

// A file on a simple file system: every node after the volume names one
// step of the way, each opened from the one before.
EFI_STATUS ReadFromFileSystem(EFI_DEVICE_PATH_PROTOCOL *Path, ImageSource *Source) {
  EFI_DEVICE_PATH_PROTOCOL *Rest;
  EFI_HANDLE Device;
  EFI_STATUS Status = LocateFrom(&gEfiSimpleFileSystemProtocolGuid, Path, &Rest, &Device);
  if (EFI_ERROR(Status))
    return Status;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume = nullptr;
  Status = HandleProtocol(Device, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Volume);
  if (EFI_ERROR(Status) || Volume == nullptr)
    return EFI_NOT_FOUND;
  EFI_FILE_PROTOCOL *File = nullptr;
  Status = Volume->OpenVolume(Volume, &File);
  if (EFI_ERROR(Status) || File == nullptr)
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;

  for (EFI_DEVICE_PATH_PROTOCOL *Node = Rest; !IsDevicePathEnd(Node);
       Node = NextDevicePathNode(Node)) {
    if (!IsNode(Node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, SIZE_OF_FILEPATH_DEVICE_PATH)) {
      Status = EFI_UNSUPPORTED;
      break;
    }
    CHAR16 *Name = NodeName(Node);
    if (Name == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    EFI_FILE_PROTOCOL *Next = nullptr;
    Status = File->Open(File, &Next, Name, EFI_FILE_MODE_READ, 0);
    FreePool(Name);
    if (EFI_ERROR(Status) || Next == nullptr) {
      Status = EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
      break;
    }
    File->Close(File);
    File = Next;
  }
  if (!EFI_ERROR(Status))
    Status = ReadWholeFile(File, Source);
  File->Close(File);
  return Status;
}

// A device that produces the file: asked for the size first.
EFI_STATUS ReadFromLoadFile(const EFI_GUID *Protocol, BOOLEAN BootPolicy,
                            EFI_DEVICE_PATH_PROTOCOL *Path, ImageSource *Source) {
  EFI_DEVICE_PATH_PROTOCOL *Rest;
  EFI_HANDLE Device;
  EFI_STATUS Status = LocateFrom(Protocol, Path, &Rest, &Device);
  if (EFI_ERROR(Status))
    return Status;
  EFI_LOAD_FILE_PROTOCOL *Loader = nullptr;
  Status = HandleProtocol(Device, Protocol, (VOID **)&Loader);
  if (EFI_ERROR(Status) || Loader == nullptr)
    return EFI_NOT_FOUND;
  UINTN Size = 0;
  Status = Loader->LoadFile(Loader, Rest, BootPolicy, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL || Size == 0)
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  VOID *Buffer = nullptr;
  if (EFI_ERROR(AllocatePool(EfiBootServicesData, Size, &Buffer)))
    return EFI_OUT_OF_RESOURCES;
  UINTN Read = Size;
  Status = Loader->LoadFile(Loader, Rest, BootPolicy, &Read, Buffer);
  return KeepRead(Status, Buffer, Read, Size, Source);
}

// The device's own path followed by Rest.
EFI_DEVICE_PATH_PROTOCOL *AppendToDevicePath(EFI_HANDLE Device,
                                             const EFI_DEVICE_PATH_PROTOCOL *Rest) {
  EFI_DEVICE_PATH_PROTOCOL *Own = nullptr;
  if (EFI_ERROR(HandleProtocol(Device, &gEfiDevicePathProtocolGuid, (VOID **)&Own)) ||
      Own == nullptr)
    return DuplicateDevicePath(Rest);
  UINTN OwnSize = GetDevicePathSize(Own);
  UINTN RestSize = GetDevicePathSize(Rest);
  if (OwnSize == 0 || RestSize == 0)
    return nullptr;
  UINTN Prefix = OwnSize - END_DEVICE_PATH_LENGTH;
  UINT8 *Path = (UINT8 *)AllocateZeroPool(Prefix + RestSize);
  if (Path == nullptr)
    return nullptr;
  CopyMem(Path, Own, Prefix);
  CopyMem(Path + Prefix, Rest, RestSize);
  return (EFI_DEVICE_PATH_PROTOCOL *)Path;
}

} // namespace

EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = GetDevicePathSize(Path);
  if (Size == 0)
    return nullptr;
  return (EFI_DEVICE_PATH_PROTOCOL *)AllocateCopyPool(Size, Path);
}

EFI_STATUS ReadImageSource(BOOLEAN BootPolicy, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                           ImageSource *Source) {
  // The device: the first kind of source whose handle's path begins the
  // caller's, in the order the sources are tried.
  EFI_DEVICE_PATH_PROTOCOL *Rest;
  EFI_HANDLE Device = nullptr;
  EFI_STATUS Status = LocateFrom(&gEfiFirmwareVolume2ProtocolGuid, FilePath, &Rest, &Device);
  if (!EFI_ERROR(Status)) {
    Source->FromFirmwareVolume = TRUE;
  } else {
    Status = LocateFrom(&gEfiSimpleFileSystemProtocolGuid, FilePath, &Rest, &Device);
    if (EFI_ERROR(Status) && !BootPolicy)
      Status = LocateFrom(&gEfiLoadFile2ProtocolGuid, FilePath, &Rest, &Device);
    if (EFI_ERROR(Status)) {
      Status = LocateFrom(&gEfiLoadFileProtocolGuid, FilePath, &Rest, &Device);
      Source->FromLoadFile = TRUE;
    }
  }
  if (EFI_ERROR(Status))
    return Status;
  Source->DeviceHandle = Device;
  // The rest of the path that a LoadFile device is asked for.
  EFI_DEVICE_PATH_PROTOCOL *LoadFileRest = Source->FromLoadFile ? Rest : nullptr;

  // Each source walks a copy: the sources read the caller's path nodes
  // while they call out to drivers.
  EFI_DEVICE_PATH_PROTOCOL *Copy = DuplicateDevicePath(FilePath);
  if (Copy == nullptr)
    return EFI_OUT_OF_RESOURCES;
  Status = ReadFromFirmwareVolume(Copy, Source);
  if (EFI_ERROR(Status))
    Status = ReadFromFileSystem(Copy, Source);
  if (EFI_ERROR(Status) && !BootPolicy)
    Status = ReadFromLoadFile(&gEfiLoadFile2ProtocolGuid, FALSE, Copy, Source);
  if (EFI_ERROR(Status))
    Status = ReadFromLoadFile(&gEfiLoadFileProtocolGuid, BootPolicy, Copy, Source);
  FreePool(Copy);
  if (EFI_ERROR(Status))
    return EFI_NOT_FOUND;
  Source->Allocated = TRUE;

  Source->SourcePath = FilePath;
  if (Source->FromLoadFile) {
    Source->BuiltPath = AppendToDevicePath(Device, LoadFileRest);
    if (Source->BuiltPath == nullptr) {
      ReleaseImageSource(Source);
      return EFI_OUT_OF_RESOURCES;
    }
    Source->SourcePath = Source->BuiltPath;
  }
  return EFI_SUCCESS;
}

void ReleaseImageSource(ImageSource *Source) {
  if (Source->Allocated && Source->Buffer != nullptr)
    FreePool(Source->Buffer);
  if (Source->BuiltPath != nullptr)
    FreePool(Source->BuiltPath);
  Source->Buffer = nullptr;
  Source->Allocated = FALSE;
  Source->BuiltPath = nullptr;
}
