// The PCIe switch below the platform's switch links: its upstream port at
// B1:0.0, its downstream ports at B2:0.0, B2:1.0, B2:2.0 and B2:4.0 (B1
// and B2 being the buses the earlier phase gave the link). The platform
// driver's link power cycle saves and writes back these ports around the
// cycle, and the board's link model holds them.
//
//   MmioWrite32(PciEcamAddress(B2, 2, 0, PCIE_SWITCH_VENDOR_REGISTER), 0);
#pragma once

// A vendor register of the downstream port B2:2.0 (32 bits). The port
// wants 0 in it before its configuration is saved, so the replay after
// the cycle writes 0 there again.
#define PCIE_SWITCH_VENDOR_REGISTER 0x564
