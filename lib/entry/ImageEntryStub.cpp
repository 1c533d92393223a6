// The entry point of one PE image. add_driver compiles this file once per
// image with IMAGE_MODULE_ENTRY naming the image's module entry, a function
// of the image's own sources with the UEFI entry signature, and
// IMAGE_MODULE_APPLICATION 1 for an application.
#include "lib/entry/ImageEntry.h"

#ifndef IMAGE_MODULE_ENTRY
#error "IMAGE_MODULE_ENTRY names the module entry (add_driver ENTRY)"
#endif
#ifndef IMAGE_MODULE_APPLICATION
#define IMAGE_MODULE_APPLICATION 0
#endif

EFI_STATUS EFIAPI IMAGE_MODULE_ENTRY(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

extern "C" EFI_STATUS EFIAPI ImageEntryStub(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return RunImageEntry(ImageHandle, SystemTable, IMAGE_MODULE_ENTRY,
                       IMAGE_MODULE_APPLICATION ? TRUE : FALSE);
}
