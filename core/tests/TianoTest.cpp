// The Tiano decoder: hand-assembled golden streams, round trips through
// the encoder in both forms, and the size checks of the protocol and of
// the section decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/TianoDecode.h"
#include "uefi/PiFirmwareFile.h"
#include "tools/tiano-encode/TianoEncode.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A golden stream: the bits of a listing (everything before a ';' on the
// lines after "bits", blanks ignored) behind the 8-byte header.
struct Golden {
  uint32_t Version = 2;
  uint32_t Size = 0;
  bool Invalid = false;
  Bytes Expected;
  // The protocol refuses the stream: its decode is not exact.
  bool ProtocolInvalid = false;
  // What the protocol reads where it differs from Expected: a stream it
  // cannot tell from one of the other form.
  Bytes ProtocolExpected;
  bool ProtocolDiffers = false;
  Bytes Stream;
};

// "text VALUE" or "hex VALUE" of a listing's line.
Bytes ListedBytes(const std::string &Kind, const std::string &Value) {
  if (Kind == "text")
    return Bytes(Value.begin(), Value.end());
  Bytes Out;
  for (size_t I = 0; I + 1 < Value.size(); I += 2)
    Out.push_back((uint8_t)std::stoul(Value.substr(I, 2), nullptr, 16));
  return Out;
}

Golden LoadGolden(const std::string &Name) {
  std::ifstream In(std::string(TIANO_GOLDEN_DIR) + "/" + Name);
  EXPECT_TRUE(In) << Name;
  Golden G;
  std::string Line;
  bool InBits = false;
  tiano::BitWriter Bits;
  while (std::getline(In, Line)) {
    if (!InBits) {
      std::istringstream Words(Line);
      std::string Key;
      Words >> Key;
      if (Key == "version") {
        Words >> G.Version;
      } else if (Key == "size") {
        Words >> G.Size;
      } else if (Key == "bits") {
        InBits = true;
      } else if (Key == "expect") {
        std::string Kind, Value;
        Words >> Kind >> Value;
        if (Kind == "invalid")
          G.Invalid = true;
        else
          G.Expected = ListedBytes(Kind, Value);
      } else if (Key == "protocol") {
        std::string Kind, Value;
        Words >> Kind >> Value;
        G.ProtocolInvalid = Kind == "invalid";
        if (!G.ProtocolInvalid) {
          G.ProtocolDiffers = true;
          G.ProtocolExpected = ListedBytes(Kind, Value);
        }
      }
      continue;
    }
    for (char C : Line.substr(0, Line.find(';'))) {
      if (C == '0' || C == '1')
        Bits.Put(C == '1', 1);
      else
        EXPECT_TRUE(C == ' ' || C == '\t') << Name << ": " << Line;
    }
  }
  Bytes Body = Bits.Bytes();
  G.Stream.resize(TIANO_HEADER_SIZE);
  uint32_t Compressed = (uint32_t)Body.size();
  std::memcpy(G.Stream.data(), &Compressed, 4);
  std::memcpy(G.Stream.data() + 4, &G.Size, 4);
  G.Stream.insert(G.Stream.end(), Body.begin(), Body.end());
  return G;
}

EFI_STATUS Decode(const Bytes &Stream, uint32_t Version, Bytes *Out) {
  uint32_t Size;
  std::memcpy(&Size, Stream.data() + 4, 4);
  Out->assign(Size, 0xEE);
  Bytes Scratch(TIANO_SCRATCH_SIZE, 0xCC);
  return DecodeCompressedStream(Stream.data(), Out->data(), Scratch.data(), Version);
}

