// The DXE services of the GCD maps (DXE-services slots 0-12 and 17): thin
// callers of the two engines, the descriptor and map reads, and the
// hand-over of newly added system memory to the UEFI memory map.
#include "core/Gcd.h"
#include "core/Memory.h"
#include "core/MemoryInternal.h"
#include "lib/support/List.h"
#include "lib/support/SafeInt.h"

namespace {

GcdMapEntry *EntryOf(LIST_ENTRY *Node) {
  return CR(Node, GcdMapEntry, Link, GCD_MAP_SIGNATURE);
}

void FillMemoryDescriptor(const GcdMapEntry *Entry, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor) {
  Descriptor->BaseAddress = Entry->BaseAddress;
  Descriptor->Length = Entry->EndAddress - Entry->BaseAddress + 1;
  Descriptor->Capabilities = Entry->Capabilities;
  Descriptor->Attributes = Entry->Attributes;
  Descriptor->GcdMemoryType = (EFI_GCD_MEMORY_TYPE)Entry->GcdMemoryType;
  Descriptor->ImageHandle = Entry->ImageHandle;
  Descriptor->DeviceHandle = Entry->DeviceHandle;
}

void FillIoDescriptor(const GcdMapEntry *Entry, EFI_GCD_IO_SPACE_DESCRIPTOR *Descriptor) {
  Descriptor->BaseAddress = Entry->BaseAddress;
  Descriptor->Length = Entry->EndAddress - Entry->BaseAddress + 1;
  Descriptor->GcdIoType = (EFI_GCD_IO_TYPE)Entry->GcdIoType;
  Descriptor->ImageHandle = Entry->ImageHandle;
  Descriptor->DeviceHandle = Entry->DeviceHandle;
}

// The descriptor of the entry holding BaseAddress, under the map's lock.
template <typename Descriptor, typename Fill>
EFI_STATUS GetDescriptor(CoreLock *Lock, LIST_ENTRY *Map, EFI_PHYSICAL_ADDRESS BaseAddress,
                         Descriptor *Out, Fill FillOne) {
  if (Out == nullptr)
    return EFI_INVALID_PARAMETER;
  AcquireCoreLock(Lock);
  GcdMapEntry *First, *Last;
  EFI_STATUS Status = FindGcdEntries(BaseAddress, 1, &First, &Last, Map);
  if (!EFI_ERROR(Status))
    FillOne(First, Out);
  ReleaseCoreLock(Lock);
  return EFI_ERROR(Status) ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// One descriptor per entry, in a pool array the caller frees. The array is
// allocated under the lock, so that the count cannot change meanwhile (a
// pool growth cannot promote memory while the GCD memory lock is held).
template <typename Descriptor, typename Fill>
EFI_STATUS GetMap(CoreLock *Lock, LIST_ENTRY *Map, UINTN *NumberOfDescriptors, Descriptor **Out,
                  Fill FillOne) {
  if (NumberOfDescriptors == nullptr || Out == nullptr)
    return EFI_INVALID_PARAMETER;
  AcquireCoreLock(Lock);
  UINTN Count = 0;
  for (LIST_ENTRY *Node = GetFirstNode(Map); !IsNull(Map, Node); Node = GetNextNode(Map, Node))
    ++Count;
  *NumberOfDescriptors = Count;
  UINTN Bytes;
  Descriptor *Array = nullptr;
  if (SafeMul(Count, sizeof(Descriptor), &Bytes))
    Array = (Descriptor *)AllocateZeroPool(Bytes);
  *Out = Array;
  if (Array != nullptr) {
    Descriptor *Next = Array;
    for (LIST_ENTRY *Node = GetFirstNode(Map); !IsNull(Map, Node); Node = GetNextNode(Map, Node))
      FillOne(EntryOf(Node), Next++);
  }
  ReleaseCoreLock(Lock);
  return Array != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

// Bytes of the whole pages from PageBase (page aligned) through End.
UINT64 WholePagesThrough(UINT64 PageBase, UINT64 End) {
  UINT64 Span = End - PageBase; // bytes after the first
  UINT64 Bytes = Span & ~EFI_PAGE_MASK;
  // The page that holds End counts when End is its last byte; at the top
  // of the address space that page's size does not fit: leave it out.
  if ((Span & EFI_PAGE_MASK) == EFI_PAGE_MASK && Bytes <= MAX_UINT64 - EFI_PAGE_SIZE)
    Bytes += EFI_PAGE_SIZE;
  return Bytes;
}

// Gives newly added system memory to the core and to the UEFI memory map:
// the whole run of pages when it is all free system memory, else each page
// that is.
EFI_STATUS AddSystemMemoryToMemoryMap(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                      UINT64 Capabilities) {
  UINT64 PageBase = BaseAddress & ~EFI_PAGE_MASK;
  UINT64 PageLength = WholePagesThrough(PageBase, BaseAddress + (Length - 1));
  EFI_PHYSICAL_ADDRESS Base = PageBase;
  EFI_STATUS Status = AllocateGcdSpace(GCD_ALLOCATE_MEMORY_OPERATION, EfiGcdAllocateAddress,
                                       EfiGcdMemoryTypeSystemMemory, EfiGcdIoTypeNonExistent,
                                       EFI_PAGE_SHIFT, PageLength, &Base, GcdCoreOwner(), nullptr);
  if (!EFI_ERROR(Status)) {
    AddMemoryRegion(EfiConventionalMemory, PageBase, PageLength >> EFI_PAGE_SHIFT, Capabilities);
    return Status;
  }
  for (UINT64 Page = 0; Page < (PageLength >> EFI_PAGE_SHIFT); ++Page) {
    Base = PageBase + (Page << EFI_PAGE_SHIFT);
    Status = AllocateGcdSpace(GCD_ALLOCATE_MEMORY_OPERATION, EfiGcdAllocateAddress,
                              EfiGcdMemoryTypeSystemMemory, EfiGcdIoTypeNonExistent, EFI_PAGE_SHIFT,
                              EFI_PAGE_SIZE, &Base, GcdCoreOwner(), nullptr);
    if (!EFI_ERROR(Status))
      AddMemoryRegion(EfiConventionalMemory, Base, 1, Capabilities);
  }
  return Status;
}

// Sets the UEFI memory-map attribute of every page of [BaseAddress, End]
// that the map holds; pages it does not hold stay out of it. Both ends are
// page bounds (the GCD edit before checked that).
void SetMemoryMapAttributes(UINT64 BaseAddress, UINT64 End, UINT64 Attribute) {
  AcquireCoreLock(&gMemoryLock);
  for (UINT64 At = BaseAddress;;) {
    // The lowest map entry that reaches into [At, End].
    const MemoryMapEntry *Next = nullptr;
    for (LIST_ENTRY *Node = GetFirstNode(&gMemoryMap); !IsNull(&gMemoryMap, Node);
         Node = GetNextNode(&gMemoryMap, Node)) {
      const MemoryMapEntry *Entry = BASE_CR(Node, MemoryMapEntry, Link);
      if (Entry->End >= At && Entry->Start <= End &&
          (Next == nullptr || Entry->Start < Next->Start))
        Next = Entry;
    }
    if (Next == nullptr)
      break;
    UINT64 PieceStart = MAX(At, Next->Start);
    UINT64 PieceEnd = MIN(End, Next->End);
    // The map's edits may fail only for want of records; the other pieces
    // are still worth changing.
    ConvertPageRange(PieceStart, ((PieceEnd - PieceStart) >> EFI_PAGE_SHIFT) + 1, FALSE,
                     EfiConventionalMemory, Attribute);
    if (PieceEnd >= End)
      break;
    At = PieceEnd + 1;
  }
  ReleaseCoreLock(&gMemoryLock);
}

} // namespace

EFI_STATUS EFIAPI AddMemorySpace(EFI_GCD_MEMORY_TYPE GcdMemoryType,
                                 EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                 UINT64 Capabilities) {
  UINT32 Type = (UINT32)GcdMemoryType;
  if (Type < EfiGcdMemoryTypeReserved || Type > EfiGcdMemoryTypePersistent)
    return EFI_INVALID_PARAMETER;
  EFI_STATUS Status =
      ConvertGcdSpace(GCD_ADD_MEMORY_OPERATION, GcdMemoryType, EfiGcdIoTypeNonExistent, BaseAddress,
                      Length, Capabilities, 0);
  // The memory map is changed only after the GCD lock is released.
  if (EFI_ERROR(Status) || Type != EfiGcdMemoryTypeSystemMemory)
    return Status;
  return AddSystemMemoryToMemoryMap(BaseAddress, Length, Capabilities);
}

EFI_STATUS EFIAPI AllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                                      EFI_GCD_MEMORY_TYPE GcdMemoryType, UINTN Alignment,
                                      UINT64 Length, EFI_PHYSICAL_ADDRESS *BaseAddress,
                                      EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle) {
  return AllocateGcdSpace(GCD_ALLOCATE_MEMORY_OPERATION, GcdAllocateType, GcdMemoryType,
                          EfiGcdIoTypeNonExistent, Alignment, Length, BaseAddress, ImageHandle,
                          DeviceHandle);
}

EFI_STATUS EFIAPI FreeMemorySpace(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length) {
  return ConvertGcdSpace(GCD_FREE_MEMORY_OPERATION, EfiGcdMemoryTypeNonExistent,
                         EfiGcdIoTypeNonExistent, BaseAddress, Length, 0, 0);
}

EFI_STATUS EFIAPI RemoveMemorySpace(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length) {
  return ConvertGcdSpace(GCD_REMOVE_MEMORY_OPERATION, EfiGcdMemoryTypeNonExistent,
                         EfiGcdIoTypeNonExistent, BaseAddress, Length, 0, 0);
}

EFI_STATUS EFIAPI GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS BaseAddress,
                                           EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor) {
  return GetDescriptor(&gGcdMemoryLock, &gGcdMemorySpaceMap, BaseAddress, Descriptor,
                       FillMemoryDescriptor);
}

