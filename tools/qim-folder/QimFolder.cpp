// The recovery-folder maker: the payload copied as "qim", its chunk list
// beside it.
#include "tools/qim-folder/QimFolder.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "emu/standins/ChunkList.h"

namespace qimfolder {

namespace {

bool WriteFile(const std::filesystem::path &Path, const std::vector<uint8_t> &Bytes,
               std::string *Error) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write((const char *)Bytes.data(), (std::streamsize)Bytes.size());
  if (!Out.flush()) {
    *Error = "cannot write " + Path.string();
    return false;
  }
  return true;
}

} // namespace

bool MakeRecoveryFolder(const std::string &Payload, const std::string &Folder, uint32_t ChunkSize,
                        std::string *Error) {
  if (ChunkSize == 0) {
    *Error = "the chunk size must be at least 1 byte";
    return false;
  }
  std::ifstream In(Payload, std::ios::binary);
  if (!In) {
    *Error = "cannot read " + Payload;
    return false;
  }
  std::vector<uint8_t> Image((std::istreambuf_iterator<char>(In)),
                             std::istreambuf_iterator<char>());
  std::error_code Code;
  std::filesystem::create_directories(Folder, Code);
  if (Code) {
    *Error = "cannot make " + Folder + ": " + Code.message();
    return false;
  }
  return WriteFile(std::filesystem::path(Folder) / "qim", Image, Error) &&
         WriteFile(std::filesystem::path(Folder) / "chunklist",
                   emu::standins::BuildChunkList(Image, ChunkSize), Error);
}

} // namespace qimfolder
