// The chunk list: how a recovery image is cut into chunks and how each
// chunk's SHA-256 is kept, so that a copy of the image can be checked chunk
// by chunk. The recovery-folder tool writes it, the board's chunk manager
// parses it, and the recovery driver reads the fields it needs itself.
//
// Layout (little-endian, no padding):
//
//   CHUNK_LIST_HEADER, 0x24 bytes: the magic "CKLS", the header's own size
//     (the chunk table may not start before it), the whole list's length
//     (digest included), the number of chunks, where the chunk table and
//     where the list's digest lie
//   ChunkCount CHUNK_LIST_ENTRY records at ChunkTableOffset: the chunk's
//     size (not 0), then its SHA-256
//   the SHA-256 of the list's first DigestOffset bytes, at DigestOffset,
//   which is ListLength - CHUNK_LIST_DIGEST_SIZE.
//
// The chunks follow each other in the image from offset 0; the image's
// size is the sum of their sizes. The first entry's digest begins
// CHUNK_LIST_FIRST_DIGEST_SKIP bytes into the table, and its first eight
// bytes name the image (the asset) to the recovery driver.
//
//   CHUNK_LIST_HEADER Header;
//   CopyMem(&Header, Buffer, sizeof Header);  // after checking Size >= CHUNK_LIST_HEADER_END
#pragma once
#include "uefi/UefiBaseType.h"

#define CHUNK_LIST_MAGIC 0x534C4B43u // "CKLS"
#define CHUNK_LIST_DIGEST_SIZE 32

#pragma pack(push, 1)
typedef struct {
  UINT32 Magic; // CHUNK_LIST_MAGIC
  UINT32 HeaderSize;
  UINT64 ListLength;
  UINT32 ChunkCount;
  UINT64 ChunkTableOffset;
  UINT64 DigestOffset;
} CHUNK_LIST_HEADER;

typedef struct {
  UINT32 ChunkSize;
  UINT8 Digest[CHUNK_LIST_DIGEST_SIZE]; // SHA-256 of the chunk
} CHUNK_LIST_ENTRY;
#pragma pack(pop)

// The header's fields by offset, for readers that take them one at a
// time from bytes they have checked.
#define CHUNK_LIST_HEADER_SIZE_FIELD 0x04
#define CHUNK_LIST_LENGTH_FIELD 0x08
#define CHUNK_LIST_COUNT_FIELD 0x10
#define CHUNK_LIST_TABLE_OFFSET_FIELD 0x14
#define CHUNK_LIST_DIGEST_OFFSET_FIELD 0x1C
#define CHUNK_LIST_HEADER_END 0x24
#define CHUNK_LIST_ENTRY_SIZE 36
#define CHUNK_LIST_FIRST_DIGEST_SKIP 4

static_assert(sizeof(CHUNK_LIST_HEADER) == CHUNK_LIST_HEADER_END);
static_assert(OFFSET_OF(CHUNK_LIST_HEADER, HeaderSize) == CHUNK_LIST_HEADER_SIZE_FIELD);
static_assert(OFFSET_OF(CHUNK_LIST_HEADER, ListLength) == CHUNK_LIST_LENGTH_FIELD);
static_assert(OFFSET_OF(CHUNK_LIST_HEADER, ChunkCount) == CHUNK_LIST_COUNT_FIELD);
static_assert(OFFSET_OF(CHUNK_LIST_HEADER, ChunkTableOffset) == CHUNK_LIST_TABLE_OFFSET_FIELD);
static_assert(OFFSET_OF(CHUNK_LIST_HEADER, DigestOffset) == CHUNK_LIST_DIGEST_OFFSET_FIELD);
static_assert(sizeof(CHUNK_LIST_ENTRY) == CHUNK_LIST_ENTRY_SIZE);
static_assert(OFFSET_OF(CHUNK_LIST_ENTRY, Digest) == CHUNK_LIST_FIRST_DIGEST_SKIP);
