// Security architectural protocol: the platform's verdict on a file that
// the core is about to load, given the authentication status gathered while
// extracting it (EFI_AUTH_STATUS_* bits). EFI_SECURITY_VIOLATION: load it
// but do not start it until trusted; EFI_ACCESS_DENIED: never load it.
#pragma once
#include "uefi/UefiServices.h"
#include "uefi/Guids.h"

typedef struct EFI_SECURITY_ARCH_PROTOCOL EFI_SECURITY_ARCH_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SECURITY_FILE_AUTHENTICATION_STATE)(
    const EFI_SECURITY_ARCH_PROTOCOL *This, UINT32 AuthenticationStatus,
    const EFI_DEVICE_PATH_PROTOCOL *File);

struct EFI_SECURITY_ARCH_PROTOCOL {
  EFI_SECURITY_FILE_AUTHENTICATION_STATE FileAuthenticationState;
};
static_assert(sizeof(EFI_SECURITY_ARCH_PROTOCOL) == 8);
