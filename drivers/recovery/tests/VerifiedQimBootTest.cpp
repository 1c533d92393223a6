// VerifiedQimBoot against the real core and the board's stand-ins: the
// verified copy, every failure with its log line and a clean exit, the
// bounds of what the driver reads and writes, and the verification wait
// on the virtual clock.
#include <cstring>

#include "drivers/recovery/tests/RecoveryTestSupport.h"
#include "emu/machine/Machine.h"
#include "lib/debugsvc/DebugPrint.h"
#include "lib/support/SystemTable.h"
#include "tools/common/ChunkListCodec.h"
#include "uefi/Guids.h"

namespace {

using namespace recoverytest;
using emu::standins::RamFsLastBlockLayout;

// Ends in a backslash so "qim" and "chunklist" append to it as file names.
const std::u16string kBase = u"\\Recovery\\";
// These payloads are no QIM container: the verified copy reaches the
// mount, which refuses it.
constexpr EFI_STATUS kNotAContainer = EFI_VOLUME_CORRUPTED;

std::vector<std::string> Members() {
  std::vector<std::string> Names;
  for (const auto &C : emu::standins::RecoveryStandIns().Calls)
    Names.push_back(C.Member);
  return Names;
}

std::string FoundLine(size_t Bytes) {
  // The list's size depends on the image and chunk size, so each case passes the size of the list
  // it wrote.
  return "LoadChunkListFile: Found ChunkListFile of size " + std::to_string(Bytes) +
         " bytes and loaded it into a buffer\n";
}

uint64_t Get64(const std::vector<uint8_t> &B, size_t At) {
  uint64_t V;
  // Host byte order; At + 8 must lie within B.
  memcpy(&V, B.data() + At, sizeof V);
  return V;
}

std::u16string Name16(const std::vector<uint8_t> &B, size_t At) {
  std::u16string S;
  // At most QIM_NAME_CHARACTERS units, each from two bytes low byte first, stopping at a zero
  // unit.
  for (size_t I = 0; I < QIM_NAME_CHARACTERS; ++I) {
    char16_t C = (char16_t)(B[At + 2 * I] | B[At + 2 * I + 1] << 8);
    if (C == 0)
      break;
    S.push_back(C);
  }
  return S;
}

// The last block as a kind-1 format lays it out and the driver fills it.
void ExpectLastBlock(const std::vector<uint8_t> &Block, uint64_t ImageSize,
                     const std::u16string &FileName, const std::u16string &DiskName) {
  ASSERT_EQ(Block.size(), 512u);
  EXPECT_EQ(Get64(Block, 0x08), ImageSize);
  EXPECT_EQ(Get64(Block, 0xE8), ImageSize);
  EXPECT_EQ(Get64(Block, 0xF0), ImageSize);
  EXPECT_EQ(Name16(Block, 0x10), DiskName);
  EXPECT_EQ(Name16(Block, 0x130), FileName);
  std::vector<uint8_t> Layout = RamFsLastBlockLayout(512);
  // After the size copies and names, every byte outside 0x08 to 0x4F, 0xE8 to 0xF7 and 0x130 to
  // 0x16F must equal the format's own layout, so the driver may write only within those fields;
  // ASSERT stops at the first stray byte.
  for (size_t I = 0; I < Block.size(); ++I) {
    bool Field = (I >= 0x08 && I < 0x50) || (I >= 0xE8 && I < 0xF8) || (I >= 0x130 && I < 0x170);
    if (!Field)
      ASSERT_EQ(Block[I], Layout[I]) << "byte " << I << " of the last block";
  }
}

class VerifiedBootTest : public RecoveryTest {
protected:
  // Every exit leaves nothing behind: no disk, no manager running, no
  // file open, the pool as it was, and no component saw freed memory.
  void ExpectCleanExit(size_t DisksMade) {
    EXPECT_TRUE(S().RamDisks.Disks.empty());
    // Created and destroyed events are counted since Events was last cleared, so a test with two
    // boots passes 2; pool and pages must equal Baseline and no free may have hit a running
    // manager.
    size_t Made = 0, Destroyed = 0;
    for (const auto &E : S().RamDisks.Events)
      (E.Created ? Made : Destroyed)++;
    EXPECT_EQ(Made, DisksMade);
    EXPECT_EQ(Destroyed, DisksMade);
    EXPECT_TRUE(S().Chunks.Assets.empty());
    EXPECT_TRUE(S().Cache.Assets.empty());
    EXPECT_EQ(Volume.OpenFiles(), 0u);
    EXPECT_EQ(S().FileSystems.OpenFiles, 0u);
    EXPECT_EQ(CurrentMemoryUse(), Baseline);
    EXPECT_EQ(S().Faults, std::vector<std::string>{});
  }
};

// 10 MiB + 7 bytes: two reads of the volume, three uneven pool entries,
// and the names, the format's view and the last block of each kind.
TEST_F(VerifiedBootTest, AVerifiedCopyLandsByteExactAndIsMountedThenDestroyed) {
  // 10 MiB + 7 is 0xA00007, the hex in the names below; 10485767 bytes are 20480 full blocks and 7
  // bytes, so Size / 512 + 2 is 20482 blocks: 20480, one for the 7 bytes and one more.
  const uint64_t Size = (10ULL << 20) + 7;
  std::vector<uint8_t> Image = Payload(Size);
  Volume.SetImage(kBase, Image);
  size_t ListBytes = host::BuildChunkList(Image, 1u << 20).size();
  MountImageBytes = Size;
  // Formats is not cleared between kinds, so it holds one call after kind 0 and two after kind 1.
  for (uint32_t Kind : {0u, 1u}) {
    SCOPED_TRACE(Kind);
    S().FileSystems.Kind = S().FileSystems.Format.Kind = Kind;
    S().Calls.clear();
    S().RamDisks.Events.clear();
    Log.clear();
    Mounts.clear();

    EXPECT_EQ(Boot(), kNotAContainer);
    EXPECT_EQ(ErrorLines(), (std::vector<std::string>{
                                FoundLine(ListBytes),
                                "[RVT] Chunklist verification passed.\n",
                                "[RVT] Error mounting QIM: Volume Corrupt, FsHandle: 0x0\n",
                                "[RVT] Error mounting and booting QIM: Volume Corrupt\n",
                            }));
    ASSERT_EQ(Mounts.size(), 1u);
    const MountCall &M = Mounts[0];
    EXPECT_EQ(M.BlockCount, Size / 512 + 2);
    EXPECT_EQ(M.EntryCount, 3u);
    EXPECT_TRUE(M.DiskBytes == Image) << "the copy differs from the image";
    // The image path begins at the virtual disk and ends in the image's file name.
    EXPECT_EQ(M.ImagePathText.rfind("VirtualDisk(", 0), 0u) << M.ImagePathText;
    EXPECT_NE(M.ImagePathText.find(")/QIM_0000000000a00007.qim"), std::string::npos)
        << M.ImagePathText;
    EXPECT_EQ(M.ParentImageHandle, DriverImage);
    EXPECT_TRUE(M.LogGiven);
    // Both managers are gone before the mount, as Members shows with their Destroy ahead of
    // MountImage.
    EXPECT_EQ(M.ChunkAssets + M.CacheAssets, 0u) << "managers still running at the mount";

    ASSERT_EQ(S().FileSystems.Formats.size(), Kind + 1u);
    const emu::standins::FormatCall &F = S().FileSystems.Formats.back();
    // Kind 0 hands sizes, list and names to Format; kind 1 formats without them and the driver
    // writes them into the disk's last block instead.
    if (Kind == 0) {
      EXPECT_TRUE(F.WithInfo);
      EXPECT_EQ(F.ImageSize, Size);
      EXPECT_NE(F.ChunkList, 0u);
      EXPECT_EQ(F.ImageFileName, u"QIM_0000000000a00007.qim");
      EXPECT_EQ(F.RamDiskName, u"RamDisk_0000000000a00007");
    } else {
      EXPECT_FALSE(F.WithInfo);
      ExpectLastBlock(M.LastBlock, Size, u"QIM_0000000000a00007.qim", u"RamDisk_0000000000a00007");
    }
    EXPECT_EQ(Members(), (std::vector<std::string>{
                             "ChunkManager.VerifyChunkList",
                             "ChunkManager.GetImageSize",
                             "RamDisk.Create",
                             "RamDisk.GetScatterPool",
                             "RamFileSystemFormat.Format",
                             "CacheManager.Initialize",
                             "ChunkManager.Initialize",
                             "ChunkManager.GetStatus",
                             "ChunkManager.Destroy",
                             "CacheManager.Destroy",
                             "KorvaDiskImage.MountImage",
                             "RamDisk.Destroy",
                         }));
    ExpectCleanExit(1);
  }
}

TEST_F(VerifiedBootTest, ArgumentsAreCheckedFirst) {
  EXPECT_EQ(gQimBootProtocol.VerifiedQimBoot(&gQimBootProtocol, nullptr, u"\\", nullptr, nullptr,
                                             nullptr, CaptureLog),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(gQimBootProtocol.VerifiedQimBoot(&gQimBootProtocol, Volume.Handle(), nullptr, nullptr,
                                             nullptr, nullptr, CaptureLog),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Log.empty());
  EXPECT_TRUE(S().Calls.empty());
}

// ---- Failures ------------------------------------------------------------------------------

constexpr uint64_t kSmallImage = (64 << 10) + 3;
// With kSmallImage of 65539 bytes, 0x10003 in the names below, this makes four whole chunks and 3
// bytes over.
constexpr uint32_t kSmallChunk = 16 << 10;

// Status is the boot's return, DisksMade the disks created and destroyed, Check any further look
// after the clean exit.
struct FailureCase {
  const char *Name;
  std::function<void(VerifiedBootTest &)> Arrange;
  EFI_STATUS Status;
  std::vector<std::string> Lines; // every line at the error level, in order
  size_t DisksMade;
  std::function<void(VerifiedBootTest &)> Check = nullptr; // more to look at
};

class VerifiedBootFailureTest : public VerifiedBootTest,
                                public ::testing::WithParamInterface<FailureCase> {
public:
  using VerifiedBootTest::S;
  using VerifiedBootTest::Volume;
};

// An ASSERT in a void helper ends only the helper; the test goes on with the protocol still
// installed.
void Uninstall(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Handle, &Guid, &Interface), EFI_SUCCESS);
  ASSERT_EQ(gBS->UninstallProtocolInterface(Handle, &Guid, Interface), EFI_SUCCESS);
}

