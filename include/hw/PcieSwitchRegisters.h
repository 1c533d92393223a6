// The PCIe switch below the platform's switch links: its upstream port at
// B1:0.0, its downstream ports at B2:0.0, B2:1.0, B2:2.0 and B2:4.0 (B1
// and B2 being the buses the earlier phase gave the link), and the
// endpoint behind B2:0.0 at B3:0.0. The platform driver's link power cycle
// saves and writes back these ports around the cycle and hands their
// configuration addresses to the platform's ACPI code; the board's link
// model holds them.
//
//   for (UINT8 Port : PcieSwitchDownstreamPorts)
//     SaveBridge(B2, Port);
//   UINT8 B3 = MmioRead8(PciEcamAddress(B2, PCIE_SWITCH_B3_PORT, 0, PCI_SECONDARY_BUS));
#pragma once
#include "uefi/UefiBaseType.h"

// The downstream ports: their device numbers on B2 (function 0 each), in
// the order the cycle saves them.
#define PCIE_SWITCH_DOWNSTREAM_PORT_COUNT 4
inline constexpr UINT8 PcieSwitchDownstreamPorts[PCIE_SWITCH_DOWNSTREAM_PORT_COUNT] = {0, 1, 2, 4};

// The downstream port whose secondary bus, B3, carries the endpoint.
#define PCIE_SWITCH_B3_PORT 0

// A vendor register of the downstream port B2:2.0 (32 bits). The port
// wants 0 in it before its configuration is saved, so the replay after
// the cycle writes 0 there again.
#define PCIE_SWITCH_VENDOR_REGISTER_PORT 2
#define PCIE_SWITCH_VENDOR_REGISTER 0x564

// A register of the upstream port B1:0.0 whose configuration address the
// platform's ACPI code is handed.
#define PCIE_SWITCH_UPSTREAM_ACPI_REGISTER 0x548
