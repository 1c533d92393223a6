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

// A caller's name is read up to its NUL, but never further than this.
constexpr size_t kMaxNameChars = 4096;
// A device path given to LoadFile is recorded up to this size.
constexpr size_t kMaxRecordedPath = 0x10000;
constexpr uint64_t kEndOfFile = ~0ULL;

std::string ToUtf8(const std::u16string &Name, bool *Ok) {
  std::string Out;
  *Ok = true;
  for (char16_t C : Name) {
    if (C >= 0xD800 && C <= 0xDFFF) {
      *Ok = false; // half of a pair: no host name
      return {};
    }
    if (C < 0x80) {
      Out += (char)C;
    } else if (C < 0x800) {
      Out += (char)(0xC0 | (C >> 6));
      Out += (char)(0x80 | (C & 0x3F));
    } else {
      Out += (char)(0xE0 | (C >> 12));
      Out += (char)(0x80 | ((C >> 6) & 0x3F));
      Out += (char)(0x80 | (C & 0x3F));
    }
  }
  return Out;
}

// Host names as UCS-2; what does not decode becomes '?'.
std::u16string FromUtf8(const std::string &Name) {
  std::u16string Out;
  for (size_t I = 0; I < Name.size();) {
    unsigned char C = (unsigned char)Name[I];
    size_t Length = C < 0x80 ? 1 : (C >> 5) == 6 ? 2 : (C >> 4) == 14 ? 3 : 0;
    if (Length == 0 || I + Length > Name.size()) {
      Out += u'?';
      ++I;
      continue;
    }
    char32_t Code = Length == 1 ? C : Length == 2 ? (C & 0x1F) : (C & 0x0F);
    for (size_t J = 1; J < Length; ++J)
      Code = (Code << 6) | ((unsigned char)Name[I + J] & 0x3F);
    Out += (char16_t)Code;
    I += Length;
  }
  return Out;
}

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

std::vector<uint8_t> FileInfoOf(const std::string &HostPath, const std::u16string &Name) {
  struct stat St = {};
  stat(HostPath.c_str(), &St);
  std::vector<uint8_t> Info(SIZE_OF_EFI_FILE_INFO + (Name.size() + 1) * sizeof(CHAR16), 0);
  EFI_FILE_INFO Fixed = {};
  Fixed.Size = Info.size();
  bool Directory = S_ISDIR(St.st_mode);
  Fixed.FileSize = Directory ? 0 : (UINT64)St.st_size;
  Fixed.PhysicalSize = Fixed.FileSize;
  Fixed.CreateTime = EfiTimeOf(St.st_ctime);
  Fixed.LastAccessTime = EfiTimeOf(St.st_atime);
  Fixed.ModificationTime = EfiTimeOf(St.st_mtime);
  Fixed.Attribute = EFI_FILE_READ_ONLY | (Directory ? EFI_FILE_DIRECTORY : 0);
  std::memcpy(Info.data(), &Fixed, SIZE_OF_EFI_FILE_INFO);
  std::memcpy(Info.data() + SIZE_OF_EFI_FILE_INFO, Name.data(), Name.size() * sizeof(CHAR16));
  return Info;
}

std::string LastPart(const std::string &Relative) {
  size_t Slash = Relative.rfind('/');
  return Slash == std::string::npos ? Relative : Relative.substr(Slash + 1);
}

std::string ParentOf(const std::string &Relative) {
  size_t Slash = Relative.rfind('/');
  return Slash == std::string::npos ? std::string() : Relative.substr(0, Slash);
}

} // namespace

struct HostFileSystem::File {
  EFI_FILE_PROTOCOL Protocol; // first: This leads back to the record
  HostFileSystem *Owner = nullptr;
  std::string Relative; // below the folder; "" is the root
  std::string HostPath; // resolved when opened
  bool Directory = false;
  uint64_t Position = 0; // a byte, or the next directory entry
  std::vector<std::string> Entries;
};

struct HostFileSystem::Volume {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol;
  HostFileSystem *Owner = nullptr;
};

struct HostFileLoader::Record {
  EFI_LOAD_FILE_PROTOCOL Protocol;
  HostFileLoader *Owner = nullptr;
};

namespace {

std::set<HostFileSystem::File *> &LiveFiles() {
  static auto *Files = new std::set<HostFileSystem::File *>;
  return *Files;
}
std::set<HostFileSystem::Volume *> &LiveVolumes() {
  static auto *Volumes = new std::set<HostFileSystem::Volume *>;
  return *Volumes;
}
std::set<HostFileLoader::Record *> &LiveLoaders() {
  static auto *Loaders = new std::set<HostFileLoader::Record *>;
  return *Loaders;
}

template <typename T, typename P> T *Lookup(std::set<T *> &Live, P *Protocol) {
  for (T *Item : Live)
    if (&Item->Protocol == Protocol)
      return Item;
  return nullptr;
}

} // namespace

