// VerifiedQimBoot: load the chunk list, copy the image into a RAM disk,
// let the chunk and cache managers verify the copy while we wait, then
// hand the verified copy to MountAndBootQim. Everything the call set up is
// taken down again on the way out, in reverse order: the managers stop
// before the memory they read goes, and the RAM disk goes last.
#include "drivers/recovery/RecoveryImageBoot.h"
#include "lib/debugsvc/DebugPrint.h"
#include "lib/support/Memory.h"
#include "lib/support/String.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace {

constexpr UINTN kLogLevel = DEBUG_ERROR;
constexpr UINTN kWaitLogLevel = DEBUG_INFO;
// The image is read in pieces of this size.
constexpr UINTN kCopyBufferSize = 0xA00000;
// A RAM disk needs room for the image and two blocks besides.
constexpr UINT64 kMinimumImageSize = 0x1001;
constexpr UINT32 kRamDiskBlockSize = 512;
constexpr UINT64 kRamDiskExtraBlocks = 2;
constexpr UINTN kVerificationPollUs = 1000000;

const CHAR16 kChunkListName[] = u"chunklist";
const CHAR16 kImageName[] = u"qim";

// What one call has set up, so that one cleanup can take it down.
struct QimBootCall {
  QIM_LOG_FUNCTION Log;
  EFI_HANDLE DeviceHandle;
  const CHAR16 *BasePath;
  UINT8 *ChunkList;
  UINTN ChunkListSize;
  ASSET_ID *AssetId;
  UINT64 ImageSize;
  RAM_DISK_PROTOCOL *RamDisk;
  SCATTER_POOL *Pool;
  EFI_DEVICE_PATH_PROTOCOL *ImageFilePath;
  BOOLEAN CacheManagerRunning;
  BOOLEAN ChunkManagerRunning;
};

// BasePath + Name in zeroed pool; NULL when there is no memory.
CHAR16 *BuildPath(const CHAR16 *BasePath, const CHAR16 *Name) {
  UINTN BaseLength = StrLen(BasePath), NameLength = StrLen(Name);
  // The caller's path is outside input: its length must not wrap the size.
  if (BaseLength > MAX_UINTN / sizeof(CHAR16) - NameLength - 1)
    return nullptr;
  UINTN Characters = BaseLength + NameLength + 1;
  CHAR16 *Path = (CHAR16 *)AllocateZeroed(Characters * sizeof(CHAR16));
  if (Path == nullptr)
    return nullptr;
  CopyMem(Path, BasePath, BaseLength * sizeof(CHAR16));
  CopyMem(Path + BaseLength, Name, NameLength * sizeof(CHAR16));
  return Path;
}

// Opens Path read-only on the device's file system.
EFI_STATUS OpenReadOnly(EFI_HANDLE Device, const CHAR16 *Path, EFI_FILE_PROTOCOL **File) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Device, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Fs);
  if (EFI_ERROR(Status))
    return Status;
  EFI_FILE_PROTOCOL *Root = nullptr;
  Status = Fs->OpenVolume(Fs, &Root);
  if (EFI_ERROR(Status))
    return Status;
  Status = Root->Open(Root, File, Path, EFI_FILE_MODE_READ, 0);
  Root->Close(Root);
  return Status;
}

// The file's size from its EFI_FILE_INFO. The first call must ask for a
// buffer: a file system that answers it otherwise is not one we can read.
EFI_STATUS GetFileSize(EFI_FILE_PROTOCOL *File, UINT64 *FileSize) {
  UINTN InfoSize = 0;
  EFI_STATUS Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL)
    return EFI_UNSUPPORTED;
  // The size is the file system's word: it must cover the fields we read.
  if (InfoSize < SIZE_OF_EFI_FILE_INFO)
    return EFI_VOLUME_CORRUPTED;
  EFI_FILE_INFO *Info = nullptr;
  Status = gBS->AllocatePool(EfiBootServicesData, InfoSize, (VOID **)&Info);
  if (EFI_ERROR(Status))
    return Status;
  UINTN Size = InfoSize;
  Status = File->GetInfo(File, &gEfiFileInfoGuid, &Size, Info);
  if (!EFI_ERROR(Status) && Size < SIZE_OF_EFI_FILE_INFO)
    Status = EFI_VOLUME_CORRUPTED;
  if (!EFI_ERROR(Status))
    *FileSize = Info->FileSize;
  gBS->FreePool(Info);
  return Status;
}

