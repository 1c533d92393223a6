// Numbers in hexadecimal as the reports and tools write them.
#include "tools/common/Hex.h"

#include <cstdio>

namespace host {

std::string Hex(uint64_t Value, int Digits, HexStyle Style) {
  const char *Format = Style == HexStyle::Prefixed    ? "0x%0*llx"
                       : Style == HexStyle::Alternate ? "%#0*llx"
                                                      : "%0*llX";
  char Text[24];
  snprintf(Text, sizeof Text, Format, Digits, (unsigned long long)Value);
  return Text;
}

} // namespace host
