// The image record behind every image handle, the core's own record, and
// the debug-image-info table that external debuggers read.
//
// A handle's record is found from its loaded-image interface, which lies
// inside the record:
//
//   EFI_LOADED_IMAGE_PROTOCOL *Info;   // from HandleProtocol
//   LoadedImageRecord *Image = LOADED_IMAGE_RECORD_FROM_INFO(Info);
//
// So far the core's own record is the only one; it is filled at start-up
// (step 6) from the earlier phase's module HOB. The loader's fields (exit
// data, jump context, the loader's working record) follow Tpl once images
// are loaded.
#pragma once
#include "lib/support/Base.h"
#include "lib/support/List.h"
#include "uefi/UefiServices.h"

#define LOADED_IMAGE_RECORD_SIGNATURE ((UINT64)SIGNATURE_32('l', 'd', 'r', 'i'))

// Image subsystems.
#define IMAGE_SUBSYSTEM_EFI_APPLICATION 10
#define IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER 11
#define IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER 12

typedef struct {
  UINT64 Signature; // LOADED_IMAGE_RECORD_SIGNATURE
  EFI_HANDLE Handle;
  UINTN Type; // IMAGE_SUBSYSTEM_*
  BOOLEAN Started;
  EFI_IMAGE_ENTRY_POINT EntryPoint;
  EFI_LOADED_IMAGE_PROTOCOL Info;
  UINT64 ImageBasePage; // 0 when the image owns no pages
  UINTN NumberOfPages;
  EFI_TPL Tpl; // the TPL its entry point was called at
} LoadedImageRecord;

#define LOADED_IMAGE_RECORD_FROM_INFO(InfoPointer)                                                 \
  CR(InfoPointer, LoadedImageRecord, Info, LOADED_IMAGE_RECORD_SIGNATURE)

// The core's own record: a boot-service driver that is running.
extern LoadedImageRecord gDxeCoreImage;
// The image on whose behalf the core runs (the core's record at start-up).
extern LoadedImageRecord *gCurrentImage;
// The core's file name in the firmware volumes, from its module HOB; zero
// when there was none.
extern EFI_GUID gDxeCoreFileName;

// Start-up step 6: fills the core's record from the first module
// memory-allocation HOB and installs its loaded-image protocol on a new
// handle, gDxeCoreImageHandle. Without that HOB the record keeps no base,
// size or entry, and the handle is made all the same, so that the core
// still has an identity to install its protocols on and to own memory by.
void InstallCoreImageProtocols(void *HobStart);

// ---- Debug-image-info table ------------------------------------------------------

// Published as the EFI_DEBUG_IMAGE_INFO_TABLE_GUID configuration table
// (start-up step 20); empty until images are recorded in it.
extern EFI_DEBUG_IMAGE_INFO_TABLE_HEADER gDebugImageInfoTableHeader;

// The 4 MiB-aligned record through which a debugger finds the system
// table; NULL when step 20 could not allocate it. Its Crc32 is computed
// when the runtime architectural protocol arrives.
extern EFI_SYSTEM_TABLE_POINTER *gSystemTablePointer;

// Start-up step 20: the system-table pointer record and the table.
void SetUpDebugImageInfoTable(void);
