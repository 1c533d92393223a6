// The read-only file system's protocol members, open files and install.
#include "emu/standins/ReadOnlyVolume.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "uefi/Guids.h"

namespace emu::standins {

namespace {

// A caller's name is read up to its NUL, but never further than this.
constexpr size_t kMaxNameChars = 4096;
// The value SetPosition takes to mean the end of the file: all bits set, as UEFI defines it.
constexpr uint64_t kEndOfFile = ~0ULL;

// Text after the last '/', or the whole path when there is none: "a/b.txt" gives "b.txt", and the
// root "" gives "", so the root's info record has an empty name.
std::string LastPart(const std::string &Relative) {
  size_t Slash = Relative.rfind('/');
  return Slash == std::string::npos ? Relative : Relative.substr(Slash + 1);
}

// Path up to the last '/': "a/b.txt" gives "a", and "b.txt" gives "", the root.
std::string ParentOf(const std::string &Relative) {
  size_t Slash = Relative.rfind('/');
  return Slash == std::string::npos ? std::string() : Relative.substr(0, Slash);
}

// Builds an EFI_FILE_INFO record: the fixed part, then the name in UCS-2. The vector starts
// zero-filled, so the one extra CHAR16 counted in its size is the terminating NUL. For the name
// "ab", Size is SIZE_OF_EFI_FILE_INFO + 6. A folder reports size 0 whatever the entry holds, and
// every record carries EFI_FILE_READ_ONLY.
std::vector<uint8_t> FileInfoOf(const ReadOnlyVolume::Entry &E, const std::u16string &Name) {
  std::vector<uint8_t> Info(SIZE_OF_EFI_FILE_INFO + (Name.size() + 1) * sizeof(CHAR16), 0);
  EFI_FILE_INFO Fixed = {};
  Fixed.Size = Info.size();
  Fixed.FileSize = E.Folder ? 0 : E.Size;
  Fixed.PhysicalSize = Fixed.FileSize;
  Fixed.CreateTime = E.Created;
  Fixed.LastAccessTime = E.Accessed;
  Fixed.ModificationTime = E.Modified;
  Fixed.Attribute = EFI_FILE_READ_ONLY | (E.Folder ? EFI_FILE_DIRECTORY : 0);
  memcpy(Info.data(), &Fixed, SIZE_OF_EFI_FILE_INFO);
  memcpy(Info.data() + SIZE_OF_EFI_FILE_INFO, Name.data(), Name.size() * sizeof(CHAR16));
  return Info;
}

// An information record into the caller's buffer, or its size when the
// buffer is short.
EFI_STATUS Answer(const std::vector<uint8_t> &Info, UINTN *BufferSize, VOID *Buffer) {
  // A null buffer counts as short. Either way *BufferSize ends at the record's full size, so the
  // caller can allocate and call again.
  if (Buffer == nullptr || *BufferSize < Info.size()) {
    *BufferSize = Info.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(Buffer, Info.data(), Info.size());
  *BufferSize = Info.size();
  return EFI_SUCCESS;
}

} // namespace

// One record per open handle. NewFile adds it to LiveFiles, and it stays there until Close or
// until its owner is destroyed. Every member finds the record by matching the protocol address.
struct ReadOnlyVolume::File {
  EFI_FILE_PROTOCOL Protocol; // first: This leads back to the record
  ReadOnlyVolume *Owner = nullptr;
  std::string Relative; // "" is the root
  Entry Found;
  uint64_t Position = 0; // a byte, or the next folder entry
  // A folder's names, taken once at open, so later changes in the backend do not show in this
  // listing. Empty for a file.
  std::vector<std::string> Entries;
};

// The record installed as the simple file system. Owner is how OpenVolume reaches the backend.
struct ReadOnlyVolume::Volume {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol;
  ReadOnlyVolume *Owner = nullptr;
};

namespace {

// Allocated and never freed, so the set is never destroyed and stays usable from destructors that
// run at exit.
std::set<ReadOnlyVolume::File *> &LiveFiles() {
  static auto *Files = new std::set<ReadOnlyVolume::File *>;
  return *Files;
}
std::set<ReadOnlyVolume::Volume *> &LiveVolumes() {
  static auto *Volumes = new std::set<ReadOnlyVolume::Volume *>;
  return *Volumes;
}

// Linear scan for the record whose Protocol sits at this address. A pointer never handed out, or
// already closed, gives nullptr, which each member turns into EFI_INVALID_PARAMETER.
template <typename T, typename P> T *Lookup(std::set<T *> &Live, P *Protocol) {
  for (T *Item : Live)
    if (&Item->Protocol == Protocol)
      return Item;
  return nullptr;
}

} // namespace

// Each UCS-2 unit is one code point, written in 1 to 3 bytes. For example, 0xE9 gives
// 0xC0|(0xE9>>6) = 0xC3, then 0x80|0x29 = 0xA9. Surrogates are refused rather than combined into
// pairs.
std::string NameToUtf8(const std::u16string &Name, bool *Ok) {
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

// The lead byte sets the length: below 0x80 is 1 byte, 110xxxxx is 2, 1110xxxx is 3. Any other
// lead, and a sequence cut off by the end of the string, becomes one '?' per byte. Continuation
// bytes give their low 6 bits without a check of their top bits. For example, C3 A9 gives
// (3<<6)|0x29 = 0xE9.
std::u16string NameFromUtf8(const std::string &Name) {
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

// The members of the file and volume protocols.
struct VolumeOps {
  using File = ReadOnlyVolume::File;

  // Asks the backend first and returns nullptr when nothing is at Relative. For a folder, the
  // listing is taken here, once.
  static File *NewFile(ReadOnlyVolume *Owner, const std::string &Relative) {
    ReadOnlyVolume::Entry Found;
    if (!Owner->Find(Relative, &Found))
      return nullptr;
    auto *F = new File;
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
    F->Relative = Relative;
    F->Found = Found;
    if (Found.Folder)
      F->Entries = Owner->List(Found, Relative);
    LiveFiles().insert(F);
    return F;
  }

  // The place as it stands now; as it was at the open when it is gone.
  static ReadOnlyVolume::Entry Current(const File *F) {
    ReadOnlyVolume::Entry Now;
    return F->Owner->Find(F->Relative, &Now) ? Now : F->Found;
  }

  // Each call makes a new root handle, which the caller must close on its own.
  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This,
                                      EFI_FILE_PROTOCOL **Root) {
    ReadOnlyVolume::Volume *V = Lookup(LiveVolumes(), This);
    if (V == nullptr || Root == nullptr)
      return EFI_INVALID_PARAMETER;
    File *F = NewFile(V->Owner, "");
    if (F == nullptr)
      return EFI_DEVICE_ERROR; // the volume went away
    *Root = &F->Protocol;
    return EFI_SUCCESS;
  }

  // Only plain read mode opens anything. Read-write, with or without create, gets
  // EFI_WRITE_PROTECTED; any other mode is invalid. The attributes are ignored.
  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                const CHAR16 *FileName, UINT64 OpenMode, UINT64) {
    File *From = Lookup(LiveFiles(), This);
    if (From == nullptr || NewHandle == nullptr || FileName == nullptr)
      return EFI_INVALID_PARAMETER;
    if (OpenMode != EFI_FILE_MODE_READ) {
      bool Writing = OpenMode == (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) ||
                     OpenMode == (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE);
      return Writing ? EFI_WRITE_PROTECTED : EFI_INVALID_PARAMETER;
    }
    std::u16string Name;
    // The limit check runs before the NUL test, so a name of exactly 4096 units is refused as
    // well.
    for (size_t I = 0;; ++I) {
      if (I == kMaxNameChars)
        return EFI_INVALID_PARAMETER;
      if (FileName[I] == 0)
        break;
      Name += (char16_t)FileName[I];
    }
    // A file's names are taken from the folder that holds it.
    std::string Base = From->Found.Folder ? From->Relative : ParentOf(From->Relative);
    std::string Relative;
    // Resolution is lexical only. An empty name gives Base itself, so opening "" from a file opens
    // the folder that holds it.
    if (!ReadOnlyVolume::ResolveName(Base, Name, &Relative))
      return EFI_NOT_FOUND;
    File *F = NewFile(From->Owner, Relative);
    if (F == nullptr)
      return EFI_NOT_FOUND;
    *NewHandle = &F->Protocol;
    return EFI_SUCCESS;
  }

  // The record leaves the set before it is freed, so a second Close of the same handle gets
  // EFI_INVALID_PARAMETER instead of touching freed memory.
  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *This) {
    File *F = Lookup(LiveFiles(), This);
    if (F == nullptr)
      return EFI_INVALID_PARAMETER;
    LiveFiles().erase(F);
    delete F;
    return EFI_SUCCESS;
  }

