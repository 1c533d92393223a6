// The members of EFI_FIRMWARE_VOLUME2_PROTOCOL: files listed, read whole,
// and read section by section (through the file's section stream, which
// decodes encapsulations once and keeps them).
#include "core/FwVolFormat.h"
#include "core/FwVolInternal.h"
#include "core/Lock.h"
#include "core/Memory.h"
#include "core/Section.h"
#include "lib/support/Memory.h"

namespace {

// Volume attributes the protocol reports: the block attributes without
// bits 8-11 (they mean other things there).
constexpr UINT64 kVolumeAttributeMask = 0xFFFFF0FF;
// The last file type GetNextFile can be asked for.
constexpr UINT8 kLastListedFileType = EFI_FV_FILETYPE_SMM_CORE;

Fv2Instance *InstanceOf(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This) {
  return BASE_CR(This, Fv2Instance, Protocol);
}

EFI_FFS_FILE_HEADER2 HeaderOf(const FvFileEntry *Entry) {
  EFI_FFS_FILE_HEADER2 Header = {};
  CopyMem(&Header, Entry->FfsHeader, Entry->HeaderSize);
  return Header;
}

// The file attributes the protocol reports: alignment, FIXED, and where
// the volume lies.
EFI_FV_FILE_ATTRIBUTES FileAttributesOf(const Fv2Instance *Fv, const EFI_FFS_FILE_HEADER2 &Header) {
  EFI_FV_FILE_ATTRIBUTES Attributes = FileAlignmentExponent(&Header);
  if ((Header.Attributes & FFS_ATTRIB_FIXED) != 0)
    Attributes |= EFI_FV_FILE_ATTRIB_FIXED;
  if ((Fv->FwVolHeader->Attributes & EFI_FVB2_MEMORY_MAPPED) != 0)
    Attributes |= EFI_FV_FILE_ATTRIB_MEMORY_MAPPED;
  return Attributes;
}

// The entry after Key (the first for Key 0) that is not a pad file; NULL
// at the end, and for a key that names no entry of this volume.
FvFileEntry *NextEntry(Fv2Instance *Fv, UINTN Key) {
  LIST_ENTRY *Node = GetFirstNode(&Fv->FileList);
  if (Key != 0 && Fv->Cursor != nullptr && Key == (UINTN)Fv->Cursor) {
    // The entry this returned last, the key of a walk through the files:
    // the volume's own pointer, so it is followed without a search.
    Node = GetNextNode(&Fv->FileList, &Fv->Cursor->Link);
  } else if (Key != 0) {
    // Any other key is the caller's: it is looked for, never followed.
    while (!IsNull(&Fv->FileList, Node) && (UINTN)BASE_CR(Node, FvFileEntry, Link) != Key)
      Node = GetNextNode(&Fv->FileList, Node);
    if (IsNull(&Fv->FileList, Node))
      return nullptr;
    Node = GetNextNode(&Fv->FileList, Node);
  }
  Fv->Cursor =
      IsNull(&Fv->FileList, Node) ? nullptr : CR(Node, FvFileEntry, Link, FV_FILE_ENTRY_SIGNATURE);
  return Fv->Cursor;
}

EFI_STATUS ReadAccess(const Fv2Instance *Fv) {
  EFI_FVB_ATTRIBUTES_2 Attributes;
  EFI_STATUS Status = Fv->Fvb->GetAttributes(Fv->Fvb, &Attributes);
  if (EFI_ERROR(Status))
    return Status;
  return (Attributes & EFI_FVB2_READ_STATUS) != 0 ? EFI_SUCCESS : EFI_ACCESS_DENIED;
}

EFI_STATUS EFIAPI FvGetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                        EFI_FV_ATTRIBUTES *FvAttributes) {
  const Fv2Instance *Fv = InstanceOf(This);
  if (FvAttributes == nullptr)
    return EFI_INVALID_PARAMETER;
  EFI_FVB_ATTRIBUTES_2 Attributes = 0;
  EFI_STATUS Status = Fv->Fvb->GetAttributes(Fv->Fvb, &Attributes);
  *FvAttributes = (UINT64)Attributes & kVolumeAttributeMask;
  return Status;
}

