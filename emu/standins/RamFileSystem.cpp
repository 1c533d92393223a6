// The RAM file-system formats: a decoy instance first (another signature;
// never to be called), then the real one of the board's kind. Format lays
// a read-only simple file system on a RAM disk whose one file, in the
// root, covers the disk's first bytes: name and size come from the info
// the driver passes (kind 0), or from the disk's last block as the driver
// rewrites it after Format laid the block out (kind 1).
#include <algorithm>
#include <cstring>

#include "emu/standins/RecoveryInternal.h"
#include "uefi/Guids.h"

namespace emu::standins {

namespace {

using internal::RecordCall;
using Volume = RamFsVolume;

// The decoy's signature. It differs from RAM_FILE_SYSTEM_FORMAT_SIGNATURE, which only the real
// format record carries.
constexpr uint32_t kDecoySignature = 0x594F4344; // "DCOY"
const char kLastBlockTag[] = "RAMFS-K1";
// The position that SetPosition treats as the end of the file, the all-ones value of the UEFI
// convention.
constexpr uint64_t kEndOfFile = ~0ULL;

RamFileSystemStandIn &F() {
  return RecoveryStandIns().FileSystems;
}
EFI_BOOT_SERVICES *Bs() {
  return StandIns().BootServices;
}

// An open file or the root. The protocol record comes first: a member
// finds its handle from This.
struct FileHandle {
  EFI_FILE_PROTOCOL Protocol;
  Volume *Owner;
  bool IsRoot;
  std::u16string Name;
  uint64_t Size;
  uint64_t Position;
};
// Owns every open file and root handle. A handle's protocol pointer stays valid until FileClose
// erases the handle.
std::vector<std::unique_ptr<FileHandle>> gFiles;

// Maps a protocol pointer back to its handle by address. A closed or unknown pointer gives null,
// which the members turn into EFI_INVALID_PARAMETER.
FileHandle *HandleOf(EFI_FILE_PROTOCOL *This) {
  for (auto &H : gFiles)
    if (&H->Protocol == This)
      return H.get();
  return nullptr;
}

Volume *VolumeOf(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This) {
  for (auto &V : F().Volumes)
    if (&V->Fs == This)
      return V.get();
  return nullptr;
}

// A detached volume has no disk. This is how open handles see the medium gone after
// DetachRamFileSystem.
const RamDiskRecord *DiskOf(const Volume &V) {
  return V.Attached ? RecoveryStandIns().RamDisks.Find(V.Disk) : nullptr;
}

// The file's name and size as they stand now: a kind-1 volume reads them
// from the disk's last block on every open. The size is cut at the disk's
// end.
bool CurrentFile(const Volume &V, std::u16string *Name, uint64_t *Size) {
  const RamDiskRecord *D = DiskOf(V);
  if (D == nullptr)
    return false;
  uint64_t DiskBytes = D->Pool->TotalBytes;
  if (V.Kind != RAM_FILE_SYSTEM_KIND_LAST_BLOCK) {
    *Name = V.Name;
    *Size = std::min(V.Size, DiskBytes);
    return true;
  }
  RAM_DISK_LAST_BLOCK Last;
  // A block shorter than the record, or a failed read, makes FileOpen answer EFI_DEVICE_ERROR.
  if (D->BlockSize < sizeof Last || !RecoveryStandIns().RamDisks.ReadBytes(
                                        *D, (D->BlockCount - 1) * D->BlockSize, &Last, sizeof Last))
    return false;
  Name->clear();
  // The name ends at its first NUL or at the end of the array, whichever comes first.
  for (CHAR16 C : Last.ImageFileName) {
    if (C == 0)
      break;
    Name->push_back(C);
  }
  *Size = std::min<uint64_t>(Last.ImageSize, DiskBytes);
  return true;
}

// Declared ahead because FileOpen's NewHandle parameter hides this function, so FileOpen reaches
// it by its qualified name.
EFI_FILE_PROTOCOL *NewHandle(Volume *Owner, bool IsRoot, std::u16string Name, uint64_t Size);

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                           const CHAR16 *FileName, UINT64 OpenMode, UINT64) {
  FileHandle *H = HandleOf(This);
  if (H == nullptr || NewHandle == nullptr || FileName == nullptr)
    return EFI_INVALID_PARAMETER;
  if (OpenMode != EFI_FILE_MODE_READ)
    return EFI_WRITE_PROTECTED;
  if (!H->IsRoot)
    return EFI_NOT_FOUND; // a file has nothing below it
  std::u16string Wanted(FileName);
  // A path with one leading backslash and the bare name both match. Otherwise the compare is
  // exact, case included.
  if (!Wanted.empty() && Wanted[0] == u'\\')
    Wanted.erase(0, 1);
  std::u16string Name;
  uint64_t Size;
  // Name and size are fetched on every open, so a kind-1 volume picks up whatever the driver last
  // wrote into the disk's last block.
  if (!CurrentFile(*H->Owner, &Name, &Size))
    return EFI_DEVICE_ERROR;
  // An empty path or "." opens a new root handle, not the same one.
  if (Wanted.empty() || Wanted == u".") {
    *NewHandle = ::emu::standins::NewHandle(H->Owner, true, u"", 0);
    return EFI_SUCCESS;
  }
  // An empty current name matches nothing; an empty request was already taken by the root case
  // above.
  if (Name.empty() || Wanted != Name)
    return EFI_NOT_FOUND;
  *NewHandle = ::emu::standins::NewHandle(H->Owner, false, Name, Size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This) {
  for (size_t I = 0; I < gFiles.size(); ++I) {
    if (&gFiles[I]->Protocol == This) {
      // Erasing frees the handle, so This must not be used again. OpenFiles counts the handles
      // that NewHandle made and this has not yet erased.
      gFiles.erase(gFiles.begin() + I);
      --F().OpenFiles;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This) {
  // The handle is closed, as the UEFI Delete member requires, and the warning tells the caller
  // that nothing was removed from this read-only volume.
  FileClose(This);
  return EFI_WARN_DELETE_FAILURE;
}

EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  FileHandle *H = HandleOf(This);
  if (H == nullptr || BufferSize == nullptr)
    return EFI_INVALID_PARAMETER;
  if (H->IsRoot)
    return EFI_UNSUPPORTED; // no directory listing on this volume
  const RamDiskRecord *D = DiskOf(*H->Owner);
  if (D == nullptr)
    return EFI_NO_MEDIA;
  // A position at or past the end leaves nothing, so such a read succeeds with zero bytes. The
  // file's offset is also the disk offset, since the file starts at byte 0 of the disk.
  uint64_t Left = H->Position < H->Size ? H->Size - H->Position : 0;
  uint64_t Take = std::min<uint64_t>(*BufferSize, Left);
  if (Take != 0 && Buffer == nullptr)
    return EFI_INVALID_PARAMETER;
  if (Take != 0 && !RecoveryStandIns().RamDisks.ReadBytes(*D, H->Position, Buffer, Take))
    return EFI_DEVICE_ERROR;
  H->Position += Take;
  *BufferSize = Take;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *, UINTN *, const VOID *) {
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  FileHandle *H = HandleOf(This);
  if (H == nullptr || Position == nullptr)
    return EFI_INVALID_PARAMETER;
  if (H->IsRoot)
    return EFI_UNSUPPORTED;
  *Position = H->Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  FileHandle *H = HandleOf(This);
  if (H == nullptr)
    return EFI_INVALID_PARAMETER;
  if (H->IsRoot)
    return Position == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
  // Positions past the end are kept as given, and reads there return zero bytes.
  H->Position = Position == kEndOfFile ? H->Size : Position;
  return EFI_SUCCESS;
}

// EFI_FILE_INFO with the name; a buffer too short learns the size it needs.
EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN *BufferSize,
                              VOID *Buffer) {
  FileHandle *H = HandleOf(This);
  if (H == nullptr || Type == nullptr || BufferSize == nullptr)
    return EFI_INVALID_PARAMETER;
  if (memcmp(Type, &gEfiFileInfoGuid, sizeof *Type) != 0)
    return EFI_UNSUPPORTED;
  // For an 8-character name this is SIZE_OF_EFI_FILE_INFO + 18: the characters and a NUL, two
  // bytes each.
  UINTN Needed = SIZE_OF_EFI_FILE_INFO + (H->Name.size() + 1) * sizeof(CHAR16);
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr)
    return EFI_INVALID_PARAMETER;
  EFI_FILE_INFO *Info = (EFI_FILE_INFO *)Buffer;
  // Zeroing the whole record supplies the name's NUL and leaves the time fields zero.
  memset(Info, 0, Needed);
  Info->Size = Needed;
  Info->FileSize = H->Size;
  Info->PhysicalSize = H->Size;
  Info->Attribute = EFI_FILE_READ_ONLY | (H->IsRoot ? EFI_FILE_DIRECTORY : 0);
  memcpy(Info->FileName, H->Name.data(), H->Name.size() * sizeof(CHAR16));
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN, const VOID *) {
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *) {
  return EFI_SUCCESS;
}

EFI_FILE_PROTOCOL *NewHandle(Volume *Owner, bool IsRoot, std::u16string Name, uint64_t Size) {
  auto H = std::make_unique<FileHandle>();
  H->Protocol = {EFI_FILE_PROTOCOL_REVISION,
                 FileOpen,
                 FileClose,
                 FileDelete,
                 FileRead,
                 FileWrite,
                 FileGetPosition,
                 FileSetPosition,
                 FileGetInfo,
                 FileSetInfo,
                 FileFlush};
  H->Owner = Owner;
  H->IsRoot = IsRoot;
  H->Name = std::move(Name);
  H->Size = Size;
  H->Position = 0;
  gFiles.push_back(std::move(H));
  ++F().OpenFiles;
  return &gFiles.back()->Protocol;
}

EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  Volume *V = VolumeOf(This);
  if (V == nullptr || Root == nullptr)
    return EFI_INVALID_PARAMETER;
  if (DiskOf(*V) == nullptr)
    return EFI_NO_MEDIA;
  *Root = NewHandle(V, true, u"", 0);
  return EFI_SUCCESS;
}

