// Firmware file system: the header of each file in a volume, the sections
// inside a file, and the dependency-expression opcodes of the depex
// sections. Sizes are 24-bit little-endian byte triplets; the large forms
// (the "2" headers) put 0xFFFFFF there and carry the real size after the
// common header.
//
//   const EFI_COMMON_SECTION_HEADER *S = ...;
//   UINT32 Size = IS_SECTION2(S) ? SECTION2_SIZE(S) : SECTION_SIZE(S);
//   UINT32 HeaderSize = IS_SECTION2(S) ? sizeof(EFI_COMMON_SECTION_HEADER2)
//                                      : sizeof(EFI_COMMON_SECTION_HEADER);
//   // check Size >= HeaderSize and Size <= what remains before using it
//
// The section records are packed: a compression section's data begins right
// after its 9-byte header, and sections start at any 4-byte boundary.
#pragma once
#include "uefi/PiFirmwareVolume.h"

// ---- File header ----------------------------------------------------------------

typedef UINT8 EFI_FFS_FILE_ATTRIBUTES;
typedef UINT8 EFI_FFS_FILE_STATE;

// Header: makes the UINT8 sum of the header zero, with State and
// IntegrityCheck.File taken as zero. File: the same over the file data when
// FFS_ATTRIB_CHECKSUM is set, else FFS_FIXED_CHECKSUM.
typedef union {
  struct {
    UINT8 Header;
    UINT8 File;
  } Checksum;
  UINT16 Checksum16;
} EFI_FFS_INTEGRITY_CHECK;
static_assert(sizeof(EFI_FFS_INTEGRITY_CHECK) == 2);

#define FFS_FIXED_CHECKSUM 0xAA

typedef struct {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  UINT8 Size[3]; // whole file, header included
  EFI_FFS_FILE_STATE State;
} EFI_FFS_FILE_HEADER;
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);
static_assert(OFFSET_OF(EFI_FFS_FILE_HEADER, IntegrityCheck) == 16);
static_assert(OFFSET_OF(EFI_FFS_FILE_HEADER, Type) == 18);
static_assert(OFFSET_OF(EFI_FFS_FILE_HEADER, Attributes) == 19);
static_assert(OFFSET_OF(EFI_FFS_FILE_HEADER, Size) == 20);
static_assert(OFFSET_OF(EFI_FFS_FILE_HEADER, State) == 23);

// FFS_ATTRIB_LARGE_FILE set: Size is zero and ExtendedSize holds the size.
typedef struct {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  UINT8 Size[3];
  EFI_FFS_FILE_STATE State;
  UINT32 ExtendedSize;
} EFI_FFS_FILE_HEADER2;
static_assert(sizeof(EFI_FFS_FILE_HEADER2) == 28);
static_assert(OFFSET_OF(EFI_FFS_FILE_HEADER2, ExtendedSize) == 24);

// A file without FFS_ATTRIB_LARGE_FILE is smaller than this: its size
// fits in the 24-bit Size.
#define MAX_FFS_SIZE 0x1000000U
#define MAX_SECTION_SIZE 0x1000000U

// File types.
#define EFI_FV_FILETYPE_ALL 0x00
#define EFI_FV_FILETYPE_RAW 0x01
#define EFI_FV_FILETYPE_FREEFORM 0x02
#define EFI_FV_FILETYPE_SECURITY_CORE 0x03
#define EFI_FV_FILETYPE_PEI_CORE 0x04
#define EFI_FV_FILETYPE_DXE_CORE 0x05
#define EFI_FV_FILETYPE_PEIM 0x06
#define EFI_FV_FILETYPE_DRIVER 0x07
#define EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER 0x08
#define EFI_FV_FILETYPE_APPLICATION 0x09
#define EFI_FV_FILETYPE_MM 0x0A
#define EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE 0x0B
#define EFI_FV_FILETYPE_COMBINED_MM_DXE 0x0C
#define EFI_FV_FILETYPE_MM_CORE 0x0D
#define EFI_FV_FILETYPE_MM_STANDALONE 0x0E
#define EFI_FV_FILETYPE_MM_CORE_STANDALONE 0x0F
#define EFI_FV_FILETYPE_SMM EFI_FV_FILETYPE_MM
#define EFI_FV_FILETYPE_COMBINED_SMM_DXE EFI_FV_FILETYPE_COMBINED_MM_DXE
#define EFI_FV_FILETYPE_SMM_CORE EFI_FV_FILETYPE_MM_CORE
#define EFI_FV_FILETYPE_OEM_MIN 0xC0
#define EFI_FV_FILETYPE_OEM_MAX 0xDF
#define EFI_FV_FILETYPE_DEBUG_MIN 0xE0
#define EFI_FV_FILETYPE_DEBUG_MAX 0xEF
#define EFI_FV_FILETYPE_FFS_MIN 0xF0
#define EFI_FV_FILETYPE_FFS_MAX 0xFF
#define EFI_FV_FILETYPE_FFS_PAD 0xF0

