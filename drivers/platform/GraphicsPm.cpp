// The integrated graphics' power-management bring-up.
#include "drivers/platform/GraphicsPm.h"

#include "hw/GraphicsRegisters.h"
#include "hw/PchRegisters.h"
#include "lib/hal/Hal.h"
#include "lib/timer/MicroSecondDelay.h"

// Each entry is applied in list order as register = (register AND AndMask) OR OrValue, so an
// AndMask of 0 replaces the whole register with OrValue, while the first entry, 0xA090 AND
// 0x7FFFFFFF, clears only bit 31. The Reserved field is never read.
constexpr GraphicsPmRegister GraphicsPmRegisterTable[GRAPHICS_PM_REGISTER_COUNT] = {
    {0, 0xA090, 0x7FFFFFFF, 0}, {0, 0xA098, 0, 0x03E80000}, {0, 0xA0A8, 0, 125000},
    {0, 0xA0AC, 0, 25},         {0, 0x2054, 0, 10},         {0, 0x12054, 0, 10},
    {0, 0x22054, 0, 10},        {0, 0x1A054, 0, 10},        {0, 0x1C054, 0, 10},
    {0, 0x2050, 0, 0x10000},    {0, 0x12050, 0, 0x10000},   {0, 0x22050, 0, 0x10000},
    {0, 0x1A050, 0, 0x10000},   {0, 0x1C050, 0, 0x10000},   {0, 0xC3E4, 0, 10},
    {0, 0xA0B0, 0, 0},          {0, 0xA0B8, 0, 50000},      {0, 0xA010, 0, 1000000},
    {0, 0xA014, 0, 0x12060000}, {0, 0xA02C, 0, 0xE808},     {0, 0xA030, 0, 0x3BD08},
    {0, 0xA068, 0, 0x101D0},    {0, 0xA06C, 0, 0x55730},    {0, 0xA070, 0, 10},
    {0, 0xA168, 0, 6},          {0, 0xA024, 0, 0x592},
};

// ProgramPowerManagement sets bit 31 of each of these, after the mailbox command and the
// fuse-driven writes and before it drops the wake requests.
constexpr UINT32 GraphicsLockRegisterList[GRAPHICS_LOCK_REGISTER_COUNT] = {
    0x24608, 0x2460C, 0x24610, 0x24688, 0x2468C, 0x24690, 0x24708, 0x2470C, 0x24710, 0x24788,
    0x2478C, 0x24790, 0x24008, 0x24088, 0x2408C, 0x24090, 0x24108, 0x2410C, 0x24110, 0x24188,
    0x2418C, 0x24190, 0x24408, 0x2440C, 0x24410, 0x24488, 0x2448C, 0x24490, 0x24508, 0x2450C,
    0x24510, 0x24208, 0x2420C, 0x24210, 0x24288, 0x2428C, 0x24290};

