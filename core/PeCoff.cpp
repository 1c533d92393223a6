// The PE/COFF engine: header checks, placement of headers and sections,
// the CodeView record, the "HII" resource and base relocations. Every
// value taken from the image is checked before use in 64-bit arithmetic;
// nothing here trusts that a signature was checked first.
#include "core/PeCoff.h"

#include "lib/support/Base.h"
#include "lib/support/Memory.h"
#include "lib/support/SafeInt.h"

namespace {

// The largest optional-header form (PE32+ with 16 directories) and what
// precedes it: one read covers every header field the engine uses.
constexpr UINTN kHeaderReadSize = sizeof(EFI_IMAGE_NT_HEADERS64);
static_assert(kHeaderReadSize == 0x108);

constexpr UINT64 kTeHeaderSize = sizeof(EFI_TE_IMAGE_HEADER);
constexpr UINT64 kSectionHeaderSize = sizeof(EFI_IMAGE_SECTION_HEADER);
constexpr UINT64 kDebugEntrySize = sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY);
// PE signature and COFF file header: the optional header follows them.
constexpr UINT64 kOptionalHeaderOffset = OFFSET_OF(EFI_IMAGE_NT_HEADERS64, OptionalHeader);
constexpr UINT64 kPe32OptionalHeaderBase = OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory);
constexpr UINT64 kPe64OptionalHeaderBase = OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory);

// Sizes of the CodeView records up to their names.
constexpr UINT32 kRsdsNameOffset = sizeof(EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY);
constexpr UINT32 kKvxbNameOffset = sizeof(EFI_IMAGE_DEBUG_CODEVIEW_KVXB_ENTRY);
constexpr UINT32 kNb10NameOffset = sizeof(EFI_IMAGE_DEBUG_CODEVIEW_NB10_ENTRY);

// A resource directory table's entries: at most two levels (name, then
// language) lie between the root's "HII" entry and its data.
constexpr UINTN kHiiDirectoryLevels = 2;
constexpr CHAR16 kHiiName[] = {u'H', u'I', u'I'};

// Where a CodeView record's name begins, by its signature; 0 for a
// signature this firmware does not know.
UINT32 CodeViewNameOffset(UINT32 Signature) {
  switch (Signature) {
  case CODEVIEW_SIGNATURE_RSDS:
    return kRsdsNameOffset;
  case CODEVIEW_SIGNATURE_KVXB:
    return kKvxbNameOffset;
  case CODEVIEW_SIGNATURE_NB10:
    return kNb10NameOffset;
  default:
    return 0;
  }
}

// Every header form at once; a read fills the bytes of whichever it is.
typedef union {
  UINT32 Signature;
  EFI_IMAGE_NT_HEADERS32 Pe32;
  EFI_IMAGE_NT_HEADERS64 Pe64;
  EFI_TE_IMAGE_HEADER Te;
  UINT8 Bytes[kHeaderReadSize];
} ImageHeaders;
static_assert(sizeof(ImageHeaders) == kHeaderReadSize);

// The fields the engine needs, whichever optional-header form holds them.
struct PeFields {
  UINT16 Magic;
  UINT32 NumberOfRvaAndSizes;
  UINT32 AddressOfEntryPoint;
  UINT64 ImageBase;
  const EFI_IMAGE_DATA_DIRECTORY *Directories;
};

PeFields FieldsOf(const ImageHeaders &H) {
  PeFields F;
  F.Magic = H.Pe32.OptionalHeader.Magic;
  if (F.Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    F.NumberOfRvaAndSizes = H.Pe32.OptionalHeader.NumberOfRvaAndSizes;
    F.AddressOfEntryPoint = H.Pe32.OptionalHeader.AddressOfEntryPoint;
    F.ImageBase = H.Pe32.OptionalHeader.ImageBase;
    F.Directories = H.Pe32.OptionalHeader.DataDirectory;
  } else {
    F.NumberOfRvaAndSizes = H.Pe64.OptionalHeader.NumberOfRvaAndSizes;
    F.AddressOfEntryPoint = H.Pe64.OptionalHeader.AddressOfEntryPoint;
    F.ImageBase = H.Pe64.OptionalHeader.ImageBase;
    F.Directories = H.Pe64.OptionalHeader.DataDirectory;
  }
  return F;
}

// The directory's entry when the header has it, else an empty one.
EFI_IMAGE_DATA_DIRECTORY DirectoryOf(const PeFields &F, UINT32 Index) {
  if (F.NumberOfRvaAndSizes <= Index)
    return EFI_IMAGE_DATA_DIRECTORY{0, 0};
  return F.Directories[Index];
}

BOOLEAN IsPowerOfTwo(UINT32 Value) {
  return Value != 0 && (Value & (Value - 1)) == 0;
}

// Reads exactly Size bytes at Offset. A failed read returns its status, a
// short one ShortStatus; both set IMAGE_ERROR_IMAGE_READ.
EFI_STATUS ReadExact(ImageLoadContext *Context, UINT64 Offset, UINT64 Size, VOID *Buffer,
                     EFI_STATUS ShortStatus = EFI_UNSUPPORTED) {
  UINTN Read = (UINTN)Size;
  EFI_STATUS Status = Context->ImageRead(Context->Handle, (UINTN)Offset, &Read, Buffer);
  if (EFI_ERROR(Status)) {
    Context->ImageError = IMAGE_ERROR_IMAGE_READ;
    return Status;
  }
  if (Read != Size) {
    Context->ImageError = IMAGE_ERROR_IMAGE_READ;
    return ShortStatus;
  }
  return EFI_SUCCESS;
}

// Proves that the byte at Offset exists, as the last byte of a range the
// image claims to hold.
EFI_STATUS ReadLastByte(ImageLoadContext *Context, UINT64 Offset) {
  UINT8 Byte;
  return ReadExact(Context, Offset, 1, &Byte);
}

EFI_STATUS Fail(ImageLoadContext *Context, UINT32 ImageError, EFI_STATUS Status) {
  Context->ImageError = ImageError;
  return Status;
}

// The TE adjustment: TE offsets and RVAs are the original ones less this.
UINT64 TeAdjustOf(const EFI_TE_IMAGE_HEADER &Te) {
  return (UINT64)Te.StrippedSize - kTeHeaderSize;
}