// File attributes (the header byte). The data alignment is a 3-bit index
// in bits 3-5, extended by DATA_ALIGNMENT_2 to the larger alignments.
#define FFS_ATTRIB_LARGE_FILE 0x01
#define FFS_ATTRIB_DATA_ALIGNMENT_2 0x02
#define FFS_ATTRIB_FIXED 0x04
#define FFS_ATTRIB_DATA_ALIGNMENT 0x38
#define FFS_ATTRIB_CHECKSUM 0x40

// Data alignment index I aligns the file's data to
// 2^FfsDataAlignmentExponents[I] bytes:
//
//   UINT8 Index = (Attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> FFS_ATTRIB_DATA_ALIGNMENT_SHIFT;
//   UINT64 Alignment = 1ULL << FfsDataAlignmentExponents[Index];
#define FFS_ATTRIB_DATA_ALIGNMENT_SHIFT 3
#define FFS_DATA_ALIGNMENT_COUNT 8
inline constexpr UINT8 FfsDataAlignmentExponents[FFS_DATA_ALIGNMENT_COUNT] = {0,  4,  7,  9,
                                                                              10, 12, 15, 16};
static_assert(FFS_ATTRIB_DATA_ALIGNMENT >> FFS_ATTRIB_DATA_ALIGNMENT_SHIFT ==
              FFS_DATA_ALIGNMENT_COUNT - 1);

// File state bits. They are set in this order as a file is written, and
// the highest one set says what the file is; with erase polarity 1 they are
// stored inverted (written by clearing).
#define EFI_FILE_HEADER_CONSTRUCTION 0x01
#define EFI_FILE_HEADER_VALID 0x02
#define EFI_FILE_DATA_VALID 0x04
#define EFI_FILE_MARKED_FOR_UPDATE 0x08
#define EFI_FILE_DELETED 0x10
#define EFI_FILE_HEADER_INVALID 0x20
#define EFI_FILE_ALL_STATE_BITS                                                                    \
  (EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID |                    \
   EFI_FILE_MARKED_FOR_UPDATE | EFI_FILE_DELETED | EFI_FILE_HEADER_INVALID)

// ---- 24-bit sizes -----------------------------------------------------------------

// Read byte by byte: the records may sit at any alignment in a volume image.
#define FFS_SIZE24(Bytes)                                                                          \
  ((UINT32)(Bytes)[0] | ((UINT32)(Bytes)[1] << 8) | ((UINT32)(Bytes)[2] << 16))

#define IS_FFS_FILE2(FileHeader)                                                                   \
  ((((const EFI_FFS_FILE_HEADER *)(FileHeader))->Attributes & FFS_ATTRIB_LARGE_FILE) != 0)
#define FFS_FILE_SIZE(FileHeader) FFS_SIZE24(((const EFI_FFS_FILE_HEADER *)(FileHeader))->Size)
#define FFS_FILE2_SIZE(FileHeader) (((const EFI_FFS_FILE_HEADER2 *)(FileHeader))->ExtendedSize)

// The 24-bit size of a section in the extended form: the size itself
// follows the common header, in ExtendedSize. A section of the common form
// is therefore smaller than this.
#define FFS_EXTENDED_SIZE_MARK 0x00FFFFFFU

