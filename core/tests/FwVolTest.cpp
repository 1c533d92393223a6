// The firmware-volume protocol over volume blocks: which volumes are
// accepted and which files listed (the same whether the volume is read in
// place or through its blocks), GetNextFile, ReadFile and ReadSection, and
// reads that span blocks of several sizes.
#include <cstring>
#include <functional>

#include "core/DxeMain.h"
#include "core/FwVol.h"
#include "core/FwVolBlock.h"
#include "core/diag/tests/DiagTestSupport.h"
#include "core/tests/CoreTestFixture.h"
#include "core/tests/VolumeTestSupport.h"
#include "uefi/Guids.h"

namespace {

using namespace volumetest;
using diagtest::BootLogText;

class FwVolTest : public coretest::CoreTest {
protected:
  void SetUp() override { StartCore(STARTUP_STEP_SECTION_EXTRACTION); }
};

constexpr uint32_t kVolumeSize = 0x2000;

fvbuild::File RawFile(uint8_t N, size_t Size) {
  fvbuild::File F;
  F.Name = TestGuid(N);
  F.Type = EFI_FV_FILETYPE_RAW;
  F.Raw = Pattern(Size, N);
  return F;
}

fvbuild::File SectionFile(uint8_t N, uint8_t Type) {
  fvbuild::File F;
  F.Name = TestGuid(N);
  F.Type = Type;
  F.Sections = {fvbuild::Leaf(EFI_SECTION_PE32, Pattern(60, N))};
  return F;
}

// Three files: a RAW file with a data checksum, a driver, a freeform file.
fvbuild::Volume ThreeFiles() {
  fvbuild::Volume V;
  V.MinimumSize = kVolumeSize;
  V.BlockSize = 0x40;
  fvbuild::File Raw = RawFile(1, 40);
  Raw.Checksum = true;
  V.Files = {Raw, SectionFile(2, EFI_FV_FILETYPE_DRIVER), SectionFile(3, EFI_FV_FILETYPE_FREEFORM)};
  return V;
}

// The header of the index-th file, as built.
uint8_t *FileAt(Bytes &Image, size_t Index) {
  return Image.data() + fvbuild::FileOffsets(Image)[Index];
}

void SetFileSize(Bytes &Image, size_t Index, uint32_t Size) {
  uint8_t *F = FileAt(Image, Index);
  F[20] = (uint8_t)Size, F[21] = (uint8_t)(Size >> 8), F[22] = (uint8_t)(Size >> 16);
  fvbuild::FixFileChecksums(Image, fvbuild::FileOffsets(Image)[Index]);
}

std::vector<EFI_GUID> Names(std::initializer_list<uint8_t> Numbers) {
  std::vector<EFI_GUID> Out;
  for (uint8_t N : Numbers)
    Out.push_back(TestGuid(N));
  return Out;
}

struct Acceptance {
  const char *What;
  std::function<void(fvbuild::Volume &)> Shape;
  std::function<void(Bytes &)> Patch;
  const char *Refusal; // the boot log's reason; NULL: accepted
  std::vector<EFI_GUID> Listed;
};

constexpr const char *kCorrupt = "corrupt file area";

// The outcome of one row in one mode: accepted or not, and the files.
struct Outcome {
  bool Accepted;
  std::vector<Listed> Files;
};

TEST_F(FwVolTest, TheSameVolumesAreAcceptedInPlaceAndThroughTheirBlocks) {
  const Acceptance Rows[] = {
      {"three good files", nullptr, nullptr, nullptr, Names({1, 2, 3})},
      {"a bad header checksum", nullptr, [](Bytes &B) { B[0x32] ^= 1; }, "bad header checksum", {}},
      {"another file system",
       nullptr,
       [](Bytes &B) {
         B[0x10] ^= 0xFF;
         fvbuild::FixHeaderChecksum(B);
       },
       "not a firmware file system",
       {}},
      {"a large file in an FFS2 volume is passed over",
       [](fvbuild::Volume &V) {
         V.Files.insert(V.Files.begin() + 1, RawFile(4, 30));
         V.Files[1].Large = true;
       },
       nullptr, nullptr, Names({1, 2, 3})},
      {"a large file in an FFS3 volume is listed",
       [](fvbuild::Volume &V) {
         V.Ffs3 = true;
         V.Files.insert(V.Files.begin() + 1, RawFile(4, 30));
         V.Files[1].Large = true;
       },
       nullptr, nullptr, Names({1, 4, 2, 3})},
      {"a header under construction is stepped over by its 24 bytes",
       [](fvbuild::Volume &V) {
         fvbuild::File Building = RawFile(5, 0);
         Building.State = EFI_FILE_HEADER_CONSTRUCTION;
         V.Files.insert(V.Files.begin() + 1, Building);
       },
       [](Bytes &B) { FileAt(B, 1)[16] ^= 0x55; }, nullptr, Names({1, 2, 3})},
      {"a header marked invalid is stepped over too",
       [](fvbuild::Volume &V) {
         fvbuild::File Dropped = RawFile(5, 0);
         Dropped.State = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID |
                         EFI_FILE_DATA_VALID | EFI_FILE_HEADER_INVALID;
         V.Files.insert(V.Files.begin() + 1, Dropped);
       },
       [](Bytes &B) { FileAt(B, 1)[16] ^= 0x55; }, nullptr, Names({1, 2, 3})},
      {"a bad header sum in a valid file",
       nullptr,
       [](Bytes &B) { FileAt(B, 1)[16] ^= 0x55; },
       kCorrupt,
       {}},
      {"a deleted file is not listed",
       [](fvbuild::Volume &V) { V.Files[1].State |= EFI_FILE_DELETED; }, nullptr, nullptr,
       Names({1, 3})},
      {"a file whose data was never marked valid",
       [](fvbuild::Volume &V) {
         V.Files[1].State = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID;
       },
       nullptr,
       kCorrupt,
       {}},
      {"erase polarity 0", [](fvbuild::Volume &V) { V.ErasePolarity = false; }, nullptr, nullptr,
       Names({1, 2, 3})},
      {"data that misses its checksum",
       nullptr,
       [](Bytes &B) { FileAt(B, 0)[30] ^= 1; },
       kCorrupt,
       {}},
      {"a fixed checksum other than 0xAA",
       nullptr,
       [](Bytes &B) {
         FileAt(B, 1)[17] = 0xAB;
         fvbuild::FixFileChecksums(B, fvbuild::FileOffsets(B)[1]);
       },
       kCorrupt,
       {}},
      {"a file of size 0", nullptr, [](Bytes &B) { SetFileSize(B, 1, 0); }, kCorrupt, {}},
      {"a file shorter than its header",
       nullptr,
       [](Bytes &B) { SetFileSize(B, 1, 20); },
       kCorrupt,
       {}},
      {"a file running past the volume",
       nullptr,
       [](Bytes &B) { SetFileSize(B, 2, 0x10000); },
       kCorrupt,
       {}},
      {"a pad file before an aligned file is not listed",
       [](fvbuild::Volume &V) { V.Files[1].Alignment = 512; }, nullptr, nullptr, Names({1, 2, 3})},
      // A large file's header whose ExtendedSize would lie past the volume:
      // the last file ends 24 bytes before the end, where the header sits.
      {"a large file's header cut by the volume's end",
       [](fvbuild::Volume &V) {
         V.Ffs3 = true;
         Bytes Probe = Build(V);
         size_t Last = fvbuild::FileOffsets(Probe)[2];
         V.Files[2] = RawFile(3, kVolumeSize - 24 - Last - 24);
       },
       [](Bytes &B) {
         uint8_t *Header = B.data() + kVolumeSize - 24;
         std::memcpy(Header, FileAt(B, 0), 24);
         Header[19] |= FFS_ATTRIB_LARGE_FILE;
         // The sum of the 24 bytes that are there is right.
         uint8_t Sum = 0;
         Header[16] = 0;
         for (int I = 0; I < 24; ++I)
           Sum = (uint8_t)(Sum + Header[I]);
         Header[16] = (uint8_t)(Header[17] + Header[23] - Sum);
       },
       kCorrupt,
       {}},
  };
  for (const Acceptance &R : Rows) {
    Outcome Modes[2];
    for (int Mapped = 0; Mapped < 2; ++Mapped) {
      fvbuild::Volume V = ThreeFiles();
      V.MemoryMapped = Mapped == 1;
      // Read through the blocks, the volume has two runs of 0x40 bytes.
      V.BlockMap = {{kVolumeSize / 0x80, 0x40}, {kVolumeSize / 0x80, 0x40}};
      if (R.Shape)
        R.Shape(V);
      Bytes Image = Build(V);
      if (R.Patch)
        R.Patch(Image);
      std::string LogBefore = BootLogText();
      EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = ProduceVolume(Image);
      Modes[Mapped].Accepted = Fv != nullptr;
      // A refused volume says why in one line of the boot log.
      std::string Log = BootLogText();
      size_t Lines = 0;
      for (size_t At = LogBefore.size(); (At = Log.find("refused", At)) != std::string::npos; ++At)
        ++Lines;
      EXPECT_EQ(Lines, R.Refusal != nullptr ? 1u : 0u) << R.What;
      if (R.Refusal != nullptr)
        EXPECT_NE(Log.find(R.Refusal, LogBefore.size()), std::string::npos) << R.What;
      if (Fv != nullptr)
        Modes[Mapped].Files = ListFiles(Fv);
      for (Listed &L : Modes[Mapped].Files)
        L.Attributes &= ~EFI_FV_FILE_ATTRIB_MEMORY_MAPPED;
    }
    EXPECT_EQ(Modes[0].Accepted, R.Refusal == nullptr) << R.What;
    EXPECT_EQ(Modes[1].Accepted, R.Refusal == nullptr) << R.What;
    EXPECT_TRUE(Modes[0].Files == Modes[1].Files) << R.What;
    ASSERT_EQ(Modes[1].Files.size(), R.Listed.size()) << R.What;
    for (size_t I = 0; I < R.Listed.size(); ++I)
      EXPECT_EQ(std::memcmp(&Modes[1].Files[I].Name, &R.Listed[I], sizeof(EFI_GUID)), 0)
          << R.What << ", file " << I;
  }
}

TEST_F(FwVolTest, GetNextFileFiltersByTypeAndReportsAttributesAndSizes) {
  fvbuild::Volume V = ThreeFiles();
  V.Ffs3 = true;
  V.Files[1].Fixed = true;
  V.Files[1].Alignment = 4096;
  fvbuild::File Large = RawFile(4, 30);
  Large.Large = true;
  V.Files.push_back(Large);
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = ProduceVolume(Build(V));
  ASSERT_NE(Fv, nullptr);
  constexpr EFI_FV_FILE_ATTRIBUTES Mapped = EFI_FV_FILE_ATTRIB_MEMORY_MAPPED;
  struct Row {
    EFI_FV_FILETYPE Filter;
    std::vector<Listed> Expected;
  } const Rows[] = {
      {EFI_FV_FILETYPE_ALL,
       {{TestGuid(1), EFI_FV_FILETYPE_RAW, Mapped, 40},
        {TestGuid(2), EFI_FV_FILETYPE_DRIVER, 12 | EFI_FV_FILE_ATTRIB_FIXED | Mapped, 64},
        {TestGuid(3), EFI_FV_FILETYPE_FREEFORM, Mapped, 64},
        {TestGuid(4), EFI_FV_FILETYPE_RAW, Mapped, 30}}},
      {EFI_FV_FILETYPE_DRIVER, {{TestGuid(2), EFI_FV_FILETYPE_DRIVER, 12 | 0x100 | Mapped, 64}}},
      {EFI_FV_FILETYPE_RAW,
       {{TestGuid(1), EFI_FV_FILETYPE_RAW, Mapped, 40},
        {TestGuid(4), EFI_FV_FILETYPE_RAW, Mapped, 30}}},
      {EFI_FV_FILETYPE_APPLICATION, {}},
      // Above the last type that is listed: nothing, not even pad files.
      {0x0E, {}},
      {EFI_FV_FILETYPE_FFS_PAD, {}},
  };
  for (const Row &R : Rows)
    EXPECT_TRUE(ListFiles(Fv, R.Filter) == R.Expected) << "type " << (int)R.Filter;
}

// Two walks through the files at once, each with its own key, both list
// every file; a key that names no file (a made-up value, the middle of a
// file's key) ends a walk without being followed.
TEST_F(FwVolTest, InterleavedWalksEachListEveryFileAndAStrangeKeyListsNothing) {
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = ProduceVolume(Build(ThreeFiles()));
  ASSERT_NE(Fv, nullptr);
  const std::vector<Listed> All = ListFiles(Fv);
  ASSERT_EQ(All.size(), 3u);
  UINTN Keys[2] = {0, 0};
  std::vector<Listed> Walks[2];
  for (bool Going[2] = {true, true}; Going[0] || Going[1];) {
    for (int W = 0; W < 2; ++W) {
      Listed L{};
      L.Type = EFI_FV_FILETYPE_ALL;
      if (Going[W] &&
          Fv->GetNextFile(Fv, &Keys[W], &L.Type, &L.Name, &L.Attributes, &L.Size) == EFI_SUCCESS)
        Walks[W].push_back(L);
      else
        Going[W] = false;
    }
  }
  EXPECT_TRUE(Walks[0] == All);
  EXPECT_TRUE(Walks[1] == All);

  UINTN First = 0;
  Listed L{};
  L.Type = EFI_FV_FILETYPE_ALL;
  ASSERT_EQ(Fv->GetNextFile(Fv, &First, &L.Type, &L.Name, &L.Attributes, &L.Size), EFI_SUCCESS);
  for (UINTN Key : {(UINTN)0x1000, First + 8, ~(UINTN)0}) {
    L.Type = EFI_FV_FILETYPE_ALL;
    EXPECT_EQ(Fv->GetNextFile(Fv, &Key, &L.Type, &L.Name, &L.Attributes, &L.Size), EFI_NOT_FOUND);
  }
}

TEST_F(FwVolTest, ReadFileCopiesAsMuchAsTheCallerAllows) {
  fvbuild::Volume V = ThreeFiles();
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = ProduceVolume(Build(V));
  ASSERT_NE(Fv, nullptr);
  const EFI_GUID Name = TestGuid(1);
  const Bytes Data = V.Files[0].Raw;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES Attributes;
  UINT32 Authentication = 0xFF;
  UINTN Size = 0;
  // No buffer: only what the file is.
  ASSERT_EQ(Fv->ReadFile(Fv, &Name, nullptr, &Size, &Type, &Attributes, &Authentication),
            EFI_SUCCESS);
  EXPECT_EQ(Size, Data.size());
  EXPECT_EQ(Type, EFI_FV_FILETYPE_RAW);
  EXPECT_EQ(Authentication, 0u);
  // A buffer allocated for the caller.
  VOID *Buffer = nullptr;
  ASSERT_EQ(Fv->ReadFile(Fv, &Name, &Buffer, &Size, &Type, &Attributes, &Authentication),
            EFI_SUCCESS);
  EXPECT_EQ(Bytes((uint8_t *)Buffer, (uint8_t *)Buffer + Size), Data);
  FreePool(Buffer);
  // The caller's buffer, one byte short.
  Bytes Short(Data.size(), 0xEE);
  Buffer = Short.data();
  Size = Data.size() - 1;
  EXPECT_EQ(Fv->ReadFile(Fv, &Name, &Buffer, &Size, &Type, &Attributes, &Authentication),
            EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, Data.size());
  EXPECT_EQ(0, std::memcmp(Short.data(), Data.data(), Data.size() - 1));
  EXPECT_EQ(Short.back(), 0xEE);
  // A name the volume does not hold.
  const EFI_GUID Missing = TestGuid(99);
  EXPECT_EQ(Fv->ReadFile(Fv, &Missing, nullptr, &Size, &Type, &Attributes, &Authentication),
            EFI_NOT_FOUND);
}

// The file's section layout is checked before its stream is opened.
TEST_F(FwVolTest, ReadSectionNeedsSectionsThatFillTheFile) {
  fvbuild::Volume V = ThreeFiles();
  V.Ffs3 = false;
  fvbuild::File Extended = SectionFile(6, EFI_FV_FILETYPE_FREEFORM);
  Extended.Sections[0].Extended = true;
  V.Files.push_back(Extended);
  fvbuild::File Short = SectionFile(7, EFI_FV_FILETYPE_FREEFORM);
  Short.Sections.push_back(fvbuild::Leaf(EFI_SECTION_RAW, Pattern(10, 1)));
  V.Files.push_back(Short);
  Bytes Image = Build(V);
  // File 7: its second section claims 4 bytes more than the file holds...
  uint8_t *Second = FileAt(Image, 4) + 24 + 64;
  Second[0] += 4;
  fvbuild::FixFileChecksums(Image, fvbuild::FileOffsets(Image)[4]);
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = ProduceVolume(Image);
  ASSERT_NE(Fv, nullptr);
  struct Row {
    uint8_t File;
    EFI_SECTION_TYPE Type;
    EFI_STATUS Expected;
  } const Rows[] = {
      {1, EFI_SECTION_RAW, EFI_NOT_FOUND}, // a RAW file has no sections
      {2, EFI_SECTION_PE32, EFI_SUCCESS},
      {7, EFI_SECTION_PE32, EFI_INVALID_PARAMETER}, // ...so the layout is invalid
      {6, EFI_SECTION_PE32, EFI_NOT_FOUND},         // the extended form, in an FFS2 volume
      {99, EFI_SECTION_PE32, EFI_NOT_FOUND},
  };
  for (const Row &R : Rows) {
    const EFI_GUID Name = TestGuid(R.File);
    VOID *Buffer = nullptr;
    UINTN Size = 0;
    UINT32 Authentication;
    EXPECT_EQ(Fv->ReadSection(Fv, &Name, R.Type, 0, &Buffer, &Size, &Authentication), R.Expected)
        << "file " << (int)R.File;
    if (Buffer != nullptr)
      FreePool(Buffer);
  }
}

TEST_F(FwVolTest, ReadSectionOfTypeAllIsTheWholeDataAndTheVolumeStatusIsAdded) {
  fvbuild::Volume V = ThreeFiles();
  V.Ffs3 = true;
  V.Files[2].Sections.push_back(fvbuild::Leaf(EFI_SECTION_RAW, Pattern(9, 4)));
  V.Files[2].Sections.back().Extended = true;
  Bytes Image = Build(V);
  // A volume from a file of another volume inherits that file's status.
  EFI_HANDLE ParentHandle = nullptr;
  const EFI_GUID Marker = TestGuid(200);
  ASSERT_EQ(InstallProtocolInterface(&ParentHandle, &Marker, EFI_NATIVE_INTERFACE, nullptr),
            EFI_SUCCESS);
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv =
      ProduceVolume(Image, ParentHandle, EFI_AUTH_STATUS_IMAGE_SIGNED);
  ASSERT_NE(Fv, nullptr);
  const EFI_GUID Name = TestGuid(3);
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  UINT32 Authentication = 0;
  ASSERT_EQ(Fv->ReadSection(Fv, &Name, EFI_SECTION_ALL, 5, &Buffer, &Size, &Authentication),
            EFI_SUCCESS);
  Bytes Data;
  std::string Error;
  ASSERT_TRUE(fvbuild::EncodeSections(V.Files[2].Sections, &Data, &Error));
  EXPECT_EQ(Bytes((uint8_t *)Buffer, (uint8_t *)Buffer + Size), Data);
  EXPECT_EQ(Authentication, EFI_AUTH_STATUS_IMAGE_SIGNED);
  FreePool(Buffer);
  // The extended form is read in an FFS3 volume; a short buffer gets a
  // warning, the full size and the status all the same.
  Bytes Short(4, 0xEE);
  Buffer = Short.data();
  Size = Short.size();
  Authentication = 0;
  EXPECT_EQ(Fv->ReadSection(Fv, &Name, EFI_SECTION_RAW, 0, &Buffer, &Size, &Authentication),
            EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 9u);
  Bytes Head = Pattern(9, 4);
  Head.resize(Short.size());
  EXPECT_EQ(Short, Head);
  EXPECT_EQ(Authentication, EFI_AUTH_STATUS_IMAGE_SIGNED);
}

// ---- Reads across blocks of several sizes -------------------------------------------

TEST_F(FwVolTest, ReadFvbSpanCrossesBlocksAndRuns) {
  BlockDouble Double(Pattern(0x2600, 9), {{2, 0x1000}, {3, 0x200}});
  struct Row {
    EFI_LBA Lba;
    UINTN Offset, Size;
    EFI_LBA EndLba;
    UINTN EndOffset;
  } const Rows[] = {
      {0, 0, 0x10, 0, 0x10},      {0, 0xFF0, 0x20, 1, 0x10}, // into the next block of the run
      {1, 0xF00, 0x500, 4, 0},                               // into a run of smaller blocks
      {0, 0x800, 0x1A00, 3, 0},   // a whole block, then into the next run
      {0, 0, 0x2600, 5, 0},       // the whole volume: 0x600 left after the big run
      {2, 0x100, 0x180, 3, 0x80}, // small blocks only
  };
  for (const Row &R : Rows) {
    Bytes Out(R.Size);
    EFI_LBA Lba = R.Lba;
    UINTN Offset = R.Offset;
    ASSERT_EQ(ReadFvbSpan(&Double.Protocol, &Lba, &Offset, R.Size, Out.data()), EFI_SUCCESS)
        << "from " << R.Lba << ":" << R.Offset;
    uint64_t Base, Size;
    ASSERT_TRUE(Double.Block(R.Lba, &Base, &Size));
    EXPECT_EQ(0, std::memcmp(Out.data(), Double.Data.data() + Base + R.Offset, R.Size))
        << "from " << R.Lba << ":" << R.Offset;
    EXPECT_EQ(Lba, R.EndLba) << "from " << R.Lba << ":" << R.Offset;
    EXPECT_EQ(Offset, R.EndOffset) << "from " << R.Lba << ":" << R.Offset;
  }
  Bytes Past(0x10);
  EFI_LBA Lba = 4;
  UINTN Offset = 0x1F8;
  EXPECT_NE(ReadFvbSpan(&Double.Protocol, &Lba, &Offset, Past.size(), Past.data()), EFI_SUCCESS);
}

// Another module's volume blocks, not memory-mapped and of two sizes: the
// volume is read through them and its files are the same.
TEST_F(FwVolTest, AVolumeOnAnotherModulesIrregularBlocksIsRead) {
  fvbuild::Volume V = ThreeFiles();
  V.MinimumSize = 0;
  V.BlockMap = {{2, 0x1000}, {3, 0x200}};
  V.MemoryMapped = false;
  BlockDouble Double(Build(V), V.BlockMap);
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(InstallProtocolInterface(&Handle, &gEfiFirmwareVolumeBlockProtocolGuid,
                                     EFI_NATIVE_INTERFACE, &Double.Protocol),
            EFI_SUCCESS);
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = Fv2On(Handle);
  ASSERT_NE(Fv, nullptr);
  std::vector<Listed> Files = ListFiles(Fv);
  ASSERT_EQ(Files.size(), 3u);
  const EFI_GUID Name = TestGuid(2);
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  UINT32 Authentication;
  ASSERT_EQ(Fv->ReadSection(Fv, &Name, EFI_SECTION_PE32, 0, &Buffer, &Size, &Authentication),
            EFI_SUCCESS);
  EXPECT_EQ(Bytes((uint8_t *)Buffer, (uint8_t *)Buffer + Size), Pattern(60, 2));
  FreePool(Buffer);
}

// A volume read through another module's blocks, whose file area is far
// larger than the pool can copy, and a good volume installed in the same
// notification run behind it: the first is refused, the second is read.
TEST_F(FwVolTest, AVolumeTooLargeToCopyDoesNotHoldUpTheVolumesBehindIt) {
  fvbuild::Volume V = ThreeFiles();
  V.MinimumSize = 0;
  V.MemoryMapped = false;
  V.BlockMap = {{1, 0x2000}};
  Bytes Huge = Build(V);
  // 256 blocks of 2 GiB: the header is whole and sums to zero.
  const uint32_t Blocks = 0x100, BlockSize = 0x80000000u;
  const uint64_t Length = (uint64_t)Blocks * BlockSize;
  std::memcpy(Huge.data() + 0x20, &Length, sizeof Length);
  std::memcpy(Huge.data() + 0x38, &Blocks, sizeof Blocks);
  std::memcpy(Huge.data() + 0x3C, &BlockSize, sizeof BlockSize);
  fvbuild::FixHeaderChecksum(Huge);
  BlockDouble TooLarge(Huge, {{Blocks, BlockSize}});

  V.BlockMap = {{2, 0x1000}, {3, 0x200}};
  BlockDouble Good(Build(V), V.BlockMap);

  EFI_HANDLE First = nullptr, Second = nullptr;
  EFI_TPL Old = RaiseTPL(TPL_CALLBACK);
  ASSERT_EQ(InstallProtocolInterface(&First, &gEfiFirmwareVolumeBlockProtocolGuid,
                                     EFI_NATIVE_INTERFACE, &TooLarge.Protocol),
            EFI_SUCCESS);
  ASSERT_EQ(InstallProtocolInterface(&Second, &gEfiFirmwareVolumeBlockProtocolGuid,
                                     EFI_NATIVE_INTERFACE, &Good.Protocol),
            EFI_SUCCESS);
  RestoreTPL(Old);
  EXPECT_EQ(Fv2On(First), nullptr);
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = Fv2On(Second);
  ASSERT_NE(Fv, nullptr);
  EXPECT_EQ(ListFiles(Fv).size(), 3u);
}

// A volume-block protocol reinstalled on a volume already read replaces
// the one the volume reads through only when its own header checks out.
TEST_F(FwVolTest, AReinstalledVolumeBlockIsTakenOnlyWithAGoodHeader) {
  struct Row {
    const char *What;
    std::function<void(Bytes &)> Patch;
    bool Taken;
  } const Rows[] = {
      {"the same volume", nullptr, true},
      {"a bad header checksum", [](Bytes &B) { B[0x32] ^= 1; }, false},
      {"another file system",
       [](Bytes &B) {
         B[0x10] ^= 0xFF;
         fvbuild::FixHeaderChecksum(B);
       },
       false},
  };
  for (const Row &R : Rows) {
    fvbuild::Volume V = ThreeFiles();
    V.MinimumSize = 0;
    V.MemoryMapped = false;
    V.BlockMap = {{2, 0x1000}, {3, 0x200}};
    BlockDouble Working(Build(V), V.BlockMap);
    Bytes Image = Build(V);
    if (R.Patch)
      R.Patch(Image);
    BlockDouble Reinstalled(Image, V.BlockMap);
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(InstallProtocolInterface(&Handle, &gEfiFirmwareVolumeBlockProtocolGuid,
                                       EFI_NATIVE_INTERFACE, &Working.Protocol),
              EFI_SUCCESS);
    Fv2Instance *Fv = Fv2FromProtocol(Fv2On(Handle));
    ASSERT_NE(Fv, nullptr) << R.What;
    ASSERT_EQ(ReinstallProtocolInterface(Handle, &gEfiFirmwareVolumeBlockProtocolGuid,
                                         &Working.Protocol, &Reinstalled.Protocol),
              EFI_SUCCESS);
    // The file list stays; only the blocks read through may change.
    EXPECT_EQ(Fv2FromProtocol(Fv2On(Handle)), Fv) << R.What;
    EXPECT_EQ(Fv->Fvb, R.Taken ? &Reinstalled.Protocol : &Working.Protocol) << R.What;
    EXPECT_EQ(ListFiles(&Fv->Protocol).size(), 3u) << R.What;
  }
}

} // namespace
