// The disk image of a recovery boot and what serves it on the real core's
// boot services: the QIM container's refusals, the in-memory file system
// and the volume identities of the file-system stand-ins, the disk-image
// mounter (files kept in memory, nothing mounted from a bad container)
// and the boot policy's options.
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/tests/CoreTestFixture.h"
#include "emu/standins/RecoveryStandIns.h"
#include "emu/standins/StandIns.h"
#include "lib/support/DevicePath.h"
#include "lib/support/SystemTable.h"
#include "tests/support/TempFolder.h"
#include "tools/common/QimContainerCodec.h"
#include "uefi/Guids.h"

namespace emu::standins {
namespace {

using host::BuildQimContainer;
using host::kQimAnswersFileSystemUuid;
using host::kQimAnswersVolumeUuid;
using host::ParseQimContainer;
using host::QimBootFiles;
using host::QimContainer;
using host::QimFile;
using host::QimInputFile;
using Bytes = std::vector<uint8_t>;

// A fixed GUID given to the builder as the container's UUID and compared against what the volumes
// report.
const EFI_GUID kUuid = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};

// Uses EXPECT rather than ASSERT because the helper returns a value. On failure it prints the
// builder's reason and returns whatever Out holds.
Bytes Container(uint32_t Flags, const std::vector<QimInputFile> &Files) {
  Bytes Out;
  std::string Why;
  EXPECT_TRUE(BuildQimContainer(Flags, kUuid, Files, &Out, &Why)) << Why;
  return Out;
}

// Overwrites a field in place in host byte order. B must already extend past At plus the width.
void Put16(Bytes &B, size_t At, uint16_t V) {
  memcpy(B.data() + At, &V, 2);
}
void Put32(Bytes &B, size_t At, uint32_t V) {
  memcpy(B.data() + At, &V, 4);
}
void Put64(Bytes &B, size_t At, uint64_t V) {
  memcpy(B.data() + At, &V, 8);
}

// Each input file is a path, its bytes and a boot order. Order 0 is not a boot file, so \a\x is
// left out. The rest come out by ascending order: \a\y (1) first, then \b and \c, which share
// order 2.
TEST(QimContainerFormat, BuiltContainersParseBackWithTheirBootFilesInOrder) {
  Bytes C = Container(
      kQimAnswersVolumeUuid,
      {{u"\\b", {1, 2, 3}, 2}, {u"\\a\\x", {}, 0}, {u"\\a\\y", {9}, 1}, {u"\\c", {7}, 2}});
  QimContainer Parsed;
  std::string Why;
  ASSERT_TRUE(ParseQimContainer(C.data(), C.size(), &Parsed, &Why)) << Why;
  EXPECT_EQ(Parsed.Flags, kQimAnswersVolumeUuid);
  EXPECT_EQ(memcmp(&Parsed.VolumeUuid, &kUuid, sizeof kUuid), 0);
  ASSERT_EQ(Parsed.Files.size(), 4u);
  EXPECT_EQ(Bytes(C.begin() + Parsed.Files[0].Offset, C.begin() + Parsed.Files[0].Offset + 3),
            (Bytes{1, 2, 3}));
  std::vector<std::u16string> Boot;
  for (const QimFile *F : QimBootFiles(Parsed))
    Boot.push_back(F->Path);
  EXPECT_EQ(Boot, (std::vector<std::u16string>{u"\\a\\y", u"\\b", u"\\c"}));
}

TEST(QimContainerFormat, EveryBrokenFieldIsRefused) {
  // One file "\f" of 4 bytes: header (28), entry at 28 (name length,
  // 2 characters, offset at 34, length at 42, boot order at 50), data at 54.
  const Bytes Good = Container(0, {{u"\\f", {1, 2, 3, 4}, 1}});
  ASSERT_EQ(Good.size(), 58u);
  struct Case {
    const char *Name;
    std::function<void(Bytes &)> Break;
  };
  // Each case breaks one field of a copy of Good, at the offsets given above. An offset of 59 is
  // one past the 58-byte end, and a length of 5 from offset 54 reaches 59. In the wrapping case,
  // offset plus length overflows 64 bits.
  const Case Cases[] = {
      {"shorter than the header", [](Bytes &B) { B.resize(27); }},
      {"another magic", [](Bytes &B) { B[0] = 'X'; }},
      {"an unknown flag", [](Bytes &B) { Put32(B, 8, 4); }},
      {"more entries than bytes", [](Bytes &B) { Put32(B, 4, 0x10000000); }},
      {"two entries, room for one", [](Bytes &B) { Put32(B, 4, 2); }},
      {"an empty name", [](Bytes &B) { Put16(B, 28, 0); }},
      {"a name past the end", [](Bytes &B) { Put16(B, 28, 0xFFFF); }},
      {"no leading backslash", [](Bytes &B) { B[30] = 'f'; }},
      {"a NUL in the name", [](Bytes &B) { B[32] = 0; }},
      {"a name ending in a backslash", [](Bytes &B) { B[32] = '\\'; }},
      {"an offset past the end", [](Bytes &B) { Put64(B, 34, 59); }},
      {"a length past the end", [](Bytes &B) { Put64(B, 42, 5); }},
      {"offset and length wrapping",
       [](Bytes &B) {
         Put64(B, 34, 54);
         Put64(B, 42, ~0ULL - 10);
       }},
  };
  QimContainer Parsed;
  std::string Why;
  // Good itself parses, so each refusal below comes from the one field its case changed.
  ASSERT_TRUE(ParseQimContainer(Good.data(), Good.size(), &Parsed, &Why)) << Why;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Bytes B = Good;
    C.Break(B);
    // An exact-size copy, so that any read past the end is caught.
    std::unique_ptr<uint8_t[]> Exact(new uint8_t[B.size()]);
    memcpy(Exact.get(), B.data(), B.size());
    EXPECT_FALSE(ParseQimContainer(Exact.get(), B.size(), &Parsed, &Why));
    // Every refusal comes with a reason.
    EXPECT_FALSE(Why.empty());
  }
  // Paths the layout does not allow, as the builder refuses them too.
  for (const std::vector<std::u16string> &Paths :
       std::vector<std::vector<std::u16string>>{{u"\\a\\..\\b"},
                                                {u"\\a\\\\b"},
                                                {u"\\."},
                                                {u"\\a", u"\\a"},
                                                {u"\\a", u"\\a\\b"},
                                                {u"\\a/b"},
                                                {std::u16string(u"\\a") + (char16_t)0xD800},
                                                {u"a"}}) {
    std::vector<QimInputFile> Files;
    for (const std::u16string &P : Paths)
      Files.push_back({P, {1}, 0});
    Bytes Out;
    // The builder refuses each of these path lists: dot segments, an empty segment, a duplicate, a
    // path that is both a file and a folder, a forward slash, a lone surrogate, and no leading
    // backslash.
    EXPECT_FALSE(BuildQimContainer(0, kUuid, Files, &Out, &Why));
  }
}