// The members of the file and volume protocols.
struct FileOps {
  static bool InsideFolder(const HostFileSystem *Fs, const std::string &Real) {
    const std::string &Root = Fs->RealFolder_;
    return Real == Root || (Real.size() > Root.size() && Real.compare(0, Root.size(), Root) == 0 &&
                            Real[Root.size()] == '/');
  }

  // The real host path of Relative, when it exists inside the folder and
  // is a file or a directory.
  static bool HostPathOf(const HostFileSystem *Fs, const std::string &Relative, std::string *Out,
                         bool *Directory) {
    std::string Path = Fs->Folder_ + (Relative.empty() ? "" : "/" + Relative);
    char Real[PATH_MAX];
    struct stat St;
    if (realpath(Path.c_str(), Real) == nullptr || !InsideFolder(Fs, Real) ||
        stat(Real, &St) != 0 || (!S_ISREG(St.st_mode) && !S_ISDIR(St.st_mode)))
      return false;
    *Out = Real;
    *Directory = S_ISDIR(St.st_mode);
    return true;
  }

  static HostFileSystem::File *NewFile(HostFileSystem *Fs, const std::string &Relative) {
    std::string HostPath;
    bool Directory;
    if (!HostPathOf(Fs, Relative, &HostPath, &Directory))
      return nullptr;
    auto *F = new HostFileSystem::File;
    F->Protocol = {EFI_FILE_PROTOCOL_REVISION,
                   Open,
                   Close,
                   Delete,
                   Read,
                   Write,
                   GetPosition,
                   SetPosition,
                   GetInfo,
                   SetInfo,
                   Flush};
    F->Owner = Fs;
    F->Relative = Relative;
    F->HostPath = HostPath;
    F->Directory = Directory;
    if (Directory) {
      if (DIR *D = opendir(HostPath.c_str())) {
        while (dirent *E = readdir(D)) {
          std::string Name = E->d_name;
          std::string Ignored;
          bool IsDirectory;
          std::string Child = Relative.empty() ? Name : Relative + "/" + Name;
          // Only what can be opened is listed.
          if (Name != "." && Name != ".." && HostPathOf(Fs, Child, &Ignored, &IsDirectory))
            F->Entries.push_back(Name);
        }
        closedir(D);
      }
      std::sort(F->Entries.begin(), F->Entries.end());
    }
    LiveFiles().insert(F);
    return F;
  }

  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This,
                                      EFI_FILE_PROTOCOL **Root) {
    HostFileSystem::Volume *V = Lookup(LiveVolumes(), This);
    if (V == nullptr || Root == nullptr)
      return EFI_INVALID_PARAMETER;
    HostFileSystem::File *F = NewFile(V->Owner, "");
    if (F == nullptr)
      return EFI_DEVICE_ERROR; // the folder went away
    *Root = &F->Protocol;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                const CHAR16 *FileName, UINT64 OpenMode, UINT64) {
    HostFileSystem::File *From = Lookup(LiveFiles(), This);
    if (From == nullptr || NewHandle == nullptr || FileName == nullptr)
      return EFI_INVALID_PARAMETER;
    if (OpenMode != EFI_FILE_MODE_READ) {
      bool Writing = OpenMode == (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) ||
                     OpenMode == (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE);
      return Writing ? EFI_WRITE_PROTECTED : EFI_INVALID_PARAMETER;
    }
    std::u16string Name;
    for (size_t I = 0;; ++I) {
      if (I == kMaxNameChars)
        return EFI_INVALID_PARAMETER;
      if (FileName[I] == 0)
        break;
      Name += (char16_t)FileName[I];
    }
    // A file's names are taken from the directory that holds it.
    std::string Base = From->Directory ? From->Relative : ParentOf(From->Relative);
    std::string Relative;
    if (!HostFileSystem::ResolveName(Base, Name, &Relative))
      return EFI_NOT_FOUND;
    HostFileSystem::File *F = NewFile(From->Owner, Relative);
    if (F == nullptr)
      return EFI_NOT_FOUND;
    *NewHandle = &F->Protocol;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *This) {
    HostFileSystem::File *F = Lookup(LiveFiles(), This);
    if (F == nullptr)
      return EFI_INVALID_PARAMETER;
    LiveFiles().erase(F);
    delete F;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Delete(EFI_FILE_PROTOCOL *This) {
    // Read-only: the handle is closed and nothing is deleted.
    if (Close(This) != EFI_SUCCESS)
      return EFI_INVALID_PARAMETER;
    return EFI_WARN_DELETE_FAILURE;
  }

  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
    HostFileSystem::File *F = Lookup(LiveFiles(), This);
    if (F == nullptr || BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0))
      return EFI_INVALID_PARAMETER;
    if (F->Directory) {
      if (F->Position >= F->Entries.size()) {
        *BufferSize = 0;
        return EFI_SUCCESS;
      }
      const std::string &Name = F->Entries[F->Position];
      std::vector<uint8_t> Info = FileInfoOf(F->HostPath + "/" + Name, FromUtf8(Name));
      if (*BufferSize < Info.size()) {
        *BufferSize = Info.size();
        return EFI_BUFFER_TOO_SMALL;
      }
      std::memcpy(Buffer, Info.data(), Info.size());
      *BufferSize = Info.size();
      ++F->Position;
      return EFI_SUCCESS;
    }
    std::ifstream In(F->HostPath, std::ios::binary | std::ios::ate);
    if (!In)
      return EFI_DEVICE_ERROR;
    uint64_t Size = (uint64_t)In.tellg();
    if (F->Position > Size)
      return EFI_DEVICE_ERROR;
    uint64_t Take = std::min<uint64_t>(*BufferSize, Size - F->Position);
    In.seekg((std::streamoff)F->Position);
    In.read((char *)Buffer, (std::streamsize)Take);
    if ((uint64_t)In.gcount() != Take)
      return EFI_DEVICE_ERROR;
    F->Position += Take;
    *BufferSize = Take;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Write(EFI_FILE_PROTOCOL *This, UINTN *, const VOID *) {
    return Lookup(LiveFiles(), This) == nullptr ? EFI_INVALID_PARAMETER : EFI_WRITE_PROTECTED;
  }

  static EFI_STATUS EFIAPI GetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
    HostFileSystem::File *F = Lookup(LiveFiles(), This);
    if (F == nullptr || Position == nullptr)
      return EFI_INVALID_PARAMETER;
    if (F->Directory)
      return EFI_UNSUPPORTED;
    *Position = F->Position;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
    HostFileSystem::File *F = Lookup(LiveFiles(), This);
    if (F == nullptr)
      return EFI_INVALID_PARAMETER;
    if (F->Directory) {
      // A directory can only start its listing again.
      if (Position != 0)
        return EFI_UNSUPPORTED;
      F->Position = 0;
      return EFI_SUCCESS;
    }
    if (Position == kEndOfFile) {
      struct stat St;
      if (stat(F->HostPath.c_str(), &St) != 0)
        return EFI_DEVICE_ERROR;
      Position = (uint64_t)St.st_size;
    }
    F->Position = Position;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                                   UINTN *BufferSize, VOID *Buffer) {
    HostFileSystem::File *F = Lookup(LiveFiles(), This);
    if (F == nullptr || InformationType == nullptr || BufferSize == nullptr)
      return EFI_INVALID_PARAMETER;
    EFI_STATUS Status;
    if (AnswerVolumeInfo(F->Owner->Identity_, InformationType, BufferSize, Buffer, &Status))
      return Status;
    if (std::memcmp(InformationType, &gEfiFileInfoGuid, sizeof(EFI_GUID)) != 0)
      return EFI_UNSUPPORTED;
    std::vector<uint8_t> Info = FileInfoOf(F->HostPath, FromUtf8(LastPart(F->Relative)));
    if (Buffer == nullptr || *BufferSize < Info.size()) {
      *BufferSize = Info.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(Buffer, Info.data(), Info.size());
    *BufferSize = Info.size();
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *, UINTN, const VOID *) {
    return Lookup(LiveFiles(), This) == nullptr ? EFI_INVALID_PARAMETER : EFI_WRITE_PROTECTED;
  }

  static EFI_STATUS EFIAPI Flush(EFI_FILE_PROTOCOL *This) {
    return Lookup(LiveFiles(), This) == nullptr ? EFI_INVALID_PARAMETER : EFI_WRITE_PROTECTED;
  }
};

