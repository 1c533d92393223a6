// The PE/COFF engine's placement and relocation: copies the checked headers
// and sections to the address the caller chose, finds the entry point, and
// applies the base relocations for the move from the linked base. Every
// address written is checked to lie in the image first.
#include "core/PeCoffInternal.h"

#include "lib/support/Memory.h"

namespace pecoff {
namespace {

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

EFI_STATUS LoadSections(ImageLoadContext *Context, const ImageHeaders &H, UINT64 Adjust) {
  UINT64 Table = SectionTableOffset(Context, H);
  UINT32 Count = SectionCount(Context, H);
  if (Table + Count * kSectionHeaderSize > Context->SizeOfHeaders)
    return Fail(Context, IMAGE_ERROR_UNSUPPORTED, EFI_UNSUPPORTED);
  SectionHeaderWalk Sections(Context, H, EFI_LOAD_ERROR);
  EFI_IMAGE_SECTION_HEADER S;
  while (Sections.Next(&S)) {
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
      EFI_STATUS Status = ReadExact(Context, S.PointerToRawData - Adjust, Size, (VOID *)(UINTN)Base,
                                    EFI_LOAD_ERROR);
      if (EFI_ERROR(Status))
        return Status;
    }
    if (Size < VirtualSize)
      ZeroMem((VOID *)(UINTN)(Base + Size), (UINTN)(VirtualSize - Size));
  }
  return Sections.Status();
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

// Adds Delta to the T-wide value at Rva and records the result. The value
// lies wholly in the image before a byte of it is written.
template <typename T>
EFI_STATUS FixupValue(ImageLoadContext *Context, UINT8 **Record, UINT64 Rva, UINT64 TeAdjust,
                      T Delta) {
  UINT8 *Fixup = (UINT8 *)(UINTN)ImageRangeAddress(Context, Rva, sizeof(T), TeAdjust);
  if (Fixup == nullptr)
    return Fail(Context, IMAGE_ERROR_FAILED_RELOCATION, EFI_LOAD_ERROR);
  T Value;
  __builtin_memcpy(&Value, Fixup, sizeof(T)); // relocated values need not be aligned
  Value = (T)(Value + Delta);
  __builtin_memcpy(Fixup, &Value, sizeof(T));
  if (!RecordFixup(Context, Record, Value))
    return Fail(Context, IMAGE_ERROR_FAILED_RELOCATION, EFI_LOAD_ERROR);
  return EFI_SUCCESS;
}

// One relocation entry at Rva: its type says how wide the value there is
// and which part of the move (Adjust) is added to it. Padding changes
// nothing; a type this loader does not know refuses the image.
EFI_STATUS ApplyRelocation(ImageLoadContext *Context, UINT8 **Record, UINT16 Type, UINT64 Rva,
                           UINT64 Adjust, UINT64 TeAdjust) {
  switch (Type) {
  case EFI_IMAGE_REL_BASED_ABSOLUTE:
    return EFI_SUCCESS;
  case EFI_IMAGE_REL_BASED_HIGH: // bits 16-31 of the move
    return FixupValue(Context, Record, Rva, TeAdjust, (UINT16)((UINT32)Adjust >> 16));
  case EFI_IMAGE_REL_BASED_LOW: // bits 0-15 of the move
    return FixupValue(Context, Record, Rva, TeAdjust, (UINT16)Adjust);
  case EFI_IMAGE_REL_BASED_HIGHLOW:
    return FixupValue(Context, Record, Rva, TeAdjust, (UINT32)Adjust);
  case EFI_IMAGE_REL_BASED_DIR64:
    return FixupValue(Context, Record, Rva, TeAdjust, Adjust);
  default:
    return Fail(Context, IMAGE_ERROR_FAILED_RELOCATION, EFI_UNSUPPORTED);
  }
}

} // namespace
} // namespace pecoff

using namespace pecoff;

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
      EFI_STATUS Status =
          ApplyRelocation(Context, &Record, EFI_IMAGE_REL_TYPE(Value), Rva, Adjust, TeAdjust);
      if (EFI_ERROR(Status))
        return Status;
    }
    Offset += SizeOfBlock;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IdentityAddress(EFI_PHYSICAL_ADDRESS Address, UINT64 Length) {
  (void)Length;
  return (EFI_STATUS)Address;
}