namespace {

// A wait's steps: 10 us each, 3 s in all.
constexpr UINT32 kWaitStepUs = 10;
// 300000 steps of 10 us give 3,000,000 us, or 3 s of delay; the register reads add to that.
constexpr UINT32 kWaitSteps = 300000;

// The mailbox command the bring-up sends (with the busy bit that starts it).
constexpr UINT32 kMailboxCommand = GRAPHICS_MAILBOX_BUSY | 0x4;

// Applied to CPUID leaf 1's EAX, this keeps bits 4-11 and 16-27 and drops the stepping in bits
// 0-3, so every stepping of a part compares equal to its signature.
constexpr UINT32 kSignatureMask = 0x0FFF0FF0;
constexpr UINT32 kSignature60660 = 0x60660;
constexpr UINT32 kSignature60670 = 0x60670;

// The windows a moved BAR may use: 256 MiB each, 9 to 13.
constexpr UINT32 kWindowShift = 28;
// Window N starts at N << 28, and the candidate address is its top 16 MiB: N = 9 gives 0x9F000000
// and N = 13 gives 0xDF000000, the same address GRAPHICS_UNASSIGNED_BAR uses.
constexpr UINT32 kFirstWindow = 9;
constexpr UINT32 kLastWindow = 13;
constexpr UINT32 kWindowTop = 0x0F000000;

UINTN Gfx(UINT16 Register) {
  return PciEcamAddress(0, GRAPHICS_DEVICE, GRAPHICS_FUNCTION, Register);
}

UINTN HostBridge(UINT16 Register) {
  return PciEcamAddress(0, PCH_HOST_BRIDGE_DEVICE, PCH_HOST_BRIDGE_FUNCTION, Register);
}

void Write(UINT64 Base, UINT32 Offset, UINT32 Value) {
  MmioWrite32((UINTN)(Base + Offset), Value);
}

// With an AndMask of 0 this acts as a plain write of OrValue; the read still happens.
void Modify(UINT64 Base, UINT32 Offset, UINT32 AndMask, UINT32 OrValue) {
  UINTN Address = (UINTN)(Base + Offset);
  MmioWrite32(Address, (MmioRead32(Address) & AndMask) | OrValue);
}

void Or(UINT64 Base, UINT32 Offset, UINT32 Bits) {
  Modify(Base, Offset, 0xFFFFFFFF, Bits);
}

// The host bridge's protection register: bits 0-2 set, bit 4 for the full
// bring-up, bits 20-31 the top of low memory less 1 MiB. It lies in the
// host bridge, so it needs no graphics BAR.
void ProgramHostBridgeProtection(UINT8 Mode) {
  // The mask 0x000FFE74 clears bits 0-1 and 20-31, so adding 3 and the rounded top of low memory
  // cannot carry into kept bits. For example, TOLUD 0x80000000 adds 0x7FF00003. Only Mode 1 sets
  // bit 4.
  UINT32 Protection = MmioRead32(HostBridge(HOST_BRIDGE_PROTECTION));
  Protection = (Protection & 0x000FFE74u) | (Mode == 1 ? 0x10u : 0u);
  Protection += ((MmioRead32(HostBridge(HOST_BRIDGE_TOLUD)) - 0x100000u) & 0xFFF00000u) + 3;
  MmioWrite32(HostBridge(HOST_BRIDGE_PROTECTION), Protection | 4);
}

void EnableDecode() {
  MmioWrite16(Gfx(PCI_COMMAND),
              (UINT16)(MmioRead16(Gfx(PCI_COMMAND)) | PCI_COMMAND_MEMORY | PCI_COMMAND_BUS_MASTER));
}

// The full bring-up's block at a known BAR and memory-controller base.
void ProgramPowerManagement(UINT64 G, UINT32 Signature, UINT32 Stepping) {
  // Known gates three extra writes and the two-register form at 0xA09C; only 0x60660 at stepping 0
  // gets the 0x20A0 bit.
  bool Known = Signature == kSignature60660 || Signature == kSignature60670;
  Write(G, 0xD40, 0x80000000);
  Write(G, 0xD48, 1);
  Write(G, GRAPHICS_WAKE_REQUEST, GRAPHICS_WAKE_SET);
  // This waits for the global wake acknowledgement before any register behind it is touched. The
  // wait gives up silently, so the writes below go ahead even without an acknowledgement.
  WaitMmioMasked(G, GRAPHICS_WAKE_ACK, GRAPHICS_WAKE_ACKED, GRAPHICS_WAKE_ACKED);
  if (Signature == kSignature60660 && Stepping == 0)
    Or(G, 0x20A0, 0x80000);
  if (Known) {
    Or(G, 0x182810, 1);
    Or(G, 0x10100C, 1);
    Or(G, 0x101038, 2);
  }
  Write(G, 0xA250, 0x1FF);
  Write(G, 0xA25C, 0x10);
  Write(G, 0xA248, 0x80000004);
  Write(G, 0xA000, 0x70020);
  Write(G, 0xA180, 0xC5200000);
  Or(G, 0xA194, 0x20);
  Write(G, 0x9424, 0x7FD);
  Write(G, 0x9400, 0);
  Write(G, 0x9404, 0x40401000);
  Write(G, 0x9408, 0);
  Write(G, 0x940C, 0x2000001);
  Write(G, 0xA008, 0x3018000);
  Write(G, 0xA00C, 0xC800000);
  // The media and render wakes are raised after the global one and dropped before it at the end,
  // in reverse order.
  Write(G, GRAPHICS_MEDIA_WAKE_REQUEST, GRAPHICS_WAKE_SET);
  WaitMmioMasked(G, GRAPHICS_MEDIA_WAKE_ACK, GRAPHICS_WAKE_ACKED, GRAPHICS_WAKE_ACKED);
  Write(G, GRAPHICS_RENDER_WAKE_REQUEST, GRAPHICS_WAKE_SET);
  WaitMmioMasked(G, GRAPHICS_RENDER_WAKE_ACK, GRAPHICS_WAKE_ACKED, GRAPHICS_WAKE_ACKED);
  Write(G, 0x8C04, 0x29609FFF);
  Write(G, 0x8C08, 0x603090F);
  Modify(G, 0x8C0C, 0xFFFFFFC0, 0x18);
  Write(G, 0x8C00, 0xA054000D);
  Write(G, 0x8C10, 0xF078E051);
  Write(G, 0x8C14, 0xFC9AF88C);
  Write(G, 0x8C18, 0x8A300A0);
  Modify(G, 0x8C1C, 0xF8000000, 0x22010A9);
  Or(G, 0xA218, 1);
  Modify(G, 0xA214, 0x7FFFFFFE, 1);
  Modify(G, 0x8C20, 0xFFFFFFE1, 0xC);
  for (const GraphicsPmRegister &R : GraphicsPmRegisterTable)
    Modify(G, R.Offset, R.AndMask, R.OrValue);
  // From stepping 2 on, known parts get a value in both halves of 0xA09C and in 0xA0A0; every
  // other part writes only 0xA09C, with its low half 0.
  if (Stepping >= 2 && Known) {
    Write(G, 0xA09C, 0x280028);
    Write(G, 0xA0A0, 0x28);
  } else {
    Write(G, 0xA09C, 0x280000);
  }
  Write(G, 0xA090, 0x88040000);
  // The mailbox must be idle first. Data goes in before the command because the command's busy bit
  // starts it. The second wait blocks until the controller clears busy.
  WaitMmioMasked(G, GRAPHICS_MAILBOX, GRAPHICS_MAILBOX_BUSY, 0);
  Write(G, GRAPHICS_MAILBOX_DATA, 0);
  Write(G, GRAPHICS_MAILBOX, kMailboxCommand);
  WaitMmioMasked(G, GRAPHICS_MAILBOX, GRAPHICS_MAILBOX_BUSY, 0);
  Write(G, 0x4402C, 0x3000076);
  UINT32 Fuses = MmioRead32((UINTN)(G + GRAPHICS_FUSES_9120));
  // Clear fuse bit 25 makes field 26-27 of 0xFDC equal to 01; set bit 20 makes field 24-25 equal
  // to 01. Both can apply.
  if ((Fuses & (1u << 25)) == 0)
    Modify(G, 0xFDC, 0xF3FFFFFF, 0x4000000);
  if ((Fuses & (1u << 20)) != 0)
    Modify(G, 0xFDC, 0xFCFFFFFF, 0x1000000);
  for (UINT32 Offset : GraphicsLockRegisterList)
    Or(G, Offset, 0x80000000);
  Write(G, 0xA094, 0x40000);
  Write(G, GRAPHICS_MEDIA_WAKE_REQUEST, GRAPHICS_WAKE_CLEAR);
  WaitMmioMasked(G, GRAPHICS_MEDIA_WAKE_ACK, GRAPHICS_WAKE_ACKED, 0);
  Write(G, GRAPHICS_RENDER_WAKE_REQUEST, GRAPHICS_WAKE_CLEAR);
  WaitMmioMasked(G, GRAPHICS_RENDER_WAKE_ACK, GRAPHICS_WAKE_ACKED, 0);
  Write(G, GRAPHICS_WAKE_REQUEST, GRAPHICS_WAKE_CLEAR);
  WaitMmioMasked(G, GRAPHICS_WAKE_ACK, GRAPHICS_WAKE_ACKED, 0);
}

} // namespace

