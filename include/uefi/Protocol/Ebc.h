// EFI byte code interpreter protocol: how the core starts an image of
// machine type EBC (0x0EBC). The interpreter makes a native thunk for the
// image's byte-code entry point; the core calls the thunk as it would a
// native entry, and tells the interpreter when the image goes away.
//
//   VOID *Thunk;
//   Ebc->CreateThunk(Ebc, ImageHandle, (VOID *)EbcEntry, &Thunk);
//   ((EFI_IMAGE_ENTRY_POINT)Thunk)(ImageHandle, SystemTable);
#pragma once
#include "uefi/Guids.h"
#include "uefi/UefiServices.h"

typedef struct EFI_EBC_PROTOCOL EFI_EBC_PROTOCOL;

// Flushes the instruction cache over [Start, Start + Length): the
// interpreter calls it after writing a thunk.
typedef EFI_STATUS(EFIAPI *EBC_ICACHE_FLUSH)(EFI_PHYSICAL_ADDRESS Start, UINT64 Length);

typedef EFI_STATUS(EFIAPI *EFI_EBC_CREATE_THUNK)(EFI_EBC_PROTOCOL *This, EFI_HANDLE ImageHandle,
                                                 VOID *EbcEntryPoint, VOID **Thunk);
typedef EFI_STATUS(EFIAPI *EFI_EBC_UNLOAD_IMAGE)(EFI_EBC_PROTOCOL *This, EFI_HANDLE ImageHandle);
typedef EFI_STATUS(EFIAPI *EFI_EBC_REGISTER_ICACHE_FLUSH)(EFI_EBC_PROTOCOL *This,
                                                          EBC_ICACHE_FLUSH Flush);
typedef EFI_STATUS(EFIAPI *EFI_EBC_GET_VERSION)(EFI_EBC_PROTOCOL *This, UINT64 *Version);

struct EFI_EBC_PROTOCOL {
  EFI_EBC_CREATE_THUNK CreateThunk;
  EFI_EBC_UNLOAD_IMAGE UnloadImage;
  EFI_EBC_REGISTER_ICACHE_FLUSH RegisterICacheFlush;
  EFI_EBC_GET_VERSION GetVersion;
};
static_assert(sizeof(EFI_EBC_PROTOCOL) == 32);
