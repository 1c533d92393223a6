// Checks of volume, file and section headers read from outside bytes.
#include "core/FwVolFormat.h"

#include "lib/support/Memory.h"
#include "lib/support/SafeInt.h"

namespace {

constexpr UINT32 kBlockMapOffset = OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);
constexpr UINT32 kExtHeaderMinSize = sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER);

} // namespace

BOOLEAN CheckVolumeHeader(const EFI_FIRMWARE_VOLUME_HEADER *Fixed, UINT64 Available) {
  if (Fixed->Signature != EFI_FVH_SIGNATURE)
    return FALSE;
  // The header must hold one run and the end pair and lie inside the
  // volume; the volume inside what the caller has.
  if (Fixed->HeaderLength < FV_MIN_HEADER_LENGTH || Fixed->HeaderLength > Fixed->FvLength)
    return FALSE;
  return Fixed->FvLength <= Available ? TRUE : FALSE;
}

BOOLEAN CheckVolumeBlockMap(const EFI_FIRMWARE_VOLUME_HEADER *Fixed, const UINT8 *Header,
                            UINT64 *NumBlocks) {
  UINT64 Blocks = 0;
  UINT64 Total = 0;
  // Only whole pairs inside HeaderLength are read: a map without its end
  // inside the header would send every reader of it past the header.
  for (UINT32 Offset = kBlockMapOffset;
       Fixed->HeaderLength - Offset >= sizeof(EFI_FV_BLOCK_MAP_ENTRY);
       Offset += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    EFI_FV_BLOCK_MAP_ENTRY Run;
    CopyMem(&Run, Header + Offset, sizeof Run);
    if (Run.NumBlocks == 0) {
      // Blocks beyond FvLength would be read past the volume; blocks that
      // stop short of it would leave files unread.
      if (Total != Fixed->FvLength || Blocks == 0)
        return FALSE;
      *NumBlocks = Blocks;
      return TRUE;
    }
    // A block of no bytes cannot be read, and any number of them would
    // satisfy the sum.
    UINT64 RunBytes;
    if (Run.Length == 0 || !SafeMul((UINT64)Run.NumBlocks, (UINT64)Run.Length, &RunBytes) ||
        !SafeAdd(Total, RunBytes, &Total) || !SafeAdd(Blocks, (UINT64)Run.NumBlocks, &Blocks))
      return FALSE;
  }
  return FALSE;
}

BOOLEAN CheckVolumeExtHeader(const EFI_FIRMWARE_VOLUME_HEADER *Fixed, const UINT8 *Volume) {
  UINT64 Offset = Fixed->ExtHeaderOffset;
  if (Offset == 0)
    return TRUE;
  // FvName and ExtHeaderSize must be inside the volume before they are
  // read; the extended header must lie in the file area, where the files
  // are looked for behind it.
  if (Offset < Fixed->HeaderLength || Offset > Fixed->FvLength ||
      Fixed->FvLength - Offset < kExtHeaderMinSize)
    return FALSE;
  EFI_FIRMWARE_VOLUME_EXT_HEADER Ext;
  CopyMem(&Ext, Volume + Offset, sizeof Ext);
  return Ext.ExtHeaderSize >= kExtHeaderMinSize && Ext.ExtHeaderSize <= Fixed->FvLength - Offset
             ? TRUE
             : FALSE;
}

UINT16 VolumeHeaderSum(const UINT8 *Header, UINT16 HeaderLength) {
  UINT16 Sum = 0;
  for (UINT32 I = 0; I + 1 < HeaderLength; I += 2)
    Sum = (UINT16)(Sum + ReadUnaligned16(Header + I));
  return Sum;
}

UINT64 VolumeAlignment(UINT32 Attributes) {
  if ((Attributes & EFI_FVB2_WEAK_ALIGNMENT) != 0)
    return 1;
  UINT64 Alignment = 1ULL << ((Attributes & EFI_FVB2_ALIGNMENT) >> EFI_FVB2_ALIGNMENT_SHIFT);
  return Alignment < 8 ? 8 : Alignment;
}

BOOLEAN ReadFileHeader(const UINT8 *File, UINT64 Remaining, EFI_FFS_FILE_HEADER2 *Header) {
  if (Remaining < sizeof(EFI_FFS_FILE_HEADER))
    return FALSE;
  ZeroMem(Header, sizeof *Header);
  CopyMem(Header, File, sizeof(EFI_FFS_FILE_HEADER));
  // A large file's size lies behind the common 24 bytes: it must be there
  // before it is read.
  if ((Header->Attributes & FFS_ATTRIB_LARGE_FILE) == 0)
    return TRUE;
  if (Remaining < sizeof(EFI_FFS_FILE_HEADER2))
    return FALSE;
  CopyMem(Header, File, sizeof(EFI_FFS_FILE_HEADER2));
  return TRUE;
}

UINT8 FileState(const EFI_FFS_FILE_HEADER2 *Header, BOOLEAN ErasePolarity) {
  UINT8 Bits = ErasePolarity ? (UINT8)~Header->State : Header->State;
  for (UINT8 Bit = 0x80; Bit != 0; Bit >>= 1) {
    if ((Bits & Bit) != 0)
      return Bit;
  }
  return 0;
}

UINT32 FileHeaderSize(const EFI_FFS_FILE_HEADER2 *Header) {
  return (Header->Attributes & FFS_ATTRIB_LARGE_FILE) != 0 ? sizeof(EFI_FFS_FILE_HEADER2)
                                                           : sizeof(EFI_FFS_FILE_HEADER);
}

