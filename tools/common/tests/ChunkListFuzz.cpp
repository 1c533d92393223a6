// libFuzzer target: the chunk-list parser on any bytes, as they come and
// with the list's own digest made right (so that mutations reach the
// fields behind it). An accepted list must describe chunks that lie end
// to end and sum to the image size, inside a list that fits the buffer.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/common/ChunkListCodec.h"

namespace {

using namespace host;

void ParseAndCheck(const uint8_t *Data, size_t Size) {
  ParsedChunkList List;
  std::string Why;
  if (!ParseChunkList(Data, Size, &List, &Why))
    return;
  if (List.ListLength > Size)
    abort();
  uint64_t Offset = 0;
  for (const ChunkListChunk &C : List.Chunks) {
    if (C.Offset != Offset || C.Size == 0)
      abort();
    Offset += C.Size;
  }
  if (Offset != List.ImageSize)
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  ParseAndCheck(Data, Size);
  if (Size >= kChunkListHeaderSize) {
    uint64_t At;
    memcpy(&At, Data + CHUNK_LIST_DIGEST_OFFSET_FIELD, sizeof At);
    if (At <= Size && Size - At >= kChunkDigestSize) {
      std::vector<uint8_t> Sealed(Data, Data + Size);
      ChunkDigest D = Sha256(Sealed.data(), At);
      memcpy(Sealed.data() + At, D.data(), D.size());
      ParseAndCheck(Sealed.data(), Sealed.size());
    }
  }
  return 0;
}
