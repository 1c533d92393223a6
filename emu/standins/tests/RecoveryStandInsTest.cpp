// The recovery stand-ins on the real core's boot services: the chunk-list
// parser's refusals, RAM disks (Block I/O bounds, uneven entries, nothing
// left after Destroy), the file system a format lays on a disk, and the
// managers' refusals of assets they do not hold.
#include <cstring>
#include <filesystem>

#include "core/tests/CoreTestFixture.h"
#include "emu/standins/RecoveryStandIns.h"
#include "emu/standins/StandIns.h"
#include "lib/support/DevicePath.h"
#include "lib/support/SystemTable.h"
#include "tools/common/ChunkListCodec.h"
#include "uefi/Guids.h"

namespace emu::standins {
namespace {

using host::BuildChunkList;
using host::ChunkDigest;
using host::kChunkDigestSize;
using host::ParseChunkList;
using host::ParsedChunkList;
using host::Sha256;
using Bytes = std::vector<uint8_t>;

// The bytes are deterministic and shift every 512 bytes. Byte 0 is 0, but byte 512 is 512*13 + 1,
// which truncates to 1. So data landing in the wrong block fails to compare.
Bytes Image(size_t Size) {
  Bytes B(Size);
  for (size_t I = 0; I < Size; ++I)
    B[I] = (uint8_t)(I * 13 + (I >> 9));
  return B;
}

// Writes V in host byte order at offset At. The caller keeps At+8 within B.
void Put64(Bytes &B, size_t At, uint64_t V) {
  memcpy(B.data() + At, &V, 8);
}
void Put32(Bytes &B, size_t At, uint32_t V) {
  memcpy(B.data() + At, &V, 4);
}
// The list's own digest made right again after an edit.
void Reseal(Bytes &B) {
  // Offset 0x1C holds the offset of the list digest. If that offset leaves room for a whole
  // digest, Reseal writes SHA-256 of every byte before it there. Otherwise the list is left as it
  // is, so a case that moves the digest out of range must fail on that field alone.
  uint64_t At;
  memcpy(&At, B.data() + 0x1C, 8);
  if (At <= B.size() && B.size() - At >= kChunkDigestSize) {
    ChunkDigest D = Sha256(B.data(), At);
    memcpy(B.data() + At, D.data(), D.size());
  }
}

TEST(ChunkListFormat, ParserRefusesEveryBrokenField) {
  // 10000 bytes in 4096-byte chunks is 4096 + 4096 + 1808, which gives 3 chunks.
  const Bytes Good = BuildChunkList(Image(10000), 4096); // 3 chunks
  struct Case {
    const char *Name;
    std::function<void(Bytes &)> Break;
    // Resealing by default means each case is refused for its broken field and not merely for a
    // stale list digest. The two digest cases turn it off, because resealing would make those
    // lists consistent again.
    bool Reseal = true;
  };
  // The cases pin the header layout: magic at 0, header size at 4, length at 8, chunk count at
  // 0x10, table offset at 0x14, digest offset at 0x1C and the first table entry at 0x24. A count
  // of 4 with only 3 chunks runs the table into the digest. A digest offset of B.size() - 33
  // leaves one byte more than a SHA-256 digest.
  const Case Cases[] = {
      {"magic", [](Bytes &B) { B[0] ^= 1; }},
      {"header size below the header", [](Bytes &B) { Put32(B, 4, 0x20); }},
      {"header size past the list", [](Bytes &B) { Put32(B, 4, (uint32_t)B.size() + 1); }},
      {"length past the buffer", [](Bytes &B) { Put64(B, 8, B.size() + 1); }},
      {"length below the header", [](Bytes &B) { Put64(B, 8, 0x23); }},
      {"table inside the header", [](Bytes &B) { Put64(B, 0x14, 0x20); }},
      {"table past the list", [](Bytes &B) { Put64(B, 0x14, 1ULL << 63); }},
      {"count past the list", [](Bytes &B) { Put32(B, 0x10, 0xFFFFFFFF); }},
      {"count into the digest", [](Bytes &B) { Put32(B, 0x10, 4); }},
      {"digest not at the end", [](Bytes &B) { Put64(B, 0x1C, B.size() - 33); }},
      {"an empty chunk", [](Bytes &B) { Put32(B, 0x24, 0); }},
      {"a chunk digest changed", [](Bytes &B) { B[0x24 + 4] ^= 1; }, false},
      {"the list digest changed", [](Bytes &B) { B.back() ^= 1; }, false},
  };
  ParsedChunkList Parsed;
  std::string Why;
  ASSERT_TRUE(ParseChunkList(Good.data(), Good.size(), &Parsed, &Why)) << Why;
  EXPECT_EQ(Parsed.ImageSize, 10000u);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each case breaks a fresh copy, so only one field is wrong at a time.
    Bytes B = Good;
    C.Break(B);
    if (C.Reseal)
      Reseal(B);
    EXPECT_FALSE(ParseChunkList(B.data(), B.size(), &Parsed, &Why));
  }
  // A buffer longer than the list is fine; a shorter one is not.
  Bytes Longer = Good;
  // Bytes past the length stored at offset 8 are ignored: that field, not the buffer size, ends
  // the list.
  Longer.resize(Good.size() + 100, 0xCC);
  EXPECT_TRUE(ParseChunkList(Longer.data(), Longer.size(), &Parsed, &Why)) << Why;
  // One byte short cuts off the end of the digest. 0x23 bytes stop one byte before the first table
  // entry.
  EXPECT_FALSE(ParseChunkList(Good.data(), Good.size() - 1, &Parsed, &Why));
  EXPECT_FALSE(ParseChunkList(Good.data(), 0x23, &Parsed, &Why));
}

class RecoveryStandInsTest : public coretest::CoreTest {
protected:
  void SetUp() override {
    // 64 << 20 bytes is 64 MiB, set before the core starts.
    Board.RamSize = 64ULL << 20;
    StartCore(STARTUP_STEP_ARCH_WATCH);
    ASSERT_EQ(InstallRecoveryStandIns(gImageHandle, gST), EFI_SUCCESS);
  }
  // S() returns the one shared state, so tests reach its protocols and records directly rather
  // than through boot services.
  RecoveryStandInState &S() { return RecoveryStandIns(); }
  RAM_DISK_PROTOCOL &Disks() { return S().RamDisks.Protocol; }
};

TEST_F(RecoveryStandInsTest, InstalledOnceEachOnAHandleOfItsOwn) {
  EXPECT_EQ(InstallRecoveryStandIns(gImageHandle, gST), EFI_ALREADY_STARTED);
  // The install is already done, yet the null table still gets EFI_INVALID_PARAMETER. So the
  // parameter check runs before the already-installed check.
  EXPECT_EQ(InstallRecoveryStandIns(gImageHandle, nullptr), EFI_INVALID_PARAMETER);
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &gRamFileSystemFormatProtocolGuid, nullptr, &Count,
                                    &Handles),
            EFI_SUCCESS);
  // Two handles carry the format protocol. The one found first carries a different Signature; the
  // other is the real formatter.
  ASSERT_EQ(Count, 2u);
  RAM_FILE_SYSTEM_FORMAT_PROTOCOL *First = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Handles[0], &gRamFileSystemFormatProtocolGuid, (VOID **)&First),
            EFI_SUCCESS);
  EXPECT_NE(First->Signature, RAM_FILE_SYSTEM_FORMAT_SIGNATURE) << "the decoy comes first";
  // LocateHandleBuffer returns pool memory that the caller frees.
  gBS->FreePool(Handles);
  KORVA_DISK_IMAGE_PROTOCOL *Mounter = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&gKorvaDiskImageProtocolGuid, nullptr, (VOID **)&Mounter),
            EFI_SUCCESS);
  EFI_HANDLE Fs = nullptr;
  EXPECT_EQ(Mounter->MountImage(nullptr, &Fs), EFI_INVALID_PARAMETER);
  KORVA_BOOT_POLICY_PROTOCOL *Policy = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&gKorvaBootPolicyProtocolGuid, nullptr, (VOID **)&Policy),
            EFI_SUCCESS);
  EXPECT_EQ(Policy->GetBootOptions(nullptr, 3, nullptr), EFI_INVALID_PARAMETER);
  // A reserved slot answers EFI_UNSUPPORTED when called.
  EXPECT_EQ(Policy->Reserved0[1](), EFI_UNSUPPORTED);
  IMAGE_PROBE_PROTOCOL *Hook = nullptr;
  EXPECT_EQ(gBS->LocateProtocol(&gImageProbeProtocolGuid, nullptr, (VOID **)&Hook), EFI_SUCCESS);
  // Compared by address: boot services hand out the very interface held in the state's Booter.
  EXPECT_EQ(Hook, &S().Booter.Protocol);
}

