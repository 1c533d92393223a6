// The page allocator: top-down search for free pages (type bins first),
// conversion of page ranges between free memory and the allocated types,
// AllocatePages, FreePages, and the per-type bins with their statistics.
#include "core/Gcd.h"
#include "core/MemoryInternal.h"
#include "lib/support/List.h"
#include "lib/support/SafeInt.h"

#define INFO_ROW(Type)                                                                             \
  { (Type), 0 }
constinit EFI_MEMORY_TYPE_INFORMATION gMemoryTypeInformation[MEMORY_TYPE_INFORMATION_ROWS] = {
    INFO_ROW(0),  INFO_ROW(1),  INFO_ROW(2),  INFO_ROW(3),
    INFO_ROW(4),  INFO_ROW(5),  INFO_ROW(6),  INFO_ROW(7),
    INFO_ROW(8),  INFO_ROW(9),  INFO_ROW(10), INFO_ROW(11),
    INFO_ROW(12), INFO_ROW(13), INFO_ROW(14), INFO_ROW(EfiMaxMemoryType)};
#undef INFO_ROW

// Special: free memory inside the bin is reported as the bin's type.
// Runtime: the type is reported with EFI_MEMORY_RUNTIME.
#define BIN(Special, Runtime)                                                                      \
  { 0, MAX_UINT64, 0, 0, NO_INFORMATION_ROW, (Special), (Runtime) }
constinit MemoryTypeBin gMemoryTypeBins[EfiMaxMemoryType + 1] = {
    BIN(TRUE, FALSE),  // EfiReservedMemoryType
    BIN(FALSE, FALSE), // EfiLoaderCode
    BIN(FALSE, FALSE), // EfiLoaderData
    BIN(FALSE, FALSE), // EfiBootServicesCode
    BIN(FALSE, FALSE), // EfiBootServicesData
    BIN(TRUE, TRUE),   // EfiRuntimeServicesCode
    BIN(TRUE, TRUE),   // EfiRuntimeServicesData
    BIN(FALSE, FALSE), // EfiConventionalMemory
    BIN(FALSE, FALSE), // EfiUnusableMemory
    BIN(TRUE, FALSE),  // EfiACPIReclaimMemory
    BIN(TRUE, FALSE),  // EfiACPIMemoryNVS
    BIN(FALSE, FALSE), // EfiMemoryMappedIO
    BIN(FALSE, FALSE), // EfiMemoryMappedIOPortSpace
    BIN(TRUE, TRUE),   // EfiPalCode
    BIN(FALSE, FALSE), // EfiPersistentMemory
    BIN(FALSE, FALSE), // EfiMaxMemoryType
};
#undef BIN

constinit EFI_PHYSICAL_ADDRESS gDefaultMaximumAddress = MAX_UINT64;
constinit EFI_PHYSICAL_ADDRESS gDefaultBaseAddress = MAX_UINT64;
constinit BOOLEAN gMemoryTypeBinsReady = FALSE;

