// Security2 architectural protocol: verifies the contents of an image (its
// signature, against the platform's databases) before the core loads it;
// BootPolicy says whether the load comes from a boot selection. The
// verdicts are those of the Security protocol.
#pragma once
#include "uefi/UefiServices.h"
#include "uefi/Guids.h"

typedef struct EFI_SECURITY2_ARCH_PROTOCOL EFI_SECURITY2_ARCH_PROTOCOL;

// File NULL: FileBuffer came from no device path. FileBuffer NULL: only the
// path is checked.
typedef EFI_STATUS(EFIAPI *EFI_SECURITY2_FILE_AUTHENTICATION)(
    const EFI_SECURITY2_ARCH_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *File, VOID *FileBuffer,
    UINTN FileSize, BOOLEAN BootPolicy);

struct EFI_SECURITY2_ARCH_PROTOCOL {
  EFI_SECURITY2_FILE_AUTHENTICATION FileAuthentication;
};
static_assert(sizeof(EFI_SECURITY2_ARCH_PROTOCOL) == 8);
