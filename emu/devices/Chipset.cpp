// The board's PCH: its PCI functions, register blocks and windows.
#include "emu/devices/Chipset.h"

#include <cstdio>

#include "emu/devices/AcpiPm.h"
#include "emu/devices/ResetPort.h"
#include "emu/devices/DeviceSupport.h"
#include "emu/machine/Machine.h"

namespace emu {

namespace {

constexpr uint16_t kIntel = PCI_VENDOR_INTEL;
constexpr uint64_t kPwrmSize = 0x10000;
constexpr uint64_t kPmcAuxSize = 0x1000;
constexpr uint64_t kSidebandSize = 0x1000000;
constexpr uint64_t kSpiBarSize = 0x1000;
constexpr uint64_t kSerialIoBarSize = 0x1000;
// The TCO claim in Attach covers TcoBase through TcoBase + 0x1F.
constexpr uint16_t kTcoPorts = 0x20;
constexpr uint32_t kPcieXBar = PCI_EXPRESS_BASE | HOST_BRIDGE_PCIEXBAR_ENABLE;
constexpr uint32_t kTcoBaseIoSpace = 0x1; // the I/O-space indicator of the TCO base
// Power-on values that show a clear: bit 0 set in these two.
constexpr uint32_t kC3LockedAtPowerOn = 0x1;

// The PWRM ranges the firmware may write; everything else there is read only.
struct Range {
  uint32_t First, End;
};
// End is exclusive. A write must lie wholly inside one range, so a 4-byte write at
// PWRM_GEN_PMCON_A + 6 ends at +10, past +8, and faults.
constexpr Range kPwrmWritable[] = {
    {PWRM_GEN_PMCON_A, PWRM_GEN_PMCON_A + 8}, // GEN_PMCON_A and _B
    {PWRM_ETR3, PWRM_ETR3 + 4},
    {PWRM_104C, PWRM_104C + 4},
    {PWRM_1818, PWRM_1818 + 4},
    {PWRM_1E20, PWRM_1E20 + 4},
};

// The port goes in bits 16-23 and the offset is rounded down to its dword, so port 0x12 offset
// 0x0106 gives 0x120104. This equals a window address's offset from PCH_SIDEBAND_BASE with its low
// two bits cleared, which is how SidebandWindow finds a register.
uint32_t SidebandKey(uint8_t Port, uint16_t Offset) {
  return (uint32_t)Port << 16 | (Offset & ~3u);
}

} // namespace

// Answers for every location the model can place on bus 0, whether or not the board has that
// function present or in PCI mode.
bool IsChipsetPciLocation(uint8_t Bus, uint8_t Device, uint8_t Function) {
  if (Bus != 0)
    return false;
  struct Location {
    uint8_t Device, Function;
  };
  static constexpr Location kFixed[] = {{PCH_HOST_BRIDGE_DEVICE, PCH_HOST_BRIDGE_FUNCTION},
                                        {PCH_THERMAL_DEVICE, PCH_THERMAL_FUNCTION},
                                        {PCH_SATA_DEVICE, PCH_SATA_FUNCTION},
                                        {PCH_LPC_DEVICE, PCH_LPC_FUNCTION},
                                        {PCH_SPI_DEVICE, PCH_SPI_FUNCTION},
                                        {PCH_HDA_DEVICE, PCH_HDA_FUNCTION},
                                        {PCH_EMMC_DEVICE, PCH_EMMC_FUNCTION}};
  for (const Location &L : kFixed)
    if (L.Device == Device && L.Function == Function)
      return true;
  for (const SERIAL_IO_DEVICE &L : SerialIoDeviceTable)
    if (L.Device == Device && L.Function == Function)
      return true;
  return false;
}

// ---- Functions and blocks ----------------------------------------------------------

SerialIoFunction::SerialIoFunction(Machine &M, int Index, bool Bar64)
    : PciBarFunction(M.Mmio(), kIntel, (uint16_t)(0xA360 + Index), 0x0C8000), Index_(Index) {
  DefineMemoryBar(0, kSerialIoBarSize, Bar64);
  // Of PMCSR, firmware writes change only the bits of this mask.
  SetWritable(SERIAL_IO_PMCSR, 4, SERIAL_IO_POWER_STATE_D3);
}

// The SPI controller: its BAR holds the hardware-sequencing status, the
// descriptor word and the lock register.
class ChipsetModel::SpiFunction : public PciBarFunction {
public:
  SpiFunction(ChipsetModel &Owner)
      : PciBarFunction(Owner.M_.Mmio(), kIntel, 0xA324, 0x0C8000), Owner_(Owner) {
    DefineMemoryBar(0, kSpiBarSize, false);
    SetWritable(PCH_BIOS_CONTROL, 1, 0xFF);
  }
  // Only the exact offsets match, so a byte read at SPI_HSFSTS + 1 reads 0. HSFSTS reads are
  // counted so that SpiStatusReads_ shows how long firmware polled.
  uint64_t BarRead(int, uint64_t Offset, uint8_t Width) override {
    if (Offset == SPI_HSFSTS) {
      ++Owner_.SpiStatusReads_;
      return Owner_.SpiStatus() & WidthMask(Width);
    }
    if (Offset == SPI_DESCRIPTOR_WORD)
      return Owner_.Config_.SpiDescriptorWord & WidthMask(Width);
    if (Offset == SPI_LOCK)
      return Owner_.SpiLock_ & WidthMask(Width);
    return 0;
  }
  void BarWrite(int, uint64_t Offset, uint8_t Width, uint64_t Value) override {
    // Only a 16-bit HSFSTS write and a 32-bit lock write are taken. Any other write is recorded as
    // a fault and dropped.
    if (Offset == SPI_HSFSTS && Width == 2) {
      // The cycle bit is the controller's own.
      Owner_.SpiStatus_ = (uint16_t)(Value & ~SPI_HSFSTS_CYCLE_IN_PROGRESS);
      return;
    }
    if (Offset == SPI_LOCK && Width == 4) {
      Owner_.SpiLock_ = (uint32_t)Value;
      return;
    }
    Owner_.Fault("SPI BAR write of " + host::Hex(Value, 0, host::HexStyle::Alternate) + " to " +
                 host::Hex(Offset, 0, host::HexStyle::Alternate) + "/" + std::to_string(Width));
  }
  // A cycle starts only when BAR 0 goes from not decoding to decoding. Rewriting the command with
  // decode already on starts none.
  void OnConfigWritten(uint16_t Offset, uint8_t Width, uint32_t Value) override {
    bool Before = DecodedAt(0) != 0;
    PciBarFunction::OnConfigWritten(Offset, Width, Value);
    // Memory decode switched on: the controller (or the engine sharing the
    // flash) runs a flash cycle first.
    if (!Before && DecodedAt(0) != 0)
      Owner_.StartSpiCycle();
  }

private:
  ChipsetModel &Owner_;
};

// Reads pass through Pwrm, so the board's read-only overlays apply. Writes land byte by byte,
// lowest byte first: value 0x1234 of width 2 puts 0x34 at Offset and 0x12 at Offset + 1.
struct ChipsetModel::PwrmBlock : MmioDevice {
  ChipsetModel &Owner;
  explicit PwrmBlock(ChipsetModel &O) : Owner(O) {}
  uint64_t MmioRead(uint64_t Address, uint8_t Width) override {
    return Owner.Pwrm((uint32_t)(Address - PCH_PWRM_BASE), Width);
  }
  void MmioWrite(uint64_t Address, uint8_t Width, uint64_t Value) override {
    uint32_t Offset = (uint32_t)(Address - PCH_PWRM_BASE);
    bool Writable = false;
    for (const Range &R : kPwrmWritable)
      Writable = Writable || (Offset >= R.First && Offset + Width <= R.End);
    if (!Writable || Width > 4) {
      Owner.Fault("PWRM write of " + host::Hex(Value, 0, host::HexStyle::Alternate) + " to " +
                  host::Hex(Offset, 0, host::HexStyle::Alternate) + "/" + std::to_string(Width));
      return;
    }
    for (uint8_t I = 0; I < Width; ++I)
      Owner.PwrmBytes_[Offset + I] = (uint8_t)(Value >> (8 * I));
  }
};

// The dword at offset 0 and the one at PCH_PMC_AUX_E0 come from the board's configuration. Every
// other offset reads 0, and every write is a fault.
struct ChipsetModel::PmcAuxBlock : MmioDevice {
  ChipsetModel &Owner;
  explicit PmcAuxBlock(ChipsetModel &O) : Owner(O) {}
  uint64_t MmioRead(uint64_t Address, uint8_t Width) override {
    uint64_t Offset = Address - PCH_PMC_AUX_BASE;
    uint32_t V = Offset == 0                                   ? Owner.Config_.PmcAux
                 : Offset == PCH_PMC_AUX_E0 - PCH_PMC_AUX_BASE ? Owner.Config_.PmcAuxE0
                                                               : 0;
    return V & WidthMask(Width);
  }
  void MmioWrite(uint64_t Address, uint8_t Width, uint64_t Value) override {
    Owner.Fault("PMC block write of " + host::Hex(Value, 0, host::HexStyle::Alternate) + " to " +
                host::Hex(Address, 0, host::HexStyle::Alternate) + "/" + std::to_string(Width));
  }
};

// Sideband registers, stored by dword; ports and offsets the board does
// not have read all ones.
struct ChipsetModel::SidebandWindow : MmioDevice {
  ChipsetModel &Owner;
  explicit SidebandWindow(ChipsetModel &O) : Owner(O) {}
  // All of the six root-port ports are read only, as is the DMI dword holding the TCO base, which
  // PowerOnRegisters fills from the board's TcoBase.
  static bool ReadOnly(uint32_t Key) {
    uint8_t Port = (uint8_t)(Key >> 16);
    return (Port >= SIDEBAND_PORT_PCIE0 && Port < SIDEBAND_PORT_PCIE0 + 6) ||
           Key == SidebandKey(SIDEBAND_PORT_DMI, SIDEBAND_DMI_TCO_BASE);
  }
  // A device attached for a port takes that port's whole 64 KiB, including dwords that
  // SidebandRegs_ also holds.
  MmioDevice *PortOwner(uint64_t Address) const {
    auto It = Owner.SidebandPorts_.find((uint8_t)((Address - PCH_SIDEBAND_BASE) >> 16));
    return It == Owner.SidebandPorts_.end() ? nullptr : It->second;
  }
  uint64_t MmioRead(uint64_t Address, uint8_t Width) override {
    if (MmioDevice *Device = PortOwner(Address))
      return Device->MmioRead(Address, Width);
    uint32_t Rel = (uint32_t)(Address - PCH_SIDEBAND_BASE);
    auto It = Owner.SidebandRegs_.find(Rel & ~3u);
    // An access may not leave its dword: Rel & 3 = 2 with width 4 gives 6 > 4 and faults. An
    // 8-byte access always faults, and it reads all ones as an absent register would.
    if (It == Owner.SidebandRegs_.end() || (Rel & 3) + Width > 4) {
      Owner.Fault("sideband read of " + host::Hex(Rel, 0, host::HexStyle::Alternate) + "/" +
                  std::to_string(Width));
      return Width == 8 ? ~0ULL : WidthMask(Width);
    }
    // Rel & 3 = 1 with width 2 returns bits 8-23 of the stored dword.
    return (It->second >> (8 * (Rel & 3))) & WidthMask(Width);
  }
  void MmioWrite(uint64_t Address, uint8_t Width, uint64_t Value) override {
    if (MmioDevice *Device = PortOwner(Address)) {
      Device->MmioWrite(Address, Width, Value);
      return;
    }
    uint32_t Rel = (uint32_t)(Address - PCH_SIDEBAND_BASE);
    auto It = Owner.SidebandRegs_.find(Rel & ~3u);
    if (It == Owner.SidebandRegs_.end() || ReadOnly(It->first) || (Rel & 3) + Width > 4) {
      Owner.Fault("sideband write of " + host::Hex(Value, 0, host::HexStyle::Alternate) + " to " +
                  host::Hex(Rel, 0, host::HexStyle::Alternate) + "/" + std::to_string(Width));
      return;
    }
    uint32_t Shift = 8 * (Rel & 3);
    uint32_t Mask = WidthMask(Width) << Shift;
    // Only the bytes the access covers change; the rest of the dword keeps its value.
    It->second = (It->second & ~Mask) | (((uint32_t)Value << Shift) & Mask);
  }
};

// The TCO block: TCO1_CNT with its lock bit.
struct ChipsetModel::TcoPorts : PortDevice {
  ChipsetModel &Owner;
  explicit TcoPorts(ChipsetModel &O) : Owner(O) {}
  uint32_t IoRead(uint16_t Port, uint8_t Width) override {
    // Only TCO1_CNT, relative to the board's TcoBase, is modelled. The other ports read 0, and
    // writes to them fault, as do TCO1_CNT writes that are not 16 bits wide.
    if (Port - Owner.Config_.TcoBase == PCH_TCO1_CONTROL)
      return Owner.Tco1Control_ & WidthMask(Width);
    return 0;
  }
  void IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) override {
    if (Port - Owner.Config_.TcoBase == PCH_TCO1_CONTROL && Width == 2) {
      Owner.Tco1Control_ = (uint16_t)Value;
      return;
    }
    Owner.Fault("TCO write of " + host::Hex(Value, 0, host::HexStyle::Alternate) + " to port " +
                host::Hex(Port, 0, host::HexStyle::Alternate) + "/" + std::to_string(Width));
  }
};

