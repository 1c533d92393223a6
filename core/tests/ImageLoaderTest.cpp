// The PE/COFF engine on real images and on images with one field patched:
// header checks, section placement, entry point, CodeView records, the
// "HII" resource and base relocations. The engine runs into host heap
// buffers of exactly the image's size, so that under AddressSanitizer a
// read or write outside the file or the image is caught.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "core/PeCoff.h"
#include "core/tests/ImageTestSupport.h"

namespace {

using imagetest::ImageBytes;
using imagetest::ImageFile;

// What one run of the engine left: the status and context of the last
// step that ran, and a copy of the loaded image.
struct EngineRun {
  EFI_STATUS Status = EFI_SUCCESS;
  const char *Step = "";
  ImageLoadContext Context = {};
  std::vector<uint8_t> Loaded;
  std::vector<uint8_t> Fixups;
};

uint64_t RoundUp(uint64_t Value, uint64_t Alignment) {
  return (Value + Alignment - 1) / Alignment * Alignment;
}

// Headers, placement at a heap buffer, and relocation (recording fixups
// when asked), stopping at the first failure.
EngineRun RunEngine(std::vector<uint8_t> File, bool RecordFixups = false) {
  EngineRun R;
  // The source, exactly as long as the file.
  std::vector<uint8_t> Source(File);
  ImageFileHandle Handle = {IMAGE_FILE_HANDLE_SIGNATURE, Source.data(), Source.size()};
  ImageLoadContext &C = R.Context;
  C.ImageRead = ReadImageBuffer;
  C.Handle = &Handle;
  R.Step = "headers";
  R.Status = ReadImageHeaders(&C);
  if (EFI_ERROR(R.Status))
    return R;
  uint64_t Alignment = C.SectionAlignment > EFI_PAGE_SIZE ? C.SectionAlignment : EFI_PAGE_SIZE;
  uint64_t Size = RoundUp(C.ImageSize == 0 ? 1 : C.ImageSize, Alignment);
  if (Size > (64u << 20)) {
    R.Status = EFI_OUT_OF_RESOURCES;
    return R;
  }
  UINT8 *Image = (UINT8 *)aligned_alloc(Alignment, Size);
  std::memset(Image, 0xCC, Size);
  C.ImageAddress = (UINT64)(UINTN)Image;
  R.Step = "sections";
  R.Status = LoadImageSections(&C);
  std::vector<uint8_t> Fixups;
  if (!EFI_ERROR(R.Status)) {
    if (RecordFixups) {
      Fixups.assign(C.FixupDataSize, 0);
      C.FixupData = Fixups.data();
    }
    R.Step = "relocation";
    R.Status = RelocateImage(&C);
  }
  R.Loaded.assign(Image, Image + C.ImageSize);
  R.Fixups = Fixups;
  // The pointers into the buffer die with it.
  if (C.PdbPointer != nullptr)
    C.PdbPointer = (CHAR8 *)((UINT8 *)C.PdbPointer - Image);
  if (C.HiiResourceData != 0)
    C.HiiResourceData -= (UINT64)(UINTN)Image;
  C.FixupData = nullptr;
  std::free(Image);
  return R;
}

// A bare PE image: the DOS header and stub cut off, every file offset
// moved down with them.
std::vector<uint8_t> WithoutDosHeader(std::vector<uint8_t> File) {
  ImageBytes I(File);
  uint32_t L = I.Pe.Lfanew;
  uint64_t Entry = I.CodeViewEntryOffset();
  for (size_t N = 0; N < I.Pe.Sections.size(); ++N) {
    EFI_IMAGE_SECTION_HEADER S = I.Section(N);
    if (S.SizeOfRawData != 0)
      S.PointerToRawData -= L;
    I.SetSection(N, S);
  }
  uint64_t SizeOfHeaders = I.Pe.FieldOffset(OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfHeaders),
                                            OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfHeaders));
  I.Pe.Write<uint32_t>(SizeOfHeaders, I.Pe.SizeOfHeaders() - L);
  auto E = I.Pe.Read<EFI_IMAGE_DEBUG_DIRECTORY_ENTRY>(Entry);
  E.FileOffset -= L;
  I.Pe.Write(Entry, E);
  return std::vector<uint8_t>(I.Bytes().begin() + L, I.Bytes().end());
}

// ---- Header and placement table ----------------------------------------------------

struct Row {
  const char *Name;
  const char *Image;
  std::function<void(ImageBytes &)> Patch; // on a PE image
  EFI_STATUS Status;
  UINT32 ImageError;
};

// TE images are patched as raw bytes: the tools' reader reads only PE.
struct TeRow {
  const char *Name;
  std::function<void(EFI_TE_IMAGE_HEADER &, std::vector<uint8_t> &)> Patch;
  EFI_STATUS Status;
  UINT32 ImageError;
};

uint64_t OptionalField(const ImageBytes &I, uint32_t Offset64) {
  return I.Pe.OptionalHeaderOffset + Offset64;
}

void SetNumberOfRvaAndSizes(ImageBytes &I, uint32_t N) {
  I.Pe.Write<uint32_t>(
      OptionalField(I, OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes)), N);
}

uint64_t FileHeaderField(const ImageBytes &I, uint32_t Offset) {
  return I.Pe.Lfanew + 4 + Offset;
}

