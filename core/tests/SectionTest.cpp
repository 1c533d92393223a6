// Section streams and extraction: what a search finds in a file of nested
// encapsulations, the registry, extractors that come late, decoding once,
// nesting depth, and malformed streams (under ASan in the sanitizer build).
#include <cstring>
#include <functional>
#include <random>

#include "SectionDecoders.h"
#include "core/DxeMain.h"
#include "core/FwVolBlock.h"
#include "core/Section.h"
#include "core/TianoDecode.h"
#include "core/ServiceTables.h"
#include "core/tests/CoreTestFixture.h"
#include "core/tests/ServiceTestSupport.h"
#include "core/tests/VolumeTestSupport.h"
#include "tools/tiano-encode/TianoEncode.h"
#include "uefi/Guids.h"

namespace {

using namespace volumetest;

// A section GUID that no decoder knows.
const EFI_GUID kUnknownGuid = TestGuid(0xE0);

class SectionTest : public coretest::CoreTest {
protected:
  void SetUp() override { StartCore(STARTUP_STEP_SECTION_EXTRACTION); }

  // A volume holding one freeform file of these sections.
  EFI_FIRMWARE_VOLUME2_PROTOCOL *FileOf(std::vector<fvbuild::Section> Sections) {
    fvbuild::Volume V;
    V.Ffs3 = true;
    fvbuild::File &F = V.Files.emplace_back();
    F.Name = kFile;
    F.Sections = std::move(Sections);
    Bytes Image = Build(V);
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(ProduceBufferFvb((const EFI_FIRMWARE_VOLUME_HEADER *)Place(Image), Image.size(),
                               nullptr, 0, &Handle),
              EFI_SUCCESS);
    return Handle != nullptr ? Fv2On(Handle) : nullptr;
  }

  struct Result {
    EFI_STATUS Status;
    Bytes Data;
    UINT32 Authentication;
  };
  Result Read(EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv, EFI_SECTION_TYPE Type, UINTN Instance = 0) {
    Result R{};
    VOID *Buffer = nullptr;
    UINTN Size = 0;
    R.Status = Fv->ReadSection(Fv, &kFile, Type, Instance, &Buffer, &Size, &R.Authentication);
    if (Buffer != nullptr) {
      R.Data.assign((uint8_t *)Buffer, (uint8_t *)Buffer + Size);
      FreePool(Buffer);
    }
    return R;
  }

