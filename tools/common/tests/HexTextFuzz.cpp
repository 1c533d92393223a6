// libFuzzer target: hexadecimal byte pairs and GUIDs read from any text.
// What a reader accepts must be written back as the text it came from
// (folded to the writer's case), so that neither reader takes a sign, a
// space or a prefix as part of a number.
#include <cctype>
#include <cstdlib>
#include <string>

#include "tools/common/Guid.h"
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
  EFI_GUID Guid;
  if (host::ParseGuid(Text, &Guid) && host::GuidText(Guid) != Folded(Text, toupper))
    abort();
  return 0;
}
