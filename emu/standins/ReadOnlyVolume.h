// A read-only simple file system on a handle of its own: the members of
// the file and volume protocols, the open files, the volume's identity
// (VolumeIdentity.h) and its install, shared by the board's file-system
// stand-ins. A backend says what lies where: HostFileSystem (a host folder,
// HostFiles.h) and MemoryFileSystem (files kept in memory).
//
// Places are named by their path from the root, names joined by '/' ("" is
// the root): what ResolveName makes of the names a caller opens ('\'
// separates them, a leading '\' starts from the root, "." and ".." work as
// usual and never lead above the root; a name holding '/' or half of a
// UTF-16 pair names nothing). Names are case-sensitive. A folder lists its
// entries in name order, as they were when it was opened.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emu/standins/VolumeIdentity.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace emu::standins {

class ReadOnlyVolume {
public:
  // DevicePath: the volume's device path, end node included.
  explicit ReadOnlyVolume(std::vector<uint8_t> DevicePath);
  virtual ~ReadOnlyVolume();
  ReadOnlyVolume(const ReadOnlyVolume &) = delete;
  ReadOnlyVolume &operator=(const ReadOnlyVolume &) = delete;

  // The file system, the device path and (when the identity has one) the
  // partition record on a new handle. EFI_ALREADY_STARTED when installed;
  // the backend's refusal when it cannot serve.
  EFI_STATUS Install(EFI_BOOT_SERVICES *BootServices);
  EFI_STATUS Uninstall();

  EFI_HANDLE Handle() const { return Handle_; }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Protocol();
  const std::vector<uint8_t> &DevicePath() const { return DevicePath_; }
  // Set before Install.
  void SetIdentity(VolumeIdentity Identity) { Identity_ = std::move(Identity); }
  // Files and folders opened and not yet closed.
  size_t OpenFiles() const;

  // The place Name leads to from the folder Current, taken lexically;
  // false when it would leave the root or a name cannot be a place's.
  static bool ResolveName(const std::string &Current, const std::u16string &Name,
                          std::string *Relative);

  // What the backend says of a place.
  struct Entry {
    bool Folder = false;
    uint64_t Size = 0; // 0 for a folder
    EFI_TIME Created = {}, Accessed = {}, Modified = {};
    std::string Source; // the backend's own name for it
  };

  struct File;
  struct Volume;

protected:
  // Whether the volume can be served now (Install refuses otherwise).
  virtual EFI_STATUS Ready() { return EFI_SUCCESS; }
  // The place at Relative; false when there is none.
  virtual bool Find(const std::string &Relative, Entry *Out) const = 0;
  // A folder's entries' names, in order.
  virtual std::vector<std::string> List(const Entry &Folder, const std::string &Relative) const = 0;
  // Reads up to *Size bytes at Offset; *Size: what was read.
  // EFI_DEVICE_ERROR for an offset past the end or a failed read.
  virtual EFI_STATUS ReadAt(const Entry &File, uint64_t Offset, void *Buffer,
                            uint64_t *Size) const = 0;

private:
  std::vector<uint8_t> DevicePath_;
  VolumeIdentity Identity_;
  EFI_BOOT_SERVICES *Bs_ = nullptr;
  EFI_HANDLE Handle_ = nullptr;
  std::unique_ptr<Volume> Volume_;
  std::unique_ptr<VOLUME_PARTITION_INFO> Partition_;

  friend struct VolumeOps;
};

// UTF-8 and UCS-2 forms of names; false for half of a UTF-16 pair.
std::string NameToUtf8(const std::u16string &Name, bool *Ok);
std::u16string NameFromUtf8(const std::string &Name); // what does not decode becomes '?'

} // namespace emu::standins
