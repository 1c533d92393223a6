// Numbers and bytes in hexadecimal as dxe-emu's reports and the host tools
// write them, and hexadecimal byte pairs as board files and commands give
// them.
//
//   host::Hex(0x3F8, 4)                          "0x03f8"
//   host::Hex(0, 0, host::HexStyle::Alternate)   "0"
//   host::Hex(0xA, 2, host::HexStyle::Upper)     "0A"
//   host::HexBytes(Data, 3)                      "0a41fa"
//   host::HexBytes(Data, 3, " ")                 " 0a 41 fa"
//   host::ParseHexBytes("0a41FA", &Bytes)        true: {0x0a, 0x41, 0xfa}
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host {

enum class HexStyle {
  Prefixed,  // "0x", then at least Digits lower-case digits: zero is "0x0"
  Alternate, // as printf's "%#x": zero is a bare "0", else "0x" and the digits
  Upper,     // at least Digits upper-case digits, no prefix
};

std::string Hex(uint64_t Value, int Digits = 0, HexStyle Style = HexStyle::Prefixed);

// Size bytes as pairs of lower-case digits, Before written ahead of each
// pair (a dump's space, or nothing for one unbroken run).
std::string HexBytes(const uint8_t *Data, size_t Size, std::string_view Before = "");

// Text of hexadecimal pairs, either case, as bytes (empty text is no bytes).
// False when the text has an odd length or a character that is not a hex
// digit; Out is then left as it was, and each caller says why in its own
// words.
bool ParseHexBytes(std::string_view Text, std::vector<uint8_t> *Out);

} // namespace host
