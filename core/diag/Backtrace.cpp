// The frame-pointer backtrace of the saved context, with the module of each
// return address: the scan goes down from the address to the image header
// (PE or TE) below it and describes the image by its CodeView record.
//
// Every read here is of memory the firmware does not own (stacks, images,
// whatever lies below a code address), so none is checked by the address
// sanitizer; what the reads find decides only what is printed, and every
// offset taken from an image is checked against the image before use.
#include "core/diag/DebugStub.h"
#include "uefi/PeImage.h"

namespace {

constexpr UINT64 kScanPositions = 0x100000; // how far below an address a header is looked for
constexpr UINT32 kMaxLines = 40;
// The most one frame may lie above the one it calls: a whole stack of the
// board (1 MiB).
constexpr UINT64 kMaxFrameStep = 1ULL << 20;

// Where the PE and TE layouts keep what the scan reads (include/uefi/PeImage.h).
constexpr UINT32 kPeOffsetField = OFFSET_OF(EFI_IMAGE_DOS_HEADER, e_lfanew);
// The PE header's offset is taken to 10 bits: the header lies within the
// first kilobyte of an image.
constexpr UINT32 kPeOffsetMask = 0x3FF;
constexpr UINT32 kOptionalHeader = OFFSET_OF(EFI_IMAGE_NT_HEADERS64, OptionalHeader);
static_assert(OFFSET_OF(EFI_IMAGE_NT_HEADERS32, OptionalHeader) == kOptionalHeader);
static_assert(OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfImage) ==
              OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfImage));
constexpr UINT32 kSizeOfImage = OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfImage);
constexpr UINT32 kDirectoryEntrySize = sizeof(EFI_IMAGE_DATA_DIRECTORY);

constexpr UINT32 kDebugEntrySize = sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY);
constexpr UINT32 kDebugEntryType = OFFSET_OF(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, Type);
constexpr UINT32 kDebugEntrySizeOfData = OFFSET_OF(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, SizeOfData);
constexpr UINT32 kDebugEntryRawData = OFFSET_OF(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, RVA);
// More entries than an image has; a directory claiming more is cut here.
constexpr UINT32 kMaxDebugEntries = 64;

constexpr UINT32 kTeHeaderSize = sizeof(EFI_TE_IMAGE_HEADER);
constexpr UINT32 kTeMachine = OFFSET_OF(EFI_TE_IMAGE_HEADER, Machine);
constexpr UINT32 kTeSectionCount = OFFSET_OF(EFI_TE_IMAGE_HEADER, NumberOfSections);
constexpr UINT32 kTeSubsystem = OFFSET_OF(EFI_TE_IMAGE_HEADER, Subsystem);
constexpr UINT32 kTeStrippedSize = OFFSET_OF(EFI_TE_IMAGE_HEADER, StrippedSize);
constexpr UINT32 kTeImageBase = OFFSET_OF(EFI_TE_IMAGE_HEADER, ImageBase);
constexpr UINT32 kTeDebugDirectory =
    OFFSET_OF(EFI_TE_IMAGE_HEADER, DataDirectory) +
    EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG * sizeof(EFI_IMAGE_DATA_DIRECTORY);
constexpr UINT32 kSectionHeaderSize = sizeof(EFI_IMAGE_SECTION_HEADER);
constexpr UINT32 kSectionVirtualSize = OFFSET_OF(EFI_IMAGE_SECTION_HEADER, Misc);
constexpr UINT32 kSectionVirtualAddress = OFFSET_OF(EFI_IMAGE_SECTION_HEADER, VirtualAddress);
constexpr UINT32 kMaxTeSections = 96;
// Larger than any firmware image; an extent beyond it is not believed.
constexpr UINT64 kMaxImageSpan = 64ULL << 20;