  // As UEFI requires, the handle is closed even though the delete fails.
  static EFI_STATUS EFIAPI Delete(EFI_FILE_PROTOCOL *This) {
    // Read-only: the handle is closed and nothing is deleted.
    if (Close(This) != EFI_SUCCESS)
      return EFI_INVALID_PARAMETER;
    return EFI_WARN_DELETE_FAILURE;
  }

  // A folder returns one info record per call. Position moves only on success, so a short buffer
  // gets the needed size and the same entry again. At the end of the listing, the size is 0.
  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
    File *F = Lookup(LiveFiles(), This);
    if (F == nullptr || BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0))
      return EFI_INVALID_PARAMETER;
    if (F->Found.Folder) {
      if (F->Position >= F->Entries.size()) {
        *BufferSize = 0;
        return EFI_SUCCESS;
      }
      const std::string &Name = F->Entries[F->Position];
      ReadOnlyVolume::Entry Child;
      // The result of Find is not checked. If the entry has gone since the open, Child keeps its
      // defaults: not a folder, size 0.
      F->Owner->Find(F->Relative.empty() ? Name : F->Relative + "/" + Name, &Child);
      EFI_STATUS Status = Answer(FileInfoOf(Child, NameFromUtf8(Name)), BufferSize, Buffer);
      if (Status == EFI_SUCCESS)
        ++F->Position;
      return Status;
    }
    // A file reads through Found, the entry from the open. Position moves by the count ReadAt
    // reports, and ReadAt's error for an offset past the end is passed through.
    uint64_t Size = *BufferSize;
    EFI_STATUS Status = F->Owner->ReadAt(F->Found, F->Position, Buffer, &Size);
    if (Status != EFI_SUCCESS)
      return Status;
    F->Position += Size;
    *BufferSize = (UINTN)Size;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Write(EFI_FILE_PROTOCOL *This, UINTN *, const VOID *) {
    return Lookup(LiveFiles(), This) == nullptr ? EFI_INVALID_PARAMETER : EFI_WRITE_PROTECTED;
  }

