// The GPIO community of pad group 8 and the P2SB's sideband messages.
#include "emu/devices/GpioCommunity.h"

#include <cstdio>

#include "emu/devices/Chipset.h"
#include "emu/devices/DeviceSupport.h"
#include "emu/machine/Machine.h"
#include "hw/GpioRegisters.h"
#include "hw/PchRegisters.h"

namespace emu {

namespace {

// Used only as the P2SB function's PCI device id in the constructor below.
constexpr uint16_t kP2sbDeviceId = 0xA320;

// Narrows the row's port id to the byte used in register keys and sideband port numbers.
uint8_t PortOf(const GpioGroupRow &G) {
  return (uint8_t)G.PortId;
}

// Does a linear search of the group 8 rows and returns null for a port that no row owns.
// WindowWrite and RunMessage treat that as an unknown target.
const GpioGroupRow *Group(uint8_t Port) {
  for (const GpioGroupRow &G : GpioGroup8Rows)
    if (PortOf(G) == Port)
      return &G;
  return nullptr;
}

// A pad drives its output only when its transmit path is enabled (TX_DISABLE clear) and its pad
// mode field is 0. PowerPadHigh and NoteLevel both judge the power pad by this.
bool DrivesOutput(uint32_t Dw0) {
  return (Dw0 & GPIO_DW0_TX_DISABLE) == 0 &&
         ((Dw0 >> GPIO_DW0_PAD_MODE_SHIFT) & GPIO_DW0_PAD_MODE_MASK) == 0;
}

} // namespace

// The chipset's sideband window forwards accesses here. The address relative to PCH_SIDEBAND_BASE
// splits into port (bits 16-23) and offset (low 16 bits); for example Rel 0x6A0090 is port 0x6A,
// offset 0x90.
struct GpioCommunity::Window : MmioDevice {
  GpioCommunity &Owner;
  explicit Window(GpioCommunity &O) : Owner(O) {}
  uint64_t MmioRead(uint64_t Address, uint8_t Width) override {
    uint32_t Rel = (uint32_t)(Address - PCH_SIDEBAND_BASE);
    uint8_t Port = (uint8_t)(Rel >> 16);
    uint16_t Offset = (uint16_t)(Rel & 0xFFFF);
    auto It = Owner.Regs_.find(Owner.Key(Port, Offset & ~3));
    uint32_t Value = 0xFFFFFFFF;
    // Reads of an undefined dword, or reads that cross a dword, return all ones and log a fault.
    // An offset of 2 with width 4 crosses, because 2+4 > 4; a 1-byte read at offset 0x91 returns
    // bits 8-15 of dword 0x90.
    if (It == Owner.Regs_.end() || (Offset & 3) + Width > 4)
      Owner.Faults_.push_back("GPIO read of " + host::Hex(Rel, 0, host::HexStyle::Alternate) + "/" +
                              std::to_string(Width));
    else
      Value = (It->second >> (8 * (Offset & 3))) & WidthMask(Width);
    // Every read is logged with the value it returned, faulting reads included.
    Owner.Accesses_.push_back({false, Port, Offset, Width, Value});
    return Value;
  }
  void MmioWrite(uint64_t Address, uint8_t Width, uint64_t Value) override {
    uint32_t Rel = (uint32_t)(Address - PCH_SIDEBAND_BASE);
    // Writes go through WindowWrite, which applies the locks and logs the access.
    Owner.WindowWrite((uint8_t)(Rel >> 16), (uint16_t)(Rel & 0xFFFF), Width, (uint32_t)Value);
  }
};

// The P2SB bridge: the sideband message registers 0xD0-0xDF.
class GpioCommunity::P2sbFunction : public PciFunction {
public:
  explicit P2sbFunction(GpioCommunity &O)
      : PciFunction(PCI_VENDOR_INTEL, kP2sbDeviceId, 0x058000), Owner_(O) {
    SetWritable(P2SB_SBI_ADDRESS, 4, 0xFFFFFFFF);
    SetWritable(P2SB_SBI_DATA, 4, 0xFFFFFFFF);
    // In the status word only bit 0 and the upper byte are writable by software, so bits 1-7,
    // which hold the result, change only through RunMessage's Set.
    SetWritable(P2SB_SBI_STATUS, 2, 0xFF01);
    SetWritable(P2SB_SBI_ROUTING, 2, 0xFFFF);
    SetWritable(P2SB_SBI_EXTENDED, 4, 0xFFFFFFFF);
  }
  // A hidden P2SB reads all ones of the access width. A read that covers the status word counts
  // BusyLeft_ down first. With P2sbBusyReads 3, reads one and two after a message see busy set and
  // the third sees it clear.
  uint32_t ConfigRead(uint16_t Offset, uint8_t Width) override {
    if (Owner_.Config_.P2sbHidden)
      return WidthMask(Width);
    if (Offset <= P2SB_SBI_STATUS && Offset + Width > P2SB_SBI_STATUS) {
      if (Owner_.BusyLeft_ > 0)
        --Owner_.BusyLeft_;
      uint16_t Status = (uint16_t)Get(P2SB_SBI_STATUS, 2) & ~P2SB_SBI_BUSY;
      if (Owner_.BusyLeft_ > 0 || Owner_.Config_.P2sbStuckBusy)
        Status |= P2SB_SBI_BUSY;
      Set(P2SB_SBI_STATUS, 2, Status);
    }
    return PciFunction::ConfigRead(Offset, Width);
  }
  void ConfigWrite(uint16_t Offset, uint8_t Width, uint32_t Value) override {
    if (Owner_.Config_.P2sbHidden)
      return;
    // The start is judged from the written value: it is shifted so the status word's low byte sits
    // at bit 0, then the busy bit is tested.
    bool Start = Offset <= P2SB_SBI_STATUS && Offset + Width > P2SB_SBI_STATUS &&
                 ((Value >> (8 * (P2SB_SBI_STATUS - Offset))) & P2SB_SBI_BUSY) != 0;
    // The write is stored before RunMessage so the message sees the address, data and status just
    // written.
    PciFunction::ConfigWrite(Offset, Width, Value);
    if (Start)
      Owner_.RunMessage();
  }

private:
  GpioCommunity &Owner_;
};

GpioCommunity::GpioCommunity(Machine &M, ChipsetModel &Pch, const GpioCommunityConfig &C)
    : M_(M), Pch_(Pch), Config_(C) {
  // Nothing is reachable through the window or the P2SB until Install attaches them.
  Window_ = std::make_unique<Window>(*this);
  P2sb_ = std::make_unique<P2sbFunction>(*this);
  PowerOn();
}

// Detaches every group's port and removes the P2SB, so the chipset and the PCI bus no longer point
// at these objects.
GpioCommunity::~GpioCommunity() {
  for (const GpioGroupRow &G : GpioGroup8Rows)
    Pch_.AttachSidebandPort(PortOf(G), nullptr);
  M_.Pci().Remove(0, PCH_P2SB_DEVICE, PCH_P2SB_FUNCTION);
}

void GpioCommunity::PowerOn() {
  // Only keys created here exist for the window and for messages; accesses to any other offset
  // fault or are ignored. Each group gets its named registers (minus GPIO_NO_REGISTER ones), four
  // PadOwn dwords and four dwords per pad, all 0.
  Regs_.clear();
  for (const GpioGroupRow &G : GpioGroup8Rows) {
    const uint16_t Regs[] = {G.HostOwnReg,   G.IntStatusReg, G.IntEnableReg, G.GpeStatusReg,
                             G.GpeEnableReg, G.SmiStatusReg, G.SmiEnableReg, G.NmiStatusReg,
                             G.NmiEnableReg, G.CfgLockReg,   G.CfgLockTxReg};
    for (uint16_t R : Regs)
      if (R != GPIO_NO_REGISTER)
        Regs_[Key(PortOf(G), R)] = 0;
    for (uint16_t R = 0; R < 0x10; R += 4)
      Regs_[Key(PortOf(G), (uint16_t)(G.PadOwnReg + R))] = 0;
    for (uint32_t Pad = 0; Pad < G.PadCount; ++Pad)
      for (uint32_t Dw = 0; Dw < 4; ++Dw)
        Regs_[Key(PortOf(G), GpioPadDwordOffset(G, Pad, Dw))] = 0;
  }
  const GpioGroupRow &H = GpioGroupRow8H;
  Regs_[Key(PortOf(H), GpioPadDwordOffset(H, POWER_PAD_NUMBER, 0))] = Config_.PowerPadDw0;
  Regs_[Key(PortOf(H), GpioPadDwordOffset(H, POWER_PAD_NUMBER, 1))] = Config_.PowerPadDw1;
  Regs_[Key(PortOf(H), H.CfgLockReg)] = Config_.CfgLock;
  Regs_[Key(PortOf(H), H.CfgLockTxReg)] = Config_.CfgLockTx;
  // The configured owner is masked to its field width before being shifted into the power pad's
  // place in its PadOwn dword.
  Regs_[Key(PortOf(H), (uint16_t)(H.PadOwnReg + POWER_PAD_OWN_OFFSET))] =
      (uint32_t)(Config_.PowerPadOwner & GPIO_PAD_OWN_MASK) << POWER_PAD_OWN_SHIFT;
  Regs_[Key(PortOf(H), H.HostOwnReg)] = POWER_PAD_BIT;
  BusyLeft_ = 0;
}

void GpioCommunity::Install() {
  for (const GpioGroupRow &G : GpioGroup8Rows)
    Pch_.AttachSidebandPort(PortOf(G), Window_.get());
  M_.Pci().Add(0, PCH_P2SB_DEVICE, PCH_P2SB_FUNCTION, P2sb_.get());
  // Records the power-on level, so PowerPadLevels starts with the state as installed.
  NoteLevel();
}

uint32_t GpioCommunity::Register(uint8_t Port, uint16_t Offset) const {
  auto It = Regs_.find(Key(Port, Offset));
  // Undefined registers read 0 and are not created by the lookup.
  return It == Regs_.end() ? 0 : It->second;
}

void GpioCommunity::SetRegister(uint8_t Port, uint16_t Offset, uint32_t Value) {
  // Creates the key if it is absent, which makes the register defined for later window and message
  // access; locks are not applied.
  Regs_[Key(Port, Offset)] = Value;
  NoteLevel();
}

uint32_t GpioCommunity::PadDword(uint8_t Pad, uint8_t Dword) const {
  const GpioGroupRow &H = GpioGroupRow8H;
  return Register(PortOf(H), GpioPadDwordOffset(H, Pad, Dword));
}

void GpioCommunity::ClearLogs() {
  Accesses_.clear();
  Messages_.clear();
  Faults_.clear();
}

bool GpioCommunity::PowerPadHigh() const {
  uint32_t Dw0 = PadDword(POWER_PAD_NUMBER, 0);
  return DrivesOutput(Dw0) && (Dw0 & GPIO_DW0_TX_STATE) != 0;
}

void GpioCommunity::NoteLevel() {
  uint32_t Dw0 = PadDword(POWER_PAD_NUMBER, 0);
  bool Output = DrivesOutput(Dw0);
  bool High = (Dw0 & GPIO_DW0_TX_STATE) != 0;
  // Only a change of (Output, High) is appended. The callback receives Output && High, so it can
  // see the same value twice, for example when TX state flips while the pad is not an output.
  if (!Levels_.empty() && Levels_.back().Output == Output && Levels_.back().High == High)
    return;
  Levels_.push_back({M_.Time().NowPs(), Output, High});
  if (OnPowerPad)
    OnPowerPad(PowerPadHigh());
}

void GpioCommunity::WindowWrite(uint8_t Port, uint16_t Offset, uint8_t Width, uint32_t Value) {
  // Logged before any check, so refused writes appear in Accesses too.
  Accesses_.push_back({true, Port, Offset, Width, Value});
  const GpioGroupRow *G = Group(Port);
  auto It = Regs_.find(Key(Port, Offset & ~3));
  if (G == nullptr || It == Regs_.end() || (Offset & 3) + Width > 4) {
    Faults_.push_back("GPIO write of " + host::Hex(Value, 0, host::HexStyle::Alternate) + " to " +
                      host::Hex((uint32_t)Port << 16 | Offset, 0, host::HexStyle::Alternate) + "/" +
                      std::to_string(Width));
    return;
  }
  uint16_t Dword = Offset & ~3;
  // The lock registers answer only to sideband messages.
  if (Dword == G->CfgLockReg || Dword == G->CfgLockTxReg)
    return;
  uint32_t Shift = 8 * (Offset & 3);
  uint32_t Mask = WidthMask(Width) << Shift;
  uint32_t Changeable = 0xFFFFFFFF;
  // Pad index and DW0-ness come from the position inside the pad configuration area. With CfgLock
  // bit n set, only DW0's TX state stays changeable; with CfgLockTx bit n also set, that bit goes
  // too. With the defaults (bit 13 in both), a write to pad 13's DW0 changes nothing.
  if (Dword >= G->PadCfgBase && Dword < G->PadCfgBase + G->PadCount * GPIO_PAD_CFG_STRIDE) {
    uint32_t Pad = (Dword - G->PadCfgBase) / GPIO_PAD_CFG_STRIDE;
    bool IsDw0 = (Dword - G->PadCfgBase) % GPIO_PAD_CFG_STRIDE == 0;
    uint32_t Bit = 1u << Pad;
    if ((Regs_[Key(Port, G->CfgLockReg)] & Bit) != 0)
      Changeable = IsDw0 ? GPIO_DW0_TX_STATE : 0u;
    if ((Regs_[Key(Port, G->CfgLockTxReg)] & Bit) != 0 && IsDw0)
      Changeable &= ~GPIO_DW0_TX_STATE;
  }
  Mask &= Changeable;
  // Only the bytes the access covers and the lock allows change. For example, a 1-byte write at
  // offset+1 has Shift 8 and Mask 0xFF00.
  It->second = (It->second & ~Mask) | ((Value << Shift) & Mask);
  // Only port H's registers can change the power pad.
  if (Port == PortOf(GpioGroupRow8H))
    NoteLevel();
}

void GpioCommunity::RunMessage() {
  uint32_t Address = P2sb_->Get(P2SB_SBI_ADDRESS, 4);
  uint16_t Status = (uint16_t)P2sb_->Get(P2SB_SBI_STATUS, 2);
  uint32_t Data = P2sb_->Get(P2SB_SBI_DATA, 4);
  Messages_.push_back({Address, P2sb_->Get(P2SB_SBI_EXTENDED, 4), Status,
                       (uint16_t)P2sb_->Get(P2SB_SBI_ROUTING, 2), Data, Accesses_.size()});
  uint8_t Port = (uint8_t)(Address >> P2SB_SBI_PORT_SHIFT);
  uint16_t Offset = (uint16_t)(Address & 0xFFFF);
  // The write is applied only when all of these hold: a write opcode, a known port, a defined
  // dword and a configured result of 0. The whole containing dword is replaced, lock registers
  // included, with no lock check.
  if ((Status >> P2SB_SBI_OPCODE_SHIFT) == P2SB_SBI_OPCODE_WRITE && Group(Port) != nullptr &&
      Regs_.count(Key(Port, Offset & ~3)) != 0 && Config_.P2sbResult == 0) {
    Regs_[Key(Port, Offset & ~3)] = Data;
    if (Port == PortOf(GpioGroupRow8H))
      NoteLevel();
  }
  BusyLeft_ = Config_.P2sbBusyReads;
  // Clears busy and the old result, then inserts the configured result. Busy stays set while
  // BusyLeft_ > 0 or while stuck; with P2sbBusyReads 0 it clears at once.
  uint16_t Done =
      (uint16_t)((Status & ~(P2SB_SBI_BUSY | P2SB_SBI_RESULT_MASK)) |
                 ((Config_.P2sbResult << P2SB_SBI_RESULT_SHIFT) & P2SB_SBI_RESULT_MASK));
  if (BusyLeft_ > 0 || Config_.P2sbStuckBusy)
    Done |= P2SB_SBI_BUSY;
  P2sb_->Set(P2SB_SBI_STATUS, 2, Done);
}

} // namespace emu
