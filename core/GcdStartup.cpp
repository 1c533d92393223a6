// Start-up of the GCD maps from the HOB list (start-up step STARTUP_STEP_GCD_MAPS): the space
// widths of the CPU HOB, the ranges of the resource HOBs, the earlier
// phase's allocations and firmware volumes, the copy of the HOB list into
// pool, and the hand-over of the remaining tested memory to the memory map.
// Everything read here comes from the earlier phase and is checked first;
// a HOB too short for its record is passed over.
#include "core/Gcd.h"
#include "core/Memory.h"
#include "lib/hal/Hal.h"
#include "lib/support/Hob.h"
#include "lib/support/List.h"
#include "lib/support/Memory.h"
#include "lib/support/SafeInt.h"

namespace {

// The last address of the memory space, once the map is built.
constinit UINT64 mMemorySpaceTop = MAX_UINT64;

// Resource attributes that decide what system memory is: present,
// initialised, tested, the protections, the I/O widths, persistent.
constexpr UINT32 kMemoryStateMask = 0x81C387;

// A space of 2^64 addresses would have a range whose length no descriptor
// can hold; no processor has one.
BOOLEAN UsableWidth(UINT8 Bits) {
  return Bits >= 1 && Bits <= 63;
}

UINT64 TopOfSpace(UINT8 Bits) {
  return (1ULL << Bits) - 1;
}

// The address width the processor reports, for a HOB list without a usable
// CPU HOB; 36 bits when the processor does not say.
UINT8 ProcessorAddressBits(void) {
  UINT32 Eax, Ebx, Ecx, Edx;
  AsmCpuid(0x80000000, &Eax, &Ebx, &Ecx, &Edx);
  if (Eax < 0x80000008)
    return 36;
  AsmCpuid(0x80000008, &Eax, &Ebx, &Ecx, &Edx);
  UINT8 Bits = (UINT8)(Eax & 0xFF);
  return UsableWidth(Bits) ? Bits : 36;
}

// The widths of the memory and I/O spaces from the first CPU HOB. A list
// without one, or with a width of 0 or of 64 and above, gets the
// processor's own address width and the 16 bits of x86 port space.
void SpaceWidths(const void *HobStart, UINT8 *MemoryBits, UINT8 *IoBits) {
  *MemoryBits = 0;
  *IoBits = 0;
  const void *Hob = GetNextHob(EFI_HOB_TYPE_CPU, HobStart);
  // Both widths lie in the two bytes after the header.
  if (Hob != nullptr && GET_HOB_LENGTH(Hob) >= sizeof(EFI_HOB_GENERIC_HEADER) + 2) {
    const EFI_HOB_CPU *Cpu = (const EFI_HOB_CPU *)Hob;
    *MemoryBits = Cpu->SizeOfMemorySpace;
    *IoBits = Cpu->SizeOfIoSpace;
  }
  if (!UsableWidth(*MemoryBits))
    *MemoryBits = ProcessorAddressBits();
  if (!UsableWidth(*IoBits))
    *IoBits = 16;
}

// One non-existent range over the whole space: the map the HOBs then fill.
BOOLEAN StartMap(LIST_ENTRY *Map, CoreLock *Lock, UINT64 Top) {
  GcdMapEntry *Entry = (GcdMapEntry *)AllocateZeroPool(sizeof(GcdMapEntry));
  if (Entry == nullptr)
    return FALSE;
  Entry->Signature = GCD_MAP_SIGNATURE;
  Entry->EndAddress = Top;
  AcquireCoreLock(Lock);
  ASSERT(IsListEmpty(Map));
  InsertTailList(Map, &Entry->Link);
  ReleaseCoreLock(Lock);
  return TRUE;
}

// The ranges of one resource HOB.
void AddResource(const EFI_HOB_RESOURCE_DESCRIPTOR *Resource) {
  UINT32 Attributes = Resource->ResourceAttribute;
  UINT32 MemoryType = EfiGcdMemoryTypeNonExistent;
  UINT32 IoType = EfiGcdIoTypeNonExistent;
  switch (Resource->ResourceType) {
  case EFI_RESOURCE_SYSTEM_MEMORY: {
    UINT32 State = Attributes & kMemoryStateMask;
    if (State == (EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
                  EFI_RESOURCE_ATTRIBUTE_TESTED))
      MemoryType = EfiGcdMemoryTypeSystemMemory;
    else if (State == (EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED) ||
             State == EFI_RESOURCE_ATTRIBUTE_PRESENT)
      MemoryType = EfiGcdMemoryTypeReserved;
    else if ((Attributes & EFI_RESOURCE_ATTRIBUTE_PERSISTENT) != 0)
      MemoryType = EfiGcdMemoryTypePersistent;
    break;
  }
  case EFI_RESOURCE_MEMORY_MAPPED_IO:
  case EFI_RESOURCE_FIRMWARE_DEVICE:
    MemoryType = EfiGcdMemoryTypeMemoryMappedIo;
    break;
  case EFI_RESOURCE_MEMORY_MAPPED_IO_PORT:
  case EFI_RESOURCE_MEMORY_RESERVED:
    MemoryType = EfiGcdMemoryTypeReserved;
    break;
  case EFI_RESOURCE_IO:
    IoType = EfiGcdIoTypeIo;
    break;
  case EFI_RESOURCE_IO_RESERVED:
    IoType = EfiGcdIoTypeReserved;
    break;
  }
  UINT64 Capabilities = ResourceAttributesToCapabilities(MemoryType, Attributes);
  // The engine refuses ranges outside the space (or past 2^64) and ranges
  // that overlap one added before; such a HOB adds nothing. Untested system
  // memory and memory the platform reserved share the GCD type reserved;
  // the first is marked, as the only one that may ever be promoted.
  if (Resource->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY &&
      MemoryType == EfiGcdMemoryTypeReserved)
    AddUntestedMemorySpace(Resource->PhysicalStart, Resource->ResourceLength, Capabilities);
  else if (MemoryType != EfiGcdMemoryTypeNonExistent)
    ConvertGcdSpace(GCD_ADD_MEMORY_OPERATION, (EFI_GCD_MEMORY_TYPE)MemoryType,
                    EfiGcdIoTypeNonExistent, Resource->PhysicalStart, Resource->ResourceLength,
                    Capabilities, 0);
  else if (IoType != EfiGcdIoTypeNonExistent)
    ConvertGcdSpace(GCD_ADD_IO_OPERATION, EfiGcdMemoryTypeNonExistent, (EFI_GCD_IO_TYPE)IoType,
                    Resource->PhysicalStart, Resource->ResourceLength, 0, 0);
}

// Takes [Base, Base + Length) of the given type for the core.
EFI_STATUS TakeForCore(EFI_GCD_MEMORY_TYPE Type, UINT64 Base, UINT64 Length) {
  EFI_PHYSICAL_ADDRESS Address = Base;
  return AllocateGcdSpace(GCD_ALLOCATE_MEMORY_OPERATION, EfiGcdAllocateAddress, Type,
                          EfiGcdIoTypeNonExistent, 0, Length, &Address, GcdCoreOwner(), nullptr);
}

// An earlier-phase allocation: the core owns it from now on, and when it is
// system memory the memory map lists it with its type.
void TakeAllocation(const EFI_HOB_MEMORY_ALLOCATION *Allocation) {
  const EFI_HOB_MEMORY_ALLOCATION_HEADER *A = &Allocation->AllocDescriptor;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR Descriptor;
  if (EFI_ERROR(GetMemorySpaceDescriptor(A->MemoryBaseAddress, &Descriptor)) ||
      EFI_ERROR(TakeForCore(Descriptor.GcdMemoryType, A->MemoryBaseAddress, A->MemoryLength)))
    return;
  if (Descriptor.GcdMemoryType == EfiGcdMemoryTypeSystemMemory)
    AddMemoryRegion(A->MemoryType, A->MemoryBaseAddress, A->MemoryLength >> EFI_PAGE_SHIFT,
                    Descriptor.Capabilities & ~EFI_MEMORY_RUNTIME);
}

// The HOBs of the list in order, each at least a header long; the walk ends
// at the end-of-list HOB or at a HOB too short for its own header.
template <typename Visit> void ForEachHob(const void *HobStart, Visit Visitor) {
  for (const EFI_HOB_GENERIC_HEADER *Hob = (const EFI_HOB_GENERIC_HEADER *)HobStart;
       Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST &&
       Hob->HobLength >= sizeof(EFI_HOB_GENERIC_HEADER);
       Hob = (const EFI_HOB_GENERIC_HEADER *)GET_NEXT_HOB(Hob))
    Visitor(Hob);
}

// The bytes of the list as its readers see it, through the end-of-list HOB.
// *Ended is FALSE when the walk stopped at a damaged HOB instead.
UINTN ListBytes(const void *HobStart, BOOLEAN *Ended) {
  UINTN Bytes = 0;
  ForEachHob(HobStart, [&Bytes](const EFI_HOB_GENERIC_HEADER *Hob) { Bytes += Hob->HobLength; });
  const EFI_HOB_GENERIC_HEADER *Stop =
      (const EFI_HOB_GENERIC_HEADER *)((const UINT8 *)HobStart + Bytes);
  *Ended = Stop->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST;
  return *Ended ? Bytes + sizeof(EFI_HOB_GENERIC_HEADER) : Bytes;
}

// The HOB list in boot-services pool: the list up to the PHIT's free-memory
// bottom, or, when the PHIT does not describe the list, the list through
// its end HOB (a list that stops at a damaged HOB gets an end HOB there, so
// that the copy's readers see what the original's saw). NULL when the pool
// has no room.
void *CopyHobList(const void *HobStart) {
  BOOLEAN Ended;
  UINTN Bytes = ListBytes(HobStart, &Ended);
  UINTN Size = Ended ? Bytes : Bytes + sizeof(EFI_HOB_GENERIC_HEADER);
  const EFI_HOB_HANDOFF_INFO_TABLE *Phit = (const EFI_HOB_HANDOFF_INFO_TABLE *)HobStart;
  UINT64 Start = (UINT64)(UINTN)HobStart;
  // The free-memory bottom is used only when it lies past the list's end
  // and inside the memory the PHIT describes: a wild value would copy (and
  // read) far beyond the list.
  if (Ended && Phit->Header.HobType == EFI_HOB_TYPE_HANDOFF &&
      Phit->Header.HobLength >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE) &&
      Phit->EfiFreeMemoryBottom >= Start && Phit->EfiFreeMemoryBottom - Start >= Bytes &&
      Phit->EfiFreeMemoryBottom <= Phit->EfiMemoryTop)
    Size = Phit->EfiFreeMemoryBottom - Start;