// [Rva - TeAdjust, + Length) inside the loaded image: its address, or 0.
// The subtraction is checked first (a TE value below the adjustment would
// map below the image), then the range in an order that cannot overflow.
UINT64 ImageRangeAddress(const ImageLoadContext *Context, UINT64 Rva, UINT64 Length,
                         UINT64 TeAdjust) {
  if (Rva < TeAdjust)
    return 0;
  UINT64 Offset = Rva - TeAdjust;
  if (Offset > Context->ImageSize || Length > Context->ImageSize - Offset)
    return 0;
  if (Length == 0 && Offset == Context->ImageSize)
    return 0; // an address is asked for: it must name a byte of the image
  return Context->ImageAddress + Offset;
}

// The headers of the loaded image (the copy at ImageAddress), at most
// SizeOfHeaders bytes of them; the rest of the record is zero.
void LoadedHeaders(const ImageLoadContext *Context, ImageHeaders *Headers) {
  ZeroMem(Headers, sizeof(*Headers));
  UINT64 Offset = Context->PeCoffHeaderOffset;
  if (Offset >= Context->SizeOfHeaders)
    return;
  UINT64 Available = Context->SizeOfHeaders - Offset;
  CopyMem(Headers, (const VOID *)(UINTN)(Context->ImageAddress + Offset),
          (UINTN)MIN(Available, (UINT64)sizeof(*Headers)));
}

// File offset of the section table.
UINT64 SectionTableOffset(const ImageLoadContext *Context, const ImageHeaders &H) {
  if (Context->IsTeImage)
    return (UINT64)Context->PeCoffHeaderOffset + kTeHeaderSize;
  return (UINT64)Context->PeCoffHeaderOffset + kOptionalHeaderOffset +
         H.Pe32.FileHeader.SizeOfOptionalHeader;
}

UINT32 SectionCount(const ImageLoadContext *Context, const ImageHeaders &H) {
  return Context->IsTeImage ? H.Te.NumberOfSections : H.Pe32.FileHeader.NumberOfSections;
}

