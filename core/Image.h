// The image services: the record behind every image handle, the loader
// that every image goes through (LoadImage, the EFI_LOAD_PE_IMAGE_PROTOCOL
// and the image-load policy all call LoadImageCore), starting and leaving
// images, and the debug-image-info table that external debuggers read.
//
// A handle's record is found through its loaded-image interface, which
// lies inside the record. The services accept only interfaces that are a
// live record's own, so a loaded-image protocol that some driver installed
// itself is never taken for (and freed as) a record:
//
//   LoadedImageRecord *Image = LookupImageRecord(ImageHandle);
//   if (Image == NULL)
//     return EFI_INVALID_PARAMETER;
//
// Lifecycle: LoadImageCore makes the record and its handle (the loaded-image
// protocol installed quietly, announced once the load succeeds);
// StartImage calls the entry; ReleaseImage ends it (a failed load, an
// application that returned, an image that returned an error, Exit of an
// image never started, UnloadImage).
#pragma once
#include "core/PeCoff.h"
#include "lib/support/Base.h"
#include "lib/support/List.h"
#include "lib/support/SetJump.h"
#include "uefi/Protocol/Ebc.h"
#include "uefi/Protocol/LoadPe32Image.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/Runtime.h"

#define LOADED_IMAGE_RECORD_SIGNATURE ((UINT64)SIGNATURE_32('l', 'd', 'r', 'i'))
#define LOAD_PE_IMAGE_RECORD_SIGNATURE ((UINT64)SIGNATURE_32('l', 'p', 'e', 'i'))

// Image subsystems.
#define IMAGE_SUBSYSTEM_EFI_APPLICATION EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION
#define IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER
#define IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER

// LoadImageCore's Attribute bits (those of EFI_LOAD_PE_IMAGE_PROTOCOL).
#define IMAGE_ATTRIBUTE_RUNTIME_REGISTRATION EFI_LOAD_PE_IMAGE_ATTRIBUTE_RUNTIME_REGISTRATION
#define IMAGE_ATTRIBUTE_DEBUG_IMAGE_INFO                                                           \
  EFI_LOAD_PE_IMAGE_ATTRIBUTE_DEBUG_IMAGE_INFO_TABLE_REGISTRATION

// The set-jump context StartImage keeps for Exit: the buffer is pool, the
// context the buffer rounded up to 8.
#define IMAGE_JUMP_BUFFER_SIZE 256U
static_assert(sizeof(BASE_LIBRARY_JUMP_BUFFER) <= IMAGE_JUMP_BUFFER_SIZE);

typedef struct {
  UINT64 Signature; // LOADED_IMAGE_RECORD_SIGNATURE
  EFI_HANDLE Handle;
  UINTN Type; // the subsystem
  BOOLEAN Started;
  EFI_IMAGE_ENTRY_POINT EntryPoint; // the image's entry, or the byte-code thunk
  EFI_LOADED_IMAGE_PROTOCOL Info;
  UINT64 ImageBasePage; // first page of the image's pages; 0 when it owns none
  UINTN NumberOfPages;
  EFI_TPL Tpl; // the TPL StartImage was called at
  EFI_STATUS Status;
  UINTN ExitDataSize;
  VOID *ExitData; // pool copy of what the image passed to Exit
  VOID *JumpBuffer;
  BASE_LIBRARY_JUMP_BUFFER *JumpContext; // NULL while the image is not running
  UINT16 Machine;
  EFI_EBC_PROTOCOL *Ebc;                           // byte-code images only
  EFI_RUNTIME_IMAGE_ENTRY *RuntimeData;            // runtime drivers only
  EFI_DEVICE_PATH_PROTOCOL *LoadedImageDevicePath; // pool copy of the whole source path
  ImageLoadContext ImageContext;
  EFI_STATUS LoadImageStatus; // EFI_SECURITY_VIOLATION: loaded, but never to be started
  // The image-UUID table and the debugger were told of the image (so
  // they are told of its end).
  BOOLEAN UuidRecorded;
  // The pages are the caller's (LoadPeImage with a destination): never freed.
  BOOLEAN CallerPages;
  LIST_ENTRY Link; // on the list of loaded images
} LoadedImageRecord;

// The core's own record: a boot-service driver that is running.
extern LoadedImageRecord gDxeCoreImage;
// The image on whose behalf the core runs (the core's record at start-up;
// StartImage switches it for the length of an entry).
extern LoadedImageRecord *gCurrentImage;
// The core's file name in the firmware volumes, from its module HOB; zero
// when there was none.
extern EFI_GUID gDxeCoreFileName;

// Every record LoadImageCore made that ReleaseImage has not freed, oldest
// first (the core's own record is not on it).
extern LIST_ENTRY gLoadedImageList;

// Puts a new record at the tail of gLoadedImageList and into the index of
// live records that LookupImageRecord answers from. FALSE, with nothing
// changed, when the index has no room and pool cannot supply more.
BOOLEAN TrackLoadedImage(LoadedImageRecord *Image);
// Takes a record off the list and out of the index.
void UntrackLoadedImage(LoadedImageRecord *Image);

// The live record of an image handle, or NULL (not a handle, no loaded-image
// interface, or an interface that is not a record's own).
LoadedImageRecord *LookupImageRecord(EFI_HANDLE ImageHandle);

// ---- Start-up --------------------------------------------------------------------

