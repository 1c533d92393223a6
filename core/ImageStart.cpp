// Running and ending images: StartImage calls an image's entry with a
// set-jump context that Exit long-jumps back to, from however deep in the
// image (and in whatever EFIAPI code it called) Exit was called; nothing
// between the two frames may need unwinding. UnloadImage and ReleaseImage
// end an image and take everything of it away.
#include "core/DriverModel.h"
#include "core/DxeMain.h"
#include "core/Handle.h"
#include "core/Image.h"
#include "core/diag/ImageUuidTable.h"
#include "core/Memory.h"
#include "core/Performance.h"
#include "core/RecordIndex.h"
#include "core/ServiceTables.h"
#include "lib/hal/Hal.h"
#include "lib/support/Memory.h"

constinit LIST_ENTRY gLoadedImageList = INITIALIZE_LIST_HEAD_VARIABLE(gLoadedImageList);

namespace {

// The records of gLoadedImageList. The image services run at
// TPL_CALLBACK and below, like the list's users; neither has a lock.
constinit RecordIndex<AddressKey> mLoadedImageIndex = {};

// Any value but 0 tells SetJump's caller that it returns through Exit.
constexpr UINTN kLongJumpValue = (UINTN)-1;
constexpr UINTN kJumpContextAlignment = 8;

// Closes every open that the image holds as an agent, on every handle.
void CloseOpensBy(EFI_HANDLE Agent) {
  EFI_HANDLE *Handles = nullptr;
  UINTN HandleCount = 0;
  if (LocateHandleBuffer(AllHandles, nullptr, nullptr, &HandleCount, &Handles) != EFI_SUCCESS)
    return;
  for (UINTN H = 0; H < HandleCount; ++H) {
    EFI_GUID **Guids = nullptr;
    UINTN GuidCount = 0;
    if (ProtocolsPerHandle(Handles[H], &Guids, &GuidCount) != EFI_SUCCESS)
      continue;
    for (UINTN G = 0; G < GuidCount; ++G) {
      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Opens = nullptr;
      UINTN OpenCount = 0;
      if (OpenProtocolInformation(Handles[H], Guids[G], &Opens, &OpenCount) != EFI_SUCCESS)
        continue;
      for (UINTN O = 0; O < OpenCount; ++O) {
        if (Opens[O].AgentHandle == Agent)
          CloseProtocol(Handles[H], Guids[G], Agent, Opens[O].ControllerHandle);
      }
      FreePool(Opens);
    }
    FreePool(Guids);
  }
  FreePool(Handles);
}

// TRUE while the handle still carries Interface under Guid.
BOOLEAN StillInstalled(EFI_HANDLE Handle, const EFI_GUID *Guid, VOID *Interface) {
  AcquireCoreLock(&gProtocolDatabaseLock);
  HandleRecord *Record = LookupHandle(Handle);
  BOOLEAN Found =
      Record != nullptr && FindHandleInterface(Record, Guid, Interface) != nullptr ? TRUE : FALSE;
  ReleaseCoreLock(&gProtocolDatabaseLock);
  return Found;
}

struct InstalledInterface {
  EFI_HANDLE Handle;
  EFI_GUID Protocol;
  VOID *Interface;
};

// The interfaces installed from [Base, Base + Size), on any handle, in a
// pool array (*Count of them); NULL when there are none (*Count 0) or no
// memory to list them (*Count not 0).
InstalledInterface *InterfacesWithin(UINT64 Base, UINT64 Size, UINTN *Count) {
  *Count = 0;
  InstalledInterface *Found = nullptr;
  // Counted first, then collected: the pool is not called with the
  // database's lock held.
  for (int Pass = 0; Pass < 2; ++Pass) {
    UINTN N = 0;
    AcquireCoreLock(&gProtocolDatabaseLock);
    for (LIST_ENTRY *H = GetFirstNode(&gHandleList); !IsNull(&gHandleList, H);
         H = GetNextNode(&gHandleList, H)) {
      HandleRecord *Handle = CR(H, HandleRecord, AllHandles, HANDLE_RECORD_SIGNATURE);
      for (LIST_ENTRY *P = GetFirstNode(&Handle->Protocols); !IsNull(&Handle->Protocols, P);
           P = GetNextNode(&Handle->Protocols, P)) {
        ProtocolInterfaceRecord *I =
            CR(P, ProtocolInterfaceRecord, Link, PROTOCOL_INTERFACE_SIGNATURE);
        UINT64 Address = (UINT64)(UINTN)I->Interface;
        if (I->Interface == nullptr || Address < Base || Address - Base >= Size)
          continue;
        if (Found != nullptr && N < *Count)
          Found[N] = InstalledInterface{Handle, I->Protocol->ProtocolID, I->Interface};
        ++N;
      }
    }
    ReleaseCoreLock(&gProtocolDatabaseLock);
    if (Pass == 0) {
      if (N == 0)
        return nullptr;
      *Count = N;
      Found = (InstalledInterface *)AllocateZeroPool(N * sizeof(InstalledInterface));
      if (Found == nullptr)
        return nullptr;
    } else {
      *Count = MIN(N, *Count); // the database does not change between the passes
    }
  }
  return Found;
}

// What an image left installed from its own pages goes before they do:
// an image that failed, or left through Exit, skipped its own clean-up.
// FALSE when one of them would not go (the pages must then stay).
BOOLEAN UninstallInterfacesWithin(UINT64 Base, UINT64 Size) {
  UINTN Count;
  InstalledInterface *Found = InterfacesWithin(Base, Size, &Count);
  if (Found == nullptr)
    return Count == 0 ? TRUE : FALSE;
  for (UINTN I = 0; I < Count; ++I)
    UninstallProtocolInterface(Found[I].Handle, &Found[I].Protocol, Found[I].Interface);
  FreePool(Found);
  InstalledInterface *Left = InterfacesWithin(Base, Size, &Count);
  if (Left == nullptr)
    return Count == 0 ? TRUE : FALSE;
  FreePool(Left);
  return FALSE;
}

void RecordStartGauge(EFI_HANDLE Handle, UINT64 Start) {
  StartGaugeEx(Handle, "StartImage:", nullptr, Start, 0);
  EndGaugeEx(Handle, "StartImage:", nullptr, 0, 0);
}

} // namespace

