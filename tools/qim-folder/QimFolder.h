// A recovery folder as the recovery driver reads it: the image as "qim"
// and its chunk list (the board's chunk-manager format,
// include/ChunkList.h) as "chunklist"; and the image itself, a QIM
// container (include/QimContainer.h) of host files.
//
//   std::string Error;
//   qimfolder::ImageFile Booter;
//   qimfolder::ParseImageFile("/System/boot.efi=booter.efi@1", &Booter, &Error);
//   qimfolder::MakeQimImage("image.qim", kQimAnswersVolumeUuid, Uuid, {Booter}, &Error);
//   if (!qimfolder::MakeRecoveryFolder("image.qim", "out/recovery", 1 << 20, &Error)) ...
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "uefi/UefiBaseType.h"

namespace qimfolder {

// Reads Payload and writes Folder/qim and Folder/chunklist, making Folder
// when it is missing. The payload is cut into chunks of ChunkSize bytes
// (1 or more). False with a message when a file cannot be read or written.
bool MakeRecoveryFolder(const std::string &Payload, const std::string &Folder, uint32_t ChunkSize,
                        std::string *Error);

// One file of an image: its path in the image, the host file that holds
// its bytes, and its boot order (1 first; 0: not a boot file).
struct ImageFile {
  std::u16string Path;
  std::string HostFile;
  uint32_t BootOrder = 0;
};

// "PATH=HOSTFILE" or "PATH=HOSTFILE@ORDER"; the path's names are separated
// by '/' or '\\' and it begins with one.
bool ParseImageFile(const std::string &Argument, ImageFile *Out, std::string *Error);
// Writes the container of Files to Output. False with a message when a
// file cannot be read or written or the container refuses a path.
bool MakeQimImage(const std::string &Output, uint32_t Flags, const EFI_GUID &VolumeUuid,
                  const std::vector<ImageFile> &Files, std::string *Error);

} // namespace qimfolder
