// The dispatcher: volume notification, driver entries, the scheduled
// queue, and the DXE services Dispatch, Schedule and Trust.
#include "core/Dispatcher.h"

#include "core/ArchProtocols.h"
#include "core/Depex.h"
#include "core/DxeMain.h"
#include "core/Event.h"
#include "core/FwVol.h"
#include "core/FwVolBlock.h"
#include "core/FwVolFormat.h"
#include "core/Handle.h"
#include "core/Image.h"
#include "core/Lock.h"
#include "core/Memory.h"
#include "core/StatusCode.h"
#include "lib/debugsvc/DebugPrint.h"
#include "lib/support/DevicePath.h"
#include "lib/support/Hob.h"
#include "lib/support/Memory.h"
#include "uefi/Guids.h"

namespace {

// The file types searched in each volume, in this order.
constexpr EFI_FV_FILETYPE kSearchTypes[] = {
    EFI_FV_FILETYPE_DRIVER,
    EFI_FV_FILETYPE_COMBINED_SMM_DXE,
    EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER,
    EFI_FV_FILETYPE_DXE_CORE,
    EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE,
};

// The firmware-volume HOB of the second form: the earlier phase has
// already extracted file FileName of volume FvName.
constexpr UINT16 kFv2HobLength = sizeof(EFI_HOB_FIRMWARE_VOLUME2);

constinit LIST_ENTRY mDiscoveredList = INITIALIZE_LIST_HEAD_VARIABLE(mDiscoveredList);
constinit LIST_ENTRY mScheduledQueue = INITIALIZE_LIST_HEAD_VARIABLE(mScheduledQueue);
constinit LIST_ENTRY mKnownVolumes = INITIALIZE_LIST_HEAD_VARIABLE(mKnownVolumes);
// Guards the entries' state flags and the queue's links.
constinit CoreLock mDispatcherLock = CORE_LOCK_INIT(TPL_HIGH_LEVEL);
constinit DepexStack mDepexStack = {};
constinit BOOLEAN mDispatcherRunning = FALSE;
// A Dispatch has run until a whole pass scheduled nothing.
constinit BOOLEAN mDispatchedToTheEnd = FALSE;
constinit EFI_EVENT mFv2Event = nullptr;
constinit VOID *mFv2Registration = nullptr;

// The file node of a firmware-volume file, as it follows the volume's path.
#pragma pack(push, 1)
typedef struct {
  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH File;
  EFI_DEVICE_PATH_PROTOCOL End;
} FvFileNodePath;
#pragma pack(pop)
static_assert(sizeof(FvFileNodePath) == 24);

FvFileNodePath MakeFileNodePath(const EFI_GUID *FileName) {
  FvFileNodePath Path;
  Path.File.Header.Type = MEDIA_DEVICE_PATH;
  Path.File.Header.SubType = MEDIA_PIWG_FW_FILE_DP;
  SetDevicePathNodeLength(&Path.File.Header, sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH));
  CopyGuid(&Path.File.FvFileName, FileName);
  SetDevicePathEndNode(&Path.End);
  return Path;
}

DriverEntry *EntryOf(LIST_ENTRY *Link) {
  return CR(Link, DriverEntry, Link, DRIVER_ENTRY_SIGNATURE);
}

// The volume's path with the file's node and an end node behind it (a new
// pool path); NULL when the volume has no path.
EFI_DEVICE_PATH_PROTOCOL *BuildFvFilePath(EFI_HANDLE FvHandle, const EFI_GUID *FileName) {
  EFI_DEVICE_PATH_PROTOCOL *VolumePath = nullptr;
  if (EFI_ERROR(OpenProtocol(FvHandle, &gEfiDevicePathProtocolGuid, (VOID **)&VolumePath,
                             gDxeCoreImageHandle, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL)) ||
      VolumePath == nullptr)
    return nullptr;
  UINTN Size = GetDevicePathSize(VolumePath);
  if (Size == 0)
    return nullptr;
  UINTN Prefix = Size - END_DEVICE_PATH_LENGTH;
  FvFileNodePath Node = MakeFileNodePath(FileName);
  UINT8 *Path = (UINT8 *)AllocateZeroPool(Prefix + sizeof Node);
  if (Path == nullptr)
    return nullptr;
  CopyMem(Path, VolumePath, Prefix);
  CopyMem(Path + Prefix, &Node, sizeof Node);
  return (EFI_DEVICE_PATH_PROTOCOL *)Path;
}