// The volume answers the size query on Path with Status.
void AnswerSizeQuery(VerifiedBootTest &T, const std::u16string &Path, EFI_STATUS Status) {
  // BootVolume points Boot at the wrapping file system; Answers is keyed by the path the driver
  // opens, such as "\\Recovery\\qim".
  ASSERT_EQ(T.Fault.Install(T.Volume.Handle()), EFI_SUCCESS);
  T.Fault.Answers[Path] = Status;
  T.BootVolume = T.Fault.Handle();
}

std::string RamDiskError(uint64_t Size, const char *Status) {
  // RamDiskError(4096, "Buffer Too Small") gives "[RVT] Error creating RamDisk for QIM of 4096
  // bytes: Buffer Too Small\n".
  return "[RVT] Error creating RamDisk for QIM of " + std::to_string(Size) + " bytes: " + Status +
         "\n";
}

// Payload is deterministic, so this equals the size of the list SetImage writes for each failure
// case.
const size_t kSmallList = host::BuildChunkList(Payload(kSmallImage), kSmallChunk).size();

// The chunk list with a header field replaced.
std::vector<uint8_t> ListWithField(size_t Field, uint64_t Value, size_t Width = 8) {
  std::vector<uint8_t> List = host::BuildChunkList(Payload(kSmallImage), kSmallChunk);
  // The first Width bytes of Value's representation overwrite the field at offset Field.
  memcpy(List.data() + Field, &Value, Width);
  return List;
}
std::vector<uint8_t> ListWithTableOffset(uint64_t Offset) {
  return ListWithField(CHUNK_LIST_TABLE_OFFSET_FIELD, Offset);
}
// A list that claims 4 MiB, its digest placed at the end of those: a
// manager trusting the header would hash 4 MiB from the list's buffer.
std::vector<uint8_t> ListClaiming4MiB() {
  constexpr uint64_t kClaimed = 4ULL << 20;
  std::vector<uint8_t> List = ListWithField(CHUNK_LIST_LENGTH_FIELD, kClaimed);
  // 4 MiB less the digest size: the digest lies inside the claimed length but far past the real
  // file.
  uint64_t Digest = kClaimed - CHUNK_LIST_DIGEST_SIZE;
  memcpy(List.data() + CHUNK_LIST_DIGEST_OFFSET_FIELD, &Digest, sizeof Digest);
  return List;
}

