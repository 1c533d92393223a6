// libFuzzer target: any bytes as a Tiano stream, through the decompression
// protocol (its size checks, then both forms) and through each form alone,
// into a destination of exactly the announced size.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/TianoDecode.h"

namespace {

void Check(bool Condition) {
  if (!Condition)
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  EFI_DECOMPRESS_PROTOCOL *P = &gTianoDecompress;
  UINT32 Destination, ScratchSize;
  if (Size > 0xFFFFFFFF ||
      P->GetInfo(P, Data, (UINT32)Size, &Destination, &ScratchSize) != EFI_SUCCESS ||
      Destination > (1u << 16))
    return 0;
  Check(ScratchSize == TIANO_SCRATCH_SIZE);
  // Exactly sized, so that the sanitizer sees any byte past either.
  std::vector<uint8_t> Out(Destination == 0 ? 1 : Destination);
  std::vector<uint8_t> Scratch(ScratchSize);
  P->Decompress(P, Data, (UINT32)Size, Out.data(), Destination, Scratch.data(), ScratchSize);
  DecodeCompressedStream(Data, Out.data(), Scratch.data(), TIANO_VERSION_STANDARD);
  DecodeCompressedStream(Data, Out.data(), Scratch.data(), TIANO_VERSION_TIANO);
  return 0;
}
