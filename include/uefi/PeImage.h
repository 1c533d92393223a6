// PE/COFF and TE image headers: what the image loader reads to place,
// relocate and start an image, and what the debug-image records point at.
// Every field comes from the image file, so callers check offsets and
// counts against the image size before following them.
//
//   DOS header ("MZ") --e_lfanew--> "PE\0\0", COFF file header, optional
//   header (PE32 0x10B or PE32+ 0x20B) with NumberOfRvaAndSizes data
//   directories, then NumberOfSections section headers.
//   TE: a 40-byte header ("VZ") replaces all of that; StrippedSize bytes of
//   the original headers are gone, so TE file offsets are RVAs minus
//   (StrippedSize - sizeof(EFI_TE_IMAGE_HEADER)).
#pragma once
#include "uefi/UefiBaseType.h"

#define EFI_IMAGE_DOS_SIGNATURE SIGNATURE_16('M', 'Z')
#define EFI_IMAGE_NT_SIGNATURE SIGNATURE_32('P', 'E', 0, 0)
#define EFI_TE_IMAGE_HEADER_SIGNATURE SIGNATURE_16('V', 'Z')

// ---- Machine types ----------------------------------------------------------------

#define IMAGE_FILE_MACHINE_I386 0x014C
#define IMAGE_FILE_MACHINE_IA64 0x0200
#define IMAGE_FILE_MACHINE_EBC 0x0EBC
#define IMAGE_FILE_MACHINE_X64 0x8664
#define IMAGE_FILE_MACHINE_ARMTHUMB_MIXED 0x01C2
#define IMAGE_FILE_MACHINE_ARM64 0xAA64
#define IMAGE_FILE_MACHINE_RISCV32 0x5032
#define IMAGE_FILE_MACHINE_RISCV64 0x5064
#define IMAGE_FILE_MACHINE_RISCV128 0x5128
#define IMAGE_FILE_MACHINE_LOONGARCH32 0x6232
#define IMAGE_FILE_MACHINE_LOONGARCH64 0x6264

#define EFI_IMAGE_MACHINE_IA32 IMAGE_FILE_MACHINE_I386
#define EFI_IMAGE_MACHINE_IA64 IMAGE_FILE_MACHINE_IA64
#define EFI_IMAGE_MACHINE_EBC IMAGE_FILE_MACHINE_EBC
#define EFI_IMAGE_MACHINE_X64 IMAGE_FILE_MACHINE_X64
#define EFI_IMAGE_MACHINE_ARMTHUMB_MIXED IMAGE_FILE_MACHINE_ARMTHUMB_MIXED
#define EFI_IMAGE_MACHINE_AARCH64 IMAGE_FILE_MACHINE_ARM64
#define EFI_IMAGE_MACHINE_RISCV64 IMAGE_FILE_MACHINE_RISCV64

// ---- DOS header ---------------------------------------------------------------------

typedef struct {
  UINT16 e_magic; // EFI_IMAGE_DOS_SIGNATURE
  UINT16 e_cblp;
  UINT16 e_cp;
  UINT16 e_crlc;
  UINT16 e_cparhdr;
  UINT16 e_minalloc;
  UINT16 e_maxalloc;
  UINT16 e_ss;
  UINT16 e_sp;
  UINT16 e_csum;
  UINT16 e_ip;
  UINT16 e_cs;
  UINT16 e_lfarlc;
  UINT16 e_ovno;
  UINT16 e_res[4];
  UINT16 e_oemid;
  UINT16 e_oeminfo;
  UINT16 e_res2[10];
  UINT32 e_lfanew; // file offset of the PE signature
} EFI_IMAGE_DOS_HEADER;
static_assert(sizeof(EFI_IMAGE_DOS_HEADER) == 64);
static_assert(OFFSET_OF(EFI_IMAGE_DOS_HEADER, e_lfanew) == 0x3C);

// ---- COFF file header ---------------------------------------------------------------

