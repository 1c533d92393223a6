// The volume check and file scan, and the notification that puts
// EFI_FIRMWARE_VOLUME2_PROTOCOL on every handle with a good volume behind
// its volume-block protocol.
#include "core/FwVol.h"

#include "core/DxeMain.h"
#include "core/Event.h"
#include "core/FwVolBlock.h"
#include "core/FwVolFormat.h"
#include "core/FwVolInternal.h"
#include "core/Handle.h"
#include "core/Memory.h"
#include "core/Section.h"
#include "lib/debugsvc/DebugPrint.h"
#include "lib/support/Memory.h"
#include "lib/support/SafeInt.h"
#include "uefi/Guids.h"

namespace {

constinit EFI_EVENT mFvbEvent = nullptr;
constinit VOID *mFvbRegistration = nullptr;

// Files start at 8-byte offsets from the volume's start.
constexpr UINT64 kFileAlignment = 8;

UINT64 AlignFileOffset(UINT64 Offset) {
  return (Offset + kFileAlignment - 1) & ~(kFileAlignment - 1);
}

void LogRefused(EFI_HANDLE Handle, const CHAR8 *Why) {
  DebugPrint(DEBUG_ERROR, "DXE core: firmware volume on handle 0x%lx refused: %a\n",
             (UINT64)(UINTN)Handle, Why);
}

BOOLEAN IsErased(const UINT8 *Bytes, UINTN Count, UINT8 Erased) {
  for (UINTN I = 0; I < Count; ++I) {
    if (Bytes[I] != Erased)
      return FALSE;
  }
  return TRUE;
}

// The file area through the blocks: every block the header does not cover
// whole, from the header's end on.
EFI_STATUS ReadFileArea(Fv2Instance *Fv, UINT8 *Area, UINT64 AreaSize) {
  const UINT8 *Header = (const UINT8 *)Fv->FwVolHeader;
  UINT64 HeaderLeft = Fv->FwVolHeader->HeaderLength;
  UINT64 Filled = 0;
  EFI_LBA Lba = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  ForEachBlockRun(Header, [&](UINT32 Count, UINT32 Length) {
    for (UINT32 I = 0; I < Count && !EFI_ERROR(Status); ++I, ++Lba) {
      if (HeaderLeft >= Length) {
        HeaderLeft -= Length;
        continue;
      }
      UINTN Want = (UINTN)(Length - HeaderLeft);
      // The checked map adds up to the volume: the area cannot overflow.
      if (Want > AreaSize - Filled) {
        Status = EFI_VOLUME_CORRUPTED;
        return;
      }
      UINTN Got = Want;
      Status = Fv->Fvb->Read(Fv->Fvb, Lba, (UINTN)HeaderLeft, &Got, Area + Filled);
      if (!EFI_ERROR(Status) && Status != EFI_SUCCESS)
        Status = EFI_VOLUME_CORRUPTED; // a warning is no full block either
      Filled += Want;
      HeaderLeft = 0;
    }
  });
  return Status;
}

void FreeFileEntries(Fv2Instance *Fv) {
  Fv->Cursor = nullptr;
  while (!IsListEmpty(&Fv->FileList)) {
    FvFileEntry *Entry =
        CR(GetFirstNode(&Fv->FileList), FvFileEntry, Link, FV_FILE_ENTRY_SIGNATURE);
    RemoveEntryList(&Entry->Link);
    if (Entry->StreamHandle != 0)
      SectionStreamClose(Entry->StreamHandle, FALSE);
    if (Entry->FileCached)
      FreePool((VOID *)Entry->FfsHeader);
    Entry->Signature = 0;
    FreePool(Entry);
  }
}

// The states a file header may be in for its file to be looked at.
BOOLEAN HeaderStateUsable(UINT8 State) {
  return State == EFI_FILE_HEADER_VALID || State == EFI_FILE_DATA_VALID ||
                 State == EFI_FILE_MARKED_FOR_UPDATE || State == EFI_FILE_DELETED
             ? TRUE
             : FALSE;
}

// Walks the file area, checking every file and listing those in use.
EFI_STATUS ScanFiles(Fv2Instance *Fv) {
  const UINT64 AreaSize = (UINT64)(Fv->EndOfCachedFv - Fv->CachedFv);
  const UINT64 HeaderLength = Fv->FwVolHeader->HeaderLength;
  const UINT8 Erased = Fv->ErasePolarity ? 0xFF : 0x00;

  // Offsets are from the volume's start, so that files align the same
  // whether the area is in place or a copy.
  UINT64 Offset = HeaderLength;
  if (Fv->FwVolHeader->ExtHeaderOffset != 0) {
    UINT64 Ext = Fv->FwVolHeader->ExtHeaderOffset;
    // The extended header lies in the area, and so do its name and size.
    if (Ext < HeaderLength || Ext - HeaderLength > AreaSize ||
        AreaSize - (Ext - HeaderLength) < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER))
      return EFI_VOLUME_CORRUPTED;
    UINT32 ExtSize = ReadUnaligned32(Fv->CachedFv + (Ext - HeaderLength) +
                                     OFFSET_OF(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize));
    if (ExtSize < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) ||
        ExtSize > AreaSize - (Ext - HeaderLength))
      return EFI_VOLUME_CORRUPTED;
    Offset = AlignFileOffset(Ext + ExtSize);
  }
  const UINT64 VolumeEnd = HeaderLength + AreaSize;

  while (Offset <= VolumeEnd && VolumeEnd - Offset >= sizeof(EFI_FFS_FILE_HEADER)) {
    const UINT8 *At = Fv->CachedFv + (Offset - HeaderLength);
    const UINT64 Remaining = VolumeEnd - Offset;
    if (IsErased(At, sizeof(EFI_FFS_FILE_HEADER), Erased))
      return EFI_SUCCESS; // free space

    EFI_FFS_FILE_HEADER2 Header;
    BOOLEAN Whole = ReadFileHeader(At, Remaining, &Header);
    UINT8 State = FileState(&Header, Fv->ErasePolarity);
    UINT32 HeaderSize = FileHeaderSize(&Header);
    if (!Whole || !HeaderStateUsable(State) || !FileHeaderChecksumOk(&Header)) {
      // A header being written, or one marked invalid, is stepped over.
      if (State == EFI_FILE_HEADER_INVALID || State == EFI_FILE_HEADER_CONSTRUCTION) {
        Offset += HeaderSize;
        continue;
      }
      return EFI_VOLUME_CORRUPTED;
    }
    // A size below the header never moves the scan on; one past the area
    // would be read beyond it.
    UINT32 Size = FileSize(&Header);
    if (Size < HeaderSize || Size > Remaining)
      return EFI_VOLUME_CORRUPTED;

    // A memory-mapped file with a checksum is checked in a copy, the copy
    // the file is read from from then on.
    const UINT8 *File = At;
    BOOLEAN Cached = FALSE;
    if (Fv->IsMemoryMapped && (Header.Attributes & FFS_ATTRIB_CHECKSUM) != 0) {
      File = (const UINT8 *)AllocateCopyPool(Size, At);
      if (File == nullptr)
        return EFI_OUT_OF_RESOURCES;
      Cached = TRUE;
    }
    BOOLEAN DataValid = State == EFI_FILE_DATA_VALID || State == EFI_FILE_MARKED_FOR_UPDATE ||
                        State == EFI_FILE_DELETED;
    if (!DataValid || Header.IntegrityCheck.Checksum.File !=
                          FileDataChecksum(&Header, File + HeaderSize, Size - HeaderSize)) {
      if (Cached)
        FreePool((VOID *)File);
      return EFI_VOLUME_CORRUPTED;
    }
    // Large files exist only in FFS3 volumes; deleted files are not listed.
    BOOLEAN Listed = State != EFI_FILE_DELETED &&
                     ((Header.Attributes & FFS_ATTRIB_LARGE_FILE) == 0 || Fv->IsFfs3Fv);
    if (Listed) {
      FvFileEntry *Entry = (FvFileEntry *)AllocateZeroPool(sizeof *Entry);
      if (Entry == nullptr) {
        if (Cached)
          FreePool((VOID *)File);
        return EFI_OUT_OF_RESOURCES;
      }
      Entry->Signature = FV_FILE_ENTRY_SIGNATURE;
      Entry->FfsHeader = File;
      Entry->FileCached = Cached;
      Entry->FileSize = Size;
      Entry->HeaderSize = HeaderSize;
      InsertTailList(&Fv->FileList, &Entry->Link);
    } else if (Cached) {
      FreePool((VOID *)File);
    }
    Offset = AlignFileOffset(Offset + Size);
  }
  return EFI_SUCCESS;
}

