// The serial terminal's text: keys in, UTF-8 out.
#include "emu/standins/ConsoleText.h"

#include <cstring>

namespace emu::standins {

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kDelete = 0x7F;
constexpr CHAR16 kReplacement = 0xFFFD;

struct Sequence {
  const char *Bytes; // after ESC
  uint16_t ScanCode;
};

// What xterm-like terminals send, in both cursor-key modes.
constexpr Sequence kSequences[] = {
    {"[A", SCAN_UP},       {"[B", SCAN_DOWN},       {"[C", SCAN_RIGHT},   {"[D", SCAN_LEFT},
    {"[H", SCAN_HOME},     {"[F", SCAN_END},        {"OA", SCAN_UP},      {"OB", SCAN_DOWN},
    {"OC", SCAN_RIGHT},    {"OD", SCAN_LEFT},       {"OH", SCAN_HOME},    {"OF", SCAN_END},
    {"OP", SCAN_F1},       {"OQ", SCAN_F2},         {"OR", SCAN_F3},      {"OS", SCAN_F4},
    {"[1~", SCAN_HOME},    {"[2~", SCAN_INSERT},    {"[3~", SCAN_DELETE}, {"[4~", SCAN_END},
    {"[5~", SCAN_PAGE_UP}, {"[6~", SCAN_PAGE_DOWN}, {"[11~", SCAN_F1},    {"[12~", SCAN_F2},
    {"[13~", SCAN_F3},     {"[14~", SCAN_F4},       {"[15~", SCAN_F5},    {"[17~", SCAN_F6},
    {"[18~", SCAN_F7},     {"[19~", SCAN_F8},       {"[20~", SCAN_F9},    {"[21~", SCAN_F10},
    {"[23~", SCAN_F11},    {"[24~", SCAN_F12},
};

// The length of the escape sequence at Bytes[0] (an ESC): ESC O and one
// byte, or ESC [, parameter bytes and a final byte; 0 when the bytes end
// before it does; kMaxKeySequence + 1 when it runs longer than any key.
size_t SequenceLength(const uint8_t *Bytes, size_t Size) {
  if (Size < 2)
    return 0;
  if (Bytes[1] == 'O')
    return Size < 3 ? 0 : 3;
  if (Bytes[1] != '[')
    return 1; // ESC and another key: the escape key alone
  for (size_t I = 2; I < Size && I < kMaxKeySequence; ++I) {
    if (Bytes[I] >= 0x40 && Bytes[I] <= 0x7E)
      return I + 1;
  }
  return Size < kMaxKeySequence ? 0 : kMaxKeySequence + 1;
}

size_t DecodeEscape(const uint8_t *Bytes, size_t Size, bool Complete, EFI_INPUT_KEY *Key) {
  size_t Length = SequenceLength(Bytes, Size);
  if (Length == 0 && !Complete)
    return 0;
  if (Length <= 1 || Length > kMaxKeySequence) {
    *Key = {SCAN_ESC, CHAR_NULL};
    return 1;
  }
  *Key = {SCAN_NULL, CHAR_NULL};
  for (const Sequence &S : kSequences) {
    if (strlen(S.Bytes) == Length - 1 && memcmp(S.Bytes, Bytes + 1, Length - 1) == 0)
      Key->ScanCode = S.ScanCode;
  }
  return Length;
}

// One UTF-8 character; U+FFFD for a malformed one (one byte used), a
// character beyond UCS-2, or a cut one once no more bytes come.
size_t DecodeUtf8(const uint8_t *Bytes, size_t Size, bool Complete, EFI_INPUT_KEY *Key) {
  uint8_t Lead = Bytes[0];
  size_t Length = Lead >= 0xF0 && Lead <= 0xF4 ? 4 : Lead >= 0xE0 ? 3 : Lead >= 0xC2 ? 2 : 0;
  *Key = {SCAN_NULL, kReplacement};
  if (Length == 0 || Lead > 0xF4)
    return 1;
  uint32_t Code = Lead & (0x7F >> Length);
  for (size_t I = 1; I < Length; ++I) {
    if (I == Size)
      return Complete ? I : 0;
    if ((Bytes[I] & 0xC0) != 0x80)
      return I;
    Code = Code << 6 | (Bytes[I] & 0x3F);
  }
  // Overlong forms and surrogates are no characters; beyond the basic
  // plane UCS-2 has none.
  bool Valid = (Length == 3 && Code >= 0x800 && (Code < 0xD800 || Code > 0xDFFF)) ||
               (Length == 2 && Code >= 0x80);
  if (Valid)
    Key->UnicodeChar = (CHAR16)Code;
  return Length;
}

void Append(std::string &Out, uint32_t Code) {
  if (Code < 0x80) {
    Out += (char)Code;
  } else if (Code < 0x800) {
    Out += (char)(0xC0 | Code >> 6);
    Out += (char)(0x80 | (Code & 0x3F));
  } else {
    Out += (char)(0xE0 | Code >> 12);
    Out += (char)(0x80 | (Code >> 6 & 0x3F));
    Out += (char)(0x80 | (Code & 0x3F));
  }
}

} // namespace

size_t DecodeTerminalKey(const uint8_t *Bytes, size_t Size, bool Complete, EFI_INPUT_KEY *Key) {
  if (Size == 0)
    return 0;
  uint8_t First = Bytes[0];
  if (First == kEsc)
    return DecodeEscape(Bytes, Size, Complete, Key);
  if (First >= 0x80)
    return DecodeUtf8(Bytes, Size, Complete, Key);
  *Key = {SCAN_NULL, First == kDelete ? (CHAR16)CHAR_BACKSPACE : (CHAR16)First};
  return 1;
}

std::string Utf8FromUcs2(const CHAR16 *String, size_t MaxCharacters) {
  std::string Out;
  for (size_t I = 0; I < MaxCharacters && String[I] != 0; ++I) {
    CHAR16 C = String[I];
    Append(Out, C >= 0xD800 && C <= 0xDFFF ? kReplacement : C);
  }
  return Out;
}

} // namespace emu::standins
