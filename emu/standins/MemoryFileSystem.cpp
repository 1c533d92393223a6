// A read-only simple file system over files in memory.
#include "emu/standins/MemoryFileSystem.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "uefi/Guids.h"

namespace emu::standins {

namespace {

// A caller's name is read up to its NUL, but never further than this.
constexpr size_t kMaxNameChars = 4096;
constexpr uint64_t kEndOfFile = ~0ULL;

} // namespace

struct MemoryFileSystem::File {
  EFI_FILE_PROTOCOL Protocol; // first: This leads back to the record
  MemoryFileSystem *Owner = nullptr;
  std::u16string Path; // "" is the root, else "\\a\\b"
  bool Folder = false;
  uint64_t Position = 0; // a byte, or the next folder entry
};

struct MemoryFileSystem::Volume {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol;
  MemoryFileSystem *Owner = nullptr;
};

namespace {

std::set<MemoryFileSystem::File *> &LiveFiles() {
  static auto *Files = new std::set<MemoryFileSystem::File *>;
  return *Files;
}
std::set<MemoryFileSystem::Volume *> &LiveVolumes() {
  static auto *Volumes = new std::set<MemoryFileSystem::Volume *>;
  return *Volumes;
}

template <typename T, typename P> T *Lookup(std::set<T *> &Live, P *Protocol) {
  for (T *Item : Live)
    if (&Item->Protocol == Protocol)
      return Item;
  return nullptr;
}

// Path's names, in order.
std::vector<std::u16string> Split(const std::u16string &Path) {
  std::vector<std::u16string> Names;
  size_t Start = 0;
  while (Start <= Path.size()) {
    size_t End = Path.find(u'\\', Start);
    if (End == std::u16string::npos)
      End = Path.size();
    if (End > Start)
      Names.push_back(Path.substr(Start, End - Start));
    Start = End + 1;
  }
  return Names;
}

// Where Name leads from the folder Current, taken lexically; false above
// the root.
bool Resolve(const std::u16string &Current, const std::u16string &Name, std::u16string *Out) {
  std::vector<std::u16string> Names;
  if (Name.empty() || Name[0] != u'\\')
    Names = Split(Current);
  for (const std::u16string &Part : Split(Name)) {
    if (Part == u".")
      continue;
    if (Part == u"..") {
      if (Names.empty())
        return false;
      Names.pop_back();
      continue;
    }
    Names.push_back(Part);
  }
  Out->clear();
  for (const std::u16string &N : Names)
    *Out += u"\\" + N;
  return true;
}

std::u16string LastName(const std::u16string &Path) {
  size_t Slash = Path.rfind(u'\\');
  return Slash == std::u16string::npos ? Path : Path.substr(Slash + 1);
}

std::vector<uint8_t> FileInfoOf(const std::u16string &Name, uint64_t Size, bool Folder) {
  std::vector<uint8_t> Info(SIZE_OF_EFI_FILE_INFO + (Name.size() + 1) * sizeof(CHAR16), 0);
  EFI_FILE_INFO Fixed = {};
  Fixed.Size = Info.size();
  Fixed.FileSize = Size;
  Fixed.PhysicalSize = Size;
  Fixed.Attribute = EFI_FILE_READ_ONLY | (Folder ? EFI_FILE_DIRECTORY : 0);
  memcpy(Info.data(), &Fixed, SIZE_OF_EFI_FILE_INFO);
  memcpy(Info.data() + SIZE_OF_EFI_FILE_INFO, Name.data(), Name.size() * sizeof(CHAR16));
  return Info;
}

} // namespace

// The members of the file and volume protocols.
struct MemoryFileOps {
  using Fs = MemoryFileSystem;

  static bool IsFolder(const Fs *Owner, const std::u16string &Path) {
    if (Path.empty())
      return true;
    auto It = Owner->Files_.lower_bound(Path + u"\\");
    return It != Owner->Files_.end() && It->first.compare(0, Path.size() + 1, Path + u"\\") == 0;
  }

  // The names directly inside a folder, in order.
  static std::vector<std::u16string> Entries(const Fs *Owner, const std::u16string &Folder) {
    std::set<std::u16string> Names;
    std::u16string Prefix = Folder + u"\\";
    for (const auto &[Path, Bytes] : Owner->Files_) {
      if (Path.compare(0, Prefix.size(), Prefix) != 0)
        continue;
      std::u16string Rest = Path.substr(Prefix.size());
      Names.insert(Rest.substr(0, Rest.find(u'\\')));
    }
    return {Names.begin(), Names.end()};
  }

