// The firmware-volume builder's layout of sections, files and volumes.
#include "tools/fvbuild/FvBuild.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "SectionDecoders.h"
#include "tools/common/Guid.h"
#include "tools/common/HostFile.h"
#include "tools/tiano-encode/TianoEncode.h"
#include "uefi/Guids.h"

namespace fvbuild {

namespace {

// Files start at 8-byte offsets from the volume's start. Sections start at 4-byte offsets within
// their file or encapsulation.
constexpr size_t kFileAlignment = 8;
constexpr size_t kSectionAlignment = 4;
// This is the largest exponent the volume's Attributes may carry.
constexpr uint32_t kMaxAlignmentExponent = 31;

// These helpers write the value in host byte order. B must already hold At plus the value's size;
// nothing here grows it.
void Put16(Bytes &B, size_t At, uint16_t V) {
  std::memcpy(B.data() + At, &V, sizeof V);
}
void Put32(Bytes &B, size_t At, uint32_t V) {
  std::memcpy(B.data() + At, &V, sizeof V);
}
void Put64(Bytes &B, size_t At, uint64_t V) {
  std::memcpy(B.data() + At, &V, sizeof V);
}
uint32_t Get32(const Bytes &B, size_t At) {
  uint32_t V;
  std::memcpy(&V, B.data() + At, sizeof V);
  return V;
}

// Rounds up to a multiple: AlignUp(13, 8) = 16, and AlignUp(16, 8) = 16. Alignment must not be
// zero.
size_t AlignUp(size_t Value, size_t Alignment) {
  return (Value + Alignment - 1) / Alignment * Alignment;
}

// A record's bytes as they are stored.
template <typename Record> Bytes RecordBytes(const Record &R, size_t Size = sizeof(Record)) {
  // Copies the object's bytes. Size lets a larger record give only its leading part, as EncodeFile
  // does to write a short file header from an EFI_FFS_FILE_HEADER2.
  const uint8_t *At = (const uint8_t *)&R;
  return Bytes(At, At + Size);
}

// The fields a section record holds behind its common header: the same
// in the short and the extended form, so they are taken from the short
// record.
template <typename Record> Bytes FieldsBehindCommonHeader(const Record &R) {
  const uint8_t *At = (const uint8_t *)&R;
  return Bytes(At + sizeof(EFI_COMMON_SECTION_HEADER), At + sizeof R);
}
// These asserts make the short record's tail as long as the extended one's, so a body built from
// the short record fits either header.
static_assert(sizeof(EFI_COMPRESSION_SECTION2) - sizeof(EFI_COMMON_SECTION_HEADER2) ==
              sizeof(EFI_COMPRESSION_SECTION) - sizeof(EFI_COMMON_SECTION_HEADER));
static_assert(sizeof(EFI_GUID_DEFINED_SECTION2) - sizeof(EFI_COMMON_SECTION_HEADER2) ==
              sizeof(EFI_GUID_DEFINED_SECTION) - sizeof(EFI_COMMON_SECTION_HEADER));
static_assert(sizeof(EFI_VERSION_SECTION2) - sizeof(EFI_COMMON_SECTION_HEADER2) ==
              sizeof(EFI_VERSION_SECTION) - sizeof(EFI_COMMON_SECTION_HEADER));

// Writes the value little-endian into three bytes. Bits above 23 are dropped, so callers pass only
// sizes that fit.
void PutSize24(UINT8 (&Size)[3], size_t Value) {
  Size[0] = (uint8_t)Value;
  Size[1] = (uint8_t)(Value >> 8);
  Size[2] = (uint8_t)(Value >> 16);
}

// Whether a section whose body (everything behind the common header) is
// BodySize bytes takes the extended common header: when asked for, or
// when its size would not fit 24 bits -- a size that reads as the mark
// would be taken for it.
bool TakesExtendedHeader(size_t BodySize, bool Extended) {
  // Compares the total with the header included. A total exactly equal to FFS_EXTENDED_SIZE_MARK
  // also goes extended, because a reader would take those 24 bits as the mark.
  return Extended || sizeof(EFI_COMMON_SECTION_HEADER) + BodySize >= FFS_EXTENDED_SIZE_MARK;
}

// The common header of a section whose body is BodySize bytes.
bool PutSectionHeader(uint8_t Type, size_t BodySize, bool Extended, Bytes *Out,
                      std::string *Error) {
  if (!TakesExtendedHeader(BodySize, Extended)) {
    EFI_COMMON_SECTION_HEADER Header = {};
    // The short form's size counts the 4-byte header, so a 10-byte body stores 14.
    PutSize24(Header.Size, sizeof Header + BodySize);
    Header.Type = Type;
    *Out = RecordBytes(Header);
    return true;
  }
  EFI_COMMON_SECTION_HEADER2 Header = {};
  size_t Total = sizeof Header + BodySize;
  // The extended total must fit the 32-bit ExtendedSize.
  if (Total > 0xFFFFFFFFu) {
    *Error = "a section of more than 4 GiB";
    return false;
  }
  // The 24-bit field holds only the mark, and the real size goes in ExtendedSize.
  PutSize24(Header.Size, FFS_EXTENDED_SIZE_MARK);
  Header.Type = Type;
  Header.ExtendedSize = (uint32_t)Total;
  *Out = RecordBytes(Header);
  return true;
}

// Each byte becomes one 16-bit unit with a zero high byte, then a two-byte terminator is added:
// "Ab" gives 41 00 62 00 00 00.
Bytes Ucs2(const std::string &Text) {
  Bytes Out;
  for (unsigned char C : Text) {
    Out.push_back(C);
    Out.push_back(0);
  }
  Out.push_back(0);
  Out.push_back(0);
  return Out;
}

// Sums with 8-bit wraparound, so 0xFF + 0x02 gives 0x01.
uint8_t Checksum8(const uint8_t *Bytes, size_t Count) {
  uint8_t Sum = 0;
  for (size_t I = 0; I < Count; ++I)
    Sum = (uint8_t)(Sum + Bytes[I]);
  return Sum;
}

// The attributes store the index into FfsDataAlignmentExponents, not the exponent. A value that is
// no listed power of two, such as 3, has no index.
bool AlignmentIndex(uint32_t Alignment, uint8_t *Index) {
  for (uint8_t I = 0; I < FFS_DATA_ALIGNMENT_COUNT; ++I) {
    if ((1u << FfsDataAlignmentExponents[I]) == Alignment) {
      *Index = I;
      return true;
    }
  }
  return false;
}

size_t FileHeaderSize(const File &F) {
  return F.Large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
}

// The header checksum of a file: the UINT8 sum of its header is zero,
// with State and the file checksum taken as zero.
uint8_t HeaderChecksum(const EFI_FFS_FILE_HEADER2 &Header, size_t HeaderSize) {
  // Zeroing Checksum16 clears both the header and the file checksum bytes, which share that union.
  // 0x100 minus the sum makes the header total 0 modulo 256; a sum of 0 gives 0x100, which the
  // cast turns into 0.
  EFI_FFS_FILE_HEADER2 Summed = Header;
  Summed.IntegrityCheck.Checksum16 = 0;
  Summed.State = 0;
  return (uint8_t)(0x100 - Checksum8((const uint8_t *)&Summed, HeaderSize));
}

// The header and data of a file as it is stored in a volume of the given
// erase polarity.
bool EncodeFile(const File &F, bool ErasePolarity, Bytes *Out, std::string *Error) {
  // Raw is the data unless the file has sections. EncodeSections then replaces it, since it clears
  // its output first.
  Bytes Data = F.Raw;
  if (!F.Sections.empty() && !EncodeSections(F.Sections, &Data, Error))
    return false;
  uint8_t Index;
  if (!AlignmentIndex(F.Alignment, &Index)) {
    *Error = "file " + host::GuidText(F.Name) + ": no such data alignment";
    return false;
  }
  size_t HeaderSize = FileHeaderSize(F);
  size_t Total = HeaderSize + Data.size();
  // The short header's 24-bit size must stay below MAX_FFS_SIZE. The large header's size must fit
  // 32 bits.
  if ((!F.Large && Total >= MAX_FFS_SIZE) || Total > 0xFFFFFFFFu) {
    *Error = "file " + host::GuidText(F.Name) + ": too large for its header";
    return false;
  }
  // The large form: the 24-bit size stays zero and ExtendedSize holds it.
  EFI_FFS_FILE_HEADER2 Header = {};
  Header.Name = F.Name;
  Header.Type = F.Type;
  // The alignment index sits in its own bit field above the flag bits.
  Header.Attributes =
      (uint8_t)((F.Large ? FFS_ATTRIB_LARGE_FILE : 0) | (F.Fixed ? FFS_ATTRIB_FIXED : 0) |
                (Index << FFS_ATTRIB_DATA_ALIGNMENT_SHIFT) |
                (F.Checksum ? FFS_ATTRIB_CHECKSUM : 0));
  if (F.Large)
    Header.ExtendedSize = (uint32_t)Total;
  else
    PutSize24(Header.Size, Total);
  // With CHECKSUM set, this is the byte that makes the data sum to 0 modulo 256. Without it, the
  // fixed value is stored.
  Header.IntegrityCheck.Checksum.File =
      F.Checksum ? (uint8_t)(0x100 - Checksum8(Data.data(), Data.size())) : FFS_FIXED_CHECKSUM;
  // The header checksum is computed after every other field is set. State is written afterwards,
  // but HeaderChecksum counts it as zero anyway.
  Header.IntegrityCheck.Checksum.Header = HeaderChecksum(Header, HeaderSize);
  // In an erase-polarity-1 volume, set state bits are stored as zeros.
  Header.State = ErasePolarity ? (uint8_t)~F.State : F.State;
  *Out = RecordBytes(Header, HeaderSize);
  Out->insert(Out->end(), Data.begin(), Data.end());
  return true;
}

// Returns the smallest Bits with 2^Bits >= Value: 1 gives 0, 5 gives 3, 8 gives 3, and 0 gives 0.
uint32_t Log2Ceiling(uint64_t Value) {
  uint32_t Bits = 0;
  while ((1ULL << Bits) < Value)
    ++Bits;
  return Bits;
}

} // namespace

Section Leaf(uint8_t Type, Bytes Data) {
  Section S;
  S.Type = Type;
  S.Data = std::move(Data);
  return S;
}

Section UserInterface(const std::string &Name) {
  return Leaf(EFI_SECTION_USER_INTERFACE, Ucs2(Name));
}

Section Version(uint16_t Build, const std::string &Text) {
  EFI_VERSION_SECTION Fields = {};
  Fields.BuildNumber = Build;
  Bytes Data = FieldsBehindCommonHeader(Fields);
  Bytes Name = Ucs2(Text);
  Data.insert(Data.end(), Name.begin(), Name.end());
  // The body is the BuildNumber field followed by the UCS-2 text.
  return Leaf(EFI_SECTION_VERSION, Data);
}

Section Compressed(std::vector<Section> Children, uint8_t Type) {
  Section S;
  S.Type = EFI_SECTION_COMPRESSION;
  S.Children = std::move(Children);
  // Only EFI_STANDARD_COMPRESSION is compressed. Any other type stores the children's bytes
  // unchanged.
  S.CompressionType = Type;
  return S;
}

Section Guided(const EFI_GUID &Guid, std::vector<Section> Children, uint16_t Attributes) {
  Section S;
  S.Type = EFI_SECTION_GUID_DEFINED;
  S.Children = std::move(Children);
  S.DefinitionGuid = Guid;
  S.GuidedAttributes = Attributes;
  return S;
}

namespace {

bool EncodeSectionsAt(const std::vector<Section> &Sections, size_t Depth, Bytes *Out,
                      std::string *Error);

// A section whose encapsulations enclose it Depth deep.
bool EncodeSectionAt(const Section &S, size_t Depth, Bytes *Out, std::string *Error) {
  Bytes Body;
  // Non-empty Data makes even an encapsulation write those bytes as its body and ignore its
  // children, which lets fixtures build malformed bodies.
  bool Verbatim = !S.Data.empty();
  bool Encapsulation = S.Type == EFI_SECTION_COMPRESSION || S.Type == EFI_SECTION_GUID_DEFINED;
  // Only encapsulations that recurse are counted. Depth is the number of encapsulations already
  // enclosing S.
  if (Encapsulation && !Verbatim && Depth >= kMaxSectionNesting) {
    *Error = "sections nested more than " + std::to_string(kMaxSectionNesting) + " deep";
    return false;
  }
  if (S.Type == EFI_SECTION_COMPRESSION && !Verbatim) {
    Bytes Inner;
    if (!EncodeSectionsAt(S.Children, Depth + 1, &Inner, Error))
      return false;
    // Stored starts as the plain children, so any compression type other than standard keeps them
    // uncompressed.
    Bytes Stored = Inner;
    if (S.CompressionType == EFI_STANDARD_COMPRESSION &&
        !TianoEncode(Inner, TIANO_VERSION_STANDARD, &Stored, Error))
      return false;
    EFI_COMPRESSION_SECTION Fields = {};
    // This is the size of the encoded children before compression, not the stored size.
    Fields.UncompressedLength = (uint32_t)Inner.size();
    Fields.CompressionType = S.CompressionType;
    Body = FieldsBehindCommonHeader(Fields);
    Body.insert(Body.end(), Stored.begin(), Stored.end());
  } else if (S.Type == EFI_SECTION_GUID_DEFINED && !Verbatim) {
    Bytes Inner;
    if (!EncodeSectionsAt(S.Children, Depth + 1, &Inner, Error))
      return false;
    Bytes Stored = Inner;
    // The GUIDs are compared byte by byte. Only the Tiano and LZMA GUIDs transform the children;
    // any other GUID stores them as they are.
    if (std::memcmp(&S.DefinitionGuid, &gTianoCustomDecompressGuid, sizeof(EFI_GUID)) == 0 &&
        !TianoEncode(Inner, TIANO_VERSION_TIANO, &Stored, Error))
      return false;
    if (std::memcmp(&S.DefinitionGuid, &gLzmaCustomDecompressGuid, sizeof(EFI_GUID)) == 0 &&
        !LzmaEncode(Inner, &Stored, Error))
      return false;
    EFI_GUID_DEFINED_SECTION Fields = {};
    Fields.SectionDefinitionGuid = S.DefinitionGuid;
    Fields.Attributes = S.GuidedAttributes;
    // DataOffset: the data follows the whole record, in the form the
    // section's size gives it.
    bool ExtendedForm = TakesExtendedHeader(
        sizeof Fields - sizeof(EFI_COMMON_SECTION_HEADER) + Stored.size(), S.Extended);
    Fields.DataOffset = (uint16_t)(ExtendedForm ? sizeof(EFI_GUID_DEFINED_SECTION2)
                                                : sizeof(EFI_GUID_DEFINED_SECTION));
    Body = FieldsBehindCommonHeader(Fields);
    Body.insert(Body.end(), Stored.begin(), Stored.end());
  } else {
    Body = S.Data;
  }
  Bytes Header;
  // The header comes last because its size depends on the finished body.
  if (!PutSectionHeader(S.Type, Body.size(), S.Extended, &Header, Error))
    return false;
  *Out = Header;
  Out->insert(Out->end(), Body.begin(), Body.end());
  return true;
}

bool EncodeSectionsAt(const std::vector<Section> &Sections, size_t Depth, Bytes *Out,
                      std::string *Error) {
  // Out is emptied first. The first section gets no padding, since AlignUp(0) is 0.
  Out->clear();
  for (const Section &S : Sections) {
    Bytes One;
    if (!EncodeSectionAt(S, Depth, &One, Error))
      return false;
    // Padding bytes are zeros, not erased bytes. After a 13-byte section, the next starts at 16
    // after 3 zero bytes.
    Out->resize(AlignUp(Out->size(), kSectionAlignment), 0);
    Out->insert(Out->end(), One.begin(), One.end());
  }
  return true;
}

} // namespace

bool EncodeSection(const Section &S, Bytes *Out, std::string *Error) {
  return EncodeSectionAt(S, 0, Out, Error);
}

bool EncodeSections(const std::vector<Section> &Sections, Bytes *Out, std::string *Error) {
  return EncodeSectionsAt(Sections, 0, Out, Error);
}

// Lays out the header, the optional extended header and the files, then sizes the block map and
// fills a buffer of the volume's full size, with the header checksum written last.
bool BuildVolume(const Volume &V, Bytes *Out, std::string *Error) {
  const uint8_t Erased = V.ErasePolarity ? 0xFF : 0x00;
  size_t Runs = V.BlockMap.empty() ? 1 : V.BlockMap.size();
  // The fixed header runs up to BlockMap, then one entry per run plus a zero entry that ends the
  // map. An empty BlockMap counts as the one run computed below.
  size_t HeaderLength =
      OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) + (Runs + 1) * sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  size_t Offset = HeaderLength;
  // A named volume's extended header sits right after the header, and the files start at the next
  // 8-byte boundary.
  if (V.Name)
    Offset = AlignUp(HeaderLength + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER), kFileAlignment);

  // The files, each data aligned from the volume's start, a pad file
  // before one whose data would miss its alignment.
  Bytes Body;
  // The volume's alignment exponent is raised to cover the strictest file alignment.
  uint32_t Alignment = V.AlignmentExponent;
  for (const File &F : V.Files) {
    Bytes One;
    // EncodeFile runs first, so F.Alignment is known to be a listed power of two before it is used
    // below.
    if (!EncodeFile(F, V.ErasePolarity, &One, Error))
      return false;
    size_t HeaderSize = FileHeaderSize(F);
    size_t At = Offset + Body.size();
    if (F.Alignment > 1) {
      // A file whose data start is off an 8-byte boundary cannot be reached by padding, since pad
      // files also start and end on such boundaries.
      if ((At + HeaderSize) % kFileAlignment != 0) {
        *Error = "file " + host::GuidText(F.Name) + ": a large file's data cannot be aligned";
        return false;
      }
      if ((At + HeaderSize) % F.Alignment != 0) {
        // The pad file's own header counts: its data makes up the rest.
        size_t Pad = (F.Alignment - (At + sizeof(EFI_FFS_FILE_HEADER) + HeaderSize) % F.Alignment) %
                     F.Alignment;
        File PadFile;
        PadFile.Type = EFI_FV_FILETYPE_FFS_PAD;
        // The pad data is filled with the erased value, and the pad file keeps the default
        // alignment 1, so it needs no padding of its own.
        PadFile.Raw.assign(Pad, Erased);
        Bytes PadBytes;
        if (!EncodeFile(PadFile, V.ErasePolarity, &PadBytes, Error))
          return false;
        Body.insert(Body.end(), PadBytes.begin(), PadBytes.end());
        Body.resize(AlignUp(Offset + Body.size(), kFileAlignment) - Offset, Erased);
      }
      Alignment = std::max(Alignment, Log2Ceiling(F.Alignment));
    }
    Body.insert(Body.end(), One.begin(), One.end());
    // After each file, erased bytes run up to the next 8-byte boundary from the volume's start.
    Body.resize(AlignUp(Offset + Body.size(), kFileAlignment) - Offset, Erased);
  }
  // Used is the count of bytes from the volume's start through the last file's padding.
  uint64_t Used = Offset + Body.size();

  std::vector<EFI_FV_BLOCK_MAP_ENTRY> Map = V.BlockMap;
  uint64_t Size = 0;
  if (Map.empty()) {
    if (V.BlockSize == 0) {
      *Error = "blocks of no bytes";
      return false;
    }
    // Without a given map, one run of BlockSize blocks covers max(Used, MinimumSize). Used 0x1830
    // with blocks of 0x1000 gives 2 blocks, 0x2000 bytes.
    uint64_t Wanted = std::max<uint64_t>(Used, V.MinimumSize);
    uint64_t Blocks = (Wanted + V.BlockSize - 1) / V.BlockSize;
    if (Blocks > 0xFFFFFFFFu) {
      *Error = "too many blocks";
      return false;
    }
    Map.push_back({(uint32_t)Blocks, V.BlockSize});
  }
  // Each run is below 2^64, and the sum is checked run by run, so it cannot
  // wrap.
  for (const EFI_FV_BLOCK_MAP_ENTRY &Run : Map) {
    // NumBlocks and Length are 32-bit, so each product fits 64 bits, and Size was at most
    // kMaxVolumeSize before adding it.
    Size += (uint64_t)Run.NumBlocks * Run.Length;
    if (Size > kMaxVolumeSize) {
      *Error = "a volume of more than " + host::FormatBytes(kMaxVolumeSize) +
               " (the most this builder writes)";
      return false;
    }
  }
  // A caller's BlockMap may describe fewer bytes than the files need.
  if (Size < Used) {
    *Error = "the files do not fit the block map";
    return false;
  }
  if (Alignment > kMaxAlignmentExponent) {
    *Error = "no such volume alignment";
    return false;
  }

  // The image starts as erased bytes, and the header region is zeroed, so header fields set
  // nowhere below stay zero, the map's ending entry included.
  Bytes Image(Size, Erased);
  std::fill(Image.begin(), Image.begin() + HeaderLength, 0);
  const EFI_GUID &FileSystem = V.Ffs3 ? gEfiFirmwareFileSystem3Guid : gEfiFirmwareFileSystem2Guid;
  std::memcpy(Image.data() + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid), &FileSystem,
              sizeof FileSystem);
  Put64(Image, OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength), Size);
  Put32(Image, OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature), EFI_FVH_SIGNATURE);
  uint32_t Attributes = kDefaultAttributes | (V.ErasePolarity ? EFI_FVB2_ERASE_POLARITY : 0) |
                        (V.MemoryMapped ? EFI_FVB2_MEMORY_MAPPED : 0) |
                        (Alignment << EFI_FVB2_ALIGNMENT_SHIFT) |
                        (V.WeakAlignment ? EFI_FVB2_WEAK_ALIGNMENT : 0);
  Put32(Image, OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Attributes), Attributes);
  // HeaderLength covers the header and block map only. The extended header is located by
  // ExtHeaderOffset.
  Put16(Image, OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), (uint16_t)HeaderLength);
  Image[OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Revision)] = EFI_FVH_REVISION;
  std::memcpy(Image.data() + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, BlockMap), Map.data(),
              Map.size() * sizeof(EFI_FV_BLOCK_MAP_ENTRY));
  if (V.Name) {
    Put16(Image, OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset), (uint16_t)HeaderLength);
    // The extended header holds the volume name and its own size, which FileOffsets adds to find
    // the first file.
    EFI_FIRMWARE_VOLUME_EXT_HEADER Ext = {*V.Name, sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)};
    std::memcpy(Image.data() + HeaderLength, &Ext, sizeof Ext);
  }
  std::copy(Body.begin(), Body.end(), Image.begin() + Offset);
  // The checksum is written last because it covers every header field written above.
  FixHeaderChecksum(Image);
  *Out = std::move(Image);
  return true;
}