// The last section made to claim Raw bytes of raw data, which the file
// then holds.
void GrowLastSectionRawData(ImageBytes &I, uint32_t Raw) {
  size_t Last = I.Pe.Sections.size() - 1;
  EFI_IMAGE_SECTION_HEADER S = I.Section(Last);
  S.SizeOfRawData = Raw;
  I.SetSection(Last, S);
  if (I.Bytes().size() < (uint64_t)S.PointerToRawData + Raw)
    I.Bytes().resize((uint64_t)S.PointerToRawData + Raw, 0);
}

// The first relocation block's first entry.
void SetFirstRelocation(ImageBytes &I, uint32_t PageRva, uint16_t Entry) {
  EFI_IMAGE_DATA_DIRECTORY Relocs = I.Pe.Directory(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC);
  uint64_t Block = I.OffsetOf(Relocs.VirtualAddress);
  I.Pe.Write<uint32_t>(Block, PageRva);
  I.Pe.Write<uint16_t>(Block + 8, Entry);
}

// One more section header behind the last (the headers have room for it).
void AddSection(ImageBytes &I, const EFI_IMAGE_SECTION_HEADER &S) {
  uint64_t Count = FileHeaderField(I, OFFSET_OF(EFI_IMAGE_FILE_HEADER, NumberOfSections));
  I.Pe.Write<uint16_t>(Count, (uint16_t)(I.Pe.Sections.size() + 1));
  I.Pe.Sections.push_back(S);
  I.SetSection(I.Pe.Sections.size() - 1, S);
}

uint64_t ResourceOffset(const ImageBytes &I) {
  return I.OffsetOf(I.Pe.Directory(EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE).VirtualAddress);
}

// The root's first entry of the resource directory.
EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY RootEntry(const ImageBytes &I) {
  return I.Pe.Read<EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY>(ResourceOffset(I) +
                                                       sizeof(EFI_IMAGE_RESOURCE_DIRECTORY));
}

uint64_t HiiNameOffset(const ImageBytes &I) {
  return ResourceOffset(I) + (RootEntry(I).Name & EFI_IMAGE_RESOURCE_OFFSET_MASK);
}

// The directory the root entry leads to, and the one below it.
uint64_t NameDirectoryOffset(const ImageBytes &I) {
  return ResourceOffset(I) + (RootEntry(I).OffsetToData & EFI_IMAGE_RESOURCE_OFFSET_MASK);
}
uint64_t LanguageEntryOffset(const ImageBytes &I) {
  auto Name = I.Pe.Read<EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY>(NameDirectoryOffset(I) +
                                                            sizeof(EFI_IMAGE_RESOURCE_DIRECTORY));
  return ResourceOffset(I) + (Name.OffsetToData & EFI_IMAGE_RESOURCE_OFFSET_MASK) +
         sizeof(EFI_IMAGE_RESOURCE_DIRECTORY);
}

