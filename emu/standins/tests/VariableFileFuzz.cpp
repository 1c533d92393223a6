// libFuzzer target: the variable-store file parser on any bytes, as they
// come and with their CRC made right (so that mutations reach the record
// rules behind the CRC check). A file it accepts must survive a write and
// a second read unchanged.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "emu/standins/VariableFile.h"
#include "lib/support/Crc32.h"

namespace {

using namespace emu::standins;

void ParseAndRoundTrip(const uint8_t *Data, size_t Size) {
  VariableFileContents First;
  std::string Error;
  if (!ParseVariableFile(Data, Size, &First, &Error))
    return;
  std::vector<uint8_t> Written = SerializeVariableFile(First);
  VariableFileContents Second;
  if (!ParseVariableFile(Written.data(), Written.size(), &Second, &Error))
    abort();
  if (Second.MonotonicHigh != First.MonotonicHigh ||
      Second.Variables.size() != First.Variables.size())
    abort();
  for (size_t I = 0; I < First.Variables.size(); ++I) {
    const StoredVariable &A = First.Variables[I], &B = Second.Variables[I];
    if (A.Name != B.Name || memcmp(&A.Guid, &B.Guid, sizeof A.Guid) != 0 ||
        A.Attributes != B.Attributes || A.Data != B.Data)
      abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  ParseAndRoundTrip(Data, Size);
  if (Size >= kVariableFileHeaderSize) {
    std::vector<uint8_t> Fixed(Data, Data + Size);
    memset(Fixed.data() + 24, 0, 4);
    uint32_t Crc = CalculateCrc32(Fixed.data(), Fixed.size());
    memcpy(Fixed.data() + 24, &Crc, 4);
    ParseAndRoundTrip(Fixed.data(), Fixed.size());
  }
  return 0;
}