BOOLEAN ProtocolInstalled(const EFI_GUID *Protocol, VOID *) {
  VOID *Interface;
  return LocateProtocol(Protocol, nullptr, &Interface) == EFI_SUCCESS ? TRUE : FALSE;
}

// ---- Entries ---------------------------------------------------------------------

// Reads the entry's expression and sets the flags it implies.
void ReadDriverDepex(DriverEntry *Entry) {
  VOID *Depex = nullptr;
  UINTN Size = 0;
  UINT32 Authentication = 0;
  EFI_STATUS Status = Entry->Fv->ReadSection(Entry->Fv, &Entry->FileName, EFI_SECTION_DXE_DEPEX, 0,
                                             &Depex, &Size, &Authentication);
  if (!EFI_ERROR(Status) && Depex == nullptr)
    Status = EFI_NOT_FOUND;
  DEPEX_WALK Walk = {};
  if (!EFI_ERROR(Status))
    WalkDepex((const UINT8 *)Depex, Size, &Walk);
  AcquireCoreLock(&mDispatcherLock);
  if (!EFI_ERROR(Status)) {
    UINT8 *Old = Entry->Depex;
    Entry->Depex = (UINT8 *)Depex;
    Entry->DepexSize = Size;
    UINT8 First = Size != 0 ? Entry->Depex[0] : EFI_DEP_END;
    if (First == EFI_DEP_SOR)
      Entry->Unrequested = TRUE;
    else
      Entry->Dependent = TRUE;
    // The file name after BEFORE or AFTER is read only when all of it is
    // there; a shorter expression is malformed like any other.
    if (Walk.Shape == DepexScheduledAround) {
      Entry->Before = First == EFI_DEP_BEFORE ? TRUE : FALSE;
      Entry->After = First == EFI_DEP_AFTER ? TRUE : FALSE;
      CopyMem(&Entry->BeforeAfterGuid, Entry->Depex + 1, sizeof(EFI_GUID));
    }
    // A malformed expression never holds; it is kept empty, which never
    // holds either, so that the found-PUSH mark a file carries itself is
    // not taken for one the evaluator wrote into the copy. The flags above
    // still say what it asked for.
    if (DepexNeverHolds(&Walk))
      Entry->DepexSize = 0;
    Entry->Report.DepexWalk = Walk;
    Entry->Report.DepexRead = TRUE;
    Entry->DepexProtocolError = FALSE;
    ReleaseCoreLock(&mDispatcherLock);
    if (Old != nullptr)
      FreePool(Old);
    return;
  }
  if (Status == EFI_PROTOCOL_ERROR) {
    // A GUID-defined section waits for its extractor: read again later.
    Entry->DepexProtocolError = TRUE;
  } else {
    Entry->Dependent = TRUE;
    Entry->DepexProtocolError = FALSE;
  }
  ReleaseCoreLock(&mDispatcherLock);
}

DriverEntry *AddDriverEntry(EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv, EFI_HANDLE FvHandle,
                            const EFI_GUID *FileName, EFI_FV_FILETYPE Type, BOOLEAN ReadDepex) {
  auto *Entry = (DriverEntry *)AllocateZeroPool(sizeof(DriverEntry));
  if (Entry == nullptr)
    return nullptr;
  Entry->Signature = DRIVER_ENTRY_SIGNATURE;
  Entry->IsFvImage = Type == EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE ? TRUE : FALSE;
  CopyGuid(&Entry->FileName, FileName);
  Entry->FvHandle = FvHandle;
  Entry->Fv = Fv;
  Entry->FvFileDevicePath = BuildFvFilePath(FvHandle, FileName);
  if (ReadDepex)
    ReadDriverDepex(Entry);
  AcquireCoreLock(&mDispatcherLock);
  InsertTailList(&mDiscoveredList, &Entry->Link);
  ReleaseCoreLock(&mDispatcherLock);
  return Entry;
}