BOOLEAN TrackLoadedImage(LoadedImageRecord *Image) {
  if (!mLoadedImageIndex.Reserve())
    return FALSE;
  InsertTailList(&gLoadedImageList, &Image->Link);
  mLoadedImageIndex.Insert(Image);
  return TRUE;
}

void UntrackLoadedImage(LoadedImageRecord *Image) {
  mLoadedImageIndex.Remove(Image);
  RemoveEntryList(&Image->Link);
}

LoadedImageRecord *LookupImageRecord(EFI_HANDLE ImageHandle) {
  EFI_LOADED_IMAGE_PROTOCOL *Info = nullptr;
  if (EFI_ERROR(OpenProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Info,
                             gDxeCoreImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
      Info == nullptr)
    return nullptr;
  if (Info == &gDxeCoreImage.Info)
    return &gDxeCoreImage;
  // Only a record of the core's own: any other interface is never read as
  // one (nor freed as one). The record it would lie in is computed, not
  // read, and read only once the index knows it.
  LoadedImageRecord *Image = (LoadedImageRecord *)mLoadedImageIndex.Find(
      (const VOID *)((UINTN)Info - __builtin_offsetof(LoadedImageRecord, Info)));
  if (Image == nullptr || Image->Signature != LOADED_IMAGE_RECORD_SIGNATURE ||
      Image->Handle != ImageHandle)
    return nullptr;
  return Image;
}

EFI_STATUS EFIAPI StartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData) {
  LoadedImageRecord *Image = LookupImageRecord(ImageHandle);
  if (Image == nullptr || Image->Started)
    return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(Image->LoadImageStatus))
    return Image->LoadImageStatus;
  if (Image->Machine != EFI_IMAGE_MACHINE_X64 && Image->Machine != EFI_IMAGE_MACHINE_EBC)
    return EFI_UNSUPPORTED;
  // An entry outside the image was recorded as none: there is nothing to
  // call.
  if (Image->EntryPoint == nullptr)
    return EFI_LOAD_ERROR;

  UINT64 Start = AsmReadTsc();
  UINT64 Key = GetHandleDatabaseKey();
  LoadedImageRecord *Previous = gCurrentImage;
  gCurrentImage = Image;
  Image->Tpl = CurrentTpl();

  VOID *Buffer = nullptr;
  if (EFI_ERROR(AllocatePool(EfiBootServicesData, IMAGE_JUMP_BUFFER_SIZE + kJumpContextAlignment,
                             &Buffer))) {
    RecordStartGauge(nullptr, Start);
    gCurrentImage = Previous;
    return EFI_OUT_OF_RESOURCES;
  }
  Image->JumpBuffer = Buffer;
  Image->JumpContext =
      (BASE_LIBRARY_JUMP_BUFFER *)ALIGN_VALUE((UINTN)Buffer, kJumpContextAlignment);

  // Nothing that needs unwinding lies between here and the image: Exit
  // returns here by long jump. The locals used afterwards are all set
  // before SetJump and never changed.
  if (SetJump(Image->JumpContext) == 0) {
    Image->Started = TRUE;
    Image->Status = Image->EntryPoint(ImageHandle, gDxeCoreST);
    // Leaves through the jump like an image that calls Exit itself.
    Exit(ImageHandle, Image->Status, 0, nullptr);
  }

  RestoreTPL(Image->Tpl);
  FreePool(Image->JumpBuffer);
  Image->JumpBuffer = nullptr;
  Image->JumpContext = nullptr;
  gCurrentImage = Previous;

  // A driver's new and changed handles meet their drivers now.
  if (Image->Type != IMAGE_SUBSYSTEM_EFI_APPLICATION)
    ConnectHandlesChangedSince(Key);

  if (ExitDataSize != nullptr && ExitData != nullptr) {
    *ExitDataSize = Image->ExitDataSize;
    *ExitData = (CHAR16 *)Image->ExitData; // the caller's now
  } else if (Image->ExitData != nullptr) {
    FreePool(Image->ExitData);
  }
  Image->ExitData = nullptr;
  Image->ExitDataSize = 0;

  EFI_STATUS Status = Image->Status;
  EFI_HANDLE GaugeHandle = ImageHandle;
  if (EFI_ERROR(Status) || Image->Type == IMAGE_SUBSYSTEM_EFI_APPLICATION) {
    ReleaseImage(Image, TRUE);
    GaugeHandle = nullptr;
  }
  RecordStartGauge(GaugeHandle, Start);
  return Status;
}

