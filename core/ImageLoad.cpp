// Loading an image: the bytes (from the caller or a device), the platform's
// security verdict, the image record and its handle, the container and
// signature checks, placement, the byte-code interpreter, runtime
// registration and the protocols that announce the image. Every failure
// leaves nothing behind.
#include "core/ArchProtocols.h"
#include "core/DxeMain.h"
#include "core/Handle.h"
#include "core/Image.h"
#include "core/diag/ImageUuidTable.h"
#include "core/ImageVerification.h"
#include "core/Memory.h"
#include "core/Performance.h"
#include "core/ServiceTables.h"
#include "lib/hal/Hal.h"
#include "lib/support/DevicePath.h"
#include "lib/support/Memory.h"

namespace {

// EFI_LOAD_PE_IMAGE_PROTOCOL entry: loads through the same engine as LoadImage, but always with
// BootPolicy TRUE. When the image must be read from a path, LoadFile2 is therefore never tried.
EFI_STATUS EFIAPI LoadPeImage(EFI_LOAD_PE_IMAGE_PROTOCOL *This, EFI_HANDLE ParentImageHandle,
                              EFI_DEVICE_PATH_PROTOCOL *FilePath, VOID *SourceBuffer,
                              UINTN SourceSize, EFI_PHYSICAL_ADDRESS DstBuffer,
                              UINTN *NumberOfPages, EFI_HANDLE *ImageHandle,
                              EFI_PHYSICAL_ADDRESS *EntryPoint, UINT32 Attribute);
EFI_STATUS EFIAPI UnLoadPeImage(EFI_LOAD_PE_IMAGE_PROTOCOL *This, EFI_HANDLE ImageHandle);

constexpr UINT64 kPageSize = EFI_PAGE_SIZE;

// The memory types of each subsystem from 10 (application) to 13.
constexpr UINT16 kFirstSubsystem = EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION;
constexpr UINT16 kLastSubsystem = EFI_IMAGE_SUBSYSTEM_SAL_RUNTIME_DRIVER;
// Indexed by ImageType minus kFirstSubsystem. For example, a boot-service driver (11) takes index
// 1, which is EfiBootServicesCode. The last two entries are equal, so a subsystem-13 image gets
// the same memory types as a runtime driver.
constexpr EFI_MEMORY_TYPE kCodeType[] = {EfiLoaderCode, EfiBootServicesCode, EfiRuntimeServicesCode,
                                         EfiRuntimeServicesCode};
constexpr EFI_MEMORY_TYPE kDataType[] = {EfiLoaderData, EfiBootServicesData, EfiRuntimeServicesData,
                                         EfiRuntimeServicesData};

// Rounds up to whole pages. For example, 0x2000 bytes gives 2 pages, 0x2001 gives 2 + 1 = 3, and 0
// gives 0.
UINTN PagesFor(UINT64 Bytes) {
  return (UINTN)((Bytes >> EFI_PAGE_SHIFT) + ((Bytes & EFI_PAGE_MASK) != 0 ? 1 : 0));
}

// The part of Path after the device's own path: the file on that device.
// *Failed when a well-formed path could not be copied.
EFI_DEVICE_PATH_PROTOCOL *FilePartOf(const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE Device,
                                     BOOLEAN *Failed) {
  *Failed = FALSE;
  // A NULL or malformed path has size 0. It yields NULL with *Failed still FALSE, so LoadImageCore
  // does not treat a missing path as running out of memory.
  UINTN Size = GetDevicePathSize(Path);
  if (Size == 0)
    return nullptr;
  UINTN Skip = 0;
  EFI_DEVICE_PATH_PROTOCOL *Own = nullptr;
  if (Device != nullptr &&
      !EFI_ERROR(HandleProtocol(Device, &gEfiDevicePathProtocolGuid, (VOID **)&Own))) {
    UINTN OwnSize = GetDevicePathSize(Own);
    // OwnSize <= Size keeps the comparison inside Path. The device's end node is left out of the
    // comparison, so a match means Own's nodes begin Path. Skip then lands on the first node after
    // them. Otherwise Skip stays 0 and the whole path is copied.
    if (OwnSize != 0 && OwnSize <= Size &&
        CompareMem(Path, Own, OwnSize - END_DEVICE_PATH_LENGTH) == 0)
      Skip = OwnSize - END_DEVICE_PATH_LENGTH;
  }
  // The copy runs to Path's own end node, so the result is a well-formed path. It is a bare end
  // node when Path names only the device.
  VOID *Copy = AllocateCopyPool(Size - Skip, (const UINT8 *)Path + Skip);
  if (Copy == nullptr)
    *Failed = TRUE;
  return (EFI_DEVICE_PATH_PROTOCOL *)Copy;
}

// The platform's verdict on the file. EFI_SECURITY_VIOLATION lets the load
// go on (the image may not be started).
EFI_STATUS CheckWithSecurityProtocols(const ImageSource &Source, BOOLEAN BootPolicy) {
  // With Security2 present, it judges the whole file first. Only a firmware-volume file that
  // passes is then also judged by Security, on its authentication status.
  if (gSecurity2 != nullptr) {
    EFI_STATUS Status = gSecurity2->FileAuthentication(gSecurity2, Source.SourcePath, Source.Buffer,
                                                       Source.Size, BootPolicy);
    if (!EFI_ERROR(Status) && Source.FromFirmwareVolume && gSecurity != nullptr)
      Status = gSecurity->FileAuthenticationState(gSecurity, Source.AuthenticationStatus,
                                                  Source.SourcePath);
    return Status;
  }
  // Without Security2, only Security judges, and only when there is a path to report. With neither
  // protocol present, every file is accepted.
  if (gSecurity != nullptr && Source.SourcePath != nullptr)
    return gSecurity->FileAuthenticationState(gSecurity, Source.AuthenticationStatus,
                                              Source.SourcePath);
  return EFI_SUCCESS;
}

// A byte-code image starts through the interpreter's thunk.
EFI_STATUS PrepareByteCodeImage(LoadedImageRecord *Image) {
  EFI_EBC_PROTOCOL *Ebc = nullptr;
  if (EFI_ERROR(LocateProtocol(&gEfiEbcProtocolGuid, nullptr, (VOID **)&Ebc)) || Ebc == nullptr)
    return EFI_NOT_FOUND;
  Image->Ebc = Ebc;
  // The thunk that CreateThunk writes replaces the native entry that PlaceAndPublish stored in
  // Image->EntryPoint. Starting the image therefore goes through the interpreter. Image->Ebc is
  // set before either call, so it is set even when one of them fails.
  EFI_STATUS Status = Ebc->RegisterICacheFlush(Ebc, IdentityAddress);
  if (EFI_ERROR(Status))
    return Status;
  return Ebc->CreateThunk(Ebc, Image->Handle, (VOID *)(UINTN)Image->ImageContext.EntryPoint,
                          (VOID **)&Image->EntryPoint);
}

// A runtime driver joins the runtime protocol's image list, so that its
// relocations can be applied again for the operating system's mapping.
EFI_STATUS RegisterRuntimeImage(LoadedImageRecord *Image) {
  EFI_RUNTIME_IMAGE_ENTRY *Entry = nullptr;
  // The entry is runtime-services pool, the memory type that outlasts boot services.
  // RelocationData is the FixupData buffer PlaceImage made, and it is NULL when the image had no
  // fixup data.
  if (EFI_ERROR(
          AllocatePool(EfiRuntimeServicesData, sizeof(EFI_RUNTIME_IMAGE_ENTRY), (VOID **)&Entry)))
    return EFI_OUT_OF_RESOURCES;
  ZeroMem(Entry, sizeof(*Entry));
  Entry->ImageBase = (VOID *)(UINTN)Image->ImageContext.ImageAddress;
  Entry->ImageSize = Image->ImageContext.ImageSize;
  Entry->RelocationData = Image->ImageContext.FixupData;
  Entry->Handle = Image->Handle;
  InsertTailList(&gRuntime->ImageHead, &Entry->Link);
  Image->RuntimeData = Entry;
  return EFI_SUCCESS;
}

// From the record to a loaded image: the container, the signature gate,
// placement and everything that depends on where the image landed.
EFI_STATUS PlaceAndPublish(LoadedImageRecord *Image, const ImageSource &Source,
                           EFI_PHYSICAL_ADDRESS DstBuffer, UINTN *NumberOfPages,
                           EFI_PHYSICAL_ADDRESS *EntryPoint, UINT32 Attribute) {
  // UnwrapMultiArchImage works on File in place. The verification and placement below see whatever
  // it leaves there.
  ImageFileHandle File = {IMAGE_FILE_HANDLE_SIGNATURE, Source.Buffer, Source.Size};
  EFI_STATUS Status = UnwrapMultiArchImage(&File, nullptr);
  if (EFI_ERROR(Status))
    return Status;
  // The image is verified before placement, so a rejected image never gets pages.
  Status = VerifyImageForLoad(Source.DeviceHandle, &File);
  if (EFI_ERROR(Status))
    return Status;

  Status = PlaceImage(Image, &File, DstBuffer, Attribute);
  ImageLoadContext *Context = &Image->ImageContext;
  if (!EFI_ERROR(Status)) {
    // The file is freed when the load ends: the record keeps no way to it.
    Context->Handle = nullptr;
    Context->ImageRead = nullptr;
    RecordImageUuid(Context);
    Image->UuidRecorded = TRUE;
    Image->Machine = Context->Machine;
    Image->EntryPoint = (EFI_IMAGE_ENTRY_POINT)(UINTN)Context->EntryPoint;
    if (Context->Machine == EFI_IMAGE_MACHINE_EBC)
      Status = PrepareByteCodeImage(Image);
  }
  // The loaded-image fields are filled only once placement and the byte-code set-up have
  // succeeded. ImageBase is the aligned ImageAddress, not ImageBasePage.
  if (!EFI_ERROR(Status)) {
    Image->Type = Context->ImageType;
    Image->Info.ImageBase = (VOID *)(UINTN)Context->ImageAddress;
    Image->Info.ImageSize = Context->ImageSize;
    Image->Info.ImageCodeType = (EFI_MEMORY_TYPE)Context->ImageCodeMemoryType;
    Image->Info.ImageDataType = (EFI_MEMORY_TYPE)Context->ImageDataMemoryType;
    // Only subsystem 12 is registered. A subsystem-13 image gets runtime memory but joins no
    // runtime image list.
    if ((Attribute & IMAGE_ATTRIBUTE_RUNTIME_REGISTRATION) != 0 &&
        Context->ImageType == EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER)
      Status = RegisterRuntimeImage(Image);
  }
  // An out-of-resources status also reports the count, because PlaceImage sets NumberOfPages
  // before it allocates.
  if (!EFI_ERROR(Status) && EntryPoint != nullptr)
    *EntryPoint = Context->EntryPoint;
  // The caller learns the size needed, also when it was too small.
  if (NumberOfPages != nullptr &&
      (!EFI_ERROR(Status) || Status == EFI_BUFFER_TOO_SMALL || Status == EFI_OUT_OF_RESOURCES))
    *NumberOfPages = Image->NumberOfPages;
  if (EFI_ERROR(Status))
    return Status;

  // The debug-table entry is added before the announcement, and a failure to add it never fails
  // the load.
  if ((Attribute & IMAGE_ATTRIBUTE_DEBUG_IMAGE_INFO) != 0)
    AddDebugImageInfoEntry(&Image->Info, Image->Handle);
  // Now the listeners hear of the image.
  Status = ReinstallProtocolInterface(Image->Handle, &gEfiLoadedImageProtocolGuid, &Image->Info,
                                      &Image->Info);
  if (EFI_ERROR(Status))
    return Status;
  // With no usable path, LoadedImageDevicePath stays NULL, and the loaded-image device-path
  // protocol is still installed, with a NULL interface.
  if (Source.SourcePath != nullptr && GetDevicePathSize(Source.SourcePath) != 0) {
    Image->LoadedImageDevicePath = DuplicateDevicePath(Source.SourcePath);
    if (Image->LoadedImageDevicePath == nullptr)
      return EFI_OUT_OF_RESOURCES;
  }
  // A local copy is passed because the install takes the handle by pointer.
  EFI_HANDLE Handle = Image->Handle;
  Status = InstallProtocolInterface(&Handle, &gEfiLoadedImageDevicePathProtocolGuid,
                                    EFI_NATIVE_INTERFACE, Image->LoadedImageDevicePath);
  if (EFI_ERROR(Status))
    return Status;
  if (Context->HiiResourceData != 0)
    Status =
        InstallProtocolInterface(&Handle, &gEfiHiiPackageListProtocolGuid, EFI_NATIVE_INTERFACE,
                                 (VOID *)(UINTN)Context->HiiResourceData);
  return Status;
}

// Times a load as the "LoadImage:" gauge of the image (NULL when none
// was made).
void RecordLoadGauge(EFI_STATUS Status, EFI_HANDLE *ImageHandle, UINT64 Start) {
  // Under a security violation the image still has a handle, so the gauge is tied to it. Any other
  // failure is recorded under NULL.
  EFI_HANDLE Handle = nullptr;
  if (ImageHandle != nullptr && (!EFI_ERROR(Status) || Status == EFI_SECURITY_VIOLATION))
    Handle = *ImageHandle;
  // The gauge starts at the caller's TSC reading from before the load and ends now, so it spans
  // the whole load.
  StartGaugeEx(Handle, "LoadImage:", nullptr, Start, 0);
  EndGaugeEx(Handle, "LoadImage:", nullptr, 0, 0);
}

EFI_STATUS EFIAPI LoadPeImage(EFI_LOAD_PE_IMAGE_PROTOCOL *, EFI_HANDLE ParentImageHandle,
                              EFI_DEVICE_PATH_PROTOCOL *FilePath, VOID *SourceBuffer,
                              UINTN SourceSize, EFI_PHYSICAL_ADDRESS DstBuffer,
                              UINTN *NumberOfPages, EFI_HANDLE *ImageHandle,
                              EFI_PHYSICAL_ADDRESS *EntryPoint, UINT32 Attribute) {
  UINT64 Start = AsmReadTsc();
  EFI_STATUS Status = LoadImageCore(TRUE, ParentImageHandle, FilePath, SourceBuffer, SourceSize,
                                    DstBuffer, NumberOfPages, ImageHandle, EntryPoint, Attribute);
  RecordLoadGauge(Status, ImageHandle, Start);
  return Status;
}

EFI_STATUS EFIAPI UnLoadPeImage(EFI_LOAD_PE_IMAGE_PROTOCOL *, EFI_HANDLE ImageHandle) {
  return UnloadImage(ImageHandle);
}

} // namespace

