// Checking and quoting text from outside.
#include "tools/common/Text.h"

#include <cstdint>
#include <cstdio>

namespace host {

size_t Utf8SequenceLength(std::string_view Text, size_t Pos) {
  if (Pos >= Text.size())
    return 0;
  unsigned char Lead = (unsigned char)Text[Pos];
  if (Lead < 0x80)
    return 1;
  size_t Length;
  uint32_t Code;
  if (Lead >= 0xC2 && Lead <= 0xDF)
    Length = 2, Code = Lead & 0x1F;
  else if (Lead >= 0xE0 && Lead <= 0xEF)
    Length = 3, Code = Lead & 0x0F;
  else if (Lead >= 0xF0 && Lead <= 0xF4)
    Length = 4, Code = Lead & 0x07;
  else
    return 0; // a continuation byte, or a lead byte no sequence starts with
  // The continuation bytes are looked at only when they are there.
  if (Length > Text.size() - Pos)
    return 0;
  for (size_t I = 1; I < Length; ++I) {
    unsigned char Next = (unsigned char)Text[Pos + I];
    if ((Next & 0xC0) != 0x80)
      return 0;
    Code = Code << 6 | (Next & 0x3F);
  }
  // Overlong forms, surrogates and values past the last code point.
  static const uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (Code < kSmallest[Length] || (Code >= 0xD800 && Code <= 0xDFFF) || Code > 0x10FFFF)
    return 0;
  return Length;
}

size_t FindBadByte(std::string_view Text) {
  for (size_t I = 0; I < Text.size();) {
    unsigned char C = (unsigned char)Text[I];
    if ((C < 0x20 && C != '\t') || C == 0x7F)
      return I;
    size_t Length = Utf8SequenceLength(Text, I);
    if (Length == 0)
      return I;
    I += Length;
  }
  return Text.size();
}

std::string Printable(std::string_view Text, size_t MaxBytes) {
  std::string Out;
  size_t I = 0;
  while (I < Text.size() && I < MaxBytes) {
    unsigned char C = (unsigned char)Text[I];
    size_t Length = Utf8SequenceLength(Text, I);
    if (C >= 0x20 && C != 0x7F && Length != 0) {
      Out.append(Text.substr(I, Length));
      I += Length;
      continue;
    }
    char Escaped[5];
    snprintf(Escaped, sizeof Escaped, "\\x%02x", C);
    Out += Escaped;
    ++I;
  }
  if (I < Text.size())
    Out += "...";
  return Out;
}

} // namespace host
