// The DXE services table: the global coherency domain (GCD) services that
// own the memory and I/O address spaces, and the dispatcher services. The
// core publishes it as the DXE_SERVICES_TABLE_GUID configuration table.
//
//   DXE_SERVICES *Ds = ...;  // from the configuration table
//   EFI_GCD_MEMORY_SPACE_DESCRIPTOR D;
//   if (!EFI_ERROR(Ds->GetMemorySpaceDescriptor(Mmio, &D)) &&
//       D.GcdMemoryType == EfiGcdMemoryTypeNonExistent)
//     Ds->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, Mmio, Size, EFI_MEMORY_UC);
#pragma once
#include "uefi/UefiServices.h"

// The static_assert fixes the byte order of SIGNATURE_64: 'D' (0x44) is the low byte and 'V'
// (0x56) the high one, so the eight bytes stored little-endian in Hdr.Signature read "DXE_SERV" in
// memory order.
#define DXE_SERVICES_SIGNATURE SIGNATURE_64('D', 'X', 'E', '_', 'S', 'E', 'R', 'V')
static_assert(DXE_SERVICES_SIGNATURE == 0x565245535F455844ULL);

#define PI_SPECIFICATION_MAJOR_REVISION 1
#define PI_SPECIFICATION_MINOR_REVISION 70
// The major revision goes in the upper 16 bits and the minor in the lower 16, with 70 as a decimal
// number: (1 << 16) | 70 = 0x00010046. A minor revision above 0xFFFF would spill into the major
// field.
#define PI_SPECIFICATION_VERSION                                                                   \
  ((PI_SPECIFICATION_MAJOR_REVISION << 16) | PI_SPECIFICATION_MINOR_REVISION)
// The DXE specification version and the services-table revision are the same value, 0x00010046.
#define DXE_SPECIFICATION_VERSION PI_SPECIFICATION_VERSION
#define DXE_SERVICES_REVISION PI_SPECIFICATION_VERSION

// Fixing the underlying type to UINT32 keeps each enum 4 bytes on every compiler. The descriptor
// layouts below and the calling convention for the function pointers depend on that size. The
// final Maximum enumerator only counts the types and is not a memory type itself.
typedef enum : UINT32 {
  EfiGcdMemoryTypeNonExistent,
  EfiGcdMemoryTypeReserved,
  EfiGcdMemoryTypeSystemMemory,
  EfiGcdMemoryTypeMemoryMappedIo,
  EfiGcdMemoryTypePersistent,
  EfiGcdMemoryTypeMoreReliable,
  EfiGcdMemoryTypeUnaccepted,
  EfiGcdMemoryTypeMaximum
} EFI_GCD_MEMORY_TYPE;
static_assert(sizeof(EFI_GCD_MEMORY_TYPE) == 4);
// These enumerators are numbered values shared with the core across the table interface. If an
// entry is reordered or inserted, the asserts fail instead of the numbering shifting silently.
static_assert(EfiGcdMemoryTypeMemoryMappedIo == 3 && EfiGcdMemoryTypeMoreReliable == 5);

typedef enum : UINT32 {
  EfiGcdIoTypeNonExistent,
  EfiGcdIoTypeReserved,
  EfiGcdIoTypeIo,
  EfiGcdIoTypeMaximum
} EFI_GCD_IO_TYPE;
static_assert(sizeof(EFI_GCD_IO_TYPE) == 4);

// In the PI specification, AllocateMemorySpace and AllocateIoSpace read *BaseAddress as an in/out
// value. For EfiGcdAllocateAddress it is the exact start requested. For the MaxAddress kinds it is
// the highest allowed address. On success it receives the chosen base.
typedef enum : UINT32 {
  EfiGcdAllocateAnySearchBottomUp,
  EfiGcdAllocateMaxAddressSearchBottomUp,
  EfiGcdAllocateAddress,
  EfiGcdAllocateAnySearchTopDown,
  EfiGcdAllocateMaxAddressSearchTopDown,
  EfiGcdMaxAllocateType
} EFI_GCD_ALLOCATE_TYPE;
static_assert(sizeof(EFI_GCD_ALLOCATE_TYPE) == 4);

