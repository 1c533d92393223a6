// A read-only simple file system over files kept in memory, installed on a
// new handle with the device path it is given, as a file-system driver
// installs a volume it found: the volume a disk image holds once it is
// mounted, and the volumes of the tests. Folders are implied by the files'
// paths. The volume identifies itself as its VolumeIdentity says.
//
//   MemoryFileSystem Fs({{u"\\System\\boot.efi", Booter}}, VendorDevicePath(Guid));
//   Fs.Install(gBS);
//   ... LoadImage of Fs's path + "\\System\\boot.efi" ...
//   EXPECT_EQ(Fs.OpenFiles(), 0u);
//
// Names are case-sensitive; '\' separates them, "." and ".." work as usual
// and ".." never leaves the root.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emu/standins/VolumeIdentity.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace emu::standins {

class MemoryFileSystem {
public:
  // Files by path ("\\System\\boot.efi"); DevicePath: the volume's, end
  // node included.
  MemoryFileSystem(std::map<std::u16string, std::vector<uint8_t>> Files,
                   std::vector<uint8_t> DevicePath, VolumeIdentity Identity = {});
  ~MemoryFileSystem();
  MemoryFileSystem(const MemoryFileSystem &) = delete;
  MemoryFileSystem &operator=(const MemoryFileSystem &) = delete;

  // The file system, the device path and, when the identity has one, the
  // partition record, on a new handle. EFI_ALREADY_STARTED when installed.
  EFI_STATUS Install(EFI_BOOT_SERVICES *BootServices);
  EFI_STATUS Uninstall();

  EFI_HANDLE Handle() const { return Handle_; }
  const std::vector<uint8_t> &DevicePath() const { return DevicePath_; }
  const std::map<std::u16string, std::vector<uint8_t>> &Files() const { return Files_; }
  // Files and folders opened and not yet closed.
  size_t OpenFiles() const;

  struct File;
  struct Volume;

private:
  std::map<std::u16string, std::vector<uint8_t>> Files_;
  std::vector<uint8_t> DevicePath_;
  VolumeIdentity Identity_;
  EFI_BOOT_SERVICES *Bs_ = nullptr;
  EFI_HANDLE Handle_ = nullptr;
  std::unique_ptr<Volume> Volume_;
  std::unique_ptr<VOLUME_PARTITION_INFO> Partition_;

  friend struct MemoryFileOps;
};

} // namespace emu::standins
