// Section streams: lazy parsing into child records, decoding of
// compression and GUID-defined sections into streams of their own, and the
// depth-first search that ReadSection and the dispatcher rely on.
#include "core/Section.h"

#include "core/Event.h"
#include "core/FwVolFormat.h"
#include "core/Handle.h"
#include "core/Lock.h"
#include "core/Memory.h"
#include "core/TianoDecode.h"
#include "lib/support/Memory.h"
#include "uefi/Guids.h"
#include "uefi/Protocol/Decompress.h"

// The context of a GUID-defined section waiting for its extractor.
struct ExtractionWait {
  SectionChild *Child;
  SectionStream *Parent;
  VOID *Registration;
};

namespace {

// Streams are listed and changed at TPL_NOTIFY only.
constinit LIST_ENTRY mStreamList = INITIALIZE_LIST_HEAD_VARIABLE(mStreamList);

// Statuses an extractor adds to what it found.
constexpr UINT32 kSignedNotTested = EFI_AUTH_STATUS_IMAGE_SIGNED | EFI_AUTH_STATUS_NOT_TESTED;

// Sections start at 4-byte offsets within their stream.
constexpr UINT64 kSectionAlignment = 4;

SectionChild *ChildOf(LIST_ENTRY *Node) {
  return CR(Node, SectionChild, Link, SECTION_CHILD_SIGNATURE);
}

EFI_STATUS OpenStream(UINTN Length, VOID *Buffer, BOOLEAN AllocateBuffer,
                      UINT32 AuthenticationStatus, UINT32 Depth, UINTN *StreamHandle) {
  SectionStream *Stream = (SectionStream *)AllocateZeroPool(sizeof *Stream);
  if (Stream == nullptr)
    return EFI_OUT_OF_RESOURCES;
  if (AllocateBuffer) {
    if (Length > 0) {
      Stream->StreamBuffer = (UINT8 *)AllocateCopyPool(Length, Buffer);
      if (Stream->StreamBuffer == nullptr) {
        FreePool(Stream);
        return EFI_OUT_OF_RESOURCES;
      }
    }
  } else {
    Stream->StreamBuffer = (UINT8 *)Buffer;
  }
  Stream->Signature = SECTION_STREAM_SIGNATURE;
  Stream->StreamHandle = (UINTN)Stream;
  Stream->StreamLength = Length;
  Stream->AuthenticationStatus = AuthenticationStatus;
  Stream->Depth = Depth;
  InitializeListHead(&Stream->Children);
  EFI_TPL OldTpl = RaiseTPL(TPL_NOTIFY);
  InsertTailList(&mStreamList, &Stream->Link);
  RestoreTPL(OldTpl);
  *StreamHandle = Stream->StreamHandle;
  return EFI_SUCCESS;
}

// The status of a stream decoded by an extractor: the extractor's own
// answer counts only when the section says it is valid.
UINT32 ExtractedStreamStatus(UINT32 ParentStatus, UINT16 Attributes, UINT32 ExtractorStatus) {
  if ((Attributes & EFI_GUIDED_SECTION_AUTH_STATUS_VALID) == 0)
    return ParentStatus;
  return (ParentStatus & EFI_AUTH_STATUS_ALL) | ExtractorStatus;
}

void EFIAPI OnGuidedExtractorInstalled(EFI_EVENT Event, VOID *Context) {
  ExtractionWait *Wait = (ExtractionWait *)Context;
  SectionChild *Child = Wait->Child;
  const UINT8 *Section = Wait->Parent->StreamBuffer + Child->OffsetInStream;
  EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *Extraction;
  if (!FindGuidedExtractor(&Child->EncapsulationGuid, &Extraction))
    return; // still waiting
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  UINT32 Status = 0;
  // An extractor that fails leaves the section waiting: the next install
  // of its GUID tries again, and searches keep reporting it as pending.
  if (EFI_ERROR(Extraction->ExtractSection(Extraction, Section, &Buffer, &Size, &Status)))
    return;
  GuidedSectionInfo Info;
  ReadGuidedSection(Section, Child->Size, &Info);
  UINTN Handle;
  if (EFI_ERROR(OpenStream(
          Size, Buffer, FALSE,
          ExtractedStreamStatus(Wait->Parent->AuthenticationStatus, Info.Attributes, Status),
          Wait->Parent->Depth + 1, &Handle))) {
    if (Buffer != nullptr)
      FreePool(Buffer);
    return;
  }
  Child->EncapsulatedStreamHandle = Handle;
  CloseEvent(Event);
  Child->Event = nullptr;
  Child->Wait = nullptr;
  FreePool(Wait);
}

// Decompressed bytes that are a whole section stream: sections one behind
// the other at 4-byte offsets, each with a whole header and inside the
// bytes, the last one ending at their end (or padded up to it to the next
// 4-byte offset). The decompression protocol cannot see which form a
// stream was made in when both decode exactly; bytes read in the wrong
// form begin with a section header that is not one.
BOOLEAN IsWholeSectionStream(const UINT8 *Bytes, UINT32 Size) {
  UINT64 Offset = 0;
  while (Offset < Size) {
    SectionHeaderInfo Info;
    if (!ReadSectionHeader(Bytes, Size, Offset, &Info))
      return FALSE;
    Offset = ALIGN_VALUE(Offset + Info.Size, kSectionAlignment);
  }
  return TRUE;
}

// A compression section: its stream holds the decompressed sections.
EFI_STATUS CreateCompressedStream(SectionStream *Stream, SectionChild *Child,
                                  const SectionHeaderInfo &Info) {
  const UINT8 *Section = Stream->StreamBuffer + Child->OffsetInStream;
  // The compression header must be inside the section before its fields
  // are read; a short one is no section to look into.
  UINT32 HeaderSize = Info.HeaderSize + SectionTypeHeaderSize(EFI_SECTION_COMPRESSION);
  if (Info.Size < HeaderSize)
    return EFI_NOT_FOUND;
  UINT32 UncompressedLength = ReadUnaligned32(Section + Info.HeaderSize);
  UINT8 CompressionType = Section[Info.HeaderSize + sizeof(UINT32)];
  const UINT8 *Data = Section + HeaderSize;
  UINT32 DataSize = Info.Size - HeaderSize;
  if (CompressionType != EFI_NOT_COMPRESSED && CompressionType != EFI_STANDARD_COMPRESSION)
    return EFI_UNSUPPORTED;
  // Stored sections copy UncompressedLength bytes: they must be there.
  if (CompressionType == EFI_NOT_COMPRESSED && UncompressedLength > DataSize)
    return EFI_NOT_FOUND;

  UINT8 *Buffer = nullptr;
  if (UncompressedLength != 0) {
    Buffer = (UINT8 *)AllocateZeroPool(UncompressedLength);
    if (Buffer == nullptr)
      return EFI_OUT_OF_RESOURCES;
    EFI_STATUS Status = EFI_SUCCESS;
    if (CompressionType == EFI_NOT_COMPRESSED) {
      CopyMem(Buffer, Data, UncompressedLength);
    } else {
      EFI_DECOMPRESS_PROTOCOL *Decompress = nullptr;
      UINT32 DestinationSize = 0;
      UINT32 ScratchSize = 0;
      Status = LocateProtocol(&gEfiDecompressProtocolGuid, nullptr, (VOID **)&Decompress);
      if (!EFI_ERROR(Status))
        Status = Decompress->GetInfo(Decompress, Data, DataSize, &DestinationSize, &ScratchSize);
      if (!EFI_ERROR(Status) && DestinationSize != UncompressedLength)
        Status = EFI_BAD_BUFFER_SIZE;
      VOID *Scratch = nullptr;
      if (!EFI_ERROR(Status)) {
        Scratch = AllocateZeroPool(ScratchSize);
        if (Scratch == nullptr)
          Status = EFI_OUT_OF_RESOURCES;
      }
      // The core's own decoder takes, of the forms a stream decodes in,
      // the one whose bytes are a section stream; another module's
      // protocol is taken at its word.
      if (!EFI_ERROR(Status) && Decompress == &gTianoDecompress)
        Status = TianoDecompressChecked(Data, DataSize, Buffer, UncompressedLength, Scratch,
                                        ScratchSize, IsWholeSectionStream);
      else if (!EFI_ERROR(Status))
        Status = Decompress->Decompress(Decompress, Data, DataSize, Buffer, UncompressedLength,
                                        Scratch, ScratchSize);
      if (Scratch != nullptr)
        FreePool(Scratch);
    }
    if (EFI_ERROR(Status)) {
      FreePool(Buffer);
      return Status;
    }
  }
  EFI_STATUS Status = OpenStream(UncompressedLength, Buffer, FALSE, Stream->AuthenticationStatus,
                                 Stream->Depth + 1, &Child->EncapsulatedStreamHandle);
  if (EFI_ERROR(Status) && Buffer != nullptr)
    FreePool(Buffer);
  return Status;
}

// A GUID-defined section: decoded by an extractor, left waiting for one
// that must come, or read as its plain data.
EFI_STATUS CreateGuidedStream(SectionStream *Stream, SectionChild *Child,
                              const SectionHeaderInfo &Info) {
  const UINT8 *Section = Stream->StreamBuffer + Child->OffsetInStream;
  GuidedSectionInfo Guided;
  // The GUID and DataOffset must lie inside the section, and the data
  // behind the header and inside it, before anything is read through them.
  if (!ReadGuidedSection(Section, Info.Size, &Guided))
    return EFI_NOT_FOUND;
  Child->EncapsulationGuid = Guided.DefinitionGuid;

  EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *Extraction;
  if (FindGuidedExtractor(&Guided.DefinitionGuid, &Extraction)) {
    VOID *Buffer = nullptr;
    UINTN Size = 0;
    UINT32 ExtractorStatus = 0;
    if (EFI_ERROR(
            Extraction->ExtractSection(Extraction, Section, &Buffer, &Size, &ExtractorStatus)))
      return EFI_PROTOCOL_ERROR;
    EFI_STATUS Status = OpenStream(
        Size, Buffer, FALSE,
        ExtractedStreamStatus(Stream->AuthenticationStatus, Guided.Attributes, ExtractorStatus),
        Stream->Depth + 1, &Child->EncapsulatedStreamHandle);
    if (EFI_ERROR(Status) && Buffer != nullptr)
      FreePool(Buffer);
    return Status;
  }

  if ((Guided.Attributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED) != 0) {
    // Listed without contents until its extractor is installed.
    ExtractionWait *Wait = (ExtractionWait *)AllocateZeroPool(sizeof *Wait);
    if (Wait == nullptr)
      return EFI_OUT_OF_RESOURCES;
    Wait->Child = Child;
    Wait->Parent = Stream;
    EFI_STATUS Status = CreateEventRecord(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnGuidedExtractorInstalled,
                                          Wait, nullptr, &Child->Event);
    if (!EFI_ERROR(Status))
      Status = RegisterProtocolNotify(&Child->EncapsulationGuid, Child->Event, &Wait->Registration);
    if (EFI_ERROR(Status)) {
      if (Child->Event != nullptr)
        CloseEvent(Child->Event);
      Child->Event = nullptr;
      FreePool(Wait);
      return Status;
    }
    Child->Wait = Wait;
    SignalEvent(Child->Event);
    return EFI_SUCCESS;
  }

  UINT32 Status = Stream->AuthenticationStatus;
  if ((Guided.Attributes & EFI_GUIDED_SECTION_AUTH_STATUS_VALID) != 0)
    Status |= kSignedNotTested;
  return OpenStream(Info.Size - Guided.DataOffset, (VOID *)(Section + Guided.DataOffset), TRUE,
                    Status, Stream->Depth + 1, &Child->EncapsulatedStreamHandle);
}

// Parses the section at ChildOffset into a new child at the end of the
// stream's children. EFI_NOT_FOUND for a section that is not whole; a
// decoder's error for an encapsulation it cannot decode.
EFI_STATUS SectionChildCreate(SectionStream *Stream, UINT64 ChildOffset, SectionChild **Out) {
  SectionHeaderInfo Info;
  if (!ReadSectionHeader(Stream->StreamBuffer, Stream->StreamLength, ChildOffset, &Info))
    return EFI_NOT_FOUND;
  SectionChild *Child = (SectionChild *)AllocateZeroPool(sizeof *Child);
  if (Child == nullptr)
    return EFI_OUT_OF_RESOURCES;
  Child->Signature = SECTION_CHILD_SIGNATURE;
  Child->Type = Info.Type;
  Child->Size = Info.Size;
  Child->OffsetInStream = (UINT32)ChildOffset;
  EFI_STATUS Status = EFI_SUCCESS;
  // At the deepest level encapsulations are not opened: they are found as
  // sections, never searched.
  if (Stream->Depth < SECTION_MAX_NESTING) {
    if (Info.Type == EFI_SECTION_COMPRESSION)
      Status = CreateCompressedStream(Stream, Child, Info);
    else if (Info.Type == EFI_SECTION_GUID_DEFINED)
      Status = CreateGuidedStream(Stream, Child, Info);
  }
  if (EFI_ERROR(Status)) {
    Child->Signature = 0;
    FreePool(Child);
    return Status;
  }
  InsertTailList(&Stream->Children, &Child->Link);
  *Out = Child;
  return EFI_SUCCESS;
}

// Where the section after Child starts, when a whole section header fits
// there; FALSE at the stream's end.
BOOLEAN NextChildOffset(const SectionStream *Stream, const SectionChild *Child, UINT64 *Offset) {
  UINT64 Next = ALIGN_VALUE((UINT64)Child->OffsetInStream + Child->Size, kSectionAlignment);
  if (Next > Stream->StreamLength ||
      Stream->StreamLength - Next < sizeof(EFI_COMMON_SECTION_HEADER))
    return FALSE;
  *Offset = Next;
  return TRUE;
}

} // namespace

