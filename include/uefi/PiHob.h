// Hand-off blocks: the records in which the earlier boot phase describes
// memory, firmware volumes and platform data to the DXE core.
#pragma once
#include "uefi/UefiBaseType.h"

// Defines the binary layout of the hand-off block list that the DXE core reads. Each record starts
// with an EFI_HOB_GENERIC_HEADER: HobType picks one of the typed structs below, and HobLength
// gives the byte count to the next record. A walker steps from record to record with GET_NEXT_HOB
// and stops at a record of type EFI_HOB_TYPE_END_OF_HOB_LIST. The static_asserts fix each struct's
// size and key offsets, so the structs can be laid directly over the bytes the earlier phase
// wrote.
#define EFI_HOB_TYPE_HANDOFF 0x0001
#define EFI_HOB_TYPE_MEMORY_ALLOCATION 0x0002
#define EFI_HOB_TYPE_RESOURCE_DESCRIPTOR 0x0003
#define EFI_HOB_TYPE_GUID_EXTENSION 0x0004
#define EFI_HOB_TYPE_FV 0x0005
#define EFI_HOB_TYPE_CPU 0x0006
#define EFI_HOB_TYPE_MEMORY_POOL 0x0007
#define EFI_HOB_TYPE_UEFI_CAPSULE 0x0008
#define EFI_HOB_TYPE_FV2 0x0009
#define EFI_HOB_TYPE_UNUSED 0xFFFE
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFF

typedef struct {
  UINT16 HobType;
  // Counts the whole record, header included. GET_NEXT_HOB adds it to the record's address, so a
  // zero here would leave a walk on the same record. Being 16 bits, it caps one record at 65535
  // bytes.
  UINT16 HobLength;
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);

#define EFI_HOB_HANDOFF_TABLE_VERSION 0x0009

// Phase hand-off information table: always the first HOB.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  UINT32 BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
} EFI_HOB_HANDOFF_INFO_TABLE;
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);
static_assert(OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop) == 0x10);
static_assert(OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom) == 0x28);
static_assert(OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 0x30);

typedef struct {
  EFI_GUID Name;
  EFI_PHYSICAL_ADDRESS MemoryBaseAddress;
  UINT64 MemoryLength;
  EFI_MEMORY_TYPE MemoryType;
  // Pads the 16 + 8 + 8 + 4 bytes of the fields above to the 40 that the assert below checks.
  UINT8 Reserved[4];
} EFI_HOB_MEMORY_ALLOCATION_HEADER;
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION_HEADER) == 40);

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER AllocDescriptor;
} EFI_HOB_MEMORY_ALLOCATION;
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION) == 48);
// 8 bytes of generic header plus the 16-byte Name put MemoryBaseAddress at 24, which is 0x18.
static_assert(OFFSET_OF(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor.MemoryBaseAddress) == 0x18);
static_assert(OFFSET_OF(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor.MemoryType) == 0x28);

// The stack form: Name is EFI_HOB_MEMORY_ALLOC_STACK_GUID.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER AllocDescriptor;
} EFI_HOB_MEMORY_ALLOCATION_STACK;
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION_STACK) == 48);

// The module form: Name is EFI_HOB_MEMORY_ALLOC_MODULE_GUID.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER MemoryAllocationHeader;
  // Follows the 8-byte header and the 40-byte allocation header, so it starts at 48 (0x30);
  // EntryPoint follows it at 0x40, ending the record at 72.
  EFI_GUID ModuleName;
  EFI_PHYSICAL_ADDRESS EntryPoint;
} EFI_HOB_MEMORY_ALLOCATION_MODULE;
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION_MODULE) == 72);
static_assert(OFFSET_OF(EFI_HOB_MEMORY_ALLOCATION_MODULE, ModuleName) == 0x30);
static_assert(OFFSET_OF(EFI_HOB_MEMORY_ALLOCATION_MODULE, EntryPoint) == 0x40);