// The volume's file area and its files.
EFI_STATUS CheckVolume(Fv2Instance *Fv) {
  EFI_FVB_ATTRIBUTES_2 Attributes;
  EFI_STATUS Status = Fv->Fvb->GetAttributes(Fv->Fvb, &Attributes);
  if (EFI_ERROR(Status))
    return Status;
  UINT64 AreaSize = Fv->FwVolHeader->FvLength - Fv->FwVolHeader->HeaderLength;
  if ((Attributes & EFI_FVB2_MEMORY_MAPPED) != 0) {
    EFI_PHYSICAL_ADDRESS Address;
    Status = Fv->Fvb->GetPhysicalAddress(Fv->Fvb, &Address);
    if (EFI_ERROR(Status))
      return Status;
    Fv->IsMemoryMapped = 1;
    Fv->CachedFv = (UINT8 *)(UINTN)Address + Fv->FwVolHeader->HeaderLength;
  } else {
    if (AreaSize > MAX_UINTN)
      return EFI_OUT_OF_RESOURCES;
    Fv->CachedFv = (UINT8 *)AllocateZeroPool((UINTN)AreaSize);
    if (Fv->CachedFv == nullptr && AreaSize != 0)
      return EFI_OUT_OF_RESOURCES;
    Status = ReadFileArea(Fv, Fv->CachedFv, AreaSize);
    if (EFI_ERROR(Status)) {
      FreePool(Fv->CachedFv);
      Fv->CachedFv = nullptr;
      return Status;
    }
  }
  Fv->EndOfCachedFv = Fv->CachedFv + AreaSize;
  Fv->ErasePolarity = (Attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? 1 : 0;
  Status = ScanFiles(Fv);
  if (EFI_ERROR(Status)) {
    FreeFileEntries(Fv);
    if (!Fv->IsMemoryMapped && Fv->CachedFv != nullptr)
      FreePool(Fv->CachedFv);
    Fv->CachedFv = nullptr;
  }
  return Status;
}

// The authentication status a volume inherits: that of the volume-block
// instance, when it is one of the core's and came from a parent volume.
UINT32 InheritedAuthenticationStatus(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb) {
  const BufferFvbInstance *Instance = BufferFvbFromProtocol(Fvb);
  if (Fvb->ParentHandle == nullptr || Instance == nullptr)
    return 0;
  return Instance->AuthenticationStatus;
}

// The volume header through the blocks, with its sum and file system
// checked; a refusal is said in the log. The read's error (a header that
// cannot be read, EFI_OUT_OF_RESOURCES); EFI_VOLUME_CORRUPTED for a bad
// sum; EFI_UNSUPPORTED for a file system the core does not read.
EFI_STATUS ReadAcceptedHeader(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb, EFI_HANDLE Handle,
                              EFI_FIRMWARE_VOLUME_HEADER **Out, BOOLEAN *Ffs3) {
  EFI_FIRMWARE_VOLUME_HEADER *Header;
  EFI_STATUS Status = ReadVolumeHeader(Fvb, &Header);
  if (EFI_ERROR(Status)) {
    LogRefused(Handle, "its header cannot be read");
    return Status;
  }
  if (VolumeHeaderSum((const UINT8 *)Header, Header->HeaderLength) != 0) {
    LogRefused(Handle, "bad header checksum");
    FreePool(Header);
    return EFI_VOLUME_CORRUPTED;
  }
  *Ffs3 = CompareGuid(&Header->FileSystemGuid, &gEfiFirmwareFileSystem3Guid);
  if (!*Ffs3 && !CompareGuid(&Header->FileSystemGuid, &gEfiFirmwareFileSystem2Guid)) {
    LogRefused(Handle, "not a firmware file system");
    FreePool(Header);
    return EFI_UNSUPPORTED;
  }
  *Out = Header;
  return EFI_SUCCESS;
}

// A new instance over an accepted header, which it takes over; NULL when
// pool is exhausted (the header is then still the caller's).
Fv2Instance *NewFv2(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb, EFI_HANDLE Handle,
                    EFI_FIRMWARE_VOLUME_HEADER *Header, BOOLEAN Ffs3) {
  Fv2Instance *Fv = (Fv2Instance *)AllocateZeroPool(sizeof *Fv);
  if (Fv == nullptr)
    return nullptr;
  Fv->Signature = FV2_INSTANCE_SIGNATURE;
  Fv->Protocol = gFv2ProtocolTemplate;
  Fv->Protocol.ParentHandle = Fvb->ParentHandle;
  Fv->Fvb = Fvb;
  Fv->Handle = Handle;
  Fv->FwVolHeader = Header;
  Fv->IsFfs3Fv = Ffs3 ? 1 : 0;
  Fv->AuthenticationStatus = InheritedAuthenticationStatus(Fvb);
  InitializeListHead(&Fv->FileList);
  return Fv;
}

// The volume check of a new instance; on failure (said in the log) the
// instance and its header are freed.
EFI_STATUS CheckNewFv2(Fv2Instance *Fv) {
  EFI_STATUS Status = CheckVolume(Fv);
  if (EFI_ERROR(Status)) {
    LogRefused(Fv->Handle, Status == EFI_OUT_OF_RESOURCES ? "out of memory" : "corrupt file area");
    FreePool(Fv->FwVolHeader);
    Fv->Signature = 0;
    FreePool(Fv);
  }
  return Status;
}

// Takes one handle that gained the volume-block protocol. FALSE ends the
// run (the handles not yet taken wait for the next one): only when pool
// gives out before the volume is checked.
BOOLEAN TakeVolume(EFI_HANDLE Handle) {
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = nullptr;
  if (EFI_ERROR(OpenProtocol(Handle, &gEfiFirmwareVolumeBlockProtocolGuid, (VOID **)&Fvb,
                             gDxeCoreImageHandle, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL)) ||
      Fvb == nullptr)
    return TRUE;
  EFI_FIRMWARE_VOLUME_HEADER *Header;
  BOOLEAN Ffs3;
  EFI_STATUS Status = ReadAcceptedHeader(Fvb, Handle, &Header, &Ffs3);
  if (EFI_ERROR(Status))
    return Status == EFI_OUT_OF_RESOURCES ? FALSE : TRUE;
  // A second volume-block protocol on a volume already read only replaces
  // the one it is read through, and only once its own header checked out:
  // a bad one leaves the volume reading through the good one.
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Existing = nullptr;
  if (!EFI_ERROR(HandleProtocol(Handle, &gEfiFirmwareVolume2ProtocolGuid, (VOID **)&Existing))) {
    FreePool(Header);
    Fv2Instance *Fv = Fv2FromProtocol(Existing);
    if (Fv != nullptr)
      Fv->Fvb = Fvb;
    return TRUE;
  }
  Fv2Instance *Fv = NewFv2(Fvb, Handle, Header, Ffs3);
  if (Fv == nullptr) {
    FreePool(Header);
    return FALSE;
  }
  // A volume that fails its check, for want of pool to copy it into as
  // much as for a corrupt file area, holds up no volume behind it.
  if (EFI_ERROR(CheckNewFv2(Fv)))
    return TRUE;
  Status = InstallInterfaceWithNotify(&Handle, &gEfiFirmwareVolume2ProtocolGuid,
                                      EFI_NATIVE_INTERFACE, &Fv->Protocol, TRUE);
  if (EFI_ERROR(Status))
    FreeFv2(Fv);
  return TRUE;
}

void EFIAPI OnFvbInstalled(EFI_EVENT, VOID *) {
  for (;;) {
    EFI_HANDLE Handle = nullptr;
    UINTN Size = sizeof Handle;
    if (EFI_ERROR(LocateHandle(ByRegisterNotify, nullptr, mFvbRegistration, &Size, &Handle)))
      return;
    if (!TakeVolume(Handle))
      return;
  }
}

} // namespace