  const EFI_GUID kFile = TestGuid(0x30);
};

// The bytes of a section behind its 4-byte header.
Bytes DataOf(const fvbuild::Section &S) {
  Bytes Out;
  std::string Error;
  EXPECT_TRUE(fvbuild::EncodeSection(S, &Out, &Error)) << Error;
  return Bytes(Out.begin() + 4, Out.end());
}

TEST_F(SectionTest, ASearchCountsDownThroughEveryDecodedStream) {
  const Bytes PeA = Pattern(50, 0xA0), Depex = Pattern(12, 0xD0), PeB = Pattern(70, 0xB0),
              Inner = Pattern(33, 0x10), Outer = Pattern(21, 0x20);
  fvbuild::Section Lzma =
      fvbuild::Guided(gLzmaCustomDecompressGuid, {fvbuild::Leaf(EFI_SECTION_DXE_DEPEX, Depex),
                                                  fvbuild::Leaf(EFI_SECTION_PE32, PeB)});
  fvbuild::Section Compressed = fvbuild::Compressed({fvbuild::Leaf(EFI_SECTION_PE32, PeA), Lzma});
  fvbuild::Section Tiano =
      fvbuild::Guided(gTianoCustomDecompressGuid, {fvbuild::Leaf(EFI_SECTION_RAW, Inner)});
  std::vector<fvbuild::Section> Sections = {Compressed, Tiano,
                                            fvbuild::Leaf(EFI_SECTION_RAW, Outer)};
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = FileOf(Sections);
  ASSERT_NE(Fv, nullptr);
  Bytes Whole;
  std::string Error;
  ASSERT_TRUE(fvbuild::EncodeSections(Sections, &Whole, &Error));
  struct Row {
    EFI_SECTION_TYPE Type;
    UINTN Instance;
    EFI_STATUS Expected;
    Bytes Data;
  } const Rows[] = {
      {EFI_SECTION_PE32, 0, EFI_SUCCESS, PeA},
      {EFI_SECTION_PE32, 1, EFI_SUCCESS, PeB},
      {EFI_SECTION_PE32, 2, EFI_NOT_FOUND, {}},
      {EFI_SECTION_DXE_DEPEX, 0, EFI_SUCCESS, Depex},
      {EFI_SECTION_RAW, 0, EFI_SUCCESS, Inner},
      {EFI_SECTION_RAW, 1, EFI_SUCCESS, Outer},
      {EFI_SECTION_COMPRESSION, 0, EFI_SUCCESS, DataOf(Compressed)},
      // GUID-defined sections of any GUID, depth first: the LZMA one sits
      // inside the compression section.
      {EFI_SECTION_GUID_DEFINED, 0, EFI_SUCCESS, DataOf(Lzma)},
      {EFI_SECTION_GUID_DEFINED, 1, EFI_SUCCESS, DataOf(Tiano)},
      {EFI_SECTION_USER_INTERFACE, 0, EFI_NOT_FOUND, {}},
      // Type 0 is the whole data, whatever the instance.
      {EFI_SECTION_ALL, 7, EFI_SUCCESS, Whole},
  };
  for (const Row &R : Rows) {
    Result Got = Read(Fv, R.Type, R.Instance);
    EXPECT_EQ(Got.Status, R.Expected) << "type " << (int)R.Type << " #" << R.Instance;
    EXPECT_EQ(Got.Data, R.Data) << "type " << (int)R.Type << " #" << R.Instance;
    if (R.Expected == EFI_SUCCESS)
      EXPECT_EQ(Got.Authentication, 0u);
  }
}

// A search of type 0 returns the stream's first section itself, the
// encapsulation and not what it holds.
TEST_F(SectionTest, AnySectionOfAStreamIsItsFirstEncapsulationFirst) {
  Bytes Data;
  std::string Error;
  ASSERT_TRUE(fvbuild::EncodeSections(
      {fvbuild::Compressed({fvbuild::Leaf(EFI_SECTION_PE32, Pattern(8, 1))}, EFI_NOT_COMPRESSED)},
      &Data, &Error));
  UINTN Handle;
  ASSERT_EQ(
      SectionStreamOpen(Data.size(), Data.data(), TRUE, EFI_AUTH_STATUS_PLATFORM_OVERRIDE, &Handle),
      EFI_SUCCESS);
  SectionStream *Stream;
  ASSERT_EQ(SectionStreamLookup(Handle, &Stream), EFI_SUCCESS);
  UINTN Instance = 1;
  SectionChild *Child;
  SectionStream *Where;
  UINT32 Authentication;
  EFI_TPL Old = RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(SectionChildFind(Stream, EFI_SECTION_ALL, &Instance, &Child, &Where, &Authentication),
            EFI_SUCCESS);
  EXPECT_EQ(Child->Type, (UINT32)EFI_SECTION_COMPRESSION);
  EXPECT_EQ(Where, Stream);
  // Its PE32, in the decompressed stream, carries that stream's status:
  // the parent's, passed on.
  Instance = 1;
  ASSERT_EQ(SectionChildFind(Stream, EFI_SECTION_PE32, &Instance, &Child, &Where, &Authentication),
            EFI_SUCCESS);
  EXPECT_NE(Where, Stream);
  EXPECT_EQ(Authentication, (UINT32)EFI_AUTH_STATUS_PLATFORM_OVERRIDE);
  RestoreTPL(Old);
  SectionStreamClose(Handle, TRUE);
  EXPECT_EQ(SectionStreamLookup(Handle, &Stream), EFI_NOT_FOUND);
}

// Compression and GUID-defined sections that cannot be opened as they
// claim: each answer as a search sees it.
TEST_F(SectionTest, EncapsulationsAreCheckedBeforeTheyAreOpened) {
  auto Guided = [](uint16_t DataOffset, uint16_t Attributes, const Bytes &Payload) {
    Bytes Data(20, 0);
    std::memcpy(Data.data(), &kUnknownGuid, 16);
    std::memcpy(Data.data() + 16, &DataOffset, 2);
    std::memcpy(Data.data() + 18, &Attributes, 2);
    Data.insert(Data.end(), Payload.begin(), Payload.end());
    return fvbuild::Leaf(EFI_SECTION_GUID_DEFINED, Data);
  };
  auto Compression = [](uint32_t Length, uint8_t Type, const Bytes &Payload) {
    Bytes Data(5, 0);
    std::memcpy(Data.data(), &Length, 4);
    Data[4] = Type;
    Data.insert(Data.end(), Payload.begin(), Payload.end());
    return fvbuild::Leaf(EFI_SECTION_COMPRESSION, Data);
  };
  Bytes Raw;
  std::string Error;
  ASSERT_TRUE(fvbuild::EncodeSection(fvbuild::Leaf(EFI_SECTION_RAW, Pattern(6, 2)), &Raw, &Error));
  Bytes Standard;
  ASSERT_TRUE(fvbuild::TianoEncode(Raw, 1, &Standard, &Error));
  struct Row {
    const char *What;
    fvbuild::Section Section;
    EFI_STATUS Expected; // of a search for the RAW section
    UINT32 Authentication;
  } const Rows[] = {
      {"a compression section of 8 bytes", fvbuild::Leaf(EFI_SECTION_COMPRESSION, Bytes(4, 0)),
       EFI_NOT_FOUND, 0},
      {"stored data shorter than UncompressedLength",
       Compression((uint32_t)Raw.size() + 1, EFI_NOT_COMPRESSED, Raw), EFI_NOT_FOUND, 0},
      {"stored data", Compression((uint32_t)Raw.size(), EFI_NOT_COMPRESSED, Raw), EFI_SUCCESS, 0},
      {"a compression type of its own", Compression((uint32_t)Raw.size(), 2, Raw), EFI_UNSUPPORTED,
       0},
      {"a decompressed size other than UncompressedLength",
       Compression((uint32_t)Raw.size() + 4, EFI_STANDARD_COMPRESSION, Standard),
       EFI_BAD_BUFFER_SIZE, 0},
      {"a GUID without extractor, its data read as it is", Guided(24, 0, Raw), EFI_SUCCESS, 0},
      {"... signed but not tested when its status is valid",
       Guided(24, EFI_GUIDED_SECTION_AUTH_STATUS_VALID, Raw), EFI_SUCCESS,
       EFI_AUTH_STATUS_IMAGE_SIGNED | EFI_AUTH_STATUS_NOT_TESTED},
      {"DataOffset inside the GUID-defined header", Guided(23, 0, Raw), EFI_NOT_FOUND, 0},
      {"DataOffset past the section", Guided(200, 0, Raw), EFI_NOT_FOUND, 0},
  };
  for (const Row &R : Rows) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = FileOf({R.Section});
    ASSERT_NE(Fv, nullptr) << R.What;
    Result Got = Read(Fv, EFI_SECTION_RAW);
    EXPECT_EQ(Got.Status, R.Expected) << R.What;
    if (R.Expected == EFI_SUCCESS) {
      EXPECT_EQ(Got.Data, Pattern(6, 2)) << R.What;
      EXPECT_EQ(Got.Authentication, R.Authentication) << R.What;
    }
  }
}

