// Volume-block instances over memory buffers: which buffers become
// volumes, their device paths, Read and GetBlockSize over irregular
// blocks, the firmware-volume HOBs of start-up and ProcessFirmwareVolume.
#include <array>
#include <cstring>
#include <functional>

#include "core/DxeMain.h"
#include "core/FwVolBlock.h"
#include "core/TrustedVolumes.h"
#include "core/tests/CoreTestFixture.h"
#include "core/tests/VolumeTestSupport.h"
#include "lib/support/DevicePath.h"
#include "lib/support/List.h"
#include "uefi/Guids.h"

namespace {

using namespace volumetest;

// Starts the core through the event-services step, which is enough for ProduceBufferFvb to install
// its protocols on a new handle.
class FwVolBlockTest : public coretest::CoreTest {
protected:
  void SetUp() override { StartCore(STARTUP_STEP_EVENT_SERVICES); }
};

// One raw file named TestGuid(1) holding Pattern(100, 3). ProcessVolumeTest reads this file back
// and compares it with the same pattern, so the name and contents must stay in step with that
// check.
fvbuild::Volume OneFileVolume() {
  fvbuild::Volume V;
  fvbuild::File &F = V.Files.emplace_back();
  F.Name = TestGuid(1);
  F.Type = EFI_FV_FILETYPE_RAW;
  F.Raw = Pattern(100, 3);
  return V;
}

// Writes V in host byte order at byte offset At, with no bounds check, so At plus the width must
// lie inside B. The callers pass offsets of fields in the volume header.
void Put16(Bytes &B, size_t At, uint16_t V) {
  std::memcpy(B.data() + At, &V, 2);
}
void Put32(Bytes &B, size_t At, uint32_t V) {
  std::memcpy(B.data() + At, &V, 4);
}
void Put64(Bytes &B, size_t At, uint64_t V) {
  std::memcpy(B.data() + At, &V, 8);
}

// Which buffers become volumes: the signature, the address against the
// alignment the header asks for, and every length, offset and count of
// the header against the buffer.
TEST_F(FwVolBlockTest, ProduceBufferFvbChecksTheHeaderAgainstItsBuffer) {
  // Each row is one buffer. Shape edits the volume description before Build, Patch edits the built
  // bytes, Misalign is passed to Place with the image, and SizeDelta changes the length handed
  // over. A SizeDelta of -1 makes the given buffer one byte shorter than the built image.
  struct Row {
    const char *What;
    std::function<void(fvbuild::Volume &)> Shape; // before the build
    std::function<void(Bytes &)> Patch;           // after it
    size_t Misalign;
    int64_t SizeDelta; // buffer size given: the image's plus this
    EFI_STATUS Expected;
  } const Rows[] = {
      {"a good volume", nullptr, nullptr, 0, 0, EFI_SUCCESS},
      {"no _FVH", nullptr, [](Bytes &B) { B[0x28] = 'X'; }, 0, 0, EFI_VOLUME_CORRUPTED},
      {"alignment 2^0 at 4 bytes", [](fvbuild::Volume &V) { V.AlignmentExponent = 0; }, nullptr, 4,
       0, EFI_VOLUME_CORRUPTED},
      {"alignment 2^2 at 8 bytes", [](fvbuild::Volume &V) { V.AlignmentExponent = 2; }, nullptr, 8,
       0, EFI_SUCCESS},
      {"alignment 2^4 at 8 bytes", [](fvbuild::Volume &V) { V.AlignmentExponent = 4; }, nullptr, 8,
       0, EFI_VOLUME_CORRUPTED},
      {"alignment 2^12 on a page", [](fvbuild::Volume &V) { V.AlignmentExponent = 12; }, nullptr, 0,
       0, EFI_SUCCESS},
      {"weak alignment at 1 byte",
       [](fvbuild::Volume &V) {
         // With the weak-alignment flag, the 2^12 alignment the header asks for is not enforced,
         // so the row expects a one-byte offset to be accepted.
         V.AlignmentExponent = 12;
         V.WeakAlignment = true;
       },
       nullptr, 1, 0, EFI_SUCCESS},
      {"HeaderLength below 0x48", nullptr, [](Bytes &B) { Put16(B, 0x30, 0x40); }, 0, 0,
       EFI_VOLUME_CORRUPTED},
      {"HeaderLength past FvLength", nullptr, [](Bytes &B) { Put64(B, 0x20, 0x40); }, 0, 0,
       EFI_VOLUME_CORRUPTED},
      {"FvLength past the buffer", nullptr, nullptr, 0, -1, EFI_VOLUME_CORRUPTED},
      {"a block map without its end inside the header", nullptr,
       [](Bytes &B) { Put32(B, 0x40, 1); }, 0, 0, EFI_VOLUME_CORRUPTED},
      {"blocks adding up to less than FvLength", nullptr, [](Bytes &B) { Put32(B, 0x3C, 0x800); },
       0, 0, EFI_VOLUME_CORRUPTED},
      {"blocks adding up to more than FvLength", nullptr, [](Bytes &B) { Put32(B, 0x3C, 0x2000); },
       0, 0, EFI_VOLUME_CORRUPTED},
      // Any number of empty blocks would add up.
      {"blocks of no bytes",
       [](fvbuild::Volume &V) {
         // The first run adds zero bytes to the total, so checking the total alone cannot refuse
         // this map; the row expects it refused all the same.
         V.BlockMap = {{1000000, 0}, {1, 0x1000}};
       },
       nullptr, 0, 0, EFI_VOLUME_CORRUPTED},
      {"an extended header inside the header", [](fvbuild::Volume &V) { V.Name = TestGuid(9); },
       [](Bytes &B) { Put16(B, 0x34, 0x40); }, 0, 0, EFI_VOLUME_CORRUPTED},
      {"an extended header whose name passes FvLength",
       [](fvbuild::Volume &V) { V.Name = TestGuid(9); },
       [](Bytes &B) { Put16(B, 0x34, (uint16_t)(B.size() - 8)); }, 0, 0, EFI_VOLUME_CORRUPTED},
      {"ExtHeaderSize below 20", [](fvbuild::Volume &V) { V.Name = TestGuid(9); },
       [](Bytes &B) { Put32(B, 0x48 + 16, 19); }, 0, 0, EFI_VOLUME_CORRUPTED},
      {"ExtHeaderSize past FvLength", [](fvbuild::Volume &V) { V.Name = TestGuid(9); },
       [](Bytes &B) { Put32(B, 0x48 + 16, 0x1000); }, 0, 0, EFI_VOLUME_CORRUPTED},
  };
  // Every row builds a fresh volume from OneFileVolume, so a patch from one row never carries into
  // the next.
  for (const Row &R : Rows) {
    fvbuild::Volume V = OneFileVolume();
    if (R.Shape)
      R.Shape(V);
    Bytes Image = Build(V);
    if (R.Patch)
      R.Patch(Image);
    void *At = Place(Image, R.Misalign);
    // Counting before and after makes the check independent of the volumes that earlier successful
    // rows left installed.
    size_t Before = HandlesWith(gEfiFirmwareVolumeBlockProtocolGuid).size();
    // Handle starts as null, so the check below shows that a refused buffer never gets a handle
    // written.
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(ProduceBufferFvb((const EFI_FIRMWARE_VOLUME_HEADER *)At, Image.size() + R.SizeDelta,
                               nullptr, 0, &Handle),
              R.Expected)
        << R.What;
    size_t After = HandlesWith(gEfiFirmwareVolumeBlockProtocolGuid).size();
    EXPECT_EQ(After, Before + (R.Expected == EFI_SUCCESS ? 1 : 0)) << R.What;
    EXPECT_EQ(Handle != nullptr, R.Expected == EFI_SUCCESS) << R.What;
  }
}

// Copies the first sizeof(T) bytes of the device path on Handle into T. It also reports the whole
// path's size, end node included, so a size equal to sizeof(T) means T holds the complete path.
template <typename T> T PathOn(EFI_HANDLE Handle, size_t *Size) {
  VOID *Path = nullptr;
  EXPECT_EQ(HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Path), EFI_SUCCESS);
  T Out;
  std::memcpy(&Out, Path, sizeof Out);
  *Size = GetDevicePathSize((const EFI_DEVICE_PATH_PROTOCOL *)Path);
  return Out;
}