#define IS_SECTION2(SectionHeader) (SECTION_SIZE(SectionHeader) == FFS_EXTENDED_SIZE_MARK)
#define SECTION_SIZE(SectionHeader)                                                                \
  FFS_SIZE24(((const EFI_COMMON_SECTION_HEADER *)(SectionHeader))->Size)
#define SECTION2_SIZE(SectionHeader)                                                               \
  (((const EFI_COMMON_SECTION_HEADER2 *)(SectionHeader))->ExtendedSize)

// ---- Sections ---------------------------------------------------------------------

#define EFI_SECTION_ALL 0x00
// Encapsulation sections: they hold other sections.
#define EFI_SECTION_COMPRESSION 0x01
#define EFI_SECTION_GUID_DEFINED 0x02
#define EFI_SECTION_DISPOSABLE 0x03
// Leaf sections.
#define EFI_SECTION_PE32 0x10
#define EFI_SECTION_PIC 0x11
#define EFI_SECTION_TE 0x12
#define EFI_SECTION_DXE_DEPEX 0x13
#define EFI_SECTION_VERSION 0x14
#define EFI_SECTION_USER_INTERFACE 0x15
#define EFI_SECTION_COMPATIBILITY16 0x16
#define EFI_SECTION_FIRMWARE_VOLUME_IMAGE 0x17
#define EFI_SECTION_FREEFORM_SUBTYPE_GUID 0x18
#define EFI_SECTION_RAW 0x19
#define EFI_SECTION_PEI_DEPEX 0x1B
#define EFI_SECTION_MM_DEPEX 0x1C
#define EFI_SECTION_SMM_DEPEX EFI_SECTION_MM_DEPEX

#define EFI_NOT_COMPRESSED 0x00
#define EFI_STANDARD_COMPRESSION 0x01

#define EFI_GUIDED_SECTION_PROCESSING_REQUIRED 0x01
#define EFI_GUIDED_SECTION_AUTH_STATUS_VALID 0x02

// Authentication status of extracted data, as the section extraction and
// the firmware-volume protocols report it.
#define EFI_AUTH_STATUS_PLATFORM_OVERRIDE 0x01
#define EFI_AUTH_STATUS_IMAGE_SIGNED 0x02
#define EFI_AUTH_STATUS_NOT_TESTED 0x04
#define EFI_AUTH_STATUS_TEST_FAILED 0x08
#define EFI_AUTH_STATUS_ALL 0x0F

#pragma pack(push, 1)

typedef struct {
  UINT8 Size[3]; // whole section, header included
  EFI_SECTION_TYPE Type;
} EFI_COMMON_SECTION_HEADER;

// Size is 0xFFFFFF; ExtendedSize holds the size.
typedef struct {
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
  UINT32 ExtendedSize;
} EFI_COMMON_SECTION_HEADER2;

// The compressed stream follows; UncompressedLength is the size of the
// sections it decompresses to.
typedef struct {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  UINT32 UncompressedLength;
  UINT8 CompressionType;
} EFI_COMPRESSION_SECTION;

typedef struct {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
  UINT32 UncompressedLength;
  UINT8 CompressionType;
} EFI_COMPRESSION_SECTION2;

// The data that the extraction handler named by SectionDefinitionGuid
// processes starts DataOffset bytes from the section start; the bytes
// between the header and DataOffset belong to that handler.
typedef struct {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  EFI_GUID SectionDefinitionGuid;
  UINT16 DataOffset;
  UINT16 Attributes;
} EFI_GUID_DEFINED_SECTION;

typedef struct {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
  EFI_GUID SectionDefinitionGuid;
  UINT16 DataOffset;
  UINT16 Attributes;
} EFI_GUID_DEFINED_SECTION2;

// A NUL-terminated CHAR16 version string follows.
typedef struct {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  UINT16 BuildNumber;
} EFI_VERSION_SECTION;

typedef struct {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
  UINT16 BuildNumber;
} EFI_VERSION_SECTION2;