// Where each CodeView record keeps its file name (and a "KVXB" record its
// image UUID).
constexpr UINT32 kNb10Name = sizeof(EFI_IMAGE_DEBUG_CODEVIEW_NB10_ENTRY);
constexpr UINT32 kRsdsName = sizeof(EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY);
constexpr UINT32 kKvxbName = sizeof(EFI_IMAGE_DEBUG_CODEVIEW_KVXB_ENTRY);
constexpr UINT32 kKvxbUuid = OFFSET_OF(EFI_IMAGE_DEBUG_CODEVIEW_KVXB_ENTRY, ImageUuid);
// The longest file name printed.
constexpr UINT32 kMaxName = 260;

__attribute__((no_sanitize("address"))) UINT8 Peek8(UINT64 Address) {
  return *(const volatile UINT8 *)(UINTN)Address;
}

UINT64 PeekLittleEndian(UINT64 Address, UINT32 Size) {
  UINT64 Value = 0;
  for (UINT32 I = 0; I < Size; ++I)
    Value |= (UINT64)Peek8(Address + I) << (8 * I);
  return Value;
}

UINT16 Peek16(UINT64 Address) {
  return (UINT16)PeekLittleEndian(Address, 2);
}
UINT32 Peek32(UINT64 Address) {
  return (UINT32)PeekLittleEndian(Address, 4);
}
UINT64 Peek64(UINT64 Address) {
  return PeekLittleEndian(Address, 8);
}

// A selector's base from its descriptor (bits 0-15 in bytes 2-3, 16-23 in
// byte 4, 24-31 in byte 7), the selector taken as the byte offset.
UINT64 SegmentBase(UINT64 GdtBase, UINT64 Selector) {
  UINT64 Descriptor = GdtBase + (UINT16)Selector;
  return (UINT64)Peek16(Descriptor + 2) | (UINT64)Peek8(Descriptor + 4) << 16 |
         (UINT64)Peek8(Descriptor + 7) << 24;
}

// Whether [Offset, Offset + Length) lies within an image of Span bytes.
BOOLEAN Within(UINT64 Offset, UINT64 Length, UINT64 Span) {
  return Offset <= Span && Length <= Span - Offset;
}

// The image below Address starts at Header with "MZ". TRUE when its
// CodeView record described the line.
BOOLEAN DescribePe(UINT64 Header, UINT64 Address) {
  UINT64 Pe = Header + (Peek32(Header + kPeOffsetField) & kPeOffsetMask);
  if (Peek32(Pe) != EFI_IMAGE_NT_SIGNATURE)
    return FALSE;
  UINT64 Optional = Pe + kOptionalHeader;
  UINT16 Magic = Peek16(Optional);
  UINT64 Base;
  UINT32 DirectoryCount;
  UINT64 Directories;
  if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    Base = Peek64(Optional + OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase));
    DirectoryCount = Peek32(Optional + OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes));
    Directories = Optional + OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory);
  } else if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    Base = Peek32(Optional + OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, ImageBase));
    DirectoryCount = Peek32(Optional + OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes));
    Directories = Optional + OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory);
  } else {
    DescribeAddress(nullptr, 0, Address);
    return FALSE;
  }
  UINT64 Record = 0;
  UINT64 Span = Peek32(Optional + kSizeOfImage);
  if (Span > kMaxImageSpan)
    Span = 0;
  // The header names the image's base; the directory and the record are
  // read only where they lie inside this image as it sits in memory, so
  // that a header that is not where it says cannot send the reads astray.
  if (DirectoryCount > EFI_IMAGE_DIRECTORY_ENTRY_DEBUG && Base >= Header && Base - Header < Span) {
    UINT64 Directory = Directories + EFI_IMAGE_DIRECTORY_ENTRY_DEBUG * kDirectoryEntrySize;
    UINT64 Rva = Peek32(Directory);
    UINT64 Count = Peek32(Directory + OFFSET_OF(EFI_IMAGE_DATA_DIRECTORY, Size)) / kDebugEntrySize;
    if (Count > kMaxDebugEntries)
      Count = kMaxDebugEntries;
    UINT64 InImage = Base - Header; // where the base lies from the header
    if (Rva != 0 && Within(InImage + Rva, Count * kDebugEntrySize, Span)) {
      for (UINT64 I = 0; I < Count; ++I) {
        UINT64 Entry = Base + Rva + I * kDebugEntrySize;
        UINT64 RawData = Peek32(Entry + kDebugEntryRawData);
        if (Peek32(Entry + kDebugEntryType) == EFI_IMAGE_DEBUG_TYPE_CODEVIEW &&
            Within(InImage + RawData, 4, Span))
          Record = Base + RawData;
      }
    }
  }
  DescribeAddress((const UINT8 *)(UINTN)Record, Base, Address);
  return Record != 0;
}