EFI_STATUS OpenFv2(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb, EFI_HANDLE Handle,
                   Fv2Instance **Out) {
  EFI_FIRMWARE_VOLUME_HEADER *Header;
  BOOLEAN Ffs3;
  EFI_STATUS Status = ReadAcceptedHeader(Fvb, Handle, &Header, &Ffs3);
  if (EFI_ERROR(Status))
    return Status;
  Fv2Instance *Fv = NewFv2(Fvb, Handle, Header, Ffs3);
  if (Fv == nullptr) {
    FreePool(Header);
    return EFI_OUT_OF_RESOURCES;
  }
  Status = CheckNewFv2(Fv);
  if (EFI_ERROR(Status))
    return Status;
  *Out = Fv;
  return EFI_SUCCESS;
}

void FreeFv2(Fv2Instance *Fv) {
  FreeFileEntries(Fv);
  if (!Fv->IsMemoryMapped && Fv->CachedFv != nullptr)
    FreePool(Fv->CachedFv);
  FreePool(Fv->FwVolHeader);
  Fv->Signature = 0;
  FreePool(Fv);
}

EFI_STATUS ReadFvbSpan(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb, EFI_LBA *Lba, UINTN *Offset,
                       UINTN DataSize, UINT8 *Buffer) {
  UINTN Count = DataSize;
  EFI_STATUS Status = Fvb->Read(Fvb, *Lba, *Offset, &Count, Buffer);
  if (Status == EFI_SUCCESS) {
    *Offset += DataSize;
    return EFI_SUCCESS;
  }
  if (Status != EFI_BAD_BUFFER_SIZE)
    return Status;
  // The first block ended early: the rest comes from whole blocks on.
  if (Count > DataSize)
    return EFI_VOLUME_CORRUPTED;
  DataSize -= Count;
  Buffer += Count;
  *Lba += 1;
  UINTN Index = 0;
  while (DataSize > 0) {
    UINTN BlockSize, NumberOfBlocks;
    Status = Fvb->GetBlockSize(Fvb, *Lba, &BlockSize, &NumberOfBlocks);
    if (EFI_ERROR(Status))
      return Status;
    // Blocks of no bytes, or runs of none, would never move on.
    if (BlockSize == 0 || NumberOfBlocks == 0)
      return EFI_VOLUME_CORRUPTED;
    for (Index = 0; Index < NumberOfBlocks && DataSize >= BlockSize; ++Index) {
      UINTN Whole = BlockSize;
      Status = Fvb->Read(Fvb, *Lba + Index, 0, &Whole, Buffer);
      if (EFI_ERROR(Status))
        return Status;
      Buffer += BlockSize;
      DataSize -= BlockSize;
    }
    // The rest ends inside this run; or the run is used up and the rest
    // begins in the next one, whose blocks may be smaller.
    if (Index < NumberOfBlocks)
      break;
    *Lba += NumberOfBlocks;
    Index = 0;
  }
  if (DataSize > 0) {
    UINTN Part = DataSize;
    Status = Fvb->Read(Fvb, *Lba + Index, 0, &Part, Buffer);
    if (EFI_ERROR(Status))
      return Status;
  }
  *Lba += Index;
  *Offset = DataSize;
  return EFI_SUCCESS;
}

