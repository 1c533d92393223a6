// The disk-image mounter and the boot policy of a recovery boot, and the
// test hook its booter reports to.
#include <cstring>

#include "emu/standins/RecoveryInternal.h"
#include "lib/support/DevicePath.h"
#include "lib/support/DevicePathText.h"
#include "uefi/Guids.h"
#include "uefi/Protocol/LoadedImage.h"

namespace emu::standins {

namespace {

using internal::RecordCall;

// An image file larger than this is not read (the largest RAM disk a
// recovery boot makes holds less).
constexpr uint64_t kMaxImageBytes = 1ULL << 30;
// A caller's device path is read up to this size.
constexpr UINTN kMaxPathBytes = 0x10000;

// Mounts a disk-image file as an in-memory volume, answers boot-option queries for such volumes,
// and records what a booter reports when it starts. MountImage reads the whole image through the
// simple file system that holds its path, parses it as a QIM container, and copies each listed
// file into a MemoryFileSystem. That volume is installed on a new handle whose path is the image's
// path plus a numbered vendor node, and the mount is kept in K().Mounts. GetBootOptions later
// finds the mount by that handle and returns its boot files as one multi-instance device path;
// settings on K() can force either member's result.
KorvaStandIn &K() {
  return RecoveryStandIns().Korva;
}
EFI_BOOT_SERVICES *Bs() {
  return StandIns().BootServices;
}

// Copies a device path minus its final end node, so that nodes can be appended; Size must be the
// full size, end node included.
std::vector<uint8_t> WithoutEnd(const uint8_t *Path, size_t Size) {
  return std::vector<uint8_t>(Path, Path + Size - END_DEVICE_PATH_LENGTH);
}

void PutNode(std::vector<uint8_t> &Out, uint8_t Type, uint8_t SubType, const void *Data,
             size_t Size) {
  // The length counts the 4-byte header too and is stored little-endian: 20 data bytes give 24,
  // written as 0x18, 0x00.
  size_t Length = sizeof(EFI_DEVICE_PATH_PROTOCOL) + Size;
  Out.insert(Out.end(), {Type, SubType, (uint8_t)Length, (uint8_t)(Length >> 8)});
  Out.insert(Out.end(), (const uint8_t *)Data, (const uint8_t *)Data + Size);
}

// An end node is a bare header; SubType picks end of instance or end of the whole path.
void PutEnd(std::vector<uint8_t> &Out, uint8_t SubType) {
  PutNode(Out, END_DEVICE_PATH_TYPE, SubType, nullptr, 0);
}

// The name of a file-path node: its characters up to a NUL, within the node.
std::u16string NodeName(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  std::u16string Name;
  const uint8_t *Bytes = (const uint8_t *)Node + SIZE_OF_FILEPATH_DEVICE_PATH;
  // Characters start after the node's header: a node of length 14 holds (14 - 4) / 2 = 5 UTF-16
  // units, and a NUL among them ends the name early.
  size_t Characters = (DevicePathNodeLength(Node) - SIZE_OF_FILEPATH_DEVICE_PATH) / 2;
  for (size_t I = 0; I < Characters; ++I) {
    // Each unit is built from two bytes, low byte first, so no aligned char16_t read is made
    // inside the node.
    char16_t C = (char16_t)(Bytes[2 * I] | Bytes[2 * I + 1] << 8);
    if (C == 0)
      break;
    Name.push_back(C);
  }
  return Name;
}

// The whole of the file Path names on a simple file system: every node
// after the volume's names one step of the way.
EFI_STATUS ReadImageFile(EFI_DEVICE_PATH_PROTOCOL *Path, std::vector<uint8_t> *Bytes) {
  EFI_DEVICE_PATH_PROTOCOL *Rest = Path;
  EFI_HANDLE Device = nullptr;
  // LocateDevicePath moves Rest past the part of Path that leads to a handle with a simple file
  // system; the nodes left over are meant to name the file.
  EFI_STATUS Status = Bs()->LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &Rest, &Device);
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  if (Status == EFI_SUCCESS)
    Status = Bs()->HandleProtocol(Device, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Fs);
  EFI_FILE_PROTOCOL *File = nullptr;
  if (Status == EFI_SUCCESS)
    Status = Fs->OpenVolume(Fs, &File);
  if (Status != EFI_SUCCESS)
    return Status;
  // Each file-path node is opened relative to the last file opened, and the parent is closed once
  // the child is open; any other node type ends the walk with EFI_UNSUPPORTED, leaving File as the
  // last one opened so it is still closed below.
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Rest; !IsDevicePathEnd(Node);
       Node = NextDevicePathNode(Node)) {
    if (DevicePathType(Node) != MEDIA_DEVICE_PATH || DevicePathSubType(Node) != MEDIA_FILEPATH_DP) {
      Status = EFI_UNSUPPORTED;
      break;
    }
    std::u16string Name = NodeName(Node);
    EFI_FILE_PROTOCOL *Next = nullptr;
    Status = File->Open(File, &Next, Name.c_str(), EFI_FILE_MODE_READ, 0);
    if (Status != EFI_SUCCESS)
      break;
    File->Close(File);
    File = Next;
  }
  // Read to the end: no size need be believed.
  Bytes->clear();
  // Reads go in 1 MiB pieces until one returns no bytes; a reported size larger than the piece, or
  // a total over kMaxImageBytes, ends with EFI_BAD_BUFFER_SIZE. If the walk failed, Status is
  // already an error and no read is made.
  std::vector<uint8_t> Piece(1 << 20);
  while (Status == EFI_SUCCESS) {
    UINTN Size = Piece.size();
    Status = File->Read(File, &Size, Piece.data());
    if (Status != EFI_SUCCESS || Size == 0)
      break;
    if (Size > Piece.size() || Bytes->size() + Size > kMaxImageBytes)
      Status = EFI_BAD_BUFFER_SIZE;
    else
      Bytes->insert(Bytes->end(), Piece.begin(), Piece.begin() + Size);
  }
  // File is the volume root or the deepest file opened, closed on every path past OpenVolume.
  File->Close(File);
  return Status;
}