EFI_STATUS EFIAPI SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                           UINT64 Attributes) {
  return ConvertGcdSpace(GCD_SET_ATTRIBUTES_MEMORY_OPERATION, EfiGcdMemoryTypeNonExistent,
                         EfiGcdIoTypeNonExistent, BaseAddress, Length, 0, Attributes);
}

EFI_STATUS EFIAPI GetMemorySpaceMap(UINTN *NumberOfDescriptors,
                                    EFI_GCD_MEMORY_SPACE_DESCRIPTOR **MemorySpaceMap) {
  return GetMap(&gGcdMemoryLock, &gGcdMemorySpaceMap, NumberOfDescriptors, MemorySpaceMap,
                FillMemoryDescriptor);
}

EFI_STATUS EFIAPI AddIoSpace(EFI_GCD_IO_TYPE GcdIoType, EFI_PHYSICAL_ADDRESS BaseAddress,
                             UINT64 Length) {
  UINT32 Type = (UINT32)GcdIoType;
  if (Type != EfiGcdIoTypeReserved && Type != EfiGcdIoTypeIo)
    return EFI_INVALID_PARAMETER;
  return ConvertGcdSpace(GCD_ADD_IO_OPERATION, EfiGcdMemoryTypeNonExistent, GcdIoType, BaseAddress,
                         Length, 0, 0);
}

