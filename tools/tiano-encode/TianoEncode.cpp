// The Tiano encoder.
#include "tools/tiano-encode/TianoEncode.h"

#include <algorithm>
#include <cstring>
#include <queue>

#include "TianoFormat.h"
#include "core/TianoDecode.h"

namespace tiano {

namespace {

// The longest run of zero lengths one short-run symbol writes.
constexpr uint32_t kShortZeroRunMax =
    TIANO_SHORT_ZERO_RUN_MIN + (1u << TIANO_SHORT_ZERO_RUN_BITS) - 1;
// The most zero lengths the code-length set's zero-run count holds.
constexpr uint32_t kCodeLengthZeroRunMax = (1u << TIANO_CODE_LENGTH_ZERO_RUN_BITS) - 1;
// How far back the match finder looks per position.
constexpr uint32_t kMaxChain = 256;

struct Form {
  uint32_t WindowBits;        // positions below 2^WindowBits
  uint32_t PositionSymbols;   // WindowBits + 1
  uint32_t PositionCountBits; // width of the position-set count
};

Form FormOf(uint32_t Version) {
  return Version == TIANO_VERSION_STANDARD
             ? Form{TIANO_WINDOW_BITS_STANDARD, TIANO_POSITION_SYMBOLS_STANDARD,
                    TIANO_POSITION_COUNT_BITS_STANDARD}
             : Form{TIANO_WINDOW_BITS_TIANO, TIANO_POSITION_SYMBOLS_TIANO,
                    TIANO_POSITION_COUNT_BITS_TIANO};
}

// A literal (Code < TIANO_FIRST_MATCH_CODE) or a match (Code = length +
// TIANO_MATCH_CODE_BIAS, Position = distance - 1).
struct Token {
  uint32_t Code;
  uint32_t Position;
};

uint32_t BitLength(uint32_t Value) {
  uint32_t Bits = 0;
  while (Value != 0) {
    ++Bits;
    Value >>= 1;
  }
  return Bits;
}

// The position symbol: the value itself below 2, else its bit length
// (followed by the bits below its top bit).
uint32_t PositionSymbol(uint32_t Position) {
  return Position <= 1 ? Position : BitLength(Position);
}

// Greedy LZ77 with hash chains over three-byte prefixes.
std::vector<Token> Tokenize(const uint8_t *Data, size_t Size, uint32_t WindowBits) {
  const size_t Window = size_t(1) << WindowBits;
  constexpr uint32_t kHashBits = 15;
  std::vector<int64_t> Head(size_t(1) << kHashBits, -1);
  std::vector<int64_t> Previous(Size, -1);
  auto Hash = [&](size_t At) {
    uint32_t V = (uint32_t)Data[At] << 16 | (uint32_t)Data[At + 1] << 8 | Data[At + 2];
    return (V * 2654435761u) >> (32 - kHashBits);
  };
  auto Insert = [&](size_t At) {
    if (At + TIANO_MIN_MATCH > Size)
      return;
    uint32_t H = Hash(At);
    Previous[At] = Head[H];
    Head[H] = (int64_t)At;
  };

  std::vector<Token> Tokens;
  size_t At = 0;
  while (At < Size) {
    uint32_t BestLength = 0;
    size_t BestFrom = 0;
    if (At + TIANO_MIN_MATCH <= Size) {
      size_t Limit = std::min<size_t>(TIANO_MAX_MATCH, Size - At);
      uint32_t Chain = 0;
      for (int64_t Candidate = Head[Hash(At)];
           Candidate >= 0 && At - (size_t)Candidate <= Window && Chain < kMaxChain;
           Candidate = Previous[Candidate], ++Chain) {
        size_t Length = 0;
        while (Length < Limit && Data[Candidate + Length] == Data[At + Length])
          ++Length;
        if (Length > BestLength) {
          BestLength = (uint32_t)Length;
          BestFrom = (size_t)Candidate;
          if (Length == Limit)
            break;
        }
      }
    }
    if (BestLength >= TIANO_MIN_MATCH) {
      Tokens.push_back({BestLength + TIANO_MATCH_CODE_BIAS, (uint32_t)(At - BestFrom - 1)});
      for (uint32_t I = 0; I < BestLength; ++I)
        Insert(At + I);
      At += BestLength;
    } else {
      Tokens.push_back({Data[At], 0});
      Insert(At);
      ++At;
    }
  }
  return Tokens;
}

// Canonical codes for the lengths: per length in increasing symbol order,
// shorter lengths first (as the decoder assigns them).
std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t> &Lengths) {
  uint32_t Count[TIANO_MAX_CODE_LENGTH + 2] = {};
  for (uint8_t L : Lengths)
    ++Count[L];
  Count[0] = 0;
  uint32_t Next[TIANO_MAX_CODE_LENGTH + 2] = {};
  uint32_t Code = 0;
  for (uint32_t L = 1; L <= TIANO_MAX_CODE_LENGTH; ++L) {
    Code = (Code + Count[L - 1]) << 1;
    Next[L] = Code;
  }
  std::vector<uint32_t> Codes(Lengths.size(), 0);
  for (size_t S = 0; S < Lengths.size(); ++S) {
    if (Lengths[S] != 0)
      Codes[S] = Next[Lengths[S]]++;
  }
  return Codes;
}

// A set's code as written: its lengths and codes, or the one symbol that
// every code of the block decodes to (no bits per code).
struct SetCode {
  bool Single = false;
  uint32_t Only = 0;
  std::vector<uint8_t> Lengths;
  std::vector<uint32_t> Codes;
  void Put(BitWriter &W, uint32_t Symbol) const {
    if (!Single)
      W.Put(Codes[Symbol], Lengths[Symbol]);
  }
};

SetCode MakeSetCode(const std::vector<uint32_t> &Frequencies, uint32_t UnusedSymbol) {
  SetCode Set;
  uint32_t Used = 0;
  for (size_t S = 0; S < Frequencies.size(); ++S) {
    if (Frequencies[S] != 0) {
      ++Used;
      Set.Only = (uint32_t)S;
    }
  }
  if (Used <= 1) {
    Set.Single = true;
    if (Used == 0)
      Set.Only = UnusedSymbol;
    return Set;
  }
  Set.Lengths = CodeLengths(Frequencies, TIANO_MAX_CODE_LENGTH);
  Set.Codes = CanonicalCodes(Set.Lengths);
  return Set;
}

// The code-length set's symbols for the literal/length lengths: one zero,
// a short run of 3-18 zeros, a long run of 20 or more, or a length.
// Visit(symbol, extra bits, extra count).
template <typename F> void ForEachLengthSymbol(const std::vector<uint8_t> &Lengths, F Visit) {
  size_t N = Lengths.size();
  while (N > 0 && Lengths[N - 1] == 0)
    --N;
  size_t I = 0;
  while (I < N) {
    uint32_t L = Lengths[I++];
    if (L != 0) {
      Visit(L + TIANO_LONG_ZERO_RUN_SYMBOL, 0, 0);
      continue;
    }
    uint32_t Run = 1;
    while (I < N && Lengths[I] == 0) {
      ++I;
      ++Run;
    }
    if (Run < TIANO_SHORT_ZERO_RUN_MIN) {
      for (uint32_t K = 0; K < Run; ++K)
        Visit(TIANO_ZERO_LENGTH_SYMBOL, 0, 0);
    } else if (Run <= kShortZeroRunMax) {
      Visit(TIANO_SHORT_ZERO_RUN_SYMBOL, Run - TIANO_SHORT_ZERO_RUN_MIN, TIANO_SHORT_ZERO_RUN_BITS);
    } else if (Run < TIANO_LONG_ZERO_RUN_MIN) {
      // 19: one zero, then the longest short run.
      Visit(TIANO_ZERO_LENGTH_SYMBOL, 0, 0);
      Visit(TIANO_SHORT_ZERO_RUN_SYMBOL, kShortZeroRunMax - TIANO_SHORT_ZERO_RUN_MIN,
            TIANO_SHORT_ZERO_RUN_BITS);
    } else {
      Visit(TIANO_LONG_ZERO_RUN_SYMBOL, Run - TIANO_LONG_ZERO_RUN_MIN, TIANO_LONG_ZERO_RUN_BITS);
    }
  }
}

size_t UsedLength(const std::vector<uint8_t> &Lengths) {
  size_t N = Lengths.size();
  while (N > 0 && Lengths[N - 1] == 0)
    --N;
  return N;
}

// Lengths of the code-length and position sets: 3 bits up to 6, above
// that 111 and then one 1 bit per step beyond 7 and a closing 0.
void PutSmallSet(BitWriter &W, const SetCode &Set, uint32_t CountBits, uint32_t ZeroRunAfter,
                 uint32_t CountExtra = 0) {
  if (Set.Single) {
    W.Put(0, CountBits);
    W.Put(Set.Only, CountBits);
    return;
  }
  size_t N = std::min(UsedLength(Set.Lengths) + CountExtra, Set.Lengths.size());
  W.Put((uint32_t)N, CountBits);
  size_t I = 0;
  while (I < N) {
    uint32_t L = Set.Lengths[I++];
    if (L < TIANO_UNARY_LENGTH)
      W.Put(L, TIANO_SHORT_LENGTH_BITS);
    else
      W.Put((1u << TIANO_UNARY_LENGTH_BITS(L)) - 2, TIANO_UNARY_LENGTH_BITS(L));
    if (I == ZeroRunAfter) {
      size_t Zeros = 0;
      while (I < ZeroRunAfter + kCodeLengthZeroRunMax && I < Set.Lengths.size() &&
             Set.Lengths[I] == 0) {
        ++I;
        ++Zeros;
      }
      W.Put((uint32_t)Zeros, TIANO_CODE_LENGTH_ZERO_RUN_BITS);
    }
  }
}

void PutBlock(BitWriter &W, const Token *Tokens, size_t Count, const Form &F,
              const EncodeOptions &Options, std::vector<BlockLayout> *Blocks) {
  std::vector<uint32_t> LiteralFrequency(TIANO_LITERAL_LENGTH_SYMBOLS, 0);
  std::vector<uint32_t> PositionFrequency(F.PositionSymbols, 0);
  for (size_t I = 0; I < Count; ++I) {
    ++LiteralFrequency[Tokens[I].Code];
    if (Tokens[I].Code >= TIANO_FIRST_MATCH_CODE)
      ++PositionFrequency[PositionSymbol(Tokens[I].Position)];
  }
  if (Options.PairSinglePosition && std::count(PositionFrequency.begin(), PositionFrequency.end(),
                                               0u) == (long)PositionFrequency.size() - 1) {
    size_t Used = std::find_if(PositionFrequency.begin(), PositionFrequency.end(),
                               [](uint32_t F) { return F != 0; }) -
                  PositionFrequency.begin();
    PositionFrequency[(Used + 1) % PositionFrequency.size()] = 1;
  }
  SetCode Literal = MakeSetCode(LiteralFrequency, 0);
  SetCode Position = MakeSetCode(PositionFrequency, Options.UnusedPositionSymbol);

  // The code-length set codes the literal/length lengths; with a
  // one-symbol literal set it codes nothing.
  std::vector<uint32_t> LengthFrequency(TIANO_CODE_LENGTH_SYMBOLS, 0);
  if (!Literal.Single)
    ForEachLengthSymbol(Literal.Lengths,
                        [&](uint32_t S, uint32_t, uint32_t) { ++LengthFrequency[S]; });
  SetCode CodeLength = MakeSetCode(LengthFrequency, 0);

  W.Put((uint32_t)Count, TIANO_BLOCK_SIZE_BITS);
  PutSmallSet(W, CodeLength, TIANO_CODE_LENGTH_COUNT_BITS, TIANO_CODE_LENGTH_ZERO_RUN_AFTER);
  if (Literal.Single) {
    W.Put(0, TIANO_LITERAL_LENGTH_COUNT_BITS);
    W.Put(Literal.Only, TIANO_LITERAL_LENGTH_COUNT_BITS);
  } else {
    W.Put((uint32_t)UsedLength(Literal.Lengths), TIANO_LITERAL_LENGTH_COUNT_BITS);
    ForEachLengthSymbol(Literal.Lengths, [&](uint32_t S, uint32_t Extra, uint32_t ExtraBits) {
      CodeLength.Put(W, S);
      if (ExtraBits != 0)
        W.Put(Extra, ExtraBits);
    });
  }
  if (Blocks != nullptr)
    Blocks->push_back({W.Bits(), std::any_of(Tokens, Tokens + Count, [](const Token &T) {
                         return T.Code >= TIANO_FIRST_MATCH_CODE;
                       })});
  PutSmallSet(W, Position, F.PositionCountBits, 0, Options.PositionCountExtra);

  for (size_t I = 0; I < Count; ++I) {
    Literal.Put(W, Tokens[I].Code);
    if (Tokens[I].Code < TIANO_FIRST_MATCH_CODE)
      continue;
    uint32_t P = PositionSymbol(Tokens[I].Position);
    Position.Put(W, P);
    if (P > 1)
      W.Put(Tokens[I].Position & ((1u << (P - 1)) - 1), P - 1);
  }
}

std::vector<uint8_t> WithHeader(const std::vector<uint8_t> &Bits, size_t Size) {
  TIANO_STREAM_HEADER Header = {(uint32_t)Bits.size(), (uint32_t)Size};
  std::vector<uint8_t> Out(TIANO_HEADER_SIZE);
  std::memcpy(Out.data(), &Header, sizeof Header);
  Out.insert(Out.end(), Bits.begin(), Bits.end());
  return Out;
}

// TRUE when the stream decodes as the given form (its output is not
// looked at).
bool DecodesAs(const std::vector<uint8_t> &Stream, size_t Size, uint32_t Version,
               std::vector<uint8_t> *Output) {
  Output->assign(Size, 0);
  std::vector<uint8_t> Scratch(TIANO_SCRATCH_SIZE);
  return DecodeCompressedStream(Stream.data(), Output->data(), Scratch.data(), Version) ==
         EFI_SUCCESS;
}

} // namespace

