// The recovery-folder maker: the payload copied as "qim", its chunk list
// beside it; and the QIM image of host files.
#include "tools/qim-folder/QimFolder.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

#include "tools/common/ChunkListCodec.h"
#include "tools/common/HostFile.h"
#include "tools/common/Numbers.h"
#include "tools/common/QimContainerCodec.h"
#include "tools/common/Text.h"

namespace qimfolder {

namespace {

// Each file is written whole beside the old one and renamed over it: a
// write that fails leaves the old file as it was.
bool WriteFile(const char *What, const std::filesystem::path &Path,
               const std::vector<uint8_t> &Bytes, std::string *Error) {
  return host::ReplaceOutputFile(Path.string(), What, Bytes, Error);
}

// Reads Path whole through host::ReadInputFile, handing it What and the host::kMaxToolInputBytes
// bound; a failure's message goes to Error as that call wrote it.
bool ReadFile(const char *What, const std::string &Path, std::vector<uint8_t> *Bytes,
              std::string *Error) {
  return host::ReadInputFile(Path, {What, host::kMaxToolInputBytes, true}, Bytes, Error);
}

// An image path as the command line gave it ('\\' between names; the
// parser took only ASCII).
std::string PathText(const std::u16string &Path) {
  // Each UTF-16 unit is narrowed to one char. Paths from ParseImageFile hold only units below
  // 0x80, so they come back as the text given, with '\' in place of each '/'.
  return std::string(Path.begin(), Path.end());
}

} // namespace

bool ParseImageFile(const std::string &Argument, ImageFile *Out, std::string *Error) {
  size_t Equals = Argument.find('=');
  // The first '=' splits, so "/a=b=c" is the path "/a" with the host file "b=c". An argument with
  // no '=', an empty path ("=f") or an empty host file ("/a=") is refused.
  if (Equals == std::string::npos || Equals == 0 || Equals + 1 == Argument.size()) {
    *Error = "'" + Argument + "' is no PATH=FILE[@ORDER]";
    return false;
  }
  ImageFile F;
  for (char C : Argument.substr(0, Equals)) {
    if ((unsigned char)C >= 0x80) {
      *Error = "the path '" + Argument.substr(0, Equals) + "' is not ASCII";
      return false;
    }
    F.Path.push_back(C == '/' ? u'\\' : (char16_t)C);
  }
  F.HostFile = Argument.substr(Equals + 1);
  // The last '@' starts the order, so "f@x@2" is the file "f@x" at order 2, while a bare "f@x" is
  // refused for its order "x".
  size_t At = F.HostFile.rfind('@');
  if (At != std::string::npos) {
    std::string Order = F.HostFile.substr(At + 1);
    uint64_t Value;
    std::string Why;
    // Orders run from 1 to 0xFFFFFFFF. "@0" is refused, as 0 is the BootOrder of a file that is no
    // boot file.
    if (!host::ParseNumberIn(Order, host::NumberKind::Plain, 1, 0xFFFFFFFFULL, &Value, &Why)) {
      *Error = "the boot order '" + Order + "': " + Why;
      return false;
    }
    F.BootOrder = (uint32_t)Value;
    F.HostFile.resize(At);
  }
  *Out = std::move(F);
  return true;
}

bool MakeQimImage(const std::string &Output, uint32_t Flags, const EFI_GUID &VolumeUuid,
                  const std::vector<ImageFile> &Files, std::string *Error) {
  // Two host files under one path: the message names both.
  std::map<std::u16string, const ImageFile *> ByPath;
  // Clashes are found before any host file is read. Paths compare unit for unit, so "\A" and "\a"
  // count as two paths here.
  for (const ImageFile &F : Files) {
    auto [At, New] = ByPath.emplace(F.Path, &F);
    if (!New) {
      *Error = "two files of one path: " + host::Printable(PathText(F.Path)) + " is '" +
               host::Printable(At->second->HostFile) + "' and '" + host::Printable(F.HostFile) +
               "'";
      return false;
    }
  }
  std::vector<host::QimInputFile> Inputs;
  for (const ImageFile &F : Files) {
    host::QimInputFile Input{F.Path, {}, F.BootOrder};
    if (!ReadFile("file", F.HostFile, &Input.Bytes, Error))
      return false;
    Inputs.push_back(std::move(Input));
  }
  std::vector<uint8_t> Image;
  std::string Why;
  if (!host::BuildQimContainer(Flags, VolumeUuid, Inputs, &Image, &Why)) {
    *Error = "no image: " + Why;
    return false;
  }
  return WriteFile("image", Output, Image, Error);
}

bool MakeRecoveryFolder(const std::string &Payload, const std::string &Folder, uint32_t ChunkSize,
                        std::string *Error) {
  // Refused before the payload is read or the folder made.
  if (ChunkSize == 0) {
    *Error = "the chunk size must be at least 1 byte";
    return false;
  }
  std::vector<uint8_t> Image;
  if (!ReadFile("payload", Payload, &Image, Error))
    return false;
  std::error_code Code;
  std::filesystem::create_directories(Folder, Code);
  if (Code) {
    *Error = "cannot make " + Folder + ": " + Code.message();
    return false;
  }
  // The chunk list is written only after "qim" was. When the chunk list then fails, the new "qim"
  // already stands beside whatever chunk list was there before.
  return WriteFile("recovery image", std::filesystem::path(Folder) / "qim", Image, Error) &&
         WriteFile("chunk list", std::filesystem::path(Folder) / "chunklist",
                   host::BuildChunkList(Image, ChunkSize), Error);
}

} // namespace qimfolder