  static EFI_STATUS EFIAPI GetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
    File *F = Lookup(LiveFiles(), This);
    if (F == nullptr || Position == nullptr)
      return EFI_INVALID_PARAMETER;
    // A folder keeps its place in the listing, not a byte, so there is nothing to report.
    if (F->Found.Folder)
      return EFI_UNSUPPORTED;
    *Position = F->Position;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
    File *F = Lookup(LiveFiles(), This);
    if (F == nullptr)
      return EFI_INVALID_PARAMETER;
    if (F->Found.Folder) {
      // A folder can only start its listing again.
      if (Position != 0)
        return EFI_UNSUPPORTED;
      F->Position = 0;
      return EFI_SUCCESS;
    }
    // The end marker becomes the size the backend reports now (see Current). Any other value is
    // stored as is, even past the end.
    F->Position = Position == kEndOfFile ? Current(F).Size : Position;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                                   UINTN *BufferSize, VOID *Buffer) {
    File *F = Lookup(LiveFiles(), This);
    if (F == nullptr || InformationType == nullptr || BufferSize == nullptr)
      return EFI_INVALID_PARAMETER;
    EFI_STATUS Status;
    // Volume-level information types are answered from the identity first. After that, only
    // EFI_FILE_INFO is known.
    if (AnswerVolumeInfo(F->Owner->Identity_, InformationType, BufferSize, Buffer, &Status))
      return Status;
    if (memcmp(InformationType, &gEfiFileInfoGuid, sizeof(EFI_GUID)) != 0)
      return EFI_UNSUPPORTED;
    return Answer(FileInfoOf(Current(F), NameFromUtf8(LastPart(F->Relative))), BufferSize, Buffer);
  }

  static EFI_STATUS EFIAPI SetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *, UINTN, const VOID *) {
    return Lookup(LiveFiles(), This) == nullptr ? EFI_INVALID_PARAMETER : EFI_WRITE_PROTECTED;
  }

  static EFI_STATUS EFIAPI Flush(EFI_FILE_PROTOCOL *This) {
    return Lookup(LiveFiles(), This) == nullptr ? EFI_INVALID_PARAMETER : EFI_WRITE_PROTECTED;
  }
};

