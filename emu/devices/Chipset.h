// The board's 300-series PCH as the chipset driver meets it: the host
// bridge, LPC, SATA, thermal, SPI and HD-Audio functions, the eMMC
// controller with its card (SdHost.h) and the twelve Serial-IO
// controllers on PCI bus 0; the power-management block (PWRM) at
// 0xFE000000 and the PMC's second block at 0xFE100000; the SPI controller's
// registers behind its BAR; the sideband register window at 0xFD000000;
// the TCO I/O block; and the global-reset arming that port 0xCF9 obeys.
// Register addresses come from the PCH register map the drivers read
// (include/hw/PchRegisters.h): a fact has one home.
//
// Registers the firmware locks are stored as written; those it only reads
// hold the board's values. A write to an address the model does not
// decode is a fault (a wrong address in the firmware), as is any access
// to a locked-away register. Serial-IO controllers in ACPI mode are hidden
// from PCI (their vendor id reads 0xFFFF) and reached through their fixed
// BARs, BAR1 mapping their configuration space.
//
//   emu::ChipsetModel &Pch = *emu::InstalledBoardDevices().Chipset;
//   Pch.Reconfigure(Config, Modes);            // another PCH for this test
//   ... run the driver ...
//   EXPECT_EQ(Pch.Pwrm(PWRM_1E20) >> 31, 1u);
//   EXPECT_TRUE(Pch.Faults().empty());
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emu/devices/ChipsetBoard.h"
#include "emu/devices/PciBarFunction.h"
#include "emu/devices/SdHost.h"

namespace emu {

class Machine;
class ResetControlPort;
class AcpiPmBlock;

// Whether the chipset has a function at Bus:Device.Function (whatever its
// configuration): no other device may be placed there.
bool IsChipsetPciLocation(uint8_t Bus, uint8_t Device, uint8_t Function);

// A Serial-IO controller: BAR0 of 4 KiB (32 or 64 bits) and its power
// state at 0x84.
class SerialIoFunction : public PciBarFunction {
public:
  SerialIoFunction(Machine &M, int Index, bool Bar64);
  uint64_t BarRead(int, uint64_t, uint8_t) override { return 0; }
  void BarWrite(int, uint64_t, uint8_t, uint64_t) override {}
  uint32_t PowerState() const { return Get(SERIAL_IO_PMCSR, 4) & 3; }
  int Index() const { return Index_; }

private:
  int Index_;
};

// Every register of the lock-down and of the Serial-IO power-down, by
// name, with its value: what a resume must bring back.
using ChipsetRegisterSnapshot = std::map<std::string, uint64_t>;

class ChipsetModel {
public:
  ChipsetModel(Machine &M, const ChipsetModelConfig &C,
               const std::array<uint8_t, kSerialIoCount> &SerialIoModes);
  ~ChipsetModel();
  ChipsetModel(const ChipsetModel &) = delete;
  ChipsetModel &operator=(const ChipsetModel &) = delete;

  // Puts the chipset on the machine's buses and its CPU signature into
  // CPUID leaf 1; arms the reset port's global-reset check and hands the
  // board's swallow switch to the reset port and the ACPI block.
  void Install(ResetControlPort &Reset, AcpiPmBlock &Pm);
  // Another chipset in the same slots (for a test): functions, registers
  // and knobs as configured, as at power-on.
  void Reconfigure(const ChipsetModelConfig &C,
                   const std::array<uint8_t, kSerialIoCount> &SerialIoModes);
  // The locked registers back at their power-on values (a resume from S3),
  // BARs and decode as the earlier phase restores them.
  void PowerOnRegisters();

  const ChipsetModelConfig &Config() const { return Config_; }
  const std::array<uint8_t, kSerialIoCount> &SerialIoModes() const { return Modes_; }
  PciFunction &HostBridge() { return *HostBridge_; }
  PciFunction &Lpc() { return *Lpc_; }
  PciFunction &Sata() { return *Sata_; }
  PciFunction &Thermal() { return *Thermal_; }
  PciBarFunction &Spi();
  SerialIoFunction &SerialIo(int Index) { return *SerialIo_[Index]; }
  PciFunction &HdAudio() { return *HdAudio_; }
  // The eMMC controller and its card (whether the board has it or not).
  SdHostController &Emmc() { return *Emmc_; }

  // Host-side register reads.
  uint64_t Pwrm(uint32_t Offset, uint8_t Width = 4) const;
  uint32_t Sideband(uint8_t Port, uint16_t Offset) const;
  uint16_t SpiStatus() const;
  uint32_t SpiLock() const { return SpiLock_; }
  uint16_t Tco1Control() const { return Tco1Control_; }
  bool GlobalResetArmed() const;
  // Reads of the SPI status register since power-on.
  uint64_t SpiStatusReads() const { return SpiStatusReads_; }
  ChipsetRegisterSnapshot Snapshot() const;

  const std::vector<std::string> &Faults() const { return Faults_; }
  void ClearFaults() { Faults_.clear(); }

  // Hands a sideband port's registers to another device (the GPIO
  // community): the window passes its accesses on; nullptr takes it back.
  void AttachSidebandPort(uint8_t Port, MmioDevice *Device);

private:
  class SpiFunction;
  struct PwrmBlock;
  struct PmcAuxBlock;
  struct SidebandWindow;
  struct TcoPorts;
  struct ConfigWindow;

  void Build();
  void Attach();
  void Detach();
  void Fault(const std::string &What);
  void StartSpiCycle();

  Machine &M_;
  ChipsetModelConfig Config_;
  std::array<uint8_t, kSerialIoCount> Modes_;
  std::unique_ptr<PciFunction> HostBridge_, Lpc_, Sata_, Thermal_, HdAudio_;
  std::unique_ptr<SdHostController> Emmc_;
  std::unique_ptr<SpiFunction> Spi_;
  std::array<std::unique_ptr<SerialIoFunction>, kSerialIoCount> SerialIo_;
  std::array<std::unique_ptr<ConfigWindow>, kSerialIoCount> ConfigWindows_;
  std::unique_ptr<PwrmBlock> Pwrm_;
  std::unique_ptr<PmcAuxBlock> PmcAux_;
  std::unique_ptr<SidebandWindow> Sideband_;
  std::unique_ptr<TcoPorts> Tco_;
  bool Installed_ = false;
  ResetControlPort *Reset_ = nullptr;
  AcpiPmBlock *Pm_ = nullptr;

  // Register state.
  std::array<uint8_t, 0x10000> PwrmBytes_ = {};
  std::map<uint32_t, uint32_t> SidebandRegs_; // by port << 16 | dword offset
  std::map<uint8_t, MmioDevice *> SidebandPorts_;
  uint16_t SpiStatus_ = 0;
  uint32_t SpiLock_ = 0;
  uint64_t SpiCycleEndsPs_ = 0; // bit 5 reads set until then
  bool SpiCycleForever_ = false;
  uint64_t SpiStatusReads_ = 0;
  uint16_t Tco1Control_ = 0;
  std::vector<std::string> Faults_;
};

} // namespace emu
