// The pool allocator: one pool per memory type. Small blocks come from
// pages carved into 32 size classes (multiples of 128 bytes); a block that
// does not fit a page gets whole pages. Every block carries a header and a
// tail with signatures and its size, so that FreePool refuses what it did
// not hand out instead of corrupting a free list.
#include "core/MemoryInternal.h"
#include "lib/support/List.h"
#include "lib/support/SafeInt.h"

namespace {

constinit PoolHead mFixedPoolHeads[EfiMaxMemoryType] = {
    PoolHead(0),  PoolHead(1),  PoolHead(2),  PoolHead(3),  PoolHead(4),
    PoolHead(5),  PoolHead(6),  PoolHead(7),  PoolHead(8),  PoolHead(9),
    PoolHead(10), PoolHead(11), PoolHead(12), PoolHead(13), PoolHead(14)};

// Heads of OEM types (0x80000000 and above), newest first.
constinit LIST_ENTRY mCreatedPoolHeads = INITIALIZE_LIST_HEAD_VARIABLE(mCreatedPoolHeads);

constexpr UINTN kPageBlockLimit = EFI_PAGE_SIZE;

// The whole block for a request: rounded up to 8, plus header and tail.
// FALSE when that passes 2^64 - 1.
BOOLEAN BlockSizeFor(UINTN Size, UINTN *BlockSize) {
  UINTN Rounded;
  if (!SafeAdd(Size, (UINTN)7, &Rounded))
    return FALSE;
  return SafeAdd(Rounded & ~(UINTN)7, (UINTN)POOL_OVERHEAD, BlockSize);
}

UINTN ClassBytes(UINTN Class) {
  return (Class + 1) * POOL_CLASS_UNIT;
}

UINT64 PagesForBlock(UINTN BlockSize) {
  return BlockSize / EFI_PAGE_SIZE + ((BlockSize % EFI_PAGE_SIZE) != 0 ? 1 : 0);
}

PoolFreeBlock *FreeBlockOf(LIST_ENTRY *Node) {
  return CR(Node, PoolFreeBlock, Link, POOL_FREE_SIGNATURE);
}

void PushFreeBlock(PoolHead *Head, UINT8 *Address, UINTN Class) {
  PoolFreeBlock *Block = (PoolFreeBlock *)Address;
  Block->Signature = POOL_FREE_SIGNATURE;
  Block->Index = (UINT32)Class;
  Block->Link.ForwardLink = nullptr;
  Block->Link.BackLink = nullptr;
  InsertHeadList(&Head->FreeList[Class], &Block->Link);
}

// Calls Visit(block address, class) for every block of a page carved
// starting with FirstClass: blocks of that class while they fit, then of
// each smaller class in turn, until the page is used up. Stops early when
// Visit returns FALSE; returns FALSE then.
template <typename F> BOOLEAN ForEachCarvedBlock(UINT64 Page, UINTN FirstClass, F Visit) {
  UINTN Offset = 0;
  for (UINTN Class = FirstClass + 1; Class-- > 0;) {
    while (Offset + ClassBytes(Class) <= EFI_PAGE_SIZE) {
      if (!Visit((UINT8 *)(Page + Offset), Class))
        return FALSE;
      Offset += ClassBytes(Class);
    }
  }
  return TRUE;
}

// Returns a carved page whose blocks are all free to the memory map.
void ReleasePageIfFree(PoolHead *Head, UINT64 Page) {
  const PoolFreeBlock *First = (const PoolFreeBlock *)Page;
  if (First->Signature != POOL_FREE_SIGNATURE || First->Index >= POOL_CLASS_COUNT)
    return;
  // Every block start holds either a header (allocated) or the free
  // signature with its class; only the page's own blocks are read.
  BOOLEAN AllFree = ForEachCarvedBlock(Page, First->Index, [](UINT8 *Block, UINTN Class) {
    const PoolFreeBlock *Free = (const PoolFreeBlock *)Block;
    return Free->Signature == POOL_FREE_SIGNATURE && Free->Index == Class ? TRUE : FALSE;
  });
  if (!AllFree)
    return;
  UINTN FirstClass = First->Index;
  // Off the lists first: converting the page may hand it straight to the
  // memory map's own records.
  ForEachCarvedBlock(Page, FirstClass, [](UINT8 *Block, UINTN) {
    RemoveEntryList(&((PoolFreeBlock *)Block)->Link);
    return TRUE;
  });
  if (EFI_ERROR(ConvertPageRange(Page, 1, TRUE, EfiConventionalMemory, 0))) {
    ForEachCarvedBlock(Page, FirstClass, [Head](UINT8 *Block, UINTN Class) {
      PushFreeBlock(Head, Block, Class);
      return TRUE;
    });
  }
}

BOOLEAN ListsEmpty(const PoolHead *Head) {
  for (const LIST_ENTRY &List : Head->FreeList) {
    if (!IsListEmpty(&List))
      return FALSE;
  }
  return TRUE;
}

// An OEM pool that holds nothing gives its head back.
void DropHeadIfUnused(PoolHead *Head) {
  if (Head->Signature == POOL_HEAD_SIGNATURE && Head->Used == 0 && ListsEmpty(Head)) {
    RemoveEntryList(&Head->Link);
    Head->Signature = 0;
    FreePoolBlock(Head);
  }
}

PoolHead *FindPoolHead(EFI_MEMORY_TYPE Type) {
  PoolHead *Head = LookupPoolHead(Type);
  if (Head != nullptr || (UINT32)Type < 0x80000000U)
    return Head;
  Head = (PoolHead *)AllocatePoolBlock(EfiBootServicesData, sizeof(PoolHead));
  if (Head == nullptr)
    return nullptr;
  Head->Signature = POOL_HEAD_SIGNATURE;
  Head->Used = 0;
  Head->MemoryType = Type;
  for (LIST_ENTRY &List : Head->FreeList)
    InitializeListHead(&List);
  Head->Link.ForwardLink = nullptr;
  Head->Link.BackLink = nullptr;
  InsertHeadList(&mCreatedPoolHeads, &Head->Link);
  return Head;
}

} // namespace

