// What the PE/COFF engine's three parts share (PeCoffHeaders.cpp reads and
// checks the headers, PeCoffLoad.cpp places and relocates the image,
// PeCoffDebug.cpp finds its CodeView record and "HII" resource): the header
// forms, the checked reads of the file and the checked addresses in the
// loaded image. Nothing outside the engine includes it.
#pragma once
#include "core/PeCoff.h"

#include "lib/support/Base.h"

namespace pecoff {

// The largest optional-header form (PE32+ with 16 directories) and what
// precedes it: one read covers every header field the engine uses.
constexpr UINTN kHeaderReadSize = sizeof(EFI_IMAGE_NT_HEADERS64);
static_assert(kHeaderReadSize == 0x108);

constexpr UINT64 kTeHeaderSize = sizeof(EFI_TE_IMAGE_HEADER);
constexpr UINT64 kSectionHeaderSize = sizeof(EFI_IMAGE_SECTION_HEADER);
// PE signature and COFF file header: the optional header follows them.
constexpr UINT64 kOptionalHeaderOffset = OFFSET_OF(EFI_IMAGE_NT_HEADERS64, OptionalHeader);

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

inline PeFields FieldsOf(const ImageHeaders &H) {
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
inline EFI_IMAGE_DATA_DIRECTORY DirectoryOf(const PeFields &F, UINT32 Index) {
  if (F.NumberOfRvaAndSizes <= Index)
    return EFI_IMAGE_DATA_DIRECTORY{0, 0};
  return F.Directories[Index];
}

inline EFI_STATUS Fail(ImageLoadContext *Context, UINT32 ImageError, EFI_STATUS Status) {
  Context->ImageError = ImageError;
  return Status;
}

// Reads exactly Size bytes at Offset. A failed read returns its status, a
// short one ShortStatus; both set IMAGE_ERROR_IMAGE_READ.
EFI_STATUS ReadExact(ImageLoadContext *Context, UINT64 Offset, UINT64 Size, VOID *Buffer,
                     EFI_STATUS ShortStatus = EFI_UNSUPPORTED);

// The TE adjustment: TE offsets and RVAs are the original ones less this.
inline UINT64 TeAdjustOf(const EFI_TE_IMAGE_HEADER &Te) {
  return (UINT64)Te.StrippedSize - kTeHeaderSize;
}

// [Rva - TeAdjust, + Length) inside the loaded image: its address, or 0.
// The subtraction is checked first (a TE value below the adjustment would
// map below the image), then the range in an order that cannot overflow.
inline UINT64 ImageRangeAddress(const ImageLoadContext *Context, UINT64 Rva, UINT64 Length,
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

// File offset of the section table.
inline UINT64 SectionTableOffset(const ImageLoadContext *Context, const ImageHeaders &H) {
  if (Context->IsTeImage)
    return (UINT64)Context->PeCoffHeaderOffset + kTeHeaderSize;
  return (UINT64)Context->PeCoffHeaderOffset + kOptionalHeaderOffset +
         H.Pe32.FileHeader.SizeOfOptionalHeader;
}

inline UINT32 SectionCount(const ImageLoadContext *Context, const ImageHeaders &H) {
  return Context->IsTeImage ? H.Te.NumberOfSections : H.Pe32.FileHeader.NumberOfSections;
}

// Reads the Index-th header of the section table from the file, never from
// the loaded copy, which a section placed before it may have overwritten.
// A failed read returns its status, a short one ShortStatus; both set
// IMAGE_ERROR_IMAGE_READ.
inline EFI_STATUS ReadSectionHeader(ImageLoadContext *Context, const ImageHeaders &H, UINT32 Index,
                                    EFI_IMAGE_SECTION_HEADER *Header,
                                    EFI_STATUS ShortStatus = EFI_UNSUPPORTED) {
  return ReadExact(Context, SectionTableOffset(Context, H) + Index * kSectionHeaderSize,
                   sizeof(*Header), Header, ShortStatus);
}

// The section table read header by header, in table order. The first read
// that fails ends the walk, and Status() then says why:
//
//   SectionHeaderWalk Sections(Context, H);
//   EFI_IMAGE_SECTION_HEADER S;
//   while (Sections.Next(&S)) {
//     ... // return from here to stop early
//   }
//   return Sections.Status(); // EFI_SUCCESS when every header was read
class SectionHeaderWalk {
public:
  SectionHeaderWalk(ImageLoadContext *Context, const ImageHeaders &H,
                    EFI_STATUS ShortStatus = EFI_UNSUPPORTED)
      : Context_(Context), Headers_(&H), Count_(SectionCount(Context, H)),
        ShortStatus_(ShortStatus) {}

  // TRUE with the next header in *Header; FALSE past the last one or once
  // a read failed.
  BOOLEAN Next(EFI_IMAGE_SECTION_HEADER *Header) {
    if (Index_ >= Count_ || EFI_ERROR(Status_))
      return FALSE;
    Status_ = ReadSectionHeader(Context_, *Headers_, Index_++, Header, ShortStatus_);
    return EFI_ERROR(Status_) ? FALSE : TRUE;
  }
  EFI_STATUS Status() const { return Status_; }

private:
  ImageLoadContext *Context_;
  const ImageHeaders *Headers_;
  UINT32 Count_;
  UINT32 Index_ = 0;
  EFI_STATUS ShortStatus_;
  EFI_STATUS Status_ = EFI_SUCCESS;
};

// ---- Debug and resource lookup (PeCoffDebug.cpp) --------------------------------------

// The debug directory of a PE image: found through the section that holds
// it, since the file is not laid out like the image.
EFI_STATUS ReadPeDebugDirectory(ImageLoadContext *Context, const ImageHeaders &H);

// A TE image's size (up to the end of its last section) and its debug
// directory.
EFI_STATUS ReadTeDebugDirectory(ImageLoadContext *Context, const ImageHeaders &H);

// The CodeView record of the placed image (copied behind the last section
// when it lies only in the file) and the name in it.
EFI_STATUS LoadCodeView(ImageLoadContext *Context, const ImageHeaders &H, UINT64 Adjust);

// The "HII" resource: the root's named entry "HII", then at most the name
// and language directories, each entry's first, down to a data entry.
// Every offset stays within the resource directory, itself inside the
// image.
EFI_STATUS FindHiiResource(ImageLoadContext *Context, const ImageHeaders &H);

} // namespace pecoff
