// The 300-series PCH's registers as the chipset and platform drivers reach
// them: PCI configuration space through the memory-mapped window at
// 0xE0000000 (bus 0), the power-management block (PWRM) at 0xFE000000, the
// SPI controller's BAR, the sideband register window at 0xFD000000, the
// TCO block and the reset port. The board's model of the chipset
// (emu/devices/Chipset.h) decodes the same addresses from this header, and
// its models of the platform's devices (PlatformPci.h, GpioCommunity.h)
// take their places from it; the PCI configuration header and the window's
// addressing are in hw/Pci.h, the ACPI I/O block at 0x1800 in
// hw/AcpiPmRegisters.h.
//
//   UINT16 DeviceId =
//       MmioRead16(PciEcamAddress(0, PCH_LPC_DEVICE, PCH_LPC_FUNCTION, PCI_DEVICE_ID));
//   UINT32 Map = MmioRead32(SIDEBAND_ADDRESS(0x80, 0));
#pragma once
#include "hw/Pci.h"
#include "uefi/UefiBaseType.h"

// ---- PCI functions -------------------------------------------------------------

// The host bridge (0:0.0): PCIEXBAR holds the configuration window's base;
// the graphics' power-management bring-up reads MCHBAR and TOLUD and
// writes the protection register at 0x58.
#define PCH_HOST_BRIDGE_DEVICE 0x00
#define PCH_HOST_BRIDGE_FUNCTION 0
#define HOST_BRIDGE_MCHBAR 0x48 // UINT64: the memory-controller registers' base, bit 0 enable
#define HOST_BRIDGE_PROTECTION 0x58
#define HOST_BRIDGE_PCIEXBAR 0x60
#define HOST_BRIDGE_PCIEXBAR_BASE_MASK 0xFC000000u
#define HOST_BRIDGE_PCIEXBAR_ENABLE 0x1u
#define HOST_BRIDGE_TOLUD 0xBC // the top of low usable memory, bits 20-31

#define PCH_THERMAL_DEVICE 0x12
#define PCH_THERMAL_FUNCTION 0
#define PCH_SATA_DEVICE 0x17
#define PCH_SATA_FUNCTION 0
#define PCH_LPC_DEVICE 0x1F
#define PCH_LPC_FUNCTION 0
#define PCH_SPI_DEVICE 0x1F
#define PCH_SPI_FUNCTION 5
// The HD-Audio controller with the audio DSP; absent on boards without one.
#define PCH_HDA_DEVICE 0x1F
#define PCH_HDA_FUNCTION 3
// The eMMC controller: an SD host controller (SdHostRegisters.h).
#define PCH_EMMC_DEVICE 0x1A
#define PCH_EMMC_FUNCTION 0
// The P2SB bridge: sideband messages (below); the GPIO community's lock
// registers change only through them.
#define PCH_P2SB_DEVICE 0x1F
#define PCH_P2SB_FUNCTION 1
// The SMBus controller and the management engine's first HECI, whose
// command registers the platform driver sets before the OS starts.
#define PCH_SMBUS_DEVICE 0x1F
#define PCH_SMBUS_FUNCTION 4
#define PCH_SMBUS_HOST_CONFIG 0x40 // UINT8; bit 0 enables the host controller
#define PCH_HECI_DEVICE 0x16
#define PCH_HECI_FUNCTION 0

// LPC and SPI: BIOS control. BLE and SMM_BWP (bits 1 and 5) protect the
// flash from writes outside SMM; BILD (bit 7) locks the BIOS interface;
// bit 2 asks for the LPC bridge's bus mastering.
#define PCH_BIOS_CONTROL 0xDC
#define PCH_BIOS_CONTROL_WRITE_PROTECT 0x22u
#define PCH_BIOS_CONTROL_LPC_BUS_MASTER 0x04u
#define PCH_BIOS_CONTROL_INTERFACE_LOCK 0x80u

// SATA: port disables in bits 16-23 of 0x90, port enables in 0x94, a lock
// bit in 0x9C; the byte at 0x96 is handed to the ACPI code.
#define SATA_PORT_DISABLE 0x90
#define SATA_PORT_DISABLE_SHIFT 16
#define SATA_PORT_ENABLE 0x94
#define SATA_ACPI_BYTE 0x96
#define SATA_LOCK 0x9C
#define SATA_LOCK_BIT 0x80000000u

// P2SB: a sideband message is its port and register, its data, then the
// status word written with the opcode and busy (bit 0) set; the bridge
// clears busy when the message is done and leaves its result in bits 1-2
// (0: delivered). A hidden bridge reads all ones.
#define P2SB_SBI_ADDRESS 0xD0  // UINT32: port << 24 | register offset
#define P2SB_SBI_DATA 0xD4     // UINT32
#define P2SB_SBI_STATUS 0xD8   // UINT16: bit 0 busy/start, bits 1-2 result, 8-15 opcode
#define P2SB_SBI_ROUTING 0xDA  // UINT16
#define P2SB_SBI_EXTENDED 0xDC // UINT32
#define P2SB_SBI_PORT_SHIFT 24
#define P2SB_SBI_BUSY 0x0001u
#define P2SB_SBI_RESULT_MASK 0x0006u
#define P2SB_SBI_RESULT_SHIFT 1
#define P2SB_SBI_OPCODE_SHIFT 8
#define P2SB_SBI_OPCODE_WRITE 0x13 // a private-register write
#define P2SB_SBI_ROUTING_ID 0xF000

