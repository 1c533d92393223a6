// PCIe configuration space (enhanced configuration mechanism): 256 MiB at
// 0xE0000000, 4 KiB per function, bus << 20 | device << 15 | function << 12.
// Absent functions read all ones and drop writes.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "emu/machine/Bus.h"
#include "hw/Pci.h"

namespace emu {

constexpr uint64_t kPciExpressBase = PCI_EXPRESS_BASE;
constexpr uint64_t kPciExpressSize = PCI_EXPRESS_SIZE;

inline uint64_t PciExpressAddress(uint8_t Bus, uint8_t Dev, uint8_t Fn, uint16_t Offset) {
  return PciEcamAddress(Bus, Dev, Fn, Offset);
}

// One function's configuration space. Bytes read back as stored, through a
// per-byte write mask (read-only bits keep their value), which also gives
// BAR sizing: a BAR's low address bits are read-only zeros.
class PciFunction {
public:
  PciFunction(uint16_t VendorId, uint16_t DeviceId, uint32_t ClassCode, uint8_t RevisionId = 0,
              uint8_t HeaderType = 0);
  virtual ~PciFunction() = default;

  virtual uint32_t ConfigRead(uint16_t Offset, uint8_t Width);
  virtual void ConfigWrite(uint16_t Offset, uint8_t Width, uint32_t Value);
  // Called after a write has been stored (BAR moves, command changes).
  virtual void OnConfigWritten(uint16_t Offset, uint8_t Width, uint32_t Value) {
    (void)Offset, (void)Width, (void)Value;
  }

  // Host-side access that ignores the write mask.
  uint32_t Get(uint16_t Offset, uint8_t Width) const;
  void Set(uint16_t Offset, uint8_t Width, uint32_t Value);
  void SetWritable(uint16_t Offset, uint8_t Width, uint32_t Mask);
  // Defines BAR Index as memory (32- or 64-bit) or I/O of Size bytes (a power of two).
  void DefineBar(int Index, uint64_t Size, bool Io, bool Is64 = false, bool Prefetchable = false);
  uint64_t BarAddress(int Index) const;

  uint8_t Config[4096] = {};
  uint8_t WriteMask[4096] = {};
  // What a bus-mastering function reaches: the host memory behind
  // [DeviceAddress, DeviceAddress + Length) when the platform mapped it
  // for this function, else nullptr. The PCI bus stand-in sets it from
  // its live mappings; unset, a DMA reaches nothing.
  std::function<void *(uint64_t DeviceAddress, uint64_t Length)> DmaWindow;
};

struct PciLocation {
  uint8_t Bus;
  uint8_t Device;
  uint8_t Function;
};

class PciConfigSpace : public MmioDevice {
public:
  void Add(uint8_t Bus, uint8_t Dev, uint8_t Fn, PciFunction *Function);
  void Remove(uint8_t Bus, uint8_t Dev, uint8_t Fn);
  PciFunction *Get(uint8_t Bus, uint8_t Dev, uint8_t Fn) const;
  // The functions present, in bus, device, function order.
  std::vector<PciLocation> Present() const;

  uint64_t MmioRead(uint64_t Address, uint8_t Width) override;
  void MmioWrite(uint64_t Address, uint8_t Width, uint64_t Value) override;

private:
  // The function an address of the window reaches (nullptr: none), and the
  // register's offset in it.
  PciFunction *Decode(uint64_t Address, uint16_t *Offset) const;

  std::map<uint32_t, PciFunction *> Functions_; // keyed by bus/dev/fn
};

} // namespace emu
