// The UEFI memory map: its records, the edits that keep it coalesced, and
// GetMemoryMap. Records for the map live in pages taken from the map, so a
// fresh record comes from a small fixed stack first and moves into a
// pool-page record once the edit is done (FlushMapEntryStack); the page
// that holds new records may itself be taken by that flush.
#include "core/Event.h"
#include "core/Gcd.h"
#include "core/MemoryInternal.h"
#include "lib/support/List.h"
#include "lib/support/Memory.h"
#include "lib/support/SafeInt.h"
#include "uefi/Guids.h"

constinit CoreLock gMemoryLock = CORE_LOCK_INIT(TPL_NOTIFY);
constinit LIST_ENTRY gMemoryMap = INITIALIZE_LIST_HEAD_VARIABLE(gMemoryMap);
constinit UINT64 gMemoryMapKey = 0;

namespace {

// One edit pushes at most two records (the piece kept beyond the cut and
// the new range), and the page taken for spare records while flushing
// pushes two more: six covers an edit and its nested page allocation.
constexpr UINTN kMapEntryStackSize = 6;
constinit MemoryMapEntry mMapEntryStack[kMapEntryStackSize] = {};
constinit UINTN mMapEntryStackDepth = 0;

// Spare pool-page records, 64 to a page.
constinit LIST_ENTRY mFreeMapEntryList = INITIALIZE_LIST_HEAD_VARIABLE(mFreeMapEntryList);
constexpr UINTN kMapEntriesPerPage = EFI_PAGE_SIZE / 64;
static_assert(sizeof(MemoryMapEntry) <= 64);

// Non-zero while FlushMapEntryStack runs: the page allocation it makes
// edits the map too, and must not flush recursively.
constinit UINTN mFlushGuard = 0;

MemoryMapEntry *EntryOf(LIST_ENTRY *Node) {
  return CR(Node, MemoryMapEntry, Link, MEMORY_MAP_SIGNATURE);
}

// Pool-page records are carved 64 bytes apart, whatever the record's size.
MemoryMapEntry *CarvedEntry(UINT64 Page, UINTN Index) {
  return (MemoryMapEntry *)(Page + Index * 64);
}

// Gets a page of spare records. FALSE when no page is free.
BOOLEAN RefillSpareEntries(void) {
  UINT64 Page = TakeFreePages(EfiBootServicesData, 1);
  if (Page == 0)
    return FALSE;
  ZeroMem((VOID *)Page, EFI_PAGE_SIZE);
  for (UINTN I = 0; I < kMapEntriesPerPage; ++I) {
    MemoryMapEntry *Entry = CarvedEntry(Page, I);
    Entry->Signature = MEMORY_MAP_SIGNATURE;
    InsertTailList(&mFreeMapEntryList, &Entry->Link);
  }
  return TRUE;
}

// Puts a pool-page record into the map before the first pool-page entry
// that starts higher, which keeps the flushed part of the map sorted.
void InsertSorted(MemoryMapEntry *Entry) {
  LIST_ENTRY *Node = GetFirstNode(&gMemoryMap);
  for (; !IsNull(&gMemoryMap, Node); Node = GetNextNode(&gMemoryMap, Node)) {
    MemoryMapEntry *Other = EntryOf(Node);
    if (Other->FromPages && Other->Start > Entry->Start)
      break;
  }
  InsertTailList(Node, &Entry->Link);
}

// Pages in [Start, End], which need not be page aligned; without overflow.
UINT64 PagesIn(UINT64 Start, UINT64 End) {
  UINT64 Span = End - Start;
  return (Span >> EFI_PAGE_SHIFT) + ((Span & EFI_PAGE_MASK) == EFI_PAGE_MASK ? 1 : 0);
}

// The end (exclusive) of a descriptor, or FALSE when it would pass 2^64.
BOOLEAN DescriptorEnd(const EFI_MEMORY_DESCRIPTOR *D, UINT64 *End) {
  UINT64 Bytes;
  return SafeMul(D->NumberOfPages, EFI_PAGE_SIZE, &Bytes) && SafeAdd(D->PhysicalStart, Bytes, End);
}

EFI_MEMORY_DESCRIPTOR *DescriptorAt(EFI_MEMORY_DESCRIPTOR *Map, UINTN Index) {
  return (EFI_MEMORY_DESCRIPTOR *)((UINT8 *)Map + Index * EFI_MEMORY_DESCRIPTOR_SIZE);
}

// Writes New after the Count descriptors of Map, unless one of them of the
// same type and attribute touches it and absorbs it. Returns the new count.
UINTN CoalesceMapDescriptor(EFI_MEMORY_DESCRIPTOR *Map, UINTN Count,
                            const EFI_MEMORY_DESCRIPTOR *New) {
  UINT64 NewEnd;
  BOOLEAN NewEndValid = DescriptorEnd(New, &NewEnd);
  for (UINTN I = 0; I < Count; ++I) {
    EFI_MEMORY_DESCRIPTOR *Prev = DescriptorAt(Map, I);
    if (Prev->Type != New->Type || Prev->Attribute != New->Attribute)
      continue;
    UINT64 PrevEnd;
    if (DescriptorEnd(Prev, &PrevEnd) && PrevEnd == New->PhysicalStart) {
      Prev->NumberOfPages += New->NumberOfPages;
      return Count;
    }
    if (NewEndValid && NewEnd == Prev->PhysicalStart) {
      Prev->PhysicalStart = New->PhysicalStart;
      Prev->VirtualStart = New->VirtualStart;
      Prev->NumberOfPages += New->NumberOfPages;
      return Count;
    }
  }
  *DescriptorAt(Map, Count) = *New;
  return Count + 1;
}

// The type a map entry is reported as: free memory wholly inside a bin
// that keeps its type in the map (runtime, ACPI, reserved) is that type,
// so that the next boot's reservation sees it as in use.
UINT32 ReportedType(const MemoryMapEntry *Entry) {
  UINT32 Type = Entry->Type;
  if (Entry->Type != EfiConventionalMemory)
    return Type;
  for (UINT32 BinType = 0; BinType < EfiMaxMemoryType; ++BinType) {
    const MemoryTypeBin *Bin = &gMemoryTypeBins[BinType];
    if (Bin->Special && Bin->NumberOfPages != 0 && Entry->Start >= Bin->BaseAddress &&
        Entry->End <= Bin->MaximumAddress)
      Type = BinType;
  }
  return Type;
}

BOOLEAN GcdEntryReported(const GcdMapEntry *Entry) {
  return Entry->GcdMemoryType == EfiGcdMemoryTypeReserved ||
         Entry->GcdMemoryType == EfiGcdMemoryTypePersistent ||
         (Entry->GcdMemoryType == EfiGcdMemoryTypeMemoryMappedIo &&
          (Entry->Attributes & EFI_MEMORY_RUNTIME) != 0);
}

GcdMapEntry *GcdEntryOf(LIST_ENTRY *Node) {
  return CR(Node, GcdMapEntry, Link, GCD_MAP_SIGNATURE);
}

} // namespace