// Under the lock: the entry goes to the end of the scheduled queue. An
// entry that leaves waiting so no longer waits for its expression either.
void QueueEntry(DriverEntry *Entry) {
  Entry->Dependent = FALSE;
  Entry->DepexProtocolError = FALSE;
  Entry->Scheduled = TRUE;
  InsertTailList(&mScheduledQueue, &Entry->ScheduledLink);
}

// Queues Entry with the drivers that name it: those BEFORE it just ahead
// of it, those AFTER it just behind, each in discovery order and each with
// the drivers that name it in turn. An entry stops waiting before the
// recursion, and only waiting entries are followed, so names that repeat
// across volumes (or name each other) end the recursion.
void ScheduleWithBeforeAfter(DriverEntry *Entry);

// Schedules every waiting entry but Entry whose BEFORE (or AFTER: Which)
// names Entry.
void ScheduleThoseNaming(DriverEntry *Entry, BOOLEAN DriverEntry::*Which) {
  for (LIST_ENTRY *Link = GetFirstNode(&mDiscoveredList); !IsNull(&mDiscoveredList, Link);
       Link = GetNextNode(&mDiscoveredList, Link)) {
    DriverEntry *D = EntryOf(Link);
    if (D != Entry && D->*Which && D->Dependent &&
        CompareGuid(&D->BeforeAfterGuid, &Entry->FileName))
      ScheduleWithBeforeAfter(D);
  }
}

void ScheduleWithBeforeAfter(DriverEntry *Entry) {
  AcquireCoreLock(&mDispatcherLock);
  Entry->Dependent = FALSE;
  ReleaseCoreLock(&mDispatcherLock);
  ScheduleThoseNaming(Entry, &DriverEntry::Before);
  AcquireCoreLock(&mDispatcherLock);
  QueueEntry(Entry);
  ReleaseCoreLock(&mDispatcherLock);
  ScheduleThoseNaming(Entry, &DriverEntry::After);
}

// The first entry in discovery order of this volume and name (that is in
// State, when one is given).
DriverEntry *FindEntry(EFI_HANDLE FvHandle, const EFI_GUID *FileName,
                       BOOLEAN DriverEntry::*State = nullptr) {
  for (LIST_ENTRY *Link = GetFirstNode(&mDiscoveredList); !IsNull(&mDiscoveredList, Link);
       Link = GetNextNode(&mDiscoveredList, Link)) {
    DriverEntry *D = EntryOf(Link);
    if (D->FvHandle == FvHandle && (State == nullptr || D->*State) &&
        CompareGuid(&D->FileName, FileName))
      return D;
  }
  return nullptr;
}

// ---- Volume images ---------------------------------------------------------------

// Pages for a volume of Size bytes at Alignment (a power of two above a
// page: the unaligned head and tail of a larger allocation are given
// back). 0 when there is no room.
EFI_PHYSICAL_ADDRESS AllocateVolumePages(UINTN Pages, UINT64 Alignment) {
  EFI_PHYSICAL_ADDRESS Base = 0;
  if (Alignment <= EFI_PAGE_SIZE)
    return AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Base) == EFI_SUCCESS ? Base
                                                                                             : 0;
  UINTN Extra = (UINTN)(Alignment / EFI_PAGE_SIZE);
  if (Pages > ~(UINTN)0 - Extra ||
      AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages + Extra, &Base) != EFI_SUCCESS)
    return 0;
  EFI_PHYSICAL_ADDRESS Aligned = (Base + Alignment - 1) & ~(Alignment - 1);
  UINTN Head = (UINTN)((Aligned - Base) / EFI_PAGE_SIZE);
  if (Head != 0)
    FreePages(Base, Head);
  if (Extra - Head != 0)
    FreePages(Aligned + (EFI_PHYSICAL_ADDRESS)Pages * EFI_PAGE_SIZE, Extra - Head);
  return Aligned;
}

// How many volumes deep the volume on Handle lies: 1 for one without a
// parent, counted through each volume's parent up to one past the limit.
UINTN VolumeDepth(EFI_HANDLE Handle) {
  UINTN Depth = 0;
  while (Handle != nullptr && Depth <= VOLUME_MAX_NESTING) {
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = nullptr;
    if (EFI_ERROR(HandleProtocol(Handle, &gEfiFirmwareVolumeBlockProtocolGuid, (VOID **)&Fvb)) ||
        Fvb == nullptr)
      return Depth + 1;
    Handle = Fvb->ParentHandle;
    ++Depth;
  }
  return Depth;
}

