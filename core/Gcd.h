// The GCD maps: the processor's whole memory address space and whole I/O
// address space, each an address-ordered list of ranges without gaps, every
// range with a type, capabilities, attributes (memory only) and an owner.
// The maps are built once from the HOB list (BuildGcdMapsFromHobs, start-up
// step STARTUP_STEP_GCD_MAPS) and change only through the two engines below and the page
// allocator's promotion of untested memory. The UEFI memory map is fed
// from the system memory found here.
//
//   // Claim an MMIO window for a device, then make it uncached.
//   EFI_PHYSICAL_ADDRESS Base = 0xFED00000;
//   Status = AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0,
//                                0x1000, &Base, ImageHandle, NULL);
//   if (!EFI_ERROR(Status))
//     Status = SetMemorySpaceAttributes(Base, 0x1000, EFI_MEMORY_UC);
//
// Every range a caller names must lie wholly inside the map: its end may
// not pass the top of the space, nor 2^64.
#pragma once
#include "core/Lock.h"
#include "uefi/PiDxe.h"

#define GCD_MAP_SIGNATURE ((UINT64)SIGNATURE_32('g', 'c', 'd', 'm'))

// The core's own capability bits beside the EFI_MEMORY_* ones.
#define EFI_MEMORY_PRESENT 0x0100000000000000ULL     // resource present
#define EFI_MEMORY_INITIALIZED 0x0200000000000000ULL // resource initialised
#define EFI_MEMORY_TESTED 0x0400000000000000ULL      // resource tested
#define EFI_MEMORY_PORT_IO 0x4000000000000000ULL     // set on every MMIO range

typedef struct {
  UINT64 Signature;
  LIST_ENTRY Link; // in its map, in address order
  UINT64 BaseAddress;
  UINT64 EndAddress; // inclusive
  UINT64 Capabilities;
  UINT64 Attributes;
  UINT32 GcdMemoryType;
  UINT32 GcdIoType;
  EFI_HANDLE ImageHandle; // owner; NULL when free
  EFI_HANDLE DeviceHandle;
  // System memory that a resource HOB describes as not yet tested. It
  // shares the type reserved with memory the platform set aside, and only
  // it may be promoted to system memory; a range so marked is never merged
  // with one that is not.
  BOOLEAN UntestedSystemMemory;
} GcdMapEntry;

extern LIST_ENTRY gGcdMemorySpaceMap;
extern LIST_ENTRY gGcdIoSpaceMap;
// One lock per map, both at TPL_NOTIFY; never held together. Lock order
// with the memory lock: MemoryLock before the GCD memory lock when the page
// allocator promotes memory; the GCD memory lock before MemoryLock in
// GetMemoryMap and whenever a GCD edit allocates or frees its entries.
extern CoreLock gGcdMemoryLock;
extern CoreLock gGcdIoLock;

// ---- The engines ---------------------------------------------------------------------

// Operation codes: the space (memory 0x20, I/O 0x40) plus the kind.
#define GCD_MEMORY_SPACE_OPERATION 0x20
#define GCD_IO_SPACE_OPERATION 0x40
#define GCD_ADD_MEMORY_OPERATION 0x20
#define GCD_ALLOCATE_MEMORY_OPERATION 0x21
#define GCD_FREE_MEMORY_OPERATION 0x22
#define GCD_REMOVE_MEMORY_OPERATION 0x23
#define GCD_SET_ATTRIBUTES_MEMORY_OPERATION 0x24
#define GCD_SET_CAPABILITIES_MEMORY_OPERATION 0x25
#define GCD_ADD_IO_OPERATION 0x40
#define GCD_ALLOCATE_IO_OPERATION 0x41
#define GCD_FREE_IO_OPERATION 0x42
#define GCD_REMOVE_IO_OPERATION 0x43