namespace {

// The part of a range being converted that is not converted yet. A
// conversion checks its whole range first; the record pages it takes
// while flushing between pieces must not come out of that range, or the
// check would no longer hold for the pieces still to come.
struct Claim {
  BOOLEAN Active;
  UINT64 Start;
  UINT64 End;
};
constinit Claim mClaim = {FALSE, 0, 0};

// The last byte of Pages pages at Start; FALSE for no pages, or when the
// size or the end would pass 2^64 (a wrapped size would describe memory
// never taken).
BOOLEAN LastByteOf(UINT64 Start, UINT64 Pages, UINT64 *End) {
  UINT64 Bytes;
  return Pages != 0 && SafeMul(Pages, EFI_PAGE_SIZE, &Bytes) && SafeAdd(Start, Bytes - 1, End);
}

// Considers [Start, End] (a free range, End a page end) for a block of Size
// bytes ending as high as possible, not below MinAddress.
void ConsiderFreeRange(UINT64 Start, UINT64 End, UINT64 MinAddress, UINT64 Size, UINT64 *Best,
                       BOOLEAN *Found) {
  if (End < Start || End - Start < Size - 1)
    return;
  // End >= Start + Size - 1 >= Size - 1: no underflow.
  if (End - (Size - 1) < MinAddress)
    return;
  if (!*Found || End > *Best) {
    *Best = End;
    *Found = TRUE;
  }
}

// The highest page-aligned start of Pages free pages in [MinAddress,
// MaxAddress], or 0 when none fits. The result is never 0 itself: 0 means
// nothing (AllocateAddress can still take the page at 0).
UINT64 SearchFreeRange(UINT64 MaxAddress, UINT64 MinAddress, UINT64 Pages) {
  UINT64 Size;
  if (MaxAddress < EFI_PAGE_MASK || Pages == 0 || !SafeMul(Pages, EFI_PAGE_SIZE, &Size))
    return 0;
  // A maximum inside a page allows only the pages below that page.
  if ((MaxAddress & EFI_PAGE_MASK) != EFI_PAGE_MASK)
    MaxAddress = (MaxAddress & ~EFI_PAGE_MASK) - 1;

  UINT64 Best = 0;
  BOOLEAN Found = FALSE;
  for (LIST_ENTRY *Node = GetFirstNode(&gMemoryMap); !IsNull(&gMemoryMap, Node);
       Node = GetNextNode(&gMemoryMap, Node)) {
    const MemoryMapEntry *Entry = BASE_CR(Node, MemoryMapEntry, Link);
    if (Entry->Type != EfiConventionalMemory || Entry->Start >= MaxAddress ||
        Entry->End < MinAddress)
      continue;
    UINT64 End = MIN(Entry->End, MaxAddress);
    if ((End & EFI_PAGE_MASK) != EFI_PAGE_MASK) {
      if (End < EFI_PAGE_SIZE)
        continue;
      End = (End & ~EFI_PAGE_MASK) - 1;
    }
    UINT64 Start = Entry->Start;
    if (mClaim.Active && Start <= mClaim.End && End >= mClaim.Start) {
      // Only the parts outside the claimed range are free to take.
      if (Start < mClaim.Start)
        ConsiderFreeRange(Start, mClaim.Start - 1, MinAddress, Size, &Best, &Found);
      if (End > mClaim.End)
        ConsiderFreeRange(mClaim.End + 1, End, MinAddress, Size, &Best, &Found);
      continue;
    }
    ConsiderFreeRange(Start, End, MinAddress, Size, &Best, &Found);
  }
  if (!Found)
    return 0;
  UINT64 Result = Best - (Size - 1);
  return (Result & EFI_PAGE_MASK) == 0 ? Result : 0;
}

// FALSE for a request no memory can meet: no pages, a size past 2^64, or
// more bytes than lie between the first page (the search never yields
// address 0) and MaxAddress or the top of the processor's memory space.
// Such a request is refused before any search, so that it never promotes
// untested memory it could not use.
BOOLEAN CouldEverFit(UINT64 MaxAddress, UINT64 Pages) {
  UINT64 Size;
  if (Pages == 0 || !SafeMul(Pages, EFI_PAGE_SIZE, &Size))
    return FALSE;
  UINT64 Limit = MIN(MaxAddress, GcdMemorySpaceTop());
  return Limit >= EFI_PAGE_MASK && Size <= Limit - EFI_PAGE_MASK;
}

UINT64 FindFreePagesForType(UINT64 MaxAddress, UINT64 Pages, UINT32 Type) {
  if (!CouldEverFit(MaxAddress, Pages))
    return 0;
  for (;;) {
    // The type's own bin first, so that its allocations stay in place from
    // boot to boot; then the default range below all bins; then anywhere.
    if (Type < EfiMaxMemoryType && gMemoryTypeBins[Type].MaximumAddress <= MaxAddress) {
      UINT64 Found = SearchFreeRange(gMemoryTypeBins[Type].MaximumAddress,
                                     gMemoryTypeBins[Type].BaseAddress, Pages);
      if (Found != 0)
        return Found;
    }
    if (gDefaultMaximumAddress <= MaxAddress) {
      UINT64 Found = SearchFreeRange(gDefaultMaximumAddress, 0, Pages);
      if (Found != 0) {
        if (Found < gDefaultBaseAddress)
          gDefaultBaseAddress = Found;
        return Found;
      }
    }
    UINT64 Found = SearchFreeRange(MaxAddress, 0, Pages);
    if (Found != 0)
      return Found;
    // Out of tested memory: turn untested memory into free memory and look
    // again, for as long as there is some.
    if (!PromoteUntestedMemory())
      return 0;
  }
}

BOOLEAN CountsFor(UINT32 Type, UINT64 Address) {
  const MemoryTypeBin *Bin = &gMemoryTypeBins[Type];
  return (Address >= Bin->BaseAddress && Address <= Bin->MaximumAddress) ||
         (Address >= gDefaultBaseAddress && Address <= gDefaultMaximumAddress);
}

// Use of each type inside its bin and the default range, and the peak in
// the information row that records the type. Each piece of a conversion
// counts its own pages, so that a range touching several entries is
// counted once.
void UpdateStatistics(UINT32 OldType, UINT32 NewType, UINT64 Start, UINT64 Pages) {
  if (OldType < EfiMaxMemoryType && CountsFor(OldType, Start)) {
    MemoryTypeBin *Bin = &gMemoryTypeBins[OldType];
    Bin->CurrentNumberOfPages -= MIN(Bin->CurrentNumberOfPages, Pages);
  }
  if (NewType < EfiMaxMemoryType && CountsFor(NewType, Start)) {
    MemoryTypeBin *Bin = &gMemoryTypeBins[NewType];
    Bin->CurrentNumberOfPages += Pages;
    // A type that no row names records no peak: the last row ends the list.
    if (Bin->InformationIndex < NO_INFORMATION_ROW) {
      EFI_MEMORY_TYPE_INFORMATION *Row = &gMemoryTypeInformation[Bin->InformationIndex];
      if (Bin->CurrentNumberOfPages > Row->NumberOfPages)
        Row->NumberOfPages = (UINT32)MIN(Bin->CurrentNumberOfPages, (UINT64)MAX_UINT32);
    }
  }
}

BOOLEAN TypeChangeAllowed(UINT32 From, UINT32 To) {
  return (From == EfiConventionalMemory) != (To == EfiConventionalMemory);
}

// Number of map entries the range [Start, End] touches, or 0 when part of
// it is not in the map or (ChangingType) cannot change to NewType.
UINTN CheckRange(UINT64 Start, UINT64 End, BOOLEAN ChangingType, UINT32 NewType) {
  UINTN Pieces = 0;
  for (UINT64 At = Start;;) {
    const MemoryMapEntry *Entry = FindMapEntry(At);
    if (Entry == nullptr || (ChangingType && !TypeChangeAllowed(Entry->Type, NewType)))
      return 0;
    ++Pieces;
    if (Entry->End >= End)
      return Pieces;
    At = Entry->End + 1;
  }
}

} // namespace