void BitWriter::Put(uint32_t Value, uint32_t Count) {
  for (uint32_t I = Count; I-- > 0;) {
    if (Bits_ % 8 == 0)
      Bytes_.push_back(0);
    if ((Value >> I) & 1)
      Bytes_.back() |= (uint8_t)(0x80 >> (Bits_ % 8));
    ++Bits_;
  }
}

std::vector<uint8_t> BitWriter::Bytes() const {
  return Bytes_;
}

std::vector<uint8_t> CodeLengths(const std::vector<uint32_t> &Frequencies, uint32_t MaxLength) {
  std::vector<uint32_t> Weights = Frequencies;
  for (;;) {
    // Huffman's merge of the two lightest nodes; leaves are the symbols.
    struct Node {
      uint64_t Weight;
      int Left, Right; // -1 for a leaf
      size_t Symbol;
    };
    std::vector<Node> Nodes;
    using Entry = std::pair<uint64_t, int>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> Queue;
    for (size_t S = 0; S < Weights.size(); ++S) {
      if (Weights[S] == 0)
        continue;
      Nodes.push_back({Weights[S], -1, -1, S});
      Queue.push({Weights[S], (int)Nodes.size() - 1});
    }
    std::vector<uint8_t> Lengths(Frequencies.size(), 0);
    if (Nodes.size() < 2) {
      if (Nodes.size() == 1)
        Lengths[Nodes[0].Symbol] = 1;
      return Lengths;
    }
    while (Queue.size() > 1) {
      Entry A = Queue.top();
      Queue.pop();
      Entry B = Queue.top();
      Queue.pop();
      Nodes.push_back({A.first + B.first, A.second, B.second, 0});
      Queue.push({A.first + B.first, (int)Nodes.size() - 1});
    }
    uint32_t Longest = 0;
    std::vector<std::pair<int, uint32_t>> Stack = {{Queue.top().second, 0}};
    while (!Stack.empty()) {
      auto [Index, Depth] = Stack.back();
      Stack.pop_back();
      const Node &N = Nodes[Index];
      if (N.Left < 0) {
        Lengths[N.Symbol] = (uint8_t)std::min<uint32_t>(Depth, 255);
        Longest = std::max(Longest, Depth);
      } else {
        Stack.push_back({N.Left, Depth + 1});
        Stack.push_back({N.Right, Depth + 1});
      }
    }
    if (Longest <= MaxLength)
      return Lengths;
    // Too deep: flatten the weights and build again.
    for (uint32_t &W : Weights) {
      if (W != 0)
        W = (W + 1) / 2;
    }
  }
}

