// The PCH's GPIO pad group 8 as the platform driver and the board's GPIO
// community model see it: the group's registers in its sideband port (0x6A
// on an H PCH, 0x6C on an LP PCH, reached through SIDEBAND_ADDRESS in
// PchRegisters.h), the layout of a pad's configuration dwords, and the
// platform's power pad, pad 13 of the group, which powers the devices
// behind the platform's PCIe links.
//
// A pad's configuration is locked by bit n of CfgLock (all but its output
// state) and of CfgLockTx (its output state); the lock registers change
// only through the P2SB's sideband messages.
//
//   const GpioGroupRow &G = GpioGroupRow8H;
//   UINT16 Dw0Offset = GpioPadDwordOffset(G, POWER_PAD_NUMBER, 0);
//   UINT32 Dw0 = MmioRead32(SIDEBAND_ADDRESS(G.PortId, Dw0Offset));
//   BOOLEAN Driven = (Dw0 & GPIO_DW0_TX_DISABLE) == 0;
#pragma once
#include "uefi/UefiBaseType.h"

#define GPIO_GROUP8_PORT_H 0x6A
#define GPIO_GROUP8_PORT_LP 0x6C

// A pad group's registers, offsets in its sideband port (GPIO_NO_REGISTER:
// the group lacks the register).
struct GpioGroupRow {
  UINT16 PortId; // the low byte is the sideband port
  UINT16 PadOwnReg;
  UINT16 HostOwnReg;
  UINT16 IntStatusReg;
  UINT16 IntEnableReg;
  UINT16 GpeStatusReg;
  UINT16 GpeEnableReg;
  UINT16 SmiStatusReg;
  UINT16 SmiEnableReg;
  UINT16 NmiStatusReg;
  UINT16 NmiEnableReg;
  UINT16 CfgLockReg;
  UINT16 CfgLockTxReg;
  UINT16 PadCfgBase;
  UINT16 PadCount;
};
#define GPIO_NO_REGISTER 0xFFFFu

// Group 8 in each series' pad-group table: the H PCH's row, then the LP
// PCH's, which has no SMI or NMI registers.
//   Port, PadOwn, HostOwn, IntStatus, IntEnable, GpeStatus, GpeEnable, SmiStatus, SmiEnable,
//   NmiStatus, NmiEnable, CfgLock, CfgLockTx, PadCfgBase, PadCount
inline constexpr GpioGroupRow GpioGroup8Rows[] = {
    {GPIO_GROUP8_PORT_H, 0x30, 0xC8, 0x108, 0x128, 0x148, 0x168, 0x188, 0x1A8, 0x1C8, 0x1E8, 0x90,
     0x94, 0x740, 18},
    {GPIO_GROUP8_PORT_LP, 0x20, 0xB0, 0x100, 0x120, 0x140, 0x160, GPIO_NO_REGISTER,
     GPIO_NO_REGISTER, GPIO_NO_REGISTER, GPIO_NO_REGISTER, 0x80, 0x84, 0x600, 16},
};
inline constexpr const GpioGroupRow &GpioGroupRow8H = GpioGroup8Rows[0];
inline constexpr const GpioGroupRow &GpioGroupRow8Lp = GpioGroup8Rows[1];

// HostOwn, the interrupt, GPE, SMI and NMI registers and the locks hold
// bit n for pad n. Each pad has four configuration dwords from PadCfgBase.
#define GPIO_PAD_CFG_STRIDE 16
inline constexpr UINT16 GpioPadDwordOffset(const GpioGroupRow &Group, UINT32 Pad, UINT32 Dword) {
  return (UINT16)(Group.PadCfgBase + Pad * GPIO_PAD_CFG_STRIDE + 4 * Dword);
}

// Pad configuration dword 0.
#define GPIO_DW0_TX_STATE 0x00000001u
#define GPIO_DW0_TX_DISABLE 0x00000100u
#define GPIO_DW0_RX_DISABLE 0x00000200u
#define GPIO_DW0_PAD_MODE_SHIFT 10 // 3 bits: 0 GPIO, else a native function
#define GPIO_DW0_PAD_MODE_MASK 0x7u
#define GPIO_DW0_ROUTE_SHIFT 17 // 4 bits: NMI, SMI, SCI, I/O APIC
#define GPIO_DW0_RX_INVERT 0x00800000u
#define GPIO_DW0_RX_EVENT_SHIFT 25 // 2 bits
#define GPIO_DW0_RX_OVERRIDE 0x10000000u
#define GPIO_DW0_RESET_SHIFT 30 // 2 bits
// Pad configuration dword 1: termination in bits 10-13.
#define GPIO_DW1_TERM_SHIFT 10

// The platform's power pad. Its owner is bits 20-21 of the group's second
// PadOwn register (0: the host).
#define POWER_PAD_NUMBER 13
#define POWER_PAD_BIT (1u << POWER_PAD_NUMBER)
#define POWER_PAD_OWN_OFFSET 4 // from PadOwnReg
#define POWER_PAD_OWN_SHIFT 20
#define GPIO_PAD_OWN_MASK 0x3u