typedef struct {
  UINT16 Machine;
  UINT16 NumberOfSections;
  UINT32 TimeDateStamp;
  UINT32 PointerToSymbolTable;
  UINT32 NumberOfSymbols;
  UINT16 SizeOfOptionalHeader;
  UINT16 Characteristics;
} EFI_IMAGE_FILE_HEADER;
static_assert(sizeof(EFI_IMAGE_FILE_HEADER) == 20);
static_assert(OFFSET_OF(EFI_IMAGE_FILE_HEADER, TimeDateStamp) == 4);
static_assert(OFFSET_OF(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader) == 16);
static_assert(OFFSET_OF(EFI_IMAGE_FILE_HEADER, Characteristics) == 18);

#define EFI_IMAGE_SIZEOF_FILE_HEADER 20

// Characteristics.
#define EFI_IMAGE_FILE_RELOCS_STRIPPED 0x0001
#define EFI_IMAGE_FILE_EXECUTABLE_IMAGE 0x0002
#define EFI_IMAGE_FILE_LINE_NUMS_STRIPPED 0x0004
#define EFI_IMAGE_FILE_LOCAL_SYMS_STRIPPED 0x0008
#define EFI_IMAGE_FILE_LARGE_ADDRESS_AWARE 0x0020
#define EFI_IMAGE_FILE_BYTES_REVERSED_LO 0x0080
#define EFI_IMAGE_FILE_32BIT_MACHINE 0x0100
#define EFI_IMAGE_FILE_DEBUG_STRIPPED 0x0200
#define EFI_IMAGE_FILE_REMOVABLE_RUN_FROM_SWAP 0x0400
#define EFI_IMAGE_FILE_NET_RUN_FROM_SWAP 0x0800
#define EFI_IMAGE_FILE_SYSTEM 0x1000
#define EFI_IMAGE_FILE_DLL 0x2000
#define EFI_IMAGE_FILE_UP_SYSTEM_ONLY 0x4000
#define EFI_IMAGE_FILE_BYTES_REVERSED_HI 0x8000

// ---- Optional headers ---------------------------------------------------------------

typedef struct {
  UINT32 VirtualAddress; // RVA
  UINT32 Size;
} EFI_IMAGE_DATA_DIRECTORY;
static_assert(sizeof(EFI_IMAGE_DATA_DIRECTORY) == 8);

#define EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES 16
#define EFI_IMAGE_DIRECTORY_ENTRY_EXPORT 0
#define EFI_IMAGE_DIRECTORY_ENTRY_IMPORT 1
#define EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE 2
#define EFI_IMAGE_DIRECTORY_ENTRY_EXCEPTION 3
// The one directory whose VirtualAddress is a file offset, not an RVA.
#define EFI_IMAGE_DIRECTORY_ENTRY_SECURITY 4
#define EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC 5
#define EFI_IMAGE_DIRECTORY_ENTRY_DEBUG 6
#define EFI_IMAGE_DIRECTORY_ENTRY_ARCHITECTURE 7
#define EFI_IMAGE_DIRECTORY_ENTRY_GLOBALPTR 8
#define EFI_IMAGE_DIRECTORY_ENTRY_TLS 9
#define EFI_IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG 10
#define EFI_IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT 11
#define EFI_IMAGE_DIRECTORY_ENTRY_IAT 12
#define EFI_IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT 13
#define EFI_IMAGE_DIRECTORY_ENTRY_COM_DESCRIPTOR 14

#define EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC 0x010B
#define EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC 0x020B

typedef struct {
  UINT16 Magic; // EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT32 BaseOfData;
  UINT32 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT32 SizeOfStackReserve;
  UINT32 SizeOfStackCommit;
  UINT32 SizeOfHeapReserve;
  UINT32 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
} EFI_IMAGE_OPTIONAL_HEADER32;
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER32) == 224);
static_assert(OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint) == 16);
static_assert(OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, ImageBase) == 28);
static_assert(OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, SectionAlignment) == 32);
static_assert(OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfImage) == 56);
static_assert(OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfHeaders) == 60);
static_assert(OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, Subsystem) == 68);
static_assert(OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes) == 92);
static_assert(OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory) == 96);