// Searches Size bytes of debug-directory entries at file offset Offset for
// the first CodeView entry; Rva is the directory's RVA.
EFI_STATUS FindCodeViewEntry(ImageLoadContext *Context, UINT64 Offset, UINT64 Rva, UINT32 Size,
                             BOOLEAN AddFileOnlyData) {
  if (Offset == 0 || Size == 0)
    return EFI_SUCCESS;
  for (UINT64 Index = 0; Index < Size; Index += kDebugEntrySize) {
    EFI_IMAGE_DEBUG_DIRECTORY_ENTRY Entry;
    EFI_STATUS Status = ReadExact(Context, Offset + Index, sizeof(Entry), &Entry);
    if (EFI_ERROR(Status))
      return Status;
    if (Entry.Type != EFI_IMAGE_DEBUG_TYPE_CODEVIEW)
      continue;
    // An entry past 4 GiB lies in no image; its RVA would not fit.
    if (Rva + Index > MAX_UINT32)
      return EFI_SUCCESS;
    Context->DebugDirectoryEntryRva = (UINT32)(Rva + Index);
    // The record is only in the file: the loader appends it to the image.
    if (AddFileOnlyData && Entry.RVA == 0 && Entry.FileOffset != 0)
      Context->ImageSize += Entry.SizeOfData;
    return EFI_SUCCESS;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ReadTeHeaders(ImageLoadContext *Context, const EFI_TE_IMAGE_HEADER &Te) {
  Context->IsTeImage = TRUE;
  Context->Machine = Te.Machine;
  Context->ImageType = Te.Subsystem;
  Context->ImageSize = 0;
  Context->SectionAlignment = 0;
  // The stripped headers must have held at least the TE header's worth,
  // and end before the code.
  if (Te.StrippedSize <= kTeHeaderSize || Te.StrippedSize >= Te.BaseOfCode)
    return Fail(Context, IMAGE_ERROR_UNSUPPORTED, EFI_UNSUPPORTED);
  UINT64 Adjust = TeAdjustOf(Te);
  Context->SizeOfHeaders = (UINT64)Te.BaseOfCode - Adjust;
  // The section table must lie within the headers the loader copies.
  UINT64 TableEnd = (UINT64)Context->PeCoffHeaderOffset + kTeHeaderSize +
                    Te.NumberOfSections * kSectionHeaderSize;
  if (TableEnd > Context->SizeOfHeaders)
    return Fail(Context, IMAGE_ERROR_UNSUPPORTED, EFI_UNSUPPORTED);
  EFI_STATUS Status = ReadLastByte(Context, Context->SizeOfHeaders - 1);
  if (EFI_ERROR(Status))
    return Status;
  for (const EFI_IMAGE_DATA_DIRECTORY &D : Te.DataDirectory) {
    // A directory with a size needs an address, and one that maps into
    // the image rather than below it.
    if (D.Size != 0 && (D.VirtualAddress == 0 || D.VirtualAddress < Adjust))
      return Fail(Context, IMAGE_ERROR_UNSUPPORTED, EFI_UNSUPPORTED);
  }
  return EFI_SUCCESS;
}

EFI_STATUS ReadPeHeaders(ImageLoadContext *Context, const ImageHeaders &H) {
  Context->IsTeImage = FALSE;
  Context->Machine = H.Pe32.FileHeader.Machine;
  PeFields F = FieldsOf(H);
  UINT64 OptionalBase;
  UINT32 SizeOfImage, SizeOfHeaders, SectionAlignment;
  UINT16 Subsystem;
  if (F.Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    OptionalBase = kPe32OptionalHeaderBase;
    SizeOfImage = H.Pe32.OptionalHeader.SizeOfImage;
    SizeOfHeaders = H.Pe32.OptionalHeader.SizeOfHeaders;
    SectionAlignment = H.Pe32.OptionalHeader.SectionAlignment;
    Subsystem = H.Pe32.OptionalHeader.Subsystem;
  } else if (F.Magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    OptionalBase = kPe64OptionalHeaderBase;
    SizeOfImage = H.Pe64.OptionalHeader.SizeOfImage;
    SizeOfHeaders = H.Pe64.OptionalHeader.SizeOfHeaders;
    SectionAlignment = H.Pe64.OptionalHeader.SectionAlignment;
    Subsystem = H.Pe64.OptionalHeader.Subsystem;
  } else {
    return Fail(Context, IMAGE_ERROR_INVALID_SIGNATURE, EFI_UNSUPPORTED);
  }

  UINT64 N = F.NumberOfRvaAndSizes;
  UINT64 SizeOfOptionalHeader = H.Pe32.FileHeader.SizeOfOptionalHeader;
  UINT64 Sections = H.Pe32.FileHeader.NumberOfSections;
  UINT64 HeaderEnd =
      (UINT64)Context->PeCoffHeaderOffset + kOptionalHeaderOffset + SizeOfOptionalHeader;
  if (N > EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES ||
      SizeOfOptionalHeader != OptionalBase + N * sizeof(EFI_IMAGE_DATA_DIRECTORY))
    return Fail(Context, IMAGE_ERROR_UNSUPPORTED, EFI_UNSUPPORTED);
  // The image holds the section table, and the headers hold it too and
  // end inside the image.
  if (SizeOfImage <= HeaderEnd || (SizeOfImage - HeaderEnd) / kSectionHeaderSize <= Sections)
    return Fail(Context, IMAGE_ERROR_UNSUPPORTED, EFI_UNSUPPORTED);
  if (SizeOfHeaders <= HeaderEnd || SizeOfHeaders >= SizeOfImage ||
      (SizeOfHeaders - HeaderEnd) / kSectionHeaderSize < Sections)
    return Fail(Context, IMAGE_ERROR_UNSUPPORTED, EFI_UNSUPPORTED);
  // Placement rounds the load address up to the alignment inside an
  // allocation one alignment larger: only a power of two stays inside it.
  if (!IsPowerOfTwo(SectionAlignment))
    return Fail(Context, IMAGE_ERROR_UNSUPPORTED, EFI_UNSUPPORTED);
  EFI_STATUS Status = ReadLastByte(Context, (UINT64)SizeOfHeaders - 1);
  if (EFI_ERROR(Status))
    return Status;
  // A certificate table must end within 32 bits and within the file (its
  // address is a file offset).
  EFI_IMAGE_DATA_DIRECTORY Security = DirectoryOf(F, EFI_IMAGE_DIRECTORY_ENTRY_SECURITY);
  if (Security.Size != 0) {
    UINT64 End = (UINT64)Security.VirtualAddress + Security.Size;
    if (End > MAX_UINT32)
      return Fail(Context, IMAGE_ERROR_UNSUPPORTED, EFI_UNSUPPORTED);
    Status = ReadLastByte(Context, End - 1);
    if (EFI_ERROR(Status))
      return Status;
  }
  Context->ImageType = Subsystem;
  Context->ImageSize = SizeOfImage;
  Context->SectionAlignment = SectionAlignment;
  Context->SizeOfHeaders = SizeOfHeaders;
  return EFI_SUCCESS;
}

// Every section header with raw data must point inside the file, behind
// the headers; TE values are first moved down by the adjustment.
EFI_STATUS CheckSectionHeaders(ImageLoadContext *Context, const ImageHeaders &H) {
  UINT64 Adjust = Context->IsTeImage ? TeAdjustOf(H.Te) : 0;
  UINT64 Table = SectionTableOffset(Context, H);
  UINT32 Count = SectionCount(Context, H);
  for (UINT32 I = 0; I < Count; ++I) {
    EFI_IMAGE_SECTION_HEADER S;
    EFI_STATUS Status = ReadExact(Context, Table + I * kSectionHeaderSize, sizeof(S), &S);
    if (EFI_ERROR(Status))
      return Status;
    UINT64 Va = S.VirtualAddress, Raw = S.PointerToRawData;
    BOOLEAN Occupies = S.Misc.VirtualSize != 0 || S.SizeOfRawData != 0;
    // A TE section below the adjustment would be placed below the image.
    if (Context->IsTeImage && Occupies && Va < Adjust)
      return Fail(Context, IMAGE_ERROR_UNSUPPORTED, EFI_UNSUPPORTED);
    if (S.SizeOfRawData == 0)
      continue;
    if (Raw < Adjust)
      return Fail(Context, IMAGE_ERROR_UNSUPPORTED, EFI_UNSUPPORTED);
    Va -= Adjust;
    Raw -= Adjust;
    if (Va < Context->SizeOfHeaders || Raw < Context->SizeOfHeaders ||
        (UINT64)S.PointerToRawData + S.SizeOfRawData > MAX_UINT32)
      return Fail(Context, IMAGE_ERROR_UNSUPPORTED, EFI_UNSUPPORTED);
    Status = ReadLastByte(Context, Raw + S.SizeOfRawData - 1);
    if (EFI_ERROR(Status))
      return Status;
  }
  return EFI_SUCCESS;
}

// The debug directory of a PE image: found through the section that holds
// it, since the file is not laid out like the image.
EFI_STATUS ReadPeDebugDirectory(ImageLoadContext *Context, const ImageHeaders &H) {
  PeFields F = FieldsOf(H);
  UINT32 Count = SectionCount(Context, H);
  if (F.NumberOfRvaAndSizes <= EFI_IMAGE_DIRECTORY_ENTRY_DEBUG || Count == 0)
    return EFI_SUCCESS;
  EFI_IMAGE_DATA_DIRECTORY Debug = F.Directories[EFI_IMAGE_DIRECTORY_ENTRY_DEBUG];
  UINT64 Table = SectionTableOffset(Context, H);
  for (UINT32 I = 0; I < Count; ++I) {
    EFI_IMAGE_SECTION_HEADER S;
    EFI_STATUS Status = ReadExact(Context, Table + I * kSectionHeaderSize, sizeof(S), &S);
    if (EFI_ERROR(Status))
      return Status;
    if (Debug.VirtualAddress < S.VirtualAddress ||
        Debug.VirtualAddress >= (UINT64)S.VirtualAddress + S.Misc.VirtualSize)
      continue;
    UINT64 Offset = (UINT64)Debug.VirtualAddress - S.VirtualAddress + S.PointerToRawData;
    return FindCodeViewEntry(Context, Offset, Debug.VirtualAddress, Debug.Size, TRUE);
  }
  return EFI_SUCCESS;
}

// A TE image's size (up to the end of its last section) and its debug
// directory.
EFI_STATUS ReadTeDebugDirectory(ImageLoadContext *Context, const ImageHeaders &H) {
  UINT64 Adjust = TeAdjustOf(H.Te);
  const EFI_IMAGE_DATA_DIRECTORY &Debug = H.Te.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG];
  UINT64 Table = SectionTableOffset(Context, H);
  UINT32 Count = H.Te.NumberOfSections;
  UINT64 Offset = 0;
  EFI_IMAGE_SECTION_HEADER S = {};
  for (UINT32 I = 0; I < Count; ++I) {
    EFI_STATUS Status = ReadExact(Context, Table + I * kSectionHeaderSize, sizeof(S), &S);
    if (EFI_ERROR(Status))
      return Status;
    if (Debug.Size == 0 || Offset != 0 || Debug.VirtualAddress < S.VirtualAddress ||
        Debug.VirtualAddress >= (UINT64)S.VirtualAddress + S.Misc.VirtualSize)
      continue;
    UINT64 InFile = (UINT64)Debug.VirtualAddress - S.VirtualAddress + S.PointerToRawData;
    if (InFile < Adjust)
      return Fail(Context, IMAGE_ERROR_UNSUPPORTED, EFI_UNSUPPORTED);
    Offset = InFile - Adjust;
  }
  if (Count != 0) {
    UINT64 End = (UINT64)S.VirtualAddress + S.Misc.VirtualSize;
    if (End < Adjust)
      return Fail(Context, IMAGE_ERROR_UNSUPPORTED, EFI_UNSUPPORTED);
    Context->ImageSize = End - Adjust;
  }
  return FindCodeViewEntry(Context, Offset, Debug.VirtualAddress, Debug.Size, FALSE);
}

// ---- Placement ------------------------------------------------------------------------

EFI_STATUS LoadSections(ImageLoadContext *Context, const ImageHeaders &H, UINT64 Adjust) {
  UINT64 Table = SectionTableOffset(Context, H);
  UINT32 Count = SectionCount(Context, H);
  if (Table + Count * kSectionHeaderSize > Context->SizeOfHeaders)
    return Fail(Context, IMAGE_ERROR_UNSUPPORTED, EFI_UNSUPPORTED);
  for (UINT32 I = 0; I < Count; ++I) {
    // From the file, not from the loaded copy, which an earlier section
    // may have overwritten.
    EFI_IMAGE_SECTION_HEADER S;
    EFI_STATUS Status =
        ReadExact(Context, Table + I * kSectionHeaderSize, sizeof(S), &S, EFI_LOAD_ERROR);
    if (EFI_ERROR(Status))
      return Status;
    UINT64 VirtualSize = S.Misc.VirtualSize;
    UINT64 Size =
        (VirtualSize == 0 || VirtualSize > S.SizeOfRawData) ? S.SizeOfRawData : VirtualSize;
    if (VirtualSize > MAX_UINT32 - S.VirtualAddress)
      return Fail(Context, IMAGE_ERROR_SECTION_NOT_LOADED, EFI_LOAD_ERROR);
    // The whole copy and the zero fill land inside the image: a section
    // with VirtualSize 0 copies all its raw data.
    UINT64 Extent = MAX(Size, VirtualSize);
    if (Extent == 0)
      continue;
    UINT64 Base = ImageRangeAddress(Context, S.VirtualAddress, Extent, Adjust);
    if (Base == 0)
      return Fail(Context, IMAGE_ERROR_SECTION_NOT_LOADED, EFI_LOAD_ERROR);
    // A section over the headers (one without raw data is zero-filled)
    // would wipe the copy that relocation, the debug record and a later
    // runtime relocation read the image's layout from.
    if (Base - Context->ImageAddress < Context->SizeOfHeaders)
      return Fail(Context, IMAGE_ERROR_SECTION_NOT_LOADED, EFI_LOAD_ERROR);
    if (S.SizeOfRawData > 0) {
      if (S.PointerToRawData < Adjust)
        return Fail(Context, IMAGE_ERROR_SECTION_NOT_LOADED, EFI_LOAD_ERROR);
      Status = ReadExact(Context, S.PointerToRawData - Adjust, Size, (VOID *)(UINTN)Base,
                         EFI_LOAD_ERROR);
      if (EFI_ERROR(Status))
        return Status;
    }
    if (Size < VirtualSize)
      ZeroMem((VOID *)(UINTN)(Base + Size), (UINTN)(VirtualSize - Size));
  }
  return EFI_SUCCESS;
}

// The file offset of the CodeView data that lies only in the file lands
// behind the last section.
UINT64 AppendedCodeViewRva(ImageLoadContext *Context, const ImageHeaders &H) {
  UINT32 Count = SectionCount(Context, H);
  if (Count == 0)
    return 0;
  EFI_IMAGE_SECTION_HEADER Last;
  UINT64 Offset = SectionTableOffset(Context, H) + (UINT64)(Count - 1) * kSectionHeaderSize;
  if (EFI_ERROR(ReadExact(Context, Offset, sizeof(Last), &Last, EFI_LOAD_ERROR)))
    return 0;
  return (UINT64)Last.VirtualAddress + MAX(Last.Misc.VirtualSize, Last.SizeOfRawData);
}

EFI_STATUS LoadCodeView(ImageLoadContext *Context, const ImageHeaders &H, UINT64 Adjust) {
  if (Context->DebugDirectoryEntryRva == 0)
    return EFI_SUCCESS;
  UINT64 EntryAddress =
      ImageRangeAddress(Context, Context->DebugDirectoryEntryRva, kDebugEntrySize, Adjust);
  if (EntryAddress == 0)
    return Fail(Context, IMAGE_ERROR_FAILED_RELOCATION, EFI_LOAD_ERROR);
  EFI_IMAGE_DEBUG_DIRECTORY_ENTRY Entry;
  CopyMem(&Entry, (const VOID *)(UINTN)EntryAddress, sizeof(Entry));
  BOOLEAN FileOnly = Entry.RVA == 0 && Entry.FileOffset != 0;
  UINT64 Target = FileOnly ? AppendedCodeViewRva(Context, H) : Entry.RVA;
  if (Target == 0)
    return EFI_SUCCESS;
  // The whole record lies in the image; the data of a file-only record
  // must fit in the room its size added behind the last section.
  UINT64 Record = ImageRangeAddress(Context, Target, Entry.SizeOfData, Adjust);
  if (Record == 0)
    return Fail(Context, IMAGE_ERROR_FAILED_RELOCATION, EFI_LOAD_ERROR);
  // Behind an empty last section the copy could land on the headers.
  if (FileOnly && Record - Context->ImageAddress < Context->SizeOfHeaders)
    return Fail(Context, IMAGE_ERROR_FAILED_RELOCATION, EFI_LOAD_ERROR);
  Context->CodeView = (VOID *)(UINTN)Record;
  if (FileOnly) {
    if (Entry.FileOffset < Adjust)
      return Fail(Context, IMAGE_ERROR_FAILED_RELOCATION, EFI_LOAD_ERROR);
    EFI_STATUS Status = ReadExact(Context, Entry.FileOffset - Adjust, Entry.SizeOfData,
                                  Context->CodeView, EFI_LOAD_ERROR);
    if (EFI_ERROR(Status))
      return Fail(Context, IMAGE_ERROR_IMAGE_READ, EFI_LOAD_ERROR);
    WriteUnaligned32((UINT8 *)(UINTN)EntryAddress + OFFSET_OF(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, RVA),
                     (UINT32)Target);
  }
  // The signature is read only where the image has its four bytes.
  if (ImageRangeAddress(Context, Target, sizeof(UINT32), Adjust) == 0)
    return EFI_SUCCESS;
  UINT32 NameOffset = CodeViewNameOffset(ReadUnaligned32(Context->CodeView));
  if (NameOffset == 0)
    return EFI_SUCCESS;
  if (Entry.SizeOfData < NameOffset)
    return Fail(Context, IMAGE_ERROR_UNSUPPORTED, EFI_UNSUPPORTED);
  Context->PdbPointer = (CHAR8 *)Context->CodeView + NameOffset;
  return EFI_SUCCESS;
}

// The "HII" resource: the root's named entry "HII", then at most the name
// and language directories, each entry's first, down to a data entry.
// Every offset stays within the resource directory, itself inside the
// image.
EFI_STATUS FindHiiResource(ImageLoadContext *Context, const ImageHeaders &H) {
  EFI_IMAGE_DATA_DIRECTORY Resources = DirectoryOf(FieldsOf(H), EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE);
  if (Resources.Size == 0)
    return EFI_SUCCESS;
  UINT64 Size = Resources.Size;
  UINT64 BaseAddress = ImageRangeAddress(Context, Resources.VirtualAddress, Size, 0);
  if (BaseAddress == 0) {
    // The directory is not wholly inside the image: the image has no
    // usable resource, and loads without one.
    Context->ImageError = IMAGE_ERROR_INVALID_IMAGE_ADDRESS;
    return EFI_SUCCESS;
  }
  const UINT8 *Base = (const UINT8 *)(UINTN)BaseAddress;

  // Entries of the directory at Offset; FALSE when it does not fit.
  auto DirectoryEntries = [&](UINT64 Offset, UINT64 *Count) -> BOOLEAN {
    if (Offset >= Size || Size - Offset < sizeof(EFI_IMAGE_RESOURCE_DIRECTORY))
      return FALSE;
    EFI_IMAGE_RESOURCE_DIRECTORY Dir;
    CopyMem(&Dir, Base + Offset, sizeof(Dir));
    *Count = (UINT64)Dir.NumberOfNamedEntries + Dir.NumberOfIdEntries;
    return (Size - Offset - sizeof(Dir)) / sizeof(EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY) >= *Count
               ? TRUE
               : FALSE;
  };

  UINT64 RootEntries;
  if (!DirectoryEntries(0, &RootEntries))
    return Fail(Context, IMAGE_ERROR_UNSUPPORTED, EFI_UNSUPPORTED);
  EFI_IMAGE_RESOURCE_DIRECTORY Root;
  CopyMem(&Root, Base, sizeof(Root));
  for (UINT64 I = 0; I < Root.NumberOfNamedEntries; ++I) {
    EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY Entry;
    CopyMem(&Entry, Base + sizeof(Root) + I * sizeof(Entry), sizeof(Entry));
    if ((Entry.Name & EFI_IMAGE_RESOURCE_NAME_IS_STRING) == 0)
      continue;
    UINT64 NameOffset = Entry.Name & EFI_IMAGE_RESOURCE_OFFSET_MASK;
    if (NameOffset >= Size || Size - NameOffset < EFI_IMAGE_RESOURCE_STRING_HEADER_SIZE)
      return Fail(Context, IMAGE_ERROR_UNSUPPORTED, EFI_UNSUPPORTED);
    UINT16 Length = ReadUnaligned16(Base + NameOffset);
    if (Length != ARRAY_SIZE(kHiiName))
      continue;
    if (Size - NameOffset - EFI_IMAGE_RESOURCE_STRING_HEADER_SIZE < sizeof(kHiiName))
      return Fail(Context, IMAGE_ERROR_UNSUPPORTED, EFI_UNSUPPORTED);
    if (CompareMem(Base + NameOffset + EFI_IMAGE_RESOURCE_STRING_HEADER_SIZE, kHiiName,
                   sizeof(kHiiName)) != 0)
      continue;

    UINT32 Data = Entry.OffsetToData;
    BOOLEAN Empty = FALSE;
    for (UINTN Level = 0;
         Level < kHiiDirectoryLevels && (Data & EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY) != 0;
         ++Level) {
      UINT64 DirOffset = Data & EFI_IMAGE_RESOURCE_OFFSET_MASK;
      UINT64 Count;
      if (!DirectoryEntries(DirOffset, &Count))
        return Fail(Context, IMAGE_ERROR_UNSUPPORTED, EFI_UNSUPPORTED);
      // An empty directory has no first entry to follow.
      if (Count == 0) {
        Empty = TRUE;
        break;
      }
      Data = ReadUnaligned32(Base + DirOffset + sizeof(EFI_IMAGE_RESOURCE_DIRECTORY) +
                             OFFSET_OF(EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY, OffsetToData));
    }
    if (Empty || (Data & EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY) != 0)
      continue; // deeper than a name and a language: not the HII resource
    UINT64 DataOffset = Data;
    if (DataOffset >= Size || Size - DataOffset < sizeof(EFI_IMAGE_RESOURCE_DATA_ENTRY))
      return Fail(Context, IMAGE_ERROR_UNSUPPORTED, EFI_UNSUPPORTED);
    EFI_IMAGE_RESOURCE_DATA_ENTRY DataEntry;
    CopyMem(&DataEntry, Base + DataOffset, sizeof(DataEntry));
    Context->HiiResourceData =
        ImageRangeAddress(Context, DataEntry.OffsetToData, DataEntry.Size, 0);
    if (Context->HiiResourceData == 0)
      Context->ImageError = IMAGE_ERROR_INVALID_IMAGE_ADDRESS;
    return EFI_SUCCESS;
  }
  return EFI_SUCCESS;
}

// Writes one relocated value into the fixup record, aligned to its size;
// FALSE when the record has no room left for it.
template <typename T> BOOLEAN RecordFixup(ImageLoadContext *Context, UINT8 **Cursor, T Value) {
  if (Context->FixupData == nullptr)
    return TRUE;
  UINT64 End = (UINT64)(UINTN)Context->FixupData + Context->FixupDataSize;
  UINT64 At = ALIGN_VALUE((UINT64)(UINTN)*Cursor, (UINT64)sizeof(T));
  if (At > End || End - At < sizeof(T))
    return FALSE;
  CopyMem((VOID *)(UINTN)At, &Value, sizeof(T));
  *Cursor = (UINT8 *)(UINTN)(At + sizeof(T));
  return TRUE;
}

} // namespace

