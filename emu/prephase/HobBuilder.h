// Builds a HOB list in RAM the way the earlier boot phase does: the PHIT
// first, HOBs growing upward from the bottom of the hand-off area,
// allocations taken downward from its top.
//
//   HobBuilder B(0x4C000000, 0x50000000);
//   B.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, 0x3C07, RamBase, RamSize);
//   uint64_t Stack = B.AllocatePages(256, EfiBootServicesData, &StackGuid);
//   void *HobList = B.Finish();
#pragma once
#include <cstdint>
#include <string>

#include "uefi/PiHob.h"

namespace emu {

class HobBuilder {
public:
  // The hand-off area [Bottom, Top) must be mapped RAM; the PHIT names it.
  HobBuilder(uint64_t Bottom, uint64_t Top, uint32_t BootMode = 0);

  EFI_HOB_HANDOFF_INFO_TABLE *Phit() const { return Phit_; }
  void *HobList() const { return Phit_; }

  // Appends a zeroed HOB of Length bytes (rounded up to 8) and returns it.
  void *Add(uint16_t Type, uint16_t Length);
  EFI_HOB_RESOURCE_DESCRIPTOR *AddResource(uint32_t Type, uint32_t Attributes, uint64_t Start,
                                           uint64_t Length);
  EFI_HOB_MEMORY_ALLOCATION *AddAllocation(const EFI_GUID *Name, uint64_t Base, uint64_t Length,
                                           EFI_MEMORY_TYPE Type);
  EFI_HOB_MEMORY_ALLOCATION_MODULE *AddModule(const EFI_GUID &ModuleName, uint64_t Base,
                                              uint64_t Length, uint64_t EntryPoint);
  EFI_HOB_CPU *AddCpu(uint8_t MemoryBits, uint8_t IoBits);
  // A GUID-extension HOB with DataSize bytes of data (copied when Data is given).
  void *AddGuid(const EFI_GUID &Name, const void *Data, uint16_t DataSize);
  EFI_HOB_FIRMWARE_VOLUME_EX *AddFirmwareVolume(uint64_t Base, uint64_t Length);

  // Takes Pages pages from the top of the free area, at an address that is
  // a multiple of Alignment (a power of two, a page at least), and records
  // them in a memory-allocation HOB of Type (named Name when given). 0 when
  // full.
  uint64_t AllocatePages(uint64_t Pages, EFI_MEMORY_TYPE Type, const EFI_GUID *Name = nullptr,
                         uint64_t Alignment = 4096);

  // Ends the list and fixes the PHIT's free range. Returns the list.
  void *Finish();

private:
  EFI_HOB_HANDOFF_INFO_TABLE *Phit_;
  uint64_t Next_;    // where the next HOB goes
  uint64_t FreeTop_; // allocations grow down from here
};

} // namespace emu