bool HostFileSystem::ResolveName(const std::string &Current, const std::u16string &Name,
                                 std::string *Relative) {
  std::vector<std::string> Parts;
  if (Name.empty() || Name[0] != u'\\') {
    for (size_t Start = 0; Start < Current.size();) {
      size_t Slash = Current.find('/', Start);
      if (Slash == std::string::npos)
        Slash = Current.size();
      Parts.push_back(Current.substr(Start, Slash - Start));
      Start = Slash + 1;
    }
  }
  for (size_t Start = 0; Start <= Name.size();) {
    size_t Separator = Name.find(u'\\', Start);
    if (Separator == std::u16string::npos)
      Separator = Name.size();
    std::u16string Part = Name.substr(Start, Separator - Start);
    Start = Separator + 1;
    if (Part.empty() || Part == u".")
      continue;
    if (Part == u"..") {
      if (Parts.empty())
        return false; // above the root
      Parts.pop_back();
      continue;
    }
    bool Ok;
    std::string Host = ToUtf8(Part, &Ok);
    // A host separator inside one part would reach somewhere else.
    if (!Ok || Host.find('/') != std::string::npos)
      return false;
    Parts.push_back(Host);
  }
  std::string Out;
  for (const std::string &P : Parts)
    Out += (Out.empty() ? "" : "/") + P;
  *Relative = Out;
  return true;
}