typedef UINT32 EFI_RESOURCE_TYPE;
#define EFI_RESOURCE_SYSTEM_MEMORY 0x00000000
#define EFI_RESOURCE_MEMORY_MAPPED_IO 0x00000001
#define EFI_RESOURCE_IO 0x00000002
#define EFI_RESOURCE_FIRMWARE_DEVICE 0x00000003
#define EFI_RESOURCE_MEMORY_MAPPED_IO_PORT 0x00000004
#define EFI_RESOURCE_MEMORY_RESERVED 0x00000005
#define EFI_RESOURCE_IO_RESERVED 0x00000006

typedef UINT32 EFI_RESOURCE_ATTRIBUTE_TYPE;
#define EFI_RESOURCE_ATTRIBUTE_PRESENT 0x00000001
#define EFI_RESOURCE_ATTRIBUTE_INITIALIZED 0x00000002
#define EFI_RESOURCE_ATTRIBUTE_TESTED 0x00000004
#define EFI_RESOURCE_ATTRIBUTE_SINGLE_BIT_ECC 0x00000008
#define EFI_RESOURCE_ATTRIBUTE_MULTIPLE_BIT_ECC 0x00000010
#define EFI_RESOURCE_ATTRIBUTE_ECC_RESERVED_1 0x00000020
#define EFI_RESOURCE_ATTRIBUTE_ECC_RESERVED_2 0x00000040
#define EFI_RESOURCE_ATTRIBUTE_READ_PROTECTED 0x00000080
#define EFI_RESOURCE_ATTRIBUTE_WRITE_PROTECTED 0x00000100
#define EFI_RESOURCE_ATTRIBUTE_EXECUTION_PROTECTED 0x00000200
#define EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE 0x00000400
#define EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE 0x00000800
#define EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE 0x00001000
#define EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE 0x00002000
#define EFI_RESOURCE_ATTRIBUTE_16_BIT_IO 0x00004000
#define EFI_RESOURCE_ATTRIBUTE_32_BIT_IO 0x00008000
#define EFI_RESOURCE_ATTRIBUTE_64_BIT_IO 0x00010000
#define EFI_RESOURCE_ATTRIBUTE_UNCACHED_EXPORTED 0x00020000
#define EFI_RESOURCE_ATTRIBUTE_READ_ONLY_PROTECTED 0x00040000
#define EFI_RESOURCE_ATTRIBUTE_READ_PROTECTABLE 0x00100000
#define EFI_RESOURCE_ATTRIBUTE_WRITE_PROTECTABLE 0x00200000
#define EFI_RESOURCE_ATTRIBUTE_EXECUTION_PROTECTABLE 0x00400000
#define EFI_RESOURCE_ATTRIBUTE_PERSISTENT 0x00800000
#define EFI_RESOURCE_ATTRIBUTE_PERSISTABLE 0x01000000
#define EFI_RESOURCE_ATTRIBUTE_READ_ONLY_PROTECTABLE 0x02000000
#define EFI_RESOURCE_ATTRIBUTE_MORE_RELIABLE 0x04000000

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Owner;
  // Takes one of the EFI_RESOURCE_* values above, while ResourceAttribute holds an OR of
  // EFI_RESOURCE_ATTRIBUTE_* bits.
  EFI_RESOURCE_TYPE ResourceType;
  EFI_RESOURCE_ATTRIBUTE_TYPE ResourceAttribute;
  // The described range runs from PhysicalStart for ResourceLength bytes; for example, start
  // 0x100000 with length 0x100000 covers up to, but not including, 0x200000.
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  UINT64 ResourceLength;
} EFI_HOB_RESOURCE_DESCRIPTOR;
static_assert(sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) == 48);
static_assert(OFFSET_OF(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceType) == 0x18);
static_assert(OFFSET_OF(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceAttribute) == 0x1C);
static_assert(OFFSET_OF(EFI_HOB_RESOURCE_DESCRIPTOR, PhysicalStart) == 0x20);
static_assert(OFFSET_OF(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceLength) == 0x28);

