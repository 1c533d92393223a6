// The chunk list's parser, which takes the bytes as outside input, and the
// builder the recovery-folder tool uses.
#include "tools/common/ChunkListCodec.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace host {

namespace {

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
  CHUNK_LIST_HEADER Header;
  memcpy(&Header, Buffer, sizeof Header);
  if (Header.Magic != CHUNK_LIST_MAGIC)
    return Fail(Error, "not a chunk list (magic)");
  uint64_t Length = Header.ListLength;
  uint32_t Count = Header.ChunkCount;
  uint64_t Table = Header.ChunkTableOffset;
  uint64_t DigestAt = Header.DigestOffset;
  // Every later check measures against Length: it must lie in the buffer.
  if (Length > Size || Length < kChunkListHeaderSize)
    return Fail(Error, "list length outside the buffer");
  if (Header.HeaderSize < kChunkListHeaderSize || Header.HeaderSize > Length)
    return Fail(Error, "bad header size");
  // The table: after the header, and Count entries of it inside the list
  // (the count times the entry size cannot wrap 64 bits).
  if (Table < Header.HeaderSize || Table > Length ||
      (uint64_t)Count * CHUNK_LIST_ENTRY_SIZE > Length - Table)
    return Fail(Error, "chunk table outside the list");
  uint64_t TableEnd = Table + (uint64_t)Count * CHUNK_LIST_ENTRY_SIZE;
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
    CHUNK_LIST_ENTRY Entry;
    memcpy(&Entry, Buffer + Table + (uint64_t)I * CHUNK_LIST_ENTRY_SIZE, sizeof Entry);
    ChunkListChunk C;
    C.Offset = Parsed.ImageSize;
    C.Size = Entry.ChunkSize;
    if (C.Size == 0)
      return Fail(Error, "empty chunk");
    memcpy(C.Digest.data(), Entry.Digest, kChunkDigestSize);
    // Sizes are 32 bits and the count too: the sum fits 64 bits.
    Parsed.ImageSize += C.Size;
    Parsed.Chunks.push_back(C);
  }
  *Out = std::move(Parsed);
  return true;
}

std::vector<uint8_t> BuildChunkList(const std::vector<uint8_t> &Payload, uint32_t ChunkSize) {
  uint64_t Count = ChunkSize == 0 ? 0 : (Payload.size() + ChunkSize - 1) / ChunkSize;
  CHUNK_LIST_HEADER Header = {};
  Header.Magic = CHUNK_LIST_MAGIC;
  Header.HeaderSize = kChunkListHeaderSize;
  Header.ChunkCount = (uint32_t)Count;
  Header.ChunkTableOffset = kChunkListHeaderSize;
  Header.DigestOffset = Header.ChunkTableOffset + Count * CHUNK_LIST_ENTRY_SIZE;
  Header.ListLength = Header.DigestOffset + kChunkDigestSize;
  std::vector<uint8_t> Out(Header.ListLength, 0);
  memcpy(Out.data(), &Header, sizeof Header);
  for (uint64_t I = 0; I < Count; ++I) {
    uint64_t Offset = I * ChunkSize;
    CHUNK_LIST_ENTRY Entry;
    Entry.ChunkSize = (uint32_t)std::min<uint64_t>(ChunkSize, Payload.size() - Offset);
    ChunkDigest D = Sha256(Payload.data() + Offset, Entry.ChunkSize);
    memcpy(Entry.Digest, D.data(), kChunkDigestSize);
    memcpy(Out.data() + Header.ChunkTableOffset + I * CHUNK_LIST_ENTRY_SIZE, &Entry, sizeof Entry);
  }
  ChunkDigest D = Sha256(Out.data(), Header.DigestOffset);
  memcpy(Out.data() + Header.DigestOffset, D.data(), kChunkDigestSize);
  return Out;
}

} // namespace host
