// The earlier phase's HOB list construction.
#include "emu/prephase/HobBuilder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "uefi/Guids.h"

namespace emu {

namespace {
const EFI_GUID kAllocModuleGuid = EFI_HOB_MEMORY_ALLOC_MODULE_GUID;
} // namespace

// The PHIT sits at Bottom and is zeroed first, so every field not set here, including the
// free-memory range and end-of-list pointer that Finish fills in, starts as zero. HOBs then grow
// upward from just past it.
HobBuilder::HobBuilder(uint64_t Bottom, uint64_t Top, uint32_t BootMode) {
  Phit_ = (EFI_HOB_HANDOFF_INFO_TABLE *)Bottom;
  memset(Phit_, 0, sizeof *Phit_);
  Phit_->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  Phit_->Header.HobLength = sizeof *Phit_;
  Phit_->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  Phit_->BootMode = BootMode;
  Phit_->EfiMemoryBottom = Bottom;
  Phit_->EfiMemoryTop = Top;
  Next_ = Bottom + sizeof *Phit_;
  FreeTop_ = Top;
}

void *HobBuilder::Add(uint16_t Type, uint16_t Length) {
  // The length is rounded up to the list's eight-byte steps: a request of 0x1A bytes becomes (0x1A
  // + 7) & ~7 = 0x20.
  uint16_t Len = (uint16_t)((Length + 7) & ~7);
  // Room for this HOB and the end HOB below the allocations.
  if (Next_ + Len + sizeof(EFI_HOB_GENERIC_HEADER) > FreeTop_) {
    fprintf(stderr, "dxe-emu: the hand-off area is full\n");
    abort();
  }
  auto *H = (EFI_HOB_GENERIC_HEADER *)Next_;
  // The whole rounded length is zeroed, so padding and any field a caller leaves unset read as
  // zero.
  memset(H, 0, Len);
  H->HobType = Type;
  H->HobLength = Len;
  Next_ += Len;
  return H;
}

EFI_HOB_RESOURCE_DESCRIPTOR *HobBuilder::AddResource(uint32_t Type, uint32_t Attributes,
                                                     uint64_t Start, uint64_t Length) {
  auto *R = (EFI_HOB_RESOURCE_DESCRIPTOR *)Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR,
                                               sizeof(EFI_HOB_RESOURCE_DESCRIPTOR));
  R->ResourceType = Type;
  R->ResourceAttribute = Attributes;
  R->PhysicalStart = Start;
  R->ResourceLength = Length;
  return R;
}

EFI_HOB_MEMORY_ALLOCATION *HobBuilder::AddAllocation(const EFI_GUID *Name, uint64_t Base,
                                                     uint64_t Length, EFI_MEMORY_TYPE Type) {
  auto *A = (EFI_HOB_MEMORY_ALLOCATION *)Add(EFI_HOB_TYPE_MEMORY_ALLOCATION,
                                             sizeof(EFI_HOB_MEMORY_ALLOCATION));
  // With no name given, the name stays as Add's memset left it.
  if (Name != nullptr)
    A->AllocDescriptor.Name = *Name;
  A->AllocDescriptor.MemoryBaseAddress = Base;
  A->AllocDescriptor.MemoryLength = Length;
  A->AllocDescriptor.MemoryType = Type;
  return A;
}

EFI_HOB_MEMORY_ALLOCATION_MODULE *HobBuilder::AddModule(const EFI_GUID &ModuleName, uint64_t Base,
                                                        uint64_t Length, uint64_t EntryPoint) {
  auto *M = (EFI_HOB_MEMORY_ALLOCATION_MODULE *)Add(EFI_HOB_TYPE_MEMORY_ALLOCATION,
                                                    sizeof(EFI_HOB_MEMORY_ALLOCATION_MODULE));
  // A module HOB is a memory-allocation HOB marked by this GUID and always typed as boot-services
  // code.
  M->MemoryAllocationHeader.Name = kAllocModuleGuid;
  M->MemoryAllocationHeader.MemoryBaseAddress = Base;
  M->MemoryAllocationHeader.MemoryLength = Length;
  M->MemoryAllocationHeader.MemoryType = EfiBootServicesCode;
  M->ModuleName = ModuleName;
  M->EntryPoint = EntryPoint;
  return M;
}

EFI_HOB_CPU *HobBuilder::AddCpu(uint8_t MemoryBits, uint8_t IoBits) {
  auto *C = (EFI_HOB_CPU *)Add(EFI_HOB_TYPE_CPU, sizeof(EFI_HOB_CPU));
  C->SizeOfMemorySpace = MemoryBits;
  C->SizeOfIoSpace = IoBits;
  return C;
}

void *HobBuilder::AddGuid(const EFI_GUID &Name, const void *Data, uint16_t DataSize) {
  // The data follows the GUID header directly; rounding in Add pads it with zeros up to the next
  // eight bytes.
  auto *G = (EFI_HOB_GUID_TYPE *)Add(EFI_HOB_TYPE_GUID_EXTENSION,
                                     (uint16_t)(sizeof(EFI_HOB_GUID_TYPE) + DataSize));
  G->Name = Name;
  if (Data != nullptr)
    memcpy(G + 1, Data, DataSize);
  return G;
}

EFI_HOB_FIRMWARE_VOLUME_EX *HobBuilder::AddFirmwareVolume(uint64_t Base, uint64_t Length) {
  auto *F = (EFI_HOB_FIRMWARE_VOLUME_EX *)Add(EFI_HOB_TYPE_FV, sizeof(EFI_HOB_FIRMWARE_VOLUME_EX));
  F->BaseAddress = Base;
  F->Length = Length;
  return F;
}

uint64_t HobBuilder::AllocatePages(uint64_t Pages, EFI_MEMORY_TYPE Type, const EFI_GUID *Name,
                                   uint64_t Alignment) {
  // The quotient check below catches a Pages count so large that multiplying by 4096 wraps.
  uint64_t Size = Pages * 4096;
  if (Alignment < 4096 || (Alignment & (Alignment - 1)) != 0)
    return 0;
  if (Pages == 0 || Size / 4096 != Pages || Size > FreeTop_)
    return 0;
  // The base is aligned by rounding down, so any gap left by alignment stays unused. From a top of
  // 0x50000000, 3 pages at 0x10000 alignment give 0x4FFFD000 & ~0xFFFF = 0x4FFF0000.
  uint64_t Base = (FreeTop_ - Size) & ~(Alignment - 1);
  // At least a page is kept between the HOB list and the lowest allocation.
  if (Base < Next_ + 4096)
    return 0;
  FreeTop_ = Base;
  // The allocation is recorded as a HOB, so each successful call also uses list space and can end
  // the run in Add.
  AddAllocation(Name, FreeTop_, Size, Type);
  return FreeTop_;
}

void *HobBuilder::Finish() {
  // Next_ is not advanced past the end HOB, so any Add after Finish writes over it; Finish must be
  // the last call.
  auto *End = (EFI_HOB_GENERIC_HEADER *)Next_;
  End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  End->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  End->Reserved = 0;
  Phit_->EfiEndOfHobList = Next_;
  // Free memory starts after the end HOB and ends at the lowest allocation.
  Phit_->EfiFreeMemoryBottom = Next_ + sizeof(EFI_HOB_GENERIC_HEADER);
  Phit_->EfiFreeMemoryTop = FreeTop_;
  return Phit_;
}

} // namespace emu