// The file's NUL-terminated CHAR16 name follows the header.
typedef struct {
  EFI_COMMON_SECTION_HEADER CommonHeader;
} EFI_USER_INTERFACE_SECTION;

typedef struct {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  EFI_GUID SubTypeGuid;
} EFI_FREEFORM_SUBTYPE_GUID_SECTION;

typedef struct {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
  EFI_GUID SubTypeGuid;
} EFI_FREEFORM_SUBTYPE_GUID_SECTION2;

#pragma pack(pop)

// Leaf sections whose header is the common one alone.
typedef EFI_COMMON_SECTION_HEADER EFI_PE32_SECTION;
typedef EFI_COMMON_SECTION_HEADER EFI_PIC_SECTION;
typedef EFI_COMMON_SECTION_HEADER EFI_TE_SECTION;
typedef EFI_COMMON_SECTION_HEADER EFI_DXE_DEPEX_SECTION;
typedef EFI_COMMON_SECTION_HEADER EFI_PEI_DEPEX_SECTION;
typedef EFI_COMMON_SECTION_HEADER EFI_MM_DEPEX_SECTION;
typedef EFI_COMMON_SECTION_HEADER EFI_RAW_SECTION;
typedef EFI_COMMON_SECTION_HEADER EFI_FIRMWARE_VOLUME_IMAGE_SECTION;
typedef EFI_COMMON_SECTION_HEADER EFI_COMPATIBILITY16_SECTION;
typedef EFI_COMMON_SECTION_HEADER EFI_DISPOSABLE_SECTION;

static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);
static_assert(OFFSET_OF(EFI_COMMON_SECTION_HEADER, Type) == 3);
static_assert(sizeof(EFI_COMMON_SECTION_HEADER2) == 8);
static_assert(OFFSET_OF(EFI_COMMON_SECTION_HEADER2, ExtendedSize) == 4);
static_assert(sizeof(EFI_COMPRESSION_SECTION) == 9);
static_assert(OFFSET_OF(EFI_COMPRESSION_SECTION, UncompressedLength) == 4);
static_assert(OFFSET_OF(EFI_COMPRESSION_SECTION, CompressionType) == 8);
static_assert(sizeof(EFI_COMPRESSION_SECTION2) == 13);
static_assert(OFFSET_OF(EFI_COMPRESSION_SECTION2, CompressionType) == 12);
static_assert(sizeof(EFI_GUID_DEFINED_SECTION) == 24);
static_assert(OFFSET_OF(EFI_GUID_DEFINED_SECTION, SectionDefinitionGuid) == 4);
static_assert(OFFSET_OF(EFI_GUID_DEFINED_SECTION, DataOffset) == 20);
static_assert(OFFSET_OF(EFI_GUID_DEFINED_SECTION, Attributes) == 22);
static_assert(sizeof(EFI_GUID_DEFINED_SECTION2) == 28);
static_assert(OFFSET_OF(EFI_GUID_DEFINED_SECTION2, DataOffset) == 24);
static_assert(sizeof(EFI_VERSION_SECTION) == 6);
static_assert(sizeof(EFI_VERSION_SECTION2) == 10);
static_assert(sizeof(EFI_USER_INTERFACE_SECTION) == 4);
static_assert(sizeof(EFI_FREEFORM_SUBTYPE_GUID_SECTION) == 20);
static_assert(sizeof(EFI_FREEFORM_SUBTYPE_GUID_SECTION2) == 24);

// ---- Dependency expressions ---------------------------------------------------------

// A depex is a stack program: PUSH, BEFORE and AFTER take a 16-byte GUID
// operand; the others none. BEFORE/AFTER (alone) and SOR (first) only
// schedule; END ends the program.
#define EFI_DEP_BEFORE 0x00
#define EFI_DEP_AFTER 0x01
#define EFI_DEP_PUSH 0x02
#define EFI_DEP_AND 0x03
#define EFI_DEP_OR 0x04
#define EFI_DEP_NOT 0x05
#define EFI_DEP_TRUE 0x06
#define EFI_DEP_FALSE 0x07
#define EFI_DEP_END 0x08
#define EFI_DEP_SOR 0x09