// Walks the volume the way BuildVolume laid it out. Image must hold at least a volume header.
std::vector<size_t> FileOffsets(const Bytes &Image) {
  EFI_FIRMWARE_VOLUME_HEADER H;
  std::memcpy(&H, Image.data(), sizeof H);
  // The erased value comes from the image's own attributes, so both polarities are walked alike.
  const uint8_t Erased = (H.Attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? 0xFF : 0x00;
  size_t Offset = H.HeaderLength;
  // With an extended header, files start at the 8-byte boundary after it, as BuildVolume placed
  // them.
  if (H.ExtHeaderOffset != 0)
    Offset = AlignUp(H.ExtHeaderOffset +
                         Get32(Image, H.ExtHeaderOffset +
                                          OFFSET_OF(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize)),
                     kFileAlignment);
  std::vector<size_t> Offsets;
  while (Offset + sizeof(EFI_FFS_FILE_HEADER) <= Image.size()) {
    const uint8_t *At = Image.data() + Offset;
    // A file header made entirely of erased bytes marks the start of free space.
    if (std::all_of(At, At + sizeof(EFI_FFS_FILE_HEADER), [&](uint8_t B) { return B == Erased; }))
      break;
    Offsets.push_back(Offset);
    uint32_t Size = IS_FFS_FILE2(At) ? FFS_FILE2_SIZE(At) : FFS_FILE_SIZE(At);
    // A size smaller than a header would not advance the walk, so the walk stops there.
    if (Size < sizeof(EFI_FFS_FILE_HEADER))
      break;
    Offset = AlignUp(Offset + Size, kFileAlignment);
  }
  return Offsets;
}

// The checksum is zeroed first so its old value is not summed. Then 16-bit words up to
// HeaderLength, or up to the image's end, are summed with wraparound. A sum of 0x1234 gives
// 0x10000 - 0x1234 = 0xEDCC, so the words sum to 0; a sum of 0 gives 0.
void FixHeaderChecksum(Bytes &Image) {
  uint16_t Length;
  std::memcpy(&Length, Image.data() + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), 2);
  Put16(Image, OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Checksum), 0);
  uint16_t Sum = 0;
  for (size_t I = 0; I + 1 < Length && I + 1 < Image.size(); I += 2) {
    uint16_t Word;
    std::memcpy(&Word, Image.data() + I, 2);
    Sum = (uint16_t)(Sum + Word);
  }
  Put16(Image, OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Checksum), (uint16_t)(0x10000 - Sum));
}