// Reads BasePath + "chunklist" whole into a pool buffer.
EFI_STATUS LoadChunkListFile(QimBootCall &Call) {
  CHAR16 *Path = BuildPath(Call.BasePath, kChunkListName);
  UINT8 *Buffer = nullptr;
  UINTN BytesRead = 0;
  if (Path != nullptr) {
    EFI_FILE_PROTOCOL *File = nullptr;
    EFI_STATUS Status = OpenReadOnly(Call.DeviceHandle, Path, &File);
    UINT64 FileSize = 0;
    if (!EFI_ERROR(Status))
      Status = GetFileSize(File, &FileSize);
    if (!EFI_ERROR(Status))
      Status = gBS->AllocatePool(EfiBootServicesData, FileSize, (VOID **)&Buffer);
    if (!EFI_ERROR(Status)) {
      BytesRead = FileSize;
      Status = File->Read(File, &BytesRead, Buffer);
      // The file system cannot have read more than the buffer holds.
      if (!EFI_ERROR(Status) && BytesRead > FileSize)
        Status = EFI_DEVICE_ERROR;
    }
    if (!EFI_ERROR(Status)) {
      Call.Log(kLogLevel,
               "%a: Found ChunkListFile of size %lld bytes and loaded it into a buffer\n",
               "LoadChunkListFile", (UINT64)BytesRead);
    } else {
      Call.Log(kLogLevel, "%a: Attempting to read file %s failed: %r\n", "LoadChunkListFile", Path,
               Status);
      FreeIfSet(Buffer);
      Buffer = nullptr;
    }
    if (File != nullptr)
      File->Close(File);
    gBS->FreePool(Path);
  }
  if (Buffer == nullptr) {
    Call.Log(kLogLevel, "%a: Error loading chunklist file\n", "VerifiedQimBoot");
    return EFI_NOT_FOUND;
  }
  Call.ChunkList = Buffer;
  Call.ChunkListSize = BytesRead;
  return EFI_SUCCESS;
}

// The first instance of a RAM file-system format that carries the format
// signature.
EFI_STATUS FindRamFileSystemFormat(RAM_FILE_SYSTEM_FORMAT_PROTOCOL **Format) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gRamFileSystemFormatProtocolGuid,
                                              nullptr, &Count, &Handles);
  if (EFI_ERROR(Status))
    return Status;
  Status = EFI_NOT_FOUND;
  for (UINTN I = 0; I < Count; ++I) {
    RAM_FILE_SYSTEM_FORMAT_PROTOCOL *Candidate = nullptr;
    if (!EFI_ERROR(gBS->HandleProtocol(Handles[I], &gRamFileSystemFormatProtocolGuid,
                                       (VOID **)&Candidate)) &&
        Candidate != nullptr && Candidate->Signature == RAM_FILE_SYSTEM_FORMAT_SIGNATURE) {
      *Format = Candidate;
      Status = EFI_SUCCESS;
      break;
    }
  }
  gBS->FreePool(Handles);
  return Status;
}

void CopyName(CHAR16 *Destination, const CHAR16 *Name) {
  CopyMem(Destination, Name, QIM_NAME_CHARACTERS * sizeof(CHAR16));
}