EFI_STATUS ReadVolumeHeader(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb,
                            EFI_FIRMWARE_VOLUME_HEADER **FwVolHeader) {
  EFI_FIRMWARE_VOLUME_HEADER Fixed;
  EFI_LBA Lba = 0;
  UINTN Offset = 0;
  EFI_STATUS Status = ReadFvbSpan(Fvb, &Lba, &Offset, sizeof Fixed, (UINT8 *)&Fixed);
  if (EFI_ERROR(Status))
    return Status;
  // HeaderLength decides the allocation and the second read: it is
  // checked first.
  if (!CheckVolumeHeader(&Fixed, MAX_UINT64))
    return EFI_VOLUME_CORRUPTED;
  UINT8 *Header = (UINT8 *)AllocateZeroPool(Fixed.HeaderLength);
  if (Header == nullptr)
    return EFI_OUT_OF_RESOURCES;
  CopyMem(Header, &Fixed, sizeof Fixed);
  Status =
      ReadFvbSpan(Fvb, &Lba, &Offset, Fixed.HeaderLength - sizeof Fixed, Header + sizeof Fixed);
  UINT64 NumBlocks;
  if (!EFI_ERROR(Status) && !CheckVolumeBlockMap(&Fixed, Header, &NumBlocks))
    Status = EFI_VOLUME_CORRUPTED;
  if (EFI_ERROR(Status)) {
    FreePool(Header);
    return Status;
  }
  *FwVolHeader = (EFI_FIRMWARE_VOLUME_HEADER *)Header;
  return EFI_SUCCESS;
}

Fv2Instance *Fv2FromProtocol(const EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv) {
  // Only a protocol with the core's own members lies inside an instance.
  if (Fv == nullptr || Fv->GetNextFile != gFv2ProtocolTemplate.GetNextFile)
    return nullptr;
  Fv2Instance *Instance = BASE_CR(Fv, Fv2Instance, Protocol);
  return Instance->Signature == FV2_INSTANCE_SIGNATURE ? Instance : nullptr;
}

void WatchVolumeBlocks(void) {
  if (EFI_ERROR(CreateEventRecord(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnFvbInstalled, nullptr, nullptr,
                                  &mFvbEvent)))
    return;
  if (EFI_ERROR(RegisterProtocolNotify(&gEfiFirmwareVolumeBlockProtocolGuid, mFvbEvent,
                                       &mFvbRegistration)))
    return;
  SignalEvent(mFvbEvent);
}