void FixFileChecksums(Bytes &Image, size_t FileOffset) {
  uint8_t *File = Image.data() + FileOffset;
  size_t HeaderSize =
      IS_FFS_FILE2(File) ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
  // The header is read into a zeroed EFI_FFS_FILE_HEADER2, so a short header leaves ExtendedSize
  // zero, and only HeaderSize bytes are written back.
  EFI_FFS_FILE_HEADER2 Header = {};
  std::memcpy(&Header, File, HeaderSize);
  uint32_t Size = IS_FFS_FILE2(File) ? Header.ExtendedSize : FFS_SIZE24(Header.Size);
  // The data checksum is redone only when the attribute is set and the stated size fits both the
  // header and the image. The header checksum is always redone, after it.
  if ((Header.Attributes & FFS_ATTRIB_CHECKSUM) != 0 && Size >= HeaderSize &&
      FileOffset + Size <= Image.size())
    Header.IntegrityCheck.Checksum.File =
        (uint8_t)(0x100 - Checksum8(File + HeaderSize, Size - HeaderSize));
  Header.IntegrityCheck.Checksum.Header = HeaderChecksum(Header, HeaderSize);
  std::memcpy(File, &Header, HeaderSize);
}

bool LzmaEncode(const Bytes &Data, Bytes *Out, std::string *Error) {
  lzma_options_lzma Options;
  if (lzma_lzma_preset(&Options, LZMA_PRESET_DEFAULT)) {
    *Error = "liblzma has no default preset";
    return false;
  }
  // A dictionary no larger than the data needs (a power of two, as the
  // .lzma format likes it).
  uint32_t Dictionary = 1u << std::max<uint32_t>(12, Log2Ceiling(Data.size()));
  Options.dict_size = std::min(Options.dict_size, Dictionary);
  Options.ext_flags = 0; // no end marker: the header carries the size
  lzma_filter Filters[] = {{LZMA_FILTER_LZMA1EXT, &Options}, {LZMA_VLI_UNKNOWN, nullptr}};
  // The first guess is 1.5 times the data plus 4096 bytes, doubled on each LZMA_BUF_ERROR until
  // the stream fits. Any other failure ends the encoding.
  Bytes Stream(Data.size() + Data.size() / 2 + 4096);
  for (;;) {
    size_t Written = 0;
    lzma_ret Result = lzma_raw_buffer_encode(Filters, nullptr, Data.data(), Data.size(),
                                             Stream.data(), &Written, Stream.size());
    if (Result == LZMA_OK) {
      Stream.resize(Written);
      break;
    }
    if (Result != LZMA_BUF_ERROR) {
      *Error = "liblzma failed to encode (" + std::to_string((int)Result) + ")";
      return false;
    }
    Stream.resize(Stream.size() * 2);
  }
  Out->assign(LZMA_HEADER_SIZE, 0);
  (*Out)[0] = (uint8_t)(Options.lc + 9 * (Options.lp + 5 * Options.pb));
  Put32(*Out, LZMA_HEADER_DICTIONARY_OFFSET, Options.dict_size);
  Put64(*Out, LZMA_HEADER_SIZE_OFFSET, Data.size());
  Out->insert(Out->end(), Stream.begin(), Stream.end());
  return true;
}