EFI_STATUS ConvertPageRange(UINT64 Start, UINT64 Pages, BOOLEAN ChangingType,
                            EFI_MEMORY_TYPE NewType, UINT64 NewAttributes) {
  ASSERT(gMemoryLock.State == CORE_LOCK_ACQUIRED);
  UINT64 End;
  if ((Start & EFI_PAGE_MASK) != 0 || !LastByteOf(Start, Pages, &End))
    return EFI_INVALID_PARAMETER;
  // The whole range first: a request that is only partly free (or freeing
  // pages of which some are free already) changes nothing.
  if (CheckRange(Start, End, ChangingType, NewType) == 0)
    return EFI_NOT_FOUND;

  Claim Saved = mClaim;
  EFI_STATUS Status = EFI_SUCCESS;
  for (;;) {
    // Each piece pushes at most two records. Only when earlier flushes
    // found no page for records can the stack run short; the pieces done
    // so far are then whole, and the map consistent.
    if (MapEntryStackRoom() < 2) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    MemoryMapEntry *Entry = FindMapEntry(Start);
    ASSERT(Entry != nullptr);
    UINT64 RangeEnd = MIN(End, Entry->End);
    EFI_MEMORY_TYPE PieceType = ChangingType ? NewType : Entry->Type;
    UINT64 PieceAttribute = ChangingType ? Entry->Attribute : NewAttributes;
    if (ChangingType)
      UpdateStatistics(Entry->Type, NewType, Start, ((RangeEnd - Start) >> EFI_PAGE_SHIFT) + 1);

    // Cut the piece out of its entry; a part beyond it becomes an entry of
    // its own.
    if (Entry->Start == Start) {
      Entry->Start = RangeEnd + 1;
    } else {
      if (Entry->End > RangeEnd)
        PushMapEntry(Entry->Type, RangeEnd + 1, Entry->End, Entry->Attribute);
      Entry->End = Start - 1;
    }
    // Emptied (when the piece reached the top of the address space the
    // start wraps to 0 and the end to all ones: empty too).
    if (Entry->Start == Entry->End + 1)
      RemoveMapEntry(Entry);

    InsertMapRange(PieceType, Start, RangeEnd, PieceAttribute);
    if (RangeEnd == End) {
      mClaim = Saved;
      FlushMapEntryStack();
      break;
    }
    mClaim = Claim{TRUE, RangeEnd + 1, End};
    FlushMapEntryStack();
    Start = RangeEnd + 1;
  }
  mClaim = Saved;
  return Status;
}