EFI_STATUS EFIAPI MountImage(EFI_DEVICE_PATH_PROTOCOL *ImageFile, EFI_HANDLE *FsHandle) {
  const char *Member = "KorvaDiskImage.MountImage";
  // Null arguments fail before *FsHandle is touched; after that it stays null on every failure,
  // and also when MountWithoutHandle reports success with no handle.
  if (ImageFile == nullptr || FsHandle == nullptr)
    return RecordCall(Member, 0, EFI_INVALID_PARAMETER);
  *FsHandle = nullptr;
  // A forced MountResult is returned before the path is checked or anything is read.
  if (K().MountResult != EFI_SUCCESS)
    return RecordCall(Member, 0, K().MountResult);
  if (K().MountWithoutHandle)
    return RecordCall(Member, 0, EFI_SUCCESS);
  if (!IsDevicePathValid(ImageFile, kMaxPathBytes))
    return RecordCall(Member, 0, EFI_INVALID_PARAMETER);
  UINTN PathSize = GetDevicePathSize(ImageFile);

  auto Mount = std::make_unique<QimMount>();
  std::vector<uint8_t> Image;
  EFI_STATUS Status = ReadImageFile(ImageFile, &Image);
  if (Status != EFI_SUCCESS)
    return RecordCall(Member, 0, Status);
  // A container that does not parse gives EFI_VOLUME_CORRUPTED, with the parser's message left in
  // K().MountError.
  if (!host::ParseQimContainer(Image.data(), Image.size(), &Mount->Container, &K().MountError))
    return RecordCall(Member, 0, EFI_VOLUME_CORRUPTED);

  std::map<std::u16string, std::vector<uint8_t>> Files;
  // Each listed file is copied out of the image bytes by its offset and length; a path listed
  // twice keeps the later copy.
  for (const host::QimFile &F : Mount->Container.Files)
    Files[F.Path].assign(Image.begin() + F.Offset, Image.begin() + F.Offset + F.Length);
  VolumeIdentity Identity;
  // The flags choose which identity values the volume answers; both take Container.VolumeUuid.
  if (Mount->Container.Flags & host::kQimAnswersVolumeUuid)
    Identity.VolumeUuid = Mount->Container.VolumeUuid;
  if (Mount->Container.Flags & host::kQimAnswersFileSystemUuid)
    Identity.FileSystemUuid = Mount->Container.VolumeUuid;

  // Mount numbers count from 1 in order of kept mounts: with two mounts kept, the next is 3. The
  // number follows kQimVolumeGuid in the vendor node, so two mounts of the same image file get
  // different volume paths.
  Mount->Number = (uint32_t)K().Mounts.size() + 1;
  Mount->ImagePath.assign((const uint8_t *)ImageFile, (const uint8_t *)ImageFile + PathSize);
  // The volume's path is the image file's path without its end node, then the 20-byte vendor node,
  // then a new end node.
  std::vector<uint8_t> VolumePath = WithoutEnd(Mount->ImagePath.data(), PathSize);
  uint8_t Vendor[sizeof(EFI_GUID) + sizeof(uint32_t)];
  memcpy(Vendor, &kQimVolumeGuid, sizeof(EFI_GUID));
  memcpy(Vendor + sizeof(EFI_GUID), &Mount->Number, sizeof(uint32_t));
  PutNode(VolumePath, MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, Vendor, sizeof Vendor);
  PutEnd(VolumePath, END_ENTIRE_DEVICE_PATH_SUBTYPE);
  Mount->Volume =
      std::make_unique<MemoryFileSystem>(std::move(Files), std::move(VolumePath), Identity);
  // The mount is added to Mounts only once its volume is installed; on failure the local
  // unique_ptr is destroyed at return.
  Status = Mount->Volume->Install(Bs());
  if (Status != EFI_SUCCESS)
    return RecordCall(Member, 0, Status);
  *FsHandle = Mount->Volume->Handle();
  K().Mounts.push_back(std::move(Mount));
  return RecordCall(Member, 0, EFI_SUCCESS);
}

