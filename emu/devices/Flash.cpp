// Flash contents, host-side programming, and read-only MMIO access.
#include "emu/devices/Flash.h"

#include <cstring>

#include "emu/machine/Machine.h"

namespace emu {

FlashRom::FlashRom(Machine &M) : M_(M), Bytes_(kFlashSize, kFlashErased) {}

uint8_t FlashRom::Byte(uint64_t Address) const {
  if (Address < kFlashBase || Address - kFlashBase >= kFlashSize)
    return kFlashErased;
  return Bytes_[Address - kFlashBase];
}

uint64_t FlashRom::Qword(uint64_t Address) const {
  uint64_t Value = 0;
  for (unsigned I = 0; I < 8; ++I)
    Value |= (uint64_t)Byte(Address + I) << (8 * I);
  return Value;
}

// An access running past 4 GiB reads erased bytes for the part beyond.
uint64_t FlashRom::MmioRead(uint64_t Address, uint8_t Width) {
  uint64_t Value = 0;
  for (unsigned I = 0; I < Width && I < 8; ++I)
    Value |= (uint64_t)Byte(Address + I) << (8 * I);
  return Value;
}

void FlashRom::MmioWrite(uint64_t Address, uint8_t Width, uint64_t Value) {
  ++DroppedWrites_;
  if (M_.Tracing())
    M_.TraceLine("flash write %#llx/%u = %#llx dropped", (unsigned long long)Address, Width,
                 (unsigned long long)Value);
}

bool FlashRom::Program(uint64_t Address, const void *Data, size_t Size) {
  // Checked as distances from the base, so that no sum can wrap.
  if (Address < kFlashBase || Address - kFlashBase > kFlashSize ||
      Size > kFlashSize - (Address - kFlashBase))
    return false;
  if (Size != 0)
    memcpy(&Bytes_[Address - kFlashBase], Data, Size);
  return true;
}

bool FlashRom::LoadImage(const std::vector<uint8_t> &Image, std::string *Error) {
  if (Image.size() > kFlashSize) {
    *Error = "flash image of " + std::to_string(Image.size()) + " bytes is larger than the " +
             std::to_string(kFlashSize >> 20) + " MiB flash";
    return false;
  }
  return Program(kFlashBase + kFlashSize - Image.size(), Image.data(), Image.size());
}

bool FlashRom::ProgramRomInfo(const std::string &Text) {
  if (Text.size() > kRomInfoTextMax)
    return false;
  uint64_t Signature[2] = {kRomInfoSignature0, kRomInfoSignature1};
  Program(kRomInfoBlockAddress, Signature, sizeof Signature);
  Program(kRomInfoTextAddress, Text.data(), Text.size());
  if (Text.size() < kRomInfoTextMax)
    Program(kRomInfoTextAddress + Text.size(), "", 1);
  return true;
}

uint64_t FlashRom::SmcMailboxBase() const {
  return Byte(kSmcMailboxSelectorAddress) == 1 ? kSmcMailboxAlternateBase : kSmcMailboxDefaultBase;
}

} // namespace emu
