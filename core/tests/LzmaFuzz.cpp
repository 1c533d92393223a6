// libFuzzer target: any bytes as an LZMA buffer, decoded through the
// wrapper into a destination of exactly the announced size, liblzma's
// state taken from the core's pool.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/LzmaDecode.h"
#include "core/tests/FuzzCore.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzcore::StartCore(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < LZMA_HEADER_SIZE || Size > (1u << 20))
    return 0;
  UINT32 Decoded = LzmaDecodedSize(Data);
  if (Decoded > (1u << 20))
    return 0;
  std::vector<uint8_t> Out(Decoded == 0 ? 1 : Decoded);
  std::vector<uint8_t> Scratch(LZMA_SCRATCH_SIZE);
  LzmaDecodeBuffer(Data, Size, Out.data(), Scratch.data());
  return 0;
}