// The image below Address starts at Header with a TE header. TRUE when its
// CodeView record described the line.
BOOLEAN DescribeTe(UINT64 Header, UINT64 Address) {
  UINT16 Machine = Peek16(Header + kTeMachine);
  UINT8 Subsystem = Peek8(Header + kTeSubsystem);
  UINT32 Sections = Peek8(Header + kTeSectionCount);
  UINT64 Stripped = Peek16(Header + kTeStrippedSize);
  // Two bytes "VZ" turn up in code and data: only a header that looks like
  // one of a firmware image (its machine, an EFI subsystem, sections, the
  // stripped headers it replaces) is read any further.
  if ((Machine != EFI_IMAGE_MACHINE_IA32 && Machine != EFI_IMAGE_MACHINE_X64) ||
      Subsystem < EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION ||
      Subsystem > EFI_IMAGE_SUBSYSTEM_SAL_RUNTIME_DRIVER || Sections == 0 ||
      Sections > kMaxTeSections || Stripped < kTeHeaderSize)
    return FALSE;
  UINT64 ImageBase = Peek64(Header + kTeImageBase);
  // RVAs count from where the stripped headers began.
  UINT64 Start = Header + kTeHeaderSize - Stripped;
  UINT64 Base = ImageBase == Header ? ImageBase + kTeHeaderSize - Stripped : ImageBase;
  // The image's extent from its sections: what an RVA must stay within.
  UINT64 Span = 0;
  for (UINT32 I = 0; I < Sections; ++I) {
    UINT64 Section = Header + kTeHeaderSize + (UINT64)I * kSectionHeaderSize;
    UINT64 End =
        (UINT64)Peek32(Section + kSectionVirtualAddress) + Peek32(Section + kSectionVirtualSize);
    if (End > Span)
      Span = End;
  }
  if (Span > kMaxImageSpan)
    Span = 0;
  // Entry and record are read only behind the header and inside the image.
  UINT64 Behind = Stripped - kTeHeaderSize;
  UINT64 Record = 0;
  UINT64 Rva = Peek32(Header + kTeDebugDirectory);
  if (Rva >= Behind && Within(Rva, kDebugEntrySize, Span)) {
    UINT64 Entry = Start + Rva;
    UINT64 RawData = Peek32(Entry + kDebugEntryRawData);
    if (Peek32(Entry + kDebugEntryType) == EFI_IMAGE_DEBUG_TYPE_CODEVIEW &&
        Peek32(Entry + kDebugEntrySizeOfData) != 0 && RawData >= Behind && Within(RawData, 4, Span))
      Record = Start + RawData;
  }
  DescribeAddress((const UINT8 *)(UINTN)Record, Base, Address);
  return Record != 0;
}

// The module part of a line: the first image header below Address that
// has a CodeView record, each one without a record described on the way.
void DescribeModule(UINT64 Address) {
  for (UINT64 I = 0; I < kScanPositions; ++I) {
    UINT64 Position = Address - I;
    if (Position == 0)
      break;
    UINT16 Signature = Peek16(Position);
    if (Signature == EFI_IMAGE_DOS_SIGNATURE && DescribePe(Position, Address))
      return;
    if (Signature == EFI_TE_IMAGE_HEADER_SIGNATURE && DescribeTe(Position, Address))
      return;
  }
  BootLogPutChar('\n');
}