TEST_F(RecoveryStandInsTest, RamDiskBlockIoStaysInsideTheDisk) {
  // The last entry takes whatever the disk needs beyond the listed lengths. 8 blocks of 512 bytes
  // is 4096, so 4096 - 1000 - 777 = 2319 bytes go to entry 2.
  S().RamDisks.EntryLengths = {1000, 777}; // then the rest: uneven on purpose
  EFI_HANDLE Disk = nullptr;
  ASSERT_EQ(Disks().Create(8, 512, TRUE, FALSE, &Disk), EFI_SUCCESS);
  SCATTER_POOL *Pool = nullptr;
  ASSERT_EQ(Disks().GetScatterPool(Disk, &Pool), EFI_SUCCESS);
  ASSERT_EQ(Pool->EntryCount, 3u);
  EXPECT_EQ(Pool->Entries[0].Length, 1000u);
  EXPECT_EQ(Pool->Entries[1].Length, 777u);
  EXPECT_EQ(Pool->Entries[2].Length, 4096u - 1777u);
  EXPECT_EQ(Pool->TotalBytes, 4096u);

  EFI_BLOCK_IO_PROTOCOL *Io = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Disk, &gEfiBlockIoProtocolGuid, (VOID **)&Io), EFI_SUCCESS);
  EXPECT_EQ(Io->Media->BlockSize, 512u);
  // LastBlock is the index of the final block: 8 - 1 = 7.
  EXPECT_EQ(Io->Media->LastBlock, 7u);
  Bytes Data = Image(3 * 512);
  // Blocks 1 to 3 are disk bytes 512 to 2047. They start in entry 0 (bytes 0-999), cover all of
  // entry 1 (1000-1776) and end in entry 2.
  ASSERT_EQ(Io->WriteBlocks(Io, 1, 1, Data.size(), Data.data()), EFI_SUCCESS); // across entries
  Bytes Back(Data.size());
  ASSERT_EQ(Io->ReadBlocks(Io, 1, 1, Back.size(), Back.data()), EFI_SUCCESS);
  EXPECT_EQ(Back, Data);
  // Block 1 starts 512 bytes in: inside the first entry, its end in the second.
  EXPECT_EQ(memcmp((uint8_t *)Pool->Entries[1].Address, Data.data() + (1000 - 512), 777), 0);

  struct Case {
    const char *Name;
    UINT32 MediaId;
    EFI_LBA Lba;
    UINTN Size;
    EFI_STATUS Status;
  };
  // LBA 7 with 1024 bytes would end at block 9, past LastBlock 7. An LBA of ~0 overflows when its
  // end is computed and must still be refused. MediaId 2 is not the disk's 1. Reads and writes
  // share each check.
  const Case Cases[] = {
      {"not whole blocks", 1, 0, 100, EFI_BAD_BUFFER_SIZE},
      {"past the last block", 1, 8, 512, EFI_INVALID_PARAMETER},
      {"running past the end", 1, 7, 1024, EFI_INVALID_PARAMETER},
      {"wrapping", 1, ~0ULL, 1024, EFI_INVALID_PARAMETER},
      {"another medium", 2, 0, 512, EFI_MEDIA_CHANGED},
      {"the last block", 1, 7, 512, EFI_SUCCESS},
  };
  // 4096 bytes cover every case's Size, so a refusal cannot come from the buffer itself.
  Bytes Buffer(4096);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Io->ReadBlocks(Io, C.MediaId, C.Lba, C.Size, Buffer.data()), C.Status);
    EXPECT_EQ(Io->WriteBlocks(Io, C.MediaId, C.Lba, C.Size, Buffer.data()), C.Status);
  }
}

