// The trusted-volume list and the trusted-source test: recorded buffers by
// range and by path, the firmware-volume HOBs of the long form (base and
// alternate base), the capsule of a recovery boot, and the end of all
// trust once an unverified image was loaded.
#include <gtest/gtest.h>

#include <cstring>

#include "core/DxeMain.h"
#include "core/Handle.h"
#include "core/TrustedVolumes.h"
#include "core/tests/CoreTestFixture.h"
#include "core/tests/HandleTestSupport.h"

namespace {

using handletest::DevicePathBuilder;

constexpr uint64_t kFlashVolume = 0xFF800000, kFlashLength = 0x100000;
constexpr uint64_t kSecondVolume = 0xFF000000, kSecondLength = 0x80000;
constexpr uint64_t kAlternate = 0x60000000;
constexpr uint64_t kExtracted = 0xFE000000; // a type-9 volume: never a trusted range
constexpr uint64_t kCapsule = 0x70000000, kCapsuleLength = 0x2000;
constexpr uint32_t kMemoryMappedIo = 11;

const EFI_GUID kVolumeA = {0xA0A0A0A0, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
const EFI_GUID kVolumeB = {0xB0B0B0B0, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

std::vector<uint8_t> VolumePath(const EFI_GUID &Name, bool WithFile = false) {
  DevicePathBuilder B;
  B.Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, sizeof(MEDIA_FW_VOL_DEVICE_PATH));
  std::vector<uint8_t> Path = B.Bytes();
  std::memcpy(Path.data() + 4, &Name, sizeof(Name));
  if (WithFile) {
    uint8_t Node[20] = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, 20};
    Path.insert(Path.end() - END_DEVICE_PATH_LENGTH, Node, Node + sizeof(Node));
  }
  return Path;
}

std::vector<uint8_t> MemoryMappedPath(uint64_t Start, uint64_t End, uint32_t Type) {
  std::vector<uint8_t> Path(sizeof(MEMMAP_DEVICE_PATH) + END_DEVICE_PATH_LENGTH, 0);
  MEMMAP_DEVICE_PATH Node = {
      {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, {sizeof(Node), 0}}, Type, Start, End};
  std::memcpy(Path.data(), &Node, sizeof(Node));
  Path[sizeof(Node)] = END_DEVICE_PATH_TYPE;
  Path[sizeof(Node) + 1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  Path[sizeof(Node) + 2] = END_DEVICE_PATH_LENGTH;
  return Path;
}

class TrustedVolumesTest : public coretest::CoreTest {
protected:
  void Start(uint32_t BootMode = 0) {
    Board.ExtraHobs = [BootMode](emu::HobBuilder &B) {
      B.Phit()->BootMode = BootMode;
      B.AddFirmwareVolume(kFlashVolume, kFlashLength)->AlternateAddress = kAlternate;
      B.AddFirmwareVolume(kSecondVolume, kSecondLength);
      auto *Extracted =
          (EFI_HOB_FIRMWARE_VOLUME2 *)B.Add(EFI_HOB_TYPE_FV2, sizeof(EFI_HOB_FIRMWARE_VOLUME2));
      Extracted->BaseAddress = kExtracted;
      Extracted->Length = 0x10000;
      auto *Capsule =
          (EFI_HOB_UEFI_CAPSULE *)B.Add(EFI_HOB_TYPE_UEFI_CAPSULE, sizeof(EFI_HOB_UEFI_CAPSULE));
      Capsule->BaseAddress = kCapsule;
      Capsule->Length = kCapsuleLength;
    };
    StartCore(STARTUP_STEP_EVENT_SERVICES);
  }

  // A device whose path is Path (kept alive by the test).
  EFI_HANDLE Device(std::vector<uint8_t> &Path) {
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(InstallProtocolInterface(&Handle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                       Path.data()),
              EFI_SUCCESS);
    return Handle;
  }
};

TEST_F(TrustedVolumesTest, RecordedBuffersByRangeAndByPath) {
  Start();
  std::vector<uint8_t> A = VolumePath(kVolumeA), B = VolumePath(kVolumeB);
  // Nothing recorded: every buffer counts as recorded.
  EXPECT_TRUE(IsRecordedFvBuffer(0x1000, 0x1FFF, nullptr));
  EXPECT_TRUE(IsRecordedFvBuffer(0, 0, (EFI_DEVICE_PATH_PROTOCOL *)B.data()));

  ASSERT_EQ(AppendTrustedFvBuffer(0x1000, 0x1000, (EFI_DEVICE_PATH_PROTOCOL *)A.data()),
            EFI_SUCCESS);
  A[4] ^= 0xFF; // the list keeps a copy
  A[4] ^= 0xFF;
  EXPECT_TRUE(IsRecordedFvBuffer(0x1000, 0x1FFF, nullptr));
  EXPECT_TRUE(IsRecordedFvBuffer(0x1800, 0x2000, nullptr));
  EXPECT_FALSE(IsRecordedFvBuffer(0x1800, 0x2001, nullptr));
  EXPECT_FALSE(IsRecordedFvBuffer(0xFFF, 0x1800, nullptr));
  EXPECT_TRUE(IsRecordedFvBuffer(0, 0, (EFI_DEVICE_PATH_PROTOCOL *)A.data()));
  std::vector<uint8_t> Longer = VolumePath(kVolumeA, true);
  EXPECT_FALSE(IsRecordedFvBuffer(0, 0, (EFI_DEVICE_PATH_PROTOCOL *)Longer.data()));
  EXPECT_FALSE(IsRecordedFvBuffer(0, 0, (EFI_DEVICE_PATH_PROTOCOL *)B.data()));
  // The record's own copy, by its pointer.
  const TrustedFvBuffer *R =
      CR(GetFirstNode(&gTrustedFvBufferList), TrustedFvBuffer, Link, TRUSTED_FV_BUFFER_SIGNATURE);
  EXPECT_TRUE(IsRecordedFvBuffer(0, 0, R->DevicePath));
  // A path shorter than the record's is never read past its end (the end
  // node alone, in a buffer of exactly its size).
  std::vector<uint8_t> EndOnly = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  EXPECT_FALSE(IsRecordedFvBuffer(0, 0, (EFI_DEVICE_PATH_PROTOCOL *)EndOnly.data()));

  // A malformed path is refused; a record without a path stands for all.
  std::vector<uint8_t> Malformed = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, 2, 0};
  EXPECT_EQ(AppendTrustedFvBuffer(0x5000, 0x1000, (EFI_DEVICE_PATH_PROTOCOL *)Malformed.data()),
            EFI_INVALID_PARAMETER);
  EXPECT_FALSE(IsRecordedFvBuffer(0, 0, (EFI_DEVICE_PATH_PROTOCOL *)B.data()));
  ASSERT_EQ(AppendTrustedFvBuffer(0x5000, 0x1000, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(IsRecordedFvBuffer(0, 0, (EFI_DEVICE_PATH_PROTOCOL *)B.data()));
}

TEST_F(TrustedVolumesTest, FirmwareVolumeSources) {
  Start();
  std::vector<uint8_t> A = VolumePath(kVolumeA), B = VolumePath(kVolumeB);
  std::vector<uint8_t> Vendor = DevicePathBuilder().Controller(7).Bytes();
  EFI_HANDLE OnA = Device(A), OnB = Device(B), Other = Device(Vendor);
  EXPECT_FALSE(IsTrustedImageSource(nullptr));
  EXPECT_FALSE(IsTrustedImageSource(Other));
  // Every volume while nothing is recorded.
  EXPECT_TRUE(IsTrustedImageSource(OnB));
  std::vector<uint8_t> Recorded = VolumePath(kVolumeA);
  ASSERT_EQ(AppendTrustedFvBuffer(kFlashVolume, kFlashLength,
                                  (EFI_DEVICE_PATH_PROTOCOL *)Recorded.data()),
            EFI_SUCCESS);
  EXPECT_TRUE(IsTrustedImageSource(OnA));
  EXPECT_FALSE(IsTrustedImageSource(OnB));
  gUnverifiedImageLoaded = TRUE;
  EXPECT_FALSE(IsTrustedImageSource(OnA));
}

// Memory-mapped sources in flash: inside a volume the earlier phase
// handed over (72-byte type-5 HOBs), at its base or at the first HOB's
// alternate base; a type-9 volume is no such range.
TEST_F(TrustedVolumesTest, MemoryMappedSources) {
  Start();
  struct Case {
    const char *Name;
    uint64_t Start, End;
    uint32_t Type;
    bool Trusted;
  };
  const Case Cases[] = {
      {"inside the first volume", kFlashVolume + 0x100, kFlashVolume + 0x1FF, kMemoryMappedIo,
       true},
      {"the whole first volume", kFlashVolume, kFlashVolume + kFlashLength, kMemoryMappedIo, true},
      {"past its end", kFlashVolume + 0x100, kFlashVolume + kFlashLength + 1, kMemoryMappedIo,
       false},
      {"at the alternate base", kAlternate + 0x100, kAlternate + 0x1FF, kMemoryMappedIo, true},
      {"the second volume", kSecondVolume, kSecondVolume + 0x1000, kMemoryMappedIo, true},
      {"an extracted volume", kExtracted, kExtracted + 0x100, kMemoryMappedIo, false},
      {"not memory-mapped I/O", kFlashVolume + 0x100, kFlashVolume + 0x1FF, 4, false},
      {"a capsule in a normal boot", kCapsule, kCapsule + 0x100, kMemoryMappedIo, false},
  };
  // A record that covers none of them, so that the list is not empty.
  ASSERT_EQ(AppendTrustedFvBuffer(0x1000, 0x1000, nullptr), EFI_SUCCESS);
  for (const Case &C : Cases) {
    std::vector<uint8_t> Path = MemoryMappedPath(C.Start, C.End, C.Type);
    EXPECT_EQ(IsTrustedImageSource(Device(Path)), C.Trusted ? TRUE : FALSE) << C.Name;
  }
  // A recorded buffer covers a range too.
  std::vector<uint8_t> Covered = MemoryMappedPath(0x1100, 0x11FF, kMemoryMappedIo);
  EXPECT_TRUE(IsTrustedImageSource(Device(Covered)));
}

TEST_F(TrustedVolumesTest, TheCapsuleOfARecoveryBoot) {
  constexpr uint32_t kBootInRecoveryMode = 0x20;
  Start(kBootInRecoveryMode);
  ASSERT_EQ(AppendTrustedFvBuffer(0x1000, 0x1000, nullptr), EFI_SUCCESS);
  std::vector<uint8_t> Inside = MemoryMappedPath(kCapsule, kCapsule + kCapsuleLength, 11);
  std::vector<uint8_t> Past = MemoryMappedPath(kCapsule, kCapsule + kCapsuleLength + 1, 11);
  EXPECT_TRUE(IsTrustedImageSource(Device(Inside)));
  EXPECT_FALSE(IsTrustedImageSource(Device(Past)));
}

} // namespace