// Turns the file's volume section into a volume, when the security
// protocol allows it; the new volume reaches the volume notification
// through its volume-block protocol.
EFI_STATUS ProcessVolumeImageFile(EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv, EFI_HANDLE FvHandle,
                                  const EFI_GUID *FileName) {
  // Volumes can nest without end: a compressed section may decode to a
  // volume that holds the same section again, each level another copy in
  // memory. A volume image in the deepest volume allowed is not opened.
  if (VolumeDepth(FvHandle) >= VOLUME_MAX_NESTING) {
    DebugPrint(DEBUG_ERROR, "DXE core: volume image %g lies deeper than %d volumes: refused\n",
               FileName, VOLUME_MAX_NESTING);
    return EFI_UNSUPPORTED;
  }
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  UINT32 Authentication = 0;
  EFI_STATUS Status = Fv->ReadSection(Fv, FileName, EFI_SECTION_FIRMWARE_VOLUME_IMAGE, 0, &Buffer,
                                      &Size, &Authentication);
  if (EFI_ERROR(Status))
    return Status;
  if (Buffer == nullptr)
    return EFI_NOT_FOUND;
  if (gSecurity != nullptr) {
    EFI_DEVICE_PATH_PROTOCOL *Path = BuildFvFilePath(FvHandle, FileName);
    Status = gSecurity->FileAuthenticationState(gSecurity, Authentication, Path);
    if (Path != nullptr)
      FreePool(Path);
    if (Status != EFI_SUCCESS) {
      DebugPrint(DEBUG_ERROR, "DXE core: volume image %g refused by the security protocol: %r\n",
                 FileName, Status);
      FreePool(Buffer);
      return EFI_ERROR(Status) ? Status : EFI_SECURITY_VIOLATION;
    }
  }
  // The header is read before its alignment and length are used: the
  // section is the file's data, and the volume must lie wholly inside it.
  EFI_FIRMWARE_VOLUME_HEADER Fixed;
  if (Size < sizeof Fixed) {
    FreePool(Buffer);
    return EFI_VOLUME_CORRUPTED;
  }
  CopyMem(&Fixed, Buffer, sizeof Fixed);
  if (!CheckVolumeHeader(&Fixed, Size)) {
    DebugPrint(DEBUG_ERROR, "DXE core: volume image %g holds no volume\n", FileName);
    FreePool(Buffer);
    return EFI_VOLUME_CORRUPTED;
  }
  VOID *Volume = Buffer;
  UINTN Pages = EFI_SIZE_TO_PAGES(Size);
  EFI_PHYSICAL_ADDRESS Base = 0;
  if ((Fixed.Attributes & EFI_FVB2_WEAK_ALIGNMENT) == 0) {
    Base = AllocateVolumePages(Pages, VolumeAlignment(Fixed.Attributes));
    if (Base == 0) {
      FreePool(Buffer);
      return EFI_OUT_OF_RESOURCES;
    }
    Volume = (VOID *)(UINTN)Base;
    CopyMem(Volume, Buffer, Size);
    FreePool(Buffer);
  }
  Status = ProduceBufferFvb((const EFI_FIRMWARE_VOLUME_HEADER *)Volume, Size, FvHandle,
                            Authentication, nullptr);
  if (EFI_ERROR(Status)) {
    if (Base != 0)
      FreePages(Base, Pages);
    else
      FreePool(Buffer);
  }
  return Status;
}

// ---- The volume notification ---------------------------------------------------------

BOOLEAN IsKnownVolume(EFI_HANDLE Handle) {
  for (LIST_ENTRY *Link = GetFirstNode(&mKnownVolumes); !IsNull(&mKnownVolumes, Link);
       Link = GetNextNode(&mKnownVolumes, Link))
    if (CR(Link, KnownVolume, Link, KNOWN_VOLUME_SIGNATURE)->Handle == Handle)
      return TRUE;
  return FALSE;
}