// Each case arranges one fault on top of the small image. A wrapped size query changes the
// outcome: success with no size is logged as Unsupported and returns Not Found for the list, while
// a device error on the image is logged and returned as Unsupported.
const FailureCase kFailures[] = {
    {"ChunkManagerMissing",
     [](VerifiedBootTest &) {
       Uninstall(emu::standins::RecoveryStandIns().Chunks.Handle, gChunkManagerProtocolGuid);
     },
     EFI_NOT_FOUND,
     {"[RVT] Unable to locate ChunkManager protocol: Not Found\n"},
     0},
    {"CacheManagerMissing",
     [](VerifiedBootTest &) {
       Uninstall(emu::standins::RecoveryStandIns().Cache.Handle, gCacheManagerProtocolGuid);
     },
     EFI_NOT_FOUND,
     {"[RVT] Unable to locate CacheManager protocol: Not Found\n"},
     0},
    {"KorvaDiskImageMissing",
     [](VerifiedBootTest &) {
       Uninstall(emu::standins::RecoveryStandIns().Korva.DiskImageHandle,
                 gKorvaDiskImageProtocolGuid);
     },
     EFI_NOT_FOUND,
     {"[RVT] Unable to locate KorvaDiskImage protocol: Not Found\n"},
     0},
    {"KorvaBootPolicyMissing",
     [](VerifiedBootTest &) {
       Uninstall(emu::standins::RecoveryStandIns().Korva.BootPolicyHandle,
                 gKorvaBootPolicyProtocolGuid);
     },
     EFI_NOT_FOUND,
     {"[RVT] Unable to locate KorvaBootPolicy protocol: Not Found\n"},
     0},
    {"NoChunkList",
     [](VerifiedBootTest &T) { T.Volume.Remove(kBase + u"chunklist"); },
     EFI_NOT_FOUND,
     {"LoadChunkListFile: Attempting to read file \\Recovery\\chunklist failed: Not Found\n",
      "VerifiedQimBoot: Error loading chunklist file\n"},
     0},
    {"ChunkListSizeQueryAnsweredOtherwise",
     [](VerifiedBootTest &T) { AnswerSizeQuery(T, kBase + u"chunklist", EFI_SUCCESS); },
     EFI_NOT_FOUND,
     {"LoadChunkListFile: Attempting to read file \\Recovery\\chunklist failed: Unsupported\n",
      "VerifiedQimBoot: Error loading chunklist file\n"},
     0},
    {"ImageSizeQueryAnsweredOtherwise",
     [](VerifiedBootTest &T) { AnswerSizeQuery(T, kBase + u"qim", EFI_DEVICE_ERROR); },
     EFI_UNSUPPORTED,
     {FoundLine(kSmallList), "[RVT] Error Loading QIM into ScatterPool: Unsupported\n"},
     1},
    {"NoImageFile",
     [](VerifiedBootTest &T) { T.Volume.Remove(kBase + u"qim"); },
     EFI_NOT_FOUND,
     {FoundLine(kSmallList), "[RVT] Error Loading QIM into ScatterPool: Not Found\n"},
     1},
    {"ChunkListRefusedByItsManager",
     [](VerifiedBootTest &T) {
       std::vector<uint8_t> List = host::BuildChunkList(Payload(kSmallImage), kSmallChunk);
       List.back() ^= 1; // the list's own digest
       T.Volume.Put(kBase + u"chunklist", List);
     },
     EFI_SECURITY_VIOLATION,
     {FoundLine(kSmallList), "[RVT] Error verifying chunklist: Security Violation\n"},
     0},
    {"ChunkListTooShortForItsTableOffset",
     [](VerifiedBootTest &T) { T.Volume.Put(kBase + u"chunklist", std::vector<uint8_t>(0x1B, 1)); },
     EFI_VOLUME_CORRUPTED,
     {FoundLine(0x1B), "[RVT] Error verifying chunklist: Volume Corrupt\n"},
     0},
    {"TableOffsetPastTheList",
     [](VerifiedBootTest &T) {
       // A table offset 11 bytes before the list's end leaves too little room for the table.
       T.Volume.Put(kBase + u"chunklist", ListWithTableOffset(kSmallList - 11));
     },
     EFI_VOLUME_CORRUPTED,
     {FoundLine(kSmallList), "[RVT] Error verifying chunklist: Volume Corrupt\n"},
     0},
    {"TableOffsetWrapping",
     [](VerifiedBootTest &T) {
       // An offset so near the top of the 64-bit range that adding any length to it wraps around.
       T.Volume.Put(kBase + u"chunklist", ListWithTableOffset(0xFFFFFFFFFFFFFFF8ULL));
     },
     EFI_VOLUME_CORRUPTED,
     {FoundLine(kSmallList), "[RVT] Error verifying chunklist: Volume Corrupt\n"},
     0},
    // The managers would take the list's own length and read that far.
    {"ListLengthPastTheFile",
     [](VerifiedBootTest &T) { T.Volume.Put(kBase + u"chunklist", ListClaiming4MiB()); },
     EFI_VOLUME_CORRUPTED,
     {FoundLine(kSmallList), "[RVT] Error verifying chunklist: Volume Corrupt\n"},
     0},
    {"ChunkCountPastTheList",
     [](VerifiedBootTest &T) {
       // A 4-byte chunk count of 0xFFFFFFFF, far more entries than the list holds.
       T.Volume.Put(kBase + u"chunklist", ListWithField(CHUNK_LIST_COUNT_FIELD, 0xFFFFFFFF, 4));
     },
     EFI_VOLUME_CORRUPTED,
     {FoundLine(kSmallList), "[RVT] Error verifying chunklist: Volume Corrupt\n"},
     0},
    {"DigestPastTheList",
     [](VerifiedBootTest &T) {
       // A digest offset equal to the list's length, just past its last byte.
       T.Volume.Put(kBase + u"chunklist",
                    ListWithField(CHUNK_LIST_DIGEST_OFFSET_FIELD, kSmallList));
     },
     EFI_VOLUME_CORRUPTED,
     {FoundLine(kSmallList), "[RVT] Error verifying chunklist: Volume Corrupt\n"},
     0},
    {"ImageOf4096Bytes",
     [](VerifiedBootTest &T) { T.Volume.SetImage(kBase, Payload(4096), 1024); },
     EFI_BUFFER_TOO_SMALL,
     {FoundLine(host::BuildChunkList(Payload(4096), 1024).size()),
      RamDiskError(4096, "Buffer Too Small")},
     0},
    {"ImageSizeNotReported",
     [](VerifiedBootTest &T) { T.S().Chunks.GetImageSizeResult = EFI_DEVICE_ERROR; },
     EFI_BUFFER_TOO_SMALL,
     {FoundLine(kSmallList), RamDiskError(0, "Buffer Too Small")},
     0},
    {"NoFormatWithTheSignature",
     [](VerifiedBootTest &T) {
       // The format's handle loses the protocol while the decoy keeps it, so Not Found shows the
       // decoy is not taken instead.
       Uninstall(T.S().FileSystems.FormatHandle, gRamFileSystemFormatProtocolGuid);
     },
     EFI_NOT_FOUND,
     {FoundLine(kSmallList), RamDiskError(kSmallImage, "Not Found")},
     0},
    {"RamDiskNotCreated",
     [](VerifiedBootTest &T) { T.S().RamDisks.CreateResult = EFI_OUT_OF_RESOURCES; },
     EFI_OUT_OF_RESOURCES,
     {FoundLine(kSmallList), RamDiskError(kSmallImage, "Out of Resources")},
     0},
    {"ScatterPoolRefused",
     [](VerifiedBootTest &T) { T.S().RamDisks.GetScatterPoolResult = EFI_DEVICE_ERROR; },
     EFI_DEVICE_ERROR,
     {FoundLine(kSmallList), RamDiskError(kSmallImage, "Device Error")},
     1},
    {"LastBlockKindWithoutMedia",
     [](VerifiedBootTest &T) {
       // Kind 1 on a disk reporting no media: the RAM disk step fails with No Media after one disk
       // was made.
       T.S().FileSystems.Kind = T.S().FileSystems.Format.Kind = 1;
       T.S().RamDisks.NoMedia = true;
     },
     EFI_NO_MEDIA,
     {FoundLine(kSmallList), RamDiskError(kSmallImage, "No Media")},
     1},
    {"NoScatterPool",
     [](VerifiedBootTest &T) { T.S().RamDisks.NullPool = true; },
     EFI_OUT_OF_RESOURCES,
     {FoundLine(kSmallList),
      "[RVT] Error creating ScatterPool of 65539 bytes from RamDisk driver\n"},
     1},
    {"CacheManagerRefusesToStart",
     [](VerifiedBootTest &T) { T.S().Cache.InitializeResult = EFI_DEVICE_ERROR; },
     EFI_DEVICE_ERROR,
     {FoundLine(kSmallList), "[RVT] CacheManager initialization failed: Device Error\n"},
     1},
    {"ChunkManagerRefusesToStart",
     [](VerifiedBootTest &T) { T.S().Chunks.InitializeResult = EFI_DEVICE_ERROR; },
     EFI_DEVICE_ERROR,
     {FoundLine(kSmallList), "[RVT] ChunkManager initialization failed: Device Error\n"},
     1},
    {"ChunkMismatch",
     [](VerifiedBootTest &T) { T.S().Chunks.MismatchAt = 2; },
     EFI_ACCESS_DENIED,
     {FoundLine(kSmallList), "[RVT] Chunklist verification failed: Access Denied\n"},
     1},
    // The refusal still says "busy": only the status can end the wait.
    // (Should it not, the refusals stop after a few polls.)
    {"StatusRefused",
     [](VerifiedBootTest &T) {
       T.S().Chunks.GetStatusResult = EFI_DEVICE_ERROR;
       // OnGetStatus gets the running count of GetStatus calls; the switch to success on the fifth
       // matters only if the driver kept polling after a refusal.
       T.S().Chunks.OnGetStatus = [&T](uint64_t Calls) {
         if (Calls == 5)
           T.S().Chunks.GetStatusResult = EFI_SUCCESS;
       };
     },
     EFI_DEVICE_ERROR,
     {FoundLine(kSmallList), "[RVT] Chunklist verification failed: Device Error\n"},
     1,
     [](VerifiedBootTest &T) { EXPECT_EQ(T.S().Chunks.GetStatusCalls, 1u); }},
};