// Copies at most Max characters and stops at a NUL, so a name that fills every slot without a
// terminator is still taken whole.
std::u16string NameOf(const CHAR16 *Name, size_t Max) {
  std::u16string Out;
  for (size_t I = 0; I < Max && Name[I] != 0; ++I)
    Out.push_back(Name[I]);
  return Out;
}

EFI_STATUS EFIAPI RealFormat(EFI_HANDLE RamDiskHandle, RAM_DISK_FORMAT_INFO *Info) {
  const char *Member = "RamFileSystemFormat.Format";
  RamDiskRecord *D = RecoveryStandIns().RamDisks.Find(RamDiskHandle);
  // Every call, failed ones included, is logged in Formats with what the driver passed.
  FormatCall Call;
  Call.Disk = RamDiskHandle;
  Call.WithInfo = Info != nullptr;
  if (Info != nullptr) {
    Call.ChunkList = Info->ChunkList;
    Call.ImageSize = Info->ImageSize;
    Call.ImageFileName = NameOf(Info->ImageFileName, QIM_NAME_CHARACTERS);
    Call.RamDiskName = NameOf(Info->RamDiskName, QIM_NAME_CHARACTERS);
  }
  EFI_STATUS Status = EFI_SUCCESS;
  bool LastBlockKind = F().Kind == RAM_FILE_SYSTEM_KIND_LAST_BLOCK;
  // Only a last-block volume may be formatted without info, because it takes its name and size
  // from the disk instead.
  if (D == nullptr || (!LastBlockKind && Info == nullptr))
    Status = EFI_INVALID_PARAMETER;
  // A disk can carry only one attached volume. A detached record on the same handle does not block
  // a new format.
  for (auto &V : F().Volumes)
    if (Status == EFI_SUCCESS && V->Attached && V->Disk == RamDiskHandle)
      Status = EFI_ALREADY_STARTED;
  if (Status == EFI_SUCCESS && LastBlockKind) {
    // The last block is overwritten with the pattern before the volume exists. The driver has to
    // rewrite that block afterwards for the file to get a name and a size.
    std::vector<uint8_t> Layout = RamFsLastBlockLayout(D->BlockSize);
    if (!RecoveryStandIns().RamDisks.WriteBytes(*D, (D->BlockCount - 1) * D->BlockSize,
                                                Layout.data(), Layout.size()))
      Status = EFI_DEVICE_ERROR;
  }
  if (Status == EFI_SUCCESS) {
    auto V = std::make_unique<Volume>();
    V->Fs = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, OpenVolume};
    V->Disk = RamDiskHandle;
    V->Kind = F().Kind;
    V->Name = Call.ImageFileName;
    V->Size = Call.ImageSize;
    // The file system goes onto the disk's own handle. If that install fails, the new volume is
    // dropped, but a last block already written stays.
    EFI_HANDLE Handle = RamDiskHandle;
    Status = Bs()->InstallProtocolInterface(&Handle, &gEfiSimpleFileSystemProtocolGuid,
                                            EFI_NATIVE_INTERFACE, &V->Fs);
    if (Status == EFI_SUCCESS)
      F().Volumes.push_back(std::move(V));
  }
  Call.Status = Status;
  F().Formats.push_back(Call);
  return RecordCall(Member, 0, Status);
}

