// A PCIe root port, its link and the functions below it.
#include "emu/devices/PcieLinks.h"

#include <cstring>

#include "emu/machine/Machine.h"
#include "hw/Pci.h"
#include "hw/PcieSwitchRegisters.h"

namespace emu {

namespace {

// Capability list offsets: PM at 0x40, MSI at 0x60, then the PCI Express capability at
// kRootPortPcieCapability.
constexpr uint8_t kPmCapability = 0x40;
constexpr uint8_t kMsiCapability = 0x60;
constexpr uint16_t kLinkCapabilities = kRootPortPcieCapability + PCIE_LINK_CAPABILITIES;
constexpr uint16_t kLinkControl = kRootPortPcieCapability + PCIE_LINK_CONTROL;
constexpr uint16_t kLinkStatus = kRootPortPcieCapability + PCIE_LINK_STATUS;
constexpr uint16_t kSlotStatus = kRootPortPcieCapability + PCIE_SLOT_STATUS;
// Slot Status bits that a written one clears in RootPortFunction::ConfigWrite.
constexpr uint16_t kSlotStatusEvents = 0x011F;
// The opaque vendor register of the switch's downstream port powers on
// holding 5; the firmware writes 0 to it before saving the port.
constexpr uint32_t kVendorRegisterPowerOn = 0x5;

// True when an access of Width bytes at Offset includes the byte at Register. For example, a
// 4-byte access at 0x10 covers 0x12 but not 0x14.
bool Covers(uint16_t Offset, uint8_t Width, uint16_t Register) {
  return Offset <= Register && Offset + Width > Register;
}

// What the earlier phase leaves in a bridge: bus numbers and windows.
void Enumerate(PciFunction &F, uint8_t Primary, uint8_t Secondary, uint8_t Subordinate,
               uint8_t Seed) {
  F.Set(PCI_COMMAND, 2, PCI_COMMAND_MEMORY | PCI_COMMAND_BUS_MASTER);
  F.Set(PCI_PRIMARY_BUS, 1, Primary);
  F.Set(PCI_SECONDARY_BUS, 1, Secondary);
  F.Set(PCI_SUBORDINATE_BUS, 1, Subordinate);
  // Values the registers' writable bits hold, so that a write brings them back.
  F.Set(PCI_BRIDGE_IO_BASE_LIMIT, 2, 0x2010u | (uint32_t)(Seed & 0xF) << 12);
  // Seed's low nibble goes into each window register, so bridges given different seeds hold
  // different contents.
  F.Set(PCI_BRIDGE_MEMORY_BASE_LIMIT, 4, 0xC1F0C100u | (uint32_t)(Seed & 0xF) << 4);
  F.Set(PCI_BRIDGE_PREFETCHABLE_BASE_LIMIT, 4, 0x00F0FF00u | (uint32_t)(Seed & 0xF) << 4);
  F.Set(PCI_BRIDGE_PREFETCHABLE_BASE_UPPER, 4, 0x40u + Seed);
  F.Set(PCI_BRIDGE_PREFETCHABLE_LIMIT_UPPER, 4, 0x40u + Seed);
}

// Lists the bridge bits that configuration writes may change; the masks leave the remaining window
// bits unlisted.
void MakeBridgeWritable(PciFunction &F) {
  F.SetWritable(PCI_PRIMARY_BUS, 4, 0xFFFFFFFF);
  F.SetWritable(PCI_BRIDGE_IO_BASE_LIMIT, 2, 0xF0F0);
  F.SetWritable(PCI_BRIDGE_MEMORY_BASE_LIMIT, 4, 0xFFF0FFF0);
  F.SetWritable(PCI_BRIDGE_PREFETCHABLE_BASE_LIMIT, 4, 0xFFF0FFF0);
  F.SetWritable(PCI_BRIDGE_PREFETCHABLE_BASE_UPPER, 4, 0xFFFFFFFF);
  F.SetWritable(PCI_BRIDGE_PREFETCHABLE_LIMIT_UPPER, 4, 0xFFFFFFFF);
}

} // namespace

class PcieLink::RootPortFunction : public PciFunction {
public:
  // The device ID is 0xA330 plus the root port's device number.
  RootPortFunction(PcieLink &L)
      : PciFunction(PCI_VENDOR_INTEL, (uint16_t)(0xA330 + L.Config_.Device), 0x060400, 0,
                    PCI_HEADER_LAYOUT_BRIDGE),
        Link_(L) {
    const PcieLinkConfig &C = L.Config_;
    Set(PCI_STATUS, 2, 0x0010); // a capabilities list
    Set(PCI_CAPABILITY_POINTER, 1, kPmCapability);
    // The upper byte of each capability header is its next pointer, which chains PM to MSI to the
    // PCI Express capability.
    Set(kPmCapability, 2, 0x01 | kMsiCapability << 8);
    Set(kMsiCapability, 2, 0x05 | kRootPortPcieCapability << 8);
    Set(kRootPortPcieCapability, 4, 0x00420000u | PCI_CAPABILITY_ID_PCIE); // version 2, a root port
    Set(kLinkCapabilities, 4,
        C.Speed | (uint32_t)C.Width << 4 |
            (C.DllActiveReporting ? PCIE_LINK_CAPABILITIES_DLL_ACTIVE_REPORTING : 0u));
    SetWritable(kLinkControl, 2, 0xFFFF);
    MakeBridgeWritable(*this);
    // The subordinate bus reaches B3 below a switch but only B1 for a display.
    Enumerate(*this, 0, C.B1, C.Kind == PcieLinkKind::Switch ? C.B3 : C.B1, 1);
    Set(kSlotStatus, 2, PCIE_SLOT_STATUS_PRESENCE | 0x0008); // presence, and its change seen
  }
  uint32_t ConfigRead(uint16_t Offset, uint8_t Width) override {
    // Link Status is rebuilt from the link state on any read that touches either of its bytes, so
    // the end of training shows without any write.
    if (Covers(Offset, Width, kLinkStatus) || Covers(Offset, Width, kLinkStatus + 1))
      Set(kLinkStatus, 2, Link_.LinkStatus());
    return PciFunction::ConfigRead(Offset, Width);
  }
  void ConfigWrite(uint16_t Offset, uint8_t Width, uint32_t Value) override {
    // A 2-byte Link Status write is not stored. It only clears the bandwidth event bits set in
    // Value from LinkStatusEvents_.
    if (Offset == kLinkStatus && Width == 2) {
      Link_.LinkStatusEvents_ &= (uint16_t) ~(Value & PCIE_LINK_STATUS_BANDWIDTH_EVENTS);
      return;
    }
    if (Offset == kSlotStatus && Width == 2) {
      Set(kSlotStatus, 2, Get(kSlotStatus, 2) & ~(Value & kSlotStatusEvents));
      return;
    }
    PciFunction::ConfigWrite(Offset, Width, Value);
    // The write is stored first, so LinkControlWritten receives the whole register even after a
    // 1-byte write.
    if (Covers(Offset, Width, kLinkControl))
      Link_.LinkControlWritten((uint16_t)Get(kLinkControl, 2));
  }

private:
  PcieLink &Link_;
};

class PcieLink::DownstreamFunction : public PciFunction {
public:
  DownstreamFunction(PcieLink &L, PciLocation At, PciFunction *Parent, uint16_t Vendor,
                     uint16_t DeviceId, uint32_t ClassCode, uint8_t HeaderType)
      : PciFunction(Vendor, DeviceId, ClassCode, 0, HeaderType), Link(L), Location(At),
        Parent(Parent) {}
  // What a reset leaves: taken before the earlier phase's set-up.
  void KeepPowerOn() { memcpy(PowerOn_, Config, sizeof Config); }
  // Restores the full 4096-byte snapshot taken by KeepPowerOn, which drops whatever Enumerate or
  // software set afterwards.
  void Reset() { memcpy(Config, PowerOn_, sizeof Config); }
  // A function answers only while the link is up and its parent bridge's secondary bus equals its
  // own bus. After the parent is reset, it stays hidden until software writes the bus number back.
  bool Reachable() { return Link.Up() && Parent->Get(PCI_SECONDARY_BUS, 1) == Location.Bus; }
  uint32_t ConfigRead(uint16_t Offset, uint8_t Width) override {
    // An unreachable function reads as all ones of the access width.
    return Reachable() ? PciFunction::ConfigRead(Offset, Width) : WidthMask(Width);
  }
  void ConfigWrite(uint16_t Offset, uint8_t Width, uint32_t Value) override {
    if (Reachable())
      PciFunction::ConfigWrite(Offset, Width, Value);
  }