  static Fs::File *NewFile(Fs *Owner, const std::u16string &Path) {
    bool Folder = IsFolder(Owner, Path);
    if (!Folder && Owner->Files_.count(Path) == 0)
      return nullptr;
    auto *F = new Fs::File;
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
    F->Owner = Owner;
    F->Path = Path;
    F->Folder = Folder;
    LiveFiles().insert(F);
    return F;
  }

  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This,
                                      EFI_FILE_PROTOCOL **Root) {
    Fs::Volume *V = Lookup(LiveVolumes(), This);
    if (V == nullptr || Root == nullptr)
      return EFI_INVALID_PARAMETER;
    *Root = &NewFile(V->Owner, u"")->Protocol;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                const CHAR16 *FileName, UINT64 OpenMode, UINT64) {
    Fs::File *From = Lookup(LiveFiles(), This);
    if (From == nullptr || NewHandle == nullptr || FileName == nullptr)
      return EFI_INVALID_PARAMETER;
    if (OpenMode != EFI_FILE_MODE_READ)
      return (OpenMode & EFI_FILE_MODE_WRITE) != 0 ? EFI_WRITE_PROTECTED : EFI_INVALID_PARAMETER;
    std::u16string Name;
    for (size_t I = 0;; ++I) {
      if (I == kMaxNameChars)
        return EFI_INVALID_PARAMETER;
      if (FileName[I] == 0)
        break;
      Name += (char16_t)FileName[I];
    }
    // A file's names are taken from the folder that holds it.
    std::u16string Base = From->Folder ? From->Path : From->Path.substr(0, From->Path.rfind(u'\\'));
    std::u16string Path;
    if (!Resolve(Base, Name, &Path))
      return EFI_NOT_FOUND;
    Fs::File *F = NewFile(From->Owner, Path);
    if (F == nullptr)
      return EFI_NOT_FOUND;
    *NewHandle = &F->Protocol;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *This) {
    Fs::File *F = Lookup(LiveFiles(), This);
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
    Fs::File *F = Lookup(LiveFiles(), This);
    if (F == nullptr || BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0))
      return EFI_INVALID_PARAMETER;
    if (F->Folder) {
      std::vector<std::u16string> Names = Entries(F->Owner, F->Path);
      if (F->Position >= Names.size()) {
        *BufferSize = 0;
        return EFI_SUCCESS;
      }
      std::u16string Child = F->Path + u"\\" + Names[F->Position];
      bool Folder = IsFolder(F->Owner, Child);
      std::vector<uint8_t> Info =
          FileInfoOf(Names[F->Position], Folder ? 0 : F->Owner->Files_.at(Child).size(), Folder);
      if (*BufferSize < Info.size()) {
        *BufferSize = Info.size();
        return EFI_BUFFER_TOO_SMALL;
      }
      memcpy(Buffer, Info.data(), Info.size());
      *BufferSize = Info.size();
      ++F->Position;
      return EFI_SUCCESS;
    }
    const std::vector<uint8_t> &Bytes = F->Owner->Files_.at(F->Path);
    uint64_t Left = F->Position < Bytes.size() ? Bytes.size() - F->Position : 0;
    uint64_t Take = std::min<uint64_t>(*BufferSize, Left);
    if (Take != 0)
      memcpy(Buffer, Bytes.data() + F->Position, Take);
    F->Position += Take;
    *BufferSize = Take;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Write(EFI_FILE_PROTOCOL *This, UINTN *, const VOID *) {
    return Lookup(LiveFiles(), This) == nullptr ? EFI_INVALID_PARAMETER : EFI_WRITE_PROTECTED;
  }

  static EFI_STATUS EFIAPI GetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
    Fs::File *F = Lookup(LiveFiles(), This);
    if (F == nullptr || Position == nullptr)
      return EFI_INVALID_PARAMETER;
    if (F->Folder)
      return EFI_UNSUPPORTED;
    *Position = F->Position;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
    Fs::File *F = Lookup(LiveFiles(), This);
    if (F == nullptr)
      return EFI_INVALID_PARAMETER;
    if (F->Folder) {
      // A folder can only start its listing again.
      if (Position != 0)
        return EFI_UNSUPPORTED;
      F->Position = 0;
      return EFI_SUCCESS;
    }
    F->Position = Position == kEndOfFile ? F->Owner->Files_.at(F->Path).size() : Position;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                                   UINTN *BufferSize, VOID *Buffer) {
    Fs::File *F = Lookup(LiveFiles(), This);
    if (F == nullptr || InformationType == nullptr || BufferSize == nullptr)
      return EFI_INVALID_PARAMETER;
    EFI_STATUS Status;
    if (AnswerVolumeInfo(F->Owner->Identity_, InformationType, BufferSize, Buffer, &Status))
      return Status;
    if (memcmp(InformationType, &gEfiFileInfoGuid, sizeof(EFI_GUID)) != 0)
      return EFI_UNSUPPORTED;
    std::vector<uint8_t> Info = FileInfoOf(
        LastName(F->Path), F->Folder ? 0 : F->Owner->Files_.at(F->Path).size(), F->Folder);
    if (Buffer == nullptr || *BufferSize < Info.size()) {
      *BufferSize = Info.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    memcpy(Buffer, Info.data(), Info.size());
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

MemoryFileSystem::MemoryFileSystem(std::map<std::u16string, std::vector<uint8_t>> Files,
                                   std::vector<uint8_t> DevicePath, VolumeIdentity Identity)
    : Files_(std::move(Files)), DevicePath_(std::move(DevicePath)), Identity_(std::move(Identity)) {
}

MemoryFileSystem::~MemoryFileSystem() {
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

size_t MemoryFileSystem::OpenFiles() const {
  return (size_t)std::count_if(LiveFiles().begin(), LiveFiles().end(),
                               [this](const File *F) { return F->Owner == this; });
}

EFI_STATUS MemoryFileSystem::Install(EFI_BOOT_SERVICES *BootServices) {
  if (BootServices == nullptr)
    return EFI_INVALID_PARAMETER;
  if (Handle_ != nullptr)
    return EFI_ALREADY_STARTED;
  if (Volume_ == nullptr) {
    Volume_ = std::make_unique<Volume>();
    Volume_->Protocol = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, MemoryFileOps::OpenVolume};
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

EFI_STATUS MemoryFileSystem::Uninstall() {
  if (Handle_ == nullptr)
    return EFI_NOT_STARTED;
  EFI_STATUS Status =
      UninstallVolumeHandle(Bs_, Handle_, &Volume_->Protocol, DevicePath_.data(), Partition_.get());
  if (!EFI_ERROR(Status))
    Handle_ = nullptr;
  return Status;
}

} // namespace emu::standins
