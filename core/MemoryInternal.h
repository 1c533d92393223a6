// Records that the page allocator, the memory map and the pool share, and
// that diagnostics and tests read: the map entries, the per-type bins and
// the pool heads. Everything here is guarded by gMemoryLock.
#pragma once
#include "core/Memory.h"
#include "lib/support/Base.h"

#define MEMORY_MAP_SIGNATURE ((UINT64)SIGNATURE_32('m', 'm', 'a', 'p'))

// ---- The memory map -------------------------------------------------------------

typedef struct {
  UINT64 Signature;
  LIST_ENTRY Link;   // in the map; NULL links when not on it
  BOOLEAN FromPages; // TRUE: lives in a pool page; FALSE: on the fixed stack
  EFI_MEMORY_TYPE Type;
  UINT64 Start; // first byte, page aligned
  UINT64 End;   // last byte (inclusive); End + 1 is page aligned
  UINT64 VirtualStart;
  UINT64 Attribute; // EFI_MEMORY_* capability bits
} MemoryMapEntry;

// Entries never overlap. Pool-page entries are kept in address order; an
// entry made during an edit sits at the tail until the stack is flushed.
extern LIST_ENTRY gMemoryMap;
// Increases with every map edit; ExitBootServices compares a caller's key.
extern UINT64 gMemoryMapKey;

// ---- Per-type bins ------------------------------------------------------------------

// A bin is a range reserved at start-up for one memory type, sized by the
// memory-type information, so that runtime, ACPI and reserved memory land
// in the same place from boot to boot.
typedef struct {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  EFI_PHYSICAL_ADDRESS MaximumAddress;
  UINT64 CurrentNumberOfPages; // pages of this type now in use inside the bin or default range
  UINT64 NumberOfPages;        // pages reserved for the bin
  UINTN InformationIndex;      // the information row that records this type's peak
  BOOLEAN Special;             // free memory in the bin is reported as the bin's type
  BOOLEAN Runtime;             // reported with EFI_MEMORY_RUNTIME
} MemoryTypeBin;

extern MemoryTypeBin gMemoryTypeBins[EfiMaxMemoryType + 1];
// Every bin lies above DefaultMaximumAddress; the default range is below.
extern EFI_PHYSICAL_ADDRESS gDefaultMaximumAddress;
extern EFI_PHYSICAL_ADDRESS gDefaultBaseAddress;
extern BOOLEAN gMemoryTypeBinsReady;

// InformationIndex of a type that no information row names.
#define NO_INFORMATION_ROW ((UINTN)EfiMaxMemoryType)

// ---- Pools ----------------------------------------------------------------------------

#define POOL_HEAD_SIGNATURE ((UINT64)SIGNATURE_32('p', 'l', 's', 't'))
#define POOL_HEADER_SIGNATURE SIGNATURE_32('p', 'h', 'd', '0')
#define POOL_TAIL_SIGNATURE SIGNATURE_32('p', 't', 'a', 'l')
#define POOL_FREE_SIGNATURE SIGNATURE_32('p', 'f', 'r', '0')

// Size classes: list k holds free blocks of (k + 1) * 128 bytes.
#define POOL_CLASS_COUNT 32
#define POOL_CLASS_UNIT 128

typedef struct {
  UINT32 Signature; // POOL_HEADER_SIGNATURE
  UINT32 Reserved;
  UINT32 Type;
  UINTN Size; // the whole block: the request rounded up to 8, plus the overhead
} PoolBlockHeader;
static_assert(sizeof(PoolBlockHeader) == 24 && OFFSET_OF(PoolBlockHeader, Size) == 16);

typedef struct {
  UINT32 Signature; // POOL_TAIL_SIGNATURE
  UINT32 Reserved;
  UINTN Size; // equal to the header's
} PoolBlockTail;
static_assert(sizeof(PoolBlockTail) == 16);

#define POOL_OVERHEAD (sizeof(PoolBlockHeader) + sizeof(PoolBlockTail))

// The start of a free block of a carved page.
typedef struct {
  UINT32 Signature; // POOL_FREE_SIGNATURE
  UINT32 Index;     // size class
  LIST_ENTRY Link;  // on FreeList[Index]
} PoolFreeBlock;

struct PoolHead {
  UINT64 Signature; // POOL_HEAD_SIGNATURE for created heads, 0 for the fixed ones
  UINTN Used;       // bytes in allocated blocks of this type, overhead included
  UINT32 MemoryType;
  LIST_ENTRY FreeList[POOL_CLASS_COUNT];
  LIST_ENTRY Link; // on the created-head list

  PoolHead() = default;
  // A fixed head, valid with empty lists before any code runs.
  constexpr explicit PoolHead(UINT32 Type)
      : Signature(0), Used(0), MemoryType(Type), FreeList(), Link() {
    for (LIST_ENTRY &List : FreeList) {
      List.ForwardLink = &List;
      List.BackLink = &List;
    }
  }
};

// The head of a pool type without creating one; NULL for types without a
// pool and for OEM types that have no head yet.
PoolHead *LookupPoolHead(EFI_MEMORY_TYPE Type);

// ---- Shared helpers -----------------------------------------------------------------

// Types that pages and pool can be allocated as: the UEFI types except free
// and persistent memory, and the OEM range 0x80000000 and above.
inline BOOLEAN IsAllocatableMemoryType(UINT32 Type) {
  if (Type >= 0x80000000U)
    return TRUE;
  return Type < EfiMaxMemoryType && Type != EfiConventionalMemory && Type != EfiPersistentMemory;
}

// The entry that holds Address, or NULL.
MemoryMapEntry *FindMapEntry(UINT64 Address);

// TRUE when every byte of [Start, End] lies in map entries of Type.
BOOLEAN MapRangeHasType(UINT64 Start, UINT64 End, UINT32 Type);

// Takes an entry off the map; a pool-page record goes back to the spares.
void RemoveMapEntry(MemoryMapEntry *Entry);

// Records left on the fixed stack, and a raw push of one (appended to the
// map, no coalescing and no new map key): how an edit keeps the part of an
// entry that lies beyond the range it cuts out.
UINTN MapEntryStackRoom(void);
BOOLEAN PushMapEntry(EFI_MEMORY_TYPE Type, UINT64 Start, UINT64 End, UINT64 Attribute);

// Start-up check of the constant-initialised pool heads.
void InitializePoolHeads(void);