TEST_F(RecoveryStandInsTest, AfterDestroyNothingOfTheDiskIsLeft) {
  EFI_HANDLE Disk = nullptr;
  ASSERT_EQ(Disks().Create(16, 512, TRUE, TRUE, &Disk), EFI_SUCCESS);
  // For the default kind 0, Format needs the info; a null pointer is refused.
  ASSERT_EQ(S().FileSystems.Format.Format(Disk, nullptr), EFI_INVALID_PARAMETER) << "kind 0 info";
  RAM_DISK_FORMAT_INFO Info = {};
  Info.ImageSize = 1000;
  // sizeof of the literal counts the terminating NUL, so the name is copied with its terminator.
  memcpy(Info.ImageFileName, u"image.qim", sizeof(u"image.qim"));
  ASSERT_EQ(S().FileSystems.Format.Format(Disk, &Info), EFI_SUCCESS);
  // A formatted disk cannot be formatted again.
  EXPECT_EQ(S().FileSystems.Format.Format(Disk, &Info), EFI_ALREADY_STARTED);

  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Disk, &gEfiDevicePathProtocolGuid, (VOID **)&Path), EFI_SUCCESS);
  // The path is copied before Destroy so the probe below outlives the handle it came from.
  Bytes PathCopy((uint8_t *)Path, (uint8_t *)Path + GetDevicePathSize(Path));
  ASSERT_EQ(Disks().Destroy(Disk), EFI_SUCCESS);

  EFI_DEVICE_PATH_PROTOCOL *Remaining = (EFI_DEVICE_PATH_PROTOCOL *)PathCopy.data();
  EFI_HANDLE Found = nullptr;
  // No handle along the old path still carries the RAM disk protocol, nor the file system below,
  // so both were removed.
  EXPECT_EQ(gBS->LocateDevicePath(&gRamDiskProtocolGuid, &Remaining, &Found), EFI_NOT_FOUND);
  // LocateDevicePath advances Remaining, so it is reset before the second lookup.
  Remaining = (EFI_DEVICE_PATH_PROTOCOL *)PathCopy.data();
  EXPECT_EQ(gBS->LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &Remaining, &Found),
            EFI_NOT_FOUND);
  SCATTER_POOL *Pool = nullptr;
  // The manager no longer knows the handle: its pool and a second Destroy are both refused.
  EXPECT_EQ(Disks().GetScatterPool(Disk, &Pool), EFI_NOT_FOUND);
  EXPECT_EQ(Disks().Destroy(Disk), EFI_NOT_FOUND);
  EXPECT_TRUE(S().RamDisks.Disks.empty());
}