EFI_STATUS EFIAPI AllocateIoSpace(EFI_GCD_ALLOCATE_TYPE GcdAllocateType, EFI_GCD_IO_TYPE GcdIoType,
                                  UINTN Alignment, UINT64 Length, EFI_PHYSICAL_ADDRESS *BaseAddress,
                                  EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle) {
  return AllocateGcdSpace(GCD_ALLOCATE_IO_OPERATION, GcdAllocateType, EfiGcdMemoryTypeNonExistent,
                          GcdIoType, Alignment, Length, BaseAddress, ImageHandle, DeviceHandle);
}

EFI_STATUS EFIAPI FreeIoSpace(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length) {
  return ConvertGcdSpace(GCD_FREE_IO_OPERATION, EfiGcdMemoryTypeNonExistent,
                         EfiGcdIoTypeNonExistent, BaseAddress, Length, 0, 0);
}

EFI_STATUS EFIAPI RemoveIoSpace(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length) {
  return ConvertGcdSpace(GCD_REMOVE_IO_OPERATION, EfiGcdMemoryTypeNonExistent,
                         EfiGcdIoTypeNonExistent, BaseAddress, Length, 0, 0);
}

EFI_STATUS EFIAPI GetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS BaseAddress,
                                       EFI_GCD_IO_SPACE_DESCRIPTOR *Descriptor) {
  return GetDescriptor(&gGcdIoLock, &gGcdIoSpaceMap, BaseAddress, Descriptor, FillIoDescriptor);
}

EFI_STATUS EFIAPI GetIoSpaceMap(UINTN *NumberOfDescriptors,
                                EFI_GCD_IO_SPACE_DESCRIPTOR **IoSpaceMap) {
  return GetMap(&gGcdIoLock, &gGcdIoSpaceMap, NumberOfDescriptors, IoSpaceMap, FillIoDescriptor);
}

EFI_STATUS EFIAPI SetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                             UINT64 Capabilities) {
  EFI_STATUS Status =
      ConvertGcdSpace(GCD_SET_CAPABILITIES_MEMORY_OPERATION, EfiGcdMemoryTypeNonExistent,
                      EfiGcdIoTypeNonExistent, BaseAddress, Length, Capabilities, 0);
  // The memory map is changed only after the GCD lock is released. The
  // range is page granular and inside the map: the edit checked both.
  if (!EFI_ERROR(Status))
    SetMemoryMapAttributes(BaseAddress, BaseAddress + (Length - 1), Capabilities);
  return Status;
}
