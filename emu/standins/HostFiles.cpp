// A read-only simple file system over a host folder, and LoadFile devices
// over a host file.
#include "emu/standins/HostFiles.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <set>

#include "uefi/DevicePath.h"
#include "uefi/Guids.h"

namespace emu::standins {

namespace {

// A device path given to LoadFile is recorded up to this size.
constexpr size_t kMaxRecordedPath = 0x10000;

// Host seconds become an EFI_TIME in UTC, with TimeZone 0 and Nanosecond left at 0. For example, 0
// gives 1970-01-01 00:00:00 (tm_year 70 + 1900, tm_mon 0 + 1).
EFI_TIME EfiTimeOf(time_t Seconds) {
  struct tm T;
  gmtime_r(&Seconds, &T);
  EFI_TIME E = {};
  E.Year = (UINT16)(T.tm_year + 1900);
  E.Month = (UINT8)(T.tm_mon + 1);
  E.Day = (UINT8)T.tm_mday;
  E.Hour = (UINT8)T.tm_hour;
  E.Minute = (UINT8)T.tm_min;
  E.Second = (UINT8)T.tm_sec;
  E.TimeZone = 0;
  return E;
}

} // namespace

// What the firmware holds is a pointer to Protocol. LoaderOf maps that pointer back to its Record
// by address, and through Owner to the loader.
struct HostFileLoader::Record {
  EFI_LOAD_FILE_PROTOCOL Protocol;
  HostFileLoader *Owner = nullptr;
};

namespace {

// Heap-allocated and never freed, so it outlives every loader whose destructor erases its record
// from it.
std::set<HostFileLoader::Record *> &LiveLoaders() {
  static auto *Loaders = new std::set<HostFileLoader::Record *>;
  return *Loaders;
}

// A linear search by address. A pointer that no live loader owns, such as one whose loader was
// destroyed, gives null, and LoadFile then answers EFI_INVALID_PARAMETER.
HostFileLoader::Record *LoaderOf(EFI_LOAD_FILE_PROTOCOL *Protocol) {
  for (HostFileLoader::Record *R : LiveLoaders())
    if (&R->Protocol == Protocol)
      return R;
  return nullptr;
}

} // namespace

HostFileSystem::HostFileSystem(std::string Folder, std::vector<uint8_t> DevicePath)
    : ReadOnlyVolume(std::move(DevicePath)), Folder_(std::move(Folder)) {}

// Resolves the folder once. RealFolder_ is the root that Find compares every resolved path
// against, so Find depends on this having succeeded.
EFI_STATUS HostFileSystem::Ready() {
  char Real[PATH_MAX];
  struct stat St;
  if (realpath(Folder_.c_str(), Real) == nullptr || stat(Real, &St) != 0 || !S_ISDIR(St.st_mode))
    return EFI_NOT_FOUND;
  RealFolder_ = Real;
  return EFI_SUCCESS;
}

// A place exists when its real host path, links resolved, lies inside the
// folder and is a file or a folder.
bool HostFileSystem::Find(const std::string &Relative, Entry *Out) const {
  // Relative joins components with '/', as List builds it; an empty Relative names the root
  // itself.
  std::string Path = Folder_ + (Relative.empty() ? "" : "/" + Relative);
  char Real[PATH_MAX];
  struct stat St;
  if (realpath(Path.c_str(), Real) == nullptr || stat(Real, &St) != 0 ||
      (!S_ISREG(St.st_mode) && !S_ISDIR(St.st_mode)))
    return false;
  const std::string &Root = RealFolder_;
  std::string Found = Real;
  // The prefix must end at a separator. With root /a/disk, both /a/disk and /a/disk/x are inside,
  // but /a/disk2 is not, even though it shares the prefix.
  bool Inside =
      Found == Root || (Found.size() > Root.size() && Found.compare(0, Root.size(), Root) == 0 &&
                        Found[Root.size()] == '/');
  if (!Inside)
    return false;
  Out->Folder = S_ISDIR(St.st_mode);
  // Folders report size 0 whatever stat says. Times are converted from the host's ctime, atime and
  // mtime.
  Out->Size = Out->Folder ? 0 : (uint64_t)St.st_size;
  Out->Created = EfiTimeOf(St.st_ctime);
  Out->Accessed = EfiTimeOf(St.st_atime);
  Out->Modified = EfiTimeOf(St.st_mtime);
  Out->Source = Found;
  return true;
}

// Only what can be opened is listed.
std::vector<std::string> HostFileSystem::List(const Entry &Folder,
                                              const std::string &Relative) const {
  std::vector<std::string> Names;
  if (DIR *D = opendir(Folder.Source.c_str())) {
    while (dirent *E = readdir(D)) {
      std::string Name = E->d_name;
      Entry Ignored;
      // Each name goes through Find, so links that lead out of the folder, and entries that are
      // neither file nor folder, are left out. Sorting gives an order that does not depend on
      // readdir.
      if (Name != "." && Name != ".." &&
          Find(Relative.empty() ? Name : Relative + "/" + Name, &Ignored))
        Names.push_back(Name);
    }
    closedir(D);
  }
  std::sort(Names.begin(), Names.end());
  return Names;
}

EFI_STATUS HostFileSystem::ReadAt(const Entry &File, uint64_t Offset, void *Buffer,
                                  uint64_t *Size) const {
  // Opened at the end so that tellg gives the file's length.
  std::ifstream In(File.Source, std::ios::binary | std::ios::ate);
  if (!In)
    return EFI_DEVICE_ERROR;
  uint64_t Length = (uint64_t)In.tellg();
  if (Offset > Length)
    return EFI_DEVICE_ERROR;
  // An offset past the end is an error, while one equal to the length reads 0 bytes. For example,
  // a 100-byte file with Offset 90 and *Size 64 gives Take 10, and *Size becomes 10.
  uint64_t Take = std::min<uint64_t>(*Size, Length - Offset);
  In.seekg((std::streamoff)Offset);
  In.read((char *)Buffer, (std::streamsize)Take);
  if ((uint64_t)In.gcount() != Take)
    return EFI_DEVICE_ERROR;
  *Size = Take;
  return EFI_SUCCESS;
}

// The member of the LoadFile protocols.
struct LoaderOps {
  static EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL *This,
                                    EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                                    UINTN *BufferSize, VOID *Buffer) {
    // An unknown This or a null BufferSize returns before anything is recorded. Otherwise the call
    // is logged with *BufferSize as the caller gave it, before Answer overwrites it.
    HostFileLoader::Record *R = LoaderOf(This);
    if (R == nullptr || BufferSize == nullptr)
      return EFI_INVALID_PARAMETER;
    HostFileLoader *L = R->Owner;
    HostFileLoader::Call Call{RecordedPath(FilePath), BootPolicy != FALSE, *BufferSize,
                              Buffer != nullptr, EFI_SUCCESS};
    Call.Result = Answer(L, BootPolicy, BufferSize, Buffer);
    L->Calls.push_back(Call);
    return Call.Result;
  }