// Kind 1: Format lays the last block out; the file's name and size are
// read from it at each open, as the driver wrote them.
TEST_F(RecoveryStandInsTest, ALastBlockFileSystemReadsWhatTheBlockSays) {
  S().FileSystems.Kind = S().FileSystems.Format.Kind = RAM_FILE_SYSTEM_KIND_LAST_BLOCK;
  EFI_HANDLE Disk = nullptr;
  ASSERT_EQ(Disks().Create(12, 512, TRUE, TRUE, &Disk), EFI_SUCCESS);
  // With the last-block kind, Format accepts null info, unlike kind 0.
  ASSERT_EQ(S().FileSystems.Format.Format(Disk, nullptr), EFI_SUCCESS);
  EFI_BLOCK_IO_PROTOCOL *Io = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Disk, &gEfiBlockIoProtocolGuid, (VOID **)&Io), EFI_SUCCESS);
  Bytes Last(512);
  // Block 11 is the last of 12.
  ASSERT_EQ(Io->ReadBlocks(Io, 1, 11, 512, Last.data()), EFI_SUCCESS);
  EXPECT_EQ(Last, RamFsLastBlockLayout(512));

  Bytes Content = Image(2000);
  // Blocks 0 to 3 get Image(2048). Image is deterministic, so its first 2000 bytes equal Content,
  // and the 48 bytes past the file size are never read as file data.
  ASSERT_EQ(Io->WriteBlocks(Io, 1, 0, 2048, Image(2048).data()), EFI_SUCCESS);
  RAM_DISK_LAST_BLOCK *Fields = (RAM_DISK_LAST_BLOCK *)Last.data();
  Fields->ImageSize = 2000;
  memcpy(Fields->ImageFileName, u"QIM_x.qim", sizeof(u"QIM_x.qim"));
  // The edited layout goes back through Block I/O, the way a driver would write it. The next open
  // reads name and size from here.
  ASSERT_EQ(Io->WriteBlocks(Io, 1, 11, 512, Last.data()), EFI_SUCCESS);

  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Disk, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Fs),
            EFI_SUCCESS);
  EFI_FILE_PROTOCOL *Root = nullptr, *File = nullptr;
  ASSERT_EQ(Fs->OpenVolume(Fs, &Root), EFI_SUCCESS);
  // The file is read-only, so opening it for writing is refused.
  EXPECT_EQ(Root->Open(Root, &File, u"QIM_x.qim", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0),
            EFI_WRITE_PROTECTED);
  EXPECT_EQ(Root->Open(Root, &File, u"other.qim", EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
  // The leading backslash names the same file from the root. OpenFiles counts both the root and
  // the file.
  ASSERT_EQ(Root->Open(Root, &File, u"\\QIM_x.qim", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  EXPECT_EQ(S().FileSystems.OpenFiles, 2u);

  UINTN Size = 10;
  Bytes InfoBuffer(200);
  EXPECT_EQ(File->GetInfo(File, &gEfiFileInfoGuid, &Size, InfoBuffer.data()), EFI_BUFFER_TOO_SMALL);
  // The needed size is the fixed info header plus the name and its terminator, so the 10-byte
  // first try fails.
  EXPECT_EQ(Size, SIZE_OF_EFI_FILE_INFO + sizeof(u"QIM_x.qim"));
  ASSERT_EQ(File->GetInfo(File, &gEfiFileInfoGuid, &Size, InfoBuffer.data()), EFI_SUCCESS);
  EXPECT_EQ(((EFI_FILE_INFO *)InfoBuffer.data())->FileSize, 2000u);

  Bytes Read(4096);
  Size = Read.size();
  ASSERT_EQ(File->Read(File, &Size, Read.data()), EFI_SUCCESS);
  ASSERT_EQ(Size, 2000u);
  EXPECT_TRUE(std::equal(Content.begin(), Content.end(), Read.begin()));
  Size = Read.size();
  // At end of file, Read succeeds and returns zero bytes.
  EXPECT_EQ(File->Read(File, &Size, Read.data()), EFI_SUCCESS);
  EXPECT_EQ(Size, 0u);
  EXPECT_EQ(File->Close(File), EFI_SUCCESS);
  EXPECT_EQ(Root->Close(Root), EFI_SUCCESS);
  EXPECT_EQ(S().FileSystems.OpenFiles, 0u);
  // The format above had null info, and the last record shows it.
  EXPECT_EQ(S().FileSystems.Formats.back().WithInfo, false);
}

TEST_F(RecoveryStandInsTest, ManagersRefuseAssetsTheyDoNotHold) {
  // Untagged shares Held's first field but lacks ASSET_ID_TAG. Other has the tag but a different
  // value.
  ASSET_ID Held = {0x1111, ASSET_ID_TAG}, Other = {0x2222, ASSET_ID_TAG}, Untagged = {0x1111, 0};
  EFI_HANDLE Disk = nullptr;
  ASSERT_EQ(Disks().Create(8, 512, TRUE, TRUE, &Disk), EFI_SUCCESS);
  SCATTER_POOL *Pool = nullptr;
  ASSERT_EQ(Disks().GetScatterPool(Disk, &Pool), EFI_SUCCESS);
  // 4096 bytes in 1024-byte chunks is 4 chunks.
  Bytes List = BuildChunkList(Image(4096), 1024);

  CACHE_MANAGER_PROTOCOL &Cache = S().Cache.Protocol;
  EXPECT_EQ(Cache.Initialize(&Held, Pool), EFI_SUCCESS);
  EXPECT_EQ(Cache.Initialize(&Held, Pool), EFI_ALREADY_STARTED);
  EXPECT_EQ(Cache.Destroy(&Other), EFI_NOT_FOUND);
  // Matching is on the whole id, so Untagged does not find Held even while Held is held.
  EXPECT_EQ(Cache.Destroy(&Untagged), EFI_NOT_FOUND);
  EXPECT_EQ(Cache.Destroy(&Held), EFI_SUCCESS);
  EXPECT_EQ(Cache.Destroy(&Held), EFI_NOT_FOUND);

  CHUNK_MANAGER_PROTOCOL &Chunks = S().Chunks.Protocol;
  EXPECT_EQ(Chunks.Initialize(&Untagged, List.data(), Pool), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Chunks.Initialize(&Held, List.data(), Pool), EFI_SUCCESS);
  EXPECT_EQ(Chunks.Initialize(&Held, List.data(), Pool), EFI_ALREADY_STARTED);
  CHUNK_VERIFY_STATUS Status;
  EXPECT_EQ(Chunks.GetStatus(&Other, &Status), EFI_NOT_FOUND);
  EXPECT_EQ(Chunks.Invalidate(&Other), EFI_NOT_FOUND);
  EXPECT_EQ(Chunks.Destroy(&Other), EFI_NOT_FOUND);
  // The disk still reads zeros: every chunk fails, the first one stops it.
  ASSERT_EQ(Chunks.GetStatus(&Held, &Status), EFI_SUCCESS);
  // The disk was never written. The first chunk fails its check and stops the run: 1 processed,
  // none verified.
  EXPECT_EQ(Status.ProcessedCount, 1u);
  EXPECT_EQ(Status.VerifiedCount, 0u);
  EXPECT_EQ(Status.InProgress, 0u);
  EXPECT_EQ(Chunks.Destroy(&Held), EFI_SUCCESS);
  EXPECT_EQ(Chunks.Reserved2[0](), EFI_UNSUPPORTED);

  std::vector<std::string> Members;
  for (const RecoveryCall &C : S().Calls)
    if (C.Status != EFI_SUCCESS)
      Members.push_back(C.Member);
  // The tally is 4 cache refusals (repeat start, Other, Untagged, Held destroyed twice) plus 5
  // chunk refusals (untagged start, repeat start, and GetStatus, Invalidate and Destroy for
  // Other).
  EXPECT_EQ(Members.size(), 9u) << "every refusal is recorded";
  EXPECT_EQ(S().Faults.size(), 8u) << "each but the untagged start is a fault";
}

// The members are handed a list without its length: the list's header
// names it, and the firmware memory it was handed in bounds it. A header
// that claims more is refused, and noted, before the list is read that
// far.
TEST_F(RecoveryStandInsTest, AListIsReadOnlyAsFarAsItWasHanded) {
  Bytes List = BuildChunkList(Image(4096), 1024);
  UINT8 *Handed = nullptr;
  ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, List.size(), (VOID **)&Handed), EFI_SUCCESS);
  memcpy(Handed, List.data(), List.size());
  CHUNK_MANAGER_PROTOCOL &Chunks = S().Chunks.Protocol;
  EXPECT_EQ(Chunks.VerifyChunkList(Handed), EFI_SUCCESS);
  // A list that stays within its allocation records no fault.
  EXPECT_EQ(S().Faults, std::vector<std::string>{});

  // Offset 8 is the length field. 4 << 20 = 4194304 is far past the List.size() bytes allocated.
  uint64_t Claimed = 4ULL << 20;
  memcpy(Handed + 8, &Claimed, sizeof Claimed);
  EXPECT_EQ(Chunks.VerifyChunkList(Handed), EFI_VOLUME_CORRUPTED);
  UINT64 Size = 0;
  EXPECT_EQ(Chunks.GetImageSize(Handed, &Size), EFI_VOLUME_CORRUPTED);
  // VerifyChunkList and GetImageSize each refuse and each add one fault.
  ASSERT_EQ(S().Faults.size(), 2u);
  EXPECT_NE(S().Faults[0].find("ChunkManager.VerifyChunkList: the list's length 4194304 runs past"),
            std::string::npos)
      << S().Faults[0];
  gBS->FreePool(Handed);
}

// A board folder that is no folder is reported; the components are there
// all the same.
class RecoveryFolderTest : public coretest::CoreTest {};

TEST_F(RecoveryFolderTest, AFolderThatIsNoFolderIsReported) {
  StartCore(STARTUP_STEP_ARCH_WATCH);
  emu::Board B;
  B.RecoveryFolder = (std::filesystem::temp_directory_path() / "no-such-recovery-folder").string();
  ConfigureRecoveryStandIns(B);
  // The missing folder gives EFI_NOT_FOUND and no recovery volume, yet the chunk manager is still
  // installed.
  EXPECT_EQ(InstallRecoveryStandIns(gImageHandle, gST), EFI_NOT_FOUND);
  EXPECT_EQ(RecoveryStandIns().RecoveryVolume, nullptr);
  VOID *Interface = nullptr;
  EXPECT_EQ(gBS->LocateProtocol(&gChunkManagerProtocolGuid, nullptr, &Interface), EFI_SUCCESS);
}

} // namespace
} // namespace emu::standins