BOOLEAN IsKnownVolumeName(const EFI_GUID *FvName) {
  for (LIST_ENTRY *Link = GetFirstNode(&mKnownVolumes); !IsNull(&mKnownVolumes, Link);
       Link = GetNextNode(&mKnownVolumes, Link))
    if (CompareGuid(&CR(Link, KnownVolume, Link, KNOWN_VOLUME_SIGNATURE)->FvName, FvName))
      return TRUE;
  return FALSE;
}

// The volume's name from its extended header, read through its blocks.
// FALSE when it has none or any read fails.
BOOLEAN ReadVolumeName(EFI_HANDLE Handle, EFI_GUID *FvName) {
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = nullptr;
  if (EFI_ERROR(OpenProtocol(Handle, &gEfiFirmwareVolumeBlockProtocolGuid, (VOID **)&Fvb,
                             gDxeCoreImageHandle, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL)) ||
      Fvb == nullptr)
    return FALSE;
  EFI_FIRMWARE_VOLUME_HEADER *Header = nullptr;
  if (EFI_ERROR(ReadVolumeHeader(Fvb, &Header)))
    return FALSE;
  BOOLEAN Found = FALSE;
  if (VolumeHeaderSum((const UINT8 *)Header, Header->HeaderLength) == 0 &&
      Header->ExtHeaderOffset != 0) {
    // The block that holds the extended header: whole blocks are skipped
    // while the offset left reaches past them (the map is checked: no run
    // has blocks of length 0).
    UINT64 Remaining = Header->ExtHeaderOffset;
    EFI_LBA Lba = 0;
    BOOLEAN Located = FALSE;
    ForEachBlockRun((const UINT8 *)Header, [&](UINT32 NumBlocks, UINT32 Length) {
      if (Located)
        return;
      UINT64 Whole = Remaining / Length;
      if (Whole < NumBlocks) {
        Lba += Whole;
        Remaining -= Whole * Length;
        Located = TRUE;
      } else {
        Lba += NumBlocks;
        Remaining -= (UINT64)NumBlocks * Length;
      }
    });
    UINTN Offset = (UINTN)Remaining;
    if (Located && !EFI_ERROR(ReadFvbSpan(Fvb, &Lba, &Offset, sizeof(EFI_GUID), (UINT8 *)FvName)))
      Found = TRUE;
  }
  FreePool(Header);
  return Found;
}

// TRUE when a firmware-volume HOB of the second form says the earlier
// phase already extracted this file of the volume named FvName.
BOOLEAN ExtractedByEarlierPhase(const EFI_GUID *FvName, const EFI_GUID *FileName) {
  for (const UINT8 *Hob = (const UINT8 *)GetNextHob(EFI_HOB_TYPE_FV2, gDxeHobList); Hob != nullptr;
       Hob = (const UINT8 *)GetNextHob(EFI_HOB_TYPE_FV2, GET_NEXT_HOB(Hob))) {
    // A shorter HOB does not hold both names: reading them would run into
    // the next HOB.
    if (GET_HOB_LENGTH(Hob) < kFv2HobLength)
      continue;
    EFI_HOB_FIRMWARE_VOLUME2 Fv2;
    CopyMem(&Fv2, Hob, sizeof Fv2);
    if (CompareGuid(&Fv2.FvName, FvName) && CompareGuid(&Fv2.FileName, FileName))
      return TRUE;
  }
  return FALSE;
}

// The core's own file: its loaded image learns where it came from.
void NameCoreImageFile(EFI_HANDLE FvHandle, const EFI_GUID *FileName) {
  if (gDxeCoreImage.Info.FilePath != nullptr || !CompareGuid(FileName, &gDxeCoreFileName))
    return;
  FvFileNodePath Node = MakeFileNodePath(FileName);
  gDxeCoreImage.Info.FilePath = (EFI_DEVICE_PATH_PROTOCOL *)AllocateCopyPool(sizeof Node, &Node);
  gDxeCoreImage.Info.DeviceHandle = FvHandle;
}

