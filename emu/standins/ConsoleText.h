// What the console stand-in's serial terminal speaks: UCS-2 text out as
// UTF-8, and the bytes a terminal sends for keys (UTF-8 characters and the
// escape sequences of arrows, editing and function keys) decoded into
// UEFI keys. Pure functions of their input, for the stand-in, its tests
// and a libFuzzer target.
//
//   EFI_INPUT_KEY Key;
//   size_t Used = DecodeTerminalKey(Bytes.data(), Bytes.size(), false, &Key);
//   if (Used == 0) ... wait for the rest of a sequence ...
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "uefi/Protocol/SimpleTextIn.h"

namespace emu::standins {

// The longest escape sequence a terminal sends for one key here; a longer
// one is no key of ours.
constexpr size_t kMaxKeySequence = 8;

// Decodes the key at the start of Size bytes. Returns the bytes it used,
// at least 1 when Size is not 0; 0 when they begin a sequence that is not
// complete yet and Complete is false (no more bytes are on their way when
// Complete is true: a lone ESC is then the escape key, a cut UTF-8
// character U+FFFD). A sequence that is no key we know is used up and
// gives a key of SCAN_NULL and CHAR_NULL (nothing to report). Delete
// (0x7F) is backspace, as terminals send it.
size_t DecodeTerminalKey(const uint8_t *Bytes, size_t Size, bool Complete, EFI_INPUT_KEY *Key);

// A NUL-terminated UCS-2 string as UTF-8; a surrogate (no character of
// UCS-2) becomes U+FFFD. At most MaxCharacters are read.
std::string Utf8FromUcs2(const CHAR16 *String, size_t MaxCharacters);

} // namespace emu::standins
