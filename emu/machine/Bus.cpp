// Port and MMIO dispatch to the devices that claimed each range.
#include "emu/machine/Bus.h"

#include "emu/machine/Machine.h"

namespace emu {

void PortBus::Map(uint16_t First, uint16_t Last, PortDevice *Device) {
  // A new claim replaces any overlapping older claim over its ports.
  for (auto It = Ranges_.begin(); It != Ranges_.end();) {
    if (It->first <= Last && It->second.Last >= First)
      It = Ranges_.erase(It);
    else
      ++It;
  }
  Ranges_[First] = Range{Last, Device};
}

void PortBus::Unmap(PortDevice *Device) {
  for (auto It = Ranges_.begin(); It != Ranges_.end();)
    It = It->second.Device == Device ? Ranges_.erase(It) : std::next(It);
}

PortDevice *PortBus::Find(uint16_t Port) const {
  auto It = Ranges_.upper_bound(Port);
  if (It == Ranges_.begin())
    return nullptr;
  --It;
  return Port <= It->second.Last ? It->second.Device : nullptr;
}

uint32_t PortBus::Read(uint16_t Port, uint8_t Width) {
  if (PortDevice *D = Find(Port))
    return D->IoRead(Port, Width);
  Machine &M = Machine::Current();
  if (M.Tracing())
    M.TraceLine("unclaimed port read %#06x/%u", Port, Width);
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
}

void MmioBus::Unmap(MmioDevice *Device) {
  for (auto It = Ranges_.begin(); It != Ranges_.end();)
    It = It->second.Device == Device ? Ranges_.erase(It) : std::next(It);
}

MmioDevice *MmioBus::Find(uint64_t Address) const {
  auto It = Ranges_.upper_bound(Address);
  if (It == Ranges_.begin())
    return nullptr;
  --It;
  return Address - It->first < It->second.Size ? It->second.Device : nullptr;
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
