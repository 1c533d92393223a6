// The chunk-list format of the board's chunk manager: how a recovery image
// is cut into chunks and how each chunk's SHA-256 is kept, so that a copy
// of the image can be checked chunk by chunk.
//
// Layout (little-endian, no padding):
//
//   header, 0x24 bytes:
//     0x00 Magic            UINT32, "CKLS"
//     0x04 HeaderSize       UINT32, 0x24 (the chunk table may not start before it)
//     0x08 ListLength       UINT64, bytes of the whole list, digest included
//     0x10 ChunkCount       UINT32
//     0x14 ChunkTableOffset UINT64
//     0x1C DigestOffset     UINT64
//   ChunkCount table entries at ChunkTableOffset, each 36 bytes:
//     ChunkSize UINT32 (not 0), then the SHA-256 of the chunk
//   the SHA-256 of the list's first DigestOffset bytes, at DigestOffset,
//   which is ListLength - 32.
//
// The chunks follow each other in the image from offset 0; the image's
// size is the sum of their sizes. The first entry's digest begins 4 bytes
// into the table, and its first 8 bytes name the image (the asset) to the
// recovery driver.
//
//   std::vector<uint8_t> List = BuildChunkList(Payload, kDefaultChunkSize);
//   ParsedChunkList Parsed;
//   std::string Why;
//   if (!ParseChunkList(List.data(), List.size(), &Parsed, &Why)) ...
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace emu::standins {

constexpr uint32_t kChunkListMagic = 0x534C4B43; // "CKLS"
constexpr uint32_t kChunkListHeaderSize = 0x24;
constexpr uint32_t kChunkEntrySize = 36;
constexpr uint32_t kChunkDigestSize = 32;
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

} // namespace emu::standins