EFI_STATUS EFIAPI Exit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                       CHAR16 *ExitData) {
  EFI_TPL OldTpl = RaiseTPL(TPL_NOTIFY);
  EFI_STATUS Status = EFI_SUCCESS;
  LoadedImageRecord *Image = LookupImageRecord(ImageHandle);
  if (Image == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (!Image->Started) {
    // An image that never ran leaves by being unloaded.
    ReleaseImage(Image, TRUE);
  } else if (Image != gCurrentImage || Image->JumpContext == nullptr) {
    // Only the running image leaves, and only into its StartImage (the
    // core's own record is current outside any StartImage).
    Status = EFI_INVALID_PARAMETER;
  } else {
    Image->Status = ExitStatus;
    if (ExitData != nullptr && ExitDataSize != 0) {
      Image->ExitData = AllocateCopyPool(ExitDataSize, ExitData);
      if (Image->ExitData == nullptr)
        Status = EFI_OUT_OF_RESOURCES;
      else
        Image->ExitDataSize = ExitDataSize;
    }
    if (!EFI_ERROR(Status)) {
      RestoreTPL(OldTpl);
      LongJump(Image->JumpContext, kLongJumpValue);
    }
  }
  RestoreTPL(OldTpl);
  return Status;
}

EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE ImageHandle) {
  LoadedImageRecord *Image = LookupImageRecord(ImageHandle);
  if (Image == nullptr)
    return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = EFI_SUCCESS;
  if (Image->Started) {
    // A running driver goes only when it says so.
    if (Image->Info.Unload == nullptr)
      return EFI_UNSUPPORTED;
    Status = Image->Info.Unload(ImageHandle);
    if (EFI_ERROR(Status))
      return Status;
  }
  ReleaseImage(Image, TRUE);
  return Status;
}