// The handle stays NULL until InstallCoreImageProtocols installs the protocol. constinit makes the
// table static data before any code runs.
constinit LoadPeImageRecord gLoadPeImage = {
    LOAD_PE_IMAGE_RECORD_SIGNATURE, nullptr, {LoadPeImage, UnLoadPeImage}};

EFI_STATUS PlaceImage(LoadedImageRecord *Image, ImageFileHandle *Source, UINT64 DstBuffer,
                      UINT32 Attribute) {
  ImageLoadContext *Context = &Image->ImageContext;
  // PlaceAndPublish and ReleaseImage read this context, so it starts zeroed. A zero FixupData lets
  // the cleanup at the end skip freeing it.
  ZeroMem(Context, sizeof(*Context));
  Context->ImageRead = ReadImageBuffer;
  Context->Handle = Source;
  EFI_STATUS Status = ReadImageHeaders(Context);
  if (EFI_ERROR(Status))
    return Status;
  if (Context->Machine != EFI_IMAGE_MACHINE_X64 && Context->Machine != EFI_IMAGE_MACHINE_EBC &&
      Context->Machine != EFI_IMAGE_MACHINE_IA32)
    return EFI_UNSUPPORTED;
  // This range check comes before the table lookups below, which index with ImageType minus
  // kFirstSubsystem.
  if (Context->ImageType < kFirstSubsystem || Context->ImageType > kLastSubsystem) {
    Context->ImageError = IMAGE_ERROR_INVALID_SUBSYSTEM;
    return EFI_UNSUPPORTED;
  }
  Context->ImageCodeMemoryType = kCodeType[Context->ImageType - kFirstSubsystem];
  Context->ImageDataMemoryType = kDataType[Context->ImageType - kFirstSubsystem];

  BOOLEAN Allocated = FALSE;
  if (DstBuffer == 0) {
    // Room to round the start up to an alignment above a page.
    UINT64 Slack = Context->SectionAlignment > kPageSize ? Context->SectionAlignment : 0;
    Image->NumberOfPages = PagesFor(Context->ImageSize + Slack);
    // The core never places an image at its linked address by choice.
    if (Context->RelocationsStripped)
      return EFI_OUT_OF_RESOURCES;
    EFI_PHYSICAL_ADDRESS Pages = 0;
    Status = AllocatePages(AllocateAnyPages, (EFI_MEMORY_TYPE)Context->ImageCodeMemoryType,
                           Image->NumberOfPages, &Pages);
    if (EFI_ERROR(Status))
      return Status;
    Context->ImageAddress = Pages;
    Allocated = TRUE;
  } else {
    // An image without relocations can only run at its linked address, so the caller's pages must
    // be exactly there.
    if (Context->RelocationsStripped && Context->ImageAddress != DstBuffer)
      return EFI_INVALID_PARAMETER;
    // Here the slack is always added. For example, ImageSize 0x3000 with alignment 0x1000 needs 4
    // pages.
    UINTN Needed = PagesFor(Context->ImageSize + Context->SectionAlignment);
    // A caller's count of 0 means "large enough".
    if (Image->NumberOfPages != 0 && Image->NumberOfPages < Needed) {
      Image->NumberOfPages = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    Image->NumberOfPages = Needed;
    Image->CallerPages = TRUE;
    Context->ImageAddress = DstBuffer;
  }
  // ImageBasePage keeps the unaligned start, which is the address that was allocated and the one
  // to free. A TE image is not realigned.
  Image->ImageBasePage = Context->ImageAddress;
  if (!Context->IsTeImage)
    Context->ImageAddress = ALIGN_VALUE(Context->ImageAddress, (UINT64)Context->SectionAlignment);

  Status = LoadImageSections(Context);
  if (!EFI_ERROR(Status) && (Attribute & IMAGE_ATTRIBUTE_RUNTIME_REGISTRATION) != 0 &&
      Context->ImageType == EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER && Context->FixupDataSize != 0) {
    // FixupDataSize is 64-bit and can exceed what pool can be asked for on a 32-bit build.
    if (Context->FixupDataSize > MAX_UINTN ||
        EFI_ERROR(AllocatePool(EfiRuntimeServicesData, (UINTN)Context->FixupDataSize,
                               &Context->FixupData))) {
      Context->FixupData = nullptr;
      Status = EFI_OUT_OF_RESOURCES;
    }
  }
  // Relocation comes after the fixup buffer exists, so that for a registered runtime driver the
  // buffer is in place while relocating.
  if (!EFI_ERROR(Status))
    Status = RelocateImage(Context);
  if (!EFI_ERROR(Status))
    return EFI_SUCCESS;

  // Only pages allocated here are freed. The caller's pages are left untouched.
  if (Allocated) {
    FreePages(Image->ImageBasePage, Image->NumberOfPages);
    Context->ImageAddress = 0;
    Image->ImageBasePage = 0;
  }
  if (Context->FixupData != nullptr) {
    FreePool(Context->FixupData);
    Context->FixupData = nullptr;
  }
  return Status;
}

EFI_STATUS LoadImageCore(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                         EFI_DEVICE_PATH_PROTOCOL *FilePath, VOID *SourceBuffer, UINTN SourceSize,
                         EFI_PHYSICAL_ADDRESS DstBuffer, UINTN *NumberOfPages,
                         EFI_HANDLE *ImageHandle, EFI_PHYSICAL_ADDRESS *EntryPoint,
                         UINT32 Attribute) {
  // The parent must be a live record, not merely any handle carrying a loaded-image interface.
  if (ParentImageHandle == nullptr || ImageHandle == nullptr ||
      LookupImageRecord(ParentImageHandle) == nullptr)
    return EFI_INVALID_PARAMETER;

  ImageSource Source = {};
  EFI_STATUS Status;
  // A caller's buffer is not marked Allocated, so ReleaseImageSource leaves it alone. The device
  // is the handle whose path is the longest prefix of FilePath, when there is one.
  if (SourceBuffer != nullptr) {
    Source.Buffer = SourceBuffer;
    Source.Size = SourceSize;
    Source.SourcePath = FilePath;
    EFI_DEVICE_PATH_PROTOCOL *Rest = FilePath;
    EFI_HANDLE Device = nullptr;
    if (FilePath != nullptr &&
        !EFI_ERROR(LocateDevicePath(&gEfiDevicePathProtocolGuid, &Rest, &Device)))
      Source.DeviceHandle = Device;
    // This early return happens before anything has been allocated.
    if (SourceSize == 0)
      return EFI_LOAD_ERROR;
  } else {
    if (FilePath == nullptr)
      return EFI_INVALID_PARAMETER;
    Status = ReadImageSource(BootPolicy, FilePath, &Source);
    if (EFI_ERROR(Status))
      return Status;
  }

  LoadedImageRecord *Image = nullptr;
  EFI_STATUS Security = CheckWithSecurityProtocols(Source, BootPolicy);
  // EFI_ACCESS_DENIED stays an error, so no record is made and the function returns it with
  // *ImageHandle cleared.
  if (Security == EFI_ACCESS_DENIED)
    *ImageHandle = nullptr;
  // A security violation loads like a success here and is restored after the source is released.
  Status = Security == EFI_SECURITY_VIOLATION ? EFI_SUCCESS : Security;

  if (!EFI_ERROR(Status)) {
    Image = (LoadedImageRecord *)AllocateZeroPool(sizeof(LoadedImageRecord));
    // A record that cannot be indexed is freed at once, so LookupImageRecord never meets an
    // untracked record.
    if (Image != nullptr && !TrackLoadedImage(Image)) {
      FreePool(Image);
      Image = nullptr;
    }
    if (Image == nullptr)
      Status = EFI_OUT_OF_RESOURCES;
  }
  if (!EFI_ERROR(Status)) {
    Image->Signature = LOADED_IMAGE_RECORD_SIGNATURE;
    Image->Info.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    Image->Info.ParentHandle = ParentImageHandle;
    Image->Info.SystemTable = gDxeCoreST;
    Image->Info.DeviceHandle = Source.DeviceHandle;
    Image->NumberOfPages = NumberOfPages != nullptr ? *NumberOfPages : 0;
    BOOLEAN Failed;
    // FilePath is the file part of the path on the device. It is NULL when the path is NULL or
    // malformed, which is not counted as a failure.
    Image->Info.FilePath = FilePartOf(Source.SourcePath, Source.DeviceHandle, &Failed);
    Status = Failed ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  }
  if (!EFI_ERROR(Status)) {
    // Quietly: the listeners hear of the image once it has loaded.
    EFI_HANDLE Handle = nullptr;
    Status = InstallInterfaceWithNotify(&Handle, &gEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE,
                                        &Image->Info, FALSE);
    Image->Handle = EFI_ERROR(Status) ? nullptr : Handle;
  }
  if (!EFI_ERROR(Status))
    Status = PlaceAndPublish(Image, Source, DstBuffer, NumberOfPages, EntryPoint, Attribute);
  if (!EFI_ERROR(Status))
    *ImageHandle = Image->Handle;

  // The source is always released: on success the record keeps no pointer to its buffer, since the
  // context's file handle was cleared.
  ReleaseImageSource(&Source);
  if (!EFI_ERROR(Status) && Security == EFI_SECURITY_VIOLATION)
    Status = EFI_SECURITY_VIOLATION;
  // A security-violation record is kept with LoadImageStatus set, so it stays loaded but cannot be
  // started. Other failures release the record, freeing its pages only when the core allocated
  // them.
  if (Image != nullptr) {
    Image->LoadImageStatus = Status;
    if (EFI_ERROR(Status) && Status != EFI_SECURITY_VIOLATION)
      ReleaseImage(Image, DstBuffer == 0 ? TRUE : FALSE);
  }
  return Status;
}

EFI_STATUS EFIAPI LoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                            EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                            UINTN SourceSize, EFI_HANDLE *ImageHandle) {
  UINT64 Start = AsmReadTsc();
  // LoadImage asks for pages anywhere, passes no page count or entry output, and requests both
  // runtime registration and a debug-table entry.
  EFI_STATUS Status = LoadImageCore(
      BootPolicy, ParentImageHandle, DevicePath, SourceBuffer, SourceSize, 0, nullptr, ImageHandle,
      nullptr, IMAGE_ATTRIBUTE_RUNTIME_REGISTRATION | IMAGE_ATTRIBUTE_DEBUG_IMAGE_INFO);
  RecordLoadGauge(Status, ImageHandle, Start);
  return Status;
}