EFI_STATUS EFIAPI FvSetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *,
                                        EFI_FV_ATTRIBUTES *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FvGetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key,
                                EFI_FV_FILETYPE *FileType, EFI_GUID *NameGuid,
                                EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size) {
  Fv2Instance *Fv = InstanceOf(This);
  if (Key == nullptr || FileType == nullptr || NameGuid == nullptr || Attributes == nullptr ||
      Size == nullptr)
    return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = ReadAccess(Fv);
  if (EFI_ERROR(Status))
    return Status;
  if (*FileType > kLastListedFileType)
    return EFI_NOT_FOUND;
  UINTN Cursor = ReadUnaligned64(Key);
  for (FvFileEntry *Entry = NextEntry(Fv, Cursor); Entry != nullptr;
       Entry = NextEntry(Fv, (UINTN)Entry)) {
    WriteUnaligned64(Key, (UINT64)(UINTN)Entry);
    EFI_FFS_FILE_HEADER2 Header = HeaderOf(Entry);
    if (Header.Type == EFI_FV_FILETYPE_FFS_PAD)
      continue;
    if (*FileType != EFI_FV_FILETYPE_ALL && Header.Type != *FileType)
      continue;
    *FileType = Header.Type;
    CopyMem(NameGuid, &Header.Name, sizeof(EFI_GUID));
    *Attributes = FileAttributesOf(Fv, Header);
    *Size = Entry->FileSize - Entry->HeaderSize;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// The listed file of that name (pad files are not looked at), or NULL.
FvFileEntry *FindFile(Fv2Instance *Fv, const EFI_GUID *Name) {
  for (LIST_ENTRY *Node = GetFirstNode(&Fv->FileList); !IsNull(&Fv->FileList, Node);
       Node = GetNextNode(&Fv->FileList, Node)) {
    FvFileEntry *Entry = CR(Node, FvFileEntry, Link, FV_FILE_ENTRY_SIGNATURE);
    EFI_FFS_FILE_HEADER2 Header = HeaderOf(Entry);
    if (Header.Type != EFI_FV_FILETYPE_FFS_PAD && CompareGuid(&Header.Name, Name))
      return Entry;
  }
  return nullptr;
}

EFI_STATUS EFIAPI FvReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                             VOID **Buffer, UINTN *BufferSize, EFI_FV_FILETYPE *FoundType,
                             EFI_FV_FILE_ATTRIBUTES *FileAttributes, UINT32 *AuthenticationStatus) {
  Fv2Instance *Fv = InstanceOf(This);
  if (NameGuid == nullptr || BufferSize == nullptr || FoundType == nullptr ||
      FileAttributes == nullptr || AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  // Every failure to reach the file, read access included, is reported as
  // the file not being there.
  if (EFI_ERROR(ReadAccess(Fv)))
    return EFI_NOT_FOUND;
  FvFileEntry *Entry = FindFile(Fv, NameGuid);
  if (Entry == nullptr)
    return EFI_NOT_FOUND;
  Fv->LastKey = Entry;
  // A file of a memory-mapped volume is read from a copy of its own from
  // now on.
  if (Fv->IsMemoryMapped && !Entry->FileCached) {
    const UINT8 *Copy = (const UINT8 *)AllocateCopyPool(Entry->FileSize, Entry->FfsHeader);
    if (Copy == nullptr)
      return EFI_OUT_OF_RESOURCES;
    Entry->FfsHeader = Copy;
    Entry->FileCached = TRUE;
  }
  EFI_FFS_FILE_HEADER2 Header = HeaderOf(Entry);
  *FoundType = Header.Type;
  *FileAttributes = FileAttributesOf(Fv, Header);
  *AuthenticationStatus = 0;
  UINTN InputSize = *BufferSize;
  UINTN DataSize = Entry->FileSize - Entry->HeaderSize;
  *BufferSize = DataSize;
  if (Buffer == nullptr)
    return EFI_SUCCESS;
  const UINT8 *Data = Entry->FfsHeader + Entry->HeaderSize;
  if (*Buffer == nullptr) {
    *Buffer = AllocateCopyPool(DataSize, Data);
    // A file of no data gets an allocation all the same, which the caller
    // frees as any other.
    if (*Buffer == nullptr)
      return EFI_OUT_OF_RESOURCES;
    return EFI_SUCCESS;
  }
  if (DataSize > InputSize) {
    CopyMem(*Buffer, Data, InputSize);
    return EFI_WARN_BUFFER_TOO_SMALL;
  }
  CopyMem(*Buffer, Data, DataSize);
  return EFI_SUCCESS;
}

// The sections of a file's data must end exactly at its end, each
// starting 4-byte aligned: then the stream can be walked safely.
BOOLEAN SectionsFillFile(const UINT8 *Data, UINT32 DataSize) {
  UINT64 Offset = 0;
  for (;;) {
    SectionHeaderInfo Info;
    if (!ReadSectionHeader(Data, DataSize, Offset, &Info))
      return FALSE;
    Offset += Info.Size;
    if (Offset == DataSize)
      return TRUE;
    Offset = ALIGN_VALUE(Offset, 4);
    if (Offset >= DataSize)
      return FALSE;
  }
}

EFI_STATUS EFIAPI FvReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                                EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID **Buffer,
                                UINTN *BufferSize, UINT32 *AuthenticationStatus) {
  Fv2Instance *Fv = InstanceOf(This);
  if (NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr ||
      AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  UINTN FileSize = 0;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES Attributes;
  UINT32 FileAuthentication;
  EFI_STATUS Status =
      FvReadFile(This, NameGuid, nullptr, &FileSize, &Type, &Attributes, &FileAuthentication);
  if (EFI_ERROR(Status))
    return Status;
  FvFileEntry *Entry = Fv->LastKey;
  if (Type == EFI_FV_FILETYPE_RAW)
    return EFI_NOT_FOUND;
  if (Entry->StreamHandle == 0) {
    const UINT8 *Data = Entry->FfsHeader + Entry->HeaderSize;
    UINT32 DataSize = Entry->FileSize - Entry->HeaderSize;
    if (DataSize == 0 || !SectionsFillFile(Data, DataSize))
      return EFI_INVALID_PARAMETER;
    Status = SectionStreamOpen(DataSize, (VOID *)Data, FALSE, 0, &Entry->StreamHandle);
    if (EFI_ERROR(Status))
      return Status;
  }

  EFI_TPL OldTpl = RaiseTPL(TPL_NOTIFY);
  UINTN Instance = SectionType != EFI_SECTION_ALL ? SectionInstance + 1 : 1;
  SectionStream *Stream;
  const UINT8 *Result = nullptr;
  UINTN ResultSize = 0;
  UINT32 Authentication = 0;
  Status = SectionStreamLookup(Entry->StreamHandle, &Stream);
  if (EFI_ERROR(Status)) {
    Status = EFI_INVALID_PARAMETER;
  } else if (SectionType == EFI_SECTION_ALL) {
    Result = Stream->StreamBuffer;
    ResultSize = Stream->StreamLength;
    Authentication = Stream->AuthenticationStatus;
  } else {
    SectionChild *Child;
    SectionStream *Where;
    Status = SectionChildFind(Stream, SectionType, &Instance, &Child, &Where, &Authentication);
    if (!EFI_ERROR(Status)) {
      const UINT8 *Section = Where->StreamBuffer + Child->OffsetInStream;
      UINT32 HeaderSize = IS_SECTION2(Section) ? sizeof(EFI_COMMON_SECTION_HEADER2)
                                               : sizeof(EFI_COMMON_SECTION_HEADER);
      // The extended form belongs to FFS3 volumes.
      if (HeaderSize == sizeof(EFI_COMMON_SECTION_HEADER2) && !Fv->IsFfs3Fv) {
        Status = EFI_NOT_FOUND;
      } else {
        Result = Section + HeaderSize;
        ResultSize = Child->Size - HeaderSize;
      }
    }
  }
  if (!EFI_ERROR(Status)) {
    *AuthenticationStatus = Authentication;
    if (*Buffer != nullptr) {
      UINTN Copy = *BufferSize < ResultSize ? *BufferSize : ResultSize;
      CopyMem(*Buffer, Result, Copy);
      Status = *BufferSize < ResultSize ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
      *BufferSize = ResultSize;
    } else {
      *Buffer = AllocateCopyPool(ResultSize, Result);
      if (*Buffer == nullptr)
        Status = EFI_OUT_OF_RESOURCES;
      else
        *BufferSize = ResultSize;
    }
  }
  RestoreTPL(OldTpl);
  if (!EFI_ERROR(Status))
    *AuthenticationStatus |= Fv->AuthenticationStatus;
  return Status;
}

EFI_STATUS EFIAPI FvWriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, UINT32, EFI_FV_WRITE_POLICY,
                              EFI_FV_WRITE_FILE_DATA *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FvGetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, UINTN *,
                            VOID *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FvSetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, UINTN,
                            const VOID *) {
  return EFI_UNSUPPORTED;
}

} // namespace

constinit const EFI_FIRMWARE_VOLUME2_PROTOCOL gFv2ProtocolTemplate = {
    FvGetVolumeAttributes, FvSetVolumeAttributes, FvReadFile, FvReadSection, FvWriteFile,
    FvGetNextFile,         sizeof(UINTN),         nullptr,    FvGetInfo,     FvSetInfo};