// A volume image without an expression becomes a volume at once; its
// entry stays for reports only (never queued).
void ProcessVolumeImageAtOnce(EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv, EFI_HANDLE FvHandle,
                              const EFI_GUID *FileName) {
  DriverEntry *Entry =
      AddDriverEntry(Fv, FvHandle, FileName, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, FALSE);
  if (Entry != nullptr) {
    AcquireCoreLock(&mDispatcherLock);
    Entry->Initialized = TRUE;
    ReleaseCoreLock(&mDispatcherLock);
  }
  EFI_STATUS Status = ProcessVolumeImageFile(Fv, FvHandle, FileName);
  if (Entry != nullptr) {
    Entry->Report.VolumeProcessed = TRUE;
    Entry->Report.VolumeStatus = Status;
  }
}

void ListVolumeFiles(EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv, EFI_HANDLE FvHandle, const EFI_GUID *FvName,
                     BOOLEAN HasName) {
  // The key is the volume's own: as long as it says, at least a UINTN.
  UINTN KeySize = Fv->KeySize > sizeof(UINTN) ? Fv->KeySize : sizeof(UINTN);
  VOID *Key = AllocateZeroPool(KeySize);
  if (Key == nullptr)
    return;
  for (EFI_FV_FILETYPE SearchType : kSearchTypes) {
    ZeroMem(Key, KeySize);
    for (;;) {
      EFI_FV_FILETYPE Type = SearchType;
      EFI_GUID Name;
      EFI_FV_FILE_ATTRIBUTES Attributes;
      UINTN Size;
      if (EFI_ERROR(Fv->GetNextFile(Fv, Key, &Type, &Name, &Attributes, &Size)))
        break;
      if (SearchType == EFI_FV_FILETYPE_DXE_CORE) {
        NameCoreImageFile(FvHandle, &Name);
      } else if (SearchType == EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE) {
        if (HasName && ExtractedByEarlierPhase(FvName, &Name))
          continue;
        VOID *Depex = nullptr;
        UINTN DepexSize = 0;
        UINT32 Authentication;
        if (!EFI_ERROR(Fv->ReadSection(Fv, &Name, EFI_SECTION_DXE_DEPEX, 0, &Depex, &DepexSize,
                                       &Authentication))) {
          if (Depex != nullptr)
            FreePool(Depex);
          AddDriverEntry(Fv, FvHandle, &Name, SearchType, TRUE);
        } else {
          ProcessVolumeImageAtOnce(Fv, FvHandle, &Name);
        }
      } else {
        AddDriverEntry(Fv, FvHandle, &Name, SearchType, TRUE);
      }
    }
  }
  FreePool(Key);
}

// The a-priori file queues the drivers it names, in its order, before any
// expression of the volume is evaluated.
void QueueAprioriDrivers(EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv, EFI_HANDLE FvHandle) {
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  UINT32 Authentication;
  if (EFI_ERROR(Fv->ReadSection(Fv, &gEfiAprioriGuid, EFI_SECTION_RAW, 0, &Buffer, &Size,
                                &Authentication)) ||
      Buffer == nullptr)
    return;
  // Whole names only: a trailing remainder is ignored.
  UINTN Count = Size / sizeof(EFI_GUID);
  for (UINTN I = 0; I < Count; ++I) {
    EFI_GUID Name;
    CopyMem(&Name, (const UINT8 *)Buffer + I * sizeof(EFI_GUID), sizeof Name);
    DriverEntry *Entry = FindEntry(FvHandle, &Name);
    if (Entry == nullptr)
      continue;
    AcquireCoreLock(&mDispatcherLock);
    // A name listed twice, or an entry queued or done another way, must
    // not be queued again: its link is on the queue already.
    if (!Entry->Scheduled && !Entry->Initialized && !Entry->Untrusted)
      QueueEntry(Entry);
    ReleaseCoreLock(&mDispatcherLock);
  }
  FreePool(Buffer);
}