UINT64 TakeFreePages(EFI_MEMORY_TYPE Type, UINTN Pages) {
  ASSERT(gMemoryLock.State == CORE_LOCK_ACQUIRED);
  UINT64 Start = FindFreePagesForType(MAX_UINT64, Pages, Type);
  if (Start == 0 || EFI_ERROR(ConvertPageRange(Start, Pages, TRUE, Type, 0)))
    return 0;
  return Start;
}

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS *Memory) {
  if ((UINT32)Type > (UINT32)AllocateAddress || !IsAllocatableMemoryType(MemoryType) ||
      Memory == nullptr)
    return EFI_INVALID_PARAMETER;

  UINT64 Start;
  EFI_STATUS Status;
  if (Type == AllocateAddress) {
    Start = *Memory;
    if ((Start & EFI_PAGE_MASK) != 0)
      return EFI_NOT_FOUND;
    AcquireCoreLock(&gMemoryLock);
    Status = ConvertPageRange(Start, Pages, TRUE, MemoryType, 0);
  } else {
    UINT64 MaxAddress = Type == AllocateMaxAddress ? *Memory : MAX_UINT64;
    AcquireCoreLock(&gMemoryLock);
    Start = FindFreePagesForType(MaxAddress, Pages, MemoryType);
    Status =
        Start == 0 ? EFI_OUT_OF_RESOURCES : ConvertPageRange(Start, Pages, TRUE, MemoryType, 0);
  }
  ReleaseCoreLock(&gMemoryLock);
  if (!EFI_ERROR(Status))
    *Memory = Start;
  return Status;
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  AcquireCoreLock(&gMemoryLock);
  EFI_STATUS Status;
  if (FindMapEntry(Memory) == nullptr)
    Status = EFI_NOT_FOUND;
  else if ((Memory & EFI_PAGE_MASK) != 0)
    Status = EFI_INVALID_PARAMETER;
  else
    Status = ConvertPageRange(Memory, Pages, TRUE, EfiConventionalMemory, 0);
  ReleaseCoreLock(&gMemoryLock);
  return Status;
}