// Compression sections of type 1 from another tool: their standard-form
// streams laid out without regard to the Tiano form, which the
// decompression protocol tries first. Many of the random payloads decode
// exactly in both forms, and the protocol alone cannot tell every one of
// those apart (here the random ones of 564, 1144 and 3609 bytes); the RAW
// section inside is still found with its own bytes, as only one form's
// bytes are a section stream.
TEST_F(SectionTest, AStandardStreamOfAnyLayoutOpensItsCompressionSection) {
  tiano::EncodeOptions Standard;
  Standard.Version = TIANO_VERSION_STANDARD;
  int ProtocolAlone = 0;
  for (const char *Content : {"text", "random"}) {
    for (uint32_t Seed = 1; Seed <= 12; ++Seed) {
      // Random bytes, or text of a few letters.
      std::mt19937 Random(Seed);
      Bytes Payload(100 + Seed * Seed * 29);
      for (uint8_t &B : Payload)
        B = *Content == 'r' ? (uint8_t)Random() : (uint8_t) "section stream "[Random() % 15];
      Bytes Raw;
      std::string Error;
      ASSERT_TRUE(fvbuild::EncodeSection(fvbuild::Leaf(EFI_SECTION_RAW, Payload), &Raw, &Error));
      Bytes Data(5, 0);
      uint32_t Length = (uint32_t)Raw.size();
      std::memcpy(Data.data(), &Length, 4);
      Data[4] = EFI_STANDARD_COMPRESSION;
      Bytes Stream = tiano::EncodeWith(Raw.data(), Raw.size(), Standard);
      Data.insert(Data.end(), Stream.begin(), Stream.end());
      // What the protocol alone makes of the stream.
      Bytes Scratch(TIANO_SCRATCH_SIZE), Alone(Raw.size());
      ASSERT_EQ(gTianoDecompress.Decompress(&gTianoDecompress, Stream.data(), (UINT32)Stream.size(),
                                            Alone.data(), (UINT32)Alone.size(), Scratch.data(),
                                            TIANO_SCRATCH_SIZE),
                EFI_SUCCESS);
      ProtocolAlone += Alone != Raw ? 1 : 0;
      EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = FileOf({fvbuild::Leaf(EFI_SECTION_COMPRESSION, Data)});
      ASSERT_NE(Fv, nullptr);
      Result Got = Read(Fv, EFI_SECTION_RAW);
      std::string What = std::string(Content) + " " + std::to_string(Payload.size()) +
                         (Alone != Raw ? ", which the protocol alone reads in the Tiano form" : "");
      EXPECT_EQ(Got.Status, EFI_SUCCESS) << What;
      EXPECT_EQ(Got.Data, Payload) << What;
    }
  }
  EXPECT_GT(ProtocolAlone, 0);
}