TEST_F(FwVolBlockTest, TheDevicePathNamesTheRangeOrTheVolumesName) {
  Bytes Plain = Build(OneFileVolume());
  void *PlainAt = Place(Plain);
  EFI_HANDLE Handle;
  ASSERT_EQ(ProduceBufferFvb((const EFI_FIRMWARE_VOLUME_HEADER *)PlainAt, Plain.size(), nullptr, 0,
                             &Handle),
            EFI_SUCCESS);
  size_t Size;
  // An unnamed volume gets a memory-mapped hardware node (type 0x01, subtype 0x03, length 24) and
  // then the 4-byte end node (0x7F, 0xFF). In that node, 11 is the EfiMemoryMappedIO memory type,
  // followed by the start and end addresses.
  auto MemMap = PathOn<std::array<uint8_t, 28>>(Handle, &Size);
  EXPECT_EQ(Size, 28u);
  // The end address is inclusive. For example, a 0x2000-byte image at 0x50000000 ends at
  // 0x50001FFF.
  uint64_t Base = (uintptr_t)PlainAt, End = Base + Plain.size() - 1;
  std::array<uint8_t, 28> Expected = {0x01, 0x03, 24, 0, 11, 0, 0, 0};
  std::memcpy(&Expected[8], &Base, 8);
  std::memcpy(&Expected[16], &End, 8);
  Expected[24] = 0x7F, Expected[25] = 0xFF, Expected[26] = 4, Expected[27] = 0;
  EXPECT_EQ(MemMap, Expected);

  // A named volume is identified by its name instead of its range: a media node (type 0x04,
  // subtype 0x07, length 20) carrying the name GUID, then the end node.
  fvbuild::Volume V = OneFileVolume();
  V.Name = TestGuid(7);
  Bytes Named = Build(V);
  ASSERT_EQ(ProduceBufferFvb((const EFI_FIRMWARE_VOLUME_HEADER *)Place(Named), Named.size(),
                             nullptr, 0, &Handle),
            EFI_SUCCESS);
  auto FvPath = PathOn<std::array<uint8_t, 24>>(Handle, &Size);
  EXPECT_EQ(Size, 24u);
  std::array<uint8_t, 24> ExpectedFv = {0x04, 0x07, 20, 0};
  EFI_GUID Name = TestGuid(7);
  std::memcpy(&ExpectedFv[4], &Name, 16);
  ExpectedFv[20] = 0x7F, ExpectedFv[21] = 0xFF, ExpectedFv[22] = 4, ExpectedFv[23] = 0;
  EXPECT_EQ(FvPath, ExpectedFv);

  // The same name a second time: the install refuses the second path, and
  // nothing of the second volume stays.
  size_t Before = HandlesWith(gEfiFirmwareVolumeBlockProtocolGuid).size();
  // A second copy at another address produces the same name-based path, so installing it fails
  // with EFI_ALREADY_STARTED and no handle is added.
  EXPECT_EQ(ProduceBufferFvb((const EFI_FIRMWARE_VOLUME_HEADER *)Place(Named), Named.size(),
                             nullptr, 0, &Handle),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(HandlesWith(gEfiFirmwareVolumeBlockProtocolGuid).size(), Before);
}

// With the two runs, LBAs 0 and 1 lie at volume offsets 0 and 0x1000, and LBAs 2, 3 and 4 lie at
// 0x2000, 0x2200 and 0x2400.
class BlockGeometry : public FwVolBlockTest {
protected:
  // Blocks {2 x 0x1000, 3 x 0x200}: 0x2600 bytes.
  void SetUpVolume(bool MemoryMapped, bool Readable = true) {
    fvbuild::Volume V = OneFileVolume();
    V.BlockMap = {{2, 0x1000}, {3, 0x200}};
    V.MemoryMapped = MemoryMapped;
    Image = Build(V);
    // Clears the read-status bit in the attributes at 0x2C and recomputes the header checksum, so
    // the header is still accepted and only the attribute differs.
    if (!Readable) {
      uint32_t Attributes;
      std::memcpy(&Attributes, Image.data() + 0x2C, 4);
      Attributes &= ~EFI_FVB2_READ_STATUS;
      std::memcpy(Image.data() + 0x2C, &Attributes, 4);
      fvbuild::FixHeaderChecksum(Image);
    }
    At = Place(Image);
    EFI_HANDLE Handle;
    ASSERT_EQ(
        ProduceBufferFvb((const EFI_FIRMWARE_VOLUME_HEADER *)At, Image.size(), nullptr, 0, &Handle),
        EFI_SUCCESS);
    ASSERT_EQ(HandleProtocol(Handle, &gEfiFirmwareVolumeBlockProtocolGuid, (VOID **)&Fvb),
              EFI_SUCCESS);
  }
  // The built image, kept so tests can compare what Read copies against the original bytes.
  Bytes Image;
  // Where Place put the image; GetPhysicalAddress must report this address.
  void *At = nullptr;
  // The volume-block interface on the new handle, used by every BlockGeometry test.
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = nullptr;
};

// Traced against the runs: LBA 2 offset 0x100 leaves 0x100 of its 0x200 bytes, so the read is cut
// to 0x100 bytes from 0x2100. In the last row, LBA 3 starts at 0x2200; offset 0x10 leaves 0x1F0
// bytes, taken from 0x2210 even though offset plus count overflows.
TEST_F(BlockGeometry, ReadStaysInsideTheBlock) {
  SetUpVolume(true);
  struct Row {
    EFI_LBA Lba;
    UINTN Offset;
    UINTN NumBytes;
    EFI_STATUS Expected;
    UINTN Copied;
    size_t From; // volume offset of the first byte copied
  } const Rows[] = {
      {0, 0, 0x1000, EFI_SUCCESS, 0x1000, 0},
      {1, 0x10, 0x20, EFI_SUCCESS, 0x20, 0x1010},
      {2, 0x100, 0x200, EFI_BAD_BUFFER_SIZE, 0x100, 0x2100}, // cut at the block end
      {4, 0x200, 0, EFI_SUCCESS, 0, 0},                      // at the end, nothing asked
      {4, 0x200, 1, EFI_BAD_BUFFER_SIZE, 0, 0},              // at the end, something asked
      {4, 0x201, 1, EFI_BAD_BUFFER_SIZE, 0, 0},              // past the end
      {5, 0, 1, EFI_BAD_BUFFER_SIZE, 0, 0},                  // no such block
      // A count that wraps when the offset is added: cut at the block end,
      // not taken as fitting.
      {3, 0x10, ~(UINTN)0 - 8, EFI_BAD_BUFFER_SIZE, 0x1F0, 0x2210},
  };
  for (const Row &R : Rows) {
    // Row 0 copies a full 0x1000-byte block, so Buffer[0x1000] is the byte that would show a write
    // past the end.
    Bytes Buffer(0x1001, 0xEE); // one byte more, to see that none is written past
    UINTN Count = R.NumBytes;
    EXPECT_EQ(Fvb->Read(Fvb, R.Lba, R.Offset, &Count, Buffer.data()), R.Expected)
        << "Lba " << R.Lba << " offset " << R.Offset;
    // On success the count is left as asked; on a cut read it is set to the bytes actually copied,
    // and it is 0 when nothing is copied.
    EXPECT_EQ(Count, R.Expected == EFI_SUCCESS ? R.NumBytes : R.Copied) << "Lba " << R.Lba;
    // Rows with Copied 0 compare nothing, which is why their From is simply 0.
    EXPECT_EQ(0, std::memcmp(Buffer.data(), Image.data() + R.From, R.Copied)) << "Lba " << R.Lba;
    EXPECT_EQ(Buffer[R.Copied], 0xEE) << "Lba " << R.Lba;
  }
}

// Blocks counts the given LBA and the blocks after it in the same run. LBA 1 is the last of the
// 0x1000 run, so it gives 1; LBA 2 starts the three-block 0x200 run, so it gives 3. For LBA 5 both
// outputs stay at their zero starting values.
TEST_F(BlockGeometry, GetBlockSizeCountsTheBlocksLeftInTheRun) {
  SetUpVolume(true);
  struct Row {
    EFI_LBA Lba;
    EFI_STATUS Expected;
    UINTN BlockSize, Blocks;
  } const Rows[] = {
      {0, EFI_SUCCESS, 0x1000, 2}, {1, EFI_SUCCESS, 0x1000, 1},      {2, EFI_SUCCESS, 0x200, 3},
      {4, EFI_SUCCESS, 0x200, 1},  {5, EFI_INVALID_PARAMETER, 0, 0},
  };
  for (const Row &R : Rows) {
    UINTN BlockSize = 0, Blocks = 0;
    EXPECT_EQ(Fvb->GetBlockSize(Fvb, R.Lba, &BlockSize, &Blocks), R.Expected) << R.Lba;
    EXPECT_EQ(BlockSize, R.BlockSize) << R.Lba;
    EXPECT_EQ(Blocks, R.Blocks) << R.Lba;
  }
}

// The instance never changes its buffer: SetAttributes, Write and EraseBlocks all return
// EFI_UNSUPPORTED. Because the volume is memory-mapped, its physical address is the address where
// it was placed.
TEST_F(BlockGeometry, TheInstanceIsReadOnlyAndSaysWhereItLies) {
  SetUpVolume(true);
  EFI_FVB_ATTRIBUTES_2 Attributes = 0;
  ASSERT_EQ(Fvb->GetAttributes(Fvb, &Attributes), EFI_SUCCESS);
  EXPECT_NE(Attributes & EFI_FVB2_READ_STATUS, 0u);
  EXPECT_NE(Attributes & EFI_FVB2_MEMORY_MAPPED, 0u);
  EFI_PHYSICAL_ADDRESS Address = 0;
  EXPECT_EQ(Fvb->GetPhysicalAddress(Fvb, &Address), EFI_SUCCESS);
  EXPECT_EQ(Address, (uintptr_t)At);
  UINTN Count = 1;
  uint8_t Byte = 0;
  EXPECT_EQ(Fvb->SetAttributes(Fvb, &Attributes), EFI_UNSUPPORTED);
  EXPECT_EQ(Fvb->Write(Fvb, 0, 0, &Count, &Byte), EFI_UNSUPPORTED);
  EXPECT_EQ(Fvb->EraseBlocks(Fvb, (EFI_LBA)0, (UINTN)1, EFI_LBA_LIST_TERMINATOR), EFI_UNSUPPORTED);
}

TEST_F(BlockGeometry, WriteStatusIsNeverReported) {
  // This test builds its own volume with the default block map instead of calling SetUpVolume, and
  // reuses only the fixture's fields.
  fvbuild::Volume V = OneFileVolume();
  Image = Build(V);
  uint32_t Attributes;
  std::memcpy(&Attributes, Image.data() + 0x2C, 4);
  Attributes |= EFI_FVB2_WRITE_STATUS;
  std::memcpy(Image.data() + 0x2C, &Attributes, 4);
  // The checksum is recomputed so that the header with write status set is still accepted.
  fvbuild::FixHeaderChecksum(Image);
  EFI_HANDLE Handle;
  ASSERT_EQ(ProduceBufferFvb((const EFI_FIRMWARE_VOLUME_HEADER *)Place(Image), Image.size(),
                             nullptr, 0, &Handle),
            EFI_SUCCESS);
  ASSERT_EQ(HandleProtocol(Handle, &gEfiFirmwareVolumeBlockProtocolGuid, (VOID **)&Fvb),
            EFI_SUCCESS);
  EFI_FVB_ATTRIBUTES_2 Reported = 0;
  ASSERT_EQ(Fvb->GetAttributes(Fvb, &Reported), EFI_SUCCESS);
  // Every attribute bit the header sets is reported except write status, which is cleared.
  EXPECT_EQ(Reported, Attributes & ~EFI_FVB2_WRITE_STATUS);
}

TEST_F(BlockGeometry, UnreadableAndUnmappedVolumesSaySo) {
  SetUpVolume(false, false);
  EFI_PHYSICAL_ADDRESS Address = 0;
  // The volume is not memory-mapped, so there is no address to report.
  EXPECT_EQ(Fvb->GetPhysicalAddress(Fvb, &Address), EFI_UNSUPPORTED);
  UINTN Count = 7;
  uint8_t Byte;
  // A read from an unreadable volume is refused outright and leaves the caller's count (7)
  // untouched.
  EXPECT_EQ(Fvb->Read(Fvb, 0, 0, &Count, &Byte), EFI_ACCESS_DENIED);
  EXPECT_EQ(Count, 7u);
}

// ---- Start-up: the firmware-volume HOBs ----------------------------------------------

class VolumeHobTest : public coretest::CoreTest {};

TEST_F(VolumeHobTest, OnlyLongHobsThatDoNotOptOutAndFitTheirVolumeAreProduced) {
  struct Placed {
    uint64_t Base;
    size_t Size;
  };
  std::vector<Placed> Volumes;
  uint64_t AlternateCopy = 0;
  // The callback adds HOBs to the list that StartCore builds below. It clears Volumes first, so
  // only the six placements of its latest run are recorded.
  Board.ExtraHobs = [&](emu::HobBuilder &B) {
    Volumes.clear();
    for (uint8_t I = 0; I < 6; ++I) {
      fvbuild::Volume V = OneFileVolume();
      V.Name = TestGuid((uint8_t)(0x40 + I));
      Bytes Image = Build(V);
      // Rounds the image up to whole 4 KiB pages. For example, 0x1001 bytes take 2 pages.
      uint64_t Base = B.AllocatePages((Image.size() + 0xFFF) / 0x1000, EfiBootServicesData);
      std::memcpy((void *)(uintptr_t)Base, Image.data(), Image.size());
      Volumes.push_back({Base, Image.size()});
    }
    // 0: the 24-byte form: not produced.
    auto *Short =
        (EFI_HOB_FIRMWARE_VOLUME *)B.Add(EFI_HOB_TYPE_FV, sizeof(EFI_HOB_FIRMWARE_VOLUME));
    // A HOB of only the base EFI_HOB_FIRMWARE_VOLUME size, with no flags or alternate-address
    // fields, which the row expects to be skipped.
    Short->BaseAddress = Volumes[0].Base;
    Short->Length = Volumes[0].Size;
    // 1: produced.
    B.AddFirmwareVolume(Volumes[1].Base, Volumes[1].Size);
    // 2: opts out.
    B.AddFirmwareVolume(Volumes[2].Base, Volumes[2].Size)->FvHobFlags =
        FV_HOB_FLAG_NO_BLOCK_INSTANCE;
    // 3: produced at its alternate address (a copy of volume 4's image;
    // the base names nothing).
    AlternateCopy = Volumes[4].Base;
    // Volume 4 gets no HOB of its own; it is reached only as this HOB's alternate address, so it
    // is produced at AlternateCopy and not at 0x1000.
    B.AddFirmwareVolume(0x1000, Volumes[4].Size)->AlternateAddress = AlternateCopy;
    // 5: the HOB claims less than the volume's FvLength.
    B.AddFirmwareVolume(Volumes[5].Base, Volumes[5].Size - 1);
  };
  // ExtraHobs is set before this call, so the six HOBs are already in the start-up HOB list.
  StartCore(STARTUP_STEP_VOLUMES_FROM_HOBS);
  std::vector<uint64_t> Produced;
  for (EFI_HANDLE Handle : HandlesWith(gEfiFirmwareVolumeBlockProtocolGuid)) {
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb;
    ASSERT_EQ(HandleProtocol(Handle, &gEfiFirmwareVolumeBlockProtocolGuid, (VOID **)&Fvb),
              EFI_SUCCESS);
    EFI_PHYSICAL_ADDRESS Address;
    ASSERT_EQ(Fvb->GetPhysicalAddress(Fvb, &Address), EFI_SUCCESS);
    Produced.push_back(Address);
  }
  // Exactly two instances are expected, in HOB order: volume 1 and the alternate copy. The short
  // HOB, the opt-out and the undersized HOB produce nothing.
  EXPECT_EQ(Produced, (std::vector<uint64_t>{Volumes[1].Base, AlternateCopy}));
  // Both are recorded as trusted volumes, the earlier phase's own.
  std::vector<uint64_t> Recorded;
  // Walks the trusted-volume list from its head; BASE_CR turns each Link back into its
  // TrustedFvBuffer record.
  for (LIST_ENTRY *Node = gTrustedFvBufferList.ForwardLink; Node != &gTrustedFvBufferList;
       Node = Node->ForwardLink)
    Recorded.push_back(BASE_CR(Node, TrustedFvBuffer, Link)->Base);
  EXPECT_EQ(Recorded, Produced);
}

// ---- ProcessFirmwareVolume -------------------------------------------------------------

class ProcessVolumeTest : public coretest::CoreTest {
protected:
  // Starts the core through the section-extraction step, further than the block tests go.
  void SetUp() override { StartCore(STARTUP_STEP_SECTION_EXTRACTION); }
};

TEST_F(ProcessVolumeTest, OnlyAWellFormedVolumeStaysInstalled) {
  struct Row {
    const char *What;
    std::function<void(Bytes &)> Patch;
    int64_t SizeDelta;
    EFI_TPL Tpl;
    EFI_STATUS Expected;
    bool Kept;     // the volume-block instance stays on its handle
    bool Produced; // its file protocol is there once the caller's TPL is back
  } const Rows[] = {
      {"a good volume", nullptr, 0, TPL_APPLICATION, EFI_SUCCESS, true, true},
      // Well formed, of a file system another module may read: its blocks
      // stay for that module, without the file protocol.
      {"another file system",
       [](Bytes &B) {
         // Offset 0x10 is the header's file-system GUID. Flipping it and fixing the checksum
         // leaves a well-formed header of a file system that the row expects to get no file
         // protocol.
         B[0x10] ^= 0xFF;
         fvbuild::FixHeaderChecksum(B);
       },
       0, TPL_APPLICATION, EFI_VOLUME_CORRUPTED, true, false},
      {"a bad header checksum", [](Bytes &B) { B[0x32] ^= 1; }, 0, TPL_APPLICATION,
       EFI_VOLUME_CORRUPTED, false, false},
      {"a corrupt file area", [](Bytes &B) { B[fvbuild::FileOffsets(B)[0] + 0x10] ^= 0x55; }, 0,
       TPL_APPLICATION, EFI_VOLUME_CORRUPTED, false, false},
      {"no signature", [](Bytes &B) { B[0x28] = 0; }, 0, TPL_APPLICATION, EFI_VOLUME_CORRUPTED,
       false, false},
      {"a buffer shorter than the volume", nullptr, -8, TPL_APPLICATION, EFI_VOLUME_CORRUPTED,
       false, false},
      // The volume notification cannot run at this level: the caller hears
      // of no file protocol yet, and the volume is checked and produced
      // once the level drops.
      {"a good volume at TPL_CALLBACK", nullptr, 0, TPL_CALLBACK, EFI_VOLUME_CORRUPTED, true, true},
      // A header that does not describe its buffer is refused at any level.
      {"no signature at TPL_CALLBACK", [](Bytes &B) { B[0x28] = 0; }, 0, TPL_CALLBACK,
       EFI_VOLUME_CORRUPTED, false, false},
  };
  for (const Row &R : Rows) {
    Bytes Image = Build(OneFileVolume());
    if (R.Patch)
      R.Patch(Image);
    void *At = Place(Image);
    size_t Before = HandlesWith(gEfiFirmwareVolumeBlockProtocolGuid).size();
    // Handle starts non-null, so the null expected on failure shows that ProcessFirmwareVolume
    // itself cleared it.
    EFI_HANDLE Handle = (EFI_HANDLE)1;
    EFI_TPL Old = RaiseTPL(R.Tpl);
    EFI_STATUS Status = ProcessFirmwareVolume(At, Image.size() + R.SizeDelta, &Handle);
    // The file protocol is looked up while the raised TPL is still in force. This is what tells
    // the TPL_CALLBACK row apart: nothing is produced yet at return.
    bool Fv2AtReturn = Handle != nullptr && Fv2On(Handle) != nullptr;
    // Lowering the TPL lets the pending volume notification run, which is why the TPL_CALLBACK
    // good volume has its file protocol by the later check.
    RestoreTPL(Old);
    EXPECT_EQ(Status, R.Expected) << R.What;
    EXPECT_EQ(Fv2AtReturn, R.Expected == EFI_SUCCESS) << R.What;
    if (R.Kept) {
      EXPECT_NE(Handle, nullptr) << R.What;
      EXPECT_EQ(HandlesWith(gEfiFirmwareVolumeBlockProtocolGuid).size(), Before + 1) << R.What;
      VOID *Fvb = nullptr;
      EXPECT_EQ(HandleProtocol(Handle, &gEfiFirmwareVolumeBlockProtocolGuid, &Fvb), EFI_SUCCESS)
          << R.What;
    } else {
      EXPECT_EQ(Handle, nullptr) << R.What;
      // Nothing stays behind over a buffer the caller may now free.
      EXPECT_EQ(HandlesWith(gEfiFirmwareVolumeBlockProtocolGuid).size(), Before) << R.What;
    }
    // Looked up after RestoreTPL, so this reflects what exists once the caller's level is back.
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = Handle != nullptr ? Fv2On(Handle) : nullptr;
    EXPECT_EQ(Fv != nullptr, R.Produced) << R.What;
    if (Fv != nullptr) {
      // The volume's file reads back whole.
      const EFI_GUID Name = TestGuid(1);
      VOID *Data = nullptr;
      UINTN Size = 0;
      EFI_FV_FILETYPE Type;
      EFI_FV_FILE_ATTRIBUTES Attributes;
      UINT32 Authentication;
      ASSERT_EQ(Fv->ReadFile(Fv, &Name, &Data, &Size, &Type, &Attributes, &Authentication),
                EFI_SUCCESS)
          << R.What;
      // ReadFile allocated Data from pool because it was passed in as null, so it is freed here
      // after the compare.
      EXPECT_EQ(Bytes((uint8_t *)Data, (uint8_t *)Data + Size), Pattern(100, 3)) << R.What;
      FreePool(Data);
    }
  }
  // A null buffer with no size and no handle pointer is refused with EFI_INVALID_PARAMETER.
  EXPECT_EQ(ProcessFirmwareVolume(nullptr, 0, nullptr), EFI_INVALID_PARAMETER);
}

} // namespace