void TakeVolume(EFI_HANDLE Handle) {
  if (IsKnownVolume(Handle))
    return;
  EFI_GUID FvName = {};
  BOOLEAN HasName = ReadVolumeName(Handle, &FvName);
  // A copy of a volume already seen (the same name) is not dispatched again.
  if (HasName && IsKnownVolumeName(&FvName))
    return;
  auto *Known = (KnownVolume *)AllocateZeroPool(sizeof(KnownVolume));
  if (Known == nullptr)
    return;
  Known->Signature = KNOWN_VOLUME_SIGNATURE;
  Known->Handle = Handle;
  if (HasName)
    CopyGuid(&Known->FvName, &FvName);
  InsertTailList(&mKnownVolumes, &Known->Link);

  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = nullptr;
  if (EFI_ERROR(HandleProtocol(Handle, &gEfiFirmwareVolume2ProtocolGuid, (VOID **)&Fv)) ||
      Fv == nullptr)
    return;
  // Drivers are loaded by their device path: a volume without one is never
  // dispatched.
  VOID *Path = nullptr;
  if (EFI_ERROR(HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Path)))
    return;
  ListVolumeFiles(Fv, Handle, &FvName, HasName);
  QueueAprioriDrivers(Fv, Handle);
}

// Runs at TPL_CALLBACK for every install of the firmware-volume protocol:
// takes each handle that gained it since the last run.
void EFIAPI OnFv2Installed(EFI_EVENT, VOID *) {
  for (;;) {
    EFI_HANDLE Handle = nullptr;
    UINTN Size = sizeof Handle;
    if (EFI_ERROR(LocateHandle(ByRegisterNotify, nullptr, mFv2Registration, &Size, &Handle)))
      return;
    TakeVolume(Handle);
  }
}

// ---- Dispatch --------------------------------------------------------------------

void ReportDriverProgress(UINT32 Value, EFI_HANDLE ImageHandle) {
  HalReportStatusCode(EFI_PROGRESS_CODE, Value, 0, nullptr, &ImageHandle, sizeof ImageHandle);
}

// The queue's first entry (still on the queue), read under the lock; NULL
// when the queue is empty.
DriverEntry *FirstScheduled() {
  AcquireCoreLock(&mDispatcherLock);
  DriverEntry *Entry = nullptr;
  if (!IsListEmpty(&mScheduledQueue))
    Entry = CR(GetFirstNode(&mScheduledQueue), DriverEntry, ScheduledLink, DRIVER_ENTRY_SIGNATURE);
  ReleaseCoreLock(&mDispatcherLock);
  return Entry;
}

// Loads, starts or produces every queued entry, the queue's head first
// (entries queued meanwhile are taken too). TRUE when one was started or
// processed.
BOOLEAN DrainScheduledQueue() {
  BOOLEAN Done = FALSE;
  while (DriverEntry *Entry = FirstScheduled()) {
    if (Entry->ImageHandle == nullptr && !Entry->IsFvImage) {
      EFI_HANDLE Image = nullptr;
      EFI_STATUS Status =
          LoadImage(FALSE, gDxeCoreImageHandle, Entry->FvFileDevicePath, nullptr, 0, &Image);
      if (EFI_ERROR(Status)) {
        AcquireCoreLock(&mDispatcherLock);
        Entry->ImageHandle = Image;
        if (Status == EFI_SECURITY_VIOLATION)
          Entry->Untrusted = TRUE;
        else
          Entry->Initialized = TRUE;
        Entry->Scheduled = FALSE;
        RemoveEntryList(&Entry->ScheduledLink);
        Entry->Report.LoadStatus = Status;
        ReleaseCoreLock(&mDispatcherLock);
        DebugPrint(DEBUG_ERROR, "DXE core: driver %g not loaded: %r\n", &Entry->FileName, Status);
        continue;
      }
      Entry->ImageHandle = Image;
    }
    AcquireCoreLock(&mDispatcherLock);
    Entry->Scheduled = FALSE;
    Entry->Initialized = TRUE;
    RemoveEntryList(&Entry->ScheduledLink);
    Entry->Report.LoadStatus = EFI_SUCCESS;
    ReleaseCoreLock(&mDispatcherLock);
    if (Entry->IsFvImage) {
      Entry->Report.VolumeStatus =
          ProcessVolumeImageFile(Entry->Fv, Entry->FvHandle, &Entry->FileName);
      Entry->Report.VolumeProcessed = TRUE;
    } else {
      ReportDriverProgress(CORE_CODE_DRIVER_INIT_BEGIN, Entry->ImageHandle);
      Entry->Report.Started = TRUE;
      Entry->Report.StartStatus = StartImage(Entry->ImageHandle, nullptr, nullptr);
      ReportDriverProgress(CORE_CODE_DRIVER_INIT_END, Entry->ImageHandle);
    }
    Done = TRUE;
  }
  return Done;
}

