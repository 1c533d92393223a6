// SMBIOS structures: the header every record begins with, the two entry
// points through which an operating system finds the structure table, and
// the formatted areas of the records this firmware builds itself.
//
// A record is its formatted area (Length bytes, header included) followed
// by its string set: NUL-terminated strings, numbered from 1 in the order
// they appear, the set ended by one more NUL ("\0\0" when there are none).
// A string field of the formatted area holds a string's number, 0 for none.
//
//   SMBIOS_TABLE_TYPE7 Cache = {};
//   Cache.Hdr = {SMBIOS_TYPE_CACHE_INFORMATION, sizeof Cache, 0};
//   Cache.SocketDesignation = 1;    // the first string of the set
#pragma once
#include "uefi/UefiBaseType.h"

// Handles the SMBIOS protocol gives out never take these values: 0xFFFE asks
// Add for a new handle and starts GetNext; 0xFFFF means "no record".
#define SMBIOS_HANDLE_PI_RESERVED 0xFFFE
#define SMBIOS_HANDLE_NONE 0xFFFF
// Reserved by the structure-table format for the operating system's own use.
#define SMBIOS_HANDLE_RESERVED_OS 0xFEFF

#define SMBIOS_TYPE_BIOS_INFORMATION 0
#define SMBIOS_TYPE_SYSTEM_INFORMATION 1
#define SMBIOS_TYPE_BASEBOARD_INFORMATION 2
#define SMBIOS_TYPE_SYSTEM_ENCLOSURE 3
#define SMBIOS_TYPE_PROCESSOR_INFORMATION 4
#define SMBIOS_TYPE_CACHE_INFORMATION 7
#define SMBIOS_TYPE_END_OF_TABLE 127

typedef UINT16 EFI_SMBIOS_HANDLE;
typedef UINT8 EFI_SMBIOS_TYPE;

#pragma pack(push, 1)

typedef struct {
  UINT8 Type;
  UINT8 Length; // of the formatted area, this header included
  UINT16 Handle;
} SMBIOS_STRUCTURE;
typedef SMBIOS_STRUCTURE EFI_SMBIOS_TABLE_HEADER;
static_assert(sizeof(SMBIOS_STRUCTURE) == 4);

// The 32-bit entry point ("_SM_"), for tables of versions 2.x below 4 GiB.
typedef struct {
  UINT8 AnchorString[4]; // "_SM_"
  UINT8 EntryPointStructureChecksum;
  UINT8 EntryPointLength; // 0x1F
  UINT8 MajorVersion;
  UINT8 MinorVersion;
  UINT16 MaxStructureSize;
  UINT8 EntryPointRevision;
  UINT8 FormattedArea[5];
  UINT8 IntermediateAnchorString[5]; // "_DMI_"
  UINT8 IntermediateChecksum;        // over the 15 bytes from the "_DMI_" anchor
  UINT16 TableLength;
  UINT32 TableAddress;
  UINT16 NumberOfSmbiosStructures;
  UINT8 SmbiosBcdRevision;
} SMBIOS_TABLE_ENTRY_POINT;
static_assert(sizeof(SMBIOS_TABLE_ENTRY_POINT) == 0x1F);
static_assert(OFFSET_OF(SMBIOS_TABLE_ENTRY_POINT, MaxStructureSize) == 0x08);
static_assert(OFFSET_OF(SMBIOS_TABLE_ENTRY_POINT, IntermediateAnchorString) == 0x10);
static_assert(OFFSET_OF(SMBIOS_TABLE_ENTRY_POINT, TableLength) == 0x16);
static_assert(OFFSET_OF(SMBIOS_TABLE_ENTRY_POINT, TableAddress) == 0x18);
static_assert(OFFSET_OF(SMBIOS_TABLE_ENTRY_POINT, NumberOfSmbiosStructures) == 0x1C);
#define SMBIOS_INTERMEDIATE_CHECKSUM_LENGTH 15

// The 64-bit entry point ("_SM3_") of version 3.0 and later.
typedef struct {
  UINT8 AnchorString[5]; // "_SM3_"
  UINT8 EntryPointStructureChecksum;
  UINT8 EntryPointLength; // 0x18
  UINT8 MajorVersion;
  UINT8 MinorVersion;
  UINT8 DocRev;
  UINT8 EntryPointRevision; // 1
  UINT8 Reserved;
  UINT32 TableMaximumSize;
  UINT64 TableAddress;
} SMBIOS_TABLE_3_0_ENTRY_POINT;
static_assert(sizeof(SMBIOS_TABLE_3_0_ENTRY_POINT) == 0x18);
static_assert(OFFSET_OF(SMBIOS_TABLE_3_0_ENTRY_POINT, TableMaximumSize) == 0x0C);
static_assert(OFFSET_OF(SMBIOS_TABLE_3_0_ENTRY_POINT, TableAddress) == 0x10);

