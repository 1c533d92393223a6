// The PE/COFF engine's debug and resource lookup: the CodeView entry of the
// debug directory (found while the headers are read), the CodeView record
// and its name in the placed image, the "HII" resource, and the debug name
// of an image already in memory. Every offset stays inside the file or the
// image it was read from.
#include "core/PeCoffInternal.h"

#include "lib/support/Memory.h"

namespace pecoff {
namespace {

constexpr UINT64 kDebugEntrySize = sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY);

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

// The file offset of the CodeView data that lies only in the file lands
// behind the last section.
UINT64 AppendedCodeViewRva(ImageLoadContext *Context, const ImageHeaders &H) {
  UINT32 Count = SectionCount(Context, H);
  if (Count == 0)
    return 0;
  EFI_IMAGE_SECTION_HEADER Last;
  if (EFI_ERROR(ReadSectionHeader(Context, H, Count - 1, &Last, EFI_LOAD_ERROR)))
    return 0;
  return (UINT64)Last.VirtualAddress + MAX(Last.Misc.VirtualSize, Last.SizeOfRawData);
}

} // namespace

EFI_STATUS ReadPeDebugDirectory(ImageLoadContext *Context, const ImageHeaders &H) {
  PeFields F = FieldsOf(H);
  if (F.NumberOfRvaAndSizes <= EFI_IMAGE_DIRECTORY_ENTRY_DEBUG)
    return EFI_SUCCESS;
  EFI_IMAGE_DATA_DIRECTORY Debug = F.Directories[EFI_IMAGE_DIRECTORY_ENTRY_DEBUG];
  SectionHeaderWalk Sections(Context, H);
  EFI_IMAGE_SECTION_HEADER S;
  while (Sections.Next(&S)) {
    if (Debug.VirtualAddress < S.VirtualAddress ||
        Debug.VirtualAddress >= (UINT64)S.VirtualAddress + S.Misc.VirtualSize)
      continue;
    UINT64 Offset = (UINT64)Debug.VirtualAddress - S.VirtualAddress + S.PointerToRawData;
    return FindCodeViewEntry(Context, Offset, Debug.VirtualAddress, Debug.Size, TRUE);
  }
  return Sections.Status();
}

EFI_STATUS ReadTeDebugDirectory(ImageLoadContext *Context, const ImageHeaders &H) {
  UINT64 Adjust = TeAdjustOf(H.Te);
  const EFI_IMAGE_DATA_DIRECTORY &Debug = H.Te.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG];
  UINT64 Offset = 0;
  // Every header is read: the last one gives the image's size.
  SectionHeaderWalk Sections(Context, H);
  EFI_IMAGE_SECTION_HEADER S = {};
  while (Sections.Next(&S)) {
    if (Debug.Size == 0 || Offset != 0 || Debug.VirtualAddress < S.VirtualAddress ||
        Debug.VirtualAddress >= (UINT64)S.VirtualAddress + S.Misc.VirtualSize)
      continue;
    UINT64 InFile = (UINT64)Debug.VirtualAddress - S.VirtualAddress + S.PointerToRawData;
    if (InFile < Adjust)
      return Fail(Context, IMAGE_ERROR_UNSUPPORTED, EFI_UNSUPPORTED);
    Offset = InFile - Adjust;
  }
  if (EFI_ERROR(Sections.Status()))
    return Sections.Status();
  if (H.Te.NumberOfSections != 0) {
    UINT64 End = (UINT64)S.VirtualAddress + S.Misc.VirtualSize;
    if (End < Adjust)
      return Fail(Context, IMAGE_ERROR_UNSUPPORTED, EFI_UNSUPPORTED);
    Context->ImageSize = End - Adjust;
  }
  return FindCodeViewEntry(Context, Offset, Debug.VirtualAddress, Debug.Size, FALSE);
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

} // namespace pecoff

using namespace pecoff;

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
