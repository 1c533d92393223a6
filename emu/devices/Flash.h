// The SPI flash as the processor sees it: 16 MiB mapped read-only just
// below 4 GiB (0xFF000000-0xFFFFFFFF). Writes through MMIO are dropped (a
// real part needs the SPI controller's program cycles); the host programs
// the contents before the run.
//
// An erased part holds nothing worth storing: only the 4 KiB pages that
// were programmed with something other than erased bytes take host
// memory, so a board that programs a few markers costs a few pages, not
// 16 MiB written at every start.
//
//   emu::FlashRom Flash(M);
//   Flash.Program(DEVELOPMENT_ROM_MARKER_ADDRESS, &Marker, 8);
//   Flash.Install(M.Mmio());
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emu/machine/Bus.h"
#include "hw/FlashLayout.h"

namespace emu {

class Machine;

constexpr uint8_t kFlashErased = 0xFF;
// The room for the ROM-info block's text.
constexpr size_t kRomInfoTextMax = ROM_INFO_TEXT_END - ROM_INFO_TEXT_ADDRESS;

class FlashRom : public MmioDevice {
public:
  explicit FlashRom(Machine &M); // erased

  void Install(MmioBus &Mmio) { Mmio.Map(FLASH_BASE, FLASH_SIZE, this); }

  uint64_t MmioRead(uint64_t Address, uint8_t Width) override;
  void MmioWrite(uint64_t Address, uint8_t Width, uint64_t Value) override;

  // Places an image so that it ends at 4 GiB. FALSE, with a message, when
  // it is larger than the flash.
  bool LoadImage(const std::vector<uint8_t> &Image, std::string *Error);
  // Host-side programming; FALSE when the range leaves the flash.
  bool Program(uint64_t Address, const void *Data, size_t Size);
  bool ProgramQword(uint64_t Address, uint64_t Value) { return Program(Address, &Value, 8); }
  // Writes the ROM-info signature and the text (at most kRomInfoTextMax
  // bytes; its terminating zero when there is room before the end).
  bool ProgramRomInfo(const std::string &Text);

  // Host-side reads; addresses outside the flash, and pages never
  // programmed, read erased bytes.
  uint8_t Byte(uint64_t Address) const;
  uint64_t Qword(uint64_t Address) const;
  // Where the flash's selector places the SMC mailbox.
  uint64_t SmcMailboxBase() const;
  uint64_t DroppedWrites() const { return DroppedWrites_; }
  // Pages that hold programmed bytes (host memory taken).
  size_t StoredPages() const;

private:
  static constexpr uint64_t kPageSize = 4096;
  typedef std::array<uint8_t, kPageSize> Page;

  Machine &M_;
  // One slot per page of the flash; empty while the page is erased.
  std::vector<std::unique_ptr<Page>> Pages_;
  uint64_t DroppedWrites_ = 0;
};

} // namespace emu
