// Reading and writing the chunk list (its layout: include/ChunkList.h) on
// the host: the board's chunk manager parses the lists it is handed, the
// recovery-folder tool builds them.
//
//   std::vector<uint8_t> List = host::BuildChunkList(Payload, host::kDefaultChunkSize);
//   host::ParsedChunkList Parsed;
//   std::string Why;
//   if (!host::ParseChunkList(List.data(), List.size(), &Parsed, &Why)) ...
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ChunkList.h"

namespace host {

constexpr uint32_t kChunkListHeaderSize = CHUNK_LIST_HEADER_END;
constexpr uint32_t kChunkDigestSize = CHUNK_LIST_DIGEST_SIZE;
// The chunk size the recovery-folder tool cuts an image into unless asked.
constexpr uint32_t kDefaultChunkSize = 1u << 20;

using ChunkDigest = std::array<uint8_t, kChunkDigestSize>;

struct ChunkListChunk {
  uint64_t Offset; // in the image
  uint32_t Size;
  ChunkDigest Digest;
};

struct ParsedChunkList {
  uint64_t ListLength = 0;
  uint64_t ImageSize = 0;
  std::vector<ChunkListChunk> Chunks;
};

ChunkDigest Sha256(const uint8_t *Data, size_t Size);

// The reason ParseChunkList gives when only the list's digest is wrong.
constexpr const char kChunkListDigestMismatch[] = "list digest does not match";

// Parses the list in Buffer: the first ListLength bytes, which must lie
// within Size. False with a reason when any field breaks the layout or the
// list's digest does not match.
bool ParseChunkList(const uint8_t *Buffer, size_t Size, ParsedChunkList *Out, std::string *Error);

// The list of Payload cut into chunks of ChunkSize bytes (the last may be
// shorter; an empty payload has no chunks).
std::vector<uint8_t> BuildChunkList(const std::vector<uint8_t> &Payload, uint32_t ChunkSize);

} // namespace host