  // FilePath plays no part, and the whole file is read again on each call. A null or short buffer
  // answers EFI_BUFFER_TOO_SMALL with the needed size; for example, a 4096-byte file with
  // *BufferSize 0 sets it to 4096.
  static EFI_STATUS Answer(HostFileLoader *L, BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer) {
    // LoadFile2 serves no boot selection.
    if (L->LoadFile2_ && BootPolicy)
      return EFI_UNSUPPORTED;
    std::ifstream In(L->File_, std::ios::binary);
    if (!In)
      return EFI_NOT_FOUND;
    std::vector<char> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    if (Buffer == nullptr || *BufferSize < Bytes.size()) {
      *BufferSize = Bytes.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(Buffer, Bytes.data(), Bytes.size());
    *BufferSize = Bytes.size();
    return EFI_SUCCESS;
  }

  // The path's bytes up to and with its end node (at most kMaxRecordedPath).
  static std::vector<uint8_t> RecordedPath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
    std::vector<uint8_t> Out;
    const uint8_t *Node = (const uint8_t *)Path;
    // Walks nodes by their 16-bit little-endian length. A node shorter than its 4-byte header
    // stops the walk, which also stops a zero length from looping forever. The cap is checked
    // before each node, so the result can pass kMaxRecordedPath by one node. A null path gives an
    // empty result.
    while (Node != nullptr && Out.size() < kMaxRecordedPath) {
      uint16_t Length = (uint16_t)(Node[2] | (Node[3] << 8));
      if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL))
        break;
      Out.insert(Out.end(), Node, Node + Length);
      if (Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
        break;
      Node += Length;
    }
    return Out;
  }
};

HostFileLoader::HostFileLoader(std::string File, std::vector<uint8_t> DevicePath, bool LoadFile2)
    : File_(std::move(File)), DevicePath_(std::move(DevicePath)), LoadFile2_(LoadFile2) {}

// Removing the record means later LoadFile calls through its protocol pointer get
// EFI_INVALID_PARAMETER instead of reaching the destroyed loader.
HostFileLoader::~HostFileLoader() {
  if (Record_ != nullptr)
    LiveLoaders().erase(Record_.get());
}

