// QimBootProtocol: the recovery-boot driver's interface for a boot manager.
// VerifiedQimBoot copies a recovery disk image in the QIM format into a RAM
// disk, has the copy verified against its chunk list and, when that
// passes, mounts it and starts a boot file from it (MountAndBootQim);
// SetRecoveryMode picks the recovery pseudo-volume that the boot-volume
// policy checks report.
//
//   QIM_BOOT_PROTOCOL *Qim;
//   gBS->LocateProtocol(&gQimBootProtocolGuid, nullptr, (VOID **)&Qim);
//   Qim->SetRecoveryMode(Qim, QIM_RECOVERY_MODE_DISK);
//   // DeviceHandle's file system holds \Recovery\chunklist and \Recovery\qim:
//   Status = Qim->VerifiedQimBoot(Qim, DeviceHandle, u"\\Recovery\\", nullptr, nullptr,
//                                 nullptr, nullptr);     // NULL log: the driver's DebugPrint
//
// A verified boot that starts its image does not come back while the
// image runs; every other outcome returns a status and leaves no RAM disk.
#pragma once
#include "uefi/DevicePath.h"
#include "uefi/UefiServices.h"

#define QIM_BOOT_PROTOCOL_GUID                                                                     \
  {                                                                                                \
    0x85290934, 0x28DC, 0x4DF5, {                                                                  \
      0x91, 0x9A, 0x60, 0xE2, 0x8B, 0x1B, 0x94, 0x49                                               \
    }                                                                                              \
  }
inline constexpr EFI_GUID gQimBootProtocolGuid = QIM_BOOT_PROTOCOL_GUID;

#define QIM_BOOT_PROTOCOL_REVISION 0x20000

// Recovery modes and the pseudo-volumes the policy checks report in them.
#define QIM_RECOVERY_MODE_NONE 0
#define QIM_RECOVERY_MODE_DISK 1
#define QIM_RECOVERY_MODE_NETWORK 2

#define RECOVERY_DISK_VOLUME_UUID                                                                  \
  {                                                                                                \
    0xAF677042, 0x9346, 0x11E7, {                                                                  \
      0x9F, 0x13, 0x72, 0x00, 0x00, 0x2B, 0xCC, 0x50                                               \
    }                                                                                              \
  }
#define RECOVERY_NETWORK_VOLUME_UUID                                                               \
  {                                                                                                \
    0x68D7AFF4, 0x8079, 0x4281, {                                                                  \
      0x9A, 0x1E, 0xA0, 0x4A, 0x51, 0xFB, 0x12, 0xE0                                               \
    }                                                                                              \
  }
inline constexpr EFI_GUID gRecoveryDiskVolumeUuid = RECOVERY_DISK_VOLUME_UUID;
inline constexpr EFI_GUID gRecoveryNetworkVolumeUuid = RECOVERY_NETWORK_VOLUME_UUID;

// The variables a recovery boot leaves for the operating system. Each
// boot check records the volume it checked (unless it is a recovery
// pseudo-volume), in RFC 4122 byte order, and a refusal's answer:
//   "KorvaFailedBootVolumeUUID"  FailedBootVendorGuid, NV+BS+RT, 16 bytes
//   "KorvaFailedBootPolicy"      FailedBootVendorGuid, BS+RT, 1 byte
// Entering recovery records the mode's text, NUL included, under the
// system-variable GUID (SystemVariable.h):
//   "internet-recovery-mode"     NV+BS, "RecoveryModeDisk" or "RecoveryModeNetwork"
#define FAILED_BOOT_VENDOR_GUID                                                                    \
  {                                                                                                \
    0x5EEB160F, 0x45FB, 0x4CE9, {                                                                  \
      0xB4, 0xE3, 0x61, 0x03, 0x59, 0xAB, 0xF6, 0xF8                                               \
    }                                                                                              \
  }
inline constexpr EFI_GUID gFailedBootVendorGuid = FAILED_BOOT_VENDOR_GUID;
#define QIM_FAILED_BOOT_VOLUME_VARIABLE u"KorvaFailedBootVolumeUUID"
#define QIM_FAILED_BOOT_POLICY_VARIABLE u"KorvaFailedBootPolicy"
#define QIM_RECOVERY_MODE_VARIABLE u"internet-recovery-mode"

typedef struct QIM_BOOT_PROTOCOL QIM_BOOT_PROTOCOL;

// Called just before and just after the started boot file runs.
typedef void(EFIAPI *QIM_START_CALLBACK)(VOID *Context);
// A log function of DebugPrint's form (lib/debugsvc/DebugPrint.h).
typedef UINTN(EFIAPI *QIM_LOG_FUNCTION)(UINTN ErrorLevel, const CHAR8 *Format, ...);

// DeviceHandle carries the simple file system that holds BasePath +
// "chunklist" and BasePath + "qim". PreStart, PostStart and Log may be NULL.
typedef EFI_STATUS(EFIAPI *QIM_VERIFIED_BOOT)(QIM_BOOT_PROTOCOL *This, EFI_HANDLE DeviceHandle,
                                              const CHAR16 *BasePath, QIM_START_CALLBACK PreStart,
                                              QIM_START_CALLBACK PostStart, VOID *Context,
                                              QIM_LOG_FUNCTION Log);
typedef EFI_STATUS(EFIAPI *QIM_MOUNT_AND_BOOT)(QIM_BOOT_PROTOCOL *This,
                                               EFI_HANDLE ParentImageHandle,
                                               EFI_DEVICE_PATH_PROTOCOL *ImageFileDevicePath,
                                               QIM_START_CALLBACK PreStart,
                                               QIM_START_CALLBACK PostStart, VOID *Context,
                                               QIM_LOG_FUNCTION Log);
// Mode 0-2 (QIM_RECOVERY_MODE_*); above 2: EFI_INVALID_PARAMETER.
typedef EFI_STATUS(EFIAPI *QIM_SET_RECOVERY_MODE)(QIM_BOOT_PROTOCOL *This, UINTN Mode);

struct QIM_BOOT_PROTOCOL {
  UINT64 Revision; // QIM_BOOT_PROTOCOL_REVISION
  QIM_VERIFIED_BOOT VerifiedQimBoot;
  QIM_MOUNT_AND_BOOT MountAndBootQim;
  QIM_SET_RECOVERY_MODE SetRecoveryMode;
};
static_assert(OFFSET_OF(QIM_BOOT_PROTOCOL, VerifiedQimBoot) == 0x08);
static_assert(OFFSET_OF(QIM_BOOT_PROTOCOL, MountAndBootQim) == 0x10);
static_assert(OFFSET_OF(QIM_BOOT_PROTOCOL, SetRecoveryMode) == 0x18);
static_assert(sizeof(QIM_BOOT_PROTOCOL) == 0x20);
