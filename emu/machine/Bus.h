// Port and MMIO buses. A device claims a range; unclaimed ports and
// addresses read all ones and drop writes (traced with --trace).
//
// Every port and MMIO access of the firmware looks its device up, and a
// wait polls a status register some four million times per virtual second:
// the lookups are kept to a load or two, not a walk of the claims.
#pragma once
#include <cstdint>
#include <map>

namespace emu {

// The bits an access of Width bytes carries, as a value of type T: a width
// of T's size or more carries all of T (a port access, read as 32 bits, is
// all ones from 4 bytes up; an MMIO access, read as 64, from 8).
template <typename T = uint32_t> constexpr T WidthMask(uint8_t Width) {
  return Width >= sizeof(T) ? (T) ~(T)0 : (T)(((T)1 << (8 * Width)) - 1);
}

class PortDevice {
public:
  virtual ~PortDevice() = default;
  // Width is 1, 2 or 4; Port is the first port of the access.
  virtual uint32_t IoRead(uint16_t Port, uint8_t Width) = 0;
  virtual void IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) = 0;
};

class MmioDevice {
public:
  virtual ~MmioDevice() = default;
  // Width is 1, 2, 4 or 8; Address is absolute.
  virtual uint64_t MmioRead(uint64_t Address, uint8_t Width) = 0;
  virtual void MmioWrite(uint64_t Address, uint8_t Width, uint64_t Value) = 0;
};

class PortBus {
public:
  // Claims ports [First, Last]; a later claim of the same ports wins.
  void Map(uint16_t First, uint16_t Last, PortDevice *Device);
  void Unmap(PortDevice *Device);
  PortDevice *Find(uint16_t Port) const;
  uint32_t Read(uint16_t Port, uint8_t Width);
  void Write(uint16_t Port, uint8_t Width, uint32_t Value);

private:
  struct Range {
    uint16_t Last;
    PortDevice *Device;
  };
  void Fill(uint16_t First, uint16_t Last, PortDevice *Device);

  std::map<uint16_t, Range> Ranges_; // keyed by first port
  // The device of each port, as Ranges_ says (null: unclaimed).
  PortDevice *ByPort_[0x10000] = {};
};

class MmioBus {
public:
  // Claims [Base, Base + Size); ranges must not overlap an existing claim.
  void Map(uint64_t Base, uint64_t Size, MmioDevice *Device);
  void Unmap(MmioDevice *Device);
  MmioDevice *Find(uint64_t Address) const;
  uint64_t Read(uint64_t Address, uint8_t Width);
  void Write(uint64_t Address, uint8_t Width, uint64_t Value);

private:
  struct Range {
    uint64_t Size;
    MmioDevice *Device;
  };
  std::map<uint64_t, Range> Ranges_; // keyed by base
  // The span of the last range found, up to the next claim's base (so an
  // address inside it finds the same range through Ranges_); empty after
  // every change of the claims.
  mutable uint64_t LastBase_ = 0;
  mutable uint64_t LastSpan_ = 0;
  mutable MmioDevice *LastDevice_ = nullptr;
};

} // namespace emu
