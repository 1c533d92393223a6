// The recovery driver's tests run the driver natively against the real
// core (started from a synthetic HOB list), the board's recovery
// stand-ins and the metronome stand-in for Stall, with a recovery volume
// that holds "qim" and "chunklist" made by the chunk-list builder.
//
//   class VerifiedBootTest : public recoverytest::RecoveryTest {};
//   TEST_F(VerifiedBootTest, Something) {
//     Volume.SetImage(Payload(10 << 20));
//     EXPECT_EQ(Boot(), EFI_UNSUPPORTED);             // the mount stub's answer
//     EXPECT_EQ(Log.back(), "[RVT] Error mounting and booting QIM: Unsupported\n");
//   }
//
// MountAndBootQim is replaced at link time: Mounts records each call (the
// image path's text and what the RAM disk held at that moment) before the
// real stub answers.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/tests/CoreTestFixture.h"
#include "drivers/recovery/RecoveryImageBoot.h"
#include "emu/standins/RecoveryStandIns.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace recoverytest {

// A deterministic image of Size bytes.
std::vector<uint8_t> Payload(uint64_t Size);

// A read-only file system on a handle of its own, files held in memory
// (test-local: the board's folder file system stands in for it on a boot).
class MemoryVolume {
public:
  EFI_STATUS Install();
  void Put(const std::u16string &Path, std::vector<uint8_t> Bytes);
  void Remove(const std::u16string &Path);
  // Writes BasePath "qim" and its "chunklist".
  void SetImage(const std::u16string &BasePath, const std::vector<uint8_t> &Image,
                uint32_t ChunkSize = 1u << 20);
  EFI_HANDLE Handle() const { return Handle_; }
  size_t OpenFiles() const;
  // What GetInfo(EFI_FILE_INFO) answers a size query on Path with, when
  // set (a file system that answers it otherwise).
  std::map<std::u16string, EFI_STATUS> SizeQueryAnswer;

  struct Impl;

private:
  EFI_HANDLE Handle_ = nullptr;
};

struct MountCall {
  std::string ImagePathText; // through the driver's own device-path text
  EFI_HANDLE ParentImageHandle;
  bool LogGiven;
  std::vector<uint8_t> DiskBytes; // the RAM disk's first bytes, up to the image's size
  std::vector<uint8_t> LastBlock;
  uint64_t BlockCount;
  uint64_t EntryCount;             // of the disk's scatter pool
  size_t ChunkAssets, CacheAssets; // managers still running then
};
extern std::vector<MountCall> Mounts;
extern uint64_t MountImageBytes; // how many disk bytes a MountCall keeps

// Every call of the capturing log function, formatted, with its level.
struct LogLine {
  UINTN Level;
  std::string Text;
};
extern std::vector<LogLine> Log;
UINTN EFIAPI CaptureLog(UINTN Level, const CHAR8 *Format, ...);
// The texts at level 0x80000000.
std::vector<std::string> ErrorLines();

// Pool bytes and pages of boot-services data in use.
struct MemoryUse {
  uint64_t PoolBytes;
  uint64_t Pages;
  bool operator==(const MemoryUse &) const = default;
};
MemoryUse CurrentMemoryUse();

class RecoveryTest : public coretest::CoreTest {
public:
  // Core started through its architectural-protocol watches, the
  // metronome and the recovery stand-ins installed, the driver's entry
  // run on an image handle of its own, a volume installed.
  void SetUp() override;
  // VerifiedQimBoot on the volume at BasePath with the capturing log.
  EFI_STATUS Boot(const std::u16string &BasePath = u"\\Recovery\\");

  emu::standins::RecoveryStandInState &S() { return emu::standins::RecoveryStandIns(); }
  EFI_HANDLE DriverImage = nullptr;
  MemoryVolume Volume;
  MemoryUse Baseline{};
};

// The boot log written since the last call.
std::string NewBootLog();

} // namespace recoverytest