MemoryMapEntry *FindMapEntry(UINT64 Address) {
  for (LIST_ENTRY *Node = GetFirstNode(&gMemoryMap); !IsNull(&gMemoryMap, Node);
       Node = GetNextNode(&gMemoryMap, Node)) {
    MemoryMapEntry *Entry = EntryOf(Node);
    if (Entry->Start <= Address && Address <= Entry->End)
      return Entry;
  }
  return nullptr;
}

BOOLEAN MapRangeHasType(UINT64 Start, UINT64 End, UINT32 Type) {
  for (UINT64 At = Start;;) {
    const MemoryMapEntry *Entry = FindMapEntry(At);
    if (Entry == nullptr || Entry->Type != Type)
      return FALSE;
    if (Entry->End >= End)
      return TRUE;
    At = Entry->End + 1;
  }
}

void RemoveMapEntry(MemoryMapEntry *Entry) {
  RemoveEntryList(&Entry->Link);
  // A stack record is simply off the map now; the flush notices.
  if (Entry->FromPages)
    InsertHeadList(&mFreeMapEntryList, &Entry->Link);
}

UINTN MapEntryStackRoom(void) {
  return kMapEntryStackSize - mMapEntryStackDepth;
}

BOOLEAN PushMapEntry(EFI_MEMORY_TYPE Type, UINT64 Start, UINT64 End, UINT64 Attribute) {
  ASSERT(mMapEntryStackDepth < kMapEntryStackSize);
  if (mMapEntryStackDepth >= kMapEntryStackSize)
    return FALSE;
  MemoryMapEntry *Entry = &mMapEntryStack[mMapEntryStackDepth];
  ASSERT(!IsNodeLinked(&Entry->Link));
  Entry->Signature = MEMORY_MAP_SIGNATURE;
  Entry->Link.ForwardLink = nullptr;
  Entry->Link.BackLink = nullptr;
  Entry->FromPages = FALSE;
  Entry->Type = Type;
  Entry->Start = Start;
  Entry->End = End;
  Entry->VirtualStart = 0;
  Entry->Attribute = Attribute;
  InsertTailList(&gMemoryMap, &Entry->Link);
  ++mMapEntryStackDepth;
  return TRUE;
}

