// The GCD memory space map: what the page allocator uses of it. The map
// describes the whole processor address space (memory, MMIO, reserved,
// untested memory); the UEFI memory map is fed from it. Until the GCD
// services build it from the HOB list it is empty, and the calls below
// find nothing.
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
} GcdMapEntry;

extern LIST_ENTRY gGcdMemorySpaceMap;
// Lock order: MemoryLock before this one when the page allocator promotes
// memory; this one before MemoryLock in GetMemoryMap.
extern CoreLock gGcdMemoryLock;

// The capabilities that a resource HOB's attributes give a range of the
// given GCD type (rows that only apply to non-system memory are left out
// for system memory).
UINT64 ResourceAttributesToCapabilities(UINT32 GcdMemoryType, UINT32 ResourceAttributes);

// Turns reserved GCD ranges that are present and initialised but untested
// into owned system memory and adds them to the UEFI memory map as free
// memory. The caller holds gMemoryLock; the GCD lock is taken inside.
// TRUE when at least one range was promoted.
BOOLEAN PromoteUntestedMemory(void);
