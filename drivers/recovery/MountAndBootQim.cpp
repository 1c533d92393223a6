// MountAndBootQim: the verified image is mounted by the disk-image
// component, the file system inside it is found among the simple file
// systems by its device path, the boot policy names its boot files, and
// the first of them that the coprocessor does not refuse and that loads is
// started. In a recovery mode, a boot check that answers "recovery
// required" records the mode, tells the SMC and halts the machine.
#include "SystemVariable.h"
#include "drivers/recovery/RecoveryImageBoot.h"
#include "lib/hal/Hal.h"
#include "lib/support/DevicePath.h"
#include "lib/support/Memory.h"
#include "lib/support/String.h"
#include "uefi/Guids.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace {

constexpr UINTN kLogLevel = DEBUG_ERROR;
// The boot policy's kind of options: the bootable files of a volume.
constexpr UINTN kBootOptionKind = 3;
// A started booter that neither returns nor takes the watchdog over within
// this time has the machine reset.
constexpr UINTN kBooterWatchdogSeconds = 300;
constexpr UINT32 kRecoveryModeAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// "[RVT] Failed DevicePath: <the path>" on its own line.
void LogFailedPath(QIM_LOG_FUNCTION Log, EFI_DEVICE_PATH_PROTOCOL *Path) {
  Log(kLogLevel, "[RVT] Failed DevicePath: ");
  LogDevicePath(Path);
  Log(kLogLevel, "\n");
}

// The first Simple File System handle whose device path begins with the
// mounted volume's, from Start on in the handle buffer; Count when none.
EFI_STATUS FindMatchingVolume(EFI_HANDLE *Handles, UINTN Count, UINTN Start,
                              const EFI_DEVICE_PATH_PROTOCOL *Mounted, UINTN Nodes,
                              QIM_LOG_FUNCTION Log, UINTN *Found) {
  for (UINTN I = Start; I < Count; ++I) {
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    EFI_STATUS Status =
        gBS->HandleProtocol(Handles[I], &gEfiDevicePathProtocolGuid, (VOID **)&Path);
    if (!EFI_ERROR(Status) && Path == nullptr)
      Status = EFI_NOT_FOUND;
    if (EFI_ERROR(Status)) {
      Log(kLogLevel, "[RVT] Error handling EfiDevicePath protocol: %r\n", Status);
      return Status;
    }
    // Another driver's path that is not well formed is no match.
    if (GetDevicePathSize(Path) != 0 && DevicePathBeginsWith(Path, Mounted, Nodes)) {
      *Found = I;
      return EFI_SUCCESS;
    }
  }
  *Found = Count;
  return EFI_SUCCESS;
}

// The boot options of the first matching volume that has any: a
// well-formed multi-instance path the caller frees.
EFI_STATUS FindBootOptions(const EFI_DEVICE_PATH_PROTOCOL *Mounted, QIM_LOG_FUNCTION Log,
                           EFI_DEVICE_PATH_PROTOCOL **Options) {
  UINTN Nodes = DevicePathNodeCount(Mounted);
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid,
                                              nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    Log(kLogLevel, "[RVT] Error handling EfiSimpleFileSystem protocol: %r\n", Status);
    return Status;
  }
  EFI_STATUS LastError = EFI_NOT_FOUND;
  UINTN I = 0;
  for (;; ++I) {
    Status = FindMatchingVolume(Handles, Count, I, Mounted, Nodes, Log, &I);
    // A volume without a device path ends the search.
    if (EFI_ERROR(Status) || I == Count)
      break;
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    gBS->HandleProtocol(Handles[I], &gEfiDevicePathProtocolGuid, (VOID **)&Path);
    Log(kLogLevel, "[RVT] DevicePath: ");
    LogDevicePath(Path);
    Log(kLogLevel, "\n");
    *Options = nullptr;
    Status = gRecovery.KorvaBootPolicy->GetBootOptions(Handles[I], kBootOptionKind, Options);
    // Options that are no device path are as good as none.
    if (!EFI_ERROR(Status) && *Options == nullptr)
      Status = EFI_NOT_FOUND;
    if (!EFI_ERROR(Status) && GetDevicePathSize(*Options) == 0) {
      gBS->FreePool(*Options);
      Status = EFI_INVALID_PARAMETER;
    }
    if (!EFI_ERROR(Status))
      break;
    Log(kLogLevel, "[RVT] Error looking for bootable options: %r\n", Status);
    LastError = Status;
  }
  gBS->FreePool(Handles);
  if (EFI_ERROR(Status) || I < Count)
    return Status;
  Log(kLogLevel, "[RVT] No bootable partition found\n");
  return LastError;
}

