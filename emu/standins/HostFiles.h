// Files of the host as firmware devices: a read-only simple file system over
// a host folder, and LoadFile / LoadFile2 devices that produce one host
// file. Each is installed on a new handle with the device path it is
// given, as a block-device driver or a network boot device would install
// its own.
//
//   HostFileSystem Fs("boards/disk", VendorPath(kDiskGuid));
//   Fs.Install(gBS);                      // EFI_SIMPLE_FILE_SYSTEM_PROTOCOL + device path
//   // a driver opens \EFI\Boot\App.efi, reads it, closes it ...
//   EXPECT_EQ(Fs.OpenFiles(), 0u);
//
// Names resolve only inside the folder: ".." above its root, or a link that
// leads out of it, is EFI_NOT_FOUND. Names are case-sensitive (the host's
// rule); '/' is never a separator, only '\' is. The volume identifies
// itself as its VolumeIdentity says (nothing, unless set before Install).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emu/standins/ReadOnlyVolume.h"
#include "uefi/Protocol/LoadFile.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace emu::standins {

class HostFileSystem : public ReadOnlyVolume {
public:
  // Folder: a host folder; DevicePath: the volume's device path, end node
  // included. Install answers EFI_NOT_FOUND when the folder is not a folder.
  HostFileSystem(std::string Folder, std::vector<uint8_t> DevicePath);

  const std::string &Folder() const { return Folder_; }

protected:
  EFI_STATUS Ready() override;
  bool Find(const std::string &Relative, Entry *Out) const override;
  std::vector<std::string> List(const Entry &Folder, const std::string &Relative) const override;
  EFI_STATUS ReadAt(const Entry &File, uint64_t Offset, void *Buffer,
                    uint64_t *Size) const override;

private:
  std::string Folder_;
  std::string RealFolder_; // Folder_ with every link resolved
};

// A LoadFile (boot selections) or LoadFile2 (everything else) device that
// produces one host file whatever the rest of the path names.
class HostFileLoader {
public:
  HostFileLoader(std::string File, std::vector<uint8_t> DevicePath, bool LoadFile2);
  ~HostFileLoader();
  HostFileLoader(const HostFileLoader &) = delete;
  HostFileLoader &operator=(const HostFileLoader &) = delete;

  EFI_STATUS Install(EFI_BOOT_SERVICES *BootServices);
  EFI_HANDLE Handle() const { return Handle_; }

  struct Call {
    std::vector<uint8_t> FilePath; // the rest of the path, end node included
    bool BootPolicy;
    uint64_t BufferSize; // as given
    bool WithBuffer;
    EFI_STATUS Result;
  };
  std::vector<Call> Calls;

  struct Record;

private:
  std::string File_;
  std::vector<uint8_t> DevicePath_;
  bool LoadFile2_;
  EFI_HANDLE Handle_ = nullptr;
  std::unique_ptr<Record> Record_;

  friend struct LoaderOps;
};

// The board's disk: the host folder the board file names
// (FileSystemFolder), served read-only on a handle whose device path is a
// vendor node of kBoardDiskGuid.
inline constexpr EFI_GUID kBoardDiskGuid = {
    0x6D2C7A81, 0x0B5E, 0x4F3D, {0x9A, 0x41, 0x27, 0xC8, 0x5E, 0x03, 0xB9, 0x6F}};
// The folder (empty: the board has no disk).
void ConfigureBoardFileSystem(const std::string &Folder);
// Installs the board's disk. EFI_NOT_FOUND without a folder (or when it is
// no folder), EFI_ALREADY_STARTED when installed already.
EFI_STATUS EFIAPI InstallBoardFileSystemStandIn(EFI_HANDLE ImageHandle,
                                                EFI_SYSTEM_TABLE *SystemTable);
// The board's disk; NULL until a folder is configured.
HostFileSystem *BoardFileSystem();

// Device-path bytes for tests and boards: nodes end to end, the end node
// last.
std::vector<uint8_t> VendorDevicePath(const EFI_GUID &Guid);
// Path + one file-path node per name + the end node.
std::vector<uint8_t> AppendFilePathNodes(const std::vector<uint8_t> &Path,
                                         const std::vector<std::u16string> &Names);

} // namespace emu::standins