class DiskImageTest : public coretest::CoreTest {
protected:
  // The host folder is installed as a file system under a vendor node with kRecoveryVolumeGuid.
  // ImagePath is that node followed by the file node \image.qim.
  void SetUp() override {
    StartCore(STARTUP_STEP_ARCH_WATCH);
    ASSERT_EQ(InstallRecoveryStandIns(gImageHandle, gST), EFI_SUCCESS);
    Host = std::make_unique<HostFileSystem>(Folder, VendorDevicePath(kRecoveryVolumeGuid));
    ASSERT_EQ(Host->Install(gBS), EFI_SUCCESS);
    ImagePath = AppendFilePathNodes(VendorDevicePath(kRecoveryVolumeGuid), {u"\\image.qim"});
  }
  // Rewrites image.qim from the start each time. The temporary stream flushes and closes at the
  // end of the statement.
  void PutImage(const Bytes &Image) {
    std::ofstream(Folder + "/image.qim", std::ios::binary | std::ios::trunc)
        .write((const char *)Image.data(), Image.size());
  }
  EFI_STATUS Mount(EFI_HANDLE *Fs) {
    return RecoveryStandIns().Korva.DiskImage.MountImage(
        (EFI_DEVICE_PATH_PROTOCOL *)ImagePath.data(), Fs);
  }
  // Opens Path on the volume of Fs and reads it whole.
  EFI_STATUS ReadFile(EFI_HANDLE Fs, const char16_t *Path, Bytes *Out) {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume = nullptr;
    EFI_STATUS Status =
        gBS->HandleProtocol(Fs, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Volume);
    EFI_FILE_PROTOCOL *Root = nullptr, *File = nullptr;
    if (Status == EFI_SUCCESS)
      Status = Volume->OpenVolume(Volume, &Root);
    if (Status != EFI_SUCCESS)
      return Status;
    Status = Root->Open(Root, &File, Path, EFI_FILE_MODE_READ, 0);
    Root->Close(Root);
    if (Status != EFI_SUCCESS)
      return Status;
    // At most 64 bytes are read. Read sets Size to the count actually read, and that count trims
    // Out.
    Out->assign(64, 0);
    UINTN Size = Out->size();
    Status = File->Read(File, &Size, Out->data());
    Out->resize(Size);
    File->Close(File);
    return Status;
  }
  // Counts handles that carry the simple file system protocol, and reports 0 when the lookup
  // fails. The handle buffer is freed.
  size_t FileSystems() {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    if (gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count,
                                &Handles) != EFI_SUCCESS)
      return 0;
    gBS->FreePool(Handles);
    return Count;
  }
  fwtest::TempFolder Scratch{"disk-image-test"};
  // Initialized from Scratch, which works only because Scratch is declared first.
  std::string Folder = Scratch.Folder();
  std::unique_ptr<HostFileSystem> Host;
  Bytes ImagePath;
};

