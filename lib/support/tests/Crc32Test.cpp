// CRC-32 against published check values and a bit-at-a-time reference.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib/support/Crc32.h"

namespace {

// The definition itself: shift one bit at a time through the reflected
// polynomial, as zlib's crc32() documents it.
UINT32 ReferenceCrc32(const UINT8 *Data, size_t Length) {
  UINT32 Crc = 0xFFFFFFFFU;
  for (size_t I = 0; I < Length; ++I) {
    Crc ^= Data[I];
    for (int Bit = 0; Bit < 8; ++Bit)
      Crc = (Crc >> 1) ^ (0xEDB88320U & (0U - (Crc & 1)));
  }
  return ~Crc;
}

TEST(Crc32Test, KnownVectors) {
  struct {
    const char *Text;
    UINT32 Crc;
  } const Vectors[] = {
      {"", 0x00000000U},
      {"a", 0xE8B7BE43U},
      {"123456789", 0xCBF43926U},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339U},
  };
  for (const auto &V : Vectors) {
    SCOPED_TRACE(V.Text);
    EXPECT_EQ(V.Crc, CalculateCrc32(V.Text, strlen(V.Text)));
  }
}

TEST(Crc32Test, MatchesReferenceAndContinues) {
  std::vector<UINT8> Data(1031);
  UINT32 Seed = 1;
  for (UINT8 &Byte : Data) {
    Seed = Seed * 1103515245U + 12345U;
    Byte = (UINT8)(Seed >> 16);
  }
  for (size_t Length : {1u, 7u, 256u, 1031u}) {
    SCOPED_TRACE(Length);
    UINT32 Whole = CalculateCrc32(Data.data(), Length);
    EXPECT_EQ(ReferenceCrc32(Data.data(), Length), Whole);
    size_t Split = Length / 3;
    UINT32 First = CalculateCrc32(Data.data(), Split);
    EXPECT_EQ(Whole, CalculateCrc32Continue(First, Data.data() + Split, Length - Split));
  }
}

} // namespace