EFI_STATUS EFIAPI ReadImageBuffer(VOID *Handle, UINTN Offset, UINTN *Size, VOID *Buffer) {
  ImageFileHandle *File = (ImageFileHandle *)Handle;
  if (File == nullptr || Size == nullptr || Buffer == nullptr ||
      File->Signature != IMAGE_FILE_HANDLE_SIGNATURE)
    return EFI_INVALID_PARAMETER;
  UINTN End;
  if (!SafeAdd(Offset, *Size, &End))
    return EFI_INVALID_PARAMETER;
  if (Offset >= File->SourceSize)
    *Size = 0;
  else if (End > File->SourceSize)
    *Size = File->SourceSize - Offset;
  if (*Size != 0 && (UINT8 *)File->Source + Offset != Buffer)
    CopyMem(Buffer, (const UINT8 *)File->Source + Offset, *Size);
  return EFI_SUCCESS;
}

EFI_STATUS ReadImageHeaders(ImageLoadContext *Context) {
  if (Context == nullptr)
    return EFI_INVALID_PARAMETER;
  Context->ImageError = IMAGE_ERROR_SUCCESS;

  EFI_IMAGE_DOS_HEADER Dos;
  EFI_STATUS Status = ReadExact(Context, 0, sizeof(Dos), &Dos);
  if (EFI_ERROR(Status))
    return Status;
  Context->PeCoffHeaderOffset = Dos.e_magic == EFI_IMAGE_DOS_SIGNATURE ? Dos.e_lfanew : 0;

  // A TE image, too, must supply the whole read.
  ImageHeaders H;
  Status = ReadExact(Context, Context->PeCoffHeaderOffset, sizeof(H), &H);
  if (EFI_ERROR(Status))
    return Status;
  if (H.Te.Signature == EFI_TE_IMAGE_HEADER_SIGNATURE)
    Status = ReadTeHeaders(Context, H.Te);
  else if (H.Signature == EFI_IMAGE_NT_SIGNATURE)
    Status = ReadPeHeaders(Context, H);
  else
    Status = Fail(Context, IMAGE_ERROR_INVALID_SIGNATURE, EFI_UNSUPPORTED);
  if (EFI_ERROR(Status))
    return Status;

  if (Context->Machine != EFI_IMAGE_MACHINE_X64 && Context->Machine != EFI_IMAGE_MACHINE_EBC &&
      Context->Machine != EFI_IMAGE_MACHINE_IA32)
    return EFI_UNSUPPORTED;

  Status = CheckSectionHeaders(Context, H);
  if (EFI_ERROR(Status))
    return Status;

  Context->DestinationAddress = 0;
  Context->DebugDirectoryEntryRva = 0;
  Context->CodeView = nullptr;
  Context->PdbPointer = nullptr;
  if (Context->IsTeImage) {
    Context->ImageAddress = H.Te.ImageBase + TeAdjustOf(H.Te);
    const EFI_IMAGE_DATA_DIRECTORY &Relocations =
        H.Te.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC];
    Context->RelocationsStripped =
        Relocations.VirtualAddress == 0 && Relocations.Size == 0 ? TRUE : FALSE;
    return ReadTeDebugDirectory(Context, H);
  }
  Context->ImageAddress = FieldsOf(H).ImageBase;
  Context->RelocationsStripped =
      (H.Pe32.FileHeader.Characteristics & EFI_IMAGE_FILE_RELOCS_STRIPPED) != 0 ? TRUE : FALSE;
  return ReadPeDebugDirectory(Context, H);
}