TEST_F(DiskImageTest, AMountKeepsTheFilesInMemoryOnAVolumeOfItsOwn) {
  PutImage(Container(kQimAnswersFileSystemUuid,
                     {{u"\\System\\boot.efi", {'M', 'Z'}, 1}, {u"\\System\\v.bin", {7, 7}, 0}}));
  EFI_HANDLE Fs = nullptr;
  ASSERT_EQ(Mount(&Fs), EFI_SUCCESS);
  ASSERT_NE(Fs, nullptr);
  // Deleting the image file shows the mount copied the files into memory.
  std::filesystem::remove(Folder + "/image.qim"); // the mount does not read it again

  Bytes Contents;
  EXPECT_EQ(ReadFile(Fs, u"\\System\\boot.efi", &Contents), EFI_SUCCESS);
  EXPECT_EQ(Contents, (Bytes{'M', 'Z'}));
  // A path without a leading backslash resolves from the root, and "." and ".." segments are
  // resolved. A ".." above the root is not found.
  EXPECT_EQ(ReadFile(Fs, u"System\\.\\..\\System\\v.bin", &Contents), EFI_SUCCESS);
  EXPECT_EQ(Contents, (Bytes{7, 7}));
  EXPECT_EQ(ReadFile(Fs, u"\\..\\System\\v.bin", &Contents), EFI_NOT_FOUND) << "above the root";
  EXPECT_EQ(ReadFile(Fs, u"\\system\\v.bin", &Contents), EFI_NOT_FOUND) << "case-sensitive";

  // The path: the image file's with the mount's vendor node behind it.
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Fs, &gEfiDevicePathProtocolGuid, (VOID **)&Path), EFI_SUCCESS);
  // ImagePath without its 4-byte end node, then a 24-byte media vendor node, then the end node.
  // The vendor node is a 4-byte header, the 16-byte kQimVolumeGuid and four data bytes.
  Bytes Expected(ImagePath.begin(), ImagePath.end() - 4);
  Expected.insert(Expected.end(), {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 24, 0});
  Expected.insert(Expected.end(), (const uint8_t *)&kQimVolumeGuid,
                  (const uint8_t *)&kQimVolumeGuid + 16);
  Expected.insert(Expected.end(),
                  {1, 0, 0, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  ASSERT_EQ(GetDevicePathSize(Path), Expected.size());
  EXPECT_EQ(memcmp(Path, Expected.data(), Expected.size()), 0);

  // The identity the container asks for: the maker's file-system UUID only.
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Fs, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Volume),
            EFI_SUCCESS);
  EFI_FILE_PROTOCOL *Root = nullptr;
  ASSERT_EQ(Volume->OpenVolume(Volume, &Root), EFI_SUCCESS);
  EFI_GUID Uuid = {};
  UINTN Size = sizeof Uuid;
  EXPECT_EQ(Root->GetInfo(Root, &gFileSystemUuidInfoGuid, &Size, &Uuid), EFI_SUCCESS);
  EXPECT_EQ(memcmp(&Uuid, &kUuid, sizeof Uuid), 0);
  VOLUME_UUID_INFO Info;
  Size = sizeof Info;
  EXPECT_EQ(Root->GetInfo(Root, &gVolumeUuidInfoGuid, &Size, &Info), EFI_UNSUPPORTED);
  Root->Close(Root);
  // ReadFile and the Close above leave no file open on the mounted volume.
  EXPECT_EQ(RecoveryStandIns().Korva.Mounts[0]->Volume->OpenFiles(), 0u);
}

