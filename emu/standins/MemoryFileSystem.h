// A read-only simple file system over files kept in memory, installed on a
// new handle with the device path it is given, as a file-system driver
// installs a volume it found: the volume a disk image holds once it is
// mounted, and the volumes of the tests. Folders are implied by the files'
// paths; names resolve as ReadOnlyVolume.h says.
//
//   MemoryFileSystem Fs({{u"\\System\\boot.efi", Booter}}, VendorDevicePath(Guid));
//   Fs.Install(gBS);
//   ... LoadImage of Fs's path + "\\System\\boot.efi" ...
//   EXPECT_EQ(Fs.OpenFiles(), 0u);
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "emu/standins/ReadOnlyVolume.h"

namespace emu::standins {

class MemoryFileSystem : public ReadOnlyVolume {
public:
  // Files by path ("\\System\\boot.efi"; a path with a name that can be no
  // place's, ReadOnlyVolume.h, is left out); DevicePath: the volume's, end
  // node included.
  MemoryFileSystem(const std::map<std::u16string, std::vector<uint8_t>> &Files,
                   std::vector<uint8_t> DevicePath, VolumeIdentity Identity = {});

protected:
  bool Find(const std::string &Relative, Entry *Out) const override;
  std::vector<std::string> List(const Entry &Folder, const std::string &Relative) const override;
  EFI_STATUS ReadAt(const Entry &File, uint64_t Offset, void *Buffer,
                    uint64_t *Size) const override;

private:
  std::map<std::string, std::vector<uint8_t>> Files_; // by place
};

} // namespace emu::standins
