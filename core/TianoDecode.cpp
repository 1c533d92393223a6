// The Tiano bit-stream decoder. A stream is a run of blocks; each block
// header carries three sets of Huffman code lengths (the code-length set,
// which codes the literal/length lengths; the literal/length set; the
// position set), then as many literal/length codes as it announces. Codes
// below 256 are bytes; the others are matches of 3 to 256 bytes whose
// distance follows as a position code and its extra bits. Bits are read
// most significant first.
#include "core/TianoDecode.h"

#include "TianoFormat.h"
#include "lib/support/Memory.h"

namespace {

// The position set has at most as many symbols as the wider count can
// name; the stream says how many.
constexpr UINT32 kPositionSymbols = (1U << TIANO_POSITION_COUNT_BITS_TIANO) - 1;

// Direct lookup tables; longer codes continue in a tree.
constexpr UINT32 kLiteralTableBits = 12;
constexpr UINT32 kSmallTableBits = 8;
constexpr UINT32 kTreeNodes = 2 * TIANO_LITERAL_LENGTH_SYMBOLS - 1; // 1019
constexpr UINT16 kBadTable = 0xFFFF;
constexpr UINT8 kMaxPastEnd = 0xFF;

struct Scratch {
  const UINT8 *Source;
  UINT8 *Destination;
  UINT32 OutputCount;
  UINT32 InputCount;
  UINT16 BitsLeft; // in the sub-bit buffer
  UINT32 BitBuffer;
  UINT32 SubBitBuffer;
  UINT16 CodesLeft; // in the current block
  UINT32 CompressedLeft;
  UINT32 DecompressedSize;
  UINT16 BadTable;
  UINT16 Left[kTreeNodes];
  UINT16 Right[kTreeNodes];
  UINT8 LiteralLength[TIANO_LITERAL_LENGTH_SYMBOLS];
  UINT8 SmallLength[kPositionSymbols]; // the code-length set, then the position set
  UINT16 LiteralTable[1 << kLiteralTableBits];
  UINT16 SmallTable[1 << kSmallTableBits];
  UINT8 PositionCountBits; // 4 or 5
  // Zero bytes brought in behind the bit stream, counted up to 255 (far
  // more than the 5 bytes of look-ahead): the bits used are
  // 8 * (InputCount + PastEnd) - BitsLeft - 32 while it counts.
  UINT8 PastEnd;
  // Set once a block that codes no match names a position value other
  // than 0 (see TianoDecodeFacts).
  UINT8 StrayPositionValue;
};
static_assert(sizeof(Scratch) <= TIANO_SCRATCH_SIZE, "the scratch is part of the interface");

// Shifts N bits out of the bit buffer, bringing in the next bits of the
// stream; once CompressedSize bytes are used up, zero bits come in.
void RefillBitBuffer(Scratch *S, UINT32 N) {
  UINT64 Buffer = (UINT64)S->BitBuffer << N;
  while (N > S->BitsLeft) {
    N -= S->BitsLeft;
    Buffer |= (UINT64)S->SubBitBuffer << N;
    if (S->CompressedLeft > 0) {
      --S->CompressedLeft;
      S->SubBitBuffer = S->Source[S->InputCount++];
    } else {
      S->SubBitBuffer = 0;
      if (S->PastEnd < kMaxPastEnd)
        ++S->PastEnd;
    }
    S->BitsLeft = 8;
  }
  S->BitsLeft = (UINT16)(S->BitsLeft - N);
  Buffer |= S->SubBitBuffer >> S->BitsLeft;
  S->BitBuffer = (UINT32)Buffer;
}

UINT32 GetBits(Scratch *S, UINT32 N) {
  UINT32 Bits = (UINT32)((UINT64)S->BitBuffer >> (32 - N));
  RefillBitBuffer(S, N);
  return Bits;
}

// Canonical Huffman codes from their lengths: per length, in increasing
// symbol order, shorter lengths first. Codes up to TableBits long fill
// their range of Table; longer ones enter through their first TableBits
// bits and go on in the tree (nodes numbered from Symbols up).
UINT16 BuildDecodeTable(Scratch *S, UINT32 Symbols, const UINT8 *Lengths, UINT32 TableBits,
                        UINT16 *Table) {
  UINT16 Count[TIANO_MAX_CODE_LENGTH + 1] = {};
  for (UINT32 I = 0; I < Symbols; ++I) {
    if (Lengths[I] > TIANO_MAX_CODE_LENGTH)
      return kBadTable;
    ++Count[Lengths[I]];
  }
  // The code space must be filled exactly: 2^16 in 16-bit units wraps to
  // 0, as does a set without any code.
  UINT16 Start[TIANO_MAX_CODE_LENGTH + 2] = {};
  for (UINT32 Length = 1; Length <= TIANO_MAX_CODE_LENGTH; ++Length)
    Start[Length + 1] =
        (UINT16)(Start[Length] + (Count[Length] << (TIANO_MAX_CODE_LENGTH - Length)));
  if (Start[TIANO_MAX_CODE_LENGTH + 1] != 0)
    return kBadTable;

  UINT32 Shift = TIANO_MAX_CODE_LENGTH - TableBits;
  UINT32 Weight[TIANO_MAX_CODE_LENGTH + 1] = {};
  for (UINT32 Length = 1; Length <= TableBits; ++Length) {
    Start[Length] = (UINT16)(Start[Length] >> Shift);
    Weight[Length] = 1U << (TableBits - Length);
  }
  for (UINT32 Length = TableBits + 1; Length <= TIANO_MAX_CODE_LENGTH; ++Length)
    Weight[Length] = 1U << (TIANO_MAX_CODE_LENGTH - Length);

  // Entries that no short code fills lead into the tree: they start empty.
  UINT32 TableSize = 1U << TableBits;
  for (UINT32 Index = (UINT32)(Start[TableBits + 1] >> Shift); Index != 0 && Index < TableSize;
       ++Index)
    Table[Index] = 0;

  UINT32 Available = Symbols;
  UINT32 Mask = 1U << (15 - TableBits);
  for (UINT32 Symbol = 0; Symbol < Symbols; ++Symbol) {
    UINT32 Length = Lengths[Symbol];
    if (Length == 0)
      continue;
    UINT32 NextCode = Start[Length] + Weight[Length];
    if (Length <= TableBits) {
      if (Start[Length] >= NextCode || NextCode > TableSize)
        return kBadTable;
      for (UINT32 Index = Start[Length]; Index < NextCode; ++Index)
        Table[Index] = (UINT16)Symbol;
    } else {
      UINT32 Code = Start[Length];
      UINT16 *Pointer = &Table[Code >> Shift];
      for (UINT32 Step = Length - TableBits; Step != 0; --Step) {
        if (*Pointer == 0 && Available < kTreeNodes) {
          S->Left[Available] = S->Right[Available] = 0;
          *Pointer = (UINT16)Available++;
        }
        if (*Pointer < kTreeNodes)
          Pointer = (Code & Mask) != 0 ? &S->Right[*Pointer] : &S->Left[*Pointer];
        Code <<= 1;
      }
      *Pointer = (UINT16)Symbol;
    }
    Start[Length] = (UINT16)NextCode;
  }
  return 0;
}

// One symbol of a set: the top TableBits bits index the table; a node
// number (Symbols or above) continues bit by bit in the tree. A walk
// longer than any code of at most 16 bits needs is a bad table (a stale or
// made-up node could otherwise lead round in a cycle).
BOOLEAN LookUpSymbol(Scratch *S, const UINT16 *Table, UINT32 TableBits, UINT32 Symbols,
                     const UINT8 *Lengths, UINT32 *Symbol) {
  UINT32 Value = Table[S->BitBuffer >> (32 - TableBits)];
  UINT32 Mask = 1U << (31 - TableBits);
  for (UINT32 Steps = 0; Value >= Symbols; ++Steps) {
    if (Steps == TIANO_MAX_CODE_LENGTH - TableBits || Value >= kTreeNodes)
      return FALSE;
    Value = (S->BitBuffer & Mask) != 0 ? S->Right[Value] : S->Left[Value];
    Mask >>= 1;
  }
  RefillBitBuffer(S, Lengths[Value]);
  *Symbol = Value;
  return TRUE;
}

// The lengths of the code-length set or the position set, and their table.
// *Only is the one symbol of a set in the one-symbol form, else Symbols.
UINT16 ReadCodeLengthTable(Scratch *S, UINT32 Symbols, UINT32 CountBits, UINT32 ZeroRunAfter,
                           UINT32 *Only) {
  *Only = Symbols;
  UINT32 Count = GetBits(S, CountBits);
  if (Count == 0) {
    // One symbol, coded in no bits: every table entry is that symbol. A
    // value outside the set would be taken for a tree node.
    *Only = GetBits(S, CountBits);
    if (*Only >= Symbols)
      return kBadTable;
    for (UINT32 I = 0; I < (1U << kSmallTableBits); ++I)
      S->SmallTable[I] = (UINT16)*Only;
    for (UINT32 I = 0; I < Symbols; ++I)
      S->SmallLength[I] = 0;
    return 0;
  }
  UINT32 Index = 0;
  while (Index < Count && Index < kPositionSymbols) {
    UINT32 Length = S->BitBuffer >> (32 - TIANO_SHORT_LENGTH_BITS);
    if (Length == TIANO_UNARY_LENGTH) {
      for (UINT32 Mask = 1U << (31 - TIANO_SHORT_LENGTH_BITS); (S->BitBuffer & Mask) != 0;
           Mask >>= 1)
        ++Length;
    }
    RefillBitBuffer(S, Length < TIANO_UNARY_LENGTH ? TIANO_SHORT_LENGTH_BITS
                                                   : TIANO_UNARY_LENGTH_BITS(Length));
    S->SmallLength[Index++] = (UINT8)(Length > 0xFF ? 0xFF : Length);
    if (Index == ZeroRunAfter) {
      for (UINT32 Zeros = GetBits(S, TIANO_CODE_LENGTH_ZERO_RUN_BITS);
           Zeros > 0 && Index < kPositionSymbols; --Zeros)
        S->SmallLength[Index++] = 0;
    }
  }
  while (Index < Symbols)
    S->SmallLength[Index++] = 0;
  return BuildDecodeTable(S, Symbols, S->SmallLength, kSmallTableBits, S->SmallTable);
}

// The literal/length lengths, coded with the code-length set: 0 is one
// zero length, 1 and 2 are runs of zeros (4 and 9 bits of count), and s
// above them is the length s - 2. *CodesMatches tells whether any code of
// the set is a match.
UINT16 ReadLiteralLengthTable(Scratch *S, BOOLEAN *CodesMatches) {
  *CodesMatches = FALSE;
  UINT32 Count = GetBits(S, TIANO_LITERAL_LENGTH_COUNT_BITS);
  if (Count == 0) {
    UINT32 Only = GetBits(S, TIANO_LITERAL_LENGTH_COUNT_BITS);
    if (Only >= TIANO_LITERAL_LENGTH_SYMBOLS)
      return kBadTable;
    for (UINT32 I = 0; I < TIANO_LITERAL_LENGTH_SYMBOLS; ++I)
      S->LiteralLength[I] = 0;
    for (UINT32 I = 0; I < (1U << kLiteralTableBits); ++I)
      S->LiteralTable[I] = (UINT16)Only;
    *CodesMatches = Only >= TIANO_FIRST_MATCH_CODE ? TRUE : FALSE;
    return 0;
  }
  UINT32 Index = 0;
  while (Index < Count && Index < TIANO_LITERAL_LENGTH_SYMBOLS) {
    UINT32 Symbol;
    if (!LookUpSymbol(S, S->SmallTable, kSmallTableBits, TIANO_CODE_LENGTH_SYMBOLS, S->SmallLength,
                      &Symbol))
      return kBadTable;
    if (Symbol <= TIANO_LONG_ZERO_RUN_SYMBOL) {
      UINT32 Zeros = Symbol == TIANO_ZERO_LENGTH_SYMBOL ? 1
                     : Symbol == TIANO_SHORT_ZERO_RUN_SYMBOL
                         ? GetBits(S, TIANO_SHORT_ZERO_RUN_BITS) + TIANO_SHORT_ZERO_RUN_MIN
                         : GetBits(S, TIANO_LONG_ZERO_RUN_BITS) + TIANO_LONG_ZERO_RUN_MIN;
      for (; Zeros > 0 && Index < TIANO_LITERAL_LENGTH_SYMBOLS; --Zeros)
        S->LiteralLength[Index++] = 0;
    } else {
      S->LiteralLength[Index++] = (UINT8)(Symbol - TIANO_LONG_ZERO_RUN_SYMBOL);
    }
  }
  while (Index < TIANO_LITERAL_LENGTH_SYMBOLS)
    S->LiteralLength[Index++] = 0;
  for (UINT32 Match = TIANO_FIRST_MATCH_CODE;
       Match < TIANO_LITERAL_LENGTH_SYMBOLS && !*CodesMatches; ++Match)
    *CodesMatches = S->LiteralLength[Match] != 0 ? TRUE : FALSE;
  // A set whose table cannot be built must stop the decode: the table
  // would still hold the previous block's codes.
  return BuildDecodeTable(S, TIANO_LITERAL_LENGTH_SYMBOLS, S->LiteralLength, kLiteralTableBits,
                          S->LiteralTable);
}

// A block header: its code count and its three sets.
BOOLEAN ReadBlockHeader(Scratch *S) {
  S->CodesLeft = (UINT16)GetBits(S, TIANO_BLOCK_SIZE_BITS);
  UINT32 Only;
  BOOLEAN CodesMatches;
  if (ReadCodeLengthTable(S, TIANO_CODE_LENGTH_SYMBOLS, TIANO_CODE_LENGTH_COUNT_BITS,
                          TIANO_CODE_LENGTH_ZERO_RUN_AFTER, &Only) != 0 ||
      ReadLiteralLengthTable(S, &CodesMatches) != 0 ||
      ReadCodeLengthTable(S, kPositionSymbols, S->PositionCountBits, 0, &Only) != 0)
    return FALSE;
  // A block without matches still carries a position set, in the
  // one-symbol form, and an encoder names 0 there. Read in the other form,
  // that value is shifted by the count's width: the standard form takes
  // in the last bit of the Tiano form's count, the Tiano form the first
  // two bits of the codes behind the standard form's value.
  if (!CodesMatches && Only != 0 && Only < kPositionSymbols)
    S->StrayPositionValue = 1;
  return TRUE;
}

// One literal/length code; a block header first when the block is used up.
BOOLEAN DecodeCharCode(Scratch *S, UINT32 *Code) {
  if (S->CodesLeft == 0 && !ReadBlockHeader(S))
    return FALSE;
  --S->CodesLeft;
  return LookUpSymbol(S, S->LiteralTable, kLiteralTableBits, TIANO_LITERAL_LENGTH_SYMBOLS,
                      S->LiteralLength, Code);
}

// A match's distance minus one: position code p is the value itself for
// p <= 1, else 2^(p-1) plus p - 1 more bits.
BOOLEAN DecodePosition(Scratch *S, UINT32 *Position) {
  UINT32 Code;
  if (!LookUpSymbol(S, S->SmallTable, kSmallTableBits, kPositionSymbols, S->SmallLength, &Code))
    return FALSE;
  *Position = Code <= 1 ? Code : (1U << (Code - 1)) + GetBits(S, Code - 1);
  return TRUE;
}

} // namespace