// Processor information (type 4), in its 0x30-byte form: the 16-bit core
// and thread counts follow the 8-bit ones, which read 0xFF when a count
// does not fit.
typedef struct {
  SMBIOS_STRUCTURE Hdr;
  UINT8 Socket; // string
  UINT8 ProcessorType;
  UINT8 ProcessorFamily;       // 0xFE: see ProcessorFamily2
  UINT8 ProcessorManufacturer; // string
  UINT64 ProcessorId;          // CPUID leaf 1 EAX, then EDX
  UINT8 ProcessorVersion;      // string
  UINT8 Voltage;
  UINT16 ExternalClock; // MHz
  UINT16 MaxSpeed;      // MHz
  UINT16 CurrentSpeed;  // MHz
  UINT8 Status;
  UINT8 ProcessorUpgrade;
  UINT16 L1CacheHandle; // the type 7 records, 0xFFFF when there is none
  UINT16 L2CacheHandle;
  UINT16 L3CacheHandle;
  UINT8 SerialNumber; // string
  UINT8 AssetTag;     // string
  UINT8 PartNumber;   // string
  UINT8 CoreCount;
  UINT8 EnabledCoreCount;
  UINT8 ThreadCount;
  UINT16 ProcessorCharacteristics;
  UINT16 ProcessorFamily2;
  UINT16 CoreCount2;
  UINT16 EnabledCoreCount2;
  UINT16 ThreadCount2;
} SMBIOS_TABLE_TYPE4;
static_assert(sizeof(SMBIOS_TABLE_TYPE4) == 0x30);
static_assert(OFFSET_OF(SMBIOS_TABLE_TYPE4, ProcessorId) == 0x08);
static_assert(OFFSET_OF(SMBIOS_TABLE_TYPE4, ProcessorVersion) == 0x10);
static_assert(OFFSET_OF(SMBIOS_TABLE_TYPE4, MaxSpeed) == 0x14);
static_assert(OFFSET_OF(SMBIOS_TABLE_TYPE4, Status) == 0x18);
static_assert(OFFSET_OF(SMBIOS_TABLE_TYPE4, L1CacheHandle) == 0x1A);
static_assert(OFFSET_OF(SMBIOS_TABLE_TYPE4, L3CacheHandle) == 0x1E);
static_assert(OFFSET_OF(SMBIOS_TABLE_TYPE4, SerialNumber) == 0x20);
static_assert(OFFSET_OF(SMBIOS_TABLE_TYPE4, CoreCount) == 0x23);
static_assert(OFFSET_OF(SMBIOS_TABLE_TYPE4, ProcessorCharacteristics) == 0x26);
static_assert(OFFSET_OF(SMBIOS_TABLE_TYPE4, ProcessorFamily2) == 0x28);
static_assert(OFFSET_OF(SMBIOS_TABLE_TYPE4, CoreCount2) == 0x2A);
static_assert(OFFSET_OF(SMBIOS_TABLE_TYPE4, ThreadCount2) == 0x2E);

// Cache information (type 7), in its 0x1B-byte form. A reader of this form
// takes the sizes from the 32-bit fields; the 16-bit ones remain for older
// readers. Sizes: bits 14:0 (30:0) count units of 1 KiB, or of 64 KiB when
// bit 15 (31) is set.
typedef struct {
  SMBIOS_STRUCTURE Hdr;
  UINT8 SocketDesignation;   // string
  UINT16 CacheConfiguration; // bits 2:0 the level less one (0 is L1)
  UINT16 MaximumCacheSize;
  UINT16 InstalledSize;
  UINT16 SupportedSramType;
  UINT16 CurrentSramType;
  UINT8 CacheSpeed;
  UINT8 ErrorCorrectionType;
  UINT8 SystemCacheType;
  UINT8 Associativity;
  UINT32 MaximumCacheSize2;
  UINT32 InstalledSize2;
} SMBIOS_TABLE_TYPE7;
static_assert(sizeof(SMBIOS_TABLE_TYPE7) == 0x1B);
static_assert(OFFSET_OF(SMBIOS_TABLE_TYPE7, CacheConfiguration) == 0x05);
static_assert(OFFSET_OF(SMBIOS_TABLE_TYPE7, MaximumCacheSize) == 0x07);
static_assert(OFFSET_OF(SMBIOS_TABLE_TYPE7, InstalledSize) == 0x09);
static_assert(OFFSET_OF(SMBIOS_TABLE_TYPE7, Associativity) == 0x12);
static_assert(OFFSET_OF(SMBIOS_TABLE_TYPE7, MaximumCacheSize2) == 0x13);
static_assert(OFFSET_OF(SMBIOS_TABLE_TYPE7, InstalledSize2) == 0x17);

#pragma pack(pop)

#define SMBIOS_CACHE_LEVEL_MASK 0x0007
#define SMBIOS_CACHE_SIZE_64K_GRANULARITY 0x8000
#define SMBIOS_CACHE_SIZE2_64K_GRANULARITY 0x80000000U