// An empty compression section is an empty stream: the search goes on
// behind it.
TEST_F(SectionTest, AnEmptyCompressionSectionIsPassed) {
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = FileOf(
      {fvbuild::Compressed({}, EFI_STANDARD_COMPRESSION), fvbuild::Leaf(EFI_SECTION_RAW, {7})});
  ASSERT_NE(Fv, nullptr);
  EXPECT_EQ(Read(Fv, EFI_SECTION_RAW).Data, Bytes{7});
}

// Decoded streams are outside input too: sections in them that are not
// whole end the walk as the stream's end does.
TEST_F(SectionTest, MalformedDecodedStreamsEndTheWalk) {
  auto Stored = [](const Bytes &Payload) {
    Bytes Data(5, 0);
    uint32_t Length = (uint32_t)Payload.size();
    std::memcpy(Data.data(), &Length, 4);
    Data.insert(Data.end(), Payload.begin(), Payload.end());
    return fvbuild::Leaf(EFI_SECTION_COMPRESSION, Data);
  };
  const Bytes Pe = {8, 0, 0, EFI_SECTION_PE32, 1, 2, 3, 4};
  auto Then = [&](Bytes Tail) {
    Bytes Out = Pe;
    Out.insert(Out.end(), Tail.begin(), Tail.end());
    return Out;
  };
  struct Row {
    const char *What;
    Bytes Payload;
    EFI_STATUS FirstPe;
  } const Rows[] = {
      {"a section of size 0", {0, 0, 0, EFI_SECTION_PE32, 1, 2, 3, 4}, EFI_NOT_FOUND},
      {"a section shorter than its header", {3, 0, 0, EFI_SECTION_PE32, 1, 2, 3, 4}, EFI_NOT_FOUND},
      {"a section past the stream's end", {9, 0, 0, EFI_SECTION_PE32, 1, 2, 3, 4}, EFI_NOT_FOUND},
      {"half a header", {8, 0}, EFI_NOT_FOUND},
      {"an extended header without its size",
       {0xFF, 0xFF, 0xFF, EFI_SECTION_PE32, 8, 0},
       EFI_NOT_FOUND},
      {"an extended size of 4", {0xFF, 0xFF, 0xFF, EFI_SECTION_PE32, 4, 0, 0, 0}, EFI_NOT_FOUND},
      // Parser fault class: a section whose size wraps the stream's offset
      // (in 32 bits, and in the 24-bit size that sits just below the
      // extended-size marker).
      {"a section whose extended size wraps",
       {0xFF, 0xFF, 0xFF, EFI_SECTION_PE32, 0xF8, 0xFF, 0xFF, 0xFF},
       EFI_NOT_FOUND},
      {"a good section, then one whose extended size wraps",
       Then({0xFF, 0xFF, 0xFF, EFI_SECTION_PE32, 0xFC, 0xFF, 0xFF, 0xFF}), EFI_SUCCESS},
      {"a section of size 0xFFFFFE",
       {0xFE, 0xFF, 0xFF, EFI_SECTION_PE32, 1, 2, 3, 4},
       EFI_NOT_FOUND},
      {"a good section, then one of size 0", Then({0, 0, 0, EFI_SECTION_PE32}), EFI_SUCCESS},
      {"a good section, then one past the end", Then({0x40, 0, 0, EFI_SECTION_PE32}), EFI_SUCCESS},
      {"a good section, then a GUID-defined one too short for its GUID",
       Then({8, 0, 0, EFI_SECTION_GUID_DEFINED, 0, 0, 0, 0}), EFI_SUCCESS},
  };
  for (const Row &R : Rows) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = FileOf({Stored(R.Payload)});
    ASSERT_NE(Fv, nullptr) << R.What;
    EXPECT_EQ(Read(Fv, EFI_SECTION_PE32, 0).Status, R.FirstPe) << R.What;
    EXPECT_EQ(Read(Fv, EFI_SECTION_PE32, 1).Status, EFI_NOT_FOUND) << R.What;
    EXPECT_EQ(Read(Fv, EFI_SECTION_RAW, 0).Status, EFI_NOT_FOUND) << R.What;
  }
}