typedef struct {
  UINT16 Magic; // EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT64 SizeOfStackReserve;
  UINT64 SizeOfStackCommit;
  UINT64 SizeOfHeapReserve;
  UINT64 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
} EFI_IMAGE_OPTIONAL_HEADER64;
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER64) == 240);
static_assert(OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, AddressOfEntryPoint) == 16);
static_assert(OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase) == 24);
static_assert(OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, SectionAlignment) == 32);
static_assert(OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfImage) == 56);
static_assert(OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfHeaders) == 60);
static_assert(OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, Subsystem) == 68);
static_assert(OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfStackReserve) == 72);
static_assert(OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes) == 108);
static_assert(OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) == 112);

typedef struct {
  UINT32 Signature; // EFI_IMAGE_NT_SIGNATURE
  EFI_IMAGE_FILE_HEADER FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER32 OptionalHeader;
} EFI_IMAGE_NT_HEADERS32;
static_assert(sizeof(EFI_IMAGE_NT_HEADERS32) == 248);
static_assert(OFFSET_OF(EFI_IMAGE_NT_HEADERS32, OptionalHeader) == 24);

typedef struct {
  UINT32 Signature; // EFI_IMAGE_NT_SIGNATURE
  EFI_IMAGE_FILE_HEADER FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER64 OptionalHeader;
} EFI_IMAGE_NT_HEADERS64;
static_assert(sizeof(EFI_IMAGE_NT_HEADERS64) == 264);
static_assert(OFFSET_OF(EFI_IMAGE_NT_HEADERS64, OptionalHeader) == 24);

// Subsystem.
#define EFI_IMAGE_SUBSYSTEM_UNKNOWN 0
#define EFI_IMAGE_SUBSYSTEM_NATIVE 1
#define EFI_IMAGE_SUBSYSTEM_WINDOWS_GUI 2
#define EFI_IMAGE_SUBSYSTEM_WINDOWS_CUI 3
#define EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION 10
#define EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER 11
#define EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER 12
#define EFI_IMAGE_SUBSYSTEM_SAL_RUNTIME_DRIVER 13

// DllCharacteristics.
#define EFI_IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA 0x0020
#define EFI_IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE 0x0040
#define EFI_IMAGE_DLLCHARACTERISTICS_FORCE_INTEGRITY 0x0080
#define EFI_IMAGE_DLLCHARACTERISTICS_NX_COMPAT 0x0100
#define EFI_IMAGE_DLLCHARACTERISTICS_NO_ISOLATION 0x0200
#define EFI_IMAGE_DLLCHARACTERISTICS_NO_SEH 0x0400
#define EFI_IMAGE_DLLCHARACTERISTICS_NO_BIND 0x0800
#define EFI_IMAGE_DLLCHARACTERISTICS_APPCONTAINER 0x1000
#define EFI_IMAGE_DLLCHARACTERISTICS_WDM_DRIVER 0x2000
#define EFI_IMAGE_DLLCHARACTERISTICS_GUARD_CF 0x4000
#define EFI_IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE 0x8000

// ---- Section headers ----------------------------------------------------------------

#define EFI_IMAGE_SIZEOF_SHORT_NAME 8

typedef struct {
  UINT8 Name[EFI_IMAGE_SIZEOF_SHORT_NAME]; // not NUL-terminated when 8 long
  union {
    UINT32 PhysicalAddress;
    UINT32 VirtualSize;
  } Misc;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
} EFI_IMAGE_SECTION_HEADER;
static_assert(sizeof(EFI_IMAGE_SECTION_HEADER) == 40);
static_assert(OFFSET_OF(EFI_IMAGE_SECTION_HEADER, Misc) == 8);
static_assert(OFFSET_OF(EFI_IMAGE_SECTION_HEADER, VirtualAddress) == 12);
static_assert(OFFSET_OF(EFI_IMAGE_SECTION_HEADER, SizeOfRawData) == 16);
static_assert(OFFSET_OF(EFI_IMAGE_SECTION_HEADER, PointerToRawData) == 20);
static_assert(OFFSET_OF(EFI_IMAGE_SECTION_HEADER, NumberOfRelocations) == 32);
static_assert(OFFSET_OF(EFI_IMAGE_SECTION_HEADER, Characteristics) == 36);