  PcieLink &Link;
  PciLocation Location;
  PciFunction *Parent;

private:
  uint8_t PowerOn_[4096] = {};
};

PcieLink::PcieLink(Machine &M, const PcieLinkConfig &C) : M_(M), Config_(C) {
  Root_ = std::make_unique<RootPortFunction>(*this);
  auto Add = [&](PciLocation At, PciFunction *Parent, uint16_t Vendor, uint16_t Device,
                 uint32_t Class, uint8_t Header) {
    Below_.push_back(
        std::make_unique<DownstreamFunction>(*this, At, Parent, Vendor, Device, Class, Header));
    return Below_.back().get();
  };
  if (C.Kind == PcieLinkKind::Display) {
    DownstreamFunction *D = Add({C.B1, 0, 0}, Root_.get(), C.DisplayVendor, C.DisplayDevice,
                                0x030000, PCI_HEADER_LAYOUT_DEVICE);
    // The BAR is defined and the snapshot is taken before the command register is set, so a reset
    // leaves memory decode and bus mastering off.
    D->DefineBar(0, 1 << 20, false);
    D->KeepPowerOn();
    D->Set(PCI_COMMAND, 2, PCI_COMMAND_MEMORY | PCI_COMMAND_BUS_MASTER);
    return;
  }
  DownstreamFunction *Up =
      Add({C.B1, 0, 0}, Root_.get(), PCI_VENDOR_INTEL, 0x15D3, 0x060400, PCI_HEADER_LAYOUT_BRIDGE);
  MakeBridgeWritable(*Up);
  Up->KeepPowerOn();
  Enumerate(*Up, C.B1, C.B2, C.B3, 2);
  DownstreamFunction *B3Port = nullptr;
  for (uint8_t Device : PcieSwitchDownstreamPorts) {
    DownstreamFunction *P =
        Add({C.B2, Device, 0}, Up, PCI_VENDOR_INTEL, 0x15D3, 0x060400, PCI_HEADER_LAYOUT_BRIDGE);
    MakeBridgeWritable(*P);
    if (Device == PCIE_SWITCH_VENDOR_REGISTER_PORT) {
      // The vendor register gets its value before the snapshot, so a reset brings back
      // kVendorRegisterPowerOn.
      P->Set(PCIE_SWITCH_VENDOR_REGISTER, 4, kVendorRegisterPowerOn);
      P->SetWritable(PCIE_SWITCH_VENDOR_REGISTER, 4, 0xFFFFFFFF);
    }
    P->KeepPowerOn();
    // Only the B3 port has a bus below it; the others keep numbers of
    // their own.
    uint8_t Secondary = Device == PCIE_SWITCH_B3_PORT ? C.B3 : (uint8_t)(C.B3 + 0x40 + Device);
    // For example, with B3 = 0x12, port 1 gets secondary 0x12 + 0x40 + 1 = 0x53 and seed 4.
    Enumerate(*P, C.B2, Secondary, Secondary, (uint8_t)(3 + Device));
    if (Device == PCIE_SWITCH_B3_PORT)
      B3Port = P;
  }
  DownstreamFunction *End =
      Add({C.B3, 0, 0}, B3Port, PCI_VENDOR_INTEL, 0x15D4, 0x0C0330, PCI_HEADER_LAYOUT_DEVICE);
  End->DefineBar(0, 1 << 20, false);
  End->DefineBar(1, 0x4000, false);
  End->KeepPowerOn();
  End->Set(PCI_COMMAND, 2, PCI_COMMAND_MEMORY | PCI_COMMAND_BUS_MASTER);
}

PcieLink::~PcieLink() {
  // If Install never ran, nothing was added, so there is nothing to remove.
  if (Space_ == nullptr)
    return;
  Space_->Remove(0, Config_.Device, Config_.Function);
  for (const Below &B : Functions())
    Space_->Remove(B.Location.Bus, B.Location.Device, B.Location.Function);
}

void PcieLink::Install(PciConfigSpace &Space) {
  Space_ = &Space;
  Space.Add(0, Config_.Device, Config_.Function, Root_.get());
  for (const Below &B : Functions())
    Space.Add(B.Location.Bus, B.Location.Device, B.Location.Function, B.Function);
}

PciFunction &PcieLink::RootPort() {
  return *Root_;
}

std::vector<PcieLink::Below> PcieLink::Functions() const {
  std::vector<Below> Out;
  for (const auto &F : Below_)
    Out.push_back({F->Location, F.get()});
  return Out;
}

bool PcieLink::Up() {
  // Disabled or NeverTrains keeps the link down whatever the training state.
  if (Disabled_ || Config_.NeverTrains)
    return false;
  // Training ends lazily: the first check at or after TrainedAtPs_ clears it.
  if (Training_ && M_.Time().NowPs() >= TrainedAtPs_)
    Training_ = false;
  return !Training_;
}

uint16_t PcieLink::LinkStatus() {
  uint16_t Status = LinkStatusEvents_;
  if (Up()) {
    Status |= (uint16_t)(Config_.Speed | Config_.Width << PCIE_LINK_STATUS_WIDTH_SHIFT);
    if (Config_.DllActiveReporting && Config_.ReportsDllActive)
      Status |= PCIE_LINK_STATUS_DLL_ACTIVE;
  } else if (!Disabled_) {
    // A link that is training, or that never trains, reports training; a disabled link reports
    // neither.
    Status |= PCIE_LINK_STATUS_TRAINING;
  }
  return Status;
}

void PcieLink::LinkControlWritten(uint16_t Value) {
  // Every write is logged, even one that leaves the link state as it was.
  ControlWrites_.push_back({M_.Time().NowPs(), Value});
  bool Disable = (Value & PCIE_LINK_CONTROL_DISABLE) != 0;
  // Only a change of the disable bit acts, so a repeated disable write is not counted again.
  if (Disable && !Disabled_) {
    Disabled_ = true;
    Training_ = false;
    ++Disables_;
    LinkStatusEvents_ |= PCIE_LINK_STATUS_BANDWIDTH_MANAGEMENT; // the link's bandwidth changed
    BeforeDisable_.clear();
    // Each function's header is saved before the reset, for ConfigurationBack to compare against.
    for (auto &F : Below_)
      BeforeDisable_.emplace_back(F->Config, F->Config + PCI_CONFIG_HEADER_SIZE);
    ResetBelow();
  } else if (!Disable && Disabled_) {
    Disabled_ = false;
    Training_ = true;
    // Re-enabling starts a retrain that ends kPcieRetrainPs from now.
    TrainedAtPs_ = M_.Time().NowPs() + kPcieRetrainPs;
  }
}

bool PcieLink::ConfigurationBack() const {
  // Compares pairwise over the shorter list. Before any disable, BeforeDisable_ is empty and the
  // result is true.
  for (size_t I = 0; I < BeforeDisable_.size() && I < Below_.size(); ++I)
    if (memcmp(BeforeDisable_[I].data(), Below_[I]->Config, PCI_CONFIG_HEADER_SIZE) != 0)
      return false;
  return true;
}

void PcieLink::PowerPad(bool High) {
  // A high pad while the link is enabled does nothing. While it is disabled, each high pad counts
  // a power cycle and resets the functions below again.
  if (High && Disabled_) {
    ++PowerCycles_;
    ResetBelow();
  }
}

void PcieLink::ResetBelow() {
  for (auto &F : Below_)
    F->Reset();
}

} // namespace emu
