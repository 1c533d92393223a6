// The power pad's configuration, its locks and the pad-state routines.
#include "drivers/platform/GpioPad.h"

#include "hw/PchRegisters.h"
#include "lib/hal/Hal.h"
#include "lib/pch/PchInfo.h"

namespace {

// Pad reset configurations by DW0 bits 30-31, as the record's reset field.
constexpr UINT8 PadResetMap[4] = {1, 3, 5, 0};

// The LP series takes the LP row and every other series the H row; each pad and group routine
// below calls this again, so the series is checked on every access.
const GpioGroupRow &Row() {
  return GetPchSeries() == PCH_SERIES_LP ? GpioGroupRow8Lp : GpioGroupRow8H;
}

// The row's port ID is cut to its low eight bits before it is combined with the register offset
// into a sideband address.
UINTN GroupAddress(UINT16 Offset) {
  return SIDEBAND_ADDRESS((UINT8)Row().PortId, Offset);
}

UINTN PadAddress(UINT8 Dword) {
  return GroupAddress(GpioPadDwordOffset(Row(), POWER_PAD_NUMBER, Dword));
}

// Kinds not listed map to GPIO_NO_REGISTER, which callers test before touching hardware.
UINT16 GroupRegister(UINT32 Kind) {
  const GpioGroupRow &R = Row();
  switch (Kind) {
  case GpioRegHostOwn:
    return R.HostOwnReg;
  case GpioRegGpeEnable:
    return R.GpeEnableReg;
  case GpioRegGpeStatus:
    return R.GpeStatusReg;
  case GpioRegSmiEnable:
    return R.SmiEnableReg;
  case GpioRegSmiStatus:
    return R.SmiStatusReg;
  case GpioRegNmiEnable:
    return R.NmiEnableReg;
  case GpioRegCfgLock:
    return R.CfgLockReg;
  case GpioRegCfgLockTx:
    return R.CfgLockTxReg;
  default:
    return GPIO_NO_REGISTER;
  }
}

UINTN P2sb(UINT16 Register) {
  return PciEcamAddress(0, PCH_P2SB_DEVICE, PCH_P2SB_FUNCTION, Register);
}

// The native library the tests link gives a stuck bridge fewer reads (its
// build defines P2SB_SBI_TEST_POLL_LIMIT), so the give-up path runs in a
// moment in every build; the image keeps the full limit.
#ifdef P2SB_SBI_TEST_POLL_LIMIT
constexpr UINT32 kP2sbPollLimit = P2SB_SBI_TEST_POLL_LIMIT;
#else
constexpr UINT32 kP2sbPollLimit = P2SB_SBI_BUSY_POLL_LIMIT;
#endif

// The bridge clears its busy bit when a message is done; a bridge that
// never does is given up on after the poll limit.
bool WaitP2sbIdle() {
  // Returns true at the first status read with the busy bit clear; with the full limit, a bridge
  // that stays busy costs kP2sbPollLimit reads before false.
  for (UINT32 Reads = 0; Reads < kP2sbPollLimit; ++Reads)
    if ((MmioRead16(P2sb(P2SB_SBI_STATUS)) & P2SB_SBI_BUSY) == 0)
      return true;
  return false;
}

UINT32 Bit(UINT32 Value, unsigned Index) {
  return (Value >> Index) & 1;
}

// Bits must stay below 32, since 1u << 32 is undefined; every call in this file passes at most 8.
UINT32 Field(UINT32 Value, unsigned Shift, unsigned Bits) {
  return (Value >> Shift) & ((1u << Bits) - 1);
}

// Adds "DW bits [Shift, Shift + Bits) = Value" to a mask pair.
void SetField(UINT32 *And, UINT32 *Or, unsigned Shift, unsigned Bits, UINT32 Value) {
  // For Shift 8, Bits 2, Value 3: Mask is 0x300, And loses bits 8-9 and Or gets 0x300. Value bits
  // beyond the field are dropped, and a second call on the same field replaces the first.
  UINT32 Mask = ((1u << Bits) - 1) << Shift;
  *And &= ~Mask;
  *Or = (*Or & ~Mask) | ((Value << Shift) & Mask);
}

} // namespace