TEST_P(VerifiedBootFailureTest, FailsWithItsLineAndLeavesNothingBehind) {
  const FailureCase &C = GetParam();
  Volume.SetImage(kBase, Payload(kSmallImage), kSmallChunk);
  // SetImage comes first, so an arrangement can replace or remove its files.
  C.Arrange(*this);
  Baseline = CurrentMemoryUse(); // after what the arrangement took away
  EXPECT_EQ(Boot(), C.Status);
  EXPECT_EQ(ErrorLines(), C.Lines);
  // No failure here gets as far as the mount.
  EXPECT_TRUE(Mounts.empty());
  ExpectCleanExit(C.DisksMade);
  if (C.Check)
    C.Check(*this);
}

INSTANTIATE_TEST_SUITE_P(Each, VerifiedBootFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// A refused list or table offset never reaches the chunk manager's own
// check; a mismatch is reported to it before the managers stop.
TEST_F(VerifiedBootTest, ManagerCallsAroundRefusalsAndMismatches) {
  Volume.SetImage(kBase, Payload(kSmallImage), kSmallChunk);
  Volume.Put(kBase + u"chunklist", ListWithTableOffset(0xFFFFFFFFFFFFFFF8ULL));
  EXPECT_EQ(Boot(), EFI_VOLUME_CORRUPTED);
  EXPECT_TRUE(Members().empty());
  Volume.Put(kBase + u"chunklist", ListClaiming4MiB());
  EXPECT_EQ(Boot(), EFI_VOLUME_CORRUPTED);
  EXPECT_TRUE(Members().empty());

  // Restores a valid list before the mismatch.
  Volume.SetImage(kBase, Payload(kSmallImage), kSmallChunk);
  S().Chunks.MismatchAt = 1;
  EXPECT_EQ(Boot(), EFI_ACCESS_DENIED);
  std::vector<std::string> M = Members();
  // The last four calls: the chunk manager is told of the mismatch before anything is torn down.
  std::vector<std::string> Tail(M.end() - 4, M.end());
  EXPECT_EQ(Tail, (std::vector<std::string>{"ChunkManager.Invalidate", "ChunkManager.Destroy",
                                            "CacheManager.Destroy", "RamDisk.Destroy"}));
  EXPECT_EQ(S().Faults, std::vector<std::string>{});
}

// ---- Bounds of the copy ----------------------------------------------------------------------

// A "qim" longer than the image must not reach the blocks after it, where
// a kind-1 file system keeps the names and sizes.
TEST_F(VerifiedBootTest, ALongerImageFileStopsAtTheImagesEnd) {
  S().FileSystems.Kind = S().FileSystems.Format.Kind = 1;
  std::vector<uint8_t> Image = Payload(kSmallImage);
  Volume.SetImage(kBase, Image, kSmallChunk);
  std::vector<uint8_t> Longer = Image;
  // 65539 bytes fill 128 blocks and 3 bytes of a 129th; the 130th, from byte 66048, is the last
  // block. The 2000 extra bytes would run to 67539, past the disk's 66560, so the 509 bytes from
  // 65539 to 66047 must stay zero.
  Longer.resize(Image.size() + 2000, 0xEE); // past the disk's last block
  Volume.Put(kBase + u"qim", Longer);
  // Keeps the whole disk in the MountCall.
  MountImageBytes = ~0ULL;

  EXPECT_EQ(Boot(), kNotAContainer);
  ASSERT_EQ(Mounts.size(), 1u);
  std::vector<uint8_t> Disk = Mounts[0].DiskBytes;
  ASSERT_EQ(Disk.size(), (kSmallImage / 512 + 2) * 512);
  EXPECT_TRUE(std::equal(Image.begin(), Image.end(), Disk.begin()));
  EXPECT_TRUE(std::all_of(Disk.begin() + Image.size(), Disk.end() - 512, [](uint8_t B) {
    return B == 0;
  })) << "bytes past the image were placed";
  ExpectLastBlock(Mounts[0].LastBlock, kSmallImage, u"QIM_0000000000010003.qim",
                  u"RamDisk_0000000000010003");
  ExpectCleanExit(1);
}

TEST_F(VerifiedBootTest, AShorterImageFileFailsVerificationAndKeepsTheLastBlock) {
  S().FileSystems.Kind = S().FileSystems.Format.Kind = 1;
  std::vector<uint8_t> Image = Payload(kSmallImage);
  Volume.SetImage(kBase, Image, kSmallChunk);
  Volume.Put(kBase + u"qim", std::vector<uint8_t>(Image.begin(), Image.end() - 1000));
  std::vector<uint8_t> LastBlock;
  // Read during the wait, while the disk still exists, because a failed verification destroys it
  // before Boot returns.
  S().Chunks.OnGetStatus = [&](uint64_t) {
    const auto &D = *S().RamDisks.Disks.back();
    LastBlock.resize(512);
    S().RamDisks.ReadBytes(D, (D.BlockCount - 1) * 512, LastBlock.data(), 512);
  };
  EXPECT_EQ(Boot(), EFI_ACCESS_DENIED);
  ExpectLastBlock(LastBlock, kSmallImage, u"QIM_0000000000010003.qim", u"RamDisk_0000000000010003");
  ExpectCleanExit(1);
}

// ---- The verification wait -------------------------------------------------------------------

uint64_t NowPs() {
  return emu::Machine::Current().Time().NowPs();
}

TEST_F(VerifiedBootTest, TheWaitPollsOnceASecondUntilTheManagerStops) {
  // The virtual clock counts picoseconds: 10^12 is one second.
  constexpr uint64_t kSecond = 1'000'000'000'000ULL;
  struct Case {
    const char *Name;
    uint64_t ChunksPerSecond;
    uint64_t Polls; // GetStatus calls
  };
  // The image is exactly three chunks. At one chunk a second the manager is busy at the polls at
  // 0, 1 and 2 seconds and done at 3, so four polls and three seconds of waiting, with under a
  // tenth of a second spare.
  const Case Cases[] = {
      {"finished at the first poll", 0, 1},
      {"three chunks at one a second", 1, 4},
  };
  Volume.SetImage(kBase, Payload(3 * kSmallChunk), kSmallChunk);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    S().Chunks.ChunksPerSecond = C.ChunksPerSecond;
    // The counter is reset per case but Events is not, hence ExpectCleanExit(2) after both boots.
    S().Chunks.GetStatusCalls = 0;
    Log.clear();
    uint64_t Start = NowPs();
    EXPECT_EQ(Boot(), kNotAContainer);
    uint64_t Waited = NowPs() - Start;
    EXPECT_EQ(S().Chunks.GetStatusCalls, C.Polls);
    EXPECT_GE(Waited, (C.Polls - 1) * kSecond);
    EXPECT_LT(Waited, (C.Polls - 1) * kSecond + kSecond / 10);
    ASSERT_FALSE(Log.empty());
    bool Announced = false;
    for (const LogLine &L : Log)
      Announced |= L.Level == DEBUG_INFO &&
                   L.Text == "VerifiedQimBoot: Waiting for Chunklist verification to finish\n";
    EXPECT_TRUE(Announced);
  }
  ExpectCleanExit(2);
}

