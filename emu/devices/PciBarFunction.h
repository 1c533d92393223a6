// A PCI function with memory BARs that it decodes on the machine's MMIO bus,
// as a device does: a BAR claims its range only while the command
// register's memory-decode bit is set and the BAR holds an address, and it
// follows the BAR when software moves it (the PCI bus places BARs by
// writing them). Devices derive from it and implement BarRead/BarWrite.
//
//   class MyDevice : public emu::PciBarFunction {
//     MyDevice(Machine &M) : PciBarFunction(M.Mmio(), 0x1234, 0x5678, 0x020000) {
//       DefineMemoryBar(0, 0x10000, true);
//     }
//     uint64_t BarRead(int Bar, uint64_t Offset, uint8_t Width) override;
//     void BarWrite(int Bar, uint64_t Offset, uint8_t Width, uint64_t Value) override;
//   };
#pragma once
#include <cstdint>

#include "emu/machine/Bus.h"
#include "emu/machine/PciConfig.h"
#include "hw/Pci.h"

namespace emu {

constexpr uint16_t kPciCommand = PCI_COMMAND;
constexpr uint16_t kPciCommandIo = 0x0001;
constexpr uint16_t kPciCommandMemory = PCI_COMMAND_MEMORY;
constexpr uint16_t kPciCommandBusMaster = PCI_COMMAND_BUS_MASTER;
constexpr uint16_t kPciSubsystemVendorId = PCI_SUBSYSTEM_VENDOR_ID;
constexpr uint16_t kPciSubsystemId = PCI_SUBSYSTEM_ID;
constexpr uint16_t kPciInterruptPin = 0x3D;
constexpr int kPciBarCount = 6;

class PciBarFunction : public PciFunction {
public:
  PciBarFunction(MmioBus &Mmio, uint16_t VendorId, uint16_t DeviceId, uint32_t ClassCode,
                 uint8_t RevisionId = 0);
  ~PciBarFunction() override;
  PciBarFunction(const PciBarFunction &) = delete;
  PciBarFunction &operator=(const PciBarFunction &) = delete;

  // Memory BAR Index of Size bytes (a power of two, at least 16); a 64-bit
  // BAR also takes Index + 1.
  void DefineMemoryBar(int Index, uint64_t Size, bool Is64);
  uint64_t BarSize(int Index) const {
    return Index >= 0 && Index < kPciBarCount ? Sizes_[Index] : 0;
  }
  // Where BAR Index claims the bus now; 0 when it does not decode.
  uint64_t DecodedAt(int Index) const;

  // Offset is relative to the BAR; Width is 1, 2, 4 or 8.
  virtual uint64_t BarRead(int Bar, uint64_t Offset, uint8_t Width) = 0;
  virtual void BarWrite(int Bar, uint64_t Offset, uint8_t Width, uint64_t Value) = 0;

  void OnConfigWritten(uint16_t Offset, uint8_t Width, uint32_t Value) override;
  // Claims or gives up the bus ranges after a change of BARs or command
  // made through Set (host-side), as a configuration write does.
  void UpdateDecode();

private:
  struct Window : MmioDevice {
    PciBarFunction *Owner = nullptr;
    int Bar = 0;
    uint64_t Base = 0; // 0: not mapped
    uint64_t MmioRead(uint64_t Address, uint8_t Width) override {
      return Owner->BarRead(Bar, Address - Base, Width);
    }
    void MmioWrite(uint64_t Address, uint8_t Width, uint64_t Value) override {
      Owner->BarWrite(Bar, Address - Base, Width, Value);
    }
  };

  MmioBus &Mmio_;
  Window Windows_[kPciBarCount];
  uint64_t Sizes_[kPciBarCount] = {};
};

} // namespace emu
