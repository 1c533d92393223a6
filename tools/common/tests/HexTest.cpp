// Numbers in hexadecimal: the three ways the reports and tools write them,
// zero and the widest value included; bytes as pairs, written and read.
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

TEST(Hex, BytesAreWrittenAsLowerCasePairsEachAfterItsSeparator) {
  const uint8_t Data[] = {0x0A, 0x41, 0xFA, 0x00};
  struct Case {
    size_t Size;
    const char *Before;
    const char *Text;
  };
  const Case Cases[] = {
      {0, "", ""},
      {0, " ", ""},
      {3, "", "0a41fa"},
      {4, " ", " 0a 41 fa 00"},
      {2, ", 0x", ", 0x0a, 0x41"},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(HexBytes(Data, C.Size, C.Before), C.Text) << C.Text;
}

// What the pairs read as, and what is refused: an odd length, a character
// that is not a digit (a sign or a space included), in any pair.
TEST(Hex, PairsReadAsBytesOrAreRefusedWholeLeavingTheOutputAsItWas) {
  struct Case {
    const char *Text;
    bool Ok;
    std::vector<uint8_t> Bytes;
  };
  const Case Cases[] = {
      {"", true, {}},
      {"0a41FA", true, {0x0A, 0x41, 0xFA}},
      {"00ff", true, {0x00, 0xFF}},
      {"0", false, {}},
      {"0a4", false, {}},
      {"0g", false, {}},
      {"g0", false, {}},
      {"0a4x", false, {}},
      {"-1", false, {}},
      {"+1", false, {}},
      {" 1", false, {}},
      {"0x0a", false, {}},
  };
  for (const Case &C : Cases) {
    std::vector<uint8_t> Out = {0x55};
    EXPECT_EQ(ParseHexBytes(C.Text, &Out), C.Ok) << C.Text;
    EXPECT_EQ(Out, C.Ok ? C.Bytes : std::vector<uint8_t>{0x55}) << C.Text;
  }
}

} // namespace
} // namespace host