HostFileSystem::HostFileSystem(std::string Folder, std::vector<uint8_t> DevicePath)
    : Folder_(std::move(Folder)), DevicePath_(std::move(DevicePath)) {}

HostFileSystem::~HostFileSystem() {
  if (Volume_ != nullptr)
    LiveVolumes().erase(Volume_.get());
  for (auto It = LiveFiles().begin(); It != LiveFiles().end();) {
    if ((*It)->Owner == this) {
      delete *It;
      It = LiveFiles().erase(It);
    } else {
      ++It;
    }
  }
}

EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *HostFileSystem::Protocol() {
  return Volume_ != nullptr ? &Volume_->Protocol : nullptr;
}

size_t HostFileSystem::OpenFiles() const {
  return (size_t)std::count_if(LiveFiles().begin(), LiveFiles().end(),
                               [this](const File *F) { return F->Owner == this; });
}

EFI_STATUS HostFileSystem::Install(EFI_BOOT_SERVICES *BootServices) {
  if (BootServices == nullptr)
    return EFI_INVALID_PARAMETER;
  if (Handle_ != nullptr)
    return EFI_ALREADY_STARTED;
  char Real[PATH_MAX];
  struct stat St;
  if (realpath(Folder_.c_str(), Real) == nullptr || stat(Real, &St) != 0 || !S_ISDIR(St.st_mode))
    return EFI_NOT_FOUND;
  RealFolder_ = Real;
  if (Volume_ == nullptr) {
    Volume_ = std::make_unique<Volume>();
    Volume_->Protocol = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, FileOps::OpenVolume};
    Volume_->Owner = this;
    LiveVolumes().insert(Volume_.get());
  }
  EFI_HANDLE New = nullptr;
  EFI_STATUS Status = InstallVolumeHandle(BootServices, &Volume_->Protocol, DevicePath_.data(),
                                          Identity_, &Partition_, &New);
  if (EFI_ERROR(Status))
    return Status;
  Bs_ = BootServices;
  Handle_ = New;
  return EFI_SUCCESS;
}

EFI_STATUS HostFileSystem::Uninstall() {
  if (Handle_ == nullptr)
    return EFI_NOT_STARTED;
  EFI_STATUS Status =
      UninstallVolumeHandle(Bs_, Handle_, &Volume_->Protocol, DevicePath_.data(), Partition_.get());
  if (!EFI_ERROR(Status))
    Handle_ = nullptr;
  return Status;
}

// The member of the LoadFile protocols.
struct LoaderOps {
  static EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL *This,
                                    EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                                    UINTN *BufferSize, VOID *Buffer) {
    HostFileLoader::Record *R = Lookup(LiveLoaders(), This);
    if (R == nullptr || BufferSize == nullptr)
      return EFI_INVALID_PARAMETER;
    HostFileLoader *L = R->Owner;
    HostFileLoader::Call Call{RecordedPath(FilePath), BootPolicy != FALSE, *BufferSize,
                              Buffer != nullptr, EFI_SUCCESS};
    Call.Result = Answer(L, BootPolicy, BufferSize, Buffer);
    L->Calls.push_back(Call);
    return Call.Result;
  }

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

HostFileLoader::~HostFileLoader() {
  if (Record_ != nullptr)
    LiveLoaders().erase(Record_.get());
}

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

std::unique_ptr<HostFileSystem> &BoardDisk() {
  static auto *Disk = new std::unique_ptr<HostFileSystem>;
  return *Disk;
}

} // namespace

void ConfigureBoardFileSystem(const std::string &Folder) {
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
  std::vector<uint8_t> Out(Path.begin(), Path.end() - END_DEVICE_PATH_LENGTH);
  for (const std::u16string &Name : Names) {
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