// Example: Current "a/b" with Name "..\\c" gives parts [a, b]. ".." pops to [a], then "c" gives
// "a/c". A leading '\' skips Current; the empty part in front of it is passed over. "\\.." returns
// false.
bool ReadOnlyVolume::ResolveName(const std::string &Current, const std::u16string &Name,
                                 std::string *Relative) {
  std::vector<std::string> Parts;
  if (Name.empty() || Name[0] != u'\\') {
    // Splits Current on '/'. The root "" gives no parts.
    for (size_t Start = 0; Start < Current.size();) {
      size_t Slash = Current.find('/', Start);
      if (Slash == std::string::npos)
        Slash = Current.size();
      Parts.push_back(Current.substr(Start, Slash - Start));
      Start = Slash + 1;
    }
  }
  // The test is <= so the part after the last separator is handled. An empty Name still runs once,
  // with an empty part, and resolves to Current.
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
    std::string Utf8 = NameToUtf8(Part, &Ok);
    // A separator of the places inside one name would reach somewhere else.
    if (!Ok || Utf8.find('/') != std::string::npos)
      return false;
    Parts.push_back(Utf8);
  }
  std::string Out;
  for (const std::string &P : Parts)
    Out += (Out.empty() ? "" : "/") + P;
  *Relative = Out;
  return true;
}

ReadOnlyVolume::ReadOnlyVolume(std::vector<uint8_t> DevicePath)
    : DevicePath_(std::move(DevicePath)) {}

// Removes the volume from the live set, so later OpenVolume calls on its protocol get
// EFI_INVALID_PARAMETER. Frees every file still open on this volume, so their handles stop being
// found.
ReadOnlyVolume::~ReadOnlyVolume() {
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

EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *ReadOnlyVolume::Protocol() {
  return Volume_ != nullptr ? &Volume_->Protocol : nullptr;
}

// The live set is shared by all volumes, so only this volume's records are counted.
size_t ReadOnlyVolume::OpenFiles() const {
  return (size_t)std::count_if(LiveFiles().begin(), LiveFiles().end(),
                               [this](const File *F) { return F->Owner == this; });
}

// The Volume record is made on the first install and reused later; each install gets a new handle.
EFI_STATUS ReadOnlyVolume::Install(EFI_BOOT_SERVICES *BootServices) {
  if (BootServices == nullptr)
    return EFI_INVALID_PARAMETER;
  if (Handle_ != nullptr)
    return EFI_ALREADY_STARTED;
  EFI_STATUS Status = Ready();
  if (EFI_ERROR(Status))
    return Status;
  if (Volume_ == nullptr) {
    Volume_ = std::make_unique<Volume>();
    Volume_->Protocol = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, VolumeOps::OpenVolume};
    Volume_->Owner = this;
    LiveVolumes().insert(Volume_.get());
  }
  EFI_HANDLE New = nullptr;
  Status = BootServices->InstallMultipleProtocolInterfaces(
      &New, &gEfiSimpleFileSystemProtocolGuid, &Volume_->Protocol, &gEfiDevicePathProtocolGuid,
      DevicePath_.data(), nullptr);
  // The partition record goes on second. If that fails, the first pair comes off again, so no
  // half-filled handle remains. Bs_ and Handle_ change only on full success.
  if (!EFI_ERROR(Status) && Identity_.Partition) {
    Partition_ = std::make_unique<VOLUME_PARTITION_INFO>(*Identity_.Partition);
    Status = BootServices->InstallProtocolInterface(&New, &gVolumePartitionInfoProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, Partition_.get());
    if (EFI_ERROR(Status))
      BootServices->UninstallMultipleProtocolInterfaces(
          New, &gEfiSimpleFileSystemProtocolGuid, &Volume_->Protocol, &gEfiDevicePathProtocolGuid,
          DevicePath_.data(), nullptr);
  }
  if (EFI_ERROR(Status))
    return Status;
  Bs_ = BootServices;
  Handle_ = New;
  return EFI_SUCCESS;
}

// The partition record comes off first. Handle_ is cleared only when the main pair comes off, so a
// failed Uninstall can be called again.
EFI_STATUS ReadOnlyVolume::Uninstall() {
  if (Handle_ == nullptr)
    return EFI_NOT_STARTED;
  if (Partition_ != nullptr)
    Bs_->UninstallProtocolInterface(Handle_, &gVolumePartitionInfoProtocolGuid, Partition_.get());
  EFI_STATUS Status = Bs_->UninstallMultipleProtocolInterfaces(
      Handle_, &gEfiSimpleFileSystemProtocolGuid, &Volume_->Protocol, &gEfiDevicePathProtocolGuid,
      DevicePath_.data(), nullptr);
  if (!EFI_ERROR(Status))
    Handle_ = nullptr;
  return Status;
}

} // namespace emu::standins
