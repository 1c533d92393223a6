// Read-only volume-block instances over memory buffers, the DXE service
// ProcessFirmwareVolume, and the volumes of the earlier phase's HOBs.
#include "core/FwVolBlock.h"

#include "core/DxeMain.h"
#include "core/FwVol.h"
#include "core/FwVolFormat.h"
#include "core/Handle.h"
#include "core/Lock.h"
#include "core/Memory.h"
#include "core/TrustedVolumes.h"
#include "lib/debugsvc/DebugPrint.h"
#include "lib/support/DevicePath.h"
#include "lib/support/Hob.h"
#include "lib/support/Memory.h"
#include "lib/support/SafeInt.h"
#include "uefi/Guids.h"
#include "uefi/Protocol/FirmwareVolume2.h"

namespace {

// The volume's device path: the address range without an extended header,
// the volume's name with one.
#pragma pack(push, 1)
typedef struct {
  MEMMAP_DEVICE_PATH MemMap;
  EFI_DEVICE_PATH_PROTOCOL End;
} FvMemMapDevicePath;
typedef struct {
  MEDIA_FW_VOL_DEVICE_PATH FvName;
  EFI_DEVICE_PATH_PROTOCOL End;
} FvNameDevicePath;
#pragma pack(pop)
static_assert(sizeof(FvMemMapDevicePath) == 28);
static_assert(sizeof(FvNameDevicePath) == 24);

// The memory type a memory-mapped path names for flash-like memory.
constexpr UINT32 kMemoryMappedIo = 11;

constexpr FvMemMapDevicePath kMemMapTemplate = {
    {{HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, {sizeof(MEMMAP_DEVICE_PATH), 0}}, kMemoryMappedIo, 0, 0},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};
constexpr FvNameDevicePath kFvNameTemplate = {
    {{MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, {sizeof(MEDIA_FW_VOL_DEVICE_PATH), 0}}, {}},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};

// ---- The protocol members ------------------------------------------------------------

BufferFvbInstance *InstanceOf(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This) {
  return BASE_CR(This, BufferFvbInstance, Protocol);
}

EFI_STATUS EFIAPI FvbGetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                   EFI_FVB_ATTRIBUTES_2 *Attributes) {
  if (Attributes == nullptr)
    return EFI_INVALID_PARAMETER;
  // Read-only: writes are never enabled, whatever the header says.
  *Attributes = InstanceOf(This)->FvbAttributes & ~EFI_FVB2_WRITE_STATUS;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FvbSetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *,
                                   EFI_FVB_ATTRIBUTES_2 *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FvbGetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                        EFI_PHYSICAL_ADDRESS *Address) {
  const BufferFvbInstance *Instance = InstanceOf(This);
  if ((Instance->FvbAttributes & EFI_FVB2_MEMORY_MAPPED) == 0)
    return EFI_UNSUPPORTED;
  if (Address == nullptr)
    return EFI_INVALID_PARAMETER;
  *Address = (EFI_PHYSICAL_ADDRESS)(UINTN)Instance->BaseAddress;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FvbGetBlockSize(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba,
                                  UINTN *BlockSize, UINTN *NumberOfBlocks) {
  const BufferFvbInstance *Instance = InstanceOf(This);
  if (Lba >= Instance->NumBlocks || BlockSize == nullptr || NumberOfBlocks == nullptr)
    return EFI_INVALID_PARAMETER;
  // The blocks left in Lba's run, Lba included.
  UINT64 Total = 0;
  for (const EFI_FV_BLOCK_MAP_ENTRY *Run = Instance->BlockMap; Run->NumBlocks != 0; ++Run) {
    Total += Run->NumBlocks;
    if (Total > Lba) {
      *BlockSize = Run->Length;
      *NumberOfBlocks = (UINTN)(Total - Lba);
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER; // not reached: the runs add up to NumBlocks
}

EFI_STATUS EFIAPI FvbRead(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba,
                          UINTN Offset, UINTN *NumBytes, UINT8 *Buffer) {
  const BufferFvbInstance *Instance = InstanceOf(This);
  if ((Instance->FvbAttributes & EFI_FVB2_READ_STATUS) == 0)
    return EFI_ACCESS_DENIED;
  if (NumBytes == nullptr)
    return EFI_INVALID_PARAMETER;
  if (Lba >= Instance->NumBlocks || Offset > Instance->LbaCache[Lba].Length) {
    *NumBytes = 0;
    return EFI_BAD_BUFFER_SIZE;
  }
  // What is left of the block behind Offset; compared without adding
  // Offset to the caller's count, which could wrap.
  UINT64 Left = Instance->LbaCache[Lba].Length - Offset;
  UINTN Count = *NumBytes <= Left ? *NumBytes : (UINTN)Left;
  if (Count != 0 && Buffer == nullptr)
    return EFI_INVALID_PARAMETER;
  const UINT8 *Source =
      (const UINT8 *)Instance->BaseAddress + Instance->LbaCache[Lba].Base + Offset;
  if (Count != 0 && Source != Buffer)
    CopyMem(Buffer, Source, Count);
  if (Count == *NumBytes)
    return EFI_SUCCESS;
  *NumBytes = Count;
  return EFI_BAD_BUFFER_SIZE;
}

EFI_STATUS EFIAPI FvbWrite(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *, EFI_LBA, UINTN, UINTN *,
                           UINT8 *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FvbEraseBlocks(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *, ...) {
  return EFI_UNSUPPORTED;
}

constexpr EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL kProtocolTemplate = {
    FvbGetAttributes, FvbSetAttributes, FvbGetPhysicalAddress, FvbGetBlockSize,
    FvbRead,          FvbWrite,         FvbEraseBlocks,        nullptr};

// ---- Production ------------------------------------------------------------------------

// A volume whose header reads back whole through its blocks and sums to
// zero, of a file system other than FFS2 and FFS3: well formed, only not
// the core's to read.
BOOLEAN IsForeignVolume(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb) {
  EFI_FIRMWARE_VOLUME_HEADER *Header;
  if (EFI_ERROR(ReadVolumeHeader(Fvb, &Header)))
    return FALSE;
  BOOLEAN Foreign = VolumeHeaderSum((const UINT8 *)Header, Header->HeaderLength) == 0 &&
                    !CompareGuid(&Header->FileSystemGuid, &gEfiFirmwareFileSystem2Guid) &&
                    !CompareGuid(&Header->FileSystemGuid, &gEfiFirmwareFileSystem3Guid);
  FreePool(Header);
  return Foreign;
}

void LogRefusedVolume(const VOID *Base, const CHAR8 *Why) {
  DebugPrint(DEBUG_ERROR, "DXE core: firmware volume at 0x%lx refused: %a\n", (UINT64)(UINTN)Base,
             Why);
}

// The device path of the volume, a pool copy of one of the templates.
EFI_DEVICE_PATH_PROTOCOL *MakeDevicePath(const UINT8 *Volume,
                                         const EFI_FIRMWARE_VOLUME_HEADER *Fixed) {
  if (Fixed->ExtHeaderOffset == 0) {
    FvMemMapDevicePath Path = kMemMapTemplate;
    Path.MemMap.StartingAddress = (EFI_PHYSICAL_ADDRESS)(UINTN)Volume;
    Path.MemMap.EndingAddress = (EFI_PHYSICAL_ADDRESS)(UINTN)Volume + Fixed->FvLength - 1;
    return (EFI_DEVICE_PATH_PROTOCOL *)AllocateCopyPool(sizeof Path, &Path);
  }
  FvNameDevicePath Path = kFvNameTemplate;
  CopyMem(&Path.FvName.FvName, Volume + Fixed->ExtHeaderOffset, sizeof(EFI_GUID));
  return (EFI_DEVICE_PATH_PROTOCOL *)AllocateCopyPool(sizeof Path, &Path);
}

// How a produced volume joins the trusted-volume list.
enum class TrustRecord {
  ByParent,   // when its parent (itself, without one) is a trusted source
  HandedOver, // always: the earlier phase placed it
};

EFI_STATUS Produce(const EFI_FIRMWARE_VOLUME_HEADER *FvHeader, UINT64 BufferSize,
                   EFI_HANDLE ParentHandle, UINT32 AuthenticationStatus, EFI_HANDLE *FvbHandle,
                   TrustRecord Record) {
  BufferFvbInstance *Instance;
  EFI_STATUS Status =
      CreateBufferFvb(FvHeader, BufferSize, ParentHandle, AuthenticationStatus, &Instance);
  if (EFI_ERROR(Status))
    return Status;
  EFI_HANDLE Handle = nullptr;
  Status = InstallMultipleProtocolInterfaces(&Handle, &gEfiFirmwareVolumeBlockProtocolGuid,
                                             &Instance->Protocol, &gEfiDevicePathProtocolGuid,
                                             Instance->DevicePath, nullptr);
  if (FvbHandle != nullptr)
    *FvbHandle = Handle;
  if (EFI_ERROR(Status)) {
    // Nothing was installed (a second volume of the same device path, for
    // one): nothing refers to the instance.
    FreeBufferFvb(Instance);
    return Status;
  }
  Instance->Handle = Handle;

  UINT64 Base = (UINT64)(UINTN)FvHeader;
  UINT64 Length = Instance->LbaCache[Instance->NumBlocks - 1].Base +
                  Instance->LbaCache[Instance->NumBlocks - 1].Length;
  BOOLEAN Trusted;
  if (Record == TrustRecord::HandedOver) {
    Trusted = TRUE;
  } else {
    EFI_HANDLE Source = ParentHandle != nullptr ? ParentHandle : Handle;
    Trusted = IsTrustedImageSource(Source) &&
              !IsRecordedFvBuffer(Base, Base + Length - 1, Instance->DevicePath);
  }
  // A volume that cannot be recorded is only not trusted: its images then
  // prove their signatures when the policy asks for it.
  if (Trusted)
    AppendTrustedFvBuffer(Base, Length, Instance->DevicePath);
  return EFI_SUCCESS;
}

} // namespace

BufferFvbInstance *BufferFvbFromProtocol(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb) {
  // Only a protocol with the core's own members lies inside an instance;
  // the memory before any other module's protocol is not read.
  if (Fvb == nullptr || Fvb->Read != FvbRead)
    return nullptr;
  BufferFvbInstance *Instance = InstanceOf(Fvb);
  return Instance->Signature == BUFFER_FVB_SIGNATURE ? Instance : nullptr;
}

EFI_STATUS CreateBufferFvb(const EFI_FIRMWARE_VOLUME_HEADER *FvHeader, UINT64 BufferSize,
                           EFI_HANDLE ParentHandle, UINT32 AuthenticationStatus,
                           BufferFvbInstance **Out) {
  const UINT8 *Volume = (const UINT8 *)FvHeader;
  // Every check before anything is allocated or copied: the fixed header,
  // then the block map and the extended header it points to, all within
  // the buffer.
  EFI_FIRMWARE_VOLUME_HEADER Fixed;
  UINT64 NumBlocks;
  if (FvHeader == nullptr || BufferSize < sizeof Fixed) {
    LogRefusedVolume(FvHeader, "shorter than a volume header");
    return EFI_VOLUME_CORRUPTED;
  }
  CopyMem(&Fixed, Volume, sizeof Fixed);
  if (Fixed.Signature != EFI_FVH_SIGNATURE) {
    LogRefusedVolume(FvHeader, "no volume signature");
    return EFI_VOLUME_CORRUPTED;
  }
  if ((UINT64)(UINTN)Volume % VolumeAlignment(Fixed.Attributes) != 0) {
    LogRefusedVolume(FvHeader, "misaligned");
    return EFI_VOLUME_CORRUPTED;
  }
  if (!CheckVolumeHeader(&Fixed, BufferSize) || !CheckVolumeBlockMap(&Fixed, Volume, &NumBlocks) ||
      !CheckVolumeExtHeader(&Fixed, Volume)) {
    LogRefusedVolume(FvHeader, "its header does not describe the buffer");
    return EFI_VOLUME_CORRUPTED;
  }

  BufferFvbInstance *Instance = (BufferFvbInstance *)AllocateZeroPool(sizeof *Instance);
  if (Instance == nullptr)
    return EFI_OUT_OF_RESOURCES;
  Instance->Signature = BUFFER_FVB_SIGNATURE;
  Instance->Protocol = kProtocolTemplate;
  Instance->Protocol.ParentHandle = ParentHandle;
  Instance->BaseAddress = FvHeader;
  Instance->FvbAttributes = Fixed.Attributes;
  if (ParentHandle != nullptr)
    Instance->AuthenticationStatus = AuthenticationStatus;
  Instance->NumBlocks = NumBlocks;

  // One cache entry per block: a count whose bytes would pass 2^64 cannot
  // be allocated. The runs fit the header, so their copy is small.
  UINTN Runs = 0;
  ForEachBlockRun(Volume, [&](UINT32, UINT32) { ++Runs; });
  UINTN CacheBytes;
  if (SafeMul(NumBlocks, (UINT64)sizeof(LbaCacheEntry), &CacheBytes))
    Instance->LbaCache = (LbaCacheEntry *)AllocateZeroPool(CacheBytes);
  Instance->BlockMap = (EFI_FV_BLOCK_MAP_ENTRY *)AllocateCopyPool(
      (Runs + 1) * sizeof(EFI_FV_BLOCK_MAP_ENTRY),
      Volume + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, BlockMap));
  Instance->DevicePath = MakeDevicePath(Volume, &Fixed);
  if (Instance->LbaCache == nullptr || Instance->BlockMap == nullptr ||
      Instance->DevicePath == nullptr) {
    FreeBufferFvb(Instance);
    return EFI_OUT_OF_RESOURCES;
  }
  UINT64 Lba = 0;
  UINT64 Offset = 0;
  ForEachBlockRun(Volume, [&](UINT32 Count, UINT32 Length) {
    for (UINT32 I = 0; I < Count; ++I, ++Lba, Offset += Length)
      Instance->LbaCache[Lba] = {Offset, Length};
  });
  *Out = Instance;
  return EFI_SUCCESS;
}

void FreeBufferFvb(BufferFvbInstance *Instance) {
  if (Instance->LbaCache != nullptr)
    FreePool(Instance->LbaCache);
  if (Instance->BlockMap != nullptr)
    FreePool(Instance->BlockMap);
  if (Instance->DevicePath != nullptr)
    FreePool(Instance->DevicePath);
  Instance->Signature = 0;
  FreePool(Instance);
}

EFI_STATUS ProduceBufferFvb(const EFI_FIRMWARE_VOLUME_HEADER *FvHeader, UINT64 BufferSize,
                            EFI_HANDLE ParentHandle, UINT32 AuthenticationStatus,
                            EFI_HANDLE *FvbHandle) {
  return Produce(FvHeader, BufferSize, ParentHandle, AuthenticationStatus, FvbHandle,
                 TrustRecord::ByParent);
}

EFI_STATUS EFIAPI ProcessFirmwareVolume(const VOID *FirmwareVolumeHeader, UINTN Size,
                                        EFI_HANDLE *FirmwareVolumeHandle) {
  if (FirmwareVolumeHandle == nullptr)
    return EFI_INVALID_PARAMETER;
  *FirmwareVolumeHandle = nullptr;
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = ProduceBufferFvb((const EFI_FIRMWARE_VOLUME_HEADER *)FirmwareVolumeHeader,
                                       Size, nullptr, 0, &Handle);
  if (EFI_ERROR(Status))
    return Status;
  VOID *Fv = nullptr;
  Status = OpenProtocol(Handle, &gEfiFirmwareVolume2ProtocolGuid, &Fv, gDxeCoreImageHandle, nullptr,
                        EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
  if (!EFI_ERROR(Status) && Fv != nullptr) {
    *FirmwareVolumeHandle = Handle;
    return EFI_SUCCESS;
  }
  // The volume notification runs at TPL_CALLBACK: called at that level or
  // above, the volume is not checked yet. It is checked, and produced when
  // its files check out, once the caller's level drops; until then a
  // volume to be refused cannot be told from one to be produced, so its
  // blocks stay, and the file protocol comes onto the handle passed out.
  if (CurrentTpl() >= TPL_CALLBACK) {
    DebugPrint(DEBUG_WARN,
               "DXE core: ProcessFirmwareVolume called at TPL %u: the volume at 0x%lx is checked "
               "when the TPL drops\n",
               (UINT32)CurrentTpl(), (UINT64)(UINTN)FirmwareVolumeHeader);
    *FirmwareVolumeHandle = Handle;
    return EFI_VOLUME_CORRUPTED;
  }
  VOID *Fvb = nullptr;
  HandleProtocol(Handle, &gEfiFirmwareVolumeBlockProtocolGuid, &Fvb);
  BufferFvbInstance *Instance = BufferFvbFromProtocol((EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *)Fvb);
  if (Instance == nullptr)
    return EFI_VOLUME_CORRUPTED;
  // A well-formed volume of a file system the core does not read keeps its
  // blocks, for the module that reads it.
  if (IsForeignVolume(&Instance->Protocol)) {
    *FirmwareVolumeHandle = Handle;
    return EFI_VOLUME_CORRUPTED;
  }
  // A malformed one: the caller keeps its buffer and may free it, so
  // nothing may stay installed over it.
  if (!EFI_ERROR(UninstallMultipleProtocolInterfaces(
          Handle, &gEfiFirmwareVolumeBlockProtocolGuid, &Instance->Protocol,
          &gEfiDevicePathProtocolGuid, Instance->DevicePath, nullptr)))
    FreeBufferFvb(Instance);
  return EFI_VOLUME_CORRUPTED;
}

void ProduceVolumesFromHobs(const void *HobStart) {
  for (const void *Hob = GetNextHob(EFI_HOB_TYPE_FV, HobStart); Hob != nullptr;
       Hob = GetNextHob(EFI_HOB_TYPE_FV, GET_NEXT_HOB(Hob))) {
    // The short form carries no flags and no alternate address: it is
    // not produced.
    if (GET_HOB_LENGTH(Hob) < sizeof(EFI_HOB_FIRMWARE_VOLUME_EX))
      continue;
    EFI_HOB_FIRMWARE_VOLUME_EX Fv;
    CopyMem(&Fv, Hob, sizeof Fv);
    if ((Fv.FvHobFlags & FV_HOB_FLAG_NO_BLOCK_INSTANCE) != 0)
      continue;
    UINT64 Base = Fv.AlternateAddress != 0 ? Fv.AlternateAddress : Fv.BaseAddress;
    // The HOB's Length bounds the volume: the earlier phase placed no
    // more than that.
    Produce((const EFI_FIRMWARE_VOLUME_HEADER *)(UINTN)Base, Fv.Length, nullptr, 0, nullptr,
            TrustRecord::HandedOver);
  }
}
