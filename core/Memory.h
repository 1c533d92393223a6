// The core's memory services: the page allocator that keeps the UEFI
// memory map, and the pool allocator on top of it. Every allocation in the
// core goes through them; both are guarded by gMemoryLock (TPL_NOTIFY).
//
//   VOID *Record = AllocateZeroPool(sizeof(MY_RECORD));    // EfiBootServicesData
//   if (Record == NULL)
//     return EFI_OUT_OF_RESOURCES;
//   ...
//   FreePool(Record);
//
//   EFI_PHYSICAL_ADDRESS Below4G = 0xFFFFFFFF;
//   Status = AllocatePages(AllocateMaxAddress, EfiBootServicesData, 16, &Below4G);
//
// Memory arrives from the HOB list (SeedMemoryFromHobs at start-up, then
// the GCD maps through AddMemoryRegion). Sizes and ends are true arithmetic
// throughout: a request whose byte size or end would pass 2^64 fails and
// leaves the map as it was.
#pragma once
#include "core/Lock.h"
#include "uefi/PiHob.h"

// Guards the memory map, the type bins, the map key and every pool.
extern CoreLock gMemoryLock;

// The memory-type information: published as the EFI_MEMORY_TYPE_INFORMATION
// configuration table, each row's NumberOfPages then holds this boot's peak
// use of its type. A row of Type EfiMaxMemoryType ends the list; the last
// row always does.
#define MEMORY_TYPE_INFORMATION_ROWS 16
extern EFI_MEMORY_TYPE_INFORMATION gMemoryTypeInformation[MEMORY_TYPE_INFORMATION_ROWS];

// ---- Boot services --------------------------------------------------------------

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS *Memory);
EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
EFI_STATUS EFIAPI GetMemoryMap(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap,
                               UINTN *MapKey, UINTN *DescriptorSize, UINT32 *DescriptorVersion);
EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
EFI_STATUS EFIAPI FreePool(VOID *Buffer);

// ---- Allocation helpers (EfiBootServicesData) --------------------------------

// NULL when the pool is exhausted (or Size is too large).
VOID *AllocateZeroPool(UINTN Size);
VOID *AllocateCopyPool(UINTN Size, const VOID *Buffer);
// A new buffer of NewSize holding the first MIN(OldSize, NewSize) bytes of
// OldBuffer, the rest zero; OldBuffer (may be NULL) is freed. On failure
// NULL, and OldBuffer is left allocated and unchanged.
VOID *ReallocatePool(UINTN OldSize, UINTN NewSize, VOID *OldBuffer);

// ---- Start-up and the GCD side ---------------------------------------------------

// Start-up: the pool heads, the memory-type information of the HOB list and
// the first tested memory range. FALSE when the HOB list offers no usable
// range (nothing can be allocated then); *Base and *Length receive the
// range added (both 0 on failure).
BOOLEAN SeedMemoryFromHobs(const void *HobStart, UINT64 *Base, UINT64 *Length);

// Adds Pages pages at Start to the map. Ignored when Start is not page
// aligned, Pages is 0, the end would pass 2^64 or Type has no pool (15 to
// 0x7FFFFFFF). The first call that can reserve every bin fixes the bins.
void AddMemoryRegion(EFI_MEMORY_TYPE Type, UINT64 Start, UINT64 Pages, UINT64 Attribute);

// ---- Inside the memory lock ---------------------------------------------------------

// The caller holds gMemoryLock for all of these.

// Finds and takes Pages pages of Type (top-down, bins first); 0 when none.
UINT64 TakeFreePages(EFI_MEMORY_TYPE Type, UINTN Pages);

// Changes the type (ChangingType) or the attributes of [Start, Start +
// Pages pages). A type change must go from free memory to a type or back.
// The whole range is checked before anything changes: on an error the map
// is as it was.
EFI_STATUS ConvertPageRange(UINT64 Start, UINT64 Pages, BOOLEAN ChangingType,
                            EFI_MEMORY_TYPE NewType, UINT64 NewAttributes);

// One map edit: [Start, End] (inclusive, page granular) becomes an entry of
// Type and Attribute, merged with its neighbours of the same kind. The
// record comes from a small fixed stack; FlushMapEntryStack moves it into
// pool-page records afterwards. FALSE when no record is left (the map is
// unchanged then).
BOOLEAN InsertMapRange(EFI_MEMORY_TYPE Type, UINT64 Start, UINT64 End, UINT64 Attribute);
void FlushMapEntryStack(void);

// The pool engine (Size in bytes; the block operations expect the lock).
VOID *AllocatePoolBlock(EFI_MEMORY_TYPE Type, UINTN Size);
EFI_STATUS FreePoolBlock(VOID *Buffer);