// One pass over the discovered list: every entry that waits for its
// expression and whose expression now holds is queued, with the entries
// BEFORE and AFTER it. TRUE when one was.
BOOLEAN ScheduleReadyEntries() {
  BOOLEAN ReadyToRun = FALSE;
  for (LIST_ENTRY *Link = GetFirstNode(&mDiscoveredList); !IsNull(&mDiscoveredList, Link);
       Link = GetNextNode(&mDiscoveredList, Link)) {
    DriverEntry *Entry = EntryOf(Link);
    // Queued, done or refused entries are not waiting: reading their
    // expression again would queue a started driver a second time.
    if (Entry->Scheduled || Entry->Initialized || Entry->Untrusted)
      continue;
    if (Entry->DepexProtocolError)
      ReadDriverDepex(Entry);
    if (!Entry->Dependent || Entry->Before || Entry->After)
      continue;
    if (EvaluateDepex(Entry->Depex, Entry->DepexSize, ProtocolInstalled, nullptr, &mDepexStack)) {
      ScheduleWithBeforeAfter(Entry);
      ReadyToRun = TRUE;
    }
  }
  return ReadyToRun;
}

} // namespace

void CoreInitializeDispatcher(void) {
  if (EFI_ERROR(CreateEventRecord(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnFv2Installed, nullptr, nullptr,
                                  &mFv2Event)))
    return;
  if (EFI_ERROR(
          RegisterProtocolNotify(&gEfiFirmwareVolume2ProtocolGuid, mFv2Event, &mFv2Registration)))
    return;
  SignalEvent(mFv2Event);
}

EFI_STATUS EFIAPI CoreDispatcher(void) {
  if (mDispatcherRunning)
    return EFI_ALREADY_STARTED;
  mDispatcherRunning = TRUE;
  EFI_EVENT DispatchEvent = nullptr;
  EFI_STATUS Status = CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, IgnoreNotify, nullptr,
                                    &gEfiEventDxeDispatchGuid, &DispatchEvent);
  if (EFI_ERROR(Status)) {
    mDispatcherRunning = FALSE;
    return Status;
  }
  EFI_STATUS ReturnStatus = EFI_NOT_FOUND;
  do {
    if (DrainScheduledQueue())
      ReturnStatus = EFI_SUCCESS;
    // The group hears of every pass that did something.
    if (ReturnStatus == EFI_SUCCESS)
      SignalEvent(DispatchEvent);
  } while (ScheduleReadyEntries());
  CloseEvent(DispatchEvent);
  mDispatchedToTheEnd = TRUE;
  mDispatcherRunning = FALSE;
  return ReturnStatus;
}

BOOLEAN DispatcherFinished(void) {
  return mDispatchedToTheEnd && !mDispatcherRunning;
}

EFI_STATUS EFIAPI Schedule(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID *FileName) {
  if (FileName == nullptr)
    return EFI_NOT_FOUND;
  AcquireCoreLock(&mDispatcherLock);
  DriverEntry *D = FindEntry(FirmwareVolumeHandle, FileName, &DriverEntry::Unrequested);
  if (D != nullptr) {
    D->Unrequested = FALSE;
    D->Dependent = TRUE;
  }
  ReleaseCoreLock(&mDispatcherLock);
  return D != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI Trust(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID *FileName) {
  if (FileName == nullptr)
    return EFI_NOT_FOUND;
  AcquireCoreLock(&mDispatcherLock);
  DriverEntry *D = FindEntry(FirmwareVolumeHandle, FileName, &DriverEntry::Untrusted);
  EFI_HANDLE Refused = nullptr;
  if (D != nullptr) {
    // The image the security protocol refused is not started as it was
    // loaded: the next drain loads it again and the protocol decides
    // afresh.
    Refused = D->ImageHandle;
    D->ImageHandle = nullptr;
    D->Untrusted = FALSE;
    QueueEntry(D);
  }
  ReleaseCoreLock(&mDispatcherLock);
  if (Refused != nullptr)
    UnloadImage(Refused);
  return D != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

const LIST_ENTRY *DiscoveredDriverList(void) {
  return &mDiscoveredList;
}
