// A folder of its own for the files a test writes: made new, with a unique
// name, under the system's temporary folder (TMPDIR), and removed with
// everything in it when the object goes, whatever the test left there.
// WriteTempFile makes one file under the temporary folder instead, which its
// caller removes.
//
//   fwtest::TempFolder Scratch("board");
//   std::ofstream(Scratch.Path("vb.board")) << "FlashImage = flash.bin\n";
//   LoadBoardFile(Scratch.Path("vb.board"), &B, &Error);
//
//   std::string Image = fwtest::WriteTempFile("flash", Bytes);
//   ...
//   unlink(Image.c_str());
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

namespace fwtest {

class TempFolder {
public:
  // The folder's name starts with Prefix. A folder that cannot be made
  // throws, which fails the test that asked for it.
  explicit TempFolder(const std::string &Prefix = "test") {
    std::string Template = (std::filesystem::temp_directory_path() / (Prefix + "-XXXXXX")).string();
    if (mkdtemp(Template.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "cannot make " + Template);
    Folder_ = Template;
  }
  ~TempFolder() {
    std::error_code Ignored;
    std::filesystem::remove_all(Folder_, Ignored);
  }
  TempFolder(const TempFolder &) = delete;
  TempFolder &operator=(const TempFolder &) = delete;

  const std::string &Folder() const { return Folder_; }
  // Name in the folder (a relative path, which may name sub-folders).
  std::string Path(const std::string &Name) const { return Folder_ + "/" + Name; }

private:
  std::string Folder_;
};

// A file made new, with a unique name that starts with Prefix, under the
// system's temporary folder, holding Data; returns its name. A file that
// cannot be made or written throws, which fails the test that asked for it.
inline std::string WriteTempFile(const std::string &Prefix, std::span<const uint8_t> Data = {}) {
  std::string Name = (std::filesystem::temp_directory_path() / (Prefix + "-XXXXXX")).string();
  int Fd = mkstemp(Name.data());
  if (Fd < 0)
    throw std::system_error(errno, std::generic_category(), "cannot make " + Name);
  ssize_t Written = write(Fd, Data.data(), Data.size());
  int Error = errno;
  close(Fd);
  if (Written != (ssize_t)Data.size()) {
    unlink(Name.c_str());
    throw std::system_error(Error, std::generic_category(), "cannot write " + Name);
  }
  return Name;
}

} // namespace fwtest
