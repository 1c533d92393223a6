// SMM base 2 protocol: tells code that may run both in and outside system
// management mode where it is. The core asks it before turning interrupts
// back on: inside SMM they must stay off.
#pragma once
#include "uefi/UefiServices.h"
#include "uefi/Guids.h"

typedef struct EFI_SMM_BASE2_PROTOCOL EFI_SMM_BASE2_PROTOCOL;

// *InSmram is TRUE when the caller runs in system management mode.
typedef EFI_STATUS(EFIAPI *EFI_SMM_INSIDE_OUT2)(const EFI_SMM_BASE2_PROTOCOL *This,
                                                BOOLEAN *InSmram);
// The SMM system table; only meaningful inside SMM.
typedef EFI_STATUS(EFIAPI *EFI_SMM_GET_SMST_LOCATION2)(const EFI_SMM_BASE2_PROTOCOL *This,
                                                       VOID **Smst);

struct EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2 InSmm;
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
};
static_assert(sizeof(EFI_SMM_BASE2_PROTOCOL) == 16);