void ReleaseImage(LoadedImageRecord *Image, BOOLEAN FreePagesToo) {
  if (Image == &gDxeCoreImage)
    return;
  if (Image->Machine == EFI_IMAGE_MACHINE_EBC && Image->Ebc != nullptr)
    Image->Ebc->UnloadImage(Image->Ebc, Image->Handle);
  // At the image's real address, before anything zeroes it: an entry left
  // behind would shadow the next image placed there.
  if (Image->UuidRecorded) {
    RemoveImageUuidEntry(Image->ImageContext.ImageAddress);
    ImageDebugHookUnloaded(&Image->ImageContext);
    Image->UuidRecorded = FALSE;
  }

  // The record's memory stays while an interface in it is still
  // installed (a user that would not let go): freeing it would leave the
  // handle pointing into freed pool.
  BOOLEAN KeepRecord = FALSE, KeepPath = FALSE;
  if (Image->Handle != nullptr) {
    EFI_HANDLE Handle = Image->Handle;
    CloseOpensBy(Handle);
    RemoveDebugImageInfoEntry(Handle);
    UninstallProtocolInterface(Handle, &gEfiLoadedImageDevicePathProtocolGuid,
                               Image->LoadedImageDevicePath);
    UninstallProtocolInterface(Handle, &gEfiLoadedImageProtocolGuid, &Image->Info);
    if (Image->ImageContext.HiiResourceData != 0)
      UninstallProtocolInterface(Handle, &gEfiHiiPackageListProtocolGuid,
                                 (VOID *)(UINTN)Image->ImageContext.HiiResourceData);
    KeepPath = StillInstalled(Handle, &gEfiLoadedImageDevicePathProtocolGuid,
                              Image->LoadedImageDevicePath);
    KeepRecord = StillInstalled(Handle, &gEfiLoadedImageProtocolGuid, &Image->Info);
  }

  if (Image->RuntimeData != nullptr) {
    if (Image->RuntimeData->Link.ForwardLink != nullptr)
      RemoveEntryList(&Image->RuntimeData->Link);
    FreePool(Image->RuntimeData);
    Image->RuntimeData = nullptr;
  }
  // The relocation record went with the runtime entry; nothing else keeps it.
  if (Image->ImageContext.FixupData != nullptr) {
    FreePool(Image->ImageContext.FixupData);
    Image->ImageContext.FixupData = nullptr;
  }
  BOOLEAN KeepPages = Image->ImageBasePage != 0 &&
                      !UninstallInterfacesWithin(Image->ImageBasePage,
                                                 (UINT64)Image->NumberOfPages << EFI_PAGE_SHIFT);
  if (FreePagesToo && !Image->CallerPages && !KeepPages && Image->ImageBasePage != 0)
    FreePages(Image->ImageBasePage, Image->NumberOfPages);
  Image->ImageBasePage = 0;
  if (Image->ExitData != nullptr)
    FreePool(Image->ExitData);
  Image->ExitData = nullptr;

  UntrackLoadedImage(Image);
  Image->Signature = 0;
  if (!KeepPath && Image->LoadedImageDevicePath != nullptr)
    FreePool(Image->LoadedImageDevicePath);
  if (KeepRecord)
    return;
  if (Image->Info.FilePath != nullptr)
    FreePool(Image->Info.FilePath);
  FreePool(Image);
}
