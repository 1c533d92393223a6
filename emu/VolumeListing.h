// After a run: the firmware volumes the earlier phase handed over in its
// HOBs, and the files the core lists in each through its firmware-volume
// protocol (name, type, size).
#pragma once
#include <string>

#include "uefi/UefiBaseType.h"

namespace emu {

// A GUID as the firmware's formatter writes it (8-4-4-4-12, upper case).
std::string GuidText(const EFI_GUID &Guid);

// HobList is the hand-off the run began with. Prints to standard error;
// nothing when the run ended inside the core's protocol database.
void PrintVolumes(const void *HobList);

} // namespace emu