// The boot files of a mounted volume, each as the volume's path with the
// file's path behind it.
std::vector<std::vector<uint8_t>> MountedBootFiles(EFI_HANDLE Volume) {
  std::vector<std::vector<uint8_t>> Instances;
  for (const auto &M : K().Mounts) {
    // Mounts are matched by the handle their volume was installed on; a handle no mount owns gives
    // no instances.
    if (M->Volume->Handle() != Volume)
      continue;
    const std::vector<uint8_t> &Path = M->Volume->DevicePath();
    for (const host::QimFile *F : host::QimBootFiles(M->Container)) {
      // Each instance is the volume path without its end node, a file-path node holding the boot
      // file's name and its NUL, and an end node: a 16-character name gives 17 units, 34 data
      // bytes and a node length of 38.
      std::vector<uint8_t> Instance = WithoutEnd(Path.data(), Path.size());
      std::u16string Name = F->Path;
      Name.push_back(u'\0');
      PutNode(Instance, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Name.data(),
              Name.size() * sizeof(char16_t));
      PutEnd(Instance, END_ENTIRE_DEVICE_PATH_SUBTYPE);
      Instances.push_back(std::move(Instance));
    }
  }
  return Instances;
}

EFI_STATUS EFIAPI GetBootOptions(EFI_HANDLE Volume, UINTN Kind,
                                 EFI_DEVICE_PATH_PROTOCOL **Options) {
  // Done logs volume, kind and status in BootOptionsCalls and records the call before the status
  // is returned.
  auto Done = [&](EFI_STATUS Status) {
    K().BootOptionsCalls.push_back({Volume, Kind, Status});
    return RecordCall("KorvaBootPolicy.GetBootOptions", 0, Status);
  };
  if (Options == nullptr)
    return Done(EFI_INVALID_PARAMETER);
  if (K().BootOptionsResult != EFI_SUCCESS)
    return Done(K().BootOptionsResult);
  std::vector<uint8_t> Path;
  // ScriptedOptions, when set, is returned byte for byte in place of the mounted boot files,
  // whatever Volume is.
  if (K().ScriptedOptions) {
    Path = *K().ScriptedOptions;
  } else {
    std::vector<std::vector<uint8_t>> Instances = MountedBootFiles(Volume);
    // No mount with this handle, or no boot file on it, gives EFI_NOT_FOUND and leaves *Options
    // untouched.
    if (Instances.empty())
      return Done(EFI_NOT_FOUND);
    Path = JoinDevicePathInstances(Instances);
  }
  // Pool the caller frees.
  VOID *Buffer = nullptr;
  EFI_STATUS Status = Bs()->AllocatePool(EfiBootServicesData, Path.size(), &Buffer);
  if (Status != EFI_SUCCESS)
    return Done(Status);
  memcpy(Buffer, Path.data(), Path.size());
  *Options = (EFI_DEVICE_PATH_PROTOCOL *)Buffer;
  return Done(EFI_SUCCESS);
}