const Row kRows[] = {
    {"Pe32PlusAsBuilt", IMAGE_PROBE_DRIVER_IMAGE, nullptr, EFI_SUCCESS, IMAGE_ERROR_SUCCESS},
    {"Pe32AsBuilt", IMAGE_PROBE_IA32_IMAGE, nullptr, EFI_SUCCESS, IMAGE_ERROR_SUCCESS},
    {"NoPeSignature", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) { I.Pe.Write<uint32_t>(I.Pe.Lfanew, SIGNATURE_32('P', 'X', 0, 0)); },
     EFI_UNSUPPORTED, IMAGE_ERROR_INVALID_SIGNATURE},
    {"UnknownOptionalHeaderMagic", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) { I.Pe.Write<uint16_t>(I.Pe.OptionalHeaderOffset, 0x10C); }, EFI_UNSUPPORTED,
     IMAGE_ERROR_INVALID_SIGNATURE},
    {"OptionalHeaderSizeNot112Plus8PerDirectory", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) { SetNumberOfRvaAndSizes(I, 15); }, EFI_UNSUPPORTED,
     IMAGE_ERROR_UNSUPPORTED},
    {"SeventeenDataDirectories", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) { SetNumberOfRvaAndSizes(I, 17); }, EFI_UNSUPPORTED,
     IMAGE_ERROR_UNSUPPORTED},
    {"SizeOfImageWithinTheHeaders", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) {
       I.Pe.Write<uint32_t>(OptionalField(I, OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfImage)),
                            (uint32_t)I.Pe.SectionTableOffset);
     },
     EFI_UNSUPPORTED, IMAGE_ERROR_UNSUPPORTED},
    {"SizeOfHeadersAsLargeAsTheImage", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) {
       I.Pe.Write<uint32_t>(OptionalField(I, OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfHeaders)),
                            I.Pe.SizeOfImage());
     },
     EFI_UNSUPPORTED, IMAGE_ERROR_UNSUPPORTED},
    {"SectionTableBeyondTheHeaders", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) {
       I.Pe.Write<uint16_t>(FileHeaderField(I, OFFSET_OF(EFI_IMAGE_FILE_HEADER, NumberOfSections)),
                            100);
     },
     EFI_UNSUPPORTED, IMAGE_ERROR_UNSUPPORTED},
    // Rounding the load address up to 0x1800 would leave the allocation.
    {"SectionAlignmentNotAPowerOfTwo", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) {
       I.Pe.Write<uint32_t>(
           OptionalField(I, OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, SectionAlignment)), 0x1800);
     },
     EFI_UNSUPPORTED, IMAGE_ERROR_UNSUPPORTED},
    {"MachineOtherThanTheThree", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) {
       I.Pe.Write<uint16_t>(FileHeaderField(I, OFFSET_OF(EFI_IMAGE_FILE_HEADER, Machine)),
                            IMAGE_FILE_MACHINE_ARM64);
     },
     EFI_UNSUPPORTED, IMAGE_ERROR_SUCCESS},
    {"RawDataWithinTheHeaders", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) {
       EFI_IMAGE_SECTION_HEADER S = I.Section(0);
       S.PointerToRawData = 0x100;
       I.SetSection(0, S);
     },
     EFI_UNSUPPORTED, IMAGE_ERROR_UNSUPPORTED},
    {"RawDataEndPast32Bits", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) {
       EFI_IMAGE_SECTION_HEADER S = I.Section(0);
       S.PointerToRawData = 0xFFFFFF00;
       I.SetSection(0, S);
     },
     EFI_UNSUPPORTED, IMAGE_ERROR_UNSUPPORTED},
    {"RawDataBeyondTheFile", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) {
       size_t Last = I.Pe.Sections.size() - 1;
       EFI_IMAGE_SECTION_HEADER S = I.Section(Last);
       S.SizeOfRawData += 0x10000;
       I.SetSection(Last, S);
     },
     EFI_UNSUPPORTED, IMAGE_ERROR_IMAGE_READ},
    {"CertificateTableEndPast32Bits", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) { I.SetDirectory(EFI_IMAGE_DIRECTORY_ENTRY_SECURITY, 0xFFFFFF00, 0x200); },
     EFI_UNSUPPORTED, IMAGE_ERROR_UNSUPPORTED},
    {"CertificateTableBeyondTheFile", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) {
       I.SetDirectory(EFI_IMAGE_DIRECTORY_ENTRY_SECURITY, (uint32_t)I.Bytes().size(), 8);
     },
     EFI_UNSUPPORTED, IMAGE_ERROR_IMAGE_READ},
    // A section of VirtualSize 0 copies all its raw data: here more than
    // the image holds behind it.
    // Without raw data it is only zero-filled, but over the headers that
    // relocation reads afterwards: nothing would be relocated.
    {"SectionWithoutRawDataOverTheHeaders", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) {
       EFI_IMAGE_SECTION_HEADER S = {};
       S.Misc.VirtualSize = I.Pe.SizeOfHeaders();
       AddSection(I, S);
     },
     EFI_LOAD_ERROR, IMAGE_ERROR_SECTION_NOT_LOADED},
    {"RawDataOfAnUnsizedSectionPastTheImage", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) {
       size_t Last = I.Pe.Sections.size() - 1;
       GrowLastSectionRawData(I, 0x4000);
       EFI_IMAGE_SECTION_HEADER S = I.Section(Last);
       S.Misc.VirtualSize = 0;
       I.SetSection(Last, S);
     },
     EFI_LOAD_ERROR, IMAGE_ERROR_SECTION_NOT_LOADED},
    {"VirtualSizePast32Bits", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) {
       EFI_IMAGE_SECTION_HEADER S = I.Section(1);
       S.Misc.VirtualSize = 0xFFFFF800;
       I.SetSection(1, S);
     },
     EFI_LOAD_ERROR, IMAGE_ERROR_SECTION_NOT_LOADED},
    {"SectionPastTheImage", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) {
       EFI_IMAGE_SECTION_HEADER S = I.Section(1);
       S.Misc.VirtualSize = I.Pe.SizeOfImage();
       I.SetSection(1, S);
     },
     EFI_LOAD_ERROR, IMAGE_ERROR_SECTION_NOT_LOADED},
    // CodeView data only in the file lands behind the last section: with
    // the last section's raw data longer than its place, it would land past
    // the room its size added.
    {"FileOnlyCodeViewPastTheImage", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) {
       uint64_t Entry = I.CodeViewEntryOffset();
       I.Pe.Write<uint32_t>(Entry + OFFSET_OF(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, RVA), 0);
       GrowLastSectionRawData(I, 0x1200);
     },
     EFI_LOAD_ERROR, IMAGE_ERROR_FAILED_RELOCATION},
    // Behind an empty last section at the image's start, the copy would
    // land on the headers.
    {"FileOnlyCodeViewOverTheHeaders", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) {
       uint64_t Entry = I.CodeViewEntryOffset();
       I.Pe.Write<uint32_t>(Entry + OFFSET_OF(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, RVA), 0);
       EFI_IMAGE_SECTION_HEADER S = {};
       S.VirtualAddress = 0x10;
       AddSection(I, S);
     },
     EFI_LOAD_ERROR, IMAGE_ERROR_FAILED_RELOCATION},
    {"CodeViewRecordCrossingTheImageEnd", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) {
       uint64_t Entry = I.CodeViewEntryOffset();
       I.Pe.Write<uint32_t>(Entry + OFFSET_OF(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, RVA),
                            I.Pe.SizeOfImage() - 8);
     },
     EFI_LOAD_ERROR, IMAGE_ERROR_FAILED_RELOCATION},
    {"RsdsRecordOf23Bytes", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) {
       uint64_t Entry = I.CodeViewEntryOffset();
       auto E = I.Pe.Read<EFI_IMAGE_DEBUG_DIRECTORY_ENTRY>(Entry);
       I.Pe.Write<uint32_t>(E.FileOffset, CODEVIEW_SIGNATURE_RSDS);
       I.Pe.Write<uint32_t>(Entry + OFFSET_OF(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, SizeOfData), 23);
     },
     EFI_UNSUPPORTED, IMAGE_ERROR_UNSUPPORTED},
    {"RelocationBlockHeaderPastTheDirectory", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) {
       EFI_IMAGE_DATA_DIRECTORY D = I.Pe.Directory(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC);
       I.SetDirectory(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC, D.VirtualAddress, 4);
     },
     EFI_LOAD_ERROR, IMAGE_ERROR_FAILED_RELOCATION},
    // A block shorter than its own header would never advance.
    {"RelocationBlockShorterThanItsHeader", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) {
       EFI_IMAGE_DATA_DIRECTORY D = I.Pe.Directory(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC);
       I.Pe.Write<uint32_t>(I.OffsetOf(D.VirtualAddress) + 4, 4);
     },
     EFI_LOAD_ERROR, IMAGE_ERROR_FAILED_RELOCATION},
    {"RelocationBlockPastTheDirectory", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) {
       EFI_IMAGE_DATA_DIRECTORY D = I.Pe.Directory(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC);
       I.Pe.Write<uint32_t>(I.OffsetOf(D.VirtualAddress) + 4, D.Size + 8);
     },
     EFI_LOAD_ERROR, IMAGE_ERROR_FAILED_RELOCATION},
    // Parser fault class: a relocation block that points past the image,
    // by its page or by a page whose offset wraps 32 bits.
    {"RelocationBlockPagePastTheImage", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) {
       SetFirstRelocation(I, I.Pe.SizeOfImage() + 0x1000, (EFI_IMAGE_REL_BASED_DIR64 << 12) | 0x10);
     },
     EFI_LOAD_ERROR, IMAGE_ERROR_FAILED_RELOCATION},
    {"RelocationBlockPageWrapping", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) {
       SetFirstRelocation(I, 0xFFFFF000, (EFI_IMAGE_REL_BASED_DIR64 << 12) | 0xFF8);
     },
     EFI_LOAD_ERROR, IMAGE_ERROR_FAILED_RELOCATION},
    // The target's first byte lies in the image, its last ones past it.
    {"Dir64TargetCrossingTheImageEnd", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) {
       SetFirstRelocation(I, I.Pe.SizeOfImage() - 0x1000,
                          (EFI_IMAGE_REL_BASED_DIR64 << 12) | 0xFFC);
     },
     EFI_LOAD_ERROR, IMAGE_ERROR_FAILED_RELOCATION},
    {"RelocationDirectoryPastTheImage", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) {
       EFI_IMAGE_DATA_DIRECTORY D = I.Pe.Directory(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC);
       I.SetDirectory(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC, D.VirtualAddress, 0x100000);
     },
     EFI_LOAD_ERROR, IMAGE_ERROR_FAILED_RELOCATION},
    {"RelocationType4", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) { SetFirstRelocation(I, 0x3000, (4 << 12) | 0x10); }, EFI_UNSUPPORTED,
     IMAGE_ERROR_FAILED_RELOCATION},
    {"RelocationType9", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) { SetFirstRelocation(I, 0x3000, (9 << 12) | 0x10); }, EFI_UNSUPPORTED,
     IMAGE_ERROR_FAILED_RELOCATION},
    {"RelocationType11", IMAGE_PROBE_DRIVER_IMAGE,
     [](ImageBytes &I) { SetFirstRelocation(I, 0x3000, (11 << 12) | 0x10); }, EFI_UNSUPPORTED,
     IMAGE_ERROR_FAILED_RELOCATION},
    {"ResourceNamePastTheDirectory", IMAGE_PROBE_HII_IMAGE,
     [](ImageBytes &I) {
       uint64_t Entry = ResourceOffset(I) + sizeof(EFI_IMAGE_RESOURCE_DIRECTORY);
       I.Pe.Write<uint32_t>(Entry, EFI_IMAGE_RESOURCE_NAME_IS_STRING |
                                       I.Pe.Directory(EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE).Size);
     },
     EFI_UNSUPPORTED, IMAGE_ERROR_UNSUPPORTED},
    {"ResourceSubDirectoryEntriesPastTheDirectory", IMAGE_PROBE_HII_IMAGE,
     [](ImageBytes &I) {
       I.Pe.Write<uint16_t>(NameDirectoryOffset(I) +
                                OFFSET_OF(EFI_IMAGE_RESOURCE_DIRECTORY, NumberOfIdEntries),
                            0x1000);
     },
     EFI_UNSUPPORTED, IMAGE_ERROR_UNSUPPORTED},
};

