// PCIe configuration space and the configuration registers of one function.
#include "emu/machine/PciConfig.h"

#include <cstring>

#include "emu/machine/Bus.h"

namespace emu {

// Only the identity bytes are set through Set, which ignores the mask, and only the command, cache
// line size, latency timer and interrupt line bytes get writable bits; every other byte keeps a
// zero mask, so a ConfigWrite leaves it unchanged. The 24-bit class code is split: its low byte
// goes to PCI_CLASS_CODE and the next 16 bits to the two bytes after it, so 0x010601 stores 0x01
// and then the word 0x0106.
PciFunction::PciFunction(uint16_t VendorId, uint16_t DeviceId, uint32_t ClassCode,
                         uint8_t RevisionId, uint8_t HeaderType) {
  Set(PCI_VENDOR_ID, 2, VendorId);
  Set(PCI_DEVICE_ID, 2, DeviceId);
  Set(PCI_REVISION_ID, 1, RevisionId);
  Set(PCI_CLASS_CODE, 1, ClassCode & 0xFF);
  Set(PCI_CLASS_CODE + 1, 2, (ClassCode >> 8) & 0xFFFF);
  Set(PCI_HEADER_TYPE, 1, HeaderType);
  // Command: I/O, memory, bus master, parity, SERR, interrupt disable.
  SetWritable(PCI_COMMAND, 2, 0x0547);
  // Status: the error bits are write-one-to-clear on hardware; kept simple.
  SetWritable(0x0C, 1, 0xFF); // cache line size
  SetWritable(0x0D, 1, 0xFF); // latency timer
  SetWritable(0x3C, 1, 0xFF); // interrupt line
}

// Assembles the value little-endian, one byte at a time. Bytes at or past 4096 are skipped and
// read as zero, so Offset 4094 with Width 4 returns only the last two bytes.
uint32_t PciFunction::Get(uint16_t Offset, uint8_t Width) const {
  uint32_t V = 0;
  for (int I = 0; I < Width && Offset + I < 4096; ++I)
    V |= (uint32_t)Config[Offset + I] << (8 * I);
  return V;
}

void PciFunction::Set(uint16_t Offset, uint8_t Width, uint32_t Value) {
  for (int I = 0; I < Width && Offset + I < 4096; ++I)
    Config[Offset + I] = (uint8_t)(Value >> (8 * I));
}

void PciFunction::SetWritable(uint16_t Offset, uint8_t Width, uint32_t Mask) {
  for (int I = 0; I < Width && Offset + I < 4096; ++I)
    WriteMask[Offset + I] = (uint8_t)(Mask >> (8 * I));
}

uint32_t PciFunction::ConfigRead(uint16_t Offset, uint8_t Width) {
  return Get(Offset, Width);
}

// Merges each byte through its mask, old & ~M | new & M. With the command mask 0x0547, writing
// 0xFFFF to a zero register stores 0x0547. OnConfigWritten gets the value as written, not the
// value stored.
void PciFunction::ConfigWrite(uint16_t Offset, uint8_t Width, uint32_t Value) {
  for (int I = 0; I < Width && Offset + I < 4096; ++I) {
    uint8_t M = WriteMask[Offset + I];
    uint8_t B = (uint8_t)(Value >> (8 * I));
    Config[Offset + I] = (uint8_t)((Config[Offset + I] & ~M) | (B & M));
  }
  OnConfigWritten(Offset, Width, Value);
}

// Mask clears the address bits below Size, so they read back as zero whatever is written. For Size
// 0x1000, writing all ones reads back 0xFFFFF000 plus the type bits, which is how the firmware
// sizes the BAR. Bit 0 marks an I/O BAR. A memory BAR has bit 2 for 64-bit, bit 3 for
// prefetchable, and its low four bits read-only.
void PciFunction::DefineBar(int Index, uint64_t Size, bool Io, bool Is64, bool Prefetchable) {
  uint16_t Off = (uint16_t)PCI_BAR(Index);
  uint64_t Mask = ~(Size - 1);
  if (Io) {
    Set(Off, 4, 1);
    SetWritable(Off, 4, (uint32_t)Mask & ~3u);
    return;
  }
  Set(Off, 4, (Is64 ? 4u : 0u) | (Prefetchable ? 8u : 0u));
  SetWritable(Off, 4, (uint32_t)Mask & ~0xFu);
  // A 64-bit BAR takes the next register for its high dword. For Size 0x1000 that register is
  // fully writable, since Mask >> 32 is 0xFFFFFFFF.
  if (Is64) {
    Set(PCI_BAR(Index + 1), 4, 0);
    SetWritable(PCI_BAR(Index + 1), 4, (uint32_t)(Mask >> 32));
  }
}

// Decodes the type bits that DefineBar stored. Bits 2:1 equal to 10b mean a 64-bit BAR: Lo
// 0xFEB0000C gives 0xFEB00000 with the next BAR as the high dword.
uint64_t PciFunction::BarAddress(int Index) const {
  uint16_t Off = (uint16_t)PCI_BAR(Index);
  uint32_t Lo = Get(Off, 4);
  if (Lo & 1)
    return Lo & ~3u;
  uint64_t A = Lo & ~0xFu;
  if ((Lo & 6) == 4)
    A |= (uint64_t)Get(PCI_BAR(Index + 1), 4) << 32;
  return A;
}

// Bus goes in bits 15:8, device in 7:3 and function in 2:0, so bus 1, device 2, function 3 gives
// 0x113. The map orders its keys numerically, which puts them in bus, device, function order.
// Device and function are masked, so out-of-range values alias a lower slot.
static uint32_t Bdf(uint8_t Bus, uint8_t Dev, uint8_t Fn) {
  return (uint32_t)Bus << 8 | (uint32_t)(Dev & 31) << 3 | (Fn & 7);
}

// Stores the pointer without taking ownership. Adding at an occupied location replaces the
// function there.
void PciConfigSpace::Add(uint8_t Bus, uint8_t Dev, uint8_t Fn, PciFunction *Function) {
  Functions_[Bdf(Bus, Dev, Fn)] = Function;
}

void PciConfigSpace::Remove(uint8_t Bus, uint8_t Dev, uint8_t Fn) {
  Functions_.erase(Bdf(Bus, Dev, Fn));
}

PciFunction *PciConfigSpace::Get(uint8_t Bus, uint8_t Dev, uint8_t Fn) const {
  auto It = Functions_.find(Bdf(Bus, Dev, Fn));
  return It == Functions_.end() ? nullptr : It->second;
}

std::vector<PciLocation> PciConfigSpace::Present() const {
  std::vector<PciLocation> Out;
  for (const auto &[Key, Function] : Functions_)
    Out.push_back({(uint8_t)(Key >> 8), (uint8_t)((Key >> 3) & 31), (uint8_t)(Key & 7)});
  return Out;
}

PciFunction *PciConfigSpace::Decode(uint64_t Address, uint16_t *Offset) const {
  uint64_t Rel = Address - kPciExpressBase;
  *Offset = (uint16_t)(Rel & PCI_ECAM_REGISTER_MASK);
  return Get((uint8_t)((Rel >> PCI_ECAM_BUS_SHIFT) & PCI_ECAM_BUS_MASK),
             (uint8_t)((Rel >> PCI_ECAM_DEVICE_SHIFT) & PCI_ECAM_DEVICE_MASK),
             (uint8_t)((Rel >> PCI_ECAM_FUNCTION_SHIFT) & PCI_ECAM_FUNCTION_MASK));
}

// An absent function, or an access running past the function's 4 KiB, reads all ones of the access
// width. An 8-byte read is two 4-byte config reads, low dword first.
uint64_t PciConfigSpace::MmioRead(uint64_t Address, uint8_t Width) {
  uint16_t Off = 0;
  PciFunction *F = Decode(Address, &Off);
  if (F == nullptr || Off + Width > PCI_ECAM_FUNCTION_SIZE)
    return WidthMask<uint64_t>(Width);
  if (Width == 8)
    return F->ConfigRead(Off, 4) | (uint64_t)F->ConfigRead(Off + 4, 4) << 32;
  return F->ConfigRead(Off, Width);
}

// An 8-byte write becomes two 4-byte ConfigWrites, low dword first, so OnConfigWritten runs twice
// and sees a 64-bit BAR change in two steps.
void PciConfigSpace::MmioWrite(uint64_t Address, uint8_t Width, uint64_t Value) {
  uint16_t Off = 0;
  PciFunction *F = Decode(Address, &Off);
  if (F == nullptr || Off + Width > PCI_ECAM_FUNCTION_SIZE)
    return;
  if (Width == 8) {
    F->ConfigWrite(Off, 4, (uint32_t)Value);
    F->ConfigWrite(Off + 4, 4, (uint32_t)(Value >> 32));
    return;
  }
  F->ConfigWrite(Off, Width, (uint32_t)Value);
}

} // namespace emu
