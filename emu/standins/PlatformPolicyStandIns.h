// The producers the platform policy driver relies on that are not
// architectural: SMBIOS (SmbiosStandIn.h) and the CPU turbo-ratio control
// (CpuTurboRatioStandIn.h), started as one group on one handle, and the
// patch list the default board's platform-data provider holds.
//
//   ConfigurePlatformPolicyStandIns(Board);                    // before the install
//   InstallPlatformPolicyStandIns(ImageHandle, SystemTable);   // from its shim
#pragma once
#include <cstdint>
#include <vector>

#include "emu/board/Board.h"
#include "uefi/UefiServices.h"

namespace emu::standins {

// The SMBIOS version and first handle, the turbo-ratio range and the
// boot-device selection's PCI-patch signals, of B.
void ConfigurePlatformPolicyStandIns(const Board &B);

// EFI_INVALID_PARAMETER without a usable system table, EFI_ALREADY_STARTED
// the second time, EFI_OUT_OF_RESOURCES without a page for the SMBIOS entry
// point, else the status of the install (the table is withdrawn again when
// that fails).
EFI_STATUS EFIAPI InstallPlatformPolicyStandIns(EFI_HANDLE ImageHandle,
                                                EFI_SYSTEM_TABLE *SystemTable);

// One item and one entry of a PCI configuration patch list.
struct PciPatchItemSpec {
  uint16_t Register;
  uint8_t Width;
  uint64_t AndMask;
  uint64_t OrValue;
};
struct PciPatchEntrySpec {
  uint64_t EcamOffset;
  std::vector<PciPatchItemSpec> Items; // at most 8
};
// The blob: the entry count, then each entry with its item count and its
// eight item slots (unused ones zero).
std::vector<uint8_t> BuildPciPatchList(const std::vector<PciPatchEntrySpec> &Entries);
// The default board's list: the latency timer and cache-line size of each
// of its mass-storage functions.
std::vector<uint8_t> DefaultPciPatchList(const Board &B);

} // namespace emu::standins
