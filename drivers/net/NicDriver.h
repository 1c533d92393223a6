// The network driver's module globals and the members of its component-name
// and link-info protocols. One set per loaded image; the module entry and
// Start fill the binding's handles and the TSC rate.
//
//   gNicDriverBinding.ImageHandle = ImageHandle;
//   gNicDriverBinding.DriverBindingHandle = ImageHandle;
//   ... install gNicComponentName and gNicComponentName2 on it ...
//   Device->LinkInfo.GetLinkInfo = NicGetLinkInfo;
#pragma once
#include "drivers/net/NicRecords.h"
#include "uefi/Protocol/ComponentName.h"
#include "uefi/Protocol/DriverBinding.h"

// Version 1.6.14.4.
#define NIC_DRIVER_VERSION 0x01060E04
#define NIC_DRIVER_NAME_LENGTH 64

extern EFI_DRIVER_BINDING_PROTOCOL gNicDriverBinding;
extern EFI_COMPONENT_NAME_PROTOCOL gNicComponentName;   // "eng"
extern EFI_COMPONENT_NAME2_PROTOCOL gNicComponentName2; // "en-US"
// Formatted again by every GetDriverName call.
extern CHAR16 DriverNameBuffer[NIC_DRIVER_NAME_LENGTH];

EFI_STATUS EFIAPI NicGetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language,
                                   CHAR16 **DriverName);
EFI_STATUS EFIAPI NicGetDriverName2(EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language,
                                    CHAR16 **DriverName);
// Answer only for a child that this driver made for Controller, whose
// record is ours; the name comes from the record under the protocol's own
// language, whatever language was asked.
EFI_STATUS EFIAPI NicGetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE Controller,
                                       EFI_HANDLE Child, const CHAR8 *Language,
                                       CHAR16 **ControllerName);
EFI_STATUS EFIAPI NicGetControllerName2(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE Controller,
                                        EFI_HANDLE Child, const CHAR8 *Language,
                                        CHAR16 **ControllerName);

// The controller's name under "eng" and "en-US", in one pool block owned by
// the record. EFI_OUT_OF_RESOURCES when the pool has no room.
EFI_STATUS NicSetControllerName(NicDevice *Device, const CHAR16 *Name);
void NicFreeControllerName(NicDevice *Device);

// The link-info member: media state (EFI_SUCCESS link up, EFI_NOT_READY the
// link came up since the last look, EFI_NO_MEDIA no link) and link speed.
EFI_STATUS EFIAPI NicGetLinkInfo(NIC_LINK_INFO_PROTOCOL *This, const EFI_GUID *InformationType,
                                 VOID **InformationBlock, UINTN *InformationBlockSize);
