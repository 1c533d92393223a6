// Mass-storage controllers as PCI functions: what the firmware sees of an
// NVMe drive or a storage controller before any driver binds to it, its
// identity and class, and a device-specific register area (0x40-0xFF) that
// the platform's configuration patches may change.
//
//   emu::MassStorageFunction Nvme({2, 0, 0, 0x144D, 0xA808, 0x010802});
//   M.Pci().Add(2, 0, 0, &Nvme);
#pragma once
#include <cstdint>

#include "emu/machine/PciConfig.h"

namespace emu {

struct MassStorageConfig {
  uint8_t Bus = 0, Device = 0, Function = 0;
  uint16_t VendorId = 0;
  uint16_t DeviceId = 0;
  uint32_t ClassCode = 0; // base class, subclass, programming interface
  bool operator==(const MassStorageConfig &) const = default;
};

// The default board's, behind the first two root ports: a storage
// controller in its "other" (RAID) mode, then an NVMe drive of vendor
// 0x144D. (The chipset's own SATA controller sits at 0:17.0.)
inline constexpr MassStorageConfig kDefaultStorageController = {1, 0, 0, 0x8086, 0x2822, 0x018000};
inline constexpr MassStorageConfig kDefaultNvmeDrive = {2, 0, 0, 0x144D, 0xA808, 0x010802};

// Configuration bytes from here to the end of the header page are the
// device's own registers.
constexpr uint16_t kMassStorageDeviceRegisters = 0x40;
constexpr uint16_t kMassStorageDeviceRegistersEnd = 0x100;

class MassStorageFunction : public PciFunction {
public:
  explicit MassStorageFunction(const MassStorageConfig &C);
  const MassStorageConfig &Config() const { return Config_; }

private:
  MassStorageConfig Config_;
};

} // namespace emu