// Changes the type (add, remove), the owner (free), the attributes or the
// capabilities of [BaseAddress, BaseAddress + Length). Every entry of the
// range is checked before anything changes; a refusal, a missing CPU
// protocol or an allocation failure leaves the map as it was.
// EFI_INVALID_PARAMETER for Length 0 or an unknown operation; EFI_UNSUPPORTED
// when the range is not wholly inside the map (its end passing 2^64
// included); otherwise the statuses of the per-entry checks.
EFI_STATUS ConvertGcdSpace(UINTN Operation, EFI_GCD_MEMORY_TYPE GcdMemoryType,
                           EFI_GCD_IO_TYPE GcdIoType, EFI_PHYSICAL_ADDRESS BaseAddress,
                           UINT64 Length, UINT64 Capabilities, UINT64 Attributes);

// AddMemorySpace of reserved memory for system memory that the earlier
// phase describes as present but untested: the range is marked as the
// memory that PromoteUntestedMemory may take. Statuses as ConvertGcdSpace.
EFI_STATUS AddUntestedMemorySpace(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                  UINT64 Capabilities);

// Finds free space of the requested type (searching bottom-up or top-down,
// below a maximum or at an exact address) and gives it to ImageHandle and
// DeviceHandle; *BaseAddress receives the base. Operation is
// GCD_ALLOCATE_MEMORY_OPERATION or GCD_ALLOCATE_IO_OPERATION.
EFI_STATUS AllocateGcdSpace(UINTN Operation, EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                            EFI_GCD_MEMORY_TYPE GcdMemoryType, EFI_GCD_IO_TYPE GcdIoType,
                            UINTN Alignment, UINT64 Length, EFI_PHYSICAL_ADDRESS *BaseAddress,
                            EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle);

// The entries holding the first and the last byte of [BaseAddress,
// BaseAddress + Length) in Map; the caller holds the map's lock.
// EFI_NOT_FOUND (both NULL) when the range is not wholly in the map, which
// includes Length 0 and an end past 2^64.
EFI_STATUS FindGcdEntries(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, GcdMapEntry **First,
                          GcdMapEntry **Last, LIST_ENTRY *Map);

// ---- Start-up and the page allocator ---------------------------------------------------

// Start-up step STARTUP_STEP_GCD_MAPS: builds both maps from the CPU, resource, memory-
// allocation and firmware-volume HOBs, takes the first memory range
// (InitialBase, InitialLength: what STARTUP_STEP_MEMORY added to the memory map) for the
// core, copies the HOB list into pool and adds the remaining tested memory
// to the memory map. Returns the HOB list to use from now on: the pool
// copy, or HobStart itself when no copy could be made (its pages are then
// kept out of the memory map).
void *BuildGcdMapsFromHobs(void *HobStart, UINT64 InitialBase, UINT64 InitialLength);

// The owner the core gives the GCD ranges it takes: its image handle, or,
// before start-up has made one, a private token that is never NULL (a NULL
// owner would read as free).
EFI_HANDLE GcdCoreOwner(void);

// The capabilities that a resource HOB's attributes give a range of the
// given GCD type (rows that only apply to non-system memory are left out
// for system memory).
UINT64 ResourceAttributesToCapabilities(UINT32 GcdMemoryType, UINT32 ResourceAttributes);

// Turns untested system memory (reserved GCD ranges added by
// AddUntestedMemorySpace, present and initialised but not tested) that
// nobody owns into system memory owned by the core, and adds their whole
// pages to the UEFI memory map as free memory; every other range stays as
// it is. The caller holds gMemoryLock; the GCD memory lock is taken
// inside. FALSE (nothing promoted) when the GCD memory lock is held
// already: the caller is then a GCD edit growing the pool, in the middle
// of changing the map. TRUE when at least one range was promoted.
BOOLEAN PromoteUntestedMemory(void);

// The last address of the processor's memory space once the GCD maps are
// built (MAX_UINT64 before): no request for more can ever be met.
UINT64 GcdMemorySpaceTop(void);