namespace {

bool ValidOptions(size_t Size, const EncodeOptions &Options) {
  return (Options.Version == TIANO_VERSION_STANDARD || Options.Version == TIANO_VERSION_TIANO) &&
         Size <= 0xFFFFFFFFu && Options.MaxBlockCodes != 0 &&
         Options.MaxBlockCodes <= TIANO_MAX_BLOCK_CODES;
}

std::vector<uint8_t> EncodeTokens(const std::vector<Token> &Tokens, size_t Size,
                                  const EncodeOptions &Options,
                                  std::vector<BlockLayout> *Blocks = nullptr) {
  Form F = FormOf(Options.Version);
  BitWriter W;
  for (size_t First = 0; First < Tokens.size(); First += Options.MaxBlockCodes) {
    size_t Count = std::min<size_t>(Options.MaxBlockCodes, Tokens.size() - First);
    PutBlock(W, Tokens.data() + First, Count, F, Options, Blocks);
  }
  return WithHeader(W.Bytes(), Size);
}

} // namespace

std::vector<uint8_t> EncodeWith(const uint8_t *Data, size_t Size, const EncodeOptions &Options) {
  return EncodeWith(Data, Size, Options, nullptr);
}

std::vector<uint8_t> EncodeWith(const uint8_t *Data, size_t Size, const EncodeOptions &Options,
                                std::vector<BlockLayout> *Blocks) {
  if (Blocks != nullptr)
    Blocks->clear();
  if (!ValidOptions(Size, Options))
    return {};
  return EncodeTokens(Tokenize(Data, Size, FormOf(Options.Version).WindowBits), Size, Options,
                      Blocks);
}