// The wait has no time limit: a manager that makes no progress is waited
// for as long as it reports itself busy.
TEST_F(VerifiedBootTest, TheWaitHasNoTimeLimit) {
  Volume.SetImage(kBase, Payload(kSmallImage), kSmallChunk);
  S().Chunks.NeverFinish = true;
  // Busy until the 500th GetStatus, so the 501st sees it finished.
  S().Chunks.OnGetStatus = [&](uint64_t Calls) {
    if (Calls == 500)
      S().Chunks.NeverFinish = false;
  };
  EXPECT_EQ(Boot(), kNotAContainer);
  EXPECT_EQ(S().Chunks.GetStatusCalls, 501u);
  ExpectCleanExit(1);
}

TEST_F(VerifiedBootTest, AnImageOf4097BytesGetsARamDiskOfTenBlocks) {
  // 4097 bytes are 8 whole blocks and 1 byte: 8 + 1 + 1 = 10 blocks. Events[0] is the creation,
  // Events[1] the destruction.
  Volume.SetImage(kBase, Payload(4097), 1024);
  EXPECT_EQ(Boot(), kNotAContainer);
  ASSERT_EQ(S().RamDisks.Events.size(), 2u);
  EXPECT_EQ(S().RamDisks.Events[0].BlockCount, 10u);
  ExpectCleanExit(1);
}

// The default log function is the module's DebugPrint.
TEST_F(VerifiedBootTest, WithoutALogFunctionTheDriverPrintsToTheBootLog) {
  Volume.SetImage(kBase, Payload(kSmallImage), kSmallChunk);
  // Skips whatever the boot log already held.
  NewBootLog();
  EXPECT_EQ(gQimBootProtocol.VerifiedQimBoot(&gQimBootProtocol, Volume.Handle(), kBase.c_str(),
                                             nullptr, nullptr, nullptr, nullptr),
            kNotAContainer);
  std::string Text = NewBootLog();
  EXPECT_NE(Text.find("[RVT] Chunklist verification passed.\n"), std::string::npos) << Text;
  // The waiting line is written at DEBUG_INFO, which the module's debug mask leaves out.
  EXPECT_EQ(Text.find("Waiting for Chunklist"), std::string::npos) << "level 0x40 is masked";
  // The capturing log saw nothing: the driver fell back to DebugPrint.
  EXPECT_TRUE(Log.empty());
}

} // namespace