// The condition is checked once before any delay, so a register already in the wanted state costs
// nothing. The caller cannot tell a timeout from success.
void WaitMmioMasked(UINT64 Base, UINT32 Offset, UINT32 Mask, UINT32 Value) {
  UINTN Address = (UINTN)(Base + Offset);
  if ((MmioRead32(Address) & Mask) == Value)
    return;
  for (UINT32 Step = 0; Step < kWaitSteps; ++Step) {
    MicroSecondDelay(kWaitStepUs);
    if ((MmioRead32(Address) & Mask) == Value)
      return;
  }
}

UINT32 FindFreeGraphicsWindow(void) {
  // Free starts as bits 9-13 (0x3E00); each memory BAR below 4 GiB clears the bit of the 256 MiB
  // window its base lies in.
  UINT32 Free = 0;
  for (UINT32 N = kFirstWindow; N <= kLastWindow; ++N)
    Free |= 1u << N;
  for (UINT32 Bus = 0; Bus < 256; ++Bus) {
    for (UINT32 Device = 0; Device < 32; ++Device) {
      for (UINT32 Function = 0; Function < 8; ++Function) {
        UINT32 Id = MmioRead32(PciEcamAddress(Bus, Device, Function, PCI_VENDOR_ID));
        // An empty function 0 skips the device's other functions; functions 1-7 of a present
        // device are read whatever its header's multi-function bit says.
        if (Id == 0 || Id == 0xFFFFFFFF) {
          if (Function == 0)
            break;
          continue;
        }
        UINT8 Layout = MmioRead8(PciEcamAddress(Bus, Device, Function, PCI_HEADER_TYPE)) &
                       PCI_HEADER_LAYOUT_MASK;
        UINT32 Bars = Layout == PCI_HEADER_LAYOUT_DEVICE   ? 6
                      : Layout == PCI_HEADER_LAYOUT_BRIDGE ? 2
                                                           : 0;
        for (UINT32 Bar = 0; Bar < Bars; ++Bar) {
          UINT32 Low = MmioRead32(PciEcamAddress(Bus, Device, Function, PCI_BAR(Bar)));
          if ((Low & 1) != 0)
            continue; // I/O space
          // A 64-bit BAR also consumes the next BAR slot, its upper half. One whose upper half is
          // nonzero lies above 4 GiB and blocks no window; that includes the graphics BAR0 itself
          // when this is called.
          if ((Low & 7) == PCI_BAR_MEMORY_64) {
            UINT32 High = MmioRead32(PciEcamAddress(Bus, Device, Function, PCI_BAR(Bar + 1)));
            ++Bar;
            if (High != 0)
              continue;
          }
          Free &= ~(1u << (Low >> kWindowShift));
        }
      }
    }
  }
  // Only a window at or above the top of low memory is free of RAM.
  UINT32 Tolud = MmioRead32(HostBridge(HOST_BRIDGE_TOLUD)) & 0xFFF00000u;
  // The search runs from 13 down to 9, so the highest free window wins. N is unsigned, but the
  // loop stops at 8 and never wraps. With TOLUD at 0xA0000000, window 9 (0x9F000000) is rejected.
  for (UINT32 N = kLastWindow; N >= kFirstWindow; --N)
    if ((Free & (1u << N)) != 0 && (N << kWindowShift | kWindowTop) >= Tolud)
      return N << kWindowShift | kWindowTop;
  return 0;
}

