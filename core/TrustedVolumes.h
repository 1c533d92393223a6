// Which sources an image may be loaded from without proving its signature:
// the firmware volumes the earlier phase handed over, the volume buffers
// recorded as they were produced, and (in recovery or flash-update boots)
// the capsule. The image loader asks IsTrustedImageSource before it decides
// whether a signature check is needed; the volume code records the buffers
// it produces.
//
//   // a volume produced from a trusted parent joins the list:
//   if (IsTrustedImageSource(Parent) && !IsRecordedFvBuffer(Base, Base + Length - 1, Path))
//     AppendTrustedFvBuffer(Base, Length, Path);
#pragma once
#include "lib/support/Base.h"
#include "lib/support/List.h"
#include "uefi/DevicePath.h"
#include "uefi/UefiServices.h"

#define TRUSTED_FV_BUFFER_SIGNATURE ((UINT64)SIGNATURE_32('t', 'f', 'v', 'b'))

typedef struct {
  UINT64 Signature; // TRUSTED_FV_BUFFER_SIGNATURE
  LIST_ENTRY Link;
  UINT64 Base;
  UINT64 Length;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath; // pool copy; NULL when the volume had none
  UINTN DevicePathSize;                 // bytes of the copy, end node included
} TrustedFvBuffer;

// The recorded volume buffers, oldest first.
extern LIST_ENTRY gTrustedFvBufferList;

// TRUE once an image that failed or skipped verification has been loaded;
// from then on no source is trusted for the rest of the boot.
extern BOOLEAN gUnverifiedImageLoaded;

// The trusted-source test for the device an image is loaded from.
BOOLEAN IsTrustedImageSource(EFI_HANDLE DeviceHandle);

// TRUE when the list is empty, or a record covers [Start, End] (DevicePath
// NULL), or a record's device path is DevicePath itself, is empty, or equals
// the first bytes of DevicePath (compared only when DevicePath is at least
// as long as the record's path).
BOOLEAN IsRecordedFvBuffer(UINT64 Start, UINT64 End, const EFI_DEVICE_PATH_PROTOCOL *DevicePath);

// Appends {Base, Length, a pool copy of DevicePath} (no copy for a NULL
// DevicePath). EFI_OUT_OF_RESOURCES, and EFI_INVALID_PARAMETER for a
// malformed DevicePath, leave the list as it was: a record without a path
// would stand for every volume path.
EFI_STATUS AppendTrustedFvBuffer(UINT64 Base, UINT64 Length,
                                 const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
