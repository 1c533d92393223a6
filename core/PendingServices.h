// Boot and DXE services whose owners are not built yet. Each slot of the
// tables points at a stand-in here that refuses the call with
// EFI_UNSUPPORTED and touches nothing; the owner replaces its stand-in
// (and its declaration here) with the service itself.
//
//   Boot services: LoadImage, StartImage, Exit, UnloadImage.
//   DXE services:  Dispatch, Schedule, Trust.
#pragma once
#include "uefi/PiDxe.h"

// Images.
EFI_STATUS EFIAPI LoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                            EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                            UINTN SourceSize, EFI_HANDLE *ImageHandle);
EFI_STATUS EFIAPI StartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
EFI_STATUS EFIAPI Exit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                       CHAR16 *ExitData);
EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE ImageHandle);

// Dispatcher.
EFI_STATUS EFIAPI Dispatch(void);
EFI_STATUS EFIAPI Schedule(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID *FileName);
EFI_STATUS EFIAPI Trust(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID *FileName);