EFI_STATUS DecodeStreamFacts(const VOID *Source, VOID *Destination, VOID *ScratchBuffer,
                             UINT32 Version, TianoDecodeFacts *Facts) {
  const UINT8 *Bytes = (const UINT8 *)Source;
  UINT32 CompressedSize = ReadUnaligned32(Bytes + OFFSET_OF(TIANO_STREAM_HEADER, CompressedSize));
  UINT32 DecompressedSize =
      ReadUnaligned32(Bytes + OFFSET_OF(TIANO_STREAM_HEADER, DecompressedSize));
  Facts->Exact = TRUE;
  Facts->StrayPositionValue = FALSE;
  if (DecompressedSize == 0)
    return EFI_SUCCESS;

  Scratch *S = (Scratch *)ScratchBuffer;
  ZeroMem(S, TIANO_SCRATCH_SIZE);
  S->Source = Bytes + TIANO_HEADER_SIZE;
  S->Destination = (UINT8 *)Destination;
  S->CompressedLeft = CompressedSize;
  S->DecompressedSize = DecompressedSize;
  S->PositionCountBits = Version == TIANO_VERSION_STANDARD ? TIANO_POSITION_COUNT_BITS_STANDARD
                                                           : TIANO_POSITION_COUNT_BITS_TIANO;
  RefillBitBuffer(S, 32);

  // The output is never full here: the decode stops as soon as it is, so
  // that no code behind the last one is read.
  BOOLEAN Cut = FALSE;
  for (;;) {
    UINT32 Code;
    if (!DecodeCharCode(S, &Code)) {
      S->BadTable = kBadTable;
      break;
    }
    if (Code < TIANO_FIRST_MATCH_CODE) {
      S->Destination[S->OutputCount++] = (UINT8)Code;
      if (S->OutputCount >= DecompressedSize)
        break;
      continue;
    }
    UINT32 Length = Code - TIANO_MATCH_CODE_BIAS;
    UINT32 Position;
    if (!DecodePosition(S, &Position)) {
      S->BadTable = kBadTable;
      break;
    }
    // A match must lie wholly in what was written: a distance reaching
    // before the start of the output is invalid data.
    if ((UINT64)Position + 1 > S->OutputCount) {
      S->BadTable = kBadTable;
      break;
    }
    // Forward, byte by byte: a match may overlap what it writes. A
    // distance of one repeats the last byte (a run): a fill. The copy goes
    // through locals, or every byte written would make the compiler read
    // the scratch's fields again (a byte store may alias them).
    UINT32 Count = DecompressedSize - S->OutputCount;
    if (Length > Count)
      Cut = TRUE;
    Count = Length < Count ? Length : Count;
    UINT8 *To = S->Destination + S->OutputCount;
    const UINT8 *From = To - Position - 1;
    if (Position == 0) {
      SetMem(To, Count, *From);
    } else {
      for (UINT32 I = 0; I < Count; ++I)
        To[I] = From[I];
    }
    S->OutputCount += Count;
    if (S->OutputCount >= DecompressedSize)
      break;
  }
  if (S->BadTable != 0) {
    Facts->Exact = FALSE;
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Used = 8 * ((UINT64)S->InputCount + S->PastEnd) - S->BitsLeft - 32;
  Facts->Exact = !Cut && Used <= 8 * (UINT64)CompressedSize && Used + 8 > 8 * (UINT64)CompressedSize
                     ? TRUE
                     : FALSE;
  Facts->StrayPositionValue = S->StrayPositionValue != 0 ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS DecodeCompressedStream(const VOID *Source, VOID *Destination, VOID *Scratch,
                                  UINT32 Version) {
  TianoDecodeFacts Facts;
  return DecodeStreamFacts(Source, Destination, Scratch, Version, &Facts);
}

EFI_STATUS DecodeExactStream(const VOID *Source, VOID *Destination, VOID *Scratch, UINT32 Version) {
  TianoDecodeFacts Facts;
  EFI_STATUS Status = DecodeStreamFacts(Source, Destination, Scratch, Version, &Facts);
  if (!EFI_ERROR(Status) && !Facts.Exact)
    Status = EFI_INVALID_PARAMETER;
  return Status;
}