// The configuration space of a hidden Serial-IO controller, at its fixed BAR1.
struct ChipsetModel::ConfigWindow : MmioDevice {
  SerialIoFunction &Function;
  uint64_t Base;
  ConfigWindow(SerialIoFunction &F, uint64_t B) : Function(F), Base(B) {}
  uint64_t MmioRead(uint64_t Address, uint8_t Width) override {
    uint16_t Offset = (uint16_t)(Address - Base);
    // An 8-byte access is split into two 4-byte configuration accesses, the low dword first.
    if (Width == 8)
      return Function.ConfigRead(Offset, 4) | (uint64_t)Function.ConfigRead(Offset + 4, 4) << 32;
    return Function.ConfigRead(Offset, Width);
  }
  void MmioWrite(uint64_t Address, uint8_t Width, uint64_t Value) override {
    uint16_t Offset = (uint16_t)(Address - Base);
    if (Width == 8) {
      Function.ConfigWrite(Offset, 4, (uint32_t)Value);
      Function.ConfigWrite(Offset + 4, 4, (uint32_t)(Value >> 32));
      return;
    }
    Function.ConfigWrite(Offset, Width, (uint32_t)Value);
  }
};

// ---- The model -----------------------------------------------------------------------

ChipsetModel::ChipsetModel(Machine &M, const ChipsetModelConfig &C,
                           const std::array<uint8_t, kSerialIoCount> &SerialIoModes)
    : M_(M), Config_(C), Modes_(SerialIoModes) {
  // These blocks are made once and read the configuration through their owner, so they outlive
  // Reconfigure. Build remakes only the PCI functions.
  Pwrm_ = std::make_unique<PwrmBlock>(*this);
  PmcAux_ = std::make_unique<PmcAuxBlock>(*this);
  Sideband_ = std::make_unique<SidebandWindow>(*this);
  Tco_ = std::make_unique<TcoPorts>(*this);
  Build();
}

