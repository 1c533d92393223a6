// libFuzzer target: board-file text and single option values on any bytes.
// Whatever the input, parsing ends with a result and a message, never a
// crash; an accepted board holds only what the keys allow, and a message
// carries no raw control byte. The number syntax is fed the same bytes.
#include <cstdlib>
#include <string>
#include <string_view>

#include "emu/board/Board.h"
#include "emu/devices/Flash.h"
#include "tools/common/Numbers.h"

namespace {

void CheckMessage(const std::string &Error) {
  for (unsigned char C : Error)
    if (C < 0x20 || C == 0x7F)
      abort();
}

void CheckBoard(const emu::Board &B) {
  if (B.RamBase % emu::kBoardPageSize != 0 || B.RamSize % emu::kBoardPageSize != 0 ||
      B.RamSize == 0 || B.RamSize > emu::kRamLimit - B.RamBase ||
      B.RomInfoText.size() > emu::kRomInfoTextMax)
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  std::string_view Text((const char *)Data, Size);
  emu::Board B;
  std::string Error;
  if (emu::ParseBoard(Text, "fuzz.board", &B, &Error))
    CheckBoard(B);
  else
    CheckMessage(Error);

  // As an option gives it: the first line names the key, the rest is the value.
  size_t End = Text.find('\n');
  if (End != std::string_view::npos) {
    emu::Board One;
    if (emu::ApplyBoardKey(&One, std::string(Text.substr(0, End)),
                           std::string(Text.substr(End + 1)), "--fuzz", &Error))
      CheckBoard(One);
    else
      CheckMessage(Error);
  }

  uint64_t Value;
  static const host::NumberKind kKinds[] = {host::NumberKind::Plain, host::NumberKind::Size,
                                            host::NumberKind::Rate, host::NumberKind::Duration};
  if (!host::ParseNumber(std::string(Text), kKinds[Size % 4], &Value, &Error))
    CheckMessage(Error);
  return 0;
}