void InitGraphicsPowerManagement(UINT8 Mode) {
  // An absent controller returns before the host bridge's register is written as well.
  if (MmioRead16(Gfx(PCI_VENDOR_ID)) == PCI_NO_DEVICE)
    return;
  UINT32 BarLow = MmioRead32(Gfx(PCI_BAR0));
  UINT32 BarHigh = MmioRead32(Gfx(PCI_BAR0_HIGH));
  // The low dword's flag bits 0-7 are dropped, so G is the base address only.
  UINT64 G = (BarLow & 0xFFFFFF00u) | (UINT64)BarHigh << 32;
  bool Unassigned = false;
  bool Moved = false;
  // An unassigned BAR is placed at the fixed address without the free-window search.
  if (G == 0) {
    MmioWrite32(Gfx(PCI_BAR0), GRAPHICS_UNASSIGNED_BAR);
    MmioWrite32(Gfx(PCI_BAR0_HIGH), 0);
    G = GRAPHICS_UNASSIGNED_BAR;
    Unassigned = true;
  } else if (BarHigh != 0) {
    UINT32 Window = FindFreeGraphicsWindow();
    // No window clear of RAM and of every other device: a BAR placed
    // anywhere else would shadow memory, so no graphics register is
    // programmed; the host bridge's register still is.
    if (Window == 0) {
      ProgramHostBridgeProtection(Mode);
      return;
    }
    MmioWrite32(Gfx(PCI_BAR0), Window);
    MmioWrite32(Gfx(PCI_BAR0_HIGH), 0);
    G = Window;
    Moved = true;
  }
  // The command register is saved before decode is enabled so that a moved BAR can restore it
  // exactly.
  UINT16 Command = MmioRead16(Gfx(PCI_COMMAND));
  EnableDecode();
  Write(G, GRAPHICS_WAKE_REQUEST, GRAPHICS_WAKE_SET);
  WaitMmioMasked(G, GRAPHICS_WAKE_ACK, GRAPHICS_WAKE_ACKED, GRAPHICS_WAKE_ACKED);

  // The global wake is held here in every mode.
  ProgramHostBridgeProtection(Mode);

  if (Mode != 0) {
    EnableDecode();
    UINT32 Eax, Ebx, Ecx, Edx;
    AsmCpuid(1, &Eax, &Ebx, &Ecx, &Edx);
    UINT32 Stepping = Eax & 0xF;
    UINT32 Signature = Eax & kSignatureMask;
    // Bit 0 is dropped; MchBar is only tested for nonzero. When it is 0, the power-management
    // block is skipped but the waits and bits below still run.
    UINT32 MchBar = MmioRead32(HostBridge(HOST_BRIDGE_MCHBAR)) & ~1u;
    if ((UINT32)G != 0 && MchBar != 0)
      ProgramPowerManagement(G, Signature, Stepping);
    WaitMmioMasked(G, GRAPHICS_STATUS_138060, GRAPHICS_STATUS_138060_READY,
                   GRAPHICS_STATUS_138060_READY);
    // ProgramPowerManagement released the global wake at its end, so it is requested again here;
    // the clear after this block matches it.
    Write(G, GRAPHICS_WAKE_REQUEST, GRAPHICS_WAKE_SET);
    WaitMmioMasked(G, GRAPHICS_WAKE_ACK, GRAPHICS_WAKE_ACKED, GRAPHICS_WAKE_ACKED);
    WaitMmioMasked(G, GRAPHICS_STATUS_320F4, GRAPHICS_STATUS_320F4_READY,
                   GRAPHICS_STATUS_320F4_READY);
    Or(G, 0x1229C, 0x1000100);
    Or(G, 0x320F0, 0x42004200);
  }

  Write(G, GRAPHICS_WAKE_REQUEST, GRAPHICS_WAKE_CLEAR);
  WaitMmioMasked(G, GRAPHICS_WAKE_ACK, GRAPHICS_WAKE_ACKED, 0);

  if (Unassigned) {
    // This path clears the decode bits outright instead of restoring the saved command value, then
    // unassigns BAR0 again.
    MmioWrite16(Gfx(PCI_COMMAND), (UINT16)(MmioRead16(Gfx(PCI_COMMAND)) &
                                           ~(PCI_COMMAND_MEMORY | PCI_COMMAND_BUS_MASTER)));
    MmioWrite32(Gfx(PCI_BAR0), 0);
    MmioWrite32(Gfx(PCI_BAR0_HIGH), 0);
  } else if (Moved) {
    // The BAR first, then the command register as it was: the controller
    // decodes its own address again only if it did before.
    MmioWrite32(Gfx(PCI_BAR0_HIGH), BarHigh);
    MmioWrite32(Gfx(PCI_BAR0), BarLow & 0xFFFFFF00u);
    MmioWrite16(Gfx(PCI_COMMAND), Command);
  }
}
