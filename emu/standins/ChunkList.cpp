// The chunk-list format: its parser, which takes the bytes as outside
// input, and the builder the recovery-folder tool uses.
#include "emu/standins/ChunkList.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "emu/standins/LittleEndian.h"

namespace emu::standins {

namespace {

constexpr size_t kLengthField = 0x08, kCountField = 0x10, kTableField = 0x14, kDigestField = 0x1C;

void Put32(std::vector<uint8_t> &Out, size_t At, uint32_t V) {
  memcpy(Out.data() + At, &V, sizeof V);
}
void Put64(std::vector<uint8_t> &Out, size_t At, uint64_t V) {
  memcpy(Out.data() + At, &V, sizeof V);
}

bool Fail(std::string *Error, const char *Why) {
  *Error = Why;
  return false;
}

} // namespace

ChunkDigest Sha256(const uint8_t *Data, size_t Size) {
  ChunkDigest D;
  SHA256(Data, Size, D.data());
  return D;
}

bool ParseChunkList(const uint8_t *Buffer, size_t Size, ParsedChunkList *Out, std::string *Error) {
  if (Buffer == nullptr || Size < kChunkListHeaderSize)
    return Fail(Error, "shorter than its header");
  if (LoadLe32(Buffer) != kChunkListMagic)
    return Fail(Error, "not a chunk list (magic)");
  uint32_t HeaderSize = LoadLe32(Buffer + 4);
  uint64_t Length = LoadLe64(Buffer + kLengthField);
  uint32_t Count = LoadLe32(Buffer + kCountField);
  uint64_t Table = LoadLe64(Buffer + kTableField);
  uint64_t DigestAt = LoadLe64(Buffer + kDigestField);
  // Every later check measures against Length: it must lie in the buffer.
  if (Length > Size || Length < kChunkListHeaderSize)
    return Fail(Error, "list length outside the buffer");
  if (HeaderSize < kChunkListHeaderSize || HeaderSize > Length)
    return Fail(Error, "bad header size");
  // The table: after the header, and Count entries of it inside the list
  // (the count times the entry size cannot wrap 64 bits).
  if (Table < HeaderSize || Table > Length || (uint64_t)Count * kChunkEntrySize > Length - Table)
    return Fail(Error, "chunk table outside the list");
  uint64_t TableEnd = Table + (uint64_t)Count * kChunkEntrySize;
  // The digest closes the list and covers everything before it.
  if (Length - kChunkDigestSize < TableEnd || DigestAt != Length - kChunkDigestSize)
    return Fail(Error, "digest not at the list's end");
  ChunkDigest Expected = Sha256(Buffer, DigestAt);
  if (memcmp(Expected.data(), Buffer + DigestAt, kChunkDigestSize) != 0)
    return Fail(Error, kChunkListDigestMismatch);

  ParsedChunkList Parsed;
  Parsed.ListLength = Length;
  Parsed.Chunks.reserve(Count);
  for (uint32_t I = 0; I < Count; ++I) {
    const uint8_t *Entry = Buffer + Table + (uint64_t)I * kChunkEntrySize;
    ChunkListChunk C;
    C.Offset = Parsed.ImageSize;
    C.Size = LoadLe32(Entry);
    if (C.Size == 0)
      return Fail(Error, "empty chunk");
    memcpy(C.Digest.data(), Entry + 4, kChunkDigestSize);
    // Sizes are 32 bits and the count too: the sum fits 64 bits.
    Parsed.ImageSize += C.Size;
    Parsed.Chunks.push_back(C);
  }
  *Out = std::move(Parsed);
  return true;
}

std::vector<uint8_t> BuildChunkList(const std::vector<uint8_t> &Payload, uint32_t ChunkSize) {
  uint64_t Count = ChunkSize == 0 ? 0 : (Payload.size() + ChunkSize - 1) / ChunkSize;
  uint64_t Table = kChunkListHeaderSize;
  uint64_t DigestAt = Table + Count * kChunkEntrySize;
  std::vector<uint8_t> Out(DigestAt + kChunkDigestSize, 0);
  Put32(Out, 0, kChunkListMagic);
  Put32(Out, 4, kChunkListHeaderSize);
  Put64(Out, kLengthField, Out.size());
  Put32(Out, kCountField, (uint32_t)Count);
  Put64(Out, kTableField, Table);
  Put64(Out, kDigestField, DigestAt);
  for (uint64_t I = 0; I < Count; ++I) {
    uint64_t Offset = I * ChunkSize;
    uint32_t Size = (uint32_t)std::min<uint64_t>(ChunkSize, Payload.size() - Offset);
    size_t Entry = Table + I * kChunkEntrySize;
    Put32(Out, Entry, Size);
    ChunkDigest D = Sha256(Payload.data() + Offset, Size);
    memcpy(Out.data() + Entry + 4, D.data(), kChunkDigestSize);
  }
  ChunkDigest D = Sha256(Out.data(), DigestAt);
  memcpy(Out.data() + DigestAt, D.data(), kChunkDigestSize);
  return Out;
}

} // namespace emu::standins
