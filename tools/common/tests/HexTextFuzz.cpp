// libFuzzer target: hexadecimal byte pairs read from any text. What the
// reader accepts must be written back as the text it came from (folded to
// the writer's case), so that it takes no sign, space or prefix as part of
// a number.
#include <cctype>
#include <cstdlib>
#include <string>

#include "tools/common/Hex.h"

namespace {

std::string Folded(std::string Text, int (*Fold)(int)) {
  for (char &C : Text)
    C = (char)Fold((unsigned char)C);
  return Text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  std::string Text((const char *)Data, Size);
  std::vector<uint8_t> Bytes;
  if (host::ParseHexBytes(Text, &Bytes) &&
      host::HexBytes(Bytes.data(), Bytes.size()) != Folded(Text, tolower))
    abort();
  return 0;
}