class HeaderAndPlacementTest : public ::testing::TestWithParam<Row> {};

TEST_P(HeaderAndPlacementTest, StatusAndImageError) {
  const Row &R = GetParam();
  ImageBytes I(ImageFile(R.Image));
  if (R.Patch)
    R.Patch(I);
  EngineRun Run = RunEngine(I.Bytes());
  EXPECT_EQ(Run.Status, R.Status) << "at " << Run.Step;
  EXPECT_EQ(Run.Context.ImageError, R.ImageError) << "at " << Run.Step;
}

INSTANTIATE_TEST_SUITE_P(Rows, HeaderAndPlacementTest, ::testing::ValuesIn(kRows),
                         [](const auto &Info) { return std::string(Info.param.Name); });

const TeRow kTeRows[] = {
    {"AsConverted", nullptr, EFI_SUCCESS, IMAGE_ERROR_SUCCESS},
    {"StrippedSizeOf40", [](EFI_TE_IMAGE_HEADER &H, auto &) { H.StrippedSize = 40; },
     EFI_UNSUPPORTED, IMAGE_ERROR_UNSUPPORTED},
    {"StrippedSizeAtBaseOfCode",
     [](EFI_TE_IMAGE_HEADER &H, auto &) { H.StrippedSize = (UINT16)H.BaseOfCode; }, EFI_UNSUPPORTED,
     IMAGE_ERROR_UNSUPPORTED},
    // The section table must lie within the headers the loader copies.
    {"SectionTableBeyondTheHeaders",
     [](EFI_TE_IMAGE_HEADER &H, auto &) { H.NumberOfSections = 250; }, EFI_UNSUPPORTED,
     IMAGE_ERROR_UNSUPPORTED},
    // Values below the adjustment would place data below the image.
    {"SectionBelowTheAdjustment",
     [](EFI_TE_IMAGE_HEADER &H, std::vector<uint8_t> &File) {
       EFI_IMAGE_SECTION_HEADER S;
       std::memcpy(&S, File.data() + sizeof(H), sizeof(S));
       S.VirtualAddress = 8;
       std::memcpy(File.data() + sizeof(H), &S, sizeof(S));
     },
     EFI_UNSUPPORTED, IMAGE_ERROR_UNSUPPORTED},
    {"RelocationDirectoryBelowTheAdjustment",
     [](EFI_TE_IMAGE_HEADER &H, auto &) {
       H.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC].VirtualAddress = 8;
     },
     EFI_UNSUPPORTED, IMAGE_ERROR_UNSUPPORTED},
    {"DebugDirectoryWithoutAnAddress",
     [](EFI_TE_IMAGE_HEADER &H, auto &) {
       H.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG].VirtualAddress = 0;
     },
     EFI_UNSUPPORTED, IMAGE_ERROR_UNSUPPORTED},
};

