// The platform-data stand-in through the real core: blobs by key, copied
// only when they fit, and the board file's blobs.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/tests/CoreTestFixture.h"
#include "emu/standins/PlatformDataStandIn.h"
#include "emu/standins/PlatformPolicyStandIns.h"
#include "lib/support/SystemTable.h"
#include "tests/support/TempFolder.h"

namespace emu::standins {
namespace {

class PlatformDataTest : public coretest::CoreTest {
protected:
  void SetUp() override {
    StartCore(STARTUP_STEP_ARCH_WATCH);
    ASSERT_EQ(InstallPlatformDataStandIn(gImageHandle, gST), EFI_SUCCESS);
    ASSERT_EQ(gBS->LocateProtocol(&gPlatformDataProtocolGuid, nullptr, (VOID **)&Data),
              EFI_SUCCESS);
  }
  PLATFORM_DATA_PROTOCOL *Data = nullptr;
};

TEST_F(PlatformDataTest, ABlobIsCopiedOnlyIntoABufferItFits) {
  const std::vector<uint8_t> Blob = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  // The store is seeded directly with a 13-byte blob under one key, so the cases below can probe
  // buffers of 12, 13 and 40 bytes around that length.
  PlatformDataStore().Blobs[gDisplayRootPortsKeyGuid] = Blob;
  struct Case {
    const char *Name;
    const EFI_GUID *Key;
    UINTN Accepts;
    EFI_STATUS Status;
    UINTN Size; // on return
    bool Copied;
  };
  // Traced: with 12 bytes accepted the blob does not fit, so the status is EFI_BUFFER_TOO_SMALL
  // and Size becomes 13 with nothing copied. With 40, the 13 bytes are copied and Size shrinks to
  // 13. For the absent key, Size stays at 40.
  const Case Cases[] = {
      {"shorter buffer", &gDisplayRootPortsKeyGuid, 12, EFI_BUFFER_TOO_SMALL, 13, false},
      {"equal", &gDisplayRootPortsKeyGuid, 13, EFI_SUCCESS, 13, true},
      {"longer", &gDisplayRootPortsKeyGuid, 40, EFI_SUCCESS, 13, true},
      {"absent", &gDisplayRootPortKeyGuid, 40, EFI_NOT_FOUND, 40, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The 0xEE fill exposes any byte written past the blob's length, or written at all when the
    // call is refused.
    std::vector<uint8_t> Buffer(64, 0xEE);
    UINTN Size = C.Accepts;
    EXPECT_EQ(Data->GetData(Data, C.Key, Buffer.data(), &Size), C.Status);
    EXPECT_EQ(Size, C.Size);
    for (size_t I = 0; I < Buffer.size(); ++I) {
      // Only the first 13 bytes may differ from the fill, and only in cases that expect a copy.
      uint8_t Want = C.Copied && I < Blob.size() ? Blob[I] : 0xEE;
      ASSERT_EQ(Buffer[I], Want) << "byte " << I;
    }
    // Each call is logged. The last entry must carry both the size passed in and the size handed
    // back, whatever the status.
    const PlatformDataCall &Logged = PlatformDataStore().Calls.back();
    EXPECT_TRUE(Logged.GetData);
    EXPECT_EQ(Logged.SizeIn, C.Accepts);
    EXPECT_EQ(Logged.SizeOut, C.Size);
    EXPECT_EQ(Logged.Status, C.Status);
  }

  // Any starting value works here, because a successful GetSize overwrites it with the blob's
  // length.
  UINTN Size = 385; // a caller's buffer size, replaced by the length
  EXPECT_EQ(Data->GetSize(Data, &gDisplayRootPortsKeyGuid, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 13u);
  EXPECT_EQ(Data->GetSize(Data, &gPcieTopologyKeyGuid, &Size), EFI_NOT_FOUND);
  EXPECT_EQ(Data->GetSize(Data, nullptr, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Data->GetSize(Data, &gPcieTopologyKeyGuid, nullptr), EFI_INVALID_PARAMETER);
  // A null buffer is refused whatever Size holds.
  EXPECT_EQ(Data->GetData(Data, &gDisplayRootPortsKeyGuid, nullptr, &Size), EFI_INVALID_PARAMETER);
  // The protocol is already installed from SetUp, so a second install reports EFI_ALREADY_STARTED.
  EXPECT_EQ(InstallPlatformDataStandIn(gImageHandle, gST), EFI_ALREADY_STARTED);
}

TEST_F(PlatformDataTest, TheBoardFileNamesBlobsByKeyNameOrGuid) {
  fwtest::TempFolder Scratch("platform-data");
  std::filesystem::path Dir = Scratch.Folder();
  // The two files hold the expected blobs, 8 and 2 bytes long, both within the 16-byte buffer used
  // below.
  std::ofstream(Dir / "topology.bin", std::ios::binary) << "topology";
  std::ofstream(Dir / "ports.bin", std::ios::binary) << "ab";
  // One line names its key by name and the other by GUID, followed by a # remark. The GUID line is
  // read back below through gSataPortListKeyGuid.
  std::ofstream(Dir / "board.txt")
      << "PlatformData = PcieTopology topology.bin\n"
         "PlatformData = 4E6C7E95-8DE2-437F-A773-C584A06661F8 ports.bin  # SATA ports\n";
  emu::Board B;
  std::string Error;
  ASSERT_TRUE(LoadBoardFile((Dir / "board.txt").string(), &B, &Error)) << Error;
  ASSERT_TRUE(ConfigurePlatformData(B, &Error)) << Error;
  char Buffer[16] = {};
  // Size goes in as 16 and comes back as the blob length, so std::string(Buffer, Size) compares
  // only the copied bytes. It is reset before the second call because the first call shrank it to
  // 8.
  UINTN Size = sizeof Buffer;
  ASSERT_EQ(Data->GetData(Data, &gPcieTopologyKeyGuid, Buffer, &Size), EFI_SUCCESS);
  EXPECT_EQ(std::string(Buffer, Size), "topology");
  Size = sizeof Buffer;
  ASSERT_EQ(Data->GetData(Data, &gSataPortListKeyGuid, Buffer, &Size), EFI_SUCCESS);
  EXPECT_EQ(std::string(Buffer, Size), "ab");

  // Beside them the board's own patch list, display root ports and write
  // list, which files would replace.
  EXPECT_EQ(PlatformDataStore().Blobs.size(), 5u);
  // The patch-list default is computed from the board by DefaultPciPatchList, so the test compares
  // against that result rather than against fixed bytes.
  EXPECT_EQ(PlatformDataStore().Blobs[gPciConfigPatchListKeyGuid], DefaultPciPatchList(B));
  EXPECT_EQ(PlatformDataStore().Blobs[gDisplayRootPortsKeyGuid],
            (std::vector<uint8_t>{1, 0, 1, 0}));

  // A file that is not there: the board cannot be built, and the blobs stay.
  B.PlatformData.push_back({gPciConfigPatchListKeyGuid, (Dir / "missing.bin").string()});
  EXPECT_FALSE(ConfigurePlatformData(B, &Error));
  // The error text must name the file that could not be read.
  EXPECT_NE(Error.find("missing.bin"), std::string::npos);
  // The count is still 5, which shows that a failed configure writes none of its blobs.
  EXPECT_EQ(PlatformDataStore().Blobs.size(), 5u);
}

} // namespace
} // namespace emu::standins
