// The platform's power pad: pad 13 of the PCH's GPIO pad group 8, which
// powers the devices behind the platform's PCIe links while they are
// power-cycled at ExitBootServices (PcieLinkPowerCycle.h).
//
// The pad's registers lie in the group's sideband port, reached through the
// sideband register window; the group's lock registers change only through
// sideband messages of the P2SB bridge (PCI 0:1F.1). Every change of a pad
// register opens the locks it needs and closes them again, so no lock stays
// open between calls. Only the H PCH carries the pad: on an LP PCH it
// counts as absent and nothing is touched.
//
//   PowerPadState State;
//   if (!EFI_ERROR(SnapshotPowerPad(&State))) {
//     State.InputOnly = FALSE;
//     RestorePowerPad(&State, 1);   // an output, driven high
//   }
#pragma once
#include "hw/GpioRegisters.h"
#include "uefi/UefiBaseType.h"

// The pad group's rows (GpioGroupRow8H and GpioGroupRow8Lp), the pad's
// configuration dwords and the power pad's number are the hardware's, in
// hw/GpioRegisters.h; group 8 is the only group this driver uses.

// The group registers GpioGroupRegRead and GpioGroupRegWrite name.
enum GpioGroupRegKind : UINT32 {
  GpioRegHostOwn = 0,
  GpioRegGpeEnable = 1,
  GpioRegGpeStatus = 2,
  GpioRegSmiEnable = 3,
  GpioRegSmiStatus = 4,
  GpioRegNmiEnable = 5,
  GpioRegCfgLock = 6,
  GpioRegCfgLockTx = 7,
};

// A pad described in two dwords. Most fields are (value << 1) | 1: a field
// of 0 leaves its setting alone when the record is applied.
//   C0  0-4  pad mode        5-6  host ownership   7-12 direction
//      13-14 output state   15-23 interrupt       24-31 reset
//   C1  0-8  termination     9-12 lock            13-21 other   22-31 the caller's
struct GpioPadConfig {
  UINT32 C0;
  UINT32 C1;
};
#define GPIO_CFG_PAD_MODE_MASK 0x1Fu
#define GPIO_CFG_DIRECTION_SHIFT 7
#define GPIO_CFG_DIRECTION_MASK (0x3Fu << GPIO_CFG_DIRECTION_SHIFT)
// Direction values.
#define GPIO_DIRECTION_INPUT 0x0B          // transmit disabled, receive enabled
#define GPIO_DIRECTION_INPUT_INVERTED 0x1B // the same, receive inverted
#define GPIO_DIRECTION_OUTPUT 0x05         // receive disabled
// Pad-mode values: GPIO, native function 1.
#define GPIO_PAD_MODE_GPIO 1
#define GPIO_PAD_MODE_NATIVE1 3

// What a snapshot keeps of the pad.
struct PowerPadState {
  UINT8 Valid;      // 1 after a snapshot
  UINT8 Invalid;    // RestorePowerPad refuses a state that says 1
  UINT8 NativeMode; // the pad was not in GPIO mode
  UINT8 InputOnly;  // the pad was an input
  UINT8 RxInverted; // its receive path was inverted
};
static_assert(sizeof(PowerPadState) == 5);

// ---- The pad-state routines ------------------------------------------------------

// EFI_INVALID_PARAMETER for an absent pad, EFI_UNSUPPORTED for one the host
// does not own.
EFI_STATUS SnapshotPowerPad(PowerPadState *State);
// The pad becomes an input; ownership, output state, interrupt and reset
// settings stay.
EFI_STATUS SetPowerPadDefault(void);
// Rebuilds the pad from State; then Mode 2 or 3 makes it an input, Mode 1
// drives it high and any other Mode drives it low.
EFI_STATUS RestorePowerPad(PowerPadState *State, UINT8 Mode);

// ---- The component's routines ----------------------------------------------------

BOOLEAN GpioPadExists(void);
BOOLEAN GpioPadOwnedByHost(void);
UINT32 GpioPadReadDword(UINT8 Dword);
// DW n = (DW n AND AndMask) OR OrValue, the pad's locks opened around the
// write where it changes what they protect. A lock that cannot be opened
// does not stop the write.
void GpioPadModifyDword(UINT8 Dword, UINT32 AndMask, UINT32 OrValue);
// 0 for a register the group lacks or an unknown kind.
void GpioGroupRegRead(UINT32 Kind, UINT32 *Value);
// Kinds 0-5; the enable registers with the configuration lock opened.
void GpioGroupRegWrite(UINT32 Kind, UINT32 AndMask, UINT32 OrValue);
EFI_STATUS GpioPadDecodeConfig(GpioPadConfig *Config);
EFI_STATUS GpioPadApplyConfig(GpioPadConfig *Config);
BOOLEAN GpioSbiLockSupported(void);
// Kind 6 (CfgLock) or 7 (CfgLockTx) = (value AND AndMask) OR OrValue, by a
// P2SB sideband message. EFI_DEVICE_ERROR when the bridge is hidden or the
// message fails, EFI_TIMEOUT when the bridge stays busy.
EFI_STATUS GpioSbiWriteLockReg(UINT32 Kind, UINT32 AndMask, UINT32 OrValue);
EFI_STATUS GpioPadCfgUnlock(UINT32 Mask);
EFI_STATUS GpioPadCfgLock(UINT32 Mask);

// ---- The P2SB bridge's sideband messages (its registers: hw/PchRegisters.h) ----------

// The bridge is given this many status reads to finish a message.
#define P2SB_SBI_BUSY_POLL_LIMIT 0x0FFFFFFFu