class TeHeaderTest : public ::testing::TestWithParam<TeRow> {};

TEST_P(TeHeaderTest, StatusAndImageError) {
  const TeRow &R = GetParam();
  std::vector<uint8_t> File = ImageFile(IMAGE_PROBE_TE_IMAGE);
  EFI_TE_IMAGE_HEADER H;
  std::memcpy(&H, File.data(), sizeof(H));
  if (R.Patch)
    R.Patch(H, File);
  std::memcpy(File.data(), &H, sizeof(H));
  EngineRun Run = RunEngine(File);
  EXPECT_EQ(Run.Status, R.Status) << "at " << Run.Step;
  EXPECT_EQ(Run.Context.ImageError, R.ImageError) << "at " << Run.Step;
}

INSTANTIATE_TEST_SUITE_P(Rows, TeHeaderTest, ::testing::ValuesIn(kTeRows),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// ---- What the engine finds -----------------------------------------------------------

TEST(PeCoffTest, ABarePeHeaderAtTheStartIsReadFromOffsetZero) {
  EngineRun Run = RunEngine(WithoutDosHeader(ImageFile(IMAGE_PROBE_DRIVER_IMAGE)));
  EXPECT_EQ(Run.Status, EFI_SUCCESS) << Run.Step;
  EXPECT_EQ(Run.Context.PeCoffHeaderOffset, 0u);
}

TEST(PeCoffTest, AnEntryPointOutsideTheImageIsRecordedAsNone) {
  ImageBytes I(ImageFile(IMAGE_PROBE_DRIVER_IMAGE));
  I.Pe.Write<uint32_t>(
      OptionalField(I, OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, AddressOfEntryPoint)), 0x100000);
  EngineRun Run = RunEngine(I.Bytes());
  EXPECT_EQ(Run.Status, EFI_SUCCESS) << Run.Step;
  EXPECT_EQ(Run.Context.EntryPoint, 0u);
}

// The name each kind of record carries, and where.
TEST(PeCoffTest, CodeViewKinds) {
  struct Kind {
    UINT32 Signature;
    UINT32 NameOffset; // 0: no name
  };
  for (Kind K : {Kind{CODEVIEW_SIGNATURE_KVXB, 20}, Kind{CODEVIEW_SIGNATURE_RSDS, 24},
                 Kind{CODEVIEW_SIGNATURE_NB10, 16}, Kind{SIGNATURE_32('M', 'T', 'O', 'C'), 0}}) {
    ImageBytes I(ImageFile(IMAGE_PROBE_DRIVER_IMAGE));
    auto E = I.Pe.Read<EFI_IMAGE_DEBUG_DIRECTORY_ENTRY>(I.CodeViewEntryOffset());
    I.Pe.Write<uint32_t>(E.FileOffset, K.Signature);
    EngineRun Run = RunEngine(I.Bytes());
    ASSERT_EQ(Run.Status, EFI_SUCCESS) << Run.Step;
    UINT64 Record = (UINT64)(UINTN)Run.Context.CodeView - Run.Context.ImageAddress;
    EXPECT_EQ(Record, E.RVA);
    if (K.NameOffset == 0) {
      EXPECT_EQ(Run.Context.PdbPointer, nullptr);
      continue;
    }
    UINT64 Name = (UINT64)(UINTN)Run.Context.PdbPointer;
    EXPECT_EQ(Name, E.RVA + K.NameOffset);
    if (K.Signature == CODEVIEW_SIGNATURE_KVXB)
      EXPECT_STREQ((const char *)Run.Loaded.data() + Name, "image_probe_driver.pdb");
  }
}

