// The debug-mask protocol: a module's debug-print level, read and changed
// by tools at run time. Every module installs one on its image handle.
#pragma once
#include "uefi/Guids.h"
#include "uefi/UefiBaseType.h"

#define EFI_DEBUG_MASK_PROTOCOL_REVISION 0x10000

typedef struct EFI_DEBUG_MASK_PROTOCOL EFI_DEBUG_MASK_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_GET_DEBUG_MASK)(EFI_DEBUG_MASK_PROTOCOL *This,
                                               UINTN *CurrentDebugMask);
typedef EFI_STATUS(EFIAPI *EFI_SET_DEBUG_MASK)(EFI_DEBUG_MASK_PROTOCOL *This, UINTN NewDebugMask);
struct EFI_DEBUG_MASK_PROTOCOL {
  INT64 Revision;
  EFI_GET_DEBUG_MASK GetDebugMask;
  EFI_SET_DEBUG_MASK SetDebugMask;
};
