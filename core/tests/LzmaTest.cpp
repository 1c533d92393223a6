// LZMA decoding: the header checks, streams that end at the announced size
// or with an earlier end marker (made by xz), the protocol's size checks,
// the section decoder, and that xz reads what the volume builder writes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>

#include "core/DxeMain.h"
#include "core/FwVolBlock.h"
#include "core/LzmaDecode.h"
#include "core/Section.h"
#include "core/tests/CoreTestFixture.h"
#include "core/tests/VolumeTestSupport.h"
#include "tests/support/TempFolder.h"
#include "uefi/PiFirmwareFile.h"

namespace {

using namespace volumetest;

class LzmaTest : public coretest::CoreTest {
protected:
  void SetUp() override { StartCore(STARTUP_STEP_MEMORY); }
};

Bytes Text(size_t Size) {
  static const char kLine[] = "an LZMA section holds a driver image and its dependencies\n";
  Bytes Out;
  while (Out.size() < Size)
    Out.insert(Out.end(), kLine, kLine + sizeof kLine - 1);
  Out.resize(Size);
  return Out;
}

Bytes Encode(const Bytes &Data) {
  Bytes Out;
  std::string Error;
  EXPECT_TRUE(fvbuild::LzmaEncode(Data, &Out, &Error)) << Error;
  return Out;
}

// Runs a shell command with Input in a file named by "{}" and returns what
// it writes to its standard output.
Bytes RunTool(const std::string &Command, const Bytes &Input) {
  std::string Path = fwtest::WriteTempFile("lzma-test", Input);
  std::string Line = Command;
  Line.replace(Line.find("{}"), 2, Path);
  FILE *Pipe = popen(Line.c_str(), "r");
  Bytes Out;
  int C;
  while (Pipe != nullptr && (C = fgetc(Pipe)) != EOF)
    Out.push_back((uint8_t)C);
  EXPECT_EQ(Pipe != nullptr ? pclose(Pipe) : -1, 0) << Line;
  unlink(Path.c_str());
  return Out;
}

// xz's .lzma stream (unknown size, end marker) with the size field set.
Bytes XzStream(const Bytes &Data, uint64_t AnnouncedSize) {
  Bytes Out = RunTool("xz --format=lzma --lzma1=dict=64KiB -c {}", Data);
  std::memcpy(Out.data() + LZMA_HEADER_SIZE_OFFSET, &AnnouncedSize, 8);
  return Out;
}

EFI_STATUS DecodeInto(const Bytes &Source, Bytes *Out, size_t SourceSize) {
  Bytes Scratch(LZMA_SCRATCH_SIZE);
  return LzmaDecodeBuffer(Source.data(), SourceSize, Out->data(), Scratch.data());
}

void SetProperties(Bytes &B, uint32_t Lc, uint32_t Lp, uint32_t Pb) {
  B[0] = (uint8_t)(Lc + 9 * (Lp + 5 * Pb));
}

TEST_F(LzmaTest, TheHeaderDecidesWhatIsDecoded) {
  const Bytes Data = Text(3000);
  const Bytes Good = Encode(Data);
  struct Row {
    const char *What;
    std::function<void(Bytes &)> Patch;
    size_t SourceSize; // 0: the whole buffer
    EFI_STATUS Expected;
  } const Rows[] = {
      {"as written (Properties 0x5D)", nullptr, 0, EFI_SUCCESS},
      {"Properties 225", [](Bytes &B) { B[0] = 225; }, 0, EFI_INVALID_PARAMETER},
      {"lc + lp = 5", [](Bytes &B) { SetProperties(B, 4, 1, 2); }, 0, EFI_INVALID_PARAMETER},
      {"lc + lp = 6", [](Bytes &B) { SetProperties(B, 4, 2, 2); }, 0, EFI_INVALID_PARAMETER},
      {"a header and four bytes of stream", nullptr, LZMA_HEADER_SIZE + 4, EFI_INVALID_PARAMETER},
      {"no whole header", nullptr, LZMA_HEADER_SIZE - 1, EFI_INVALID_PARAMETER},
      {"a stream cut short", nullptr, Good.size() - 10, EFI_INVALID_PARAMETER},
      {"a corrupt stream", [](Bytes &B) { B[B.size() / 2] ^= 0x5A; }, 0, EFI_INVALID_PARAMETER},
      // The output is all the history a match can reach: a dictionary of
      // 4 GiB announced, a small one used.
      {"a dictionary of 4 GiB", [](Bytes &B) { std::memset(B.data() + 1, 0xFF, 4); }, 0,
       EFI_SUCCESS},
  };
  for (const Row &R : Rows) {
    Bytes Source = Good;
    if (R.Patch)
      R.Patch(Source);
    Bytes Out(Data.size(), 0);
    EXPECT_EQ(DecodeInto(Source, &Out, R.SourceSize != 0 ? R.SourceSize : Source.size()),
              R.Expected)
        << R.What;
    if (R.Expected == EFI_SUCCESS)
      EXPECT_EQ(Out, Data) << R.What;
  }
}

TEST_F(LzmaTest, OnlyTheLow32BitsOfTheSizeCount) {
  const Bytes Data = Text(16);
  Bytes Source = Encode(Data);
  uint64_t Announced = 0x100000010ULL;
  std::memcpy(Source.data() + LZMA_HEADER_SIZE_OFFSET, &Announced, 8);
  EXPECT_EQ(LzmaDecodedSize(Source.data()), 0x10u);
  Bytes Out(16);
  ASSERT_EQ(DecodeInto(Source, &Out, Source.size()), EFI_SUCCESS);
  EXPECT_EQ(Out, Data);
}

// Parser fault class: a compressed stream whose declared size exceeds
// 4 GiB. The destination is sized from the low 32 bits, so a stream that
// holds more than those must stop at the destination's end with an error,
// whether it is decoded directly or as a section whose buffer the core
// sizes.
TEST_F(LzmaTest, ACompressedStreamDeclaringMoreThan4GiBFillsOnlyWhatItsBufferHolds) {
  const Bytes Data = Text(5000);
  struct Row {
    const char *What;
    uint64_t Declared;
  } const Rows[] = {
      {"4 GiB + 16", 0x100000010ULL},
      {"4 GiB exactly (0 in 32 bits)", 0x100000000ULL},
      {"all ones but the end marker's value", 0xFFFFFFFF00000020ULL},
  };
  for (const Row &R : Rows) {
    Bytes Source = Encode(Data);
    std::memcpy(Source.data() + LZMA_HEADER_SIZE_OFFSET, &R.Declared, 8);
    uint32_t Low = (uint32_t)R.Declared;
    EXPECT_EQ(LzmaDecodedSize(Source.data()), Low) << R.What;
    // Exactly sized, so that ASan sees a byte written past it.
    Bytes Out(Low);
    if (Low != 0) {
      EXPECT_EQ(DecodeInto(Source, &Out, Source.size()), EFI_INVALID_PARAMETER) << R.What;
    }
    Bytes Section(24, 0);
    uint32_t Size = (uint32_t)(24 + Source.size());
    std::memcpy(Section.data(), &Size, 3);
    Section[3] = EFI_SECTION_GUID_DEFINED;
    std::memcpy(Section.data() + 4, &gLzmaCustomDecompressGuid, 16);
    Section[20] = 24;
    Section[22] = EFI_GUIDED_SECTION_PROCESSING_REQUIRED;
    Section.insert(Section.end(), Source.begin(), Source.end());
    UINT32 OutSize = 0, ScratchSize = 0;
    UINT16 Attributes = 0;
    ASSERT_EQ(LzmaSectionGetInfo(Section.data(), &OutSize, &ScratchSize, &Attributes), EFI_SUCCESS)
        << R.What;
    EXPECT_EQ(OutSize, Low) << R.What;
    Bytes SectionOut(OutSize != 0 ? OutSize : 1);
    VOID *Buffer = SectionOut.data();
    Bytes Scratch(ScratchSize);
    UINT32 Authentication = 0;
    if (OutSize != 0)
      EXPECT_EQ(LzmaSectionDecode(Section.data(), &Buffer, Scratch.data(), &Authentication),
                EFI_INVALID_PARAMETER)
          << R.What;
  }
}

// xz ends its streams with a marker: at the announced size it is the
// stream's end; before it, an early end that leaves the rest alone.
TEST_F(LzmaTest, AnEndMarkerAtOrBeforeTheSizeEndsTheStream) {
  const Bytes Data = Text(5000);
  Bytes AtSize = XzStream(Data, Data.size());
  Bytes Out(Data.size());
  ASSERT_EQ(DecodeInto(AtSize, &Out, AtSize.size()), EFI_SUCCESS);
  EXPECT_EQ(Out, Data);

  Bytes Early = XzStream(Data, Data.size() + 100);
  Bytes Sentinel(Data.size() + 100, 0xA5);
  Bytes Scratch(LZMA_SCRATCH_SIZE);
  LZMA_DECOMPRESS_PROTOCOL *P = &gLzmaDecompress;
  UINT32 Size = 0, ScratchSize = 0;
  ASSERT_EQ(P->GetInfo(P, Early.data(), (UINT32)Early.size(), &Size, &ScratchSize), EFI_SUCCESS);
  EXPECT_EQ(Size, Data.size() + 100);
  EXPECT_EQ(ScratchSize, LZMA_SCRATCH_SIZE);
  ASSERT_EQ(P->Decompress(P, Early.data(), (UINT32)Early.size(), Sentinel.data(), Size,
                          Scratch.data(), ScratchSize),
            EFI_SUCCESS);
  EXPECT_EQ(Bytes(Sentinel.begin(), Sentinel.begin() + Data.size()), Data);
  EXPECT_EQ(Bytes(Sentinel.begin() + Data.size(), Sentinel.end()), Bytes(100, 0xA5));

  // A marker announced smaller than the data is no end at all.
  Bytes Late = XzStream(Data, Data.size() - 1);
  Bytes Short(Data.size() - 1);
  EXPECT_EQ(DecodeInto(Late, &Short, Late.size()), EFI_INVALID_PARAMETER);
}

TEST_F(LzmaTest, TheProtocolChecksItsBuffers) {
  const Bytes Data = Text(100);
  Bytes Source = Encode(Data);
  LZMA_DECOMPRESS_PROTOCOL *P = &gLzmaDecompress;
  Bytes Out(Data.size()), Scratch(LZMA_SCRATCH_SIZE);
  UINT32 Size, ScratchSize;
  EXPECT_EQ(P->GetInfo(P, Source.data(), LZMA_HEADER_SIZE - 1, &Size, &ScratchSize),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(P->GetInfo(P, nullptr, (UINT32)Source.size(), &Size, &ScratchSize),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(P->Decompress(P, Source.data(), (UINT32)Source.size(), Out.data(), (UINT32)Out.size(),
                          Scratch.data(), LZMA_SCRATCH_SIZE - 1),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(P->Decompress(P, Source.data(), (UINT32)Source.size(), Out.data(),
                          (UINT32)Out.size() - 1, Scratch.data(), LZMA_SCRATCH_SIZE),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(P->Decompress(P, Source.data(), (UINT32)Source.size(), Out.data(), (UINT32)Out.size(),
                          Scratch.data(), LZMA_SCRATCH_SIZE),
            EFI_SUCCESS);
  EXPECT_EQ(Out, Data);
}

// The section decoder: the GUID, and the 13-byte header behind DataOffset.
TEST_F(LzmaTest, TheSectionDecoderTakesOnlyLzmaSectionsWithAWholeHeader) {
  const Bytes Data = Text(200);
  auto Section = [&](const EFI_GUID &Guid, uint16_t DataOffset, const Bytes &Payload) {
    Bytes S(24, 0);
    uint32_t Size = (uint32_t)(24 + Payload.size());
    S[0] = (uint8_t)Size, S[1] = (uint8_t)(Size >> 8), S[2] = (uint8_t)(Size >> 16);
    S[3] = EFI_SECTION_GUID_DEFINED;
    std::memcpy(S.data() + 4, &Guid, 16);
    std::memcpy(S.data() + 20, &DataOffset, 2);
    S[22] = EFI_GUIDED_SECTION_PROCESSING_REQUIRED;
    S.insert(S.end(), Payload.begin(), Payload.end());
    return S;
  };
  Bytes Scratch(LZMA_SCRATCH_SIZE);
  Bytes Good = Section(gLzmaCustomDecompressGuid, 24, Encode(Data));
  UINT32 OutSize = 0, ScratchSize = 0, Authentication = 0xFF;
  UINT16 Attributes = 0;
  ASSERT_EQ(LzmaSectionGetInfo(Good.data(), &OutSize, &ScratchSize, &Attributes), EFI_SUCCESS);
  EXPECT_EQ(OutSize, Data.size());
  EXPECT_EQ(ScratchSize, LZMA_SCRATCH_SIZE);
  EXPECT_EQ(Attributes, EFI_GUIDED_SECTION_PROCESSING_REQUIRED);
  Bytes Out(OutSize);
  VOID *Buffer = Out.data();
  ASSERT_EQ(LzmaSectionDecode(Good.data(), &Buffer, Scratch.data(), &Authentication), EFI_SUCCESS);
  EXPECT_EQ(Authentication, 0u);
  EXPECT_EQ(Out, Data);

  Bytes Other = Section(gTianoCustomDecompressGuid, 24, Encode(Data));
  Authentication = 0xFF;
  EXPECT_EQ(LzmaSectionDecode(Other.data(), &Buffer, Scratch.data(), &Authentication),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Authentication, 0xFFu);
  EXPECT_EQ(LzmaSectionGetInfo(Other.data(), &OutSize, &ScratchSize, &Attributes),
            EFI_INVALID_PARAMETER);
  // DataOffset 12 bytes before the end: no whole header behind it.
  Bytes Cut = Section(gLzmaCustomDecompressGuid, 24, Bytes(12, 0));
  EXPECT_EQ(LzmaSectionGetInfo(Cut.data(), &OutSize, &ScratchSize, &Attributes),
            EFI_INVALID_PARAMETER);
  Bytes Inside = Section(gLzmaCustomDecompressGuid, 20, Encode(Data));
  EXPECT_EQ(LzmaSectionGetInfo(Inside.data(), &OutSize, &ScratchSize, &Attributes),
            EFI_INVALID_PARAMETER);
}

// An early end marker inside a section: the stream handed on is zero
// behind the data, never what the pool held before.
TEST_F(LzmaTest, AnEarlyEndInASectionLeavesZerosBehindTheData) {
  RunStartupSteps(HobList, STARTUP_STEP_SECTION_EXTRACTION);
  Bytes Inner;
  std::string Error;
  ASSERT_TRUE(fvbuild::EncodeSections({fvbuild::Leaf(EFI_SECTION_RAW, Text(300))}, &Inner, &Error));
  Bytes Payload = XzStream(Inner, Inner.size() + 64);
  Bytes Data(20, 0);
  std::memcpy(Data.data(), &gLzmaCustomDecompressGuid, 16);
  Data[16] = 24;
  Data[18] = EFI_GUIDED_SECTION_PROCESSING_REQUIRED;
  Data.insert(Data.end(), Payload.begin(), Payload.end());
  Bytes Section;
  ASSERT_TRUE(
      fvbuild::EncodeSection(fvbuild::Leaf(EFI_SECTION_GUID_DEFINED, Data), &Section, &Error));
  // Pool that held other bytes before.
  for (int I = 0; I < 8; ++I) {
    VOID *Dirty = AllocateCopyPool(Inner.size() + 64, Bytes(Inner.size() + 64, 0x5A).data());
    FreePool(Dirty);
  }
  VOID *Output = nullptr;
  UINTN Size = 0;
  UINT32 Authentication;
  ASSERT_EQ(gCoreSectionExtraction.ExtractSection(&gCoreSectionExtraction, Section.data(), &Output,
                                                  &Size, &Authentication),
            EFI_SUCCESS);
  ASSERT_EQ(Size, Inner.size() + 64);
  Bytes Got((uint8_t *)Output, (uint8_t *)Output + Size);
  EXPECT_EQ(Bytes(Got.begin(), Got.begin() + Inner.size()), Inner);
  EXPECT_EQ(Bytes(Got.begin() + Inner.size(), Got.end()), Bytes(64, 0));
  FreePool(Output);

  // Through a file: the RAW section is found, the zeros behind it end the
  // walk.
  fvbuild::Volume V;
  fvbuild::File &F = V.Files.emplace_back();
  F.Name = TestGuid(1);
  F.Sections = {fvbuild::Leaf(EFI_SECTION_GUID_DEFINED, Data)};
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = ProduceVolume(Build(V));
  ASSERT_NE(Fv, nullptr);
  VOID *Buffer = nullptr;
  ASSERT_EQ(Fv->ReadSection(Fv, &F.Name, EFI_SECTION_RAW, 0, &Buffer, &Size, &Authentication),
            EFI_SUCCESS);
  EXPECT_EQ(Bytes((uint8_t *)Buffer, (uint8_t *)Buffer + Size), Text(300));
  FreePool(Buffer);
  EXPECT_EQ(Fv->ReadSection(Fv, &F.Name, EFI_SECTION_RAW, 1, &Buffer, &Size, &Authentication),
            EFI_NOT_FOUND);
}

// What the volume builder writes is a .lzma stream as xz knows it.
TEST(LzmaPayloads, XzDecodesWhatTheVolumeBuilderWrites) {
  std::mt19937 Random(3);
  Bytes Noise(70000);
  for (uint8_t &B : Noise)
    B = (uint8_t)Random();
  for (const Bytes &Data : {Bytes{}, Bytes{0x42}, Text(1000), Text(300000), Noise}) {
    Bytes Payload = Encode(Data);
    uint64_t Size;
    std::memcpy(&Size, Payload.data() + LZMA_HEADER_SIZE_OFFSET, 8);
    EXPECT_EQ(Size, Data.size());
    EXPECT_EQ(RunTool("xz --format=lzma -dc {}", Payload), Data) << Data.size() << " bytes";
  }
}

} // namespace