UINT64 ImageAddressOf(ImageLoadContext *Context, UINT64 Rva, UINT64 TeAdjust) {
  UINT64 Address = ImageRangeAddress(Context, Rva, 0, TeAdjust);
  if (Address == 0)
    Context->ImageError = IMAGE_ERROR_INVALID_IMAGE_ADDRESS;
  return Address;
}

EFI_STATUS LoadImageSections(ImageLoadContext *Context) {
  Context->ImageError = IMAGE_ERROR_SUCCESS;
  // The headers once more, as they are now: a source that grew since the
  // caller sized the destination must not be copied into it.
  ImageLoadContext Fresh = {};
  Fresh.ImageRead = Context->ImageRead;
  Fresh.Handle = Context->Handle;
  EFI_STATUS Status = ReadImageHeaders(&Fresh);
  if (EFI_ERROR(Status)) {
    Context->ImageError = Fresh.ImageError;
    return Status;
  }
  if (Fresh.ImageSize > Context->ImageSize)
    return Fail(Context, IMAGE_ERROR_INVALID_IMAGE_SIZE, EFI_BUFFER_TOO_SMALL);
  if (Context->ImageAddress == 0)
    return Fail(Context, IMAGE_ERROR_INVALID_IMAGE_ADDRESS, EFI_INVALID_PARAMETER);
  if (Fresh.RelocationsStripped) {
    if (Fresh.ImageType == EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER)
      return Fail(Context, IMAGE_ERROR_INVALID_SUBSYSTEM, EFI_LOAD_ERROR);
    if (Fresh.ImageAddress != Context->ImageAddress)
      return Fail(Context, IMAGE_ERROR_INVALID_IMAGE_ADDRESS, EFI_INVALID_PARAMETER);
  }
  if (!Context->IsTeImage && (Context->ImageAddress & (Context->SectionAlignment - 1)) != 0)
    return Fail(Context, IMAGE_ERROR_INVALID_SECTION_ALIGNMENT, EFI_INVALID_PARAMETER);
  if (Context->SizeOfHeaders > Context->ImageSize)
    return Fail(Context, IMAGE_ERROR_INVALID_IMAGE_SIZE, EFI_INVALID_PARAMETER);

  Status = ReadExact(Context, 0, Context->SizeOfHeaders, (VOID *)(UINTN)Context->ImageAddress,
                     EFI_LOAD_ERROR);
  if (EFI_ERROR(Status))
    return Fail(Context, IMAGE_ERROR_IMAGE_READ, EFI_LOAD_ERROR);
  ImageHeaders H;
  LoadedHeaders(Context, &H);
  UINT64 Adjust = Context->IsTeImage ? TeAdjustOf(H.Te) : 0;

  Status = LoadSections(Context, H, Adjust);
  if (EFI_ERROR(Status))
    return Status;

  // An entry outside the image is recorded as none; the image may still be
  // loaded (and refused when started).
  UINT32 Entry = Context->IsTeImage ? H.Te.AddressOfEntryPoint : FieldsOf(H).AddressOfEntryPoint;
  Context->EntryPoint = ImageRangeAddress(Context, Entry, 0, Adjust);

  EFI_IMAGE_DATA_DIRECTORY Relocations =
      Context->IsTeImage ? H.Te.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC]
                         : DirectoryOf(FieldsOf(H), EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC);
  Context->FixupDataSize = (UINT64)(Relocations.Size / sizeof(UINT16)) * sizeof(UINT64);
  Context->FixupData = nullptr;

  Status = LoadCodeView(Context, H, Adjust);
  if (EFI_ERROR(Status) || Context->IsTeImage)
    return Status;
  return FindHiiResource(Context, H);
}