// Encapsulations are opened 32 levels deep and no deeper.
TEST_F(SectionTest, NestingIsFollowedThirtyTwoLevelsDeep) {
  for (int Depth : {SECTION_MAX_NESTING, SECTION_MAX_NESTING + 1, 200}) {
    fvbuild::Section S = fvbuild::Leaf(EFI_SECTION_RAW, {0x42});
    for (int I = 0; I < Depth; ++I)
      S = fvbuild::Compressed({S}, EFI_NOT_COMPRESSED);
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = FileOf({S});
    ASSERT_NE(Fv, nullptr);
    Result Got = Read(Fv, EFI_SECTION_RAW);
    EXPECT_EQ(Got.Status, Depth <= SECTION_MAX_NESTING ? EFI_SUCCESS : EFI_NOT_FOUND) << Depth;
    // The sections up to the limit are all found.
    EXPECT_EQ(Read(Fv, EFI_SECTION_COMPRESSION, SECTION_MAX_NESTING).Status,
              Depth > SECTION_MAX_NESTING ? EFI_SUCCESS : EFI_NOT_FOUND)
        << Depth;
  }
}

// ---- Extractors ---------------------------------------------------------------------

// An extractor another module publishes for kUnknownGuid: the data behind
// DataOffset, with the status it is set to answer.
struct OutsideExtractor {
  EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL Protocol = {Extract};
  UINT32 Status = EFI_AUTH_STATUS_PLATFORM_OVERRIDE;
  int Failures = 0; // calls to fail before the first success
  int Calls = 0;
  static EFI_STATUS EFIAPI Extract(const EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *This,
                                   const VOID *Section, VOID **Output, UINTN *Size,
                                   UINT32 *Authentication) {
    OutsideExtractor *Self = (OutsideExtractor *)This;
    ++Self->Calls;
    if (Self->Failures > 0) {
      --Self->Failures;
      return EFI_DEVICE_ERROR;
    }
    const UINT8 *S = (const UINT8 *)Section;
    uint32_t Whole = S[0] | S[1] << 8 | S[2] << 16;
    uint16_t DataOffset;
    std::memcpy(&DataOffset, S + 20, 2);
    *Size = Whole - DataOffset;
    *Output = AllocateCopyPool(*Size, S + DataOffset);
    *Authentication = Self->Status;
    return EFI_SUCCESS;
  }
};

