// DXE services whose owners are not built yet. Each slot of the
// tables points at a stand-in here that refuses the call with
// EFI_UNSUPPORTED and touches nothing; the owner replaces its stand-in
// (and its declaration here) with the service itself.
//
//   DXE services:  Dispatch, Schedule, Trust.
#pragma once
#include "uefi/PiDxe.h"

// Dispatcher.
EFI_STATUS EFIAPI Dispatch(void);
EFI_STATUS EFIAPI Schedule(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID *FileName);
EFI_STATUS EFIAPI Trust(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID *FileName);