// The next instance of a multi-instance path as a path of its own; *Cursor
// moves past it (NULL after the last).
EFI_STATUS TakeInstance(const EFI_DEVICE_PATH_PROTOCOL **Cursor,
                        EFI_DEVICE_PATH_PROTOCOL **Instance) {
  UINTN Size = 0;
  if (!GetDevicePathFirstInstanceSize(*Cursor, &Size))
    return EFI_INVALID_PARAMETER;
  UINT8 *Copy = (UINT8 *)AllocateZeroed(Size + END_DEVICE_PATH_LENGTH);
  if (Copy == nullptr)
    return EFI_OUT_OF_RESOURCES;
  CopyMem(Copy, *Cursor, Size);
  SetDevicePathEndNode((EFI_DEVICE_PATH_PROTOCOL *)(Copy + Size));
  const EFI_DEVICE_PATH_PROTOCOL *End =
      (const EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)*Cursor + Size);
  *Cursor = IsDevicePathEnd(End) ? nullptr : NextDevicePathNode(End);
  *Instance = (EFI_DEVICE_PATH_PROTOCOL *)Copy;
  return EFI_SUCCESS;
}

// Recovery is required: the mode goes into "internet-recovery-mode", the
// SMC hears of it, and the machine halts for good. Returns only when the
// SMC cannot be told.
void EnterRecovery(UINT32 Mode) {
  const CHAR8 *Text = Mode == QIM_RECOVERY_MODE_DISK ? "RecoveryModeDisk" : "RecoveryModeNetwork";
  gRT->SetVariable(QIM_RECOVERY_MODE_VARIABLE, &gSystemVariableGuid, kRecoveryModeAttributes, 0,
                   nullptr);
  gRT->SetVariable(QIM_RECOVERY_MODE_VARIABLE, &gSystemVariableGuid, kRecoveryModeAttributes,
                   AsciiStrLen(Text) + 1, (VOID *)Text);
  if (EFI_ERROR(LocateSmcIo()))
    return;
  UINT8 Notice = SMC_POLICY_RECOVERY_NOTICE;
  if (EFI_ERROR(gRecovery.SmcIo->WriteValue(gRecovery.SmcIo, SMC_KEY_EFBS, 1, &Notice)))
    return;
  // Nothing sets the flag: with interrupts off the processor stays halted
  // until the platform is reset.
  volatile BOOLEAN Released = FALSE;
  DisableInterrupts();
  while (!Released)
    CpuSleep();
}

} // namespace

