// The checks that every volume, file and section header read from a
// volume goes through before the core uses one of its lengths, offsets or
// counts. Volumes come from flash, from files of other volumes and from
// any module's buffer: nothing in them is trusted. Each check works on
// bytes that are already known to be present and says which of them it
// needs; none reads past them.
//
//   EFI_FIRMWARE_VOLUME_HEADER Fixed;
//   CopyMem(&Fixed, Buffer, sizeof(Fixed));          // BufferSize >= 64 checked
//   UINT64 NumBlocks;
//   if (!CheckVolumeHeader(&Fixed, BufferSize) ||
//       !CheckVolumeBlockMap(&Fixed, Buffer, &NumBlocks) ||
//       !CheckVolumeExtHeader(&Fixed, Buffer))
//     return EFI_VOLUME_CORRUPTED;
#pragma once
#include "lib/support/Base.h"
#include "uefi/PiFirmwareFile.h"

// ---- Volume header -----------------------------------------------------------------

// The shortest header that holds one block-map run and the pair that ends
// the map.
#define FV_MIN_HEADER_LENGTH 0x48U

// The functions below take the fixed 64 bytes as an aligned copy (Fixed):
// a volume may lie at any address when its alignment is only a hint, so
// its fields are never read in place.

// The fixed part: signature "_FVH", HeaderLength within
// [FV_MIN_HEADER_LENGTH, FvLength], and FvLength within Available, the
// bytes the caller has from the volume's start (~0 when not known).
BOOLEAN CheckVolumeHeader(const EFI_FIRMWARE_VOLUME_HEADER *Fixed, UINT64 Available);

// The block map in the HeaderLength bytes at Header (all present): a run
// of NumBlocks 0 ends it inside them, every run before that has blocks of
// a non-zero length, and the runs add up to FvLength exactly. *NumBlocks
// receives the number of blocks. CheckVolumeHeader must have passed.
BOOLEAN CheckVolumeBlockMap(const EFI_FIRMWARE_VOLUME_HEADER *Fixed, const UINT8 *Header,
                            UINT64 *NumBlocks);

// The runs of a checked block map, in order: Visit(NumBlocks, Length).
template <typename F> void ForEachBlockRun(const UINT8 *Header, F Visit) {
  for (UINTN Offset = OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);;
       Offset += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    UINT32 NumBlocks = ReadUnaligned32(Header + Offset);
    if (NumBlocks == 0)
      return;
    Visit(NumBlocks, ReadUnaligned32(Header + Offset + sizeof(UINT32)));
  }
}

// The extended header, when ExtHeaderOffset is not 0: it lies behind the
// header (ExtHeaderOffset >= HeaderLength), and its FvName and its
// ExtHeaderSize (at least 20) lie within FvLength. Volume holds all
// FvLength bytes; the extended header is read only once it is known to be
// inside them.
BOOLEAN CheckVolumeExtHeader(const EFI_FIRMWARE_VOLUME_HEADER *Fixed, const UINT8 *Volume);

// The 16-bit sum of the header's HeaderLength / 2 little-endian words
// (zero for a good header).
UINT16 VolumeHeaderSum(const UINT8 *Header, UINT16 HeaderLength);

// Required alignment of the volume's address: 2 ^ the attributes' exponent,
// at least 8; 1 when the alignment is only a hint (WEAK_ALIGNMENT).
UINT64 VolumeAlignment(UINT32 Attributes);

// ---- Files -----------------------------------------------------------------------

// File headers, too, are read from a copy: after a skipped header the next
// one need not be aligned.
//
//   EFI_FFS_FILE_HEADER2 Header;
//   if (!ReadFileHeader(At, Remaining, &Header)) ... // not even a header here
//   UINT32 Size = FileSize(&Header);                  // still to be checked

// Copies the file header at File: 24 bytes, 28 for a large file. FALSE
// when Remaining does not hold them.
BOOLEAN ReadFileHeader(const UINT8 *File, UINT64 Remaining, EFI_FFS_FILE_HEADER2 *Header);

// The state of a file: the highest state bit set (in the inverted byte when
// the erase polarity is 1); 0 when none is.
UINT8 FileState(const EFI_FFS_FILE_HEADER2 *Header, BOOLEAN ErasePolarity);

// 28 for a large file, 24 otherwise.
UINT32 FileHeaderSize(const EFI_FFS_FILE_HEADER2 *Header);

// The file size as the header states it: Size, or ExtendedSize of a large
// file.
UINT32 FileSize(const EFI_FFS_FILE_HEADER2 *Header);

// The header checksum as the scan tests it: the 8-bit sum of the header's
// bytes minus State equals IntegrityCheck.File.
BOOLEAN FileHeaderChecksumOk(const EFI_FFS_FILE_HEADER2 *Header);

// The value IntegrityCheck.File must hold: the two's complement of the
// data's 8-bit sum with the CHECKSUM attribute, else FFS_FIXED_CHECKSUM.
UINT8 FileDataChecksum(const EFI_FFS_FILE_HEADER2 *Header, const UINT8 *Data, UINT32 DataSize);

// The alignment exponent a file reports for its 3-bit index.
UINT32 FileAlignmentExponent(const EFI_FFS_FILE_HEADER2 *Header);

// ---- Sections --------------------------------------------------------------------

// One section header, read from bytes that are known to be there.
typedef struct {
  UINT8 Type;
  BOOLEAN Extended;  // the 24-bit size is FFS_EXTENDED_SIZE_MARK and ExtendedSize holds it
  UINT32 HeaderSize; // 4 or 8: the common header
  UINT32 Size;       // the whole section, header included
} SectionHeaderInfo;

// Reads the section header at Offset of a stream of Length bytes. FALSE
// when the common header (4 bytes, 8 in the extended form) does not fit
// behind Offset, or when the section is shorter than its common header or
// runs past the stream's end. Offsets are 64-bit arithmetic: nothing wraps.
BOOLEAN ReadSectionHeader(const UINT8 *Stream, UINT64 Length, UINT64 Offset,
                          SectionHeaderInfo *Info);

// The fixed header of an encapsulation section beyond its common header:
// 5 bytes for a compression section (UncompressedLength, CompressionType),
// 20 for a GUID-defined one (SectionDefinitionGuid, DataOffset,
// Attributes); 0 for the other types.
UINT32 SectionTypeHeaderSize(UINT8 Type);

// A GUID-defined section, its fields taken from the header's own form.
typedef struct {
  EFI_GUID DefinitionGuid;
  UINT16 DataOffset; // from the section start
  UINT16 Attributes;
} GuidedSectionInfo;

// Reads a GUID-defined section of Size bytes (Size bytes present at
// Section): FALSE when the section is too short for its fixed header, or
// when DataOffset lies before the end of that header or past Size.
BOOLEAN ReadGuidedSection(const UINT8 *Section, UINT32 Size, GuidedSectionInfo *Info);

// The section's definition GUID, read from the header's own form, for a
// caller that was handed a section without its size (an extraction
// interface). The common header and the GUID are read.
void GuidedSectionGuid(const VOID *Section, EFI_GUID *Guid);

// What a decoder of Guid decodes in a section it was handed (the size
// taken from the section's own header): the bytes from DataOffset to the
// section's end, at least MinimumSize of them, and the section's
// Attributes. FALSE for another GUID or a section that does not hold them.
BOOLEAN GuidedSectionPayload(const VOID *Section, const EFI_GUID *Guid, UINT32 MinimumSize,
                             const UINT8 **Payload, UINT32 *PayloadSize, UINT16 *Attributes);
