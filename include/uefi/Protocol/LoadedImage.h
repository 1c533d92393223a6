// Loaded image protocol: the record the core installs on every image
// handle (defined with the system table, which it points to), and the
// device path of the file the image was loaded from, installed beside it
// under EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID (NULL for an image loaded
// from a buffer with no path).
//
//   EFI_LOADED_IMAGE_PROTOCOL *Li;
//   Bs->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Li);
//   // Li->ImageBase .. Li->ImageBase + Li->ImageSize holds the image
#pragma once
#include "uefi/UefiServices.h"
#include "uefi/Guids.h"