// One range of the memory space map. Capabilities says which EFI_MEMORY_*
// attributes the range can take, Attributes which it has; ImageHandle is
// the allocating image (NULL: free).
typedef struct {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
} EFI_GCD_MEMORY_SPACE_DESCRIPTOR;
// The 56 bytes are four 8-byte fields, then the 4-byte type at offset 32, then 4 bytes of padding,
// then two handles at 40 and 48. This assumes 8-byte pointers, so the asserts also reject a 32-bit
// build.
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56);
static_assert(OFFSET_OF(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Capabilities) == 16);
static_assert(OFFSET_OF(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == 32);
static_assert(OFFSET_OF(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, ImageHandle) == 40);
static_assert(OFFSET_OF(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, DeviceHandle) == 48);

typedef struct {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_GCD_IO_TYPE GcdIoType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
} EFI_GCD_IO_SPACE_DESCRIPTOR;
// The sizes add up as 8 + 8, then the 4-byte type at 16, then 4 bytes of padding, then two 8-byte
// handles at 24 and 32, for 40 bytes in total.
static_assert(sizeof(EFI_GCD_IO_SPACE_DESCRIPTOR) == 40);
static_assert(OFFSET_OF(EFI_GCD_IO_SPACE_DESCRIPTOR, GcdIoType) == 16);
static_assert(OFFSET_OF(EFI_GCD_IO_SPACE_DESCRIPTOR, ImageHandle) == 24);
static_assert(OFFSET_OF(EFI_GCD_IO_SPACE_DESCRIPTOR, DeviceHandle) == 32);

// Memory space.
typedef EFI_STATUS(EFIAPI *EFI_ADD_MEMORY_SPACE)(EFI_GCD_MEMORY_TYPE GcdMemoryType,
                                                 EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                 UINT64 Capabilities);
// ImageHandle and DeviceHandle are recorded in the allocated range's descriptor, so
// GetMemorySpaceDescriptor reports them later.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_MEMORY_SPACE)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                                                      EFI_GCD_MEMORY_TYPE GcdMemoryType,
                                                      UINTN Alignment, UINT64 Length,
                                                      EFI_PHYSICAL_ADDRESS *BaseAddress,
                                                      EFI_HANDLE ImageHandle,
                                                      EFI_HANDLE DeviceHandle);
typedef EFI_STATUS(EFIAPI *EFI_FREE_MEMORY_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_REMOVE_MEMORY_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                    UINT64 Length);
// The descriptor is written into caller-provided storage and describes the map range that contains
// BaseAddress.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_SPACE_DESCRIPTOR)(
    EFI_PHYSICAL_ADDRESS BaseAddress, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor);
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_SPACE_ATTRIBUTES)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                            UINT64 Length, UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_SPACE_CAPABILITIES)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                              UINT64 Length, UINT64 Capabilities);
// The callee returns both a descriptor count and a pointer to an array of that many descriptors.
// Together they cover the memory space map.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_SPACE_MAP)(
    UINTN *NumberOfDescriptors, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **MemorySpaceMap);

// I/O space.
typedef EFI_STATUS(EFIAPI *EFI_ADD_IO_SPACE)(EFI_GCD_IO_TYPE GcdIoType,
                                             EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_IO_SPACE)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                                                  EFI_GCD_IO_TYPE GcdIoType, UINTN Alignment,
                                                  UINT64 Length, EFI_PHYSICAL_ADDRESS *BaseAddress,
                                                  EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle);
typedef EFI_STATUS(EFIAPI *EFI_FREE_IO_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_REMOVE_IO_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_GET_IO_SPACE_DESCRIPTOR)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                        EFI_GCD_IO_SPACE_DESCRIPTOR *Descriptor);
typedef EFI_STATUS(EFIAPI *EFI_GET_IO_SPACE_MAP)(UINTN *NumberOfDescriptors,
                                                 EFI_GCD_IO_SPACE_DESCRIPTOR **IoSpaceMap);

