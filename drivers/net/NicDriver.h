// The network driver's module globals, its entry and driver binding, and
// the members of its component-name and link-info protocols. One set per
// loaded image.
//
//   // The module entry (NicDriverEntry) installs the binding on the image
//   // handle; ConnectController then calls Supported and Start:
//   gNicDriverBinding.ImageHandle = ImageHandle;
//   gNicDriverBinding.DriverBindingHandle = ImageHandle;
//   gBS->InstallMultipleProtocolInterfaces(&ImageHandle, &gEfiDriverBindingProtocolGuid,
//                                          &gNicDriverBinding, nullptr);
//   // Start leaves a child handle with the MAC device path, NII 3.1 and link
//   // information; Stop of the child, then of the controller, undoes it.
#pragma once
#include "drivers/net/NicRecords.h"
#include "uefi/Protocol/ComponentName.h"
#include "uefi/Protocol/DriverBinding.h"

// Version 1.6.14.4.
#define NIC_DRIVER_VERSION 0x01060E04
#define NIC_DRIVER_NAME_LENGTH 64

// Supported, Start and Stop, Version 0x01060E04; the entry sets the handles.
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

// ---- Entry, binding and teardown --------------------------------------------------

// The module entry: EFI_UNSUPPORTED (nothing installed) when the variable
// "SkipXgbe" of VendorVariableGuid holds the one byte 1.
EFI_STATUS EFIAPI NicDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Supported: a Halvex controller of one of the driver's device ids.
EFI_STATUS EFIAPI NicDriverSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
// Start: enables the device, allocates its DMA buffers, brings its firmware
// up and creates the interface's child handle. A failure undoes all of it.
EFI_STATUS EFIAPI NicDriverStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
// Stop of the child (one child) tears the interface down; Stop of the
// controller (no child) closes what Start opened.
EFI_STATUS EFIAPI NicDriverStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);
// Disconnects the driver everywhere, then uninstalls it; EFI_INVALID_PARAMETER
// (and the driver stays) while an interface remains.
EFI_STATUS EFIAPI NicDriverUnload(EFI_HANDLE ImageHandle);
// At ExitBootServices every interface's engines stop and its device stops
// mastering the bus: nothing may write memory the OS now owns.
VOID EFIAPI NicExitBootServicesNotify(EFI_EVENT Event, VOID *Context);

// The ExitBootServices event the entry created.
extern EFI_EVENT ExitBootServicesEvent;

// Stops both engines, turns bus mastering off and flushes the device's
// posted writes; allocates nothing.
void NicQuiesce(NicAdapter *Adapter);
// Unmaps and frees the packet buffer, then the ring buffer, each when it
// is there. The status of the last release (EFI_SUCCESS: nothing to free).
EFI_STATUS NicFreeDmaBuffers(NicAdapter *Adapter);

// Adapter names by PCI identity: an exact row wins, else the vendor-only
// last row; NULL when neither matches.
typedef struct {
  UINT16 VendorId;
  UINT16 SubsystemVendorId;
  UINT16 DeviceId;
  UINT16 SubsystemId;
  const CHAR16 *Name;
} NIC_ADAPTER_NAME;
extern const NIC_ADAPTER_NAME AdapterNameTable[12];
const CHAR16 *NicChooseAdapterName(const UINT8 *PciConfig);