// A kind-1 file system learns the image's name and size from the disk's
// last block: rewrite those fields, keep the rest of the block.
EFI_STATUS WriteLastBlock(EFI_HANDLE RamDiskHandle, UINT64 ImageSize, const CHAR16 *ImageFileName,
                          const CHAR16 *RamDiskName) {
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(RamDiskHandle, &gEfiBlockIoProtocolGuid, (VOID **)&BlockIo);
  if (EFI_ERROR(Status))
    return Status;
  EFI_BLOCK_IO_MEDIA *Media = BlockIo->Media;
  if (Media == nullptr || !Media->MediaPresent)
    return EFI_NO_MEDIA;
  // The fields are written into a buffer of the disk's block size: a block
  // smaller than the fields would have them written past its end.
  if (Media->BlockSize < sizeof(RAM_DISK_LAST_BLOCK))
    return EFI_BAD_BUFFER_SIZE;
  UINT8 *Block = nullptr;
  Status = gBS->AllocatePool(EfiBootServicesData, Media->BlockSize, (VOID **)&Block);
  if (EFI_ERROR(Status))
    return Status;
  Status = BlockIo->ReadBlocks(BlockIo, Media->MediaId, Media->LastBlock, Media->BlockSize, Block);
  if (!EFI_ERROR(Status)) {
    RAM_DISK_LAST_BLOCK *Last = (RAM_DISK_LAST_BLOCK *)Block;
    Last->ImageSize = ImageSize;
    Last->ImageSize2 = ImageSize;
    Last->ImageSize3 = ImageSize;
    CopyName(Last->RamDiskName, RamDiskName);
    CopyName(Last->ImageFileName, ImageFileName);
    Status =
        BlockIo->WriteBlocks(BlockIo, Media->MediaId, Media->LastBlock, Media->BlockSize, Block);
  }
  gBS->FreePool(Block);
  return Status;
}

// The image file's path on the RAM disk: the disk's own path, when it has
// one, with a file-path node for the name (no leading backslash).
EFI_STATUS BuildImageFilePath(EFI_HANDLE RamDiskHandle, const CHAR16 *ImageFileName,
                              EFI_DEVICE_PATH_PROTOCOL **Path) {
  EFI_DEVICE_PATH_PROTOCOL *DiskPath = nullptr;
  UINTN DiskSize = 0;
  if (!EFI_ERROR(
          gBS->HandleProtocol(RamDiskHandle, &gEfiDevicePathProtocolGuid, (VOID **)&DiskPath)) &&
      DiskPath != nullptr) {
    // The disk's path is the RAM-disk driver's: a malformed one is left out
    // rather than copied past its end.
    DiskSize = GetDevicePathSize(DiskPath);
    DiskSize = DiskSize != 0 ? DiskSize - END_DEVICE_PATH_LENGTH : 0;
  }
  UINTN NameSize = (StrLen(ImageFileName) + 1) * sizeof(CHAR16);
  UINTN NodeSize = SIZE_OF_FILEPATH_DEVICE_PATH + NameSize;
  UINT8 *Buffer = (UINT8 *)AllocateZeroed(DiskSize + NodeSize + END_DEVICE_PATH_LENGTH);
  if (Buffer == nullptr)
    return EFI_OUT_OF_RESOURCES;
  if (DiskSize != 0)
    CopyMem(Buffer, DiskPath, DiskSize);
  EFI_DEVICE_PATH_PROTOCOL *Node = (EFI_DEVICE_PATH_PROTOCOL *)(Buffer + DiskSize);
  Node->Type = MEDIA_DEVICE_PATH;
  Node->SubType = MEDIA_FILEPATH_DP;
  SetDevicePathNodeLength(Node, (UINT16)NodeSize);
  CopyMem(Buffer + DiskSize + SIZE_OF_FILEPATH_DEVICE_PATH, ImageFileName, NameSize);
  SetDevicePathEndNode(NextDevicePathNode(Node));
  *Path = (EFI_DEVICE_PATH_PROTOCOL *)Buffer;
  return EFI_SUCCESS;
}