EFI_STATUS SectionStreamOpen(UINTN Length, VOID *Buffer, BOOLEAN AllocateBuffer,
                             UINT32 AuthenticationStatus, UINTN *StreamHandle) {
  return OpenStream(Length, Buffer, AllocateBuffer, AuthenticationStatus, 0, StreamHandle);
}

EFI_STATUS SectionStreamLookup(UINTN StreamHandle, SectionStream **Stream) {
  for (LIST_ENTRY *Node = GetFirstNode(&mStreamList); !IsNull(&mStreamList, Node);
       Node = GetNextNode(&mStreamList, Node)) {
    SectionStream *S = CR(Node, SectionStream, Link, SECTION_STREAM_SIGNATURE);
    if (S->StreamHandle == StreamHandle) {
      *Stream = S;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

void SectionStreamClose(UINTN StreamHandle, BOOLEAN FreeStreamBuffer) {
  EFI_TPL OldTpl = RaiseTPL(TPL_NOTIFY);
  SectionStream *Stream;
  if (!EFI_ERROR(SectionStreamLookup(StreamHandle, &Stream))) {
    RemoveEntryList(&Stream->Link);
    while (!IsListEmpty(&Stream->Children)) {
      SectionChild *Child = ChildOf(GetFirstNode(&Stream->Children));
      RemoveEntryList(&Child->Link);
      if (Child->EncapsulatedStreamHandle != 0)
        SectionStreamClose(Child->EncapsulatedStreamHandle, TRUE);
      if (Child->Event != nullptr)
        CloseEvent(Child->Event);
      if (Child->Wait != nullptr)
        FreePool(Child->Wait);
      Child->Signature = 0;
      FreePool(Child);
    }
    if (FreeStreamBuffer && Stream->StreamBuffer != nullptr)
      FreePool(Stream->StreamBuffer);
    Stream->Signature = 0;
    FreePool(Stream);
  }
  RestoreTPL(OldTpl);
}

EFI_STATUS SectionChildFind(SectionStream *Stream, UINT8 SearchType, UINTN *SectionInstance,
                            SectionChild **FoundChild, SectionStream **FoundStream,
                            UINT32 *AuthenticationStatus) {
  if (Stream->StreamLength == 0 ||
      (Stream->StreamLength < sizeof(EFI_COMMON_SECTION_HEADER) && IsListEmpty(&Stream->Children)))
    return EFI_NOT_FOUND;
  EFI_STATUS ErrorStatus = EFI_NOT_FOUND;
  SectionChild *Child;
  if (IsListEmpty(&Stream->Children)) {
    EFI_STATUS Status = SectionChildCreate(Stream, 0, &Child);
    if (EFI_ERROR(Status))
      return Status;
  } else {
    Child = ChildOf(GetFirstNode(&Stream->Children));
  }

  for (;;) {
    if (SearchType == EFI_SECTION_ALL || SearchType == Child->Type) {
      if (--*SectionInstance == 0) {
        *FoundChild = Child;
        *FoundStream = Stream;
        *AuthenticationStatus = Stream->AuthenticationStatus;
        return EFI_SUCCESS;
      }
    }
    SectionStream *Inner;
    if (Child->EncapsulatedStreamHandle != 0 &&
        !EFI_ERROR(SectionStreamLookup(Child->EncapsulatedStreamHandle, &Inner))) {
      SectionChild *InnerChild;
      SectionStream *InnerStream;
      EFI_STATUS Status = SectionChildFind(Inner, SearchType, SectionInstance, &InnerChild,
                                           &InnerStream, AuthenticationStatus);
      if (*SectionInstance == 0) {
        *FoundChild = InnerChild;
        *FoundStream = InnerStream;
        return EFI_SUCCESS;
      }
      ErrorStatus = Status;
    } else if (Child->Type == EFI_SECTION_GUID_DEFINED && Child->Event != nullptr &&
               SearchType != EFI_SECTION_GUID_DEFINED) {
      // What this search wants may lie inside the section still waiting.
      ErrorStatus = EFI_PROTOCOL_ERROR;
    }

    LIST_ENTRY *Next = GetNextNode(&Stream->Children, &Child->Link);
    if (!IsNull(&Stream->Children, Next)) {
      Child = ChildOf(Next);
      continue;
    }
    // A section that is not whole ends the walk as the stream's end does.
    UINT64 Offset;
    if (!NextChildOffset(Stream, Child, &Offset))
      return ErrorStatus;
    EFI_STATUS Status = SectionChildCreate(Stream, Offset, &Child);
    if (Status == EFI_NOT_FOUND)
      return ErrorStatus;
    if (EFI_ERROR(Status))
      return Status;
  }
}