// Start-up step STARTUP_STEP_CORE_IMAGE: fills the core's record from the first module
// memory-allocation HOB, installs its loaded-image protocol on a new
// handle (gDxeCoreImageHandle), the EFI_LOAD_PE_IMAGE_PROTOCOL on a handle
// of its own, and the verification and image-load-policy protocols on the
// core image handle. Without the HOB the record keeps no base, size or
// entry, and the handle is made all the same.
void InstallCoreImageProtocols(void *HobStart);

// STARTUP_STEP_DEBUG_IMAGE_INFO: the system-table pointer record and the debug-image-info table.
void SetUpDebugImageInfoTable(void);
// STARTUP_STEP_CORE_IMAGE_DEBUG_INFO: the core image's entry in that table.
void AddCoreImageDebugInfo(void);

// ---- Boot services ---------------------------------------------------------------

EFI_STATUS EFIAPI LoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                            EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                            UINTN SourceSize, EFI_HANDLE *ImageHandle);
EFI_STATUS EFIAPI StartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
EFI_STATUS EFIAPI Exit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                       CHAR16 *ExitData);
EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE ImageHandle);

// The core's EFI_LOAD_PE_IMAGE_PROTOCOL and the handle it is installed on.
typedef struct {
  UINT64 Signature; // LOAD_PE_IMAGE_RECORD_SIGNATURE
  EFI_HANDLE Handle;
  EFI_LOAD_PE_IMAGE_PROTOCOL Protocol;
} LoadPeImageRecord;
extern LoadPeImageRecord gLoadPeImage;

// ---- The loader ------------------------------------------------------------------

// The one engine behind LoadImage, LoadPeImage and LoadImageWithPolicy.
// DstBuffer 0: pages anywhere; else the caller's pages (*NumberOfPages of
// them when NumberOfPages is given and non-zero).
EFI_STATUS LoadImageCore(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                         EFI_DEVICE_PATH_PROTOCOL *FilePath, VOID *SourceBuffer, UINTN SourceSize,
                         EFI_PHYSICAL_ADDRESS DstBuffer, UINTN *NumberOfPages,
                         EFI_HANDLE *ImageHandle, EFI_PHYSICAL_ADDRESS *EntryPoint,
                         UINT32 Attribute);

// Places the image that Source holds: pages (or DstBuffer), headers and
// sections, relocation (with FixupData for a runtime driver when Attribute
// asks for runtime registration). Uses and sets the record's NumberOfPages
// and ImageBasePage; a failure frees what it allocated.
EFI_STATUS PlaceImage(LoadedImageRecord *Image, ImageFileHandle *Source, UINT64 DstBuffer,
                      UINT32 Attribute);

// Closes, uninstalls and frees everything of an image; FreePages says
// whether its pages go too (not when they are the caller's).
void ReleaseImage(LoadedImageRecord *Image, BOOLEAN FreePages);

// ---- Image sources ---------------------------------------------------------------

// Where LoadImageCore's bytes came from.
typedef struct {
  VOID *Buffer; // the image file
  UINTN Size;
  BOOLEAN Allocated; // Buffer is pool of the core's, freed when the load ends
  EFI_HANDLE DeviceHandle;
  BOOLEAN FromFirmwareVolume; // the device was found as a firmware volume
  BOOLEAN FromLoadFile;       // ... as a LoadFile device
  UINT32 AuthenticationStatus;
  // The path the image was loaded from: the caller's, or (LoadFile) the
  // device's own path followed by the rest of the caller's.
  EFI_DEVICE_PATH_PROTOCOL *SourcePath;
  EFI_DEVICE_PATH_PROTOCOL *BuiltPath; // pool; SourcePath when it was built
} ImageSource;

// Finds the device and reads the file FilePath names: a firmware-volume
// file, a simple-file-system file, LoadFile2 (BootPolicy FALSE only), then
// LoadFile. EFI_NOT_FOUND when no source yields bytes.
EFI_STATUS ReadImageSource(BOOLEAN BootPolicy, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                           ImageSource *Source);
// Frees what ReadImageSource allocated.
void ReleaseImageSource(ImageSource *Source);

// A pool copy of a well-formed path; NULL for NULL, a malformed path or no
// memory.
EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path);

// ---- Debug-image-info table ------------------------------------------------------

// Published as the EFI_DEBUG_IMAGE_INFO_TABLE_GUID configuration table
// (STARTUP_STEP_DEBUG_IMAGE_INFO). Slots are added 512 at a time; a freed slot is NULL
// until the next addition takes it.
#define DEBUG_IMAGE_INFO_TABLE_GROWTH 512U
extern EFI_DEBUG_IMAGE_INFO_TABLE_HEADER gDebugImageInfoTableHeader;
extern UINT32 gDebugImageInfoTableCapacity;

// The 4 MiB-aligned record through which a debugger finds the system
// table; NULL when STARTUP_STEP_DEBUG_IMAGE_INFO could not allocate it. Its Crc32 is computed
// when the runtime architectural protocol arrives.
extern EFI_SYSTEM_TABLE_POINTER *gSystemTablePointer;

// Adds an entry for the image; an allocation failure leaves it out of the
// table (never fails a load).
void AddDebugImageInfoEntry(EFI_LOADED_IMAGE_PROTOCOL *LoadedImage, EFI_HANDLE ImageHandle);
// Removes the image's entry, when it has one.
void RemoveDebugImageInfoEntry(EFI_HANDLE ImageHandle);