// The RAM disk that will hold the copy, formatted with a file system whose
// one file is the image, and the image file's path on it.
EFI_STATUS CreateRamDisk(QimBootCall &Call) {
  EFI_STATUS Status = EFI_BUFFER_TOO_SMALL;
  EFI_HANDLE RamDiskHandle = nullptr;
  if (Call.ImageSize >= kMinimumImageSize) {
    RAM_FILE_SYSTEM_FORMAT_PROTOCOL *Format = nullptr;
    Status = FindRamFileSystemFormat(&Format);
    if (!EFI_ERROR(Status))
      Status = gBS->LocateProtocol(&gRamDiskProtocolGuid, nullptr, (VOID **)&Call.RamDisk);
    if (!EFI_ERROR(Status) && Call.RamDisk == nullptr)
      Status = EFI_NOT_FOUND;
    if (!EFI_ERROR(Status))
      Status = Call.RamDisk->Create(Call.ImageSize / kRamDiskBlockSize + kRamDiskExtraBlocks,
                                    kRamDiskBlockSize, TRUE, TRUE, &RamDiskHandle);
    if (!EFI_ERROR(Status)) {
      Status = Call.RamDisk->GetScatterPool(RamDiskHandle, &Call.Pool);
      RAM_DISK_FORMAT_INFO Info = {};
      Info.ChunkList = (UINT64)(UINTN)Call.ChunkList;
      Info.ImageSize = Call.ImageSize;
      BuildQimNames(Call.ImageSize, Info.ImageFileName, Info.RamDiskName);
      BOOLEAN LastBlockKind = Format->Kind == RAM_FILE_SYSTEM_KIND_LAST_BLOCK;
      if (!EFI_ERROR(Status))
        Status = Format->Format(RamDiskHandle, LastBlockKind ? nullptr : &Info);
      if (!EFI_ERROR(Status) && LastBlockKind)
        Status =
            WriteLastBlock(RamDiskHandle, Call.ImageSize, Info.ImageFileName, Info.RamDiskName);
      if (!EFI_ERROR(Status))
        Status = BuildImageFilePath(RamDiskHandle, Info.ImageFileName, &Call.ImageFilePath);
      if (!EFI_ERROR(Status)) {
        // Connecting is for the drivers that may want the new disk; the
        // file system is there already, so no driver is no failure.
        gBS->ConnectController(RamDiskHandle, nullptr, nullptr, TRUE);
      } else {
        Call.RamDisk->Destroy(RamDiskHandle);
        Call.Pool = nullptr;
      }
    }
  }
  if (EFI_ERROR(Status))
    Call.Log(kLogLevel, "[RVT] Error creating RamDisk for QIM of %lld bytes: %r\n", Call.ImageSize,
             Status);
  return Status;
}