bool TianoEncode(const Bytes &Data, uint32_t Version, Bytes *Out, std::string *Error) {
  *Out = tiano::Encode(Data.data(), Data.size(), Version);
  // An empty result from the encoder is taken as failure.
  if (Out->empty()) {
    *Error = "the Tiano encoder found no layout for " + std::to_string(Data.size()) + " bytes";
    return false;
  }
  return true;
}

// Writes opcodes in the order given and adds nothing, so END must be written out. Opcode words are
// compared case-insensitively, and a list that is not a valid program is written as it stands.
bool ParseDepex(const std::string &Text, Bytes *Program, std::string *Error) {
  static const struct {
    const char *Name;
    uint8_t Opcode;
    bool TakesGuid;
  } kOpcodes[] = {{"BEFORE", EFI_DEP_BEFORE, true}, {"AFTER", EFI_DEP_AFTER, true},
                  {"PUSH", EFI_DEP_PUSH, true},     {"AND", EFI_DEP_AND, false},
                  {"OR", EFI_DEP_OR, false},        {"NOT", EFI_DEP_NOT, false},
                  {"TRUE", EFI_DEP_TRUE, false},    {"FALSE", EFI_DEP_FALSE, false},
                  {"END", EFI_DEP_END, false},      {"SOR", EFI_DEP_SOR, false}};
  std::istringstream In(Text);
  std::string Word;
  Program->clear();
  while (In >> Word) {
    std::string Upper = Word;
    for (char &C : Upper)
      C = (char)std::toupper((unsigned char)C);
    auto Op = std::find_if(std::begin(kOpcodes), std::end(kOpcodes),
                           [&](const auto &O) { return Upper == O.Name; });
    if (Op == std::end(kOpcodes)) {
      *Error = "depex: unknown opcode " + Word;
      return false;
    }
    Program->push_back(Op->Opcode);
    if (!Op->TakesGuid)
      continue;
    EFI_GUID Guid;
    // The GUID is the next word of the same stream, so "PUSH" at the end of the text fails here.
    if (!(In >> Word) || !ParseGuidOrName(Word, &Guid)) {
      *Error = "depex: " + std::string(Op->Name) + " needs a GUID";
      return false;
    }
    const uint8_t *G = (const uint8_t *)&Guid;
    // The GUID's bytes are written as the struct lies in memory, as CompileDepex writes them.
    Program->insert(Program->end(), G, G + sizeof Guid);
  }
  return true;
}

} // namespace fvbuild
