// A folder of its own for the files a test writes: made new, with a unique
// name, under the system's temporary folder (TMPDIR), and removed with
// everything in it when the object goes, whatever the test left there.
//
//   fwtest::TempFolder Scratch("board");
//   std::ofstream(Scratch.Path("vb.board")) << "FlashImage = flash.bin\n";
//   LoadBoardFile(Scratch.Path("vb.board"), &B, &Error);
#pragma once
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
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

} // namespace fwtest
