// Flash contents, host-side programming, and read-only MMIO access.
#include "emu/devices/Flash.h"

#include <algorithm>
#include <cstring>

#include "emu/machine/Machine.h"
#include "hw/SmcRegisters.h"

namespace emu {

// One empty slot per page; a page is allocated only when something other than erased bytes is
// programmed into it.
FlashRom::FlashRom(Machine &M) : M_(M), Pages_(FLASH_SIZE / kPageSize) {}

uint8_t FlashRom::Byte(uint64_t Address) const {
  // Outside the flash window a read is erased.
  if (Address < FLASH_BASE || Address - FLASH_BASE >= FLASH_SIZE)
    return kFlashErased;
  uint64_t Offset = Address - FLASH_BASE;
  const std::unique_ptr<Page> &P = Pages_[Offset / kPageSize];
  // An unstored page reads erased throughout.
  return P ? (*P)[Offset % kPageSize] : kFlashErased;
}

size_t FlashRom::StoredPages() const {
  size_t Count = 0;
  for (const std::unique_ptr<Page> &P : Pages_)
    Count += P ? 1 : 0;
  return Count;
}

uint64_t FlashRom::Qword(uint64_t Address) const {
  uint64_t Value = 0;
  // Little-endian, so a read crossing a page or the flash's end mixes stored and erased bytes.
  for (unsigned I = 0; I < 8; ++I)
    Value |= (uint64_t)Byte(Address + I) << (8 * I);
  return Value;
}

// An access running past 4 GiB reads erased bytes for the part beyond.
uint64_t FlashRom::MmioRead(uint64_t Address, uint8_t Width) {
  uint64_t Value = 0;
  // Width is capped at 8, the bytes of a uint64_t.
  for (unsigned I = 0; I < Width && I < 8; ++I)
    Value |= (uint64_t)Byte(Address + I) << (8 * I);
  return Value;
}

void FlashRom::MmioWrite(uint64_t Address, uint8_t Width, uint64_t Value) {
  // Writes leave the contents unchanged; they are only counted and traced.
  ++DroppedWrites_;
  if (M_.Tracing())
    M_.TraceLine("flash write %#llx/%u = %#llx dropped", (unsigned long long)Address, Width,
                 (unsigned long long)Value);
}

bool FlashRom::Program(uint64_t Address, const void *Data, size_t Size) {
  // Checked as distances from the base, so that no sum can wrap.
  if (Address < FLASH_BASE || Address - FLASH_BASE > FLASH_SIZE ||
      Size > FLASH_SIZE - (Address - FLASH_BASE))
    return false;
  const uint8_t *From = (const uint8_t *)Data;
  // Programs page by page: 10 bytes starting 4 bytes before a page's end go as a chunk of 4 and
  // then one of 6.
  for (uint64_t Offset = Address - FLASH_BASE; Size != 0;) {
    size_t InPage = (size_t)(Offset % kPageSize);
    size_t Chunk = std::min<size_t>(Size, kPageSize - InPage);
    std::unique_ptr<Page> &P = Pages_[Offset / kPageSize];
    // Erased bytes on an erased page change nothing: the page stays
    // unstored (an image is mostly erased space).
    bool AllErased = std::all_of(From, From + Chunk, [](uint8_t B) { return B == kFlashErased; });
    if (!P && !AllErased) {
      P = std::make_unique<Page>();
      P->fill(kFlashErased);
    }
    // A page already stored takes the bytes as given, erased ones included.
    if (P)
      memcpy(P->data() + InPage, From, Chunk);
    From += Chunk;
    Offset += Chunk;
    Size -= Chunk;
  }
  return true;
}

bool FlashRom::LoadImage(const std::vector<uint8_t> &Image, std::string *Error) {
  if (Image.size() > FLASH_SIZE) {
    *Error = "flash image of " + std::to_string(Image.size()) + " bytes is larger than the " +
             std::to_string(FLASH_SIZE >> 20) + " MiB flash";
    return false;
  }
  // The image is aligned to the top of flash, so its last byte is the flash's last byte; Error is
  // only written on failure.
  return Program(FLASH_BASE + FLASH_SIZE - Image.size(), Image.data(), Image.size());
}

bool FlashRom::ProgramRomInfo(const std::string &Text) {
  if (Text.size() > kRomInfoTextMax)
    return false;
  uint64_t Signature[2] = {ROM_INFO_SIGNATURE_0, ROM_INFO_SIGNATURE_1};
  Program(ROM_INFO_BLOCK_ADDRESS, Signature, sizeof Signature);
  Program(ROM_INFO_TEXT_ADDRESS, Text.data(), Text.size());
  // A terminating zero follows only when the text is shorter than the maximum; a full-length text
  // has none.
  if (Text.size() < kRomInfoTextMax)
    Program(ROM_INFO_TEXT_ADDRESS + Text.size(), "", 1);
  return true;
}

uint64_t FlashRom::SmcMailboxBase() const {
  // Any other selector byte, erased included, selects the default mailbox.
  return Byte(SMC_MAILBOX_SELECTOR_ADDRESS) == SMC_MAILBOX_SELECT_ALTERNATE
             ? SMC_MAILBOX_BASE_ALTERNATE
             : SMC_MAILBOX_BASE_DEFAULT;
}

} // namespace emu