// A record only in the file is copied behind the last section, and the
// loaded debug entry names where.
TEST(PeCoffTest, AFileOnlyCodeViewRecordIsAppendedToTheImage) {
  ImageBytes I(ImageFile(IMAGE_PROBE_DRIVER_IMAGE));
  uint64_t EntryOffset = I.CodeViewEntryOffset();
  auto E = I.Pe.Read<EFI_IMAGE_DEBUG_DIRECTORY_ENTRY>(EntryOffset);
  I.Pe.Write<uint32_t>(EntryOffset + OFFSET_OF(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, RVA), 0);
  EngineRun Run = RunEngine(I.Bytes());
  ASSERT_EQ(Run.Status, EFI_SUCCESS) << Run.Step;
  EXPECT_EQ(Run.Context.ImageSize, (UINT64)I.Pe.SizeOfImage() + E.SizeOfData);
  const EFI_IMAGE_SECTION_HEADER &Last = I.Pe.Sections.back();
  UINT64 Target = Last.VirtualAddress + std::max(Last.Misc.VirtualSize, Last.SizeOfRawData);
  EXPECT_EQ((UINT64)(UINTN)Run.Context.CodeView - Run.Context.ImageAddress, Target);
  EXPECT_EQ(std::memcmp(Run.Loaded.data() + Target, I.Bytes().data() + E.FileOffset, E.SizeOfData),
            0);
  // The loaded entry now points at the copy.
  EFI_IMAGE_DATA_DIRECTORY Debug = I.Pe.Directory(EFI_IMAGE_DIRECTORY_ENTRY_DEBUG);
  uint64_t EntryRva = Debug.VirtualAddress + (EntryOffset - I.OffsetOf(Debug.VirtualAddress));
  EFI_IMAGE_DEBUG_DIRECTORY_ENTRY Loaded;
  std::memcpy(&Loaded, Run.Loaded.data() + EntryRva, sizeof(Loaded));
  EXPECT_EQ(Loaded.RVA, Target);
  EXPECT_STREQ((const char *)Run.Loaded.data() + Target + 20, "image_probe_driver.pdb");
}

struct HiiCase {
  const char *Name;
  std::function<void(ImageBytes &)> Patch;
  bool Found;
};

TEST(PeCoffTest, TheHiiResourceIsFoundOnlyByItsExactName) {
  const HiiCase Cases[] = {
      {"as built", nullptr, true},
      {"HIIX", [](ImageBytes &I) { I.Pe.Write<uint16_t>(HiiNameOffset(I), 4); }, false},
      {"hii",
       [](ImageBytes &I) {
         for (int C = 0; C < 3; ++C)
           I.Pe.Write<uint16_t>(HiiNameOffset(I) + 2 + 2 * C, u"hii"[C]);
       },
       false},
      // A data entry that is a third directory: deeper than name and language.
      {"third level",
       [](ImageBytes &I) {
         uint64_t Entry = LanguageEntryOffset(I);
         I.Pe.Write<uint32_t>(Entry + OFFSET_OF(EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY, OffsetToData),
                              EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY |
                                  (uint32_t)(NameDirectoryOffset(I) - ResourceOffset(I)));
       },
       false},
      // Not an error of the load: the image loads without a resource.
      {"directory past the image",
       [](ImageBytes &I) {
         EFI_IMAGE_DATA_DIRECTORY D = I.Pe.Directory(EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE);
         I.SetDirectory(EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE, D.VirtualAddress, 0x100000);
       },
       false},
  };
  const uint8_t kPackageList[] = {0xD2, 0x61, 0x8F, 0x3A, 0x4B, 0x7C, 0x19, 0x4E,
                                  0x9D, 0x05, 0xB6, 0xE2, 0xA1, 0xF4, 0xC3, 0x87};
  for (const HiiCase &C : Cases) {
    ImageBytes I(ImageFile(IMAGE_PROBE_HII_IMAGE));
    if (C.Patch)
      C.Patch(I);
    EngineRun Run = RunEngine(I.Bytes());
    ASSERT_EQ(Run.Status, EFI_SUCCESS) << C.Name << " at " << Run.Step;
    if (!C.Found) {
      EXPECT_EQ(Run.Context.HiiResourceData, 0u) << C.Name;
      continue;
    }
    ASSERT_NE(Run.Context.HiiResourceData, 0u) << C.Name;
    EXPECT_EQ(std::memcmp(Run.Loaded.data() + Run.Context.HiiResourceData, kPackageList,
                          sizeof(kPackageList)),
              0);
  }
}

// ---- Relocation ------------------------------------------------------------------------