// Each case sets up one failure. Fs starts as 1 to show MountImage writes null on failure. No new
// file system handle appears, no mount is recorded, and the host folder has no file left open. The
// cases build on each other: the knob's case runs with the image already removed and still gets
// EFI_NO_MEDIA.
TEST_F(DiskImageTest, NothingIsMountedFromWhatIsNoContainer) {
  size_t Before = FileSystems();
  struct Case {
    const char *Name;
    std::function<void()> Set;
    EFI_STATUS Status;
  };
  Bytes Good = Container(0, {{u"\\f", {1}, 1}});
  Bytes Truncated(Good.begin(), Good.end() - 1);
  const Case Cases[] = {
      {"a truncated container", [&] { PutImage(Truncated); }, EFI_VOLUME_CORRUPTED},
      {"no image file", [&] { std::filesystem::remove(Folder + "/image.qim"); }, EFI_NOT_FOUND},
      {"the knob's error", [&] { RecoveryStandIns().Korva.MountResult = EFI_NO_MEDIA; },
       EFI_NO_MEDIA},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    C.Set();
    EFI_HANDLE Fs = (EFI_HANDLE)1;
    EXPECT_EQ(Mount(&Fs), C.Status);
    EXPECT_EQ(Fs, nullptr);
    EXPECT_EQ(FileSystems(), Before);
    EXPECT_TRUE(RecoveryStandIns().Korva.Mounts.empty());
    EXPECT_EQ(Host->OpenFiles(), 0u);
  }
  // A path that leads through another node than file names.
  RecoveryStandIns().Korva.MountResult = EFI_SUCCESS;
  PutImage(Good);
  Bytes Odd(ImagePath.begin(), ImagePath.end() - 4);
  Odd.insert(Odd.end(), {MESSAGING_DEVICE_PATH, 11, 5, 0, 0, END_DEVICE_PATH_TYPE,
                         END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  EFI_HANDLE Fs = nullptr;
  EXPECT_EQ(
      RecoveryStandIns().Korva.DiskImage.MountImage((EFI_DEVICE_PATH_PROTOCOL *)Odd.data(), &Fs),
      EFI_UNSUPPORTED);
  EXPECT_EQ(Host->OpenFiles(), 0u);
}

TEST_F(DiskImageTest, TheBootPolicyOffersAMountsBootFilesInOrder) {
  // Boot orders 2, 0 and 1. \v has 0 and is not offered, so the options are \A\boot.efi then
  // \B\boot.efi, each appended to the mounted volume's path as one instance of a multi-instance
  // path.
  PutImage(
      Container(0, {{u"\\B\\boot.efi", {2}, 2}, {u"\\v", {0}, 0}, {u"\\A\\boot.efi", {1}, 1}}));
  EFI_HANDLE Fs = nullptr;
  ASSERT_EQ(Mount(&Fs), EFI_SUCCESS);
  KORVA_BOOT_POLICY_PROTOCOL &Policy = RecoveryStandIns().Korva.BootPolicy;
  EFI_DEVICE_PATH_PROTOCOL *Options = nullptr;
  ASSERT_EQ(Policy.GetBootOptions(Fs, 3, &Options), EFI_SUCCESS);
  const Bytes &Mounted = RecoveryStandIns().Korva.Mounts[0]->Volume->DevicePath();
  Bytes Expected = JoinDevicePathInstances({AppendFilePathNodes(Mounted, {u"\\A\\boot.efi"}),
                                            AppendFilePathNodes(Mounted, {u"\\B\\boot.efi"})});
  ASSERT_EQ(GetDevicePathSize(Options), Expected.size());
  EXPECT_EQ(memcmp(Options, Expected.data(), Expected.size()), 0);
  EXPECT_EQ(gBS->FreePool(Options), EFI_SUCCESS) << "pool the caller frees";

  // Not a mounted volume: none.
  EXPECT_EQ(Policy.GetBootOptions(Host->Handle(), 3, &Options), EFI_NOT_FOUND);
  // Scripted options come whatever the volume.
  RecoveryStandIns().Korva.ScriptedOptions =
      Bytes{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  ASSERT_EQ(Policy.GetBootOptions(Host->Handle(), 3, &Options), EFI_SUCCESS);
  EXPECT_TRUE(IsDevicePathEnd(Options));
  gBS->FreePool(Options);
  // Every GetBootOptions call is logged, the failing second one included.
  ASSERT_EQ(RecoveryStandIns().Korva.BootOptionsCalls.size(), 3u);
  EXPECT_EQ(RecoveryStandIns().Korva.BootOptionsCalls[1].Status, EFI_NOT_FOUND);
}

// The volume identities of the file-system stand-ins: each information
// type as set, the partition record on the handle.
TEST_F(DiskImageTest, VolumesIdentifyThemselvesAsSetUp) {
  // The in-memory volume gets a volume UUID and an APM partition record. The host folder gets a
  // file-system UUID and a GPT partition record. Each GetInfo answers only the information type
  // that was set.
  VolumeIdentity Id;
  Id.VolumeUuid = kUuid;
  Id.Partition = ApmPartition("Korva_Recovery");
  MemoryFileSystem Memory({{u"\\f", {1}}}, VendorDevicePath({1, 2, 3, {4}}), Id);
  ASSERT_EQ(Memory.Install(gBS), EFI_SUCCESS);
  HostFileSystem Disk(Folder, VendorDevicePath({5, 6, 7, {8}}));
  VolumeIdentity DiskId;
  DiskId.FileSystemUuid = kUuid;
  DiskId.Partition = GptPartition(kUuid, kQimVolumeGuid);
  Disk.SetIdentity(DiskId);
  ASSERT_EQ(Disk.Install(gBS), EFI_SUCCESS);

  for (EFI_HANDLE Handle : {Memory.Handle(), Disk.Handle()}) {
    bool IsMemory = Handle == Memory.Handle();
    SCOPED_TRACE(IsMemory ? "in memory" : "host folder");
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume = nullptr;
    ASSERT_EQ(gBS->HandleProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Volume),
              EFI_SUCCESS);
    EFI_FILE_PROTOCOL *Root = nullptr;
    ASSERT_EQ(Volume->OpenVolume(Volume, &Root), EFI_SUCCESS);
    UINT8 Info[24];
    // 23 is one byte short of the 24 the in-memory volume needs. That call returns
    // EFI_BUFFER_TOO_SMALL and sets Size to 24, and the retry succeeds with the UUID at offset 4.
    UINTN Size = 23;
    EFI_STATUS VolumeAnswer = Root->GetInfo(Root, &gVolumeUuidInfoGuid, &Size, Info);
    if (IsMemory) {
      EXPECT_EQ(VolumeAnswer, EFI_BUFFER_TOO_SMALL);
      EXPECT_EQ(Size, 24u);
      EXPECT_EQ(Root->GetInfo(Root, &gVolumeUuidInfoGuid, &Size, Info), EFI_SUCCESS);
      EXPECT_EQ(memcmp(Info + 4, &kUuid, 16), 0);
    } else {
      EXPECT_EQ(VolumeAnswer, EFI_UNSUPPORTED);
    }
    EFI_GUID Uuid;
    Size = sizeof Uuid;
    EXPECT_EQ(Root->GetInfo(Root, &gFileSystemUuidInfoGuid, &Size, &Uuid),
              IsMemory ? EFI_UNSUPPORTED : EFI_SUCCESS);
    Root->Close(Root);
    VOLUME_PARTITION_INFO *Partition = nullptr;
    ASSERT_EQ(gBS->HandleProtocol(Handle, &gVolumePartitionInfoProtocolGuid, (VOID **)&Partition),
              EFI_SUCCESS);
    const UINT8 *Bytes = (const UINT8 *)Partition;
    if (IsMemory) {
      EXPECT_EQ(Bytes[0x28], 0x20);
      EXPECT_STREQ((const char *)Bytes + 0x80, "Korva_Recovery");
    } else {
      EXPECT_EQ(Bytes[0x28], 0x02);
      EXPECT_EQ(memcmp(Bytes + 0x18, &kUuid, 16), 0);
      EXPECT_EQ(memcmp(Bytes + 0x80, &kQimVolumeGuid, 16), 0);
    }
  }
  // After both are uninstalled, LocateProtocol finds no partition info on any handle, the
  // fixture's Host included.
  EXPECT_EQ(Memory.Uninstall(), EFI_SUCCESS);
  EXPECT_EQ(Disk.Uninstall(), EFI_SUCCESS);
  VOID *Interface;
  EXPECT_NE(gBS->LocateProtocol(&gVolumePartitionInfoProtocolGuid, nullptr, &Interface),
            EFI_SUCCESS);
}

} // namespace
} // namespace emu::standins
