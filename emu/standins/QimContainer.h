// The QIM container: the disk image a recovery boot copies into a RAM disk
// and the board's disk-image mounter (KorvaDiskImage) mounts. It holds the
// files of one read-only volume, the volume's identity, and which files
// boot.
//
// Layout (little-endian, no padding):
//
//   header, 28 bytes:
//     0x00 Magic      4 bytes, "KQIM"
//     0x04 FileCount  UINT32
//     0x08 Flags      UINT32: kQimAnswersVolumeUuid (the mounted volume
//                     answers the volume-UUID information),
//                     kQimAnswersFileSystemUuid (it answers the maker's
//                     file-system UUID); no other bit
//     0x0C VolumeUuid 16 bytes, EFI_GUID layout
//   FileCount entries, one after the other:
//     UINT16 NameLength (characters), CHAR16 Path[NameLength] ("\\System\\boot.efi":
//     a backslash before every name, no empty, "." or ".." name, no NUL,
//     '/' or half of a UTF-16 pair),
//     UINT64 Offset, UINT64 Length (the file's bytes, within the container),
//     UINT32 BootOrder (1 boots first, 2 next, ...; 0: not a boot file)
//   the files' bytes.
//
// Paths are unique and no file's path is a folder of another's.
//
//   std::vector<uint8_t> Image;
//   std::string Why;
//   BuildQimContainer(kQimAnswersVolumeUuid, Uuid,
//                     {{u"\\System\\boot.efi", Booter, 1}, {u"\\System\\QuillanVersion.bin",
//                     Version, 0}}, &Image, &Why);
//   QimContainer Parsed;
//   if (!ParseQimContainer(Image.data(), Image.size(), &Parsed, &Why)) ...
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "uefi/UefiBaseType.h"

namespace emu::standins {

constexpr uint32_t kQimMagic = 0x4D49514B; // "KQIM"
constexpr size_t kQimHeaderSize = 28;
constexpr uint32_t kQimAnswersVolumeUuid = 1u << 0;
constexpr uint32_t kQimAnswersFileSystemUuid = 1u << 1;
constexpr uint32_t kQimKnownFlags = kQimAnswersVolumeUuid | kQimAnswersFileSystemUuid;

struct QimFile {
  std::u16string Path;
  uint64_t Offset = 0; // in the container
  uint64_t Length = 0;
  uint32_t BootOrder = 0;
};

struct QimContainer {
  uint32_t Flags = 0;
  EFI_GUID VolumeUuid = {};
  std::vector<QimFile> Files; // in the container's order
};

// False with a reason when any field breaks the layout.
bool ParseQimContainer(const uint8_t *Buffer, size_t Size, QimContainer *Out, std::string *Error);

struct QimInputFile {
  std::u16string Path;
  std::vector<uint8_t> Bytes;
  uint32_t BootOrder = 0;
};

// The container of Files, their bytes in the given order behind the
// entries. False with a reason for a path the layout does not allow or
// flags it does not know.
bool BuildQimContainer(uint32_t Flags, const EFI_GUID &VolumeUuid,
                       const std::vector<QimInputFile> &Files, std::vector<uint8_t> *Out,
                       std::string *Error);

// The boot files in boot order (ties in container order).
std::vector<const QimFile *> QimBootFiles(const QimContainer &Container);

} // namespace emu::standins
