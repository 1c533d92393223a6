// The processor's P-state table as the platform's ACPI code carries it: an
// SSDT with the OEM table id "Cpu0Ist" holding
//
//   Name (LPSS, Package (n) { Package (6) { freq, power, latency,
//                                            bus-master latency, control, status }, ... })
//
// written by a small AML writer (the outer package's length always in two
// bytes). The platform-boot stand-ins install it through the ACPI table
// protocol.
//
//   std::vector<uint8_t> Ssdt = BuildCpuPStateSsdt(8);    // iasl -d reads it
//   Acpi->InstallAcpiTable(Acpi, Ssdt.data(), Ssdt.size(), &Key);
#pragma once
#include <cstdint>
#include <vector>

namespace emu::standins {

// The largest count one two-byte package length holds.
constexpr uint32_t kMaxCpuPStates = 120;

// The SSDT with Count P-states (at most kMaxCpuPStates), its checksum set.
std::vector<uint8_t> BuildCpuPStateSsdt(uint32_t Count);

} // namespace emu::standins