// Copies BasePath + "qim" into the pool, 10 MiB at a time. Bytes past the
// image's size or past the pool are dropped: the blocks after the image
// hold what the file-system format and this driver wrote.
EFI_STATUS CopyImage(QimBootCall &Call) {
  CHAR16 *Path = BuildPath(Call.BasePath, kImageName);
  if (Path == nullptr) {
    Call.Log(kLogLevel, "[RVT] Error Loading QIM into ScatterPool: %r\n", EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_FILE_PROTOCOL *File = nullptr;
  UINT8 *Buffer = nullptr;
  UINT64 FileSize = 0;
  EFI_STATUS Status = OpenReadOnly(Call.DeviceHandle, Path, &File);
  if (!EFI_ERROR(Status)) {
    Buffer = (UINT8 *)AllocateZeroed(kCopyBufferSize);
    if (Buffer == nullptr)
      Status = EFI_OUT_OF_RESOURCES;
  }
  if (!EFI_ERROR(Status))
    Status = GetFileSize(File, &FileSize);
  if (!EFI_ERROR(Status)) {
    UINT64 Reads = FileSize / kCopyBufferSize + (FileSize % kCopyBufferSize != 0 ? 1 : 0);
    UINT64 Limit = MIN(Call.ImageSize, Call.Pool->TotalBytes);
    UINT64 Position = 0;
    for (UINT64 I = 0; I < Reads; ++I) {
      UINTN BytesRead = kCopyBufferSize;
      Status = File->Read(File, &BytesRead, Buffer);
      if (EFI_ERROR(Status))
        break;
      // A read cannot have filled more than the buffer.
      if (BytesRead > kCopyBufferSize) {
        Status = EFI_DEVICE_ERROR;
        break;
      }
      if (BytesRead == 0)
        break;
      if (Position < Limit)
        PlaceInScatterPool(Call.Pool, Position, Buffer,
                           (UINTN)MIN((UINT64)BytesRead, Limit - Position));
      Position += BytesRead;
    }
  }
  FreeIfSet(Buffer);
  gBS->FreePool(Path);
  if (File != nullptr)
    File->Close(File);
  if (EFI_ERROR(Status))
    Call.Log(kLogLevel, "[RVT] Error Loading QIM into ScatterPool: %r\n", Status);
  return Status;
}

// Waits, a second at a time, until the chunk manager has stopped or found
// a chunk that does not match; then the verdict.
EFI_STATUS WaitForVerification(QimBootCall &Call) {
  CHUNK_MANAGER_PROTOCOL *Chunks = gRecovery.ChunkManager;
  Call.Log(kWaitLogLevel, "%a: Waiting for Chunklist verification to finish\n", "VerifiedQimBoot");
  CHUNK_VERIFY_STATUS Progress = {};
  EFI_STATUS Status = Chunks->GetStatus(Call.AssetId, &Progress);
  // A status error ends the wait: the progress it left is not news.
  while (!EFI_ERROR(Status) && Progress.InProgress != 0 &&
         Progress.ProcessedCount == Progress.VerifiedCount) {
    gBS->Stall(kVerificationPollUs);
    Status = Chunks->GetStatus(Call.AssetId, &Progress);
  }
  if (!EFI_ERROR(Status) && Progress.ProcessedCount != Progress.VerifiedCount) {
    Chunks->Invalidate(Call.AssetId);
    Status = EFI_ACCESS_DENIED;
  }
  return Status;
}

// Every manager that started is stopped, chunk manager first, before the
// memory it reads is freed.
void StopManagers(QimBootCall &Call) {
  if (Call.ChunkManagerRunning) {
    Call.ChunkManagerRunning = FALSE;
    EFI_STATUS Status = gRecovery.ChunkManager->Destroy(Call.AssetId);
    if (EFI_ERROR(Status))
      Call.Log(kLogLevel, "[RVT] Error destroying chunk manager: %r\n", Status);
  }
  if (Call.CacheManagerRunning) {
    Call.CacheManagerRunning = FALSE;
    EFI_STATUS Status = gRecovery.CacheManager->Destroy(Call.AssetId);
    if (EFI_ERROR(Status))
      Call.Log(kLogLevel, "[RVT] Error destroying cache: %r\n", Status);
  }
}

void Cleanup(QimBootCall &Call) {
  StopManagers(Call);
  FreeIfSet(Call.ChunkList);
  FreeIfSet(Call.AssetId);
  if (Call.ImageFilePath != nullptr) {
    EFI_DEVICE_PATH_PROTOCOL *Remaining = Call.ImageFilePath;
    EFI_HANDLE RamDiskHandle = nullptr;
    if (!EFI_ERROR(gBS->LocateDevicePath(&gRamDiskProtocolGuid, &Remaining, &RamDiskHandle)))
      Call.RamDisk->Destroy(RamDiskHandle);
    gBS->FreePool(Call.ImageFilePath);
  }
}

// Everything from the chunk list to the verdict; the caller cleans up.
EFI_STATUS VerifyIntoRamDisk(QimBootCall &Call) {
  EFI_STATUS Status = LoadChunkListFile(Call);
  if (EFI_ERROR(Status))
    return Status;

  // The header is checked against the bytes read and the Id read from the
  // list before a manager sees it: the managers are handed no length and
  // go by the header's, so a list whose length, table or digest lies past
  // what was read, or whose table offset leads past its end, is refused
  // here.
  UINT64 AssetIdValue = 0;
  Status = CheckChunkListHeader(Call.ChunkList, Call.ChunkListSize);
  if (!EFI_ERROR(Status))
    Status = ReadChunkListAssetId(Call.ChunkList, Call.ChunkListSize, &AssetIdValue);
  if (!EFI_ERROR(Status))
    Status = gRecovery.ChunkManager->VerifyChunkList(Call.ChunkList);
  if (EFI_ERROR(Status)) {
    Call.Log(kLogLevel, "[RVT] Error verifying chunklist: %r\n", Status);
    return Status;
  }

  Call.AssetId = (ASSET_ID *)AllocateZeroed(sizeof(ASSET_ID));
  if (Call.AssetId == nullptr) {
    Call.Log(kLogLevel, "[RVT] Error allocating memory for AssetId\n");
    return EFI_OUT_OF_RESOURCES;
  }
  Call.AssetId->Id = AssetIdValue;
  Call.AssetId->Tag = ASSET_ID_TAG;

  // Its status is not looked at: a size it did not set stays 0, which no
  // RAM disk is made for.
  Call.ImageSize = 0;
  gRecovery.ChunkManager->GetImageSize(Call.ChunkList, &Call.ImageSize);

  Status = CreateRamDisk(Call);
  if (EFI_ERROR(Status))
    return Status;
  if (Call.Pool == nullptr) {
    Call.Log(kLogLevel, "[RVT] Error creating ScatterPool of %lld bytes from RamDisk driver\n",
             Call.ImageSize);
    return EFI_OUT_OF_RESOURCES;
  }

  Status = CopyImage(Call);
  if (EFI_ERROR(Status))
    return Status;

  Status = gRecovery.CacheManager->Initialize(Call.AssetId, Call.Pool);
  if (EFI_ERROR(Status)) {
    Call.Log(kLogLevel, "[RVT] CacheManager initialization failed: %r\n", Status);
    return Status;
  }
  Call.CacheManagerRunning = TRUE;
  Status = gRecovery.ChunkManager->Initialize(Call.AssetId, Call.ChunkList, Call.Pool);
  if (EFI_ERROR(Status)) {
    Call.Log(kLogLevel, "[RVT] ChunkManager initialization failed: %r\n", Status);
    return Status;
  }
  Call.ChunkManagerRunning = TRUE;

  Status = WaitForVerification(Call);
  if (EFI_ERROR(Status)) {
    Call.Log(kLogLevel, "[RVT] Chunklist verification failed: %r\n", Status);
    return Status;
  }
  Call.Log(kLogLevel, "[RVT] Chunklist verification passed.\n");
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS EFIAPI VerifiedQimBoot(QIM_BOOT_PROTOCOL *This, EFI_HANDLE DeviceHandle,
                                  const CHAR16 *BasePath, QIM_START_CALLBACK PreStart,
                                  QIM_START_CALLBACK PostStart, VOID *Context,
                                  QIM_LOG_FUNCTION Log) {
  if (DeviceHandle == nullptr || BasePath == nullptr)
    return EFI_INVALID_PARAMETER;
  QimBootCall Call = {};
  Call.Log = Log != nullptr ? Log : DebugPrint;
  Call.DeviceHandle = DeviceHandle;
  Call.BasePath = BasePath;

  // All four now, though the last two serve only the mount: a recovery
  // boot that cannot finish should not start.
  EFI_STATUS Status =
      LocateCached(&gChunkManagerProtocolGuid, &gRecovery.ChunkManager, "ChunkManager", Call.Log);
  if (!EFI_ERROR(Status))
    Status =
        LocateCached(&gCacheManagerProtocolGuid, &gRecovery.CacheManager, "CacheManager", Call.Log);
  if (!EFI_ERROR(Status))
    Status = LocateCached(&gKorvaDiskImageProtocolGuid, &gRecovery.KorvaDiskImage, "KorvaDiskImage",
                          Call.Log);
  if (!EFI_ERROR(Status))
    Status = LocateCached(&gKorvaBootPolicyProtocolGuid, &gRecovery.KorvaBootPolicy,
                          "KorvaBootPolicy", Call.Log);
  if (EFI_ERROR(Status))
    return Status;

  Status = VerifyIntoRamDisk(Call);
  if (!EFI_ERROR(Status)) {
    // The managers are done with the copy before anything boots from it.
    StopManagers(Call);
    Status = MountAndBootQim(This, gRecovery.ImageHandle, Call.ImageFilePath, PreStart, PostStart,
                             Context, Call.Log);
    if (EFI_ERROR(Status))
      Call.Log(kLogLevel, "[RVT] Error mounting and booting QIM: %r\n", Status);
  }
  Cleanup(Call);
  return Status;
}