std::string PathText(const std::vector<uint8_t> &Path) {
  const auto *P = (const EFI_DEVICE_PATH_PROTOCOL *)Path.data();
  // DevicePathToText is called twice as used here: first with no buffer to get the length, then
  // into a buffer one unit longer for the terminator.
  UINTN Length = DevicePathToText(P, TRUE, TRUE, nullptr, nullptr, 0);
  std::vector<CHAR16> Text(Length + 1);
  DevicePathToText(P, TRUE, TRUE, nullptr, Text.data(), Text.size());
  std::string Out;
  // Only ASCII units are kept as they are; any unit at 0x80 or above becomes '?'.
  for (UINTN I = 0; I < Length; ++I)
    Out.push_back(Text[I] < 0x80 ? (char)Text[I] : '?');
  return Out;
}

// The booter's report: its whole file path from its loaded image.
EFI_STATUS EFIAPI BooterEntered(IMAGE_PROBE_PROTOCOL *, EFI_HANDLE ImageHandle,
                                EFI_SYSTEM_TABLE *) {
  BooterHookStandIn &H = RecoveryStandIns().Booter;
  BooterRun Run{{}, {}, H.Answer};
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
  if (Bs()->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Image) ==
      EFI_SUCCESS) {
    // The recorded path is the device path of the image's device without its end node, then the
    // image's own FilePath with its end; either part is left out when it cannot be found or
    // measures 0.
    if (Image->DeviceHandle != nullptr &&
        Bs()->HandleProtocol(Image->DeviceHandle, &gEfiDevicePathProtocolGuid,
                             (VOID **)&DevicePath) == EFI_SUCCESS) {
      UINTN Size = GetDevicePathSize(DevicePath);
      if (Size != 0)
        Run.FilePath = WithoutEnd((const uint8_t *)DevicePath, Size);
    }
    UINTN Size = GetDevicePathSize(Image->FilePath);
    if (Size != 0)
      Run.FilePath.insert(Run.FilePath.end(), (const uint8_t *)Image->FilePath,
                          (const uint8_t *)Image->FilePath + Size);
  }
  // Text is made only when the joined bytes still measure as a device path.
  if (!Run.FilePath.empty() && GetDevicePathSize((EFI_DEVICE_PATH_PROTOCOL *)Run.FilePath.data()))
    Run.FilePathText = PathText(Run.FilePath);
  H.Runs.push_back(Run);
  return H.Answer;
}

} // namespace

std::vector<uint8_t> JoinDevicePathInstances(const std::vector<std::vector<uint8_t>> &Instances) {
  std::vector<uint8_t> Path;
  for (const std::vector<uint8_t> &Instance : Instances) {
    // Each instance loses its own end node, and instances are separated by end-of-instance nodes:
    // [A, B] becomes A, end-instance, B, end-entire; an empty list gives just the end-entire node.
    if (!Path.empty())
      PutEnd(Path, END_INSTANCE_DEVICE_PATH_SUBTYPE);
    Path.insert(Path.end(), Instance.begin(), Instance.end() - END_DEVICE_PATH_LENGTH);
  }
  PutEnd(Path, END_ENTIRE_DEVICE_PATH_SUBTYPE);
  return Path;
}

namespace internal {

void InitKorva(KorvaStandIn &S) {
  // Every member but the last answers UnsupportedMember; only MountImage and GetBootOptions do
  // work.
  S.DiskImage = {{UnsupportedMember, UnsupportedMember}, MountImage};
  S.BootPolicy = {{UnsupportedMember, UnsupportedMember}, GetBootOptions};
}

void InitBooterHook(BooterHookStandIn &S) {
  S.Protocol = {BooterEntered};
}

std::string DevicePathBytesText(const std::vector<uint8_t> &Path) {
  return PathText(Path);
}

} // namespace internal

} // namespace emu::standins