EFI_STATUS EFIAPI MountAndBootQim(QIM_BOOT_PROTOCOL *This, EFI_HANDLE ParentImageHandle,
                                  EFI_DEVICE_PATH_PROTOCOL *ImageFileDevicePath,
                                  QIM_START_CALLBACK PreStart, QIM_START_CALLBACK PostStart,
                                  VOID *Context, QIM_LOG_FUNCTION Log) {
  (void)This;
  if (ParentImageHandle == nullptr || ImageFileDevicePath == nullptr)
    return EFI_INVALID_PARAMETER;
  if (Log == nullptr)
    Log = DebugPrint;
  EFI_STATUS Status =
      LocateCached(&gKorvaDiskImageProtocolGuid, &gRecovery.KorvaDiskImage, "KorvaDiskImage", Log);
  if (!EFI_ERROR(Status))
    Status = LocateCached(&gKorvaBootPolicyProtocolGuid, &gRecovery.KorvaBootPolicy,
                          "KorvaBootPolicy", Log);
  if (EFI_ERROR(Status))
    return Status;

  EFI_HANDLE FsHandle = nullptr;
  Status = gRecovery.KorvaDiskImage->MountImage(ImageFileDevicePath, &FsHandle);
  if (EFI_ERROR(Status) || FsHandle == nullptr) {
    Log(kLogLevel, "[RVT] Error mounting QIM: %r, FsHandle: 0x%X\n", Status, FsHandle);
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  EFI_DEVICE_PATH_PROTOCOL *Mounted = nullptr;
  Status = gBS->HandleProtocol(FsHandle, &gEfiDevicePathProtocolGuid, (VOID **)&Mounted);
  // The mounted path is the component's: it must be well formed to be walked.
  if (!EFI_ERROR(Status) && (Mounted == nullptr || GetDevicePathSize(Mounted) == 0))
    Status = EFI_INVALID_PARAMETER;
  if (EFI_ERROR(Status)) {
    Log(kLogLevel, "[RVT] Error handling EfiDevicePath protocol: %r\n", Status);
    return Status;
  }
  EFI_DEVICE_PATH_PROTOCOL *Options = nullptr;
  Status = FindBootOptions(Mounted, Log, &Options);
  if (EFI_ERROR(Status))
    return Status;

  gRecovery.RecoveryVolumeUuidOverride =
      gRecovery.RecoveryMode == QIM_RECOVERY_MODE_DISK      ? &gRecoveryDiskVolumeUuid
      : gRecovery.RecoveryMode == QIM_RECOVERY_MODE_NETWORK ? &gRecoveryNetworkVolumeUuid
                                                            : nullptr;

  // Each option is asked about on its own; the first that the query does
  // not refuse and that loads is started.
  EFI_STATUS LastLoad = EFI_NOT_FOUND;
  BOOLEAN EndedOnLoadFailure = FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *Cursor = IsDevicePathEnd(Options) ? nullptr : Options;
  while (Cursor != nullptr) {
    EFI_DEVICE_PATH_PROTOCOL *Instance = nullptr;
    Status = TakeInstance(&Cursor, &Instance);
    if (EFI_ERROR(Status)) {
      LastLoad = Status;
      EndedOnLoadFailure = TRUE;
      break;
    }
    UINT32 Answer = 0;
    Status = CheckBootVolumePolicy(TRUE, Instance, &Answer);
    if (!EFI_ERROR(Status) && IsBootPolicyRefusal(Answer)) {
      Log(kLogLevel, "[RVT] Boot option refused by policy: %d\n", Answer);
      LogFailedPath(Log, Instance);
      gBS->FreePool(Instance);
      EndedOnLoadFailure = FALSE;
      continue;
    }
    // The boot check's answer records; only recovery mode acts on it.
    Status = CheckBootVolumePolicy(FALSE, Instance, &Answer);
    if ((gRecovery.RecoveryMode == QIM_RECOVERY_MODE_DISK ||
         gRecovery.RecoveryMode == QIM_RECOVERY_MODE_NETWORK) &&
        !EFI_ERROR(Status) && Answer == BOOT_POLICY_RECOVERY_REQUIRED)
      EnterRecovery(gRecovery.RecoveryMode);

    EFI_HANDLE Image = nullptr;
    Status = gBS->LoadImage(TRUE, ParentImageHandle, Instance, nullptr, 0, &Image);
    // A file the security policy refuses is loaded all the same, and its
    // handle comes back with the refusal: it will never be started, so it
    // is unloaded rather than left holding its handle and pages.
    if (Status == EFI_SECURITY_VIOLATION && Image != nullptr)
      gBS->UnloadImage(Image);
    if (EFI_ERROR(Status)) {
      Log(kLogLevel, "[RVT] LoadImage failed: %r\n", Status);
      LogFailedPath(Log, Instance);
      gBS->FreePool(Instance);
      LastLoad = Status;
      EndedOnLoadFailure = TRUE;
      continue;
    }
    if (PreStart != nullptr)
      PreStart(Context);
    gBS->SetWatchdogTimer(kBooterWatchdogSeconds, 0, 0, nullptr);
    Status = gBS->StartImage(Image, nullptr, nullptr);
    // Back here: the booter's watchdog would reset the machine later.
    gBS->SetWatchdogTimer(0, 0, 0, nullptr);
    Log(kLogLevel, "[RVT] StartImage failed: %r\n", Status);
    LogFailedPath(Log, Instance);
    if (PostStart != nullptr)
      PostStart(Context);
    gBS->FreePool(Instance);
    gBS->FreePool(Options);
    return Status;
  }
  gBS->FreePool(Options);
  Status = EndedOnLoadFailure ? LastLoad : EFI_NOT_FOUND;
  Log(kLogLevel, "[RVT] LoadImage failed: %r\n", Status);
  return Status;
}