// Through the protocol, exactly sized buffers (so that ASan sees any
// byte written or read past them).
EFI_STATUS Decompress(const Bytes &Stream, Bytes *Out) {
  UINT32 Size = 0, ScratchSize = 0;
  EFI_STATUS Status = gTianoDecompress.GetInfo(&gTianoDecompress, Stream.data(),
                                               (UINT32)Stream.size(), &Size, &ScratchSize);
  if (EFI_ERROR(Status))
    return Status;
  EXPECT_EQ(ScratchSize, TIANO_SCRATCH_SIZE);
  // A destination of no bytes is still a destination.
  Out->assign(Size != 0 ? Size : 1, 0);
  Bytes Scratch(ScratchSize);
  Status = gTianoDecompress.Decompress(&gTianoDecompress, Stream.data(), (UINT32)Stream.size(),
                                       Out->data(), Size, Scratch.data(), ScratchSize);
  Out->resize(Size);
  return Status;
}

class GoldenStream : public ::testing::TestWithParam<const char *> {};

TEST_P(GoldenStream, DecodesToItsListedOutput) {
  Golden G = LoadGolden(GetParam());
  Bytes Out;
  EFI_STATUS Status = Decode(G.Stream, G.Version, &Out);
  if (G.Invalid) {
    EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
    return;
  }
  ASSERT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Out, G.Expected);
  // The protocol finds the same, whichever form it has to fall back to,
  // unless the stream is not exact (it refuses it) or the listing names
  // what it reads instead.
  if (G.ProtocolInvalid) {
    EXPECT_EQ(Decompress(G.Stream, &Out), EFI_INVALID_PARAMETER);
    return;
  }
  ASSERT_EQ(Decompress(G.Stream, &Out), EFI_SUCCESS);
  EXPECT_EQ(Out, G.ProtocolDiffers ? G.ProtocolExpected : G.Expected)
      << "the protocol read the stream in the other form";
}

INSTANTIATE_TEST_SUITE_P(
    Tiano, GoldenStream,
    ::testing::Values("literals-only.bits", "literals-only-4bit.bits", "literals-both-forms.bits",
                      "overlapping-match.bits", "literal-count-zero.bits", "ends-early.bits",
                      "text-5bit.bits", "text-4bit.bits", "two-blocks.bits",
                      "output-full-mid-block.bits", "match-before-start.bits",
                      "single-symbol-node.bits", "incomplete-literal-code.bits",
                      "oversubscribed-code-lengths.bits", "code-longer-than-16-bits.bits"),
    [](const auto &Info) {
      std::string Name = Info.param;
      Name = Name.substr(0, Name.find('.'));
      for (char &C : Name)
        C = C == '-' ? '_' : C;
      return Name;
    });

// The two forms of one text differ in the position-set count only: each
// decodes in its own form, and the 4-bit one fails in the 5-bit form (so
// the protocol's first try gives way to the second).
// Parser fault class: a Huffman table that loops or overflows. Code
// lengths that cannot form a code (too many short codes, a code longer
// than 16 bits, a set that leaves part of the code space empty) must stop
// the decode with an error, never build a table whose walk could cycle or
// whose entries could be written past its end. Both forms are tried, and
// the protocol's fallback from one to the other as well.
TEST(TianoParserFaults, AHuffmanTableThatLoopsOrOverflowsIsRefused) {
  for (const char *Name : {"oversubscribed-code-lengths.bits", "code-longer-than-16-bits.bits",
                           "incomplete-literal-code.bits"}) {
    Golden G = LoadGolden(Name);
    ASSERT_TRUE(G.Invalid) << Name;
    for (uint32_t Version : {1u, 2u}) {
      Bytes Out;
      EXPECT_EQ(Decode(G.Stream, Version, &Out), EFI_INVALID_PARAMETER) << Name << Version;
    }
    Bytes Out;
    EXPECT_EQ(Decompress(G.Stream, &Out), EFI_INVALID_PARAMETER) << Name;
  }
}

