// The core's own image: its record, filled from the earlier phase's module
// HOB, the loaded-image protocol on the core image handle with the image
// protocols beside it, and the debug-image-info table with the record
// through which a debugger finds the system table.
#include "core/DxeMain.h"
#include "core/Handle.h"
#include "core/Image.h"
#include "core/ImageVerification.h"
#include "core/Memory.h"
#include "core/ServiceTables.h"
#include "lib/debugsvc/DebugPrint.h"
#include "lib/support/Hob.h"
#include "lib/support/Memory.h"
#include "uefi/Guids.h"

constinit LoadedImageRecord gDxeCoreImage = {
    .Signature = LOADED_IMAGE_RECORD_SIGNATURE,
    .Handle = nullptr,
    .Type = IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER,
    .Started = TRUE,
    .EntryPoint = nullptr,
    .Info =
        {
            .Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION,
            .ParentHandle = nullptr,
            .SystemTable = nullptr,
            .DeviceHandle = nullptr,
            .FilePath = nullptr,
            .Reserved = nullptr,
            .LoadOptionsSize = 0,
            .LoadOptions = nullptr,
            .ImageBase = nullptr,
            .ImageSize = 0,
            .ImageCodeType = EfiBootServicesCode,
            .ImageDataType = EfiBootServicesData,
            .Unload = nullptr,
        },
    .ImageBasePage = 0,
    .NumberOfPages = 0,
    .Tpl = TPL_APPLICATION,
    .Status = EFI_SUCCESS,
    .ExitDataSize = 0,
    .ExitData = nullptr,
    .JumpBuffer = nullptr,
    .JumpContext = nullptr,
    .Machine = EFI_IMAGE_MACHINE_X64,
    .Ebc = nullptr,
    .RuntimeData = nullptr,
    .LoadedImageDevicePath = nullptr,
    .ImageContext = {},
    .LoadImageStatus = EFI_SUCCESS,
    .UuidRecorded = FALSE,
    .CallerPages = TRUE,
    .Link = {nullptr, nullptr},
};

constinit LoadedImageRecord *gCurrentImage = nullptr;
constinit EFI_GUID gDxeCoreFileName = {};
constinit EFI_SYSTEM_TABLE_POINTER *gSystemTablePointer = nullptr;

namespace {

// The first module memory-allocation HOB, or NULL. A HOB too short for
// the module form is passed over: its name and entry would lie beyond it.
const EFI_HOB_MEMORY_ALLOCATION_MODULE *FindModuleHob(void *HobStart) {
  for (void *Hob = GetNextHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, HobStart); Hob != nullptr;
       Hob = GetNextHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, GET_NEXT_HOB(Hob))) {
    const EFI_HOB_MEMORY_ALLOCATION *Allocation = (const EFI_HOB_MEMORY_ALLOCATION *)Hob;
    if (GET_HOB_LENGTH(Hob) < sizeof(EFI_HOB_MEMORY_ALLOCATION) ||
        !CompareGuid(&Allocation->AllocDescriptor.Name, &gEfiHobMemoryAllocModuleGuid))
      continue;
    if (GET_HOB_LENGTH(Hob) < sizeof(EFI_HOB_MEMORY_ALLOCATION_MODULE))
      continue;
    return (const EFI_HOB_MEMORY_ALLOCATION_MODULE *)Hob;
  }
  return nullptr;
}

// Whole pages holding Length bytes; a length within a page of 2^64 still
// counts its last page.
UINTN PagesFor(UINT64 Length) {
  return (UINTN)((Length >> EFI_PAGE_SHIFT) + ((Length & EFI_PAGE_MASK) != 0 ? 1 : 0));
}

} // namespace

