// Numbers in hexadecimal as dxe-emu's reports and the host tools write
// them.
//
//   host::Hex(0x3F8, 4)                          "0x03f8"
//   host::Hex(0, 0, host::HexStyle::Alternate)   "0"
//   host::Hex(0xA, 2, host::HexStyle::Upper)     "0A"
#pragma once
#include <cstdint>
#include <string>

namespace host {

enum class HexStyle {
  Prefixed,  // "0x", then at least Digits lower-case digits: zero is "0x0"
  Alternate, // as printf's "%#x": zero is a bare "0", else "0x" and the digits
  Upper,     // at least Digits upper-case digits, no prefix
};

std::string Hex(uint64_t Value, int Digits = 0, HexStyle Style = HexStyle::Prefixed);

} // namespace host
