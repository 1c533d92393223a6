// The trusted-volume list and the trusted-source test of image loading.
#include "core/TrustedVolumes.h"

#include "core/DxeMain.h"
#include "core/Handle.h"
#include "core/Memory.h"
#include "lib/support/DevicePath.h"
#include "lib/support/Hob.h"
#include "lib/support/Memory.h"
#include "lib/support/SafeInt.h"
#include "uefi/Guids.h"
#include "uefi/PiHob.h"

constinit LIST_ENTRY gTrustedFvBufferList = INITIALIZE_LIST_HEAD_VARIABLE(gTrustedFvBufferList);
constinit BOOLEAN gUnverifiedImageLoaded = FALSE;

namespace {

// Boot modes in which the capsule HOB carries the image to be trusted.
constexpr UINT32 kBootOnFlashUpdate = 0x12;
constexpr UINT32 kBootInRecoveryMode = 0x20;

// The memory type a memory-mapped device-path node must carry to name a
// flash-backed source.
constexpr UINT32 kMemoryMappedIo = 11;

// [Start, End] inside [Base, Base + Length]; a range whose end would pass
// 2^64 covers nothing.
BOOLEAN RangeWithin(UINT64 Start, UINT64 End, UINT64 Base, UINT64 Length) {
  UINT64 Limit;
  if (!SafeAdd(Base, Length, &Limit))
    return FALSE;
  return Start >= Base && End <= Limit && Start <= End ? TRUE : FALSE;
}

// The firmware-volume HOBs of the long form (72 bytes): the volumes the
// earlier phase found in flash. The first one's alternate base, when set,
// adds a second window for it and every later one.
BOOLEAN InHandedOverVolume(UINT64 Start, UINT64 End, const void *HobList) {
  UINT64 AlternateBase = 0;
  BOOLEAN First = TRUE;
  for (const void *Hob = GetNextHob(EFI_HOB_TYPE_FV, HobList); Hob != nullptr;
       Hob = GetNextHob(EFI_HOB_TYPE_FV, GET_NEXT_HOB(Hob))) {
    if (GET_HOB_LENGTH(Hob) < sizeof(EFI_HOB_FIRMWARE_VOLUME_EX))
      continue;
    EFI_HOB_FIRMWARE_VOLUME_EX Fv;
    CopyMem(&Fv, Hob, sizeof(Fv));
    if (First) {
      AlternateBase = Fv.AlternateAddress;
      First = FALSE;
    }
    if (RangeWithin(Start, End, Fv.BaseAddress, Fv.Length))
      return TRUE;
    if (AlternateBase != 0 && RangeWithin(Start, End, AlternateBase, Fv.Length))
      return TRUE;
  }
  return FALSE;
}

// In a recovery or flash-update boot, the first capsule HOB.
BOOLEAN InRecoveryCapsule(UINT64 Start, UINT64 End, const void *HobList) {
  const EFI_HOB_GENERIC_HEADER *First = (const EFI_HOB_GENERIC_HEADER *)HobList;
  if (First->HobType != EFI_HOB_TYPE_HANDOFF ||
      First->HobLength < sizeof(EFI_HOB_HANDOFF_INFO_TABLE))
    return FALSE;
  UINT32 BootMode = ((const EFI_HOB_HANDOFF_INFO_TABLE *)HobList)->BootMode;
  if (BootMode != kBootOnFlashUpdate && BootMode != kBootInRecoveryMode)
    return FALSE;
  const void *Hob = GetNextHob(EFI_HOB_TYPE_UEFI_CAPSULE, HobList);
  if (Hob == nullptr || GET_HOB_LENGTH(Hob) < sizeof(EFI_HOB_UEFI_CAPSULE))
    return FALSE;
  EFI_HOB_UEFI_CAPSULE Capsule;
  CopyMem(&Capsule, Hob, sizeof(Capsule));
  return RangeWithin(Start, End, Capsule.BaseAddress, Capsule.Length);
}

BOOLEAN CoveredByRecord(UINT64 Start, UINT64 End) {
  if (IsListEmpty(&gTrustedFvBufferList))
    return TRUE;
  for (LIST_ENTRY *Node = GetFirstNode(&gTrustedFvBufferList); !IsNull(&gTrustedFvBufferList, Node);
       Node = GetNextNode(&gTrustedFvBufferList, Node)) {
    const TrustedFvBuffer *R = CR(Node, TrustedFvBuffer, Link, TRUSTED_FV_BUFFER_SIGNATURE);
    if (RangeWithin(Start, End, R->Base, R->Length))
      return TRUE;
  }
  return FALSE;
}

} // namespace