ChipsetModel::~ChipsetModel() {
  // Only Install attaches, so a model that was never installed has nothing to remove.
  if (Installed_)
    Detach();
}

PciBarFunction &ChipsetModel::Spi() {
  return *Spi_;
}

void ChipsetModel::Build() {
  const ChipsetModelConfig &C = Config_;
  HostBridge_ =
      std::make_unique<PciFunction>(kIntel, C.HostBridgeDeviceId, 0x060000, C.HostBridgeRevision);
  HostBridge_->Set(HOST_BRIDGE_PCIEXBAR, 4, kPcieXBar);
  Lpc_ = std::make_unique<PciFunction>(kIntel, C.LpcDeviceId, 0x060100, C.LpcRevision, 0x80);
  Lpc_->SetWritable(PCH_BIOS_CONTROL, 1, 0xFF);
  Sata_ = std::make_unique<PciFunction>(kIntel, 0xA352, 0x010601);
  Sata_->SetWritable(SATA_PORT_DISABLE, 4, 0xFFFFFFFF);
  Sata_->SetWritable(SATA_PORT_ENABLE, 2, 0xFFFF);
  Sata_->SetWritable(SATA_LOCK, 4, 0xFFFFFFFF);
  Sata_->Set(SATA_ACPI_BYTE, 1, C.SataAcpiByte);
  Thermal_ = std::make_unique<PciFunction>(kIntel, 0xA379, 0x118000);
  Thermal_->DefineBar(0, 0x1000, false, true);
  Spi_ = std::make_unique<SpiFunction>(*this);
  HdAudio_ = std::make_unique<PciFunction>(kIntel, 0xA348, 0x040380);
  Emmc_ = std::make_unique<SdHostController>(M_, C.Emmc);
  for (int I = 0; I < kSerialIoCount; ++I) {
    SerialIo_[I] = std::make_unique<SerialIoFunction>(M_, I, C.SerialIoBar64[I]);
    // Cleared here so that only controllers in ACPI mode get a window, below.
    ConfigWindows_[I].reset();
  }
  // Must follow the creation of the functions above, because it writes into them.
  PowerOnRegisters();
  // As the earlier phase leaves them: the SPI BAR placed and decoding, the
  // hidden controllers at their fixed BARs with decode on.
  Spi_->Set(PCI_BAR0, 4, PCH_SPI_BAR);
  Spi_->Set(PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
  Spi_->UpdateDecode();
  for (int I = 0; I < kSerialIoCount; ++I) {
    // In ACPI mode, a controller is left decoding at its fixed BARs and is reached only through
    // its window at BAR1. Attach adds it to configuration space only in PCI mode, or when it is
    // disabled and the board lets it answer.
    if (Modes_[I] != SERIAL_IO_MODE_ACPI)
      continue;
    SerialIoFunction &F = *SerialIo_[I];
    F.Set(PCI_BAR0, 4, SerialIoFixedBar0(I) | (C.SerialIoBar64[I] ? PCI_BAR_MEMORY_64 : 0));
    F.Set(PCI_BAR0_HIGH, 4, 0);
    F.Set(PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
    F.UpdateDecode();
    ConfigWindows_[I] = std::make_unique<ConfigWindow>(F, SerialIoFixedBar1(I));
  }
  // Reset after the SPI setup above, so that HSFSTS starts idle and the poll count starts at 0.
  SpiCycleEndsPs_ = 0;
  SpiCycleForever_ = false;
  SpiStatusReads_ = 0;
}

// Puts every firmware-writable register back to its power-on value. The sideband map is rebuilt
// from scratch, so only the dwords listed here exist: others read all ones through Sideband and
// fault through the window.
void ChipsetModel::PowerOnRegisters() {
  const ChipsetModelConfig &C = Config_;
  PwrmBytes_.fill(0);
  SidebandRegs_.clear();
  // One dword at offset 0 of six consecutive ports, the same six that SidebandWindow::ReadOnly
  // guards.
  for (int I = 0; I < 6; ++I)
    SidebandRegs_[SidebandKey((uint8_t)(SIDEBAND_PORT_PCIE0 + I), 0)] = C.RootPortFunctions[I];
  SidebandRegs_[SidebandKey(SIDEBAND_PORT_DMI, SIDEBAND_DMI_TCO_BASE)] =
      (C.TcoBase & PCH_TCO_BASE_MASK) | kTcoBaseIoSpace;
  SidebandRegs_[SidebandKey(SIDEBAND_PORT_DMI, SIDEBAND_DMI_20D8)] = 0;
  SidebandRegs_[SidebandKey(SIDEBAND_PORT_DMI, SIDEBAND_DMI_2234)] = 0;
  SidebandRegs_[SidebandKey(SIDEBAND_PORT_DMI, SIDEBAND_DMI_274C)] = 0;
  SidebandRegs_[SidebandKey(SIDEBAND_PORT_89, SIDEBAND_89_1D00)] = 0;
  SidebandRegs_[SidebandKey(SIDEBAND_PORT_C3, SIDEBAND_C3_3400)] = 0;
  SidebandRegs_[SidebandKey(SIDEBAND_PORT_C3, SIDEBAND_C3_3428)] = kC3LockedAtPowerOn;
  SidebandRegs_[SidebandKey(SIDEBAND_PORT_C3, SIDEBAND_C3_3438)] = kC3LockedAtPowerOn;
  SpiStatus_ = 0;
  SpiLock_ = 0;
  Tco1Control_ = 0;
  Lpc_->Set(PCH_BIOS_CONTROL, 1, C.LpcBiosControl);
  Spi_->Set(PCH_BIOS_CONTROL, 1, 0);
  Sata_->Set(SATA_PORT_DISABLE, 4, 0);
  Sata_->Set(SATA_PORT_ENABLE, 2, 0);
  Sata_->Set(SATA_LOCK, 4, 0);
  for (auto &F : SerialIo_)
    F->Set(SERIAL_IO_PMCSR, 4, 0);
}

void ChipsetModel::Attach() {
  PciConfigSpace &Pci = M_.Pci();
  Pci.Add(0, PCH_HOST_BRIDGE_DEVICE, PCH_HOST_BRIDGE_FUNCTION, HostBridge_.get());
  Pci.Add(0, PCH_LPC_DEVICE, PCH_LPC_FUNCTION, Lpc_.get());
  // Functions the board leaves absent are not added, so their locations stay empty.
  if (Config_.SataPresent)
    Pci.Add(0, PCH_SATA_DEVICE, PCH_SATA_FUNCTION, Sata_.get());
  if (Config_.ThermalPresent)
    Pci.Add(0, PCH_THERMAL_DEVICE, PCH_THERMAL_FUNCTION, Thermal_.get());
  if (Config_.SpiPresent)
    Pci.Add(0, PCH_SPI_DEVICE, PCH_SPI_FUNCTION, Spi_.get());
  if (Config_.HdAudioPresent)
    Pci.Add(0, PCH_HDA_DEVICE, PCH_HDA_FUNCTION, HdAudio_.get());
  if (Config_.Emmc.Present)
    Pci.Add(0, PCH_EMMC_DEVICE, PCH_EMMC_FUNCTION, Emmc_.get());
  for (int I = 0; I < kSerialIoCount; ++I) {
    const SERIAL_IO_DEVICE &L = SerialIoDeviceTable[I];
    bool Answers = Modes_[I] == SERIAL_IO_MODE_PCI ||
                   (Modes_[I] == SERIAL_IO_MODE_DISABLED && Config_.SerialIoAnswersDisabled[I]);
    if (Answers)
      Pci.Add(0, L.Device, L.Function, SerialIo_[I].get());
    if (ConfigWindows_[I])
      M_.Mmio().Map(ConfigWindows_[I]->Base, 0x1000, ConfigWindows_[I].get());
  }
  M_.Mmio().Map(PCH_PWRM_BASE, kPwrmSize, Pwrm_.get());
  // A board that sets PmcAux to all ones gets no PMC auxiliary block mapped.
  if (Config_.PmcAux != 0xFFFFFFFF)
    M_.Mmio().Map(PCH_PMC_AUX_BASE, kPmcAuxSize, PmcAux_.get());
  M_.Mmio().Map(PCH_SIDEBAND_BASE, kSidebandSize, Sideband_.get());
  M_.Ports().Map(Config_.TcoBase, (uint16_t)(Config_.TcoBase + kTcoPorts - 1), Tco_.get());
  // Only EAX of CPUID leaf 1 becomes the board's signature; the other registers keep what the CPU
  // reported.
  CpuidRegs Leaf1 = M_.Cpu().Cpuid(1, 0);
  Leaf1.Eax = Config_.CpuSignature;
  M_.Cpu().SetCpuid(1, ~0u, Leaf1);
}

// Removes every location and block that Attach may add, without consulting Config_. A function the
// board left absent is therefore removed all the same.
void ChipsetModel::Detach() {
  PciConfigSpace &Pci = M_.Pci();
  Pci.Remove(0, PCH_HOST_BRIDGE_DEVICE, PCH_HOST_BRIDGE_FUNCTION);
  Pci.Remove(0, PCH_LPC_DEVICE, PCH_LPC_FUNCTION);
  Pci.Remove(0, PCH_SATA_DEVICE, PCH_SATA_FUNCTION);
  Pci.Remove(0, PCH_THERMAL_DEVICE, PCH_THERMAL_FUNCTION);
  Pci.Remove(0, PCH_SPI_DEVICE, PCH_SPI_FUNCTION);
  Pci.Remove(0, PCH_HDA_DEVICE, PCH_HDA_FUNCTION);
  Pci.Remove(0, PCH_EMMC_DEVICE, PCH_EMMC_FUNCTION);
  for (int I = 0; I < kSerialIoCount; ++I) {
    Pci.Remove(0, SerialIoDeviceTable[I].Device, SerialIoDeviceTable[I].Function);
    if (ConfigWindows_[I])
      M_.Mmio().Unmap(ConfigWindows_[I].get());
  }
  M_.Mmio().Unmap(Pwrm_.get());
  M_.Mmio().Unmap(PmcAux_.get());
  M_.Mmio().Unmap(Sideband_.get());
  M_.Ports().Unmap(Tco_.get());
}

void ChipsetModel::Install(ResetControlPort &Reset, AcpiPmBlock &Pm) {
  Reset_ = &Reset;
  Pm_ = &Pm;
  // A CF9 global reset counts as armed only while firmware has set the bit in PWRM ETR3.
  Reset.GlobalResetArmed = [this] { return GlobalResetArmed(); };
  Reset.Swallow = Config_.SwallowResets;
  // The one board setting governs both resets and the S5 power-off.
  Pm.SetSwallowPowerOff(Config_.SwallowResets);
  Attach();
  // Set last; from here on the destructor and Reconfigure detach before tearing down.
  Installed_ = true;
}

void ChipsetModel::Reconfigure(const ChipsetModelConfig &C,
                               const std::array<uint8_t, kSerialIoCount> &SerialIoModes) {
  // Detaching comes first, so that neither bus is left holding a function that the resets below
  // destroy.
  if (Installed_)
    Detach();
  Config_ = C;
  Modes_ = SerialIoModes;
  // The old functions unmap their BARs as they go.
  HostBridge_.reset();
  Lpc_.reset();
  Sata_.reset();
  Thermal_.reset();
  Spi_.reset();
  HdAudio_.reset();
  Emmc_.reset();
  for (auto &W : ConfigWindows_)
    W.reset();
  for (auto &F : SerialIo_)
    F.reset();
  Build();
  // Faults logged against the old configuration are dropped. Sideband port devices stay attached,
  // because SidebandPorts_ is kept.
  Faults_.clear();
  if (Installed_) {
    Attach();
    // These two stores are repeated because Install wrote the old configuration's value into the
    // reset port and the PM block.
    Reset_->Swallow = C.SwallowResets;
    Pm_->SetSwallowPowerOff(C.SwallowResets);
  }
}

void ChipsetModel::AttachSidebandPort(uint8_t Port, MmioDevice *Device) {
  // A null device detaches the port; any other device replaces whatever device held the port
  // before.
  if (Device == nullptr)
    SidebandPorts_.erase(Port);
  else
    SidebandPorts_[Port] = Device;
}

// A fault is only logged and, when tracing, printed. The access that caused it goes on with its
// own drop or default value, and the run continues.
void ChipsetModel::Fault(const std::string &What) {
  Faults_.push_back(What);
  if (M_.Tracing())
    M_.TraceLine("chipset: %s", What.c_str());
}

void ChipsetModel::StartSpiCycle() {
  // On a stuck board the cycle bit never clears. Otherwise, starting at 1000 ps with SpiCyclePs
  // 500 reads busy until 1500 ps, and a new start moves that end later.
  if (Config_.SpiCycleStuck)
    SpiCycleForever_ = true;
  else
    SpiCycleEndsPs_ = M_.Time().NowPs() + Config_.SpiCyclePs;
}

uint64_t ChipsetModel::Pwrm(uint32_t Offset, uint8_t Width) const {
  // Accesses that run past the 64 KiB block read 0: at width 4, offset 0xFFFD exceeds 0xFFFC.
  if (Offset > kPwrmSize - Width)
    return 0;
  uint64_t V = 0;
  for (uint8_t I = 0; I < Width; ++I)
    V |= (uint64_t)PwrmBytes_[Offset + I] << (8 * I);
  // The board's read-only registers.
  auto Overlay = [&](uint32_t Register, uint32_t Value) {
    for (uint8_t I = 0; I < Width; ++I) {
      uint32_t Byte = Offset + I;
      if (Byte >= Register && Byte < Register + 4) {
        V &= ~(0xFFULL << (8 * I));
        V |= (uint64_t)((Value >> (8 * (Byte - Register))) & 0xFF) << (8 * I);
      }
    }
  };
  Overlay(PWRM_NIBBLES, Config_.PmcNibbles);
  Overlay(PWRM_1E44, Config_.Pmc1E44);
  return V;
}

// Host-side lookup in the stored dwords only, ignoring port devices. Offset is rounded down to its
// dword, and a dword that does not exist reads 0xFFFFFFFF.
uint32_t ChipsetModel::Sideband(uint8_t Port, uint16_t Offset) const {
  auto It = SidebandRegs_.find(SidebandKey(Port, Offset));
  return It == SidebandRegs_.end() ? 0xFFFFFFFF : It->second;
}

uint16_t ChipsetModel::SpiStatus() const {
  // The cycle bit is never stored; it comes from the clock on each read.
  bool Busy = SpiCycleForever_ || M_.Time().NowPs() < SpiCycleEndsPs_;
  return (uint16_t)(SpiStatus_ | (Busy ? SPI_HSFSTS_CYCLE_IN_PROGRESS : 0));
}

bool ChipsetModel::GlobalResetArmed() const {
  return (Pwrm(PWRM_ETR3) & PWRM_ETR3_CF9_GLOBAL_RESET) != 0;
}

// A host-side dump of the writable state, keyed by name. HSFSTS appears as stored, without the
// timed cycle bit. SMI enable appears only once Install has supplied the PM block.
ChipsetRegisterSnapshot ChipsetModel::Snapshot() const {
  ChipsetRegisterSnapshot S;
  for (uint32_t Offset :
       {PWRM_GEN_PMCON_A, PWRM_GEN_PMCON_B, PWRM_ETR3, PWRM_104C, PWRM_1818, PWRM_1E20})
    S["pwrm " + host::Hex(Offset, 0, host::HexStyle::Alternate)] = Pwrm(Offset);
  for (const auto &[Key, Value] : SidebandRegs_)
    S["sideband " + host::Hex(Key, 0, host::HexStyle::Alternate)] = Value;
  S["spi hsfsts"] = SpiStatus_;
  S["spi lock"] = SpiLock_;
  S["spi bar0"] = Spi_->Get(PCI_BAR0, 4);
  S["spi command"] = Spi_->Get(PCI_COMMAND, 2);
  S["spi bios control"] = Spi_->Get(PCH_BIOS_CONTROL, 1);
  S["lpc bios control"] = Lpc_->Get(PCH_BIOS_CONTROL, 1);
  S["lpc command"] = Lpc_->Get(PCI_COMMAND, 2);
  S["sata port disable"] = Sata_->Get(SATA_PORT_DISABLE, 4);
  S["sata port enable"] = Sata_->Get(SATA_PORT_ENABLE, 2);
  S["sata lock"] = Sata_->Get(SATA_LOCK, 4);
  S["thermal command"] = Thermal_->Get(PCI_COMMAND, 2);
  S["tco1 control"] = Tco1Control_;
  if (Pm_ != nullptr)
    S["smi enable"] = Pm_->SmiEnable();
  for (int I = 0; I < kSerialIoCount; ++I) {
    std::string Name = "serial-io " + std::to_string(I) + " ";
    S[Name + "power state"] = SerialIo_[I]->PowerState();
    S[Name + "command"] = SerialIo_[I]->Get(PCI_COMMAND, 2);
    S[Name + "bar0"] = SerialIo_[I]->BarAddress(0);
  }
  return S;
}

} // namespace emu
