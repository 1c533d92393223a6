// qim-folder: makes a recovery folder ("qim" and its "chunklist") from a
// payload file.
//
//   qim-folder PAYLOAD FOLDER [CHUNK-SIZE]      # chunk size in bytes (K, M), 1 MiB by default
//
// Exit status: 0 made, 1 the payload or the folder refused, 2 a bad
// command line.
#include <cstdio>
#include <string>

#include "emu/standins/ChunkList.h"
#include "tools/common/CommandLine.h"
#include "tools/common/Numbers.h"
#include "tools/qim-folder/QimFolder.h"

int main(int Argc, char **Argv) {
  host::Tool T("qim-folder",
               "Makes a recovery folder (\"qim\" and its \"chunklist\") from a payload file.");
  std::string Payload, Folder, ChunkSizeText = std::to_string(emu::standins::kDefaultChunkSize);
  T.App().add_option("PAYLOAD", Payload, "The payload file")->required();
  T.App().add_option("FOLDER", Folder, "The recovery folder to make")->required();
  T.App()
      .add_option("CHUNK-SIZE", ChunkSizeText, "The size of a chunk, in bytes (K, M, G)")
      ->capture_default_str();
  if (std::optional<int> Status = T.Parse(Argc, Argv))
    return *Status;
  uint64_t ChunkSize;
  std::string Why;
  if (!host::ParseNumberIn(ChunkSizeText, host::NumberKind::Size, 1, 0xFFFFFFFFULL, &ChunkSize,
                           &Why))
    return T.Fail("CHUNK-SIZE", Why);
  std::string Error;
  if (!qimfolder::MakeRecoveryFolder(Payload, Folder, (uint32_t)ChunkSize, &Error)) {
    std::fprintf(stderr, "qim-folder: %s\n", Error.c_str());
    return 1;
  }
  return 0;
}