// ---- The power-management block (PWRM) -----------------------------------------

#define PCH_PWRM_BASE 0xFE000000u
#define PWRM_GEN_PMCON_A 0x1020 // bytes 0x1020-0x1023
#define PWRM_GEN_PMCON_A_1 0x1021
#define PWRM_GEN_PMCON_A_3 0x1023
#define PWRM_GEN_PMCON_B 0x1024         // bytes 0x1024-0x1027
#define PWRM_GEN_PMCON_B_SMI_LOCK 0x10u // in byte 0x1024
#define PWRM_GEN_PMCON_B_2 0x1026
// ETR3: CF9GR (bit 20) makes the next reset through port 0xCF9 global.
#define PWRM_ETR3 0x1048
#define PWRM_ETR3_CF9_GLOBAL_RESET 0x00100000u
// Registers named by their offset alone (PWRM_104C to PWRM_1E44) are
// opaque lock registers: the driver sets the bits it is told to, nothing more.
#define PWRM_104C 0x104C
#define PWRM_1818 0x1818
#define PWRM_NIBBLES 0x1920 // three 4-bit keys
#define PWRM_1E20 0x1E20
#define PWRM_1E44 0x1E44

// A second block of PMC registers, present on some boards only.
#define PCH_PMC_AUX_BASE 0xFE100000u
#define PCH_PMC_AUX_E0 0xFE1000E0u

// ---- The SPI controller ---------------------------------------------------------

#define PCH_SPI_BAR 0xFE010000u
// Hardware-sequencing status (16 bits): bits 0-4 status and lock bits,
// SCIP (bit 5) set while a flash cycle is in progress.
#define SPI_HSFSTS 0x04
#define SPI_HSFSTS_LOCK_BITS 0x1Fu
#define SPI_HSFSTS_CYCLE_IN_PROGRESS 0x20u
#define SPI_DESCRIPTOR_WORD 0x60 // 0x7FFF when no region is described
#define SPI_LOCK 0xC4
#define SPI_LOCK_BIT 0x40000000u

// ---- The sideband register window ---------------------------------------------------

#define PCH_SIDEBAND_BASE 0xFD000000u
#define SIDEBAND_ADDRESS(Port, Offset) (PCH_SIDEBAND_BASE | (UINT32)(Port) << 16 | (Offset))
// Ports 0x80-0x85: the PCIe controllers; offset 0 maps their root ports to
// functions, four bits per port.
#define SIDEBAND_PORT_PCIE0 0x80
#define SIDEBAND_PORT_DMI 0x88
#define SIDEBAND_DMI_TCO_BASE 0x2778 // UINT16: the TCO I/O base (bits 5-15)
#define SIDEBAND_DMI_20D8 0x20D8
#define SIDEBAND_DMI_2234 0x2234
#define SIDEBAND_DMI_274C 0x274C
#define SIDEBAND_PORT_89 0x89
#define SIDEBAND_89_1D00 0x1D00
#define SIDEBAND_PORT_C3 0xC3
#define SIDEBAND_C3_3400 0x3400
#define SIDEBAND_C3_3428 0x3428
#define SIDEBAND_C3_3438 0x3438

// ---- I/O ------------------------------------------------------------------------------

#define PCH_TCO_BASE_MASK 0xFFE0u
#define PCH_TCO1_CONTROL 0x08 // from the TCO base; bit 12 locks the TCO timer
#define PCH_TCO_LOCK 0x1000u
#define PCH_RESET_CONTROL_PORT 0xCF9
#define PCH_RESET_COLD 0x0Eu // full reset, system reset, reset the CPU
#define PCH_RESET_WARM 0x06u // system reset, reset the CPU

// ---- Serial-IO controllers --------------------------------------------------------------

#define SERIAL_IO_COUNT 12
#define SERIAL_IO_FIRST_UART 9
// Fixed BARs of an ACPI-mode controller: BAR0 = base + 0x2000 i, BAR1 (its
// configuration space) 0x1000 above.
#define SERIAL_IO_FIXED_BAR_BASE 0xFE020000u
#define SERIAL_IO_FIXED_BAR_STRIDE 0x2000u
#define SERIAL_IO_FIXED_BAR1_OFFSET 0x1000u
#define SERIAL_IO_PMCSR 0x84 // power state in bits 0-1
#define SERIAL_IO_POWER_STATE_D3 0x3u

// PCI device and function of each Serial-IO index: I2C0-I2C5, SPI0-SPI2,
// UART0-UART2, in the order every per-controller table shares.
struct SERIAL_IO_DEVICE {
  UINT8 Device;
  UINT8 Function;
};
inline constexpr SERIAL_IO_DEVICE SerialIoDeviceTable[SERIAL_IO_COUNT] = {
    {0x15, 0}, {0x15, 1}, {0x15, 2}, {0x15, 3}, {0x19, 0}, {0x19, 1},
    {0x1E, 2}, {0x1E, 3}, {0x12, 6}, {0x1E, 0}, {0x1E, 1}, {0x19, 2},
};

inline constexpr UINT32 SerialIoFixedBar0(UINT32 Index) {
  return SERIAL_IO_FIXED_BAR_BASE + SERIAL_IO_FIXED_BAR_STRIDE * Index;
}
inline constexpr UINT32 SerialIoFixedBar1(UINT32 Index) {
  return SerialIoFixedBar0(Index) + SERIAL_IO_FIXED_BAR1_OFFSET;
}