TEST_F(SectionTest, ASectionWaitsForItsExtractorUntilItComes) {
  fvbuild::Section Waiting = fvbuild::Guided(
      kUnknownGuid, {fvbuild::Leaf(EFI_SECTION_RAW, Pattern(10, 5))},
      EFI_GUIDED_SECTION_PROCESSING_REQUIRED | EFI_GUIDED_SECTION_AUTH_STATUS_VALID);
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = FileOf({Waiting, fvbuild::Leaf(EFI_SECTION_PE32, {1})});
  ASSERT_NE(Fv, nullptr);
  // What the section holds may be what is looked for: not "not found".
  EXPECT_EQ(Read(Fv, EFI_SECTION_RAW).Status, EFI_PROTOCOL_ERROR);
  EXPECT_EQ(Read(Fv, EFI_SECTION_PE32).Status, EFI_SUCCESS);
  EXPECT_EQ(Read(Fv, EFI_SECTION_GUID_DEFINED).Status, EFI_SUCCESS);

  // The extractor arrives: its table first, then its protocol. The first
  // protocol fails; the section keeps waiting for the next one.
  OutsideExtractor First, Second;
  First.Failures = 1;
  ASSERT_EQ(InstallConfigurationTable(&kUnknownGuid, AllocateCopyPool(16, &kUnknownGuid)),
            EFI_SUCCESS);
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(InstallProtocolInterface(&Handle, &kUnknownGuid, EFI_NATIVE_INTERFACE, &First.Protocol),
            EFI_SUCCESS);
  EXPECT_EQ(First.Calls, 1);
  EXPECT_EQ(Read(Fv, EFI_SECTION_RAW).Status, EFI_PROTOCOL_ERROR);
  ASSERT_EQ(UninstallProtocolInterface(Handle, &kUnknownGuid, &First.Protocol), EFI_SUCCESS);
  Handle = nullptr;
  ASSERT_EQ(
      InstallProtocolInterface(&Handle, &kUnknownGuid, EFI_NATIVE_INTERFACE, &Second.Protocol),
      EFI_SUCCESS);
  EXPECT_EQ(Second.Calls, 1);
  Result Got = Read(Fv, EFI_SECTION_RAW);
  ASSERT_EQ(Got.Status, EFI_SUCCESS);
  EXPECT_EQ(Got.Data, Pattern(10, 5));
  // The extractor's status counts, as the section says it is valid.
  EXPECT_EQ(Got.Authentication, (UINT32)EFI_AUTH_STATUS_PLATFORM_OVERRIDE);
  EXPECT_EQ(Second.Calls, 1);
}

TEST_F(SectionTest, ExtractSectionRefusesGuidsNotRegistered) {
  for (bool Extended : {false, true}) {
    fvbuild::Section S = fvbuild::Guided(kUnknownGuid, {fvbuild::Leaf(EFI_SECTION_RAW, {1})});
    S.Extended = Extended;
    Bytes Section;
    std::string Error;
    ASSERT_TRUE(fvbuild::EncodeSection(S, &Section, &Error));
    VOID *Output = nullptr;
    UINTN Size;
    UINT32 Authentication;
    EXPECT_EQ(gCoreSectionExtraction.ExtractSection(&gCoreSectionExtraction, Section.data(),
                                                    &Output, &Size, &Authentication),
              EFI_UNSUPPORTED);
  }
}

// ---- The registry ---------------------------------------------------------------------

