// The UEFI driver model on top of the handle database: ConnectController
// offers a controller to the driver-binding instances (in override, then
// version order), DisconnectController stops the drivers that manage it.
//
//   // After an image ran: connect every handle it created or changed.
//   UINT64 Key = GetHandleDatabaseKey();
//   ... the image's entry ...
//   ConnectHandlesChangedSince(Key);
//
// Neither service holds gProtocolDatabaseLock while it calls a driver, an
// override protocol or itself; both are reentrant (drivers' Start and Stop
// call back into them, and so do uninstall, reinstall and exclusive opens).
#pragma once
#include "uefi/Protocol/DriverBinding.h"

EFI_STATUS EFIAPI ConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                    EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                                    BOOLEAN Recursive);
EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                       EFI_HANDLE ChildHandle);

// Adds the binding on Handle (IsImageHandle FALSE) or every binding whose
// ImageHandle is Handle (TRUE) to Sorted, at most HandleCount entries, and
// takes the handles collected out of BindingHandles. *SortedCount counts
// also the bindings that found no room.
void CollectManagingBindings(EFI_HANDLE Handle, UINTN *SortedCount,
                             EFI_DRIVER_BINDING_PROTOCOL **Sorted, UINTN HandleCount,
                             EFI_HANDLE *BindingHandles, BOOLEAN IsImageHandle);

// Connects, recursively, every handle whose Key is greater than Key, in
// the order of creation. Handles created meanwhile wait for the next call.
void ConnectHandlesChangedSince(UINT64 Key);