// Dispatcher.
typedef EFI_STATUS(EFIAPI *EFI_DISPATCH)(void);
// Schedule and Trust name a driver by its firmware-volume handle together with its file-name GUID.
typedef EFI_STATUS(EFIAPI *EFI_SCHEDULE)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID *FileName);
typedef EFI_STATUS(EFIAPI *EFI_TRUST)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID *FileName);
// The header and Size describe a volume that is already in memory. On success, a handle for that
// volume is returned through FirmwareVolumeHandle.
typedef EFI_STATUS(EFIAPI *EFI_PROCESS_FIRMWARE_VOLUME)(const VOID *FirmwareVolumeHeader,
                                                        UINTN Size,
                                                        EFI_HANDLE *FirmwareVolumeHandle);

// The field order is the binary interface the core fills in, and callers index it by offset, so
// fields may only be added at the end. SetMemorySpaceCapabilities therefore sits after the
// dispatcher entries, at 0xA0.
typedef struct {
  EFI_TABLE_HEADER Hdr;

  EFI_ADD_MEMORY_SPACE AddMemorySpace;
  EFI_ALLOCATE_MEMORY_SPACE AllocateMemorySpace;
  EFI_FREE_MEMORY_SPACE FreeMemorySpace;
  EFI_REMOVE_MEMORY_SPACE RemoveMemorySpace;
  EFI_GET_MEMORY_SPACE_DESCRIPTOR GetMemorySpaceDescriptor;
  EFI_SET_MEMORY_SPACE_ATTRIBUTES SetMemorySpaceAttributes;
  EFI_GET_MEMORY_SPACE_MAP GetMemorySpaceMap;
  EFI_ADD_IO_SPACE AddIoSpace;
  EFI_ALLOCATE_IO_SPACE AllocateIoSpace;
  EFI_FREE_IO_SPACE FreeIoSpace;
  EFI_REMOVE_IO_SPACE RemoveIoSpace;
  EFI_GET_IO_SPACE_DESCRIPTOR GetIoSpaceDescriptor;
  EFI_GET_IO_SPACE_MAP GetIoSpaceMap;

  EFI_DISPATCH Dispatch;
  EFI_SCHEDULE Schedule;
  EFI_TRUST Trust;
  EFI_PROCESS_FIRMWARE_VOLUME ProcessFirmwareVolume;

  EFI_SET_MEMORY_SPACE_CAPABILITIES SetMemorySpaceCapabilities;
} DXE_SERVICES;
// EFI_DXE_SERVICES is just a second name for the same type.
typedef DXE_SERVICES EFI_DXE_SERVICES;
// 168 is the 24-byte EFI_TABLE_HEADER plus 18 function pointers of 8 bytes each. For example,
// GetMemorySpaceMap is pointer index 6, so its offset is 24 + 6 × 8 = 0x48, and Dispatch is index
// 13, at 24 + 104 = 0x80.
static_assert(sizeof(DXE_SERVICES) == 168);
static_assert(OFFSET_OF(DXE_SERVICES, AddMemorySpace) == 0x18);
static_assert(OFFSET_OF(DXE_SERVICES, GetMemorySpaceMap) == 0x48);
static_assert(OFFSET_OF(DXE_SERVICES, AddIoSpace) == 0x50);
static_assert(OFFSET_OF(DXE_SERVICES, GetIoSpaceMap) == 0x78);
static_assert(OFFSET_OF(DXE_SERVICES, Dispatch) == 0x80);
static_assert(OFFSET_OF(DXE_SERVICES, ProcessFirmwareVolume) == 0x98);
static_assert(OFFSET_OF(DXE_SERVICES, SetMemorySpaceCapabilities) == 0xA0);