// The pad exists only off the LP series and only when the row holds more pads than
// POWER_PAD_NUMBER, so the pad's index is inside the group.
BOOLEAN GpioPadExists(void) {
  if (GetPchSeries() == PCH_SERIES_LP)
    return FALSE;
  return Row().PadCount > POWER_PAD_NUMBER;
}

BOOLEAN GpioPadOwnedByHost(void) {
  if (!GpioPadExists())
    return FALSE;
  UINT32 Own = MmioRead32(GroupAddress((UINT16)(Row().PadOwnReg + POWER_PAD_OWN_OFFSET)));
  // An ownership field of zero means the host owns the pad; any other value means it does not.
  return ((Own >> POWER_PAD_OWN_SHIFT) & GPIO_PAD_OWN_MASK) == 0;
}

UINT32 GpioPadReadDword(UINT8 Dword) {
  return MmioRead32(PadAddress(Dword));
}

BOOLEAN GpioSbiLockSupported(void) {
  return GetPchSeries() != PCH_SERIES_LP;
}

// An unknown kind reads as 0 without any access.
void GpioGroupRegRead(UINT32 Kind, UINT32 *Value) {
  UINT16 Register = GroupRegister(Kind);
  *Value = Register == GPIO_NO_REGISTER ? 0 : MmioRead32(GroupAddress(Register));
}

void GpioGroupRegWrite(UINT32 Kind, UINT32 AndMask, UINT32 OrValue) {
  // Kinds numbered above GpioRegNmiEnable are ignored; the lock registers are written through
  // GpioSbiWriteLockReg instead.
  if (Kind > GpioRegNmiEnable)
    return;
  UINT16 Register = GroupRegister(Kind);
  if (Register == GPIO_NO_REGISTER)
    return;
  // The enable registers are protected by the configuration lock.
  UINT32 Lock = 0;
  bool Enable = Kind == GpioRegGpeEnable || Kind == GpioRegSmiEnable || Kind == GpioRegNmiEnable;
  if (Enable && GpioSbiLockSupported()) {
    GpioGroupRegRead(GpioRegCfgLock, &Lock);
    // The lock is lifted only when a locked bit is among the bits this write clears or sets. For
    // AndMask ~POWER_PAD_BIT and OrValue 0, only POWER_PAD_BIT counts; when it is locked, the
    // whole lock value read is unlocked and relocked afterwards.
    if ((Lock & (~AndMask | OrValue)) == 0)
      Lock = 0;
    // If the unlock fails, the register is left unwritten.
    if (Lock != 0 && EFI_ERROR(GpioPadCfgUnlock(Lock)))
      return;
  }
  UINTN Address = GroupAddress(Register);
  MmioWrite32(Address, (MmioRead32(Address) & AndMask) | OrValue);
  if (Lock != 0)
    GpioPadCfgLock(Lock);
}