// GUID extension: the data follows the 24-byte header.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
} EFI_HOB_GUID_TYPE;
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);

// Firmware volume (type 5): the short form is 24 bytes. This platform's
// earlier phase writes a 72-byte form that adds the address at which the
// volume's block instance is produced and flags (bit 0: produce none).
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
} EFI_HOB_FIRMWARE_VOLUME;
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME) == 24);

// A bit tested in FvHobFlags of the 72-byte form. Both forms carry HobType EFI_HOB_TYPE_FV, so
// only HobLength (24 or 72) tells them apart.
#define FV_HOB_FLAG_NO_BLOCK_INSTANCE 0x01

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_PHYSICAL_ADDRESS AlternateAddress;
  UINT8 FvHobFlags;
  // Brings 8 + 8 + 8 + 8 + 1 bytes up to the 72 asserted below.
  UINT8 Reserved[39];
} EFI_HOB_FIRMWARE_VOLUME_EX;
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME_EX) == 72);
static_assert(OFFSET_OF(EFI_HOB_FIRMWARE_VOLUME_EX, AlternateAddress) == 0x18);
static_assert(OFFSET_OF(EFI_HOB_FIRMWARE_VOLUME_EX, FvHobFlags) == 0x20);

// Firmware volume 2 (type 9): a volume image already extracted from a file.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_GUID FvName;
  EFI_GUID FileName;
} EFI_HOB_FIRMWARE_VOLUME2;
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME2) == 56);

// Capsule (type 8): a capsule the earlier phase placed in memory.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
} EFI_HOB_UEFI_CAPSULE;
static_assert(sizeof(EFI_HOB_UEFI_CAPSULE) == 24);

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  UINT8 SizeOfMemorySpace;
  UINT8 SizeOfIoSpace;
  UINT8 Reserved[6];
} EFI_HOB_CPU;
static_assert(sizeof(EFI_HOB_CPU) == 16);
static_assert(OFFSET_OF(EFI_HOB_CPU, SizeOfMemorySpace) == 8);

typedef struct {
  // Holds only the generic header; any bytes up to HobLength follow it.
  EFI_HOB_GENERIC_HEADER Header;
} EFI_HOB_MEMORY_POOL;

// Memory-type information row, as carried by the HOB of that name and
// published as a configuration table.
typedef struct {
  UINT32 Type;
  UINT32 NumberOfPages;
} EFI_MEMORY_TYPE_INFORMATION;
static_assert(sizeof(EFI_MEMORY_TYPE_INFORMATION) == 8);

// Casts through the generic header, so it accepts a pointer to any HOB struct and reads the same
// first two bytes.
#define GET_HOB_TYPE(Hob) (((const EFI_HOB_GENERIC_HEADER *)(Hob))->HobType)
#define GET_HOB_LENGTH(Hob) (((const EFI_HOB_GENERIC_HEADER *)(Hob))->HobLength)
// Steps in bytes through a UINT8 pointer. For example, a 48-byte resource descriptor at 0x1000
// yields 0x1030. A walk must check END_OF_HOB_LIST first, since the end record's length says
// nothing about what lies past it.
#define GET_NEXT_HOB(Hob) ((void *)((UINT8 *)(Hob) + GET_HOB_LENGTH(Hob)))
// Looks only at the type, not at EfiEndOfHobList in the handoff table.
#define END_OF_HOB_LIST(Hob) (GET_HOB_TYPE(Hob) == EFI_HOB_TYPE_END_OF_HOB_LIST)
// The payload starts 24 bytes into the record, right after the Name GUID.
#define GET_GUID_HOB_DATA(Hob) ((void *)((UINT8 *)(Hob) + sizeof(EFI_HOB_GUID_TYPE)))
// The payload length is HobLength minus the 24-byte header; for example, HobLength 40 gives 16
// data bytes.
#define GET_GUID_HOB_DATA_SIZE(Hob) ((UINT16)(GET_HOB_LENGTH(Hob) - sizeof(EFI_HOB_GUID_TYPE)))