EFI_STATUS EFIAPI DecoyFormat(EFI_HANDLE, RAM_DISK_FORMAT_INFO *) {
  internal::RecordFault("RamFileSystemFormat: the decoy instance was called");
  return RecordCall("RamFileSystemFormat.Decoy", 0, EFI_UNSUPPORTED);
}

} // namespace

std::vector<uint8_t> RamFsLastBlockLayout(uint32_t BlockSize) {
  std::vector<uint8_t> Block(BlockSize);
  // Each byte is 0xA5 XOR its index, cut to 8 bits: byte 1 is 0xA4, and byte 256 is 0xA5 again.
  for (uint32_t I = 0; I < BlockSize; ++I)
    Block[I] = (uint8_t)(0xA5 ^ I);
  // The tag, without its NUL, overlays the start of the block and is shortened when the block is
  // smaller.
  memcpy(Block.data(), kLastBlockTag, std::min<size_t>(sizeof kLastBlockTag - 1, BlockSize));
  return Block;
}

namespace internal {

void InitRamFileSystems(RamFileSystemStandIn &S) {
  // The decoy is set first, with kind 0. The real record's kind is copied from S.Kind at this
  // moment, whereas RealFormat reads F().Kind on every call.
  S.Decoy = {0, kDecoySignature, DecoyFormat};
  S.Format = {S.Kind, RAM_FILE_SYSTEM_FORMAT_SIGNATURE, RealFormat};
}

// RamDiskDestroy calls this before the disk's own protocols are uninstalled. The status of the
// uninstall here is not checked.
void DetachRamFileSystem(EFI_HANDLE Disk) {
  for (auto &V : F().Volumes) {
    if (V->Attached && V->Disk == Disk) {
      Bs()->UninstallProtocolInterface(Disk, &gEfiSimpleFileSystemProtocolGuid, &V->Fs);
      // Files still open on it answer "no medium" from now on; the record
      // stays, since their handles point into it.
      V->Attached = false;
    }
  }
}

} // namespace internal

} // namespace emu::standins
