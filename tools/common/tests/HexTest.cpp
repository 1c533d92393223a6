// Numbers in hexadecimal: the three ways the reports and tools write them,
// zero and the widest value included.
#include <gtest/gtest.h>

#include "tools/common/Hex.h"

namespace host {
namespace {

TEST(Hex, EachStyleWritesItsOwnForm) {
  struct Case {
    uint64_t Value;
    int Digits;
    HexStyle Style;
    const char *Text;
  };
  const Case Cases[] = {
      {0, 0, HexStyle::Prefixed, "0x0"},
      {0x3F8, 4, HexStyle::Prefixed, "0x03f8"},
      {0x12345, 4, HexStyle::Prefixed, "0x12345"},
      {~0ULL, 16, HexStyle::Prefixed, "0xffffffffffffffff"},
      {0, 0, HexStyle::Alternate, "0"},
      {0xFED00000, 0, HexStyle::Alternate, "0xfed00000"},
      {0xA, 2, HexStyle::Upper, "0A"},
      {0xAB, 0, HexStyle::Upper, "AB"},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(Hex(C.Value, C.Digits, C.Style), C.Text) << C.Text;
}

} // namespace
} // namespace host