EFI_STATUS RelocateImage(ImageLoadContext *Context) {
  Context->ImageError = IMAGE_ERROR_SUCCESS;
  if (Context->RelocationsStripped)
    return EFI_SUCCESS;

  ImageHeaders H;
  LoadedHeaders(Context, &H);
  UINT8 *Headers = (UINT8 *)(UINTN)(Context->ImageAddress + Context->PeCoffHeaderOffset);
  UINT64 Adjust, TeAdjust = 0;
  EFI_IMAGE_DATA_DIRECTORY Relocations;
  if (Context->IsTeImage) {
    TeAdjust = TeAdjustOf(H.Te);
    Adjust = Context->ImageAddress - H.Te.ImageBase - TeAdjust;
    if (Adjust != 0)
      WriteUnaligned64(Headers + OFFSET_OF(EFI_TE_IMAGE_HEADER, ImageBase),
                       Context->ImageAddress - TeAdjust);
    Relocations = H.Te.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC];
  } else {
    PeFields F = FieldsOf(H);
    Adjust = Context->ImageAddress - F.ImageBase;
    if (Adjust != 0 && F.Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC)
      WriteUnaligned32(Headers + OFFSET_OF(EFI_IMAGE_NT_HEADERS32, OptionalHeader.ImageBase),
                       (UINT32)Context->ImageAddress);
    else if (Adjust != 0)
      WriteUnaligned64(Headers + OFFSET_OF(EFI_IMAGE_NT_HEADERS64, OptionalHeader.ImageBase),
                       Context->ImageAddress);
    Relocations = DirectoryOf(F, EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC);
  }
  if (Relocations.Size == 0)
    return EFI_SUCCESS;
  // The whole directory lies in the image.
  UINT64 DirectoryAddress =
      ImageRangeAddress(Context, Relocations.VirtualAddress, Relocations.Size, TeAdjust);
  if (DirectoryAddress == 0)
    return Fail(Context, IMAGE_ERROR_FAILED_RELOCATION, EFI_LOAD_ERROR);
  if (Adjust == 0)
    return EFI_SUCCESS;

  const UINT8 *Directory = (const UINT8 *)(UINTN)DirectoryAddress;
  UINT64 Size = Relocations.Size;
  UINT8 *Record = (UINT8 *)Context->FixupData;
  for (UINT64 Offset = 0; Offset < Size;) {
    // The block's header lies in the directory, and the block too; a
    // block shorter than its header would never advance.
    if (Size - Offset < sizeof(EFI_IMAGE_BASE_RELOCATION))
      return Fail(Context, IMAGE_ERROR_FAILED_RELOCATION, EFI_LOAD_ERROR);
    UINT32 PageRva = ReadUnaligned32(Directory + Offset);
    UINT32 SizeOfBlock = ReadUnaligned32(Directory + Offset + sizeof(UINT32));
    if (SizeOfBlock < sizeof(EFI_IMAGE_BASE_RELOCATION) || SizeOfBlock > Size - Offset)
      return Fail(Context, IMAGE_ERROR_FAILED_RELOCATION, EFI_LOAD_ERROR);
    if (ImageRangeAddress(Context, PageRva, 0, TeAdjust) == 0)
      return Fail(Context, IMAGE_ERROR_FAILED_RELOCATION, EFI_LOAD_ERROR);
    UINT64 Entries = (SizeOfBlock - sizeof(EFI_IMAGE_BASE_RELOCATION)) / sizeof(UINT16);
    const UINT8 *Entry = Directory + Offset + sizeof(EFI_IMAGE_BASE_RELOCATION);
    for (UINT64 I = 0; I < Entries; ++I) {
      UINT16 Value = ReadUnaligned16(Entry + I * sizeof(UINT16));
      UINT64 Rva = (UINT64)PageRva + EFI_IMAGE_REL_OFFSET(Value);
      if (ImageRangeAddress(Context, Rva, 0, TeAdjust) == 0)
        return Fail(Context, IMAGE_ERROR_FAILED_RELOCATION, EFI_LOAD_ERROR);
      UINT64 Width;
      switch (EFI_IMAGE_REL_TYPE(Value)) {
      case EFI_IMAGE_REL_BASED_ABSOLUTE:
        continue;
      case EFI_IMAGE_REL_BASED_HIGH:
      case EFI_IMAGE_REL_BASED_LOW:
        Width = sizeof(UINT16);
        break;
      case EFI_IMAGE_REL_BASED_HIGHLOW:
        Width = sizeof(UINT32);
        break;
      case EFI_IMAGE_REL_BASED_DIR64:
        Width = sizeof(UINT64);
        break;
      default:
        return Fail(Context, IMAGE_ERROR_FAILED_RELOCATION, EFI_UNSUPPORTED);
      }
      // The value relocated lies wholly in the image.
      UINT8 *Fixup = (UINT8 *)(UINTN)ImageRangeAddress(Context, Rva, Width, TeAdjust);
      if (Fixup == nullptr)
        return Fail(Context, IMAGE_ERROR_FAILED_RELOCATION, EFI_LOAD_ERROR);
      BOOLEAN Recorded;
      switch (EFI_IMAGE_REL_TYPE(Value)) {
      case EFI_IMAGE_REL_BASED_HIGH: {
        UINT16 New = (UINT16)(ReadUnaligned16(Fixup) + (UINT16)((UINT32)Adjust >> 16));
        WriteUnaligned16(Fixup, New);
        Recorded = RecordFixup(Context, &Record, New);
        break;
      }
      case EFI_IMAGE_REL_BASED_LOW: {
        UINT16 New = (UINT16)(ReadUnaligned16(Fixup) + (UINT16)Adjust);
        WriteUnaligned16(Fixup, New);
        Recorded = RecordFixup(Context, &Record, New);
        break;
      }
      case EFI_IMAGE_REL_BASED_HIGHLOW: {
        UINT32 New = ReadUnaligned32(Fixup) + (UINT32)Adjust;
        WriteUnaligned32(Fixup, New);
        Recorded = RecordFixup(Context, &Record, New);
        break;
      }
      default: {
        UINT64 New = ReadUnaligned64(Fixup) + Adjust;
        WriteUnaligned64(Fixup, New);
        Recorded = RecordFixup(Context, &Record, New);
        break;
      }
      }
      if (!Recorded)
        return Fail(Context, IMAGE_ERROR_FAILED_RELOCATION, EFI_LOAD_ERROR);
    }
    Offset += SizeOfBlock;
  }
  return EFI_SUCCESS;
}