#define EFI_IMAGE_SIZEOF_SECTION_HEADER 40

// Characteristics.
#define EFI_IMAGE_SCN_TYPE_NO_PAD 0x00000008U
#define EFI_IMAGE_SCN_CNT_CODE 0x00000020U
#define EFI_IMAGE_SCN_CNT_INITIALIZED_DATA 0x00000040U
#define EFI_IMAGE_SCN_CNT_UNINITIALIZED_DATA 0x00000080U
#define EFI_IMAGE_SCN_LNK_OTHER 0x00000100U
#define EFI_IMAGE_SCN_LNK_INFO 0x00000200U
#define EFI_IMAGE_SCN_LNK_REMOVE 0x00000800U
#define EFI_IMAGE_SCN_LNK_COMDAT 0x00001000U
#define EFI_IMAGE_SCN_GPREL 0x00008000U
#define EFI_IMAGE_SCN_ALIGN_1BYTES 0x00100000U
#define EFI_IMAGE_SCN_ALIGN_2BYTES 0x00200000U
#define EFI_IMAGE_SCN_ALIGN_4BYTES 0x00300000U
#define EFI_IMAGE_SCN_ALIGN_8BYTES 0x00400000U
#define EFI_IMAGE_SCN_ALIGN_16BYTES 0x00500000U
#define EFI_IMAGE_SCN_ALIGN_32BYTES 0x00600000U
#define EFI_IMAGE_SCN_ALIGN_64BYTES 0x00700000U
#define EFI_IMAGE_SCN_ALIGN_128BYTES 0x00800000U
#define EFI_IMAGE_SCN_ALIGN_256BYTES 0x00900000U
#define EFI_IMAGE_SCN_ALIGN_512BYTES 0x00A00000U
#define EFI_IMAGE_SCN_ALIGN_1024BYTES 0x00B00000U
#define EFI_IMAGE_SCN_ALIGN_2048BYTES 0x00C00000U
#define EFI_IMAGE_SCN_ALIGN_4096BYTES 0x00D00000U
#define EFI_IMAGE_SCN_ALIGN_8192BYTES 0x00E00000U
#define EFI_IMAGE_SCN_ALIGN_MASK 0x00F00000U
#define EFI_IMAGE_SCN_LNK_NRELOC_OVFL 0x01000000U
#define EFI_IMAGE_SCN_MEM_DISCARDABLE 0x02000000U
#define EFI_IMAGE_SCN_MEM_NOT_CACHED 0x04000000U
#define EFI_IMAGE_SCN_MEM_NOT_PAGED 0x08000000U
#define EFI_IMAGE_SCN_MEM_SHARED 0x10000000U
#define EFI_IMAGE_SCN_MEM_EXECUTE 0x20000000U
#define EFI_IMAGE_SCN_MEM_READ 0x40000000U
#define EFI_IMAGE_SCN_MEM_WRITE 0x80000000U

// ---- Base relocations ---------------------------------------------------------------

// A block covers one 4 KiB page at VirtualAddress; (SizeOfBlock - 8) / 2
// UINT16 entries follow, each a type in the top 4 bits and the offset in
// the page in the low 12.
typedef struct {
  UINT32 VirtualAddress;
  UINT32 SizeOfBlock; // header included
} EFI_IMAGE_BASE_RELOCATION;
static_assert(sizeof(EFI_IMAGE_BASE_RELOCATION) == 8);