// The Record is made once and reused. Handle_ is set only on success, so a failed install can be
// retried. The device path installed is DevicePath_'s own buffer.
EFI_STATUS HostFileLoader::Install(EFI_BOOT_SERVICES *BootServices) {
  if (BootServices == nullptr)
    return EFI_INVALID_PARAMETER;
  if (Handle_ != nullptr)
    return EFI_ALREADY_STARTED;
  if (Record_ == nullptr) {
    Record_ = std::make_unique<Record>();
    Record_->Protocol = {LoaderOps::LoadFile};
    Record_->Owner = this;
    LiveLoaders().insert(Record_.get());
  }
  EFI_HANDLE New = nullptr;
  EFI_STATUS Status = BootServices->InstallMultipleProtocolInterfaces(
      &New, LoadFile2_ ? &gEfiLoadFile2ProtocolGuid : &gEfiLoadFileProtocolGuid, &Record_->Protocol,
      &gEfiDevicePathProtocolGuid, DevicePath_.data(), nullptr);
  if (!EFI_ERROR(Status))
    Handle_ = New;
  return Status;
}

namespace {

// A never-freed holder, like LiveLoaders.
std::unique_ptr<HostFileSystem> &BoardDisk() {
  static auto *Disk = new std::unique_ptr<HostFileSystem>;
  return *Disk;
}

} // namespace

void ConfigureBoardFileSystem(const std::string &Folder) {
  // An empty folder drops any configured disk; otherwise the disk is replaced by a new one, not
  // yet installed.
  BoardDisk().reset(Folder.empty() ? nullptr
                                   : new HostFileSystem(Folder, VendorDevicePath(kBoardDiskGuid)));
}

EFI_STATUS EFIAPI InstallBoardFileSystemStandIn(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr)
    return EFI_INVALID_PARAMETER;
  if (BoardDisk() == nullptr)
    return EFI_NOT_FOUND;
  return BoardDisk()->Install(SystemTable->BootServices);
}

HostFileSystem *BoardFileSystem() {
  return BoardDisk().get();
}

// One hardware vendor node (header plus GUID) followed by the end node. Only the low length byte
// is written; the high byte stays 0 because both nodes are well under 256 bytes.
std::vector<uint8_t> VendorDevicePath(const EFI_GUID &Guid) {
  std::vector<uint8_t> Path(sizeof(VENDOR_DEVICE_PATH) + END_DEVICE_PATH_LENGTH, 0);
  Path[0] = HARDWARE_DEVICE_PATH;
  Path[1] = HW_VENDOR_DP;
  Path[2] = sizeof(VENDOR_DEVICE_PATH);
  std::memcpy(Path.data() + sizeof(EFI_DEVICE_PATH_PROTOCOL), &Guid, sizeof(Guid));
  Path[sizeof(VENDOR_DEVICE_PATH)] = END_DEVICE_PATH_TYPE;
  Path[sizeof(VENDOR_DEVICE_PATH) + 1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  Path[sizeof(VENDOR_DEVICE_PATH) + 2] = END_DEVICE_PATH_LENGTH;
  return Path;
}

std::vector<uint8_t> AppendFilePathNodes(const std::vector<uint8_t> &Path,
                                         const std::vector<std::u16string> &Names) {
  // Drops Path's end node, which is taken to be the last END_DEVICE_PATH_LENGTH bytes.
  std::vector<uint8_t> Out(Path.begin(), Path.end() - END_DEVICE_PATH_LENGTH);
  for (const std::u16string &Name : Names) {
    // Each name is stored with a terminating zero. For example, u"EFI" gives a node of 4 + 4 * 2 =
    // 12 bytes, with the length stored little-endian in bytes 2 and 3.
    size_t Length = SIZE_OF_FILEPATH_DEVICE_PATH + (Name.size() + 1) * sizeof(CHAR16);
    size_t At = Out.size();
    Out.resize(At + Length, 0);
    Out[At] = MEDIA_DEVICE_PATH;
    Out[At + 1] = MEDIA_FILEPATH_DP;
    Out[At + 2] = (uint8_t)Length;
    Out[At + 3] = (uint8_t)(Length >> 8);
    std::memcpy(Out.data() + At + SIZE_OF_FILEPATH_DEVICE_PATH, Name.data(),
                Name.size() * sizeof(CHAR16));
  }
  Out.insert(Out.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE,
                         (uint8_t)END_DEVICE_PATH_LENGTH, 0});
  return Out;
}

} // namespace emu::standins
