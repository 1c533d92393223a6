// The Tiano encoder: LZ77 over a sliding window, each block's literals,
// match lengths and match positions coded with Huffman codes of at most 16
// bits, written most significant bit first behind the 8-byte size header
// (the format: TianoFormat.h). Version 1 (TIANO_VERSION_STANDARD) is the
// standard algorithm (8 KiB window, 4-bit position-set count), version 2
// (TIANO_VERSION_TIANO) the Tiano form (512 KiB window, 5-bit count).
//
//   std::vector<uint8_t> Stream = tiano::Encode(Data.data(), Data.size(), TIANO_VERSION_TIANO);
//
// A standard stream is made so that decoding it as the Tiano form fails:
// the standard decompression protocol tries that form first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "TianoFormat.h"

namespace tiano {

// How a stream is laid out; the defaults are what Encode uses.
struct EncodeOptions {
  uint32_t Version = TIANO_VERSION_TIANO;
  // Codes per block, at most TIANO_MAX_BLOCK_CODES.
  uint32_t MaxBlockCodes = TIANO_MAX_BLOCK_CODES;
  // The position symbol a block without matches names in its one-symbol
  // position set.
  uint32_t UnusedPositionSymbol = 0;
  // Zero lengths written behind the last used position symbol (the count
  // grows by as many, up to the set's size).
  uint32_t PositionCountExtra = 0;
  // A block whose matches all use one position symbol codes it in one bit
  // beside an unused partner, instead of in the one-symbol form.
  bool PairSinglePosition = false;
};

// The stream (header included), or an empty vector when Version is not 1
// or 2 or the data is larger than 4 GiB - 1. For version 1 a layout whose
// Tiano-form decode would succeed is replaced by another one (other block
// splits, position-set counts and unused symbols); empty when none fails.
std::vector<uint8_t> Encode(const uint8_t *Data, size_t Size, uint32_t Version);

// One layout exactly as asked (no check against the other form).
std::vector<uint8_t> EncodeWith(const uint8_t *Data, size_t Size, const EncodeOptions &Options);

// Where a block of a stream lies, for tests that read the stream in the
// other form.
struct BlockLayout {
  size_t PositionSetBit; // where its position set starts, in bits of the bit stream
  bool CodesMatches;     // any of its codes is a match
};

// As EncodeWith (the same stream), and *Blocks lists its blocks.
std::vector<uint8_t> EncodeWith(const uint8_t *Data, size_t Size, const EncodeOptions &Options,
                                std::vector<BlockLayout> *Blocks);

// Writes bits most significant first, as the decoder reads them.
class BitWriter {
public:
  void Put(uint32_t Value, uint32_t Count); // the low Count bits of Value, Count <= 32
  size_t Bits() const { return Bits_; }
  std::vector<uint8_t> Bytes() const; // the last byte padded with zeros

private:
  std::vector<uint8_t> Bytes_;
  size_t Bits_ = 0;
};

// Huffman code lengths for Frequencies (0: unused), none above MaxLength;
// the code is complete when two or more symbols are used.
std::vector<uint8_t> CodeLengths(const std::vector<uint32_t> &Frequencies, uint32_t MaxLength);

} // namespace tiano