// The relocations of the file: {type, RVA} in entry order.
std::vector<std::pair<uint16_t, uint32_t>> Relocations(const ImageBytes &I) {
  std::vector<std::pair<uint16_t, uint32_t>> Out;
  EFI_IMAGE_DATA_DIRECTORY D = I.Pe.Directory(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC);
  uint64_t Start = I.OffsetOf(D.VirtualAddress);
  for (uint64_t At = 0; At < D.Size;) {
    uint32_t Page = I.Pe.Read<uint32_t>(Start + At);
    uint32_t BlockSize = I.Pe.Read<uint32_t>(Start + At + 4);
    for (uint32_t E = 8; E + 2 <= BlockSize; E += 2) {
      uint16_t Entry = I.Pe.Read<uint16_t>(Start + At + E);
      if (EFI_IMAGE_REL_TYPE(Entry) != EFI_IMAGE_REL_BASED_ABSOLUTE)
        Out.push_back({EFI_IMAGE_REL_TYPE(Entry), Page + EFI_IMAGE_REL_OFFSET(Entry)});
    }
    At += BlockSize;
  }
  return Out;
}

template <typename T> T At(const std::vector<uint8_t> &Bytes, uint64_t Offset) {
  T Value;
  std::memcpy(&Value, Bytes.data() + Offset, sizeof(T));
  return Value;
}

// Every relocated value is the file's plus the distance moved: DIR64 in a
// PE32+ image, HIGHLOW in a PE32 image.
TEST(RelocationTest, RealImagesMoveByTheAdjustment) {
  for (const char *Path : {IMAGE_PROBE_DRIVER_IMAGE, IMAGE_PROBE_IA32_IMAGE}) {
    ImageBytes I(ImageFile(Path));
    auto Relocs = Relocations(I);
    ASSERT_FALSE(Relocs.empty()) << Path;
    EngineRun Run = RunEngine(I.Bytes());
    ASSERT_EQ(Run.Status, EFI_SUCCESS) << Path << " at " << Run.Step;
    UINT64 Adjust = Run.Context.ImageAddress - I.Pe.ImageBase();
    ASSERT_NE(Adjust, 0u);
    for (auto [Type, Rva] : Relocs) {
      uint64_t File = I.OffsetOf(Rva);
      if (Type == EFI_IMAGE_REL_BASED_DIR64) {
        EXPECT_EQ(At<UINT64>(Run.Loaded, Rva), I.Pe.Read<UINT64>(File) + Adjust);
      } else {
        ASSERT_EQ(Type, EFI_IMAGE_REL_BASED_HIGHLOW) << Path;
        EXPECT_EQ(At<UINT32>(Run.Loaded, Rva), (UINT32)(I.Pe.Read<UINT32>(File) + Adjust));
      }
    }
  }
}

// The first four entries of the runtime probe's block, retyped.
ImageBytes WithRelocationTypes(const char *Path, const std::vector<uint16_t> &Types) {
  ImageBytes I(ImageFile(Path));
  EFI_IMAGE_DATA_DIRECTORY D = I.Pe.Directory(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC);
  uint64_t Block = I.OffsetOf(D.VirtualAddress);
  for (size_t N = 0; N < Types.size(); ++N) {
    uint16_t Entry = I.Pe.Read<uint16_t>(Block + 8 + 2 * N);
    I.Pe.Write<uint16_t>(Block + 8 + 2 * N,
                         (uint16_t)(Types[N] << 12 | EFI_IMAGE_REL_OFFSET(Entry)));
  }
  return I;
}

TEST(RelocationTest, HighAndLowAddTheHalvesOfTheAdjustment) {
  ImageBytes I = WithRelocationTypes(IMAGE_PROBE_RUNTIME_IMAGE,
                                     {EFI_IMAGE_REL_BASED_HIGH, EFI_IMAGE_REL_BASED_LOW});
  auto Relocs = Relocations(I);
  EngineRun Run = RunEngine(I.Bytes());
  ASSERT_EQ(Run.Status, EFI_SUCCESS) << Run.Step;
  UINT64 Adjust = Run.Context.ImageAddress - I.Pe.ImageBase();
  EXPECT_EQ(
      At<UINT16>(Run.Loaded, Relocs[0].second),
      (UINT16)(I.Pe.Read<UINT16>(I.OffsetOf(Relocs[0].second)) + (UINT16)((UINT32)Adjust >> 16)));
  EXPECT_EQ(At<UINT16>(Run.Loaded, Relocs[1].second),
            (UINT16)(I.Pe.Read<UINT16>(I.OffsetOf(Relocs[1].second)) + (UINT16)Adjust));
}

// A runtime driver's record of relocated values: one per entry, in entry
// order, each aligned to its size.
TEST(RelocationTest, FixupDataKeepsEveryValueInOrderAndAligned) {
  ImageBytes I = WithRelocationTypes(IMAGE_PROBE_RUNTIME_IMAGE,
                                     {EFI_IMAGE_REL_BASED_HIGH, EFI_IMAGE_REL_BASED_DIR64,
                                      EFI_IMAGE_REL_BASED_LOW, EFI_IMAGE_REL_BASED_HIGHLOW});
  auto Relocs = Relocations(I);
  EngineRun Run = RunEngine(I.Bytes(), true);
  ASSERT_EQ(Run.Status, EFI_SUCCESS) << Run.Step;
  const std::vector<uint8_t> &F = Run.Fixups;
  ASSERT_GE(F.size(), 28u);
  // HIGH at 0, DIR64 aligned to 8, LOW at 16, HIGHLOW aligned to 20.
  EXPECT_EQ(At<UINT16>(F, 0), At<UINT16>(Run.Loaded, Relocs[0].second));
  EXPECT_EQ(At<UINT64>(F, 8), At<UINT64>(Run.Loaded, Relocs[1].second));
  EXPECT_EQ(At<UINT16>(F, 16), At<UINT16>(Run.Loaded, Relocs[2].second));
  EXPECT_EQ(At<UINT32>(F, 20), At<UINT32>(Run.Loaded, Relocs[3].second));
}