// Sends one sideband write through the bridge's message registers: wait until idle, load address,
// extended address, opcode, routing and data, set busy to start, then wait again and check the
// result bits. Off the LP series the new value is built on the register's current contents,
// otherwise on zero.
EFI_STATUS GpioSbiWriteLockReg(UINT32 Kind, UINT32 AndMask, UINT32 OrValue) {
  if (Kind != GpioRegCfgLock && Kind != GpioRegCfgLockTx)
    return EFI_UNSUPPORTED;
  UINT32 Value = 0;
  if (GpioSbiLockSupported())
    GpioGroupRegRead(Kind, &Value);
  UINT16 Register = GroupRegister(Kind);
  if (Register == GPIO_NO_REGISTER)
    return EFI_UNSUPPORTED;
  // A hidden bridge answers nothing: its messages cannot be sent.
  if (MmioRead16(P2sb(PCI_VENDOR_ID)) == PCI_NO_DEVICE)
    return EFI_DEVICE_ERROR;
  if (!WaitP2sbIdle())
    return EFI_TIMEOUT;
  // The port goes in the field at P2SB_SBI_PORT_SHIFT and the register offset in the low bits.
  MmioWrite32(P2sb(P2SB_SBI_ADDRESS),
              (UINT32)(UINT8)Row().PortId << P2SB_SBI_PORT_SHIFT | Register);
  MmioWrite32(P2sb(P2SB_SBI_EXTENDED), 0);
  UINT16 Status = MmioRead16(P2sb(P2SB_SBI_STATUS));
  // The low seven status bits are kept; the write opcode is placed above them.
  MmioWrite16(P2sb(P2SB_SBI_STATUS),
              (UINT16)((Status & 0x7F) | P2SB_SBI_OPCODE_WRITE << P2SB_SBI_OPCODE_SHIFT));
  MmioWrite16(P2sb(P2SB_SBI_ROUTING), P2SB_SBI_ROUTING_ID);
  MmioWrite32(P2sb(P2SB_SBI_DATA), (Value & AndMask) | OrValue);
  // Setting busy starts the message; the wait that follows is for its completion.
  MmioWrite16(P2sb(P2SB_SBI_STATUS), (UINT16)(MmioRead16(P2sb(P2SB_SBI_STATUS)) | P2SB_SBI_BUSY));
  if (!WaitP2sbIdle())
    return EFI_TIMEOUT;
  if ((MmioRead16(P2sb(P2SB_SBI_STATUS)) & P2SB_SBI_RESULT_MASK) != 0)
    return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

// Clears only the Mask bits of the configuration lock and keeps the rest. On the LP series this
// returns EFI_INVALID_PARAMETER, whereas GpioPadCfgLock returns EFI_SUCCESS there.
EFI_STATUS GpioPadCfgUnlock(UINT32 Mask) {
  if (!GpioSbiLockSupported())
    return EFI_INVALID_PARAMETER;
  return GpioSbiWriteLockReg(GpioRegCfgLock, ~Mask, 0);
}

EFI_STATUS GpioPadCfgLock(UINT32 Mask) {
  if (!GpioSbiLockSupported())
    return EFI_SUCCESS;
  return GpioSbiWriteLockReg(GpioRegCfgLock, 0xFFFFFFFF, Mask);
}

void GpioPadModifyDword(UINT8 Dword, UINT32 AndMask, UINT32 OrValue) {
  // Change holds every bit the write clears or sets. For AndMask ~GPIO_DW0_TX_STATE with OrValue
  // GPIO_DW0_TX_STATE, only the output-state lock is consulted.
  UINT32 Change = ~AndMask | OrValue;
  bool Exists = GpioPadExists();
  bool Relock = false;
  bool RelockTx = false;
  UINT32 Lock = 0;
  // The configuration lock guards every bit but the output state, which
  // has a lock of its own.
  if ((Change & ~GPIO_DW0_TX_STATE) != 0 && Exists) {
    GpioGroupRegRead(GpioRegCfgLock, &Lock);
    if ((Lock & POWER_PAD_BIT) != 0) {
      GpioPadCfgUnlock(POWER_PAD_BIT);
      Relock = true;
    }
  }
  if ((Change & GPIO_DW0_TX_STATE) != 0 && Exists) {
    GpioGroupRegRead(GpioRegCfgLockTx, &Lock);
    if ((Lock & POWER_PAD_BIT) != 0) {
      RelockTx = true;
      if (GpioSbiLockSupported())
        GpioSbiWriteLockReg(GpioRegCfgLockTx, ~POWER_PAD_BIT, 0);
    }
  }
  UINTN Address = PadAddress(Dword);
  // The dword is read, masked and written back between unlocking and relocking, so each lock is
  // lifted only for this single write.
  MmioWrite32(Address, (MmioRead32(Address) & AndMask) | OrValue);
  if (Relock)
    GpioPadCfgLock(POWER_PAD_BIT);
  if (RelockTx && GpioSbiLockSupported())
    GpioSbiWriteLockReg(GpioRegCfgLockTx, 0xFFFFFFFF, POWER_PAD_BIT);
}

// Each field of C0 and C1 is a valid bit followed by its value, in the layout GpioPadApplyConfig
// reads back. For example, a DW0 reset field of 2 becomes code 5 in bits 24-31, which apply turns
// back into 2; a reset field of 3 gives code 0, which apply leaves alone.
EFI_STATUS GpioPadDecodeConfig(GpioPadConfig *Config) {
  if (!GpioPadExists() || !GpioPadOwnedByHost())
    return EFI_UNSUPPORTED;
  UINT32 Dw0 = GpioPadReadDword(0);
  UINT32 Dw1 = GpioPadReadDword(1);
  (void)GpioPadReadDword(2);
  UINT32 HostOwn, CfgLock, CfgLockTx;
  GpioGroupRegRead(GpioRegHostOwn, &HostOwn);
  GpioGroupRegRead(GpioRegCfgLock, &CfgLock);
  GpioGroupRegRead(GpioRegCfgLockTx, &CfgLockTx);

  UINT32 C0 = Field(Dw0, GPIO_DW0_PAD_MODE_SHIFT, 3) << 1 | 1;
  C0 |= (Bit(HostOwn, POWER_PAD_NUMBER) << 1 | 1) << 5;
  bool RxEnabled = (Dw0 & GPIO_DW0_RX_DISABLE) == 0;
  UINT32 Direction = 1 | Bit(Dw0, 8) << 1 | Bit(Dw0, 9) << 2 | (RxEnabled ? 1u : 0u) << 3;
  if (RxEnabled)
    Direction |= Bit(Dw0, 23) << 4;
  C0 |= Direction << GPIO_CFG_DIRECTION_SHIFT;
  C0 |= (Bit(Dw0, 0) << 1 | 1) << 13;
  // Bit 15 marks the interrupt as valid, bits 16-19 hold the route, bit 20 is always set, and bits
  // 21-22 hold the RX event.
  UINT32 Interrupt = 1 | Field(Dw0, GPIO_DW0_ROUTE_SHIFT, 4) << 1 | 1u << 5 |
                     Field(Dw0, GPIO_DW0_RX_EVENT_SHIFT, 2) << 6;
  C0 |= Interrupt << 15;
  C0 |= (UINT32)PadResetMap[Field(Dw0, GPIO_DW0_RESET_SHIFT, 2)] << 24;

  // The caller's bits 22-31 survive. Bit 10 is set when the pad's configuration is unlocked, and
  // bit 11 when its output state is unlocked.
  UINT32 C1 = Config->C1 & 0xFFC00000u;
  C1 |= Field(Dw1, GPIO_DW1_TERM_SHIFT, 4) << 1 | 1;
  C1 |= 1u << 9;
  if ((CfgLock & POWER_PAD_BIT) == 0)
    C1 |= 1u << 10;
  if ((CfgLockTx & POWER_PAD_BIT) == 0)
    C1 |= 1u << 11;
  C1 |= 1u << 13 | Bit(Dw0, 28) << 14;
  Config->C0 = C0;
  Config->C1 = C1;
  return EFI_SUCCESS;
}

EFI_STATUS GpioPadApplyConfig(GpioPadConfig *Config) {
  if (!GpioPadExists() || !GpioPadOwnedByHost())
    return EFI_UNSUPPORTED;
  UINT32 C0 = Config->C0;
  UINT32 C1 = Config->C1;
  // Routing to the SCI needs a pad whose configuration is not locked.
  if (Bit(C0, 15) && Bit(C0, 18) && !(Bit(C1, 9) && Bit(C1, 10)))
    return EFI_INVALID_PARAMETER;

  UINT32 And0 = 0xFFFFFFFF, Or0 = 0, And1 = 0xFFFFFFFF, Or1 = 0;
  bool WritePad = true;
  // Codes 1, 3 and 5 write reset values 0, 1 and 2. Any other code except 0 skips all three dword
  // writes, but the ownership and enable steps below still run.
  switch (Field(C0, 24, 8)) {
  case 0:
    break;
  case 1:
    SetField(&And0, &Or0, GPIO_DW0_RESET_SHIFT, 2, 0);
    break;
  case 3:
    SetField(&And0, &Or0, GPIO_DW0_RESET_SHIFT, 2, 1);
    break;
  case 5:
    SetField(&And0, &Or0, GPIO_DW0_RESET_SHIFT, 2, 2);
    break;
  default:
    WritePad = false;
    break;
  }
  // A field is written only when its valid group in the configuration is nonzero; a cleared valid
  // bit leaves that part of DW0 or DW1 as it is.
  if (WritePad) {
    if (Field(C0, 0, 4) != 0)
      SetField(&And0, &Or0, GPIO_DW0_PAD_MODE_SHIFT, 3, Field(C0, 1, 3));
    if (Field(C0, 7, 3) != 0)
      SetField(&And0, &Or0, 8, 2, Field(C0, 8, 2));
    if (Field(C0, 10, 2) != 0)
      SetField(&And0, &Or0, 23, 1, Bit(C0, 11));
    if (Field(C0, 13, 2) != 0)
      SetField(&And0, &Or0, 0, 1, Bit(C0, 14));
    if (Field(C0, 15, 5) != 0)
      SetField(&And0, &Or0, GPIO_DW0_ROUTE_SHIFT, 4, Field(C0, 16, 4));
    if (Field(C0, 20, 3) != 0)
      SetField(&And0, &Or0, GPIO_DW0_RX_EVENT_SHIFT, 2, Field(C0, 21, 2));
    if (Field(C1, 13, 2) != 0)
      SetField(&And0, &Or0, 28, 1, Bit(C1, 14));
    if (Field(C1, 0, 5) != 0)
      SetField(&And1, &Or1, GPIO_DW1_TERM_SHIFT, 4, Field(C1, 1, 4));
    GpioPadModifyDword(0, And0, Or0);
    GpioPadModifyDword(1, And1, Or1);
    // With AndMask all ones and OrValue 0, nothing changes, so no lock is touched and DW2 is
    // written back unchanged.
    GpioPadModifyDword(2, 0xFFFFFFFF, 0);
  }

  // An interrupt routed by bit 17 forces host ownership whatever bits 5-6 request.
  if (Bit(C0, 15) && Bit(C0, 17))
    GpioGroupRegWrite(GpioRegHostOwn, 0xFFFFFFFF, POWER_PAD_BIT);
  else if (Bit(C0, 5))
    GpioGroupRegWrite(GpioRegHostOwn, ~POWER_PAD_BIT, Bit(C0, 6) << POWER_PAD_NUMBER);

  if (Bit(C0, 15)) {
    const GpioGroupRow &R = Row();
    GpioGroupRegWrite(GpioRegGpeEnable, ~POWER_PAD_BIT, Bit(C0, 18) << POWER_PAD_NUMBER);
    // When NMI or SMI is requested on a row without that register, the call fails only after the
    // earlier writes, such as the GPE enable, have been made.
    if (R.NmiEnableReg == GPIO_NO_REGISTER && Bit(C0, 16))
      return EFI_UNSUPPORTED;
    GpioGroupRegWrite(GpioRegNmiEnable, ~POWER_PAD_BIT, Bit(C0, 16) << POWER_PAD_NUMBER);
    if (R.SmiEnableReg == GPIO_NO_REGISTER && Bit(C0, 17))
      return EFI_UNSUPPORTED;
    GpioGroupRegWrite(GpioRegSmiEnable, ~POWER_PAD_BIT, Bit(C0, 17) << POWER_PAD_NUMBER);
  }
  return EFI_SUCCESS;
}

// ---- Pad-state routines ----------------------------------------------------------------

EFI_STATUS SnapshotPowerPad(PowerPadState *State) {
  GpioPadConfig Config = {0, 0};
  EFI_STATUS Status = GpioPadDecodeConfig(&Config);
  if (EFI_ERROR(Status))
    return Status;
  if (!GpioPadExists())
    return EFI_INVALID_PARAMETER;
  if (!GpioPadOwnedByHost())
    return EFI_UNSUPPORTED;
  UINT32 Direction = (Config.C0 & GPIO_CFG_DIRECTION_MASK) >> GPIO_CFG_DIRECTION_SHIFT;
  State->Valid = 1;
  State->Invalid = 0;
  State->NativeMode = (Config.C0 & GPIO_CFG_PAD_MODE_MASK) != GPIO_PAD_MODE_GPIO;
  // Direction bit 4 is forced on before the comparison, so its decoded value does not change the
  // result.
  State->InputOnly = (Direction | 0x10) == GPIO_DIRECTION_INPUT_INVERTED;
  State->RxInverted = (GpioPadReadDword(0) & GPIO_DW0_RX_INVERT) != 0;
  return EFI_SUCCESS;
}

EFI_STATUS SetPowerPadDefault(void) {
  GpioPadConfig Config = {0, 0};
  EFI_STATUS Status = GpioPadDecodeConfig(&Config);
  if (EFI_ERROR(Status))
    return Status;
  // Pad mode left alone, direction an input; the rest as decoded.
  Config.C0 = (Config.C0 & 0xFFFFE060u) | GPIO_DIRECTION_INPUT << GPIO_CFG_DIRECTION_SHIFT;
  return GpioPadApplyConfig(&Config);
}

EFI_STATUS RestorePowerPad(PowerPadState *State, UINT8 Mode) {
  if (State->Invalid == 1)
    return EFI_INVALID_PARAMETER;
  EFI_STATUS Status;
  // A state that was never snapshotted gets the default configuration; a snapshotted one has its
  // pad mode and direction rebuilt from the saved flags.
  if (State->Valid == 0) {
    Status = SetPowerPadDefault();
  } else {
    GpioPadConfig Config = {0, 0};
    Status = GpioPadDecodeConfig(&Config);
    if (!EFI_ERROR(Status)) {
      UINT32 PadMode = State->NativeMode ? GPIO_PAD_MODE_NATIVE1 : GPIO_PAD_MODE_GPIO;
      UINT32 Direction = !State->InputOnly   ? GPIO_DIRECTION_OUTPUT
                         : State->RxInverted ? GPIO_DIRECTION_INPUT_INVERTED
                                             : GPIO_DIRECTION_INPUT;
      Config.C0 = (Config.C0 & ~(GPIO_CFG_PAD_MODE_MASK | GPIO_CFG_DIRECTION_MASK)) | PadMode |
                  Direction << GPIO_CFG_DIRECTION_SHIFT;
      Status = GpioPadApplyConfig(&Config);
    }
  }
  if (EFI_ERROR(Status))
    return Status;
  // Modes 2 and 3 return the pad to its default after the restore. Any other mode sets the
  // output-state bit for mode 1 and clears it otherwise.
  if (Mode == 2 || Mode == 3)
    return SetPowerPadDefault();
  if (!GpioPadExists())
    return EFI_INVALID_PARAMETER;
  if (!GpioPadOwnedByHost())
    return EFI_UNSUPPORTED;
  // Only GPIO_DW0_TX_STATE changes here, so only the output-state lock is lifted.
  GpioPadModifyDword(0, ~GPIO_DW0_TX_STATE, Mode == 1 ? GPIO_DW0_TX_STATE : 0);
  return EFI_SUCCESS;
}
