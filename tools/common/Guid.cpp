// GUIDs in registry form, written and read.
#include "tools/common/Guid.h"

#include <cstdio>
#include <vector>

#include "tools/common/Hex.h"

namespace host {

std::string GuidText(const EFI_GUID &Guid) {
  char Text[40];
  std::snprintf(Text, sizeof Text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                (unsigned)Guid.Data1, Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1],
                Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5], Guid.Data4[6],
                Guid.Data4[7]);
  return Text;
}

bool ParseGuid(std::string_view Text, EFI_GUID *Guid) {
  constexpr std::string_view kShape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  if (Text.size() != kShape.size())
    return false;
  // The hyphens are checked by position, so that a hyphen where a digit
  // belongs is refused, not read as a sign of the field after it.
  std::string Digits;
  for (size_t I = 0; I < Text.size(); ++I) {
    if ((kShape[I] == '-') != (Text[I] == '-'))
      return false;
    if (kShape[I] != '-')
      Digits += Text[I];
  }
  std::vector<uint8_t> B;
  if (!ParseHexBytes(Digits, &B))
    return false;
  // The first three fields are numbers, written most significant digit
  // first; the last eight bytes are stored as they are written.
  Guid->Data1 = (uint32_t)B[0] << 24 | (uint32_t)B[1] << 16 | (uint32_t)B[2] << 8 | B[3];
  Guid->Data2 = (uint16_t)(B[4] << 8 | B[5]);
  Guid->Data3 = (uint16_t)(B[6] << 8 | B[7]);
  for (int I = 0; I < 8; ++I)
    Guid->Data4[I] = B[8 + I];
  return true;
}

} // namespace host