#define EFI_IMAGE_SIZEOF_BASE_RELOCATION 8
#define EFI_IMAGE_REL_TYPE(Entry) ((UINT16)(Entry) >> 12)
#define EFI_IMAGE_REL_OFFSET(Entry) ((UINT16)(Entry)&0x0FFF)

#define EFI_IMAGE_REL_BASED_ABSOLUTE 0 // padding, skipped
#define EFI_IMAGE_REL_BASED_HIGH 1
#define EFI_IMAGE_REL_BASED_LOW 2
#define EFI_IMAGE_REL_BASED_HIGHLOW 3
#define EFI_IMAGE_REL_BASED_HIGHADJ 4 // takes the next entry as its low half
#define EFI_IMAGE_REL_BASED_MIPS_JMPADDR 5
#define EFI_IMAGE_REL_BASED_ARM_MOV32A 5 // ARM MOVW/MOVT pair
#define EFI_IMAGE_REL_BASED_RISCV_HI20 5
#define EFI_IMAGE_REL_BASED_ARM_MOV32T 7 // Thumb-2 MOVW/MOVT pair
#define EFI_IMAGE_REL_BASED_RISCV_LOW12I 7
#define EFI_IMAGE_REL_BASED_RISCV_LOW12S 8
#define EFI_IMAGE_REL_BASED_MIPS_JMPADDR16 9
#define EFI_IMAGE_REL_BASED_DIR64 10

// ---- Debug directory ----------------------------------------------------------------

typedef struct {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  UINT32 Type;
  UINT32 SizeOfData;
  UINT32 RVA;        // of the data once loaded; 0 if not loaded
  UINT32 FileOffset; // of the data in the file
} EFI_IMAGE_DEBUG_DIRECTORY_ENTRY;
static_assert(sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY) == 28);
static_assert(OFFSET_OF(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, Type) == 12);
static_assert(OFFSET_OF(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, RVA) == 20);
static_assert(OFFSET_OF(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, FileOffset) == 24);

#define EFI_IMAGE_DEBUG_TYPE_CODEVIEW 2

// CodeView records name the debug file (a NUL-terminated ASCII path that
// follows each record). The first 4 bytes say which form it is.
#define CODEVIEW_SIGNATURE_NB10 SIGNATURE_32('N', 'B', '1', '0')
#define CODEVIEW_SIGNATURE_RSDS SIGNATURE_32('R', 'S', 'D', 'S')
#define CODEVIEW_SIGNATURE_MTOC SIGNATURE_32('M', 'T', 'O', 'C')
// This firmware's own form: an "RSDS" record without its Age, so that the
// 16 bytes after the signature are the image's UUID and the name follows
// at once.
#define CODEVIEW_SIGNATURE_KVXB SIGNATURE_32('K', 'V', 'X', 'B')

typedef struct {
  UINT32 Signature; // CODEVIEW_SIGNATURE_NB10
  UINT32 Offset;
  UINT32 TimeDateStamp;
  UINT32 Age;
} EFI_IMAGE_DEBUG_CODEVIEW_NB10_ENTRY;
static_assert(sizeof(EFI_IMAGE_DEBUG_CODEVIEW_NB10_ENTRY) == 16);

typedef struct {
  UINT32 Signature; // CODEVIEW_SIGNATURE_RSDS
  EFI_GUID Guid;
  UINT32 Age;
} EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY;
static_assert(sizeof(EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY) == 24);
static_assert(OFFSET_OF(EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY, Age) == 20);

// Images converted from Mach-O.
typedef struct {
  UINT32 Signature; // CODEVIEW_SIGNATURE_MTOC
  EFI_GUID MachOUuid;
} EFI_IMAGE_DEBUG_CODEVIEW_MTOC_ENTRY;
static_assert(sizeof(EFI_IMAGE_DEBUG_CODEVIEW_MTOC_ENTRY) == 20);

typedef struct {
  UINT32 Signature; // CODEVIEW_SIGNATURE_KVXB
  EFI_GUID ImageUuid;
} EFI_IMAGE_DEBUG_CODEVIEW_KVXB_ENTRY;
static_assert(sizeof(EFI_IMAGE_DEBUG_CODEVIEW_KVXB_ENTRY) == 20);