std::vector<uint8_t> Encode(const uint8_t *Data, size_t Size, uint32_t Version) {
  EncodeOptions Options;
  Options.Version = Version;
  if (!ValidOptions(Size, Options))
    return {};
  std::vector<Token> Tokens = Tokenize(Data, Size, FormOf(Version).WindowBits);
  // Nothing to decode decodes alike in both forms.
  if (Version != TIANO_VERSION_STANDARD || Size == 0)
    return EncodeTokens(Tokens, Size, Options);
  // The standard decompression protocol tries the Tiano form first: a
  // standard stream that also decodes that way would be decoded wrongly.
  // Other layouts change the bits where the two forms part: the
  // position-set count, the blocks the codes are split into, the symbol of
  // an unused position set.
  std::vector<uint32_t> Splits = {TIANO_MAX_BLOCK_CODES};
  for (size_t Parts = 2; Parts <= 17 && Parts <= Tokens.size(); ++Parts)
    Splits.push_back(
        (uint32_t)std::min<size_t>(TIANO_MAX_BLOCK_CODES, (Tokens.size() + Parts - 1) / Parts));
  // Without any match, the unused position set's symbol is free.
  bool Matches = std::any_of(Tokens.begin(), Tokens.end(),
                             [](const Token &T) { return T.Code >= TIANO_FIRST_MATCH_CODE; });
  uint32_t UnusedSymbols = Matches ? 1 : FormOf(TIANO_VERSION_STANDARD).PositionSymbols;
  std::vector<uint8_t> Output;
  for (bool Pair : {false, true}) {
    for (uint32_t Extra = 0; Extra < 4; ++Extra) {
      for (uint32_t Blocks : Splits) {
        for (uint32_t Unused = 0; Unused < UnusedSymbols; ++Unused) {
          Options.PairSinglePosition = Pair;
          Options.PositionCountExtra = Extra;
          Options.MaxBlockCodes = Blocks;
          Options.UnusedPositionSymbol = Unused;
          std::vector<uint8_t> Stream = EncodeTokens(Tokens, Size, Options);
          if (!DecodesAs(Stream, Size, TIANO_VERSION_TIANO, &Output))
            return Stream;
        }
      }
    }
  }
  return {};
}

} // namespace tiano
