// Text from outside (board files, command-line values, paths) as it may be
// checked and shown in a message.
//
//   if (size_t Bad = FindBadByte(Line); Bad != Line.size()) ...;
//   Error = "cannot read '" + host::Printable(Path) + "'";
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace host {

// The length of the well-formed UTF-8 sequence at Text[Pos] (1 for ASCII),
// or 0 when the bytes there are not one (a stray continuation byte, a
// truncated, overlong or surrogate sequence, or a value above U+10FFFF).
size_t Utf8SequenceLength(std::string_view Text, size_t Pos);

// The first byte of Text that does not belong in a line of text: a control
// byte other than tab (NUL included), DEL, or a byte outside a well-formed
// UTF-8 sequence. Text.size() when there is none.
size_t FindBadByte(std::string_view Text);

// Text as it may be shown in a message: printable ASCII and well-formed
// UTF-8 as they are, anything else (control bytes, NUL, stray bytes) as
// \xHH, and at most MaxBytes of the input (then "..."), so that a message
// never carries raw binary to a terminal and is never cut short by a zero
// byte.
std::string Printable(std::string_view Text, size_t MaxBytes = 120);

} // namespace host