// ---- DXE services (slots 0-12 and 17 of the DXE-services table) ------------------------

EFI_STATUS EFIAPI AddMemorySpace(EFI_GCD_MEMORY_TYPE GcdMemoryType,
                                 EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                 UINT64 Capabilities);
EFI_STATUS EFIAPI AllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                                      EFI_GCD_MEMORY_TYPE GcdMemoryType, UINTN Alignment,
                                      UINT64 Length, EFI_PHYSICAL_ADDRESS *BaseAddress,
                                      EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle);
EFI_STATUS EFIAPI FreeMemorySpace(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
EFI_STATUS EFIAPI RemoveMemorySpace(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
EFI_STATUS EFIAPI GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS BaseAddress,
                                           EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor);
EFI_STATUS EFIAPI SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                           UINT64 Attributes);
EFI_STATUS EFIAPI GetMemorySpaceMap(UINTN *NumberOfDescriptors,
                                    EFI_GCD_MEMORY_SPACE_DESCRIPTOR **MemorySpaceMap);
EFI_STATUS EFIAPI AddIoSpace(EFI_GCD_IO_TYPE GcdIoType, EFI_PHYSICAL_ADDRESS BaseAddress,
                             UINT64 Length);
EFI_STATUS EFIAPI AllocateIoSpace(EFI_GCD_ALLOCATE_TYPE GcdAllocateType, EFI_GCD_IO_TYPE GcdIoType,
                                  UINTN Alignment, UINT64 Length, EFI_PHYSICAL_ADDRESS *BaseAddress,
                                  EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle);
EFI_STATUS EFIAPI FreeIoSpace(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
EFI_STATUS EFIAPI RemoveIoSpace(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
EFI_STATUS EFIAPI GetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS BaseAddress,
                                       EFI_GCD_IO_SPACE_DESCRIPTOR *Descriptor);
EFI_STATUS EFIAPI GetIoSpaceMap(UINTN *NumberOfDescriptors,
                                EFI_GCD_IO_SPACE_DESCRIPTOR **IoSpaceMap);
EFI_STATUS EFIAPI SetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                             UINT64 Capabilities);

// The services with their table types, for the DXE-services table.
static_assert(__is_same(decltype(&AddMemorySpace), EFI_ADD_MEMORY_SPACE));
static_assert(__is_same(decltype(&AllocateMemorySpace), EFI_ALLOCATE_MEMORY_SPACE));
static_assert(__is_same(decltype(&FreeMemorySpace), EFI_FREE_MEMORY_SPACE));
static_assert(__is_same(decltype(&RemoveMemorySpace), EFI_REMOVE_MEMORY_SPACE));
static_assert(__is_same(decltype(&GetMemorySpaceDescriptor), EFI_GET_MEMORY_SPACE_DESCRIPTOR));
static_assert(__is_same(decltype(&SetMemorySpaceAttributes), EFI_SET_MEMORY_SPACE_ATTRIBUTES));
static_assert(__is_same(decltype(&GetMemorySpaceMap), EFI_GET_MEMORY_SPACE_MAP));
static_assert(__is_same(decltype(&AddIoSpace), EFI_ADD_IO_SPACE));
static_assert(__is_same(decltype(&AllocateIoSpace), EFI_ALLOCATE_IO_SPACE));
static_assert(__is_same(decltype(&FreeIoSpace), EFI_FREE_IO_SPACE));
static_assert(__is_same(decltype(&RemoveIoSpace), EFI_REMOVE_IO_SPACE));
static_assert(__is_same(decltype(&GetIoSpaceDescriptor), EFI_GET_IO_SPACE_DESCRIPTOR));
static_assert(__is_same(decltype(&GetIoSpaceMap), EFI_GET_IO_SPACE_MAP));
static_assert(__is_same(decltype(&SetMemorySpaceCapabilities), EFI_SET_MEMORY_SPACE_CAPABILITIES));