namespace {

// The index of the row that ends the information list; the last row always
// does, so every walk of the list stays inside the array.
UINTN InformationRowCount(void) {
  UINTN Rows = 0;
  while (Rows < MEMORY_TYPE_INFORMATION_ROWS - 1 &&
         gMemoryTypeInformation[Rows].Type != EfiMaxMemoryType)
    ++Rows;
  return Rows;
}

// Reserves a bin for every type the information rows size, then gives the
// pages back: from now on each type's allocations are sought in its bin
// first. FALSE when a reservation failed (nothing is kept then; the next
// region added tries again).
BOOLEAN SeedMemoryTypeBins(void) {
  UINTN Rows = InformationRowCount();
  EFI_PHYSICAL_ADDRESS Reserved[MEMORY_TYPE_INFORMATION_ROWS] = {};
  EFI_PHYSICAL_ADDRESS SavedDefaultMaximum = gDefaultMaximumAddress;

  for (UINTN I = 0; I < Rows; ++I) {
    const EFI_MEMORY_TYPE_INFORMATION *Row = &gMemoryTypeInformation[I];
    if (Row->Type >= EfiMaxMemoryType || Row->NumberOfPages == 0)
      continue;
    EFI_PHYSICAL_ADDRESS Base = 0;
    if (EFI_ERROR(AllocatePages(AllocateAnyPages, (EFI_MEMORY_TYPE)Row->Type, Row->NumberOfPages,
                                &Base))) {
      for (UINTN J = 0; J < I; ++J) {
        if (Reserved[J] == 0)
          continue;
        const EFI_MEMORY_TYPE_INFORMATION *Made = &gMemoryTypeInformation[J];
        FreePages(Reserved[J], Made->NumberOfPages);
        gMemoryTypeBins[Made->Type].BaseAddress = 0;
        gMemoryTypeBins[Made->Type].MaximumAddress = MAX_UINT64;
      }
      // The default range was lowered for bins that no longer exist.
      gDefaultMaximumAddress = SavedDefaultMaximum;
      return FALSE;
    }
    Reserved[I] = Base;
    MemoryTypeBin *Bin = &gMemoryTypeBins[Row->Type];
    Bin->BaseAddress = Base;
    Bin->MaximumAddress = Base + (UINT64)Row->NumberOfPages * EFI_PAGE_SIZE - 1;
    if (Base < gDefaultMaximumAddress)
      gDefaultMaximumAddress = Base - 1;
  }

  for (UINTN I = 0; I < Rows; ++I) {
    if (Reserved[I] == 0)
      continue;
    EFI_MEMORY_TYPE_INFORMATION *Row = &gMemoryTypeInformation[I];
    FreePages(Reserved[I], Row->NumberOfPages);
    gMemoryTypeBins[Row->Type].NumberOfPages = Row->NumberOfPages;
    // From here on the row records this boot's peak.
    Row->NumberOfPages = 0;
  }
  for (UINT32 Type = 0; Type < EfiMaxMemoryType; ++Type) {
    MemoryTypeBin *Bin = &gMemoryTypeBins[Type];
    for (UINTN I = 0; I < Rows; ++I) {
      if (gMemoryTypeInformation[I].Type == Type)
        Bin->InformationIndex = I;
    }
    Bin->CurrentNumberOfPages = 0;
    if (Bin->MaximumAddress == MAX_UINT64)
      Bin->MaximumAddress = gDefaultMaximumAddress;
  }
  return TRUE;
}

// TRUE when some map entry overlaps [Start, End].
BOOLEAN OverlapsMap(UINT64 Start, UINT64 End) {
  for (LIST_ENTRY *Node = GetFirstNode(&gMemoryMap); !IsNull(&gMemoryMap, Node);
       Node = GetNextNode(&gMemoryMap, Node)) {
    const MemoryMapEntry *Entry = BASE_CR(Node, MemoryMapEntry, Link);
    if (Entry->Start <= End && Start <= Entry->End)
      return TRUE;
  }
  return FALSE;
}

} // namespace

void AddMemoryRegion(EFI_MEMORY_TYPE Type, UINT64 Start, UINT64 Pages, UINT64 Attribute) {
  UINT64 End;
  if ((Start & EFI_PAGE_MASK) != 0 ||
      ((UINT32)Type >= EfiMaxMemoryType && (UINT32)Type < 0x80000000U) ||
      !LastByteOf(Start, Pages, &End))
    return;
  AcquireCoreLock(&gMemoryLock);
  // Ranges in the map never overlap; memory handed over twice is not added
  // twice.
  BOOLEAN Added = !OverlapsMap(Start, End) && InsertMapRange(Type, Start, End, Attribute);
  FlushMapEntryStack();
  ReleaseCoreLock(&gMemoryLock);
  if (Added && !gMemoryTypeBinsReady)
    gMemoryTypeBinsReady = SeedMemoryTypeBins();
}