void InitializePoolHeads(void) {
  // The fixed heads are constant-initialised empty; this runs before the
  // first allocation, so there is nothing to reset.
  for (UINT32 Type = 0; Type < EfiMaxMemoryType; ++Type) {
    (void)Type;
    ASSERT(mFixedPoolHeads[Type].MemoryType == Type && mFixedPoolHeads[Type].Used == 0 &&
           ListsEmpty(&mFixedPoolHeads[Type]));
  }
}

PoolHead *LookupPoolHead(EFI_MEMORY_TYPE Type) {
  UINT32 Value = Type;
  if (Value < EfiMaxMemoryType)
    return &mFixedPoolHeads[Value];
  if (Value < 0x80000000U)
    return nullptr;
  for (LIST_ENTRY *Node = GetFirstNode(&mCreatedPoolHeads); !IsNull(&mCreatedPoolHeads, Node);
       Node = GetNextNode(&mCreatedPoolHeads, Node)) {
    PoolHead *Head = CR(Node, PoolHead, Link, POOL_HEAD_SIGNATURE);
    if (Head->MemoryType == Value)
      return Head;
  }
  return nullptr;
}

VOID *AllocatePoolBlock(EFI_MEMORY_TYPE Type, UINTN Size) {
  ASSERT(gMemoryLock.State == CORE_LOCK_ACQUIRED);
  UINTN BlockSize;
  if (!BlockSizeFor(Size, &BlockSize))
    return nullptr;
  PoolHead *Head = FindPoolHead(Type);
  if (Head == nullptr)
    return nullptr;

  UINT8 *Block;
  if (BlockSize >= kPageBlockLimit) {
    Block = (UINT8 *)TakeFreePages(Type, PagesForBlock(BlockSize));
    if (Block == nullptr) {
      DropHeadIfUnused(Head);
      return nullptr;
    }
  } else {
    UINTN Class = BlockSize / POOL_CLASS_UNIT;
    if (IsListEmpty(&Head->FreeList[Class])) {
      UINT64 Page = TakeFreePages(Type, 1);
      if (Page == 0) {
        DropHeadIfUnused(Head);
        return nullptr;
      }
      ForEachCarvedBlock(Page, Class, [Head](UINT8 *Free, UINTN FreeClass) {
        PushFreeBlock(Head, Free, FreeClass);
        return TRUE;
      });
    }
    PoolFreeBlock *Free = FreeBlockOf(GetFirstNode(&Head->FreeList[Class]));
    RemoveEntryList(&Free->Link);
    Block = (UINT8 *)Free;
  }

  PoolBlockHeader *Header = (PoolBlockHeader *)Block;
  Header->Signature = POOL_HEADER_SIGNATURE;
  Header->Type = Type;
  Header->Size = BlockSize;
  PoolBlockTail *Tail = (PoolBlockTail *)(Block + BlockSize - sizeof(PoolBlockTail));
  Tail->Signature = POOL_TAIL_SIGNATURE;
  Tail->Size = BlockSize;
  Head->Used += BlockSize;
  return Block + sizeof(PoolBlockHeader);
}

