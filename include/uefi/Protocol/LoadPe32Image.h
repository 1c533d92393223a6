// The core's image loader offered to other modules: LoadImage with a
// destination of the caller's choosing and control over what the core does
// with the loaded image.
//
//   UINTN Pages = 0;                       // 0: any size is fine
//   EFI_PHYSICAL_ADDRESS Entry;
//   Status = Loader->LoadPeImage(Loader, Parent, Path, Buffer, Size, 0, &Pages, &Handle, &Entry,
//                                EFI_LOAD_PE_IMAGE_ATTRIBUTE_DEBUG_IMAGE_INFO_TABLE_REGISTRATION);
//
// With a destination (DstBuffer non-zero) and *NumberOfPages too small,
// EFI_BUFFER_TOO_SMALL reports the pages needed in *NumberOfPages.
#pragma once
#include "uefi/Guids.h"
#include "uefi/UefiServices.h"

// Attribute bits.
#define EFI_LOAD_PE_IMAGE_ATTRIBUTE_NONE 0x00
// A runtime driver is handed to the runtime architectural protocol.
#define EFI_LOAD_PE_IMAGE_ATTRIBUTE_RUNTIME_REGISTRATION 0x01
// The image joins the debug-image-info table.
#define EFI_LOAD_PE_IMAGE_ATTRIBUTE_DEBUG_IMAGE_INFO_TABLE_REGISTRATION 0x02

typedef struct EFI_LOAD_PE_IMAGE_PROTOCOL EFI_LOAD_PE_IMAGE_PROTOCOL;

typedef EFI_STATUS(EFIAPI *LOAD_PE_IMAGE)(EFI_LOAD_PE_IMAGE_PROTOCOL *This,
                                          EFI_HANDLE ParentImageHandle,
                                          EFI_DEVICE_PATH_PROTOCOL *FilePath, VOID *SourceBuffer,
                                          UINTN SourceSize, EFI_PHYSICAL_ADDRESS DstBuffer,
                                          UINTN *NumberOfPages, EFI_HANDLE *ImageHandle,
                                          EFI_PHYSICAL_ADDRESS *EntryPoint, UINT32 Attribute);
typedef EFI_STATUS(EFIAPI *UNLOAD_PE_IMAGE)(EFI_LOAD_PE_IMAGE_PROTOCOL *This,
                                            EFI_HANDLE ImageHandle);

struct EFI_LOAD_PE_IMAGE_PROTOCOL {
  LOAD_PE_IMAGE LoadPeImage;
  UNLOAD_PE_IMAGE UnLoadPeImage;
};
static_assert(sizeof(EFI_LOAD_PE_IMAGE_PROTOCOL) == 16);
