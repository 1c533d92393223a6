// Port and MMIO dispatch to the devices that claimed each range.
#include "emu/machine/Bus.h"

#include "emu/machine/Machine.h"

namespace emu {

void PortBus::Fill(uint16_t First, uint16_t Last, PortDevice *Device) {
  // The counter is 32 bits so that a range ending at 0xFFFF stops; a 16-bit counter would wrap to
  // 0 and never stop.
  for (uint32_t Port = First; Port <= Last; ++Port)
    ByPort_[Port] = Device;
}

void PortBus::Map(uint16_t First, uint16_t Last, PortDevice *Device) {
  // A new claim replaces any overlapping older claim over its ports.
  for (auto It = Ranges_.begin(); It != Ranges_.end();) {
    // An older range is dropped whole even if it overlaps only in part: with 0x60–0x64 claimed, a
    // new claim of 0x64–0x67 leaves 0x60–0x63 unclaimed as well.
    if (It->first <= Last && It->second.Last >= First) {
      Fill(It->first, It->second.Last, nullptr);
      It = Ranges_.erase(It);
    } else {
      ++It;
    }
  }
  // The table is filled only after the overlapping claims are cleared, so their clearing cannot
  // wipe the new device's ports.
  Ranges_[First] = Range{Last, Device};
  Fill(First, Last, Device);
}

void PortBus::Unmap(PortDevice *Device) {
  for (auto It = Ranges_.begin(); It != Ranges_.end();) {
    if (It->second.Device == Device) {
      Fill(It->first, It->second.Last, nullptr);
      It = Ranges_.erase(It);
    } else {
      ++It;
    }
  }
}

PortDevice *PortBus::Find(uint16_t Port) const {
  return ByPort_[Port];
}

uint32_t PortBus::Read(uint16_t Port, uint8_t Width) {
  if (PortDevice *D = Find(Port))
    return D->IoRead(Port, Width);
  Machine &M = Machine::Current();
  if (M.Tracing())
    M.TraceLine("unclaimed port read %#06x/%u", Port, Width);
  // An unclaimed read gives all ones of the access width; for example, width 2 reads 0xFFFF.
  return WidthMask(Width);
}

void PortBus::Write(uint16_t Port, uint8_t Width, uint32_t Value) {
  if (PortDevice *D = Find(Port))
    return D->IoWrite(Port, Width, Value);
  Machine &M = Machine::Current();
  if (M.Tracing())
    M.TraceLine("unclaimed port write %#06x/%u = %#x", Port, Width, Value);
}

void MmioBus::Map(uint64_t Base, uint64_t Size, MmioDevice *Device) {
  Ranges_[Base] = Range{Size, Device};
  // Any cached span is dropped, since a new base may now fall inside it.
  LastSpan_ = 0;
}

void MmioBus::Unmap(MmioDevice *Device) {
  for (auto It = Ranges_.begin(); It != Ranges_.end();)
    It = It->second.Device == Device ? Ranges_.erase(It) : std::next(It);
  LastSpan_ = 0;
}

MmioDevice *MmioBus::Find(uint64_t Address) const {
  // Unsigned subtraction checks both ends at once: an address below LastBase_ wraps to a huge
  // value, and an empty span misses every address.
  if (Address - LastBase_ < LastSpan_)
    return LastDevice_;
  auto Next = Ranges_.upper_bound(Address);
  if (Next == Ranges_.begin())
    return nullptr;
  auto It = std::prev(Next);
  // Comparing the offset avoids overflowing Base + Size at the top of the address space.
  if (Address - It->first >= It->second.Size)
    return nullptr;
  // Claims must not overlap, but where a later base lies inside this range
  // the lookup above gives way to it: the span ends there.
  LastBase_ = It->first;
  LastSpan_ = It->second.Size;
  // For example, base 0x1000, size 0x1000 and next base 0x1800 give a span of 0x800, so 0x1900
  // misses the cache and the map finds the 0x1800 claim.
  if (Next != Ranges_.end() && Next->first - It->first < LastSpan_)
    LastSpan_ = Next->first - It->first;
  LastDevice_ = It->second.Device;
  return LastDevice_;
}

uint64_t MmioBus::Read(uint64_t Address, uint8_t Width) {
  if (MmioDevice *D = Find(Address))
    return D->MmioRead(Address, Width);
  Machine &M = Machine::Current();
  if (M.Tracing())
    M.TraceLine("unclaimed MMIO read %#llx/%u", (unsigned long long)Address, Width);
  return WidthMask<uint64_t>(Width);
}

void MmioBus::Write(uint64_t Address, uint8_t Width, uint64_t Value) {
  if (MmioDevice *D = Find(Address))
    return D->MmioWrite(Address, Width, Value);
  Machine &M = Machine::Current();
  if (M.Tracing())
    M.TraceLine("unclaimed MMIO write %#llx/%u = %#llx", (unsigned long long)Address, Width,
                (unsigned long long)Value);
}

} // namespace emu