  UINT8 *Copy = (UINT8 *)AllocateCopyPool(Size, HobStart);
  if (Copy != nullptr && !Ended) {
    EFI_HOB_GENERIC_HEADER *End = (EFI_HOB_GENERIC_HEADER *)(Copy + Bytes);
    End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
    End->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
    End->Reserved = 0;
  }
  return Copy;
}

// Keeps the original list's pages out of the memory map when the core goes
// on reading it in place.
void KeepHobListInPlace(const void *HobStart) {
  BOOLEAN Ended;
  UINT64 Start = (UINT64)(UINTN)HobStart;
  UINT64 End = Start + ListBytes(HobStart, &Ended) - 1;
  UINT64 PageBase = Start & ~EFI_PAGE_MASK;
  TakeForCore(EfiGcdMemoryTypeSystemMemory, PageBase, (End | EFI_PAGE_MASK) - PageBase + 1);
}

// Gives every unowned whole page of system memory to the memory map.
void AddRemainingMemory(void) {
  UINTN Count;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Map;
  if (EFI_ERROR(GetMemorySpaceMap(&Count, &Map)))
    return;
  for (UINTN I = 0; I < Count; ++I) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR *D = &Map[I];
    if (D->GcdMemoryType != EfiGcdMemoryTypeSystemMemory || D->ImageHandle != nullptr)
      continue;
    UINT64 End = D->BaseAddress + (D->Length - 1);
    UINT64 Base;
    if (!SafeAdd(D->BaseAddress, EFI_PAGE_MASK, &Base))
      continue;
    Base &= ~EFI_PAGE_MASK;
    if (Base > End || End - Base < EFI_PAGE_MASK)
      continue;
    // Whole pages from Base through End; a run reaching the top of the
    // address space stops a page short (its size would not fit).
    UINT64 Length = (End - Base + 1) & ~EFI_PAGE_MASK;
    if (End - Base == MAX_UINT64)
      Length = MAX_UINT64 & ~EFI_PAGE_MASK;
    AddMemoryRegion(EfiConventionalMemory, Base, Length >> EFI_PAGE_SHIFT,
                    D->Capabilities & ~EFI_MEMORY_RUNTIME);
    TakeForCore(EfiGcdMemoryTypeSystemMemory, Base, Length);
  }
  FreePool(Map);
}

} // namespace

