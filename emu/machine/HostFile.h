// Host files a board names (board file, flash image, firmware volumes):
// checked before they are read, and read with a bound. A directory, a
// device, a FIFO or a socket is refused by what it is, a file above its
// limit by its size, before a byte of it is read; a FIFO is never waited
// on and /dev/zero never fills memory.
//
//   const emu::InputFileRule kFlash = {"flash image", emu::kFlashSize, false};
//   std::vector<uint8_t> Image;
//   if (!emu::ReadInputFile(Path, kFlash, &Image, &Why))
//     ...  // Why: "flash image 'x.bin' is a directory"
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace emu {

struct InputFileRule {
  const char *What;  // "flash image", "firmware volume", ...
  uint64_t MaxBytes; // the largest file the reader takes
  bool MayBeEmpty;
};

// Checks what Path is, by its metadata only: a regular file (symbolic links
// followed), not empty unless the rule allows it, at most MaxBytes. *Size
// (optional) receives its size.
bool CheckInputFile(const std::string &Path, const InputFileRule &Rule, uint64_t *Size,
                    std::string *Why);

// Opens Path without waiting (a FIFO's open would wait for a writer),
// checks the open file as CheckInputFile does, then reads at most
// MaxBytes + 1 bytes: a file that grew past its limit meanwhile is refused
// too.
bool ReadInputFile(const std::string &Path, const InputFileRule &Rule, std::vector<uint8_t> *Bytes,
                   std::string *Why);

// A byte count as people read it: "512 MiB", "1.5 KiB", "100 bytes".
std::string FormatBytes(uint64_t Bytes);

} // namespace emu