BOOLEAN InsertMapRange(EFI_MEMORY_TYPE Type, UINT64 Start, UINT64 End, UINT64 Attribute) {
  ASSERT(gMemoryLock.State == CORE_LOCK_ACQUIRED);
  // Without a record for the result, merging the neighbours away would
  // lose them: refuse before anything changes.
  if (MapEntryStackRoom() == 0) {
    ASSERT(FALSE);
    return FALSE;
  }
  ++gMemoryMapKey;
  // The members run when the memory lock's TPL is restored.
  SignalEventGroup(&gEfiEventMemoryMapChangeGuid);

  LIST_ENTRY *Node = GetFirstNode(&gMemoryMap);
  while (!IsNull(&gMemoryMap, Node)) {
    MemoryMapEntry *Entry = EntryOf(Node);
    Node = GetNextNode(&gMemoryMap, Node);
    if (Entry->Type != Type || Entry->Attribute != Attribute)
      continue;
    // The ends are compared without wrapping: a range at the top of the
    // address space does not touch one at 0.
    if (Entry->End != MAX_UINT64 && Entry->End + 1 == Start) {
      Start = Entry->Start;
      RemoveMapEntry(Entry);
    } else if (End != MAX_UINT64 && Entry->Start == End + 1) {
      End = Entry->End;
      RemoveMapEntry(Entry);
    }
  }
  return PushMapEntry(Type, Start, End, Attribute);
}

void FlushMapEntryStack(void) {
  if (mFlushGuard != 0)
    return;
  mFlushGuard = 1;
  while (mMapEntryStackDepth != 0) {
    // The page taken here is an edit of its own: it pushes onto the stack,
    // above the records still waiting, and those are handled first.
    // Without a free page the records stay on the stack, valid map entries
    // still, and a later flush moves them.
    if (IsListEmpty(&mFreeMapEntryList) && !RefillSpareEntries())
      break;
    MemoryMapEntry *Spare = EntryOf(GetFirstNode(&mFreeMapEntryList));
    RemoveEntryList(&Spare->Link);
    --mMapEntryStackDepth;
    MemoryMapEntry *Entry = &mMapEntryStack[mMapEntryStackDepth];
    if (IsNodeLinked(&Entry->Link)) {
      RemoveEntryList(&Entry->Link);
      *Spare = *Entry;
      Spare->FromPages = TRUE;
      InsertSorted(Spare);
    } else {
      // Merged away into a neighbour during the edit.
      InsertHeadList(&mFreeMapEntryList, &Spare->Link);
    }
  }
  mFlushGuard = 0;
}