void *BuildGcdMapsFromHobs(void *HobStart, UINT64 InitialBase, UINT64 InitialLength) {
  if (HobStart == nullptr)
    return nullptr;
  UINT8 MemoryBits, IoBits;
  SpaceWidths(HobStart, &MemoryBits, &IoBits);
  if (!StartMap(&gGcdMemorySpaceMap, &gGcdMemoryLock, TopOfSpace(MemoryBits)) ||
      !StartMap(&gGcdIoSpaceMap, &gGcdIoLock, TopOfSpace(IoBits)))
    return HobStart;
  mMemorySpaceTop = TopOfSpace(MemoryBits);

  ForEachHob(HobStart, [](const EFI_HOB_GENERIC_HEADER *Hob) {
    if (Hob->HobType == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR &&
        Hob->HobLength >= sizeof(EFI_HOB_RESOURCE_DESCRIPTOR))
      AddResource((const EFI_HOB_RESOURCE_DESCRIPTOR *)Hob);
  });

  // The memory the core has allocated from since start-up step STARTUP_STEP_MEMORY.
  TakeForCore(EfiGcdMemoryTypeSystemMemory, InitialBase, InitialLength);

  ForEachHob(HobStart, [](const EFI_HOB_GENERIC_HEADER *Hob) {
    if (Hob->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION &&
        Hob->HobLength >= sizeof(EFI_HOB_MEMORY_ALLOCATION)) {
      TakeAllocation((const EFI_HOB_MEMORY_ALLOCATION *)Hob);
    } else if (Hob->HobType == EFI_HOB_TYPE_FV &&
               Hob->HobLength >= sizeof(EFI_HOB_FIRMWARE_VOLUME)) {
      const EFI_HOB_FIRMWARE_VOLUME *Volume = (const EFI_HOB_FIRMWARE_VOLUME *)Hob;
      TakeForCore(EfiGcdMemoryTypeMemoryMappedIo, Volume->BaseAddress, Volume->Length);
    }
  });

  // From here on the core reads the copy; the original's pages are free
  // memory once the remaining memory is added below.
  void *HobList = CopyHobList(HobStart);
  if (HobList == nullptr) {
    KeepHobListInPlace(HobStart);
    HobList = HobStart;
  }

  AddRemainingMemory();
  return HobList;
}

UINT64 GcdMemorySpaceTop(void) {
  return mMemorySpaceTop;
}