// ---- Resource directory -------------------------------------------------------------

// A directory table, followed by its NumberOfNamedEntries named entries,
// then its NumberOfIdEntries id entries. Every offset in an entry is from
// the start of the resource directory (the data directory's address).
typedef struct {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  UINT16 NumberOfNamedEntries;
  UINT16 NumberOfIdEntries;
} EFI_IMAGE_RESOURCE_DIRECTORY;
static_assert(sizeof(EFI_IMAGE_RESOURCE_DIRECTORY) == 16);
static_assert(OFFSET_OF(EFI_IMAGE_RESOURCE_DIRECTORY, NumberOfNamedEntries) == 12);

// Name: bit 31 set, a name string at bits 0-30; clear, an integer id.
// OffsetToData: bit 31 set, a sub-directory at bits 0-30; clear, a data entry.
typedef struct {
  UINT32 Name;
  UINT32 OffsetToData;
} EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY;
static_assert(sizeof(EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY) == 8);

#define EFI_IMAGE_RESOURCE_NAME_IS_STRING 0x80000000U
#define EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY 0x80000000U
#define EFI_IMAGE_RESOURCE_OFFSET_MASK 0x7FFFFFFFU

// A name: Length UTF-16 characters follow, not NUL-terminated.
typedef struct {
  UINT16 Length;
  CHAR16 String[1];
} EFI_IMAGE_RESOURCE_DIRECTORY_STRING;
#define EFI_IMAGE_RESOURCE_STRING_HEADER_SIZE 2

typedef struct {
  UINT32 OffsetToData; // an RVA, not a directory offset
  UINT32 Size;
  UINT32 CodePage;
  UINT32 Reserved;
} EFI_IMAGE_RESOURCE_DATA_ENTRY;
static_assert(sizeof(EFI_IMAGE_RESOURCE_DATA_ENTRY) == 16);

// ---- Certificate table (security directory) -----------------------------------------

// Entries are 8-byte aligned; dwLength covers the header and the data.
typedef struct {
  UINT32 dwLength;
  UINT16 wRevision;
  UINT16 wCertificateType;
} WIN_CERTIFICATE;
static_assert(sizeof(WIN_CERTIFICATE) == 8);

#define WIN_CERT_REVISION_1_0 0x0100
#define WIN_CERT_REVISION_2_0 0x0200
#define WIN_CERT_TYPE_PKCS_SIGNED_DATA 0x0002 // Authenticode
#define WIN_CERT_TYPE_EFI_PKCS115 0x0EF0
#define WIN_CERT_TYPE_EFI_GUID 0x0EF1

// ---- TE image -----------------------------------------------------------------------

#define EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC 0
#define EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG 1

typedef struct {
  UINT16 Signature; // EFI_TE_IMAGE_HEADER_SIGNATURE
  UINT16 Machine;
  UINT8 NumberOfSections;
  UINT8 Subsystem;
  UINT16 StrippedSize; // bytes of PE headers removed
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[2]; // base relocations, debug
} EFI_TE_IMAGE_HEADER;
static_assert(sizeof(EFI_TE_IMAGE_HEADER) == 40);
static_assert(OFFSET_OF(EFI_TE_IMAGE_HEADER, NumberOfSections) == 4);
static_assert(OFFSET_OF(EFI_TE_IMAGE_HEADER, Subsystem) == 5);
static_assert(OFFSET_OF(EFI_TE_IMAGE_HEADER, StrippedSize) == 6);
static_assert(OFFSET_OF(EFI_TE_IMAGE_HEADER, AddressOfEntryPoint) == 8);
static_assert(OFFSET_OF(EFI_TE_IMAGE_HEADER, ImageBase) == 16);
static_assert(OFFSET_OF(EFI_TE_IMAGE_HEADER, DataDirectory) == 24);