void InstallCoreImageProtocols(void *HobStart) {
  LoadedImageRecord *Image = &gDxeCoreImage;
  const EFI_HOB_MEMORY_ALLOCATION_MODULE *Module = FindModuleHob(HobStart);
  if (Module != nullptr) {
    const EFI_HOB_MEMORY_ALLOCATION_HEADER *A = &Module->MemoryAllocationHeader;
    Image->EntryPoint = (EFI_IMAGE_ENTRY_POINT)(UINTN)Module->EntryPoint;
    Image->ImageBasePage = A->MemoryBaseAddress;
    Image->NumberOfPages = PagesFor(A->MemoryLength);
    Image->Info.ImageBase = (VOID *)(UINTN)A->MemoryBaseAddress;
    Image->Info.ImageSize = A->MemoryLength;
    CopyGuid(&gDxeCoreFileName, &Module->ModuleName);
  } else {
    DebugPrint(DEBUG_ERROR,
               "DXE core: no module HOB names the core: its image record has no base or size\n");
  }
  Image->Tpl = CurrentTpl();
  Image->Info.SystemTable = gDxeCoreST;

  // Listeners hear of the core image like of any other.
  EFI_HANDLE Handle = nullptr;
  InstallInterfaceWithNotify(&Handle, &gEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE,
                             &Image->Info, TRUE);
  Image->Handle = Handle;
  gDxeCoreImageHandle = Handle;
  gCurrentImage = Image;

  // The loader for other modules, on a handle of its own; without it the
  // verification protocols are not offered either.
  EFI_HANDLE LoaderHandle = nullptr;
  if (EFI_ERROR(InstallInterfaceWithNotify(&LoaderHandle, &gEfiLoadPeImageProtocolGuid,
                                           EFI_NATIVE_INTERFACE, &gLoadPeImage.Protocol, TRUE)))
    return;
  gLoadPeImage.Handle = LoaderHandle;
  // Copies: should there be no core image handle, an install makes a new
  // handle, which must not take the core image's place.
  EFI_HANDLE CoreHandle = gDxeCoreImageHandle;
  if (EFI_ERROR(InstallInterfaceWithNotify(&CoreHandle, &gImageVerificationProtocolGuid,
                                           EFI_NATIVE_INTERFACE, &gImageVerification, TRUE)))
    return;
  CoreHandle = gDxeCoreImageHandle;
  InstallInterfaceWithNotify(&CoreHandle, &gImageLoadPolicyProtocolGuid, EFI_NATIVE_INTERFACE,
                             &gImageLoadPolicy, TRUE);
}

void SetUpDebugImageInfoTable(void) {
  // 4 MiB and one page: wherever they lie, a 4 MiB boundary falls inside
  // with a whole page after it.
  constexpr UINTN kPages = 1025;
  constexpr UINT64 kAlignment = 4ULL << 20;
  EFI_PHYSICAL_ADDRESS Start = MAX_UINT64;
  if (EFI_ERROR(AllocatePages(AllocateMaxAddress, EfiBootServicesData, kPages, &Start)) &&
      EFI_ERROR(AllocatePages(AllocateAnyPages, EfiBootServicesData, kPages, &Start)))
    return;

  // Keep only the page at the boundary.
  EFI_PHYSICAL_ADDRESS Kept = (Start + kAlignment - 1) & ~(kAlignment - 1);
  UINTN PagesBelow = (UINTN)((Kept - Start) >> EFI_PAGE_SHIFT);
  if (PagesBelow != 0)
    FreePages(Start, PagesBelow);
  FreePages(Kept + EFI_PAGE_SIZE, kPages - 1 - PagesBelow);

  EFI_SYSTEM_TABLE_POINTER *Pointer = (EFI_SYSTEM_TABLE_POINTER *)(UINTN)Kept;
  ZeroMem(Pointer, sizeof(*Pointer));
  Pointer->Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  Pointer->EfiSystemTableBase = (EFI_PHYSICAL_ADDRESS)(UINTN)gDxeCoreST;
  Pointer->Crc32 = 0;
  gSystemTablePointer = Pointer;
  InstallConfigurationTable(&gEfiDebugImageInfoTableGuid, &gDebugImageInfoTableHeader);
}

void AddCoreImageDebugInfo(void) {
  // Also when the table could not be published: the header still lists it.
  AddDebugImageInfoEntry(&gDxeCoreImage.Info, gDxeCoreImageHandle);
}