UINT32 FileSize(const EFI_FFS_FILE_HEADER2 *Header) {
  return (Header->Attributes & FFS_ATTRIB_LARGE_FILE) != 0 ? Header->ExtendedSize
                                                           : FFS_SIZE24(Header->Size);
}

BOOLEAN FileHeaderChecksumOk(const EFI_FFS_FILE_HEADER2 *Header) {
  const UINT8 *Bytes = (const UINT8 *)Header;
  UINT8 Sum = 0;
  for (UINT32 I = 0; I < FileHeaderSize(Header); ++I)
    Sum = (UINT8)(Sum + Bytes[I]);
  return (UINT8)(Sum - Header->State) == Header->IntegrityCheck.Checksum.File ? TRUE : FALSE;
}

UINT8 FileDataChecksum(const EFI_FFS_FILE_HEADER2 *Header, const UINT8 *Data, UINT32 DataSize) {
  if ((Header->Attributes & FFS_ATTRIB_CHECKSUM) == 0)
    return FFS_FIXED_CHECKSUM;
  UINT8 Sum = 0;
  for (UINT32 I = 0; I < DataSize; ++I)
    Sum = (UINT8)(Sum + Data[I]);
  return (UINT8)(0x100 - Sum);
}

UINT32 FileAlignmentExponent(const EFI_FFS_FILE_HEADER2 *Header) {
  return FfsDataAlignmentExponents[(Header->Attributes & FFS_ATTRIB_DATA_ALIGNMENT) >>
                                   FFS_ATTRIB_DATA_ALIGNMENT_SHIFT];
}

BOOLEAN ReadSectionHeader(const UINT8 *Stream, UINT64 Length, UINT64 Offset,
                          SectionHeaderInfo *Info) {
  // The common header first, then the extended size behind it, each only
  // once it is known to lie inside the stream.
  if (Offset > Length || Length - Offset < sizeof(EFI_COMMON_SECTION_HEADER))
    return FALSE;
  const UINT8 *Header = Stream + Offset;
  Info->Type = Header[3];
  Info->Size = FFS_SIZE24(Header);
  Info->Extended = Info->Size == FFS_EXTENDED_SIZE_MARK ? TRUE : FALSE;
  Info->HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
  if (Info->Extended) {
    if (Length - Offset < sizeof(EFI_COMMON_SECTION_HEADER2))
      return FALSE;
    Info->HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER2);
    Info->Size = ReadUnaligned32(Header + OFFSET_OF(EFI_COMMON_SECTION_HEADER2, ExtendedSize));
  }
  // A section shorter than its header would never move the walk on; one
  // longer than what remains would be read past the stream.
  return Info->Size >= Info->HeaderSize && Info->Size <= Length - Offset ? TRUE : FALSE;
}

UINT32 SectionTypeHeaderSize(UINT8 Type) {
  switch (Type) {
  case EFI_SECTION_COMPRESSION:
    return sizeof(EFI_COMPRESSION_SECTION) - sizeof(EFI_COMMON_SECTION_HEADER);
  case EFI_SECTION_GUID_DEFINED:
    return sizeof(EFI_GUID_DEFINED_SECTION) - sizeof(EFI_COMMON_SECTION_HEADER);
  default:
    return 0;
  }
}

BOOLEAN ReadGuidedSection(const UINT8 *Section, UINT32 Size, GuidedSectionInfo *Info) {
  UINT32 Common =
      IS_SECTION2(Section) ? sizeof(EFI_COMMON_SECTION_HEADER2) : sizeof(EFI_COMMON_SECTION_HEADER);
  UINT32 Fixed = Common + SectionTypeHeaderSize(EFI_SECTION_GUID_DEFINED);
  if (Size < Fixed)
    return FALSE;
  CopyMem(&Info->DefinitionGuid, Section + Common, sizeof(EFI_GUID));
  Info->DataOffset = ReadUnaligned16(Section + Common + sizeof(EFI_GUID));
  Info->Attributes = ReadUnaligned16(Section + Common + sizeof(EFI_GUID) + sizeof(UINT16));
  // The data lies behind the fixed header and inside the section.
  return Info->DataOffset >= Fixed && Info->DataOffset <= Size ? TRUE : FALSE;
}

void GuidedSectionGuid(const VOID *Section, EFI_GUID *Guid) {
  UINT32 Common =
      IS_SECTION2(Section) ? sizeof(EFI_COMMON_SECTION_HEADER2) : sizeof(EFI_COMMON_SECTION_HEADER);
  CopyMem(Guid, (const UINT8 *)Section + Common, sizeof(EFI_GUID));
}

BOOLEAN GuidedSectionPayload(const VOID *Section, const EFI_GUID *Guid, UINT32 MinimumSize,
                             const UINT8 **Payload, UINT32 *PayloadSize, UINT16 *Attributes) {
  SectionHeaderInfo Info;
  GuidedSectionInfo Guided;
  if (Section == nullptr || !ReadSectionHeader((const UINT8 *)Section, MAX_UINT64, 0, &Info) ||
      !ReadGuidedSection((const UINT8 *)Section, Info.Size, &Guided) ||
      !CompareGuid(&Guided.DefinitionGuid, Guid) || Info.Size - Guided.DataOffset < MinimumSize)
    return FALSE;
  *Payload = (const UINT8 *)Section + Guided.DataOffset;
  *PayloadSize = Info.Size - Guided.DataOffset;
  *Attributes = Guided.Attributes;
  return TRUE;
}
