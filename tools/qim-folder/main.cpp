// qim-folder: makes a recovery folder ("qim" and its "chunklist") from a
// payload file, or the payload itself: a QIM image of host files.
//
//   qim-folder PAYLOAD FOLDER [CHUNK-SIZE]      # chunk size in bytes (K, M), 1 MiB by default
//   qim-folder image OUTPUT [--uuid UUID] [--volume-uuid-info] [--file-system-uuid-info]
//              PATH=FILE[@ORDER]...             # a file of the image; ORDER: a boot file
//
// An image's volume answers the volume-UUID information with
// --volume-uuid-info and the maker's file-system UUID with
// --file-system-uuid-info, both being the --uuid given (all zeros by
// default). Exit status: 0 made, 1 a file or the folder refused, 2 a bad
// command line, or an output that is one of the inputs.
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tools/common/ChunkListCodec.h"
#include "tools/common/CommandLine.h"
#include "tools/common/Guid.h"
#include "tools/common/HostFile.h"
#include "tools/common/Numbers.h"
#include "tools/common/QimContainerCodec.h"
#include "tools/qim-folder/QimFolder.h"

namespace {

int Refused(const std::string &Error) {
  std::fprintf(stderr, "qim-folder: %s\n", Error.c_str());
  return 1;
}

} // namespace

int main(int Argc, char **Argv) {
  host::Tool T("qim-folder", "Makes a recovery folder (\"qim\" and its \"chunklist\") from a "
                             "payload file, or a QIM image of host files (the image command).");
  CLI::App &App = T.App();
  std::string Payload, Folder, ChunkSizeText = std::to_string(host::kDefaultChunkSize);
  App.add_option("PAYLOAD", Payload, "The payload file");
  App.add_option("FOLDER", Folder, "The recovery folder to make");
  App.add_option("CHUNK-SIZE", ChunkSizeText, "The size of a chunk, in bytes (K, M, G)")
      ->capture_default_str();

  CLI::App *Image = App.add_subcommand("image", "Makes a QIM image of host files");
  std::string Output, UuidText;
  bool VolumeUuidInfo = false, FileSystemUuidInfo = false;
  std::vector<std::string> FileArguments;
  Image->add_option("OUTPUT", Output, "The image to write")->required();
  Image->add_option("FILES", FileArguments,
                    "PATH=FILE[@ORDER]: a host file under its path in the image ('/' or '\\' "
                    "between names); an ORDER (1 first) makes it a boot file");
  Image->add_option("--uuid", UuidText, "The volume's UUID (8-4-4-4-12 hexadecimal digits)")
      ->type_name("UUID");
  Image->add_flag("--volume-uuid-info", VolumeUuidInfo,
                  "The volume answers the volume-UUID information");
  Image->add_flag("--file-system-uuid-info", FileSystemUuidInfo,
                  "The volume answers the maker's file-system UUID information");
  if (std::optional<int> Status = T.Parse(Argc, Argv))
    return *Status;

  std::string Error;
  if (*Image) {
    EFI_GUID Uuid = {};
    if (!UuidText.empty() && !host::ParseGuid(UuidText, &Uuid))
      return T.Fail("--uuid", "'" + UuidText + "' is no UUID (8-4-4-4-12 hexadecimal digits)");
    std::vector<qimfolder::ImageFile> Files;
    for (const std::string &Argument : FileArguments) {
      qimfolder::ImageFile F;
      if (!qimfolder::ParseImageFile(Argument, &F, &Error))
        return T.Fail("FILES", Error);
      // The image replaces its file whole: it may not be one it holds.
      if (!host::CheckOutputIsNoInput(Output, "image", F.HostFile, "file", &Error))
        return T.Fail("", Error);
      Files.push_back(std::move(F));
    }
    uint32_t Flags = (VolumeUuidInfo ? host::kQimAnswersVolumeUuid : 0) |
                     (FileSystemUuidInfo ? host::kQimAnswersFileSystemUuid : 0);
    if (!qimfolder::MakeQimImage(Output, Flags, Uuid, Files, &Error))
      return Refused(Error);
    return 0;
  }

  if (Payload.empty() || Folder.empty())
    return T.Fail("", "PAYLOAD and FOLDER are required (see qim-folder --help)");
  uint64_t ChunkSize;
  if (!host::ParseNumberIn(ChunkSizeText, host::NumberKind::Size, 1, 0xFFFFFFFFULL, &ChunkSize,
                           &Error))
    return T.Fail("CHUNK-SIZE", Error);
  // Both files of the folder replace theirs whole: neither may be the
  // payload.
  for (auto [Name, What] :
       {std::pair{"qim", "recovery image"}, std::pair{"chunklist", "chunk list"}}) {
    std::string Made = (std::filesystem::path(Folder) / Name).string();
    if (!host::CheckOutputIsNoInput(Made, What, Payload, "payload", &Error))
      return T.Fail("", Error);
  }
  if (!qimfolder::MakeRecoveryFolder(Payload, Folder, (uint32_t)ChunkSize, &Error))
    return Refused(Error);
  return 0;
}
