// After a run: the firmware volumes the earlier phase handed over in its
// HOBs, and the files the core lists in each through its firmware-volume
// protocol (name, type, size).
#pragma once
#include <cstdint>
#include <vector>

#include "uefi/Protocol/FirmwareVolume2.h"
#include "uefi/UefiBaseType.h"

namespace emu {

// Whether the core's protocol database and memory may be read: FALSE when
// the run ended inside an edit of either.
bool ProtocolDatabaseReadable();

// The handle of the block instance the core made over the volume buffer at
// Address, or NULL; and the firmware-volume protocol on it, or NULL when
// the core refused the volume (or never saw it). Only while
// ProtocolDatabaseReadable().
EFI_HANDLE VolumeBlockHandleAt(uint64_t Address);
EFI_FIRMWARE_VOLUME2_PROTOCOL *ProducedVolumeAt(uint64_t Address);

// A firmware-volume HOB of a hand-off: where the earlier phase placed the
// volume (Base), where the core reads it (its alternate address when it
// has one, else Base), and its length.
struct HandedVolume {
  uint64_t Base;
  uint64_t Address;
  uint64_t Length;
};

// The firmware-volume HOBs of the HOB list at HobList (may be NULL), in
// the list's order.
std::vector<HandedVolume> HandedVolumes(const void *HobList);

// HobList is the hand-off the run began with. Prints to standard error;
// nothing when the run ended inside the core's protocol database.
void PrintVolumes(const void *HobList);

} // namespace emu
