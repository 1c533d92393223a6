// The GCD maps and their two engines: one changes the type, owner,
// attributes or capabilities of a range (ConvertGcdSpace), the other finds
// and takes free space (AllocateGcdSpace). An edit allocates the two
// entries a split can need before it changes anything, and frees the ones
// no split took afterwards, so that a map is never half changed. Also the
// promotion of untested memory that the page allocator asks for.
#include "core/Gcd.h"

#include "core/ArchProtocols.h"
#include "core/DxeMain.h"
#include "core/Memory.h"
#include "core/MemoryInternal.h"
#include "lib/support/List.h"
#include "lib/support/SafeInt.h"

constinit LIST_ENTRY gGcdMemorySpaceMap = INITIALIZE_LIST_HEAD_VARIABLE(gGcdMemorySpaceMap);
constinit LIST_ENTRY gGcdIoSpaceMap = INITIALIZE_LIST_HEAD_VARIABLE(gGcdIoSpaceMap);
constinit CoreLock gGcdMemoryLock = CORE_LOCK_INIT(TPL_NOTIFY);
constinit CoreLock gGcdIoLock = CORE_LOCK_INIT(TPL_NOTIFY);

namespace {

struct AttributeConversion {
  UINT32 Attribute;
  UINT64 Capability;
  BOOLEAN Memory; // FALSE: applies only to ranges that are not system memory
};

constexpr AttributeConversion kResourceAttributeConversionTable[] = {
    {EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE, EFI_MEMORY_UC, TRUE},
    {EFI_RESOURCE_ATTRIBUTE_UNCACHED_EXPORTED, EFI_MEMORY_UCE, TRUE},
    {EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE, EFI_MEMORY_WC, TRUE},
    {EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE, EFI_MEMORY_WT, TRUE},
    {EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE, EFI_MEMORY_WB, TRUE},
    {EFI_RESOURCE_ATTRIBUTE_READ_PROTECTABLE, EFI_MEMORY_RP, TRUE},
    {EFI_RESOURCE_ATTRIBUTE_WRITE_PROTECTABLE, EFI_MEMORY_WP, TRUE},
    {EFI_RESOURCE_ATTRIBUTE_EXECUTION_PROTECTABLE, EFI_MEMORY_XP, TRUE},
    {EFI_RESOURCE_ATTRIBUTE_PRESENT, EFI_MEMORY_PRESENT, FALSE},
    {EFI_RESOURCE_ATTRIBUTE_INITIALIZED, EFI_MEMORY_INITIALIZED, FALSE},
    {EFI_RESOURCE_ATTRIBUTE_TESTED, EFI_MEMORY_TESTED, FALSE},
    {EFI_RESOURCE_ATTRIBUTE_PERSISTABLE, EFI_MEMORY_NV, TRUE},
};

// The attributes that the processor itself applies, in the order in which
// the first one present is handed to the CPU protocol.
constexpr UINT64 kCpuAttributes[] = {EFI_MEMORY_UC, EFI_MEMORY_WC, EFI_MEMORY_WT, EFI_MEMORY_WB,
                                     EFI_MEMORY_WP};

// Owner of the core's ranges until the core has an image handle.
constinit UINT8 mCoreOwnerToken = 0;

GcdMapEntry *EntryOf(LIST_ENTRY *Node) {
  return CR(Node, GcdMapEntry, Link, GCD_MAP_SIGNATURE);
}

BOOLEAN IsMemoryOperation(UINTN Operation) {
  return (Operation & GCD_MEMORY_SPACE_OPERATION) != 0;
}

// The last byte of [BaseAddress, BaseAddress + Length); FALSE for Length 0
// or an end past 2^64, which no map holds (a wrapped end would name a range
// below its own base).
BOOLEAN RangeEnd(UINT64 BaseAddress, UINT64 Length, UINT64 *End) {
  return Length != 0 && SafeAdd(BaseAddress, Length - 1, End);
}

// Two zeroed spare entries, taken before an edit changes anything. Their
// signature stays 0 until a split uses them.
EFI_STATUS AllocGcdEntryPair(GcdMapEntry **Top, GcdMapEntry **Bottom) {
  *Top = (GcdMapEntry *)AllocateZeroPool(sizeof(GcdMapEntry));
  if (*Top == nullptr)
    return EFI_OUT_OF_RESOURCES;
  *Bottom = (GcdMapEntry *)AllocateZeroPool(sizeof(GcdMapEntry));
  if (*Bottom == nullptr) {
    FreePool(*Top);
    *Top = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

// Narrows Entry to the part inside [BaseAddress, End]; the parts below and
// above become the Bottom and Top spares. Only the first entry of a range
// can reach below it and only the last above, so one pair serves an edit.
void SplitGcdEntry(GcdMapEntry *Entry, UINT64 BaseAddress, UINT64 End, GcdMapEntry *Top,
                   GcdMapEntry *Bottom) {
  if (Entry->BaseAddress < BaseAddress) {
    ASSERT(Bottom->Signature == 0);
    *Bottom = *Entry;
    Bottom->Link.ForwardLink = nullptr;
    Bottom->Link.BackLink = nullptr;
    Entry->BaseAddress = BaseAddress;
    Bottom->EndAddress = BaseAddress - 1;
    InsertTailList(&Entry->Link, &Bottom->Link); // just before Entry
  }
  if (End < Entry->EndAddress) {
    ASSERT(Top->Signature == 0);
    *Top = *Entry;
    Top->Link.ForwardLink = nullptr;
    Top->Link.BackLink = nullptr;
    Top->BaseAddress = End + 1;
    Entry->EndAddress = End;
    InsertHeadList(&Entry->Link, &Top->Link); // just after Entry
  }
}

BOOLEAN SameKind(const GcdMapEntry *A, const GcdMapEntry *B) {
  return A->Capabilities == B->Capabilities && A->Attributes == B->Attributes &&
         A->GcdMemoryType == B->GcdMemoryType && A->GcdIoType == B->GcdIoType &&
         A->ImageHandle == B->ImageHandle && A->DeviceHandle == B->DeviceHandle &&
         A->UntestedSystemMemory == B->UntestedSystemMemory;
}

// Absorbs the neighbour after (Forward) or before Entry when it is of the
// same kind. Neighbours are contiguous by construction.
void MergeGcdNeighbour(GcdMapEntry *Entry, BOOLEAN Forward, LIST_ENTRY *Map) {
  LIST_ENTRY *Node = Forward ? GetNextNode(Map, &Entry->Link) : GetPreviousNode(Map, &Entry->Link);
  if (Node == Map)
    return;
  GcdMapEntry *Neighbour = EntryOf(Node);
  if (!SameKind(Entry, Neighbour))
    return;
  if (Forward)
    Entry->EndAddress = Neighbour->EndAddress;
  else
    Entry->BaseAddress = Neighbour->BaseAddress;
  RemoveEntryList(&Neighbour->Link);
  Neighbour->Signature = 0;
  FreePool(Neighbour);
}

// Frees the spares no split took and merges the edited range with its
// neighbours.
void TidyGcdEntries(GcdMapEntry *Top, GcdMapEntry *Bottom, GcdMapEntry *First, GcdMapEntry *Last,
                    LIST_ENTRY *Map) {
  if (Top->Signature == 0)
    FreePool(Top);
  if (Bottom->Signature == 0)
    FreePool(Bottom);
  // Merging backward never frees the entry being visited, only the one
  // before it, so the walk to Last stays valid.
  for (GcdMapEntry *Entry = First;;) {
    BOOLEAN AtLast = Entry == Last;
    LIST_ENTRY *Next = GetNextNode(Map, &Entry->Link);
    MergeGcdNeighbour(Entry, FALSE, Map);
    if (AtLast)
      break;
    Entry = EntryOf(Next);
  }
  MergeGcdNeighbour(Last, TRUE, Map);
}

// The refusal of one entry by a convert operation, or EFI_SUCCESS.
EFI_STATUS CheckConvert(UINTN Operation, const GcdMapEntry *Entry, EFI_PHYSICAL_ADDRESS BaseAddress,
                        UINT64 Length, UINT64 Capabilities, UINT64 Attributes) {
  switch (Operation) {
  case GCD_ADD_MEMORY_OPERATION:
    if (Entry->GcdMemoryType != EfiGcdMemoryTypeNonExistent || Entry->ImageHandle != nullptr)
      return EFI_ACCESS_DENIED;
    break;
  case GCD_ADD_IO_OPERATION:
    if (Entry->GcdIoType != EfiGcdIoTypeNonExistent || Entry->ImageHandle != nullptr)
      return EFI_ACCESS_DENIED;
    break;
  case GCD_FREE_MEMORY_OPERATION:
  case GCD_FREE_IO_OPERATION:
    if (Entry->ImageHandle == nullptr)
      return EFI_NOT_FOUND;
    break;
  case GCD_REMOVE_MEMORY_OPERATION:
    if (Entry->GcdMemoryType == EfiGcdMemoryTypeNonExistent)
      return EFI_NOT_FOUND;
    if (Entry->ImageHandle != nullptr)
      return EFI_ACCESS_DENIED;
    break;
  case GCD_REMOVE_IO_OPERATION:
    if (Entry->GcdIoType == EfiGcdIoTypeNonExistent)
      return EFI_NOT_FOUND;
    if (Entry->ImageHandle != nullptr)
      return EFI_ACCESS_DENIED;
    break;
  case GCD_SET_ATTRIBUTES_MEMORY_OPERATION:
    if ((Attributes & EFI_MEMORY_RUNTIME) != 0 &&
        ((BaseAddress & EFI_PAGE_MASK) != 0 || (Length & EFI_PAGE_MASK) != 0))
      return EFI_INVALID_PARAMETER;
    if ((Entry->Capabilities & Attributes) != Attributes)
      return EFI_UNSUPPORTED;
    break;
  case GCD_SET_CAPABILITIES_MEMORY_OPERATION:
    if ((BaseAddress & EFI_PAGE_MASK) != 0 || (Length & EFI_PAGE_MASK) != 0)
      return EFI_INVALID_PARAMETER;
    if ((Capabilities & Entry->Attributes) != Entry->Attributes)
      return EFI_UNSUPPORTED;
    break;
  }
  return EFI_SUCCESS;
}

void ApplyConvert(UINTN Operation, GcdMapEntry *Entry, UINT32 GcdMemoryType, UINT32 GcdIoType,
                  UINT64 Capabilities, UINT64 Attributes, BOOLEAN Untested) {
  switch (Operation) {
  case GCD_ADD_MEMORY_OPERATION:
    Entry->GcdMemoryType = GcdMemoryType;
    Entry->UntestedSystemMemory = Untested;
    Entry->Capabilities = Capabilities | EFI_MEMORY_RUNTIME;
    if (GcdMemoryType == EfiGcdMemoryTypeMemoryMappedIo)
      Entry->Capabilities |= EFI_MEMORY_PORT_IO;
    break;
  case GCD_ADD_IO_OPERATION:
    Entry->GcdIoType = GcdIoType;
    break;
  case GCD_FREE_MEMORY_OPERATION:
  case GCD_FREE_IO_OPERATION:
    Entry->ImageHandle = nullptr;
    Entry->DeviceHandle = nullptr;
    break;
  case GCD_REMOVE_MEMORY_OPERATION:
    Entry->GcdMemoryType = EfiGcdMemoryTypeNonExistent;
    Entry->Capabilities = 0;
    Entry->UntestedSystemMemory = FALSE;
    break;
  case GCD_REMOVE_IO_OPERATION:
    Entry->GcdIoType = EfiGcdIoTypeNonExistent;
    break;
  case GCD_SET_ATTRIBUTES_MEMORY_OPERATION:
    Entry->Attributes = Attributes;
    break;
  case GCD_SET_CAPABILITIES_MEMORY_OPERATION:
    Entry->Capabilities = Capabilities;
    break;
  }
}

BOOLEAN IsConvertOperation(UINTN Operation) {
  switch (Operation) {
  case GCD_ADD_MEMORY_OPERATION:
  case GCD_FREE_MEMORY_OPERATION:
  case GCD_REMOVE_MEMORY_OPERATION:
  case GCD_SET_ATTRIBUTES_MEMORY_OPERATION:
  case GCD_SET_CAPABILITIES_MEMORY_OPERATION:
  case GCD_ADD_IO_OPERATION:
  case GCD_FREE_IO_OPERATION:
  case GCD_REMOVE_IO_OPERATION:
    return TRUE;
  }
  return FALSE;
}

// Whether an allocation may take Entry.
BOOLEAN Usable(UINTN Operation, const GcdMapEntry *Entry, UINT32 GcdMemoryType, UINT32 GcdIoType) {
  if (Entry->ImageHandle != nullptr)
    return FALSE;
  if (Operation == GCD_ALLOCATE_MEMORY_OPERATION)
    return Entry->GcdMemoryType == GcdMemoryType ? TRUE : FALSE;
  if (Operation == GCD_ALLOCATE_IO_OPERATION)
    return Entry->GcdIoType == GcdIoType ? TRUE : FALSE;
  return FALSE;
}

// The first entry of [First, Last] that an allocation may not take, or
// NULL when it may take them all.
GcdMapEntry *FirstUnusable(UINTN Operation, GcdMapEntry *First, GcdMapEntry *Last, LIST_ENTRY *Map,
                           UINT32 GcdMemoryType, UINT32 GcdIoType) {
  for (GcdMapEntry *Entry = First;; Entry = EntryOf(GetNextNode(Map, &Entry->Link))) {
    if (!Usable(Operation, Entry, GcdMemoryType, GcdIoType))
      return Entry;
    if (Entry == Last)
      return nullptr;
  }
}

// The search of AllocateGcdSpace for a non-exact type. On success *Base,
// *First and *Last name the range found.
EFI_STATUS SearchGcdSpace(UINTN Operation, UINT32 AllocateType, UINT32 GcdMemoryType,
                          UINT32 GcdIoType, UINT64 Mask, UINT64 Length, UINT64 *Base,
                          GcdMapEntry **First, GcdMapEntry **Last, LIST_ENTRY *Map) {
  BOOLEAN TopDown = AllocateType == EfiGcdAllocateAnySearchTopDown ||
                    AllocateType == EfiGcdAllocateMaxAddressSearchTopDown;
  UINT64 MaxAddress;
  if (AllocateType == EfiGcdAllocateMaxAddressSearchBottomUp ||
      AllocateType == EfiGcdAllocateMaxAddressSearchTopDown)
    MaxAddress = *Base;
  else
    MaxAddress = EntryOf(GetPreviousNode(Map, Map))->EndAddress;

  LIST_ENTRY *Node = TopDown ? GetPreviousNode(Map, Map) : GetFirstNode(Map);
  while (Node != Map) {
    GcdMapEntry *Entry = EntryOf(Node);
    LIST_ENTRY *Following = TopDown ? GetPreviousNode(Map, Node) : GetNextNode(Map, Node);
    if (!Usable(Operation, Entry, GcdMemoryType, GcdIoType)) {
      Node = Following;
      continue;
    }

    UINT64 Candidate;
    if (TopDown) {
      // The block must end at or below MaxAddress; placed at the entry's
      // base it would not.
      UINT64 LowestEnd;
      if (!SafeAdd(Entry->BaseAddress, Length - 1, &LowestEnd) || LowestEnd > MaxAddress) {
        Node = Following;
        continue;
      }
      // Every entry below ends lower still: none can hold the block.
      if (Entry->EndAddress < Length - 1)
        return EFI_NOT_FOUND;
      Candidate = (MIN(Entry->EndAddress, MaxAddress) - (Length - 1)) & ~Mask;
    } else {
      UINT64 CandidateEnd;
      if (!SafeAdd(Entry->BaseAddress, Mask, &Candidate))
        return EFI_NOT_FOUND;
      Candidate &= ~Mask;
      if (!SafeAdd(Candidate, Length - 1, &CandidateEnd) || CandidateEnd > MaxAddress)
        return EFI_NOT_FOUND;
    }

    if (EFI_ERROR(FindGcdEntries(Candidate, Length, First, Last, Map)))
      return EFI_NOT_FOUND;
    GcdMapEntry *Blocking = FirstUnusable(Operation, *First, *Last, Map, GcdMemoryType, GcdIoType);
    if (Blocking == nullptr) {
      *Base = Candidate;
      return EFI_SUCCESS;
    }
    // Go on past the entry that blocked this candidate. It is never the
    // entry just tried (that one is usable), so the walk always advances.
    Node = TopDown ? GetPreviousNode(Map, &Blocking->Link) : GetNextNode(Map, &Blocking->Link);
  }
  return EFI_NOT_FOUND;
}

} // namespace

UINT64 ResourceAttributesToCapabilities(UINT32 GcdMemoryType, UINT32 ResourceAttributes) {
  UINT64 Capabilities = 0;
  for (const AttributeConversion &Row : kResourceAttributeConversionTable) {
    if (!Row.Memory && GcdMemoryType == EfiGcdMemoryTypeSystemMemory)
      continue;
    if ((ResourceAttributes & Row.Attribute) != 0)
      Capabilities |= Row.Capability;
  }
  return Capabilities;
}

EFI_HANDLE GcdCoreOwner(void) {
  return gDxeCoreImageHandle != nullptr ? gDxeCoreImageHandle : (EFI_HANDLE)&mCoreOwnerToken;
}

EFI_STATUS FindGcdEntries(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, GcdMapEntry **First,
                          GcdMapEntry **Last, LIST_ENTRY *Map) {
  *First = nullptr;
  *Last = nullptr;
  UINT64 End;
  if (!RangeEnd(BaseAddress, Length, &End))
    return EFI_NOT_FOUND;
  GcdMapEntry *Found = nullptr;
  for (LIST_ENTRY *Node = GetFirstNode(Map); !IsNull(Map, Node); Node = GetNextNode(Map, Node)) {
    GcdMapEntry *Entry = EntryOf(Node);
    if (Found == nullptr && Entry->BaseAddress <= BaseAddress && BaseAddress <= Entry->EndAddress)
      Found = Entry;
    if (Found != nullptr && Entry->BaseAddress <= End && End <= Entry->EndAddress) {
      *First = Found;
      *Last = Entry;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

namespace {

// ConvertGcdSpace; Untested marks the ranges an add makes as untested
// system memory.
EFI_STATUS ConvertSpace(UINTN Operation, EFI_GCD_MEMORY_TYPE GcdMemoryType,
                        EFI_GCD_IO_TYPE GcdIoType, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                        UINT64 Capabilities, UINT64 Attributes, BOOLEAN Untested) {
  if (Length == 0 || !IsConvertOperation(Operation))
    return EFI_INVALID_PARAMETER;
  UINT64 End;
  // An end past 2^64 cannot lie inside the map.
  if (!RangeEnd(BaseAddress, Length, &End))
    return EFI_UNSUPPORTED;

  BOOLEAN Memory = IsMemoryOperation(Operation);
  CoreLock *Lock = Memory ? &gGcdMemoryLock : &gGcdIoLock;
  LIST_ENTRY *Map = Memory ? &gGcdMemorySpaceMap : &gGcdIoSpaceMap;
  AcquireCoreLock(Lock);

  GcdMapEntry *First, *Last, *Top = nullptr, *Bottom = nullptr;
  EFI_STATUS Status = FindGcdEntries(BaseAddress, Length, &First, &Last, Map);
  if (EFI_ERROR(Status)) {
    Status = EFI_UNSUPPORTED;
    goto Done;
  }
  // Every entry first: a refusal anywhere leaves the whole map unchanged.
  for (LIST_ENTRY *Node = &First->Link;; Node = GetNextNode(Map, Node)) {
    Status = CheckConvert(Operation, EntryOf(Node), BaseAddress, Length, Capabilities, Attributes);
    if (EFI_ERROR(Status) || Node == &Last->Link)
      break;
  }
  if (EFI_ERROR(Status))
    goto Done;

  Status = AllocGcdEntryPair(&Top, &Bottom);
  if (EFI_ERROR(Status))
    goto Done;

  if (Operation == GCD_SET_ATTRIBUTES_MEMORY_OPERATION) {
    // The processor applies cacheability and write protection; the other
    // attributes are only recorded here.
    UINT64 CpuAttribute = 0;
    for (UINT64 Bit : kCpuAttributes) {
      if ((Attributes & Bit) != 0) {
        CpuAttribute = Bit;
        break;
      }
    }
    if (CpuAttribute != 0) {
      Status = gCpu == nullptr ? EFI_NOT_AVAILABLE_YET
                               : gCpu->SetMemoryAttributes(gCpu, BaseAddress, Length, CpuAttribute);
      if (EFI_ERROR(Status)) {
        FreePool(Top);
        FreePool(Bottom);
        goto Done;
      }
    }
  }

  for (GcdMapEntry *Entry = First;;) {
    BOOLEAN AtLast = Entry == Last;
    LIST_ENTRY *Next = GetNextNode(Map, &Entry->Link);
    SplitGcdEntry(Entry, BaseAddress, End, Top, Bottom);
    ApplyConvert(Operation, Entry, GcdMemoryType, GcdIoType, Capabilities, Attributes, Untested);
    if (AtLast)
      break;
    Entry = EntryOf(Next);
  }
  TidyGcdEntries(Top, Bottom, First, Last, Map);
  Status = EFI_SUCCESS;

Done:
  ReleaseCoreLock(Lock);
  return Status;
}

} // namespace

EFI_STATUS ConvertGcdSpace(UINTN Operation, EFI_GCD_MEMORY_TYPE GcdMemoryType,
                           EFI_GCD_IO_TYPE GcdIoType, EFI_PHYSICAL_ADDRESS BaseAddress,
                           UINT64 Length, UINT64 Capabilities, UINT64 Attributes) {
  return ConvertSpace(Operation, GcdMemoryType, GcdIoType, BaseAddress, Length, Capabilities,
                      Attributes, FALSE);
}

EFI_STATUS AddUntestedMemorySpace(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                  UINT64 Capabilities) {
  return ConvertSpace(GCD_ADD_MEMORY_OPERATION, EfiGcdMemoryTypeReserved, EfiGcdIoTypeNonExistent,
                      BaseAddress, Length, Capabilities, 0, TRUE);
}

EFI_STATUS AllocateGcdSpace(UINTN Operation, EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                            EFI_GCD_MEMORY_TYPE GcdMemoryType, EFI_GCD_IO_TYPE GcdIoType,
                            UINTN Alignment, UINT64 Length, EFI_PHYSICAL_ADDRESS *BaseAddress,
                            EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle) {
  // The enumerations arrive from callers outside the core: compare their
  // full 32 bits.
  UINT32 AllocateType = (UINT32)GcdAllocateType;
  UINT32 MemoryType = (UINT32)GcdMemoryType;
  UINT32 IoType = (UINT32)GcdIoType;
  if (AllocateType >= EfiGcdMaxAllocateType || MemoryType > EfiGcdMemoryTypePersistent ||
      IoType >= EfiGcdIoTypeMaximum || BaseAddress == nullptr || ImageHandle == nullptr)
    return EFI_INVALID_PARAMETER;
  if (Alignment >= 64)
    return EFI_NOT_FOUND;
  if (Length == 0)
    return EFI_INVALID_PARAMETER;

  BOOLEAN Memory = IsMemoryOperation(Operation);
  CoreLock *Lock = Memory ? &gGcdMemoryLock : &gGcdIoLock;
  LIST_ENTRY *Map = Memory ? &gGcdMemorySpaceMap : &gGcdIoSpaceMap;
  UINT64 Mask = (1ULL << Alignment) - 1;
  AcquireCoreLock(Lock);

  UINT64 Base = *BaseAddress;
  GcdMapEntry *First = nullptr, *Last = nullptr, *Top, *Bottom;
  EFI_STATUS Status;
  if (IsListEmpty(Map)) {
    Status = EFI_NOT_FOUND;
  } else if (AllocateType == EfiGcdAllocateAddress) {
    if (Operation != GCD_ALLOCATE_MEMORY_OPERATION && Operation != GCD_ALLOCATE_IO_OPERATION)
      Status = EFI_UNSUPPORTED;
    else if ((Base & Mask) != 0 || EFI_ERROR(FindGcdEntries(Base, Length, &First, &Last, Map)) ||
             FirstUnusable(Operation, First, Last, Map, MemoryType, IoType) != nullptr)
      Status = EFI_NOT_FOUND;
    else
      Status = EFI_SUCCESS;
  } else {
    Status = SearchGcdSpace(Operation, AllocateType, MemoryType, IoType, Mask, Length, &Base,
                            &First, &Last, Map);
  }
  if (EFI_ERROR(Status))
    goto Done;

  Status = AllocGcdEntryPair(&Top, &Bottom);
  if (EFI_ERROR(Status))
    goto Done;
  for (GcdMapEntry *Entry = First;;) {
    BOOLEAN AtLast = Entry == Last;
    LIST_ENTRY *Next = GetNextNode(Map, &Entry->Link);
    SplitGcdEntry(Entry, Base, Base + (Length - 1), Top, Bottom);
    Entry->ImageHandle = ImageHandle;
    Entry->DeviceHandle = DeviceHandle;
    if (AtLast)
      break;
    Entry = EntryOf(Next);
  }
  TidyGcdEntries(Top, Bottom, First, Last, Map);
  *BaseAddress = Base;

Done:
  ReleaseCoreLock(Lock);
  return Status;
}

BOOLEAN PromoteUntestedMemory(void) {
  ASSERT(gMemoryLock.State == CORE_LOCK_ACQUIRED);
  // Held already: this is a GCD edit (or GetMemoryMap) growing the pool
  // while the map is being changed or read. Promotion cannot enter then.
  if (!AcquireCoreLockOrFail(&gGcdMemoryLock))
    return FALSE;

  constexpr UINT64 kUntestedMask = EFI_MEMORY_PRESENT | EFI_MEMORY_INITIALIZED | EFI_MEMORY_TESTED;
  constexpr UINT64 kUntested = EFI_MEMORY_PRESENT | EFI_MEMORY_INITIALIZED;
  BOOLEAN Promoted = FALSE;
  for (LIST_ENTRY *Node = GetFirstNode(&gGcdMemorySpaceMap); !IsNull(&gGcdMemorySpaceMap, Node);
       Node = GetNextNode(&gGcdMemorySpaceMap, Node)) {
    GcdMapEntry *Entry = EntryOf(Node);
    // Only untested system memory that nobody has claimed: memory the
    // platform reserved, and ranges a driver or the earlier phase owns,
    // stay as they are.
    if (!Entry->UntestedSystemMemory || Entry->ImageHandle != nullptr ||
        Entry->GcdMemoryType != EfiGcdMemoryTypeReserved || Entry->EndAddress == MAX_UINT64 ||
        (Entry->Capabilities & kUntestedMask) != kUntested)
      continue;
    // The memory map holds whole pages only; a range without one is left
    // as it is.
    UINT64 Start;
    if (!SafeAdd(Entry->BaseAddress, EFI_PAGE_MASK, &Start))
      continue;
    Start &= ~EFI_PAGE_MASK;
    UINT64 End = ((Entry->EndAddress + 1) & ~EFI_PAGE_MASK) - 1;
    if (Start > Entry->EndAddress || End < Start || End == MAX_UINT64)
      continue;
    // Keep room on the map's record stack for the conversion that the
    // caller makes next: promotion may run inside a flush of that stack.
    if (MapEntryStackRoom() <= 2)
      break;
    UINT64 Attribute = Entry->Capabilities & ~(EFI_MEMORY_PRESENT | EFI_MEMORY_INITIALIZED |
                                               EFI_MEMORY_TESTED | EFI_MEMORY_RUNTIME);
    if (!InsertMapRange(EfiConventionalMemory, Start, End, Attribute))
      break;
    Entry->GcdMemoryType = EfiGcdMemoryTypeSystemMemory;
    Entry->UntestedSystemMemory = FALSE;
    Entry->Capabilities |= EFI_MEMORY_TESTED;
    Entry->ImageHandle = GcdCoreOwner();
    Entry->DeviceHandle = nullptr;
    FlushMapEntryStack();
    Promoted = TRUE;
  }
  ReleaseCoreLock(&gGcdMemoryLock);
  return Promoted;
}