const CHAR8 *FindDebugRecordInImage(const VOID *ImageBase, UINT64 ImageSize) {
  const UINT8 *Base = (const UINT8 *)ImageBase;
  // Bytes [Offset, Offset + Length) of the image, or NULL.
  auto At = [&](UINT64 Offset, UINT64 Length) -> const UINT8 * {
    if (Base == nullptr || Offset > ImageSize || Length > ImageSize - Offset)
      return nullptr;
    return Base + Offset;
  };

  UINT64 HeaderOffset = 0;
  const UINT8 *Dos = At(0, sizeof(EFI_IMAGE_DOS_HEADER));
  if (Dos != nullptr && ReadUnaligned16(Dos) == EFI_IMAGE_DOS_SIGNATURE)
    HeaderOffset = ReadUnaligned16(Dos + OFFSET_OF(EFI_IMAGE_DOS_HEADER, e_lfanew));

  UINT64 DirectoryRva, DirectorySize;
  UINT64 Shift = 0; // TE: the headers removed before the TE header
  const UINT8 *Header = At(HeaderOffset, sizeof(UINT32));
  if (Header == nullptr)
    return nullptr;
  if (ReadUnaligned16(Header) == EFI_TE_IMAGE_HEADER_SIGNATURE) {
    const UINT8 *TeBytes = At(HeaderOffset, sizeof(EFI_TE_IMAGE_HEADER));
    if (TeBytes == nullptr)
      return nullptr;
    EFI_TE_IMAGE_HEADER Te;
    CopyMem(&Te, TeBytes, sizeof(Te));
    DirectoryRva = Te.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG].VirtualAddress;
    DirectorySize = Te.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG].Size;
    if (DirectoryRva == 0)
      return nullptr;
    Shift = TeAdjustOf(Te);
  } else {
    const UINT8 *Bytes = At(HeaderOffset, sizeof(ImageHeaders));
    if (Bytes == nullptr || ReadUnaligned32(Bytes) != EFI_IMAGE_NT_SIGNATURE)
      return nullptr;
    ImageHeaders H;
    CopyMem(&H, Bytes, sizeof(H));
    // The machine decides the form; other machines go by the magic.
    BOOLEAN Pe32;
    UINT16 Machine = H.Pe32.FileHeader.Machine;
    if (Machine == EFI_IMAGE_MACHINE_IA32)
      Pe32 = TRUE;
    else if (Machine == EFI_IMAGE_MACHINE_X64 || Machine == EFI_IMAGE_MACHINE_IA64)
      Pe32 = FALSE;
    else if (H.Pe32.OptionalHeader.Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC)
      Pe32 = TRUE;
    else if (H.Pe32.OptionalHeader.Magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC)
      Pe32 = FALSE;
    else
      return nullptr;
    UINT32 N = Pe32 ? H.Pe32.OptionalHeader.NumberOfRvaAndSizes
                    : H.Pe64.OptionalHeader.NumberOfRvaAndSizes;
    if (N <= EFI_IMAGE_DIRECTORY_ENTRY_DEBUG)
      return nullptr;
    const EFI_IMAGE_DATA_DIRECTORY &D =
        Pe32 ? H.Pe32.OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_DEBUG]
             : H.Pe64.OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_DEBUG];
    DirectoryRva = D.VirtualAddress;
    DirectorySize = D.Size;
  }
  if (DirectoryRva == 0 || DirectorySize == 0 || DirectoryRva < Shift)
    return nullptr;

  for (UINT64 Offset = 0; Offset < DirectorySize; Offset += kDebugEntrySize) {
    const UINT8 *EntryBytes = At(DirectoryRva - Shift + Offset, kDebugEntrySize);
    if (EntryBytes == nullptr)
      return nullptr;
    EFI_IMAGE_DEBUG_DIRECTORY_ENTRY Entry;
    CopyMem(&Entry, EntryBytes, sizeof(Entry));
    if (Entry.Type != EFI_IMAGE_DEBUG_TYPE_CODEVIEW || Entry.SizeOfData == 0 || Entry.RVA < Shift)
      continue;
    UINT64 RecordOffset = Entry.RVA - Shift;
    const UINT8 *Signature = At(RecordOffset, sizeof(UINT32));
    if (Signature == nullptr)
      continue;
    UINT64 NameOffset = CodeViewNameOffset(ReadUnaligned32(Signature));
    if (NameOffset == 0)
      continue;
    // The name and its terminator lie in the image: callers read it as a
    // string.
    const UINT8 *Name = At(RecordOffset + NameOffset, 0);
    if (Name == nullptr || RecordOffset + NameOffset >= ImageSize)
      return nullptr;
    UINT64 Room = ImageSize - (RecordOffset + NameOffset);
    if (ScanMem8(Name, (UINTN)Room, 0) == nullptr)
      return nullptr;
    return (const CHAR8 *)Name;
  }
  return nullptr;
}

EFI_STATUS EFIAPI IdentityAddress(EFI_PHYSICAL_ADDRESS Address, UINT64 Length) {
  (void)Length;
  return (EFI_STATUS)Address;
}