EFI_STATUS EFIAPI GetMemoryMap(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap,
                               UINTN *MapKey, UINTN *DescriptorSize, UINT32 *DescriptorVersion) {
  if (MemoryMapSize == nullptr)
    return EFI_INVALID_PARAMETER;

  AcquireCoreLock(&gGcdMemoryLock);
  AcquireCoreLock(&gMemoryLock);

  UINTN Count = 0;
  for (LIST_ENTRY *Node = GetFirstNode(&gMemoryMap); !IsNull(&gMemoryMap, Node);
       Node = GetNextNode(&gMemoryMap, Node))
    ++Count;
  for (LIST_ENTRY *Node = GetFirstNode(&gGcdMemorySpaceMap); !IsNull(&gGcdMemorySpaceMap, Node);
       Node = GetNextNode(&gGcdMemorySpaceMap, Node)) {
    if (GcdEntryReported(GcdEntryOf(Node)))
      ++Count;
  }
  if (DescriptorSize != nullptr)
    *DescriptorSize = EFI_MEMORY_DESCRIPTOR_SIZE;
  if (DescriptorVersion != nullptr)
    *DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;

  UINTN Needed = Count * EFI_MEMORY_DESCRIPTOR_SIZE;
  UINTN Written = 0;
  EFI_STATUS Status;
  if (*MemoryMapSize < Needed) {
    Status = EFI_BUFFER_TOO_SMALL;
  } else if (MemoryMap == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    ZeroMem(MemoryMap, Needed);
    for (LIST_ENTRY *Node = GetFirstNode(&gMemoryMap); !IsNull(&gMemoryMap, Node);
         Node = GetNextNode(&gMemoryMap, Node)) {
      const MemoryMapEntry *Entry = EntryOf(Node);
      EFI_MEMORY_DESCRIPTOR D = {};
      D.Type = ReportedType(Entry);
      D.PhysicalStart = Entry->Start;
      D.VirtualStart = Entry->VirtualStart;
      D.NumberOfPages = PagesIn(Entry->Start, Entry->End);
      D.Attribute = Entry->Attribute;
      if (D.Type < EfiMaxMemoryType && gMemoryTypeBins[D.Type].Runtime)
        D.Attribute |= EFI_MEMORY_RUNTIME;
      Written = CoalesceMapDescriptor(MemoryMap, Written, &D);
    }
    // Ranges only the GCD map knows that an OS must still keep out of or
    // map: reserved and persistent memory, and MMIO used at runtime.
    for (LIST_ENTRY *Node = GetFirstNode(&gGcdMemorySpaceMap); !IsNull(&gGcdMemorySpaceMap, Node);
         Node = GetNextNode(&gGcdMemorySpaceMap, Node)) {
      const GcdMapEntry *Entry = GcdEntryOf(Node);
      if (!GcdEntryReported(Entry))
        continue;
      EFI_MEMORY_DESCRIPTOR D = {};
      D.PhysicalStart = Entry->BaseAddress;
      D.NumberOfPages = PagesIn(Entry->BaseAddress, Entry->EndAddress);
      if (Entry->GcdMemoryType == EfiGcdMemoryTypePersistent) {
        D.Type = EfiPersistentMemory;
        D.Attribute = Entry->Attributes | EFI_MEMORY_NV;
      } else {
        if (Entry->GcdMemoryType == EfiGcdMemoryTypeReserved)
          D.Type = EfiReservedMemoryType;
        else if ((Entry->Attributes & EFI_MEMORY_PORT_IO) != 0)
          D.Type = EfiMemoryMappedIOPortSpace;
        else
          D.Type = EfiMemoryMappedIO;
        D.Attribute = Entry->Attributes & ~EFI_MEMORY_PORT_IO;
      }
      Written = CoalesceMapDescriptor(MemoryMap, Written, &D);
    }
    Status = EFI_SUCCESS;
  }

  if (MapKey != nullptr)
    *MapKey = gMemoryMapKey;
  ReleaseCoreLock(&gMemoryLock);
  ReleaseCoreLock(&gGcdMemoryLock);
  *MemoryMapSize = Status == EFI_SUCCESS ? Written * EFI_MEMORY_DESCRIPTOR_SIZE : Needed;
  return Status;
}
