// Reading and writing the QIM container (its layout: include/QimContainer.h)
// on the host: the board's disk-image mounter parses the images it mounts,
// the recovery-folder tool builds them.
//
//   std::vector<uint8_t> Image;
//   std::string Why;
//   host::BuildQimContainer(host::kQimAnswersVolumeUuid, Uuid,
//                           {{u"\\System\\boot.efi", Booter, 1},
//                            {u"\\System\\QuillanVersion.bin", Version, 0}}, &Image, &Why);
//   host::QimContainer Parsed;
//   if (!host::ParseQimContainer(Image.data(), Image.size(), &Parsed, &Why)) ...
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "QimContainer.h"

namespace host {

constexpr size_t kQimHeaderSize = sizeof(QIM_CONTAINER_HEADER);
constexpr uint32_t kQimAnswersVolumeUuid = QIM_ANSWERS_VOLUME_UUID;
constexpr uint32_t kQimAnswersFileSystemUuid = QIM_ANSWERS_FILE_SYSTEM_UUID;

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

} // namespace host
