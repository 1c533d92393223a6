// The recovery driver's tests run the driver natively against the real
// core (started from a synthetic HOB list), the board's recovery
// stand-ins, the SMC key I/O stand-in over the board's SMC (whose
// coprocessor answers the policy questions), the variable, watchdog and
// metronome stand-ins, with a recovery volume that holds "qim" and
// "chunklist" made by the chunk-list builder.
//
//   class VerifiedBootTest : public recoverytest::RecoveryTest {};
//   TEST_F(VerifiedBootTest, Something) {
//     Volume.SetImage(u"\\Recovery\\", Payload(10 << 20));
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
#include <memory>
#include <string>
#include <vector>

#include "core/tests/CoreTestFixture.h"
#include "drivers/recovery/RecoveryImageBoot.h"
#include "emu/board/BoardDevices.h"
#include "emu/standins/HostFiles.h"
#include "emu/standins/RecoveryStandIns.h"
#include "tests/support/TempFolder.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace recoverytest {

// A deterministic image of Size bytes.
std::vector<uint8_t> Payload(uint64_t Size);
std::vector<uint8_t> ReadHostFile(const std::string &Path);

// The security coprocessor's side of the boot-policy keys.
emu::BootPolicyCoprocessor &Coprocessor();

// Every SetVariable call, in order (a delete has no data).
struct VariableWrite {
  std::u16string Name;
  EFI_GUID Guid;
  UINT32 Attributes;
  std::vector<uint8_t> Data;
};
extern std::vector<VariableWrite> Variables;

// A recovery folder in a scratch folder of the host, served by the
// board's read-only folder file system (or the one the stand-ins serve
// for the board), removed again with the fixture.
class RecoveryFolder {
public:
  const std::string &Path() const { return Folder_.Folder(); }
  // A file system over the folder on a handle of its own.
  EFI_STATUS Install();
  // The file system the stand-ins installed for the board instead.
  void Adopt(emu::standins::HostFileSystem *Fs) { Fs_ = Fs; }
  // Paths as the firmware names them ("\\Recovery\\qim").
  void Put(const std::u16string &Path, const std::vector<uint8_t> &Bytes);
  void Remove(const std::u16string &Path);
  // Writes BasePath "qim" and its "chunklist".
  void SetImage(const std::u16string &BasePath, const std::vector<uint8_t> &Image,
                uint32_t ChunkSize = 1u << 20);
  EFI_HANDLE Handle() const { return Fs_->Handle(); }
  size_t OpenFiles() const { return Fs_->OpenFiles(); }

private:
  fwtest::TempFolder Folder_{"recovery-test"};
  std::unique_ptr<emu::standins::HostFileSystem> Own_;
  emu::standins::HostFileSystem *Fs_ = nullptr;
};

// A file system that answers the size query of GetInfo(EFI_FILE_INFO) on
// the files it names with a status of its own and passes everything else
// on to the volume it wraps (test-local: no file system of the board does
// this).
class SizeQueryFault {
public:
  // On a new handle, over the volume of Inner.
  EFI_STATUS Install(EFI_HANDLE Inner);
  EFI_HANDLE Handle() const { return Handle_; }
  std::map<std::u16string, EFI_STATUS> Answers; // by the name opened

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
  // metronome and the recovery stand-ins installed (configured from
  // BoardConfig), the driver's entry run on an image handle of its own, a
  // recovery folder served.
  void SetUp() override;
  // VerifiedQimBoot on BootVolume (the folder's unless set) at BasePath
  // with the capturing log.
  EFI_STATUS Boot(const std::u16string &BasePath = u"\\Recovery\\");

  emu::standins::RecoveryStandInState &S() { return emu::standins::RecoveryStandIns(); }
  emu::Board BoardConfig;     // what the stand-ins are configured with
  bool RunNativeEntry = true; // false: the test loads the driver's image itself
  EFI_HANDLE DriverImage = nullptr;
  RecoveryFolder Volume;
  SizeQueryFault Fault;
  EFI_HANDLE BootVolume = nullptr;
  MemoryUse Baseline{};
};

// How many handles carry Protocol.
size_t HandlesWith(const EFI_GUID &Protocol);

// The boot log written since the last call.
std::string NewBootLog();

} // namespace recoverytest
