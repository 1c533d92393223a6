// Small helpers the device models share: the bits an access of a given
// width carries, and addresses and values as the models' fault lines
// write them.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace emu {

// The bits of a 1-, 2- or 4-byte access (wider accesses carry 32 here).
inline uint32_t WidthMask(uint8_t Width) {
  return Width >= 4 ? 0xFFFFFFFFu : (1u << (8 * Width)) - 1;
}

inline std::string Hex(uint64_t V) {
  char B[24];
  snprintf(B, sizeof B, "%#llx", (unsigned long long)V);
  return B;
}

} // namespace emu
