// The processor's P-state table as the platform's ACPI code carries it: an
// SSDT with the OEM table id "Cpu0Ist" holding
//
//   Name (LPSS, Package (n) { Package (6) { freq, power, latency,
//                                            bus-master latency, control, status }, ... })
//
// written by a small AML writer (the outer package's length always in two
// bytes), and, until the platform's ACPI-table producer publishes the
// board's tables, a root for it: an ACPI 2.0 RSDP and an RSDT listing it,
// below 4 GiB, as a configuration table.
//
//   std::vector<uint8_t> Ssdt = BuildCpuPStateSsdt(8);    // iasl -d reads it
//   PublishCpuPStateTables(gBS, 8);                       // RSDP -> RSDT -> SSDT
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "uefi/UefiServices.h"

namespace emu::standins {

// The largest count one two-byte package length holds.
constexpr uint32_t kMaxCpuPStates = 120;

// The SSDT with Count P-states (at most kMaxCpuPStates), its checksum set.
std::vector<uint8_t> BuildCpuPStateSsdt(uint32_t Count);

// Copies the SSDT, an RSDT listing it and an RSDP naming the RSDT into ACPI
// memory below 4 GiB and installs the RSDP as the ACPI 2.0 table.
EFI_STATUS PublishCpuPStateTables(EFI_BOOT_SERVICES *Bs, uint32_t Count);

// Sets an ACPI table's checksum byte (offset 9) so that its bytes sum to 0.
void SetAcpiChecksum(std::vector<uint8_t> &Table);

} // namespace emu::standins