TEST(TianoForms, TheStandardFormDecodesOnlyAsItselfAndThroughTheProtocol) {
  Golden Four = LoadGolden("text-4bit.bits");
  Golden Five = LoadGolden("text-5bit.bits");
  Bytes Out;
  EXPECT_EQ(Decode(Four.Stream, TIANO_VERSION_TIANO, &Out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Decode(Four.Stream, TIANO_VERSION_STANDARD, &Out), EFI_SUCCESS);
  EXPECT_EQ(Decode(Five.Stream, TIANO_VERSION_TIANO, &Out), EFI_SUCCESS);
  ASSERT_EQ(Decompress(Four.Stream, &Out), EFI_SUCCESS);
  EXPECT_EQ(Out, Four.Expected);
}

Bytes Text(size_t Size, uint32_t Seed = 7) {
  static const char kWords[] = "firmware volume section stream decode block header file ";
  Bytes Out;
  std::mt19937 Random(Seed);
  while (Out.size() < Size) {
    const char *Word = kWords + Random() % 8 * 7;
    Out.insert(Out.end(), Word, Word + 7);
  }
  Out.resize(Size);
  return Out;
}

Bytes RandomBytes(size_t Size, uint32_t Seed = 11) {
  std::mt19937 Random(Seed);
  Bytes Out(Size);
  for (uint8_t &B : Out)
    B = (uint8_t)Random();
  return Out;
}

struct RoundTrip {
  const char *Content;
  size_t Size;
};

class TianoRoundTrip : public ::testing::TestWithParam<std::tuple<RoundTrip, uint32_t>> {};

TEST_P(TianoRoundTrip, EncodedDataDecodesToItself) {
  auto [Case, Version] = GetParam();
  std::string Content = Case.Content;
  Bytes Data = Content == "zeros"  ? Bytes(Case.Size, 0)
               : Content == "text" ? Text(Case.Size)
                                   : RandomBytes(Case.Size);
  Bytes Stream = tiano::Encode(Data.data(), Data.size(), Version);
  ASSERT_FALSE(Stream.empty());
  Bytes Out;
  ASSERT_EQ(Decode(Stream, Version, &Out), EFI_SUCCESS);
  EXPECT_EQ(Out, Data);
  // A standard-form stream is made so that the Tiano form fails on it.
  if (Version == TIANO_VERSION_STANDARD && !Data.empty())
    EXPECT_EQ(Decode(Stream, TIANO_VERSION_TIANO, &Out), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Decompress(Stream, &Out), EFI_SUCCESS);
  EXPECT_EQ(Out, Data);
}

INSTANTIATE_TEST_SUITE_P(
    Tiano, TianoRoundTrip,
    ::testing::Combine(::testing::Values(RoundTrip{"zeros", 0}, RoundTrip{"zeros", 1},
                                         RoundTrip{"text", 1}, RoundTrip{"random", 1},
                                         RoundTrip{"text", 255}, RoundTrip{"random", 256},
                                         RoundTrip{"zeros", 65537}, RoundTrip{"text", 65537},
                                         RoundTrip{"random", 65537}, RoundTrip{"text", 300000}),
                       ::testing::Values(TIANO_VERSION_STANDARD, TIANO_VERSION_TIANO)),
    [](const auto &Info) {
      return std::string(std::get<0>(Info.param).Content) + "_" +
             std::to_string(std::get<0>(Info.param).Size) + "_form" +
             std::to_string(std::get<1>(Info.param));
    });

// Bit N of a stream, most significant first; the decoder reads zeros
// behind its end.
uint32_t Bit(const Bytes &Stream, size_t N) {
  return N / 8 < Stream.size() ? Stream[N / 8] >> (7 - N % 8) & 1 : 0;
}

// Standard-form streams laid out as another encoder would, the blocks as
// they come: nothing is changed to make the Tiano form fail on them, and
// many of them decode exactly in that form too, into other bytes (a block
// without a match differs between the forms in two bits of its header).
// The protocol returns the data of every one of them but those it cannot
// tell from a Tiano stream: read in the Tiano form they end exactly, and
// their block codes a match, or the one symbol of its position set, which
// the Tiano form reads from the two bits behind the standard form's 8,
// reads 0 (as an encoder writes it).
TEST(TianoForms, StandardStreamsOfAnyLayoutDecodeThroughTheProtocol) {
  tiano::EncodeOptions Standard;
  Standard.Version = TIANO_VERSION_STANDARD;
  std::vector<uint8_t> Scratch(TIANO_SCRATCH_SIZE);
  int ToldApart = 0;
  for (const char *Content : {"text", "random"}) {
    int Decoded = 0;
    for (uint32_t Seed = 1; Seed <= 30; ++Seed) {
      size_t Size = 40 + Seed * Seed * 37;
      Bytes Data = std::string(Content) == "text" ? Text(Size, Seed) : RandomBytes(Size, Seed);
      std::vector<tiano::BlockLayout> Blocks;
      Bytes Stream = tiano::EncodeWith(Data.data(), Data.size(), Standard, &Blocks);
      Bytes Out;
      ASSERT_EQ(Decode(Stream, TIANO_VERSION_STANDARD, &Out), EFI_SUCCESS);
      ASSERT_EQ(Out, Data);
      // One block each (fewer than 65536 codes): the Tiano form reads its
      // header from the same first bit.
      ASSERT_EQ(Blocks.size(), 1u);
      Bytes AsTiano(Data.size());
      bool ExactAsTiano = DecodeExactStream(Stream.data(), AsTiano.data(), Scratch.data(),
                                            TIANO_VERSION_TIANO) == EFI_SUCCESS;
      size_t Behind = TIANO_HEADER_SIZE * 8 + Blocks[0].PositionSetBit + 8;
      uint32_t TianoValue = Bit(Stream, Behind) << 1 | Bit(Stream, Behind + 1);
      bool Ambiguous = ExactAsTiano && (Blocks[0].CodesMatches || TianoValue == 0);
      ToldApart += ExactAsTiano && !Ambiguous ? 1 : 0;
      Decoded += ExactAsTiano ? 0 : 1;
      EXPECT_EQ(Decompress(Stream, &Out), EFI_SUCCESS) << Content << " " << Size;
      EXPECT_EQ(Out, Ambiguous ? AsTiano : Data)
          << Content << " " << Size
          << (ExactAsTiano ? ": exact in both forms, its position symbol reads " +
                                 std::to_string(TianoValue) + " in the Tiano form"
                           : "");
    }
    // Most streams are exact in one form only, and every one of those
    // comes back whole.
    EXPECT_GE(Decoded, 15) << Content;
  }
  // The table holds streams exact in both forms that the position symbol
  // tells apart (seven random ones); the random payloads of 188 and 373
  // bytes are the ones it cannot.
  EXPECT_GT(ToldApart, 0);
}

// A stream that ends exactly in neither form is refused, whatever its
// tables let a decode write: here a standard stream that claims one more
// byte of bit stream than it uses.
TEST(TianoForms, AStreamExactInNeitherFormIsAnError) {
  Bytes Data = Text(5000);
  Bytes Stream = tiano::Encode(Data.data(), Data.size(), TIANO_VERSION_STANDARD);
  uint32_t Compressed;
  std::memcpy(&Compressed, Stream.data(), 4);
  ++Compressed;
  std::memcpy(Stream.data(), &Compressed, 4);
  Stream.push_back(0);
  Bytes Out;
  EXPECT_EQ(Decompress(Stream, &Out), EFI_INVALID_PARAMETER);
}

// Blocks of a few codes each: every block boundary falls inside the data.
TEST(TianoEncoder, ManySmallBlocksDecode) {
  Bytes Data = Text(20000);
  tiano::EncodeOptions Options;
  Options.MaxBlockCodes = 37;
  Bytes Stream = tiano::EncodeWith(Data.data(), Data.size(), Options);
  Bytes Out;
  ASSERT_EQ(Decode(Stream, TIANO_VERSION_TIANO, &Out), EFI_SUCCESS);
  EXPECT_EQ(Out, Data);
}

// The Tiano form reaches far back: data repeated 64 KiB later shrinks to
// about half only when position codes above 14 (distances beyond 8 KiB)
// can be used.
TEST(TianoEncoder, TheTianoFormReachesBeyondTheStandardWindow) {
  Bytes Data = RandomBytes(65536);
  Data.insert(Data.end(), Data.begin(), Data.end());
  Bytes Tiano = tiano::Encode(Data.data(), Data.size(), TIANO_VERSION_TIANO);
  Bytes Standard = tiano::Encode(Data.data(), Data.size(), TIANO_VERSION_STANDARD);
  EXPECT_LT(Tiano.size(), Data.size() * 6 / 10);
  EXPECT_GT(Standard.size(), Data.size() * 9 / 10);
  Bytes Out;
  ASSERT_EQ(Decode(Tiano, TIANO_VERSION_TIANO, &Out), EFI_SUCCESS);
  EXPECT_EQ(Out, Data);
}

TEST(TianoEncoder, CodeLengthsStayWithinSixteenBits) {
  // Fibonacci weights make the deepest unlimited Huffman tree.
  std::vector<uint32_t> Weights;
  uint32_t A = 1, B = 1;
  for (int I = 0; I < 30; ++I) {
    Weights.push_back(A);
    uint32_t Next = A + B;
    A = B;
    B = Next;
  }
  std::vector<uint8_t> Lengths = tiano::CodeLengths(Weights, 16);
  uint64_t Space = 0;
  for (uint8_t L : Lengths) {
    EXPECT_GE(L, 1);
    EXPECT_LE(L, 16);
    Space += 1u << (16 - L);
  }
  EXPECT_EQ(Space, 65536u);
}

Bytes Header(uint32_t Compressed, uint32_t Decompressed) {
  Bytes Out(8);
  std::memcpy(Out.data(), &Compressed, 4);
  std::memcpy(Out.data() + 4, &Decompressed, 4);
  return Out;
}

TEST(TianoProtocol, SizeChecksRefuseWhatDoesNotFit) {
  Golden G = LoadGolden("literals-only.bits");
  UINT32 Size = 0, ScratchSize = 0;
  Bytes Scratch(TIANO_SCRATCH_SIZE);
  Bytes Out(4);
  EFI_DECOMPRESS_PROTOCOL *P = &gTianoDecompress;
  // GetInfo: fewer than 8 bytes; a bit stream past the source; a size
  // that wraps when the header is added.
  EXPECT_EQ(P->GetInfo(P, G.Stream.data(), 7, &Size, &ScratchSize), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P->GetInfo(P, G.Stream.data(), (UINT32)G.Stream.size() - 1, &Size, &ScratchSize),
            EFI_INVALID_PARAMETER);
  Bytes Wrapping = Header(0xFFFFFFF8, 4);
  EXPECT_EQ(P->GetInfo(P, Wrapping.data(), 0xFFFFFFFF, &Size, &ScratchSize), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P->GetInfo(P, nullptr, 8, &Size, &ScratchSize), EFI_INVALID_PARAMETER);
  // Decompress: a scratch one byte short; a destination one byte short.
  EXPECT_EQ(P->Decompress(P, G.Stream.data(), (UINT32)G.Stream.size(), Out.data(), 4,
                          Scratch.data(), TIANO_SCRATCH_SIZE - 1),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(P->Decompress(P, G.Stream.data(), (UINT32)G.Stream.size(), Out.data(), 3,
                          Scratch.data(), TIANO_SCRATCH_SIZE),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(P->Decompress(P, G.Stream.data(), (UINT32)G.Stream.size(), Out.data(), 4,
                          Scratch.data(), TIANO_SCRATCH_SIZE),
            EFI_SUCCESS);
}

TEST(TianoProtocol, NothingToDecodeTouchesNothing) {
  Bytes Empty = Header(0, 0);
  uint8_t Destination = 0x5A;
  Bytes Scratch(TIANO_SCRATCH_SIZE, 0xCC);
  EXPECT_EQ(DecodeCompressedStream(Empty.data(), &Destination, Scratch.data(), 2), EFI_SUCCESS);
  EXPECT_EQ(Destination, 0x5A);
  EXPECT_EQ(Scratch, Bytes(TIANO_SCRATCH_SIZE, 0xCC));
}

// A GUID-defined section of the given GUID around a stream: the 24-byte
// header (DataOffset 24, PROCESSING_REQUIRED), then the stream.
Bytes TianoSection(const Bytes &Stream, const EFI_GUID &Guid) {
  Bytes Out(24, 0);
  uint32_t Size = (uint32_t)(Out.size() + Stream.size());
  Out[0] = (uint8_t)Size;
  Out[1] = (uint8_t)(Size >> 8);
  Out[2] = (uint8_t)(Size >> 16);
  Out[3] = EFI_SECTION_GUID_DEFINED;
  std::memcpy(Out.data() + 4, &Guid, sizeof Guid);
  Out[20] = 24;
  Out[22] = EFI_GUIDED_SECTION_PROCESSING_REQUIRED;
  Out.insert(Out.end(), Stream.begin(), Stream.end());
  return Out;
}

TEST(TianoSection, OnlyTheTianoFormDecodesAndOnlyUnderItsGuid) {
  Golden Four = LoadGolden("text-4bit.bits");
  Golden Five = LoadGolden("text-5bit.bits");
  Bytes Scratch(TIANO_SCRATCH_SIZE);
  for (const Golden *G : {&Five, &Four}) {
    Bytes Section = TianoSection(G->Stream, gTianoCustomDecompressGuid);
    UINT32 OutSize = 0, ScratchSize = 0;
    UINT16 Attributes = 0;
    ASSERT_EQ(TianoSectionGetInfo(Section.data(), &OutSize, &ScratchSize, &Attributes),
              EFI_SUCCESS);
    EXPECT_EQ(OutSize, 8u);
    EXPECT_EQ(ScratchSize, TIANO_SCRATCH_SIZE);
    EXPECT_EQ(Attributes, EFI_GUIDED_SECTION_PROCESSING_REQUIRED);
    Bytes Out(OutSize);
    VOID *Buffer = Out.data();
    UINT32 Authentication = 0xFF;
    EFI_STATUS Status =
        TianoSectionDecode(Section.data(), &Buffer, Scratch.data(), &Authentication);
    EXPECT_EQ(Status, G == &Five ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
    EXPECT_EQ(Authentication, 0u);
  }
  Bytes Other = TianoSection(Five.Stream, gLzmaCustomDecompressGuid);
  UINT32 OutSize, ScratchSize, Authentication = 0xFF;
  UINT16 Attributes;
  EXPECT_EQ(TianoSectionGetInfo(Other.data(), &OutSize, &ScratchSize, &Attributes),
            EFI_INVALID_PARAMETER);
  VOID *Buffer = nullptr;
  EXPECT_EQ(TianoSectionDecode(Other.data(), &Buffer, Scratch.data(), &Authentication),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Authentication, 0xFFu);
}

// DataOffset must lie behind the section's fixed header and inside the
// section; the stream behind it must fit what is left.
TEST(TianoSection, DataOffsetAndStreamSizeAreCheckedAgainstTheSection) {
  Golden G = LoadGolden("text-5bit.bits");
  Bytes Good = TianoSection(G.Stream, gTianoCustomDecompressGuid);
  struct Row {
    const char *What;
    uint16_t DataOffset;
    uint32_t CompressedSize;
  } const Rows[] = {
      {"DataOffset inside the fixed header", 23, 0},
      {"DataOffset past the section", (uint16_t)(Good.size() + 1), 0},
      {"a bit stream longer than the section holds", 24, (uint32_t)G.Stream.size()},
  };
  for (const Row &R : Rows) {
    Bytes Section = Good;
    if (R.DataOffset != 24) {
      std::memcpy(Section.data() + 20, &R.DataOffset, 2);
    } else {
      std::memcpy(Section.data() + 24, &R.CompressedSize, 4);
    }
    UINT32 OutSize, ScratchSize;
    UINT16 Attributes;
    EXPECT_EQ(TianoSectionGetInfo(Section.data(), &OutSize, &ScratchSize, &Attributes),
              EFI_INVALID_PARAMETER)
        << R.What;
  }
}

} // namespace
