// A test-only PE32+ mapper: places an image file's headers and sections at
// an address in RAM, applies its base relocations and returns its entry
// point. The core's own loader does this for real; tests of code that runs
// inside images (before or beside that loader) use this.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace fwtest {

struct MappedImage {
  uint64_t Base = 0;
  uint64_t Size = 0;       // SizeOfImage
  uint64_t EntryPoint = 0; // absolute
};

// Reads the image file of a PE image target (CMake passes its path).
bool ReadImageFile(const std::string &Path, std::vector<uint8_t> *Out, std::string *Error);

// Maps File at Base (page aligned, at least SizeOfImage bytes of mapped,
// writable RAM) and rewrites the loaded header's ImageBase to Base. Fails
// with a message on a malformed or non-x64 image.
bool MapPeImage(const std::vector<uint8_t> &File, uint64_t Base, MappedImage *Out,
                std::string *Error);

} // namespace fwtest
