// Numbers and bytes in hexadecimal as the reports and tools write and read
// them.
#include "tools/common/Hex.h"

#include <cstdio>
#include <utility>

#include "tools/common/Numbers.h"

namespace host {

// Digits is a minimum width passed through '*', so a value needing more digits is printed whole,
// never cut to Digits.
std::string Hex(uint64_t Value, int Digits, HexStyle Style) {
  // Alternate relies on printf's '#', which adds no "0x" to zero, so zero is a bare "0"; Prefixed
  // writes "0x" itself and gives "0x0".
  const char *Format = Style == HexStyle::Prefixed    ? "0x%0*llx"
                       : Style == HexStyle::Alternate ? "%#0*llx"
                                                      : "%0*llX";
  char Text[24];
  snprintf(Text, sizeof Text, Format, Digits, (unsigned long long)Value);
  return Text;
}

std::string HexBytes(const uint8_t *Data, size_t Size, std::string_view Before) {
  static const char kDigits[] = "0123456789abcdef";
  std::string Text;
  // Each byte takes Before plus two digits: 3 bytes with " " reserve 9 characters.
  Text.reserve(Size * (Before.size() + 2));
  for (size_t I = 0; I < Size; ++I) {
    Text += Before;
    Text += kDigits[Data[I] >> 4];
    Text += kDigits[Data[I] & 0xF];
  }
  return Text;
}

bool ParseHexBytes(std::string_view Text, std::vector<uint8_t> *Out) {
  // Odd length cannot form whole pairs, so it is refused before any digit is read.
  if (Text.size() % 2 != 0)
    return false;
  // Built apart from Out so that a bad digit partway leaves Out as it was.
  std::vector<uint8_t> Bytes;
  Bytes.reserve(Text.size() / 2);
  for (size_t I = 0; I < Text.size(); I += 2) {
    // Text[I + 1] is in range because the size was checked even: "0a41FA" pairs as 0a, 41, FA.
    int High = HexDigitValue(Text[I]), Low = HexDigitValue(Text[I + 1]);
    if (High < 0 || Low < 0)
      return false;
    Bytes.push_back((uint8_t)(High << 4 | Low));
  }
  *Out = std::move(Bytes);
  return true;
}

} // namespace host