void PrintName(UINT64 Name, BOOLEAN BaseNameOnly) {
  UINT32 Length = 0;
  while (Length < kMaxName && Peek8(Name + Length) != 0)
    ++Length;
  UINT32 First = 0, End = Length;
  if (BaseNameOnly) {
    // The last path element without its extension; nothing when it has
    // no extension.
    for (UINT32 I = 0; I < Length; ++I) {
      CHAR8 C = (CHAR8)Peek8(Name + I);
      if (C == '/' || C == '\\')
        First = I + 1;
    }
    End = First;
    for (UINT32 I = First; I < Length; ++I) {
      if (Peek8(Name + I) == '.')
        End = I;
    }
  }
  for (UINT32 I = First; I < End; ++I)
    BootLogPutChar((CHAR8)Peek8(Name + I));
}

} // namespace

void DescribeAddress(const UINT8 *DebugRecord, UINT64 ImageBase, UINT64 Address) {
  UINT64 Record = (UINT64)(UINTN)DebugRecord;
  UINT32 Signature = Record != 0 ? Peek32(Record) : 0;
  if (Signature == CODEVIEW_SIGNATURE_NB10 || Signature == CODEVIEW_SIGNATURE_RSDS) {
    DiagPrint("\n    ");
    PrintName(Record + (Signature == CODEVIEW_SIGNATURE_NB10 ? kNb10Name : kRsdsName), TRUE);
  } else if (Signature == CODEVIEW_SIGNATURE_KVXB) {
    UINT64 Uuid = Record + kKvxbUuid;
    DiagPrint("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Peek32(Uuid),
              (UINT32)Peek16(Uuid + 4), (UINT32)Peek16(Uuid + 6), (UINT32)Peek8(Uuid + 8),
              (UINT32)Peek8(Uuid + 9), (UINT32)Peek8(Uuid + 10), (UINT32)Peek8(Uuid + 11),
              (UINT32)Peek8(Uuid + 12), (UINT32)Peek8(Uuid + 13), (UINT32)Peek8(Uuid + 14),
              (UINT32)Peek8(Uuid + 15));
    DiagPrint("\n    ");
    PrintName(Record + kKvxbName, FALSE);
  } else {
    DiagPrint("\n    Unknown");
  }
  DiagPrint(" 0x%08llx+0x%x\n", ImageBase, (UINT32)(Address - ImageBase));
}

void PrintBacktrace(DEBUG_STUB_STATE *State) {
  const EFI_SYSTEM_CONTEXT_X64 *Context = State->CurrentContext;
  if (Context == nullptr)
    return;
  UINT64 SsBase = SegmentBase(Context->Gdtr[1], Context->Ss);
  UINT64 CsBase = SegmentBase(Context->Gdtr[1], Context->Cs);
  UINT64 Frame = SsBase + Context->Rbp;
  UINT64 Address = CsBase + Context->Rip;
  if (Frame == 0)
    return;
  for (UINT32 Lines = 1;; ++Lines) {
    DiagPrint("0x%08llx: 0x%08llx ", Frame, Address);
    DescribeModule(Address);
    UINT64 Return = CsBase + Peek64(Frame + 8);
    if (Return == 0)
      return;
    if (Lines == kMaxLines) {
      DiagPrint("[...]\n");
      return;
    }
    UINT64 Next = SsBase + Peek64(Frame);
    if (Next == 0)
      return;
    // Frames lie ever higher on one stack. A frame pointer that does not
    // lead up it is not one (code that keeps RBP elsewhere in its frame, as
    // the Windows x64 convention allows, leaves some other value there):
    // the walk ends instead of reading where it points.
    if (Next <= Frame || Next - Frame > kMaxFrameStep || (Next & (sizeof(UINT64) - 1)) != 0)
      return;
    Frame = Next;
    Address = Return;
  }
}
