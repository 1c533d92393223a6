// qim-folder: makes a recovery folder ("qim" and its "chunklist") from a
// payload file.
//
//   qim-folder PAYLOAD FOLDER [CHUNK-SIZE]      # chunk size in bytes, 1 MiB by default
#include <cstdio>
#include <cstdlib>
#include <string>

#include "emu/standins/ChunkList.h"
#include "tools/qim-folder/QimFolder.h"

int main(int Argc, char **Argv) {
  if (Argc != 3 && Argc != 4) {
    std::fprintf(stderr, "usage: qim-folder PAYLOAD FOLDER [CHUNK-SIZE]\n");
    return 2;
  }
  unsigned long long ChunkSize = emu::standins::kDefaultChunkSize;
  if (Argc == 4) {
    char *End = nullptr;
    ChunkSize = std::strtoull(Argv[3], &End, 0);
    if (*Argv[3] == '\0' || *End != '\0' || ChunkSize == 0 || ChunkSize > 0xFFFFFFFFULL) {
      std::fprintf(stderr, "qim-folder: '%s' is no chunk size (1 to 4294967295 bytes)\n", Argv[3]);
      return 2;
    }
  }
  std::string Error;
  if (!qimfolder::MakeRecoveryFolder(Argv[1], Argv[2], (uint32_t)ChunkSize, &Error)) {
    std::fprintf(stderr, "qim-folder: %s\n", Error.c_str());
    return 1;
  }
  return 0;
}
