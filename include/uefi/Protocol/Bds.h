// BDS architectural protocol: where the core goes when dispatch is done.
// Entry does not return on a successful boot.
#pragma once
#include "uefi/UefiServices.h"
#include "uefi/Guids.h"

typedef struct EFI_BDS_ARCH_PROTOCOL EFI_BDS_ARCH_PROTOCOL;

typedef void(EFIAPI *EFI_BDS_ENTRY)(EFI_BDS_ARCH_PROTOCOL *This);

struct EFI_BDS_ARCH_PROTOCOL {
  EFI_BDS_ENTRY Entry;
};
static_assert(sizeof(EFI_BDS_ARCH_PROTOCOL) == 8);