EFI_STATUS FreePoolBlock(VOID *Buffer) {
  ASSERT(gMemoryLock.State == CORE_LOCK_ACQUIRED);
  UINTN Data = (UINTN)Buffer;
  if ((Data & 7) != 0 || Data < sizeof(PoolBlockHeader))
    return EFI_INVALID_PARAMETER;
  UINTN Block = Data - sizeof(PoolBlockHeader);
  PoolBlockHeader *Header = (PoolBlockHeader *)Block;
  if (Header->Signature != POOL_HEADER_SIGNATURE)
    return EFI_INVALID_PARAMETER;

  // The size leads to the tail: it must be one this allocator writes, for
  // a block where this allocator puts it, before the tail is read through
  // it. A class block starts on a 128-byte boundary and ends in its page;
  // a page block starts a page, and its pages are memory of its pool's
  // type (a damaged size would otherwise lead the read past RAM).
  UINTN Size = Header->Size;
  if (Size < POOL_OVERHEAD || (Size & 7) != 0)
    return EFI_INVALID_PARAMETER;
  // A block's type names an existing pool holding at least the block.
  PoolHead *Head = LookupPoolHead((EFI_MEMORY_TYPE)Header->Type);
  if (Head == nullptr || Head->Used < Size)
    return EFI_INVALID_PARAMETER;
  UINTN LastByte;
  if (Size < kPageBlockLimit) {
    if ((Block & (POOL_CLASS_UNIT - 1)) != 0 ||
        (Block & EFI_PAGE_MASK) + ClassBytes(Size / POOL_CLASS_UNIT) > EFI_PAGE_SIZE)
      return EFI_INVALID_PARAMETER;
  } else if ((Block & EFI_PAGE_MASK) != 0 || !SafeAdd(Block, Size - 1, &LastByte) ||
             !MapRangeHasType(Block, LastByte | EFI_PAGE_MASK, Header->Type)) {
    return EFI_INVALID_PARAMETER;
  }
  PoolBlockTail *Tail = (PoolBlockTail *)(Block + Size - sizeof(PoolBlockTail));
  if (Tail->Signature != POOL_TAIL_SIGNATURE || Tail->Size != Size)
    return EFI_INVALID_PARAMETER;

  if (Size >= kPageBlockLimit) {
    // Cleared first, so that a second free of the same pointer is refused
    // even though the pages keep their contents.
    Header->Signature = 0;
    Tail->Signature = 0;
    EFI_STATUS Status =
        ConvertPageRange(Block, PagesForBlock(Size), TRUE, EfiConventionalMemory, 0);
    if (EFI_ERROR(Status)) {
      Header->Signature = POOL_HEADER_SIGNATURE;
      Tail->Signature = POOL_TAIL_SIGNATURE;
      return Status;
    }
    Head->Used -= Size;
  } else {
    Head->Used -= Size;
    PushFreeBlock(Head, (UINT8 *)Block, Size / POOL_CLASS_UNIT);
    ReleasePageIfFree(Head, Block & ~EFI_PAGE_MASK);
  }

  DropHeadIfUnused(Head);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  if (!IsAllocatableMemoryType(PoolType) || Buffer == nullptr)
    return EFI_INVALID_PARAMETER;
  *Buffer = nullptr;
  UINTN BlockSize;
  if (!BlockSizeFor(Size, &BlockSize))
    return EFI_OUT_OF_RESOURCES;
  // Code above TPL_NOTIFY may have interrupted a holder of the lock: the
  // pools are half edited then, and the request fails instead of entering.
  if (!AcquireCoreLockOrFail(&gMemoryLock))
    return EFI_OUT_OF_RESOURCES;
  *Buffer = AllocatePoolBlock(PoolType, Size);
  ReleaseCoreLock(&gMemoryLock);
  return *Buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
  if (Buffer == nullptr)
    return EFI_INVALID_PARAMETER;
  AcquireCoreLock(&gMemoryLock);
  EFI_STATUS Status = FreePoolBlock(Buffer);
  ReleaseCoreLock(&gMemoryLock);
  return Status;
}
