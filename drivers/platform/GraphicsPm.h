// The integrated graphics' power management (PCI 0:2.0), programmed before
// the operating system starts: the host bridge's protection register at
// 0x58 always; with a full bring-up also the graphics power-management
// registers behind BAR0, a mailbox command and the lock bits. A BAR0 that
// is unassigned or above 4 GiB is placed below 4 GiB for the duration.
//
//   InitGraphicsPowerManagement(1);   // the OS-boot notification's full bring-up
//   InitGraphicsPowerManagement(0);   // ExitBootServices: the host-bridge register only
#pragma once
#include "uefi/UefiBaseType.h"

// One register of the fixed list: register = (register AND AndMask) OR OrValue.
struct GraphicsPmRegister {
  UINT32 Reserved;
  UINT32 Offset;
  UINT32 AndMask;
  UINT32 OrValue;
};

#define GRAPHICS_PM_REGISTER_COUNT 26
#define GRAPHICS_LOCK_REGISTER_COUNT 37
extern const GraphicsPmRegister GraphicsPmRegisterTable[GRAPHICS_PM_REGISTER_COUNT];
extern const UINT32 GraphicsLockRegisterList[GRAPHICS_LOCK_REGISTER_COUNT];

// Mode 0 programs the host-bridge register only; any other mode everything.
void InitGraphicsPowerManagement(UINT8 Mode);

// Polls the dword at Base + Offset until (dword AND Mask) == Value: once,
// then every 10 us, giving up silently after 3 s.
void WaitMmioMasked(UINT64 Base, UINT32 Offset, UINT32 Mask, UINT32 Value);

// The address at which a BAR0 above 4 GiB is placed for the bring-up: the
// top 16 MiB of the highest free 256 MiB window among 9 to 13 at or above
// the top of low memory; 0 when none is free.
UINT32 FindFreeGraphicsWindow(void);

// Where an unassigned BAR0 is placed for the bring-up. The controller's
// location and registers are in hw/GraphicsRegisters.h, the host bridge's
// in hw/PchRegisters.h.
#define GRAPHICS_UNASSIGNED_BAR 0xDF000000u