EFI_STATUS FakeGetInfo(const VOID *, UINT32 *, UINT32 *, UINT16 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS FakeDecode(const VOID *, VOID **, VOID *, UINT32 *) {
  return EFI_UNSUPPORTED;
}

class RegistryTest : public coretest::CoreTest {};

TEST_F(RegistryTest, RegisteringAgainReplacesAndTheSeventeenthGrowsTheTables) {
  StartCore(STARTUP_STEP_SECTION_DECODERS);
  EXPECT_EQ(SectionDecoderCount(), 2u);
  EXPECT_EQ(SectionDecoderCapacity(), 16u);
  UINTN Tables = gDxeCoreST->NumberOfTableEntries;
  EXPECT_EQ(RegisterSectionDecoder(&gTianoCustomDecompressGuid, FakeGetInfo, FakeDecode),
            EFI_SUCCESS);
  EXPECT_EQ(SectionDecoderCount(), 2u);
  EXPECT_EQ(gDxeCoreST->NumberOfTableEntries, Tables);
  for (uint8_t I = 0; I < 15; ++I) {
    const EFI_GUID Guid = TestGuid((uint8_t)(0x80 + I));
    ASSERT_EQ(RegisterSectionDecoder(&Guid, FakeGetInfo, FakeDecode), EFI_SUCCESS);
  }
  EXPECT_EQ(SectionDecoderCount(), 17u);
  EXPECT_EQ(SectionDecoderCapacity(), 32u);
  EXPECT_EQ(gDxeCoreST->NumberOfTableEntries, Tables + 15);
}

TEST_F(RegistryTest, AFailedGrowthKeepsTheRegistryAsItWas) {
  StartCore(STARTUP_STEP_SECTION_DECODERS);
  for (uint8_t I = 0; I < 14; ++I) {
    const EFI_GUID Guid = TestGuid((uint8_t)(0x80 + I));
    ASSERT_EQ(RegisterSectionDecoder(&Guid, FakeGetInfo, FakeDecode), EFI_SUCCESS);
  }
  servicetest::MemoryHog Hog;
  Hog.TakeAll(EfiBootServicesData, 1);
  const EFI_GUID Seventeenth = TestGuid(0x9F);
  EXPECT_EQ(RegisterSectionDecoder(&Seventeenth, FakeGetInfo, FakeDecode), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(SectionDecoderCount(), 16u);
  EXPECT_EQ(SectionDecoderCapacity(), 16u);
  Hog.Release();
  // The old entries are all still there: the steps after use them.
  RunStartupSteps(HobList, STARTUP_STEP_SECTION_EXTRACTION);
  for (uint8_t I = 0; I < 14; ++I) {
    const EFI_GUID Guid = TestGuid((uint8_t)(0x80 + I));
    VOID *Interface = nullptr;
    EXPECT_EQ(LocateProtocol(&Guid, nullptr, &Interface), EFI_SUCCESS);
    EXPECT_EQ(Interface, &gCoreSectionExtraction);
  }
  EXPECT_EQ(RegisterSectionDecoder(&Seventeenth, FakeGetInfo, FakeDecode), EFI_SUCCESS);
  EXPECT_EQ(SectionDecoderCapacity(), 32u);
}

// A decoder that counts its calls and points at the data inside the
// section instead of filling the buffer it is given.
int gDecodes = 0;
EFI_STATUS CountingGetInfo(const VOID *Section, UINT32 *OutputSize, UINT32 *ScratchSize,
                           UINT16 *Attributes) {
  const UINT8 *S = (const UINT8 *)Section;
  uint16_t DataOffset;
  std::memcpy(&DataOffset, S + 20, 2);
  std::memcpy(Attributes, S + 22, 2);
  *OutputSize = (uint32_t)(S[0] | S[1] << 8 | S[2] << 16) - DataOffset;
  *ScratchSize = 0;
  return EFI_SUCCESS;
}
EFI_STATUS CountingDecode(const VOID *Section, VOID **Output, VOID *, UINT32 *Authentication) {
  ++gDecodes;
  uint16_t DataOffset;
  std::memcpy(&DataOffset, (const UINT8 *)Section + 20, 2);
  *Output = (VOID *)((const UINT8 *)Section + DataOffset);
  *Authentication = 0;
  return EFI_SUCCESS;
}

TEST_F(RegistryTest, AnEncapsulationIsDecodedOnceForEveryRead) {
  StartCore(STARTUP_STEP_VOLUME_BLOCK_WATCH);
  const EFI_GUID Counted = TestGuid(0xC0);
  ASSERT_EQ(RegisterSectionDecoder(&Counted, CountingGetInfo, CountingDecode), EFI_SUCCESS);
  RunStartupSteps(HobList, STARTUP_STEP_SECTION_EXTRACTION);
  fvbuild::Volume V;
  fvbuild::File &F = V.Files.emplace_back();
  F.Name = TestGuid(0x30);
  F.Sections = {fvbuild::Guided(Counted, {fvbuild::Leaf(EFI_SECTION_DXE_DEPEX, {1, 2}),
                                          fvbuild::Leaf(EFI_SECTION_PE32, Pattern(30, 3))})};
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = ProduceVolume(Build(V));
  ASSERT_NE(Fv, nullptr);
  for (EFI_SECTION_TYPE Type : {EFI_SECTION_DXE_DEPEX, EFI_SECTION_PE32, EFI_SECTION_DXE_DEPEX}) {
    VOID *Buffer = nullptr;
    UINTN Size;
    UINT32 Authentication;
    ASSERT_EQ(Fv->ReadSection(Fv, &F.Name, Type, 0, &Buffer, &Size, &Authentication), EFI_SUCCESS);
    FreePool(Buffer);
  }
  EXPECT_EQ(gDecodes, 1);
}

} // namespace
