// Driver binding: how a UEFI driver model driver tells ConnectController
// which controllers it manages. Supported must be cheap and leave the
// controller as it found it; Start and Stop open and close the protocols
// BY_DRIVER (and BY_CHILD_CONTROLLER for children they create).
#pragma once
#include "uefi/UefiServices.h"
#include "uefi/Guids.h"

typedef struct EFI_DRIVER_BINDING_PROTOCOL EFI_DRIVER_BINDING_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_SUPPORTED)(
    EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
    EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_START)(EFI_DRIVER_BINDING_PROTOCOL *This,
                                                     EFI_HANDLE ControllerHandle,
                                                     EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
// NumberOfChildren 0: stop the controller itself; else stop those children.
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_STOP)(EFI_DRIVER_BINDING_PROTOCOL *This,
                                                    EFI_HANDLE ControllerHandle,
                                                    UINTN NumberOfChildren,
                                                    EFI_HANDLE *ChildHandleBuffer);

struct EFI_DRIVER_BINDING_PROTOCOL {
  EFI_DRIVER_BINDING_SUPPORTED Supported;
  EFI_DRIVER_BINDING_START Start;
  EFI_DRIVER_BINDING_STOP Stop;
  // Higher versions are tried first among drivers of equal standing.
  UINT32 Version;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DriverBindingHandle; // the handle this instance is installed on
};
static_assert(sizeof(EFI_DRIVER_BINDING_PROTOCOL) == 48);
static_assert(OFFSET_OF(EFI_DRIVER_BINDING_PROTOCOL, Stop) == 16);
static_assert(OFFSET_OF(EFI_DRIVER_BINDING_PROTOCOL, Version) == 24);
static_assert(OFFSET_OF(EFI_DRIVER_BINDING_PROTOCOL, ImageHandle) == 32);
static_assert(OFFSET_OF(EFI_DRIVER_BINDING_PROTOCOL, DriverBindingHandle) == 40);