// Five directories end before the relocation entry: whatever lies where
// it would be, nothing is relocated.
TEST(RelocationTest, FiveDataDirectoriesMeanNoRelocationDirectory) {
  ImageBytes I(ImageFile(IMAGE_PROBE_DRIVER_IMAGE));
  auto Relocs = Relocations(I);
  // The optional header ends after five entries; the section table moves
  // up to follow it, over the entries that were dropped.
  uint16_t Dropped = (EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES - 5) * sizeof(EFI_IMAGE_DATA_DIRECTORY);
  uint64_t Table = I.Pe.SectionTableOffset;
  std::memmove(I.Bytes().data() + Table - Dropped, I.Bytes().data() + Table,
               I.Pe.Sections.size() * sizeof(EFI_IMAGE_SECTION_HEADER));
  SetNumberOfRvaAndSizes(I, 5);
  uint64_t SizeField = FileHeaderField(I, OFFSET_OF(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader));
  I.Pe.Write<uint16_t>(SizeField, I.Pe.Read<uint16_t>(SizeField) - Dropped);
  EngineRun Run = RunEngine(I.Bytes());
  ASSERT_EQ(Run.Status, EFI_SUCCESS) << Run.Step;
  for (auto [Type, Rva] : Relocs)
    EXPECT_EQ(At<UINT64>(Run.Loaded, Rva), I.Pe.Read<UINT64>(I.OffsetOf(Rva)));
}

TEST(RelocationTest, PaddingEntriesAreSkipped) {
  ImageBytes I = WithRelocationTypes(IMAGE_PROBE_DRIVER_IMAGE,
                                     {EFI_IMAGE_REL_BASED_ABSOLUTE, EFI_IMAGE_REL_BASED_ABSOLUTE});
  EngineRun Run = RunEngine(I.Bytes());
  EXPECT_EQ(Run.Status, EFI_SUCCESS) << Run.Step;
}

// ---- TE ----------------------------------------------------------------------------------

// A TE image loads at its page base; its header's ImageBase is rewritten
// so that base + adjustment is where the image lies.
TEST(TeImageTest, LoadsAndRewritesItsImageBase) {
  std::vector<uint8_t> File = ImageFile(IMAGE_PROBE_TE_IMAGE);
  EFI_TE_IMAGE_HEADER H;
  std::memcpy(&H, File.data(), sizeof(H));
  EngineRun Run = RunEngine(File);
  ASSERT_EQ(Run.Status, EFI_SUCCESS) << Run.Step;
  UINT64 Adjust = H.StrippedSize - sizeof(H);
  EFI_TE_IMAGE_HEADER Loaded;
  std::memcpy(&Loaded, Run.Loaded.data(), sizeof(Loaded));
  EXPECT_EQ(Loaded.ImageBase, Run.Context.ImageAddress - Adjust);
  EXPECT_EQ(Run.Context.EntryPoint, Run.Context.ImageAddress + H.AddressOfEntryPoint - Adjust);
  // The same image as a PE file, relocated to the same place, holds the same
  // bytes in every section.
  ImageBytes Pe(ImageFile(IMAGE_PROBE_DRIVER_IMAGE));
  for (const EFI_IMAGE_SECTION_HEADER &S : Pe.Pe.Sections) {
    if (std::strncmp((const char *)S.Name, ".text", 8) != 0)
      continue;
    EXPECT_EQ(std::memcmp(Run.Loaded.data() + S.VirtualAddress - Adjust,
                          Pe.Bytes().data() + S.PointerToRawData, S.Misc.VirtualSize),
              0);
  }
}

// The debug record of a TE image in memory behind a DOS header: the TE
// header is read where e_lfanew points, and its stripped size counts the
// DOS header no more.
TEST(TeImageTest, TheDebugRecordIsFoundBehindADosHeader) {
  EngineRun Run = RunEngine(ImageFile(IMAGE_PROBE_TE_IMAGE));
  ASSERT_EQ(Run.Status, EFI_SUCCESS) << Run.Step;
  ASSERT_STREQ(FindDebugRecordInImage(Run.Loaded.data(), Run.Loaded.size()),
               "image_probe_driver.pdb");
  constexpr uint16_t kDosSize = sizeof(EFI_IMAGE_DOS_HEADER);
  std::vector<uint8_t> Image(kDosSize, 0);
  EFI_IMAGE_DOS_HEADER Dos = {};
  Dos.e_magic = EFI_IMAGE_DOS_SIGNATURE;
  Dos.e_lfanew = kDosSize;
  std::memcpy(Image.data(), &Dos, sizeof(Dos));
  Image.insert(Image.end(), Run.Loaded.begin(), Run.Loaded.end());
  EFI_TE_IMAGE_HEADER Te;
  std::memcpy(&Te, Image.data() + kDosSize, sizeof(Te));
  Te.StrippedSize = (UINT16)(Te.StrippedSize - kDosSize);
  std::memcpy(Image.data() + kDosSize, &Te, sizeof(Te));
  EXPECT_STREQ(FindDebugRecordInImage(Image.data(), Image.size()), "image_probe_driver.pdb");
}

} // namespace