BOOLEAN IsRecordedFvBuffer(UINT64 Start, UINT64 End, const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (DevicePath == nullptr)
    return CoveredByRecord(Start, End);
  if (IsListEmpty(&gTrustedFvBufferList))
    return TRUE;
  UINTN Size = GetDevicePathSize(DevicePath);
  for (LIST_ENTRY *Node = GetFirstNode(&gTrustedFvBufferList); !IsNull(&gTrustedFvBufferList, Node);
       Node = GetNextNode(&gTrustedFvBufferList, Node)) {
    const TrustedFvBuffer *R = CR(Node, TrustedFvBuffer, Link, TRUSTED_FV_BUFFER_SIGNATURE);
    if (R->DevicePath == DevicePath || R->DevicePathSize == 0)
      return TRUE;
    // Only a path at least as long as the record's can begin with it; a
    // shorter one would be read past its end.
    if (Size >= R->DevicePathSize && CompareMem(R->DevicePath, DevicePath, R->DevicePathSize) == 0)
      return TRUE;
  }
  return FALSE;
}

EFI_STATUS AppendTrustedFvBuffer(UINT64 Base, UINT64 Length,
                                 const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  UINTN Size = GetDevicePathSize(DevicePath);
  if (DevicePath != nullptr && Size == 0)
    return EFI_INVALID_PARAMETER;
  TrustedFvBuffer *R = (TrustedFvBuffer *)AllocateZeroPool(sizeof(*R));
  if (R == nullptr)
    return EFI_OUT_OF_RESOURCES;
  if (Size != 0) {
    R->DevicePath = (EFI_DEVICE_PATH_PROTOCOL *)AllocateCopyPool(Size, DevicePath);
    if (R->DevicePath == nullptr) {
      FreePool(R);
      return EFI_OUT_OF_RESOURCES;
    }
    R->DevicePathSize = Size;
  }
  R->Signature = TRUSTED_FV_BUFFER_SIGNATURE;
  R->Base = Base;
  R->Length = Length;
  InsertTailList(&gTrustedFvBufferList, &R->Link);
  return EFI_SUCCESS;
}

BOOLEAN IsTrustedImageSource(EFI_HANDLE DeviceHandle) {
  if (gUnverifiedImageLoaded)
    return FALSE;
  if (DeviceHandle == nullptr)
    return FALSE;
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  if (EFI_ERROR(OpenProtocol(DeviceHandle, &gEfiDevicePathProtocolGuid, (VOID **)&Path,
                             gDxeCoreImageHandle, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL)) ||
      Path == nullptr || !IsDevicePathValid(Path, 0))
    return FALSE;

  if (DevicePathType(Path) == MEDIA_DEVICE_PATH)
    return DevicePathSubType(Path) == MEDIA_PIWG_FW_VOL_DP ? IsRecordedFvBuffer(0, 0, Path) : FALSE;

  if (DevicePathType(Path) != HARDWARE_DEVICE_PATH || DevicePathSubType(Path) != HW_MEMMAP_DP ||
      DevicePathNodeLength(Path) < sizeof(MEMMAP_DEVICE_PATH))
    return FALSE;
  MEMMAP_DEVICE_PATH Node;
  CopyMem(&Node, Path, sizeof(Node));
  if (Node.MemoryType != kMemoryMappedIo)
    return FALSE;
  const void *HobList = gDxeHobList;
  if (HobList == nullptr)
    return FALSE;
  UINT64 Start = Node.StartingAddress;
  UINT64 End = Node.EndingAddress;
  if (InHandedOverVolume(Start, End, HobList) || CoveredByRecord(Start, End))
    return TRUE;
  return InRecoveryCapsule(Start, End, HobList);
}
