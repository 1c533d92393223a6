// Host files that dxe-emu and the host tools read and write. An input is
// checked before it is read and read with a bound: a directory, a device, a
// FIFO or a socket is refused by what it is, a file above its limit by its
// size, before a byte of it is read; a FIFO is never waited on and
// /dev/zero never fills memory. An output is written beside its target and
// renamed over it, and only a regular file (or a symbolic link to one, whose
// target is then written) is ever replaced: a device node or a link stays
// what it is.
//
//   const host::InputFileRule kFlash = {"flash image", emu::kFlashSize, false};
//   std::vector<uint8_t> Image;
//   if (!host::ReadInputFile(Path, kFlash, &Image, &Why))
//     ...  // Why: "flash image 'x.bin' is a directory"
//   if (!host::ReplaceOutputFile(Out, "TE image", Te, &Why))
//     ...  // Why: "TE image '/dev/null' is a device, not a file"
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct InputFileRule {
  const char *What;  // "flash image", "firmware volume", ...
  uint64_t MaxBytes; // the largest file the reader takes
  bool MayBeEmpty;
};

// The most a host tool reads of one input file (an image, a payload, a
// file packed into a volume): this firmware's files are a few MiB, and the
// bound keeps a mistaken input from filling memory.
inline constexpr uint64_t kMaxToolInputBytes = 1ULL << 30;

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

// Writes Bytes to Path through a temporary file beside the file written
// (PATH.tmp), renamed over it at the end, so that a reader never sees half
// a file. A Path that exists must be a regular file; a symbolic link is
// followed and its target written, so the link stays. What names the file
// in messages ("TE image").
bool ReplaceOutputFile(const std::string &Path, const char *What, const std::vector<uint8_t> &Bytes,
                       std::string *Why);

// A byte count as people read it: "512 MiB", "1.5 KiB", "100 bytes".
std::string FormatBytes(uint64_t Bytes);

} // namespace host
