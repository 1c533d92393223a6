// The PE/COFF engine's image source and header reading: the DOS, PE and TE
// headers and the section table are checked against the file before any
// byte is placed. Every value taken from the image is checked before use in
// 64-bit arithmetic; nothing here trusts that a signature was checked first.
#include "core/PeCoffInternal.h"

#include "lib/support/Memory.h"
#include "lib/support/SafeInt.h"

namespace pecoff {
namespace {

constexpr UINT64 kPe32OptionalHeaderBase = OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory);
constexpr UINT64 kPe64OptionalHeaderBase = OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory);

BOOLEAN IsPowerOfTwo(UINT32 Value) {
  return Value != 0 && (Value & (Value - 1)) == 0;
}

// Proves that the byte at Offset exists, as the last byte of a range the
// image claims to hold.
EFI_STATUS ReadLastByte(ImageLoadContext *Context, UINT64 Offset) {
  UINT8 Byte;
  return ReadExact(Context, Offset, 1, &Byte);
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
  SectionHeaderWalk Sections(Context, H);
  EFI_IMAGE_SECTION_HEADER S;
  while (Sections.Next(&S)) {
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
    EFI_STATUS Status = ReadLastByte(Context, Raw + S.SizeOfRawData - 1);
    if (EFI_ERROR(Status))
      return Status;
  }
  return Sections.Status();
}

} // namespace

EFI_STATUS ReadExact(ImageLoadContext *Context, UINT64 Offset, UINT64 Size, VOID *Buffer,
                     EFI_STATUS ShortStatus) {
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

} // namespace pecoff

using namespace pecoff;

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
