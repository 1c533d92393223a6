// The Tiano compressed stream, as the core's decoder reads it and
// tiano-encode writes it: LZ77 codes under static Huffman codes per block,
// in two forms that differ only in one field's width.
//
// Layout: TIANO_STREAM_HEADER, then CompressedSize bytes of bit stream,
// read most significant bit first, made of blocks. Each block:
//
//   TIANO_BLOCK_SIZE_BITS     how many literal/length codes the block holds
//   the code-length set       its count (TIANO_CODE_LENGTH_COUNT_BITS), then
//                             its lengths, as a small set's
//   the literal/length set    its count (TIANO_LITERAL_LENGTH_COUNT_BITS),
//                             then its lengths coded with the code-length set
//   the position set          its count (TIANO_POSITION_COUNT_BITS_STANDARD or
//                             _TIANO by the form), then its lengths, as a
//                             small set's
//   the codes                 a literal/length code each; a match's code is
//                             followed by its position code and extra bits
//
// A count of 0 is a set of one symbol: the symbol follows in a field as
// wide as the count, and its codes take no bits. Codes of one length are
// given out in increasing symbol order, shorter lengths first.
//
//   TIANO_STREAM_HEADER Header;
//   CopyMem(&Header, Source, sizeof Header);  // after checking Size >= TIANO_HEADER_SIZE
#pragma once
#include "uefi/UefiBaseType.h"

typedef struct {
  UINT32 CompressedSize; // of the bit stream behind the header
  UINT32 DecompressedSize;
} TIANO_STREAM_HEADER;

#define TIANO_HEADER_SIZE 8U
static_assert(sizeof(TIANO_STREAM_HEADER) == TIANO_HEADER_SIZE);
static_assert(OFFSET_OF(TIANO_STREAM_HEADER, DecompressedSize) == 4);

// The two forms: the standard algorithm (a 4-bit position-set count) and
// the Tiano form (5 bits). Nothing in a stream says which one it is.
#define TIANO_VERSION_STANDARD 1U
#define TIANO_VERSION_TIANO 2U
#define TIANO_POSITION_COUNT_BITS_STANDARD 4U
#define TIANO_POSITION_COUNT_BITS_TIANO 5U

// The window a match reaches back into: 8 KiB in the standard form, 512
// KiB in the Tiano form. A match's position is its distance - 1; position
// 0 and 1 are symbols of their own, any other position p the symbol of
// its bit length (its bits below the top one follow the code). A window
// of 2^bits bytes thus takes bits + 1 position symbols, which the form's
// position-set count can name.
#define TIANO_WINDOW_BITS_STANDARD 13U
#define TIANO_WINDOW_BITS_TIANO 19U
#define TIANO_POSITION_SYMBOLS_STANDARD (TIANO_WINDOW_BITS_STANDARD + 1U)
#define TIANO_POSITION_SYMBOLS_TIANO (TIANO_WINDOW_BITS_TIANO + 1U)
static_assert(TIANO_POSITION_SYMBOLS_STANDARD < (1U << TIANO_POSITION_COUNT_BITS_STANDARD));
static_assert(TIANO_POSITION_SYMBOLS_TIANO < (1U << TIANO_POSITION_COUNT_BITS_TIANO));

#define TIANO_BLOCK_SIZE_BITS 16U
// The most codes one block holds: its count is that field.
#define TIANO_MAX_BLOCK_CODES ((1U << TIANO_BLOCK_SIZE_BITS) - 1U)
// No code is longer.
#define TIANO_MAX_CODE_LENGTH 16U

// ---- Small sets (the code-length set and the position set) -------------------------

#define TIANO_CODE_LENGTH_SYMBOLS 19U
#define TIANO_CODE_LENGTH_COUNT_BITS 5U
// A length of 0-6 takes 3 bits; from 7 on it is 111, then a 1 bit for
// each step beyond 7 and a closing 0: Length - 3 bits in all.
#define TIANO_SHORT_LENGTH_BITS 3U
#define TIANO_UNARY_LENGTH 7U
#define TIANO_UNARY_LENGTH_BITS(Length) ((Length)-3U)
// The code-length set's third length is followed by a 2-bit count of
// zero lengths.
#define TIANO_CODE_LENGTH_ZERO_RUN_AFTER 3U
#define TIANO_CODE_LENGTH_ZERO_RUN_BITS 2U

// ---- The literal/length set ------------------------------------------------------

// Codes below TIANO_FIRST_MATCH_CODE are bytes; code c from there on is a
// match of c - TIANO_MATCH_CODE_BIAS bytes, 3 to 256.
#define TIANO_LITERAL_LENGTH_SYMBOLS 510U
#define TIANO_LITERAL_LENGTH_COUNT_BITS 9U
#define TIANO_FIRST_MATCH_CODE 256U
#define TIANO_MIN_MATCH 3U
#define TIANO_MAX_MATCH 256U
#define TIANO_MATCH_CODE_BIAS (TIANO_FIRST_MATCH_CODE - TIANO_MIN_MATCH)
static_assert(TIANO_LITERAL_LENGTH_SYMBOLS - TIANO_MATCH_CODE_BIAS - 1 == TIANO_MAX_MATCH);

// Its lengths as symbols of the code-length set: one zero length; a run
// of zeros, its length past the run's least in a count of the run's bits
// behind the symbol; a symbol above the long run's is the length
// symbol - TIANO_LONG_ZERO_RUN_SYMBOL.
#define TIANO_ZERO_LENGTH_SYMBOL 0U
#define TIANO_SHORT_ZERO_RUN_SYMBOL 1U
#define TIANO_SHORT_ZERO_RUN_MIN 3U
#define TIANO_SHORT_ZERO_RUN_BITS 4U
#define TIANO_LONG_ZERO_RUN_SYMBOL 2U
#define TIANO_LONG_ZERO_RUN_MIN 20U
#define TIANO_LONG_ZERO_RUN_BITS 9U
