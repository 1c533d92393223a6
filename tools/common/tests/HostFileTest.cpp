// Replacing an output file: the old file stays whole until the new one is
// complete, a failure says the system's reason, no other file beside the
// output is touched, and a FIFO or a character device is written through.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "tests/support/FifoReader.h"
#include "tests/support/TempFolder.h"
#include "tools/common/HostFile.h"

namespace host {
namespace {

namespace fs = std::filesystem;

class ReplaceOutput : public ::testing::Test {
protected:
  std::string Write(const std::string &Name, const std::string &Text) {
    std::ofstream(Dir + "/" + Name, std::ios::binary) << Text;
    return Dir + "/" + Name;
  }
  static std::string Read(const std::string &Path) {
    std::ifstream In(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), {});
  }
  // The names in the folder, so that a test sees every file a write left.
  std::set<std::string> Names() const {
    std::set<std::string> Out;
    for (const fs::directory_entry &E : fs::directory_iterator(Dir))
      Out.insert(E.path().filename().string());
    return Out;
  }

  fwtest::TempFolder Scratch{"host-file"};
  std::string Dir = Scratch.Folder();
};

const std::vector<uint8_t> kNew(4096, 0x5A);
const std::string kOld = "the good volume of the last build";

// Each failure leaves the old file as it was and every other file of its
// folder, and names the output and the system's reason.
TEST_F(ReplaceOutput, AFailedWriteLeavesTheOldFileWholeAndSaysWhy) {
  struct Case {
    const char *What;
    std::string Path;
    const char *Reason;
    bool PastTheSizeLimit = false; // the write runs into RLIMIT_FSIZE
  };
  const std::string Old = Write("out.fv", kOld);
  fs::create_directory(Dir + "/folder");
  const Case Cases[] = {
      {"a write the disk refuses half-way", Old, "File too large", true},
      {"a folder that does not exist", Dir + "/missing/out.fv", "No such file or directory"},
      {"a name that is a directory", Dir + "/folder", "is a directory"},
      {"a device that takes nothing", "/dev/full", "No space left on device"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    std::set<std::string> Before = Names();
    rlimit Saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &Saved), 0);
    // Past the limit a write fails with EFBIG once SIGXFSZ is ignored: a
    // full disk as even root meets it.
    auto Previous = signal(SIGXFSZ, SIG_IGN);
    if (C.PastTheSizeLimit) {
      rlimit Small = {100, Saved.rlim_max};
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Small), 0);
    }
    std::string Why;
    bool Written = ReplaceOutputFile(C.Path, "volume", kNew, &Why);
    setrlimit(RLIMIT_FSIZE, &Saved);
    signal(SIGXFSZ, Previous);
    EXPECT_FALSE(Written);
    EXPECT_NE(Why.find("volume '" + C.Path + "'"), std::string::npos) << Why;
    EXPECT_NE(Why.find(C.Reason), std::string::npos) << Why;
    EXPECT_EQ(Read(Old), kOld);
    EXPECT_EQ(Names(), Before);
  }
}

// The new file takes the old one's place and nothing else: a file of the
// user's beside it under any name survives, the old file's permissions
// stay, and a symbolic link stays a link whose target is written.
TEST_F(ReplaceOutput, TheNewFileTakesTheOldOnesPlaceAndNoOther) {
  const std::string Out = Write("out.fv", kOld);
  ASSERT_EQ(chmod(Out.c_str(), 0750), 0);
  const std::string Mine = "the user's own file";
  for (const char *Name : {"out.fv.tmp", "out.fv.new", ".out.fv.tmp"})
    Write(Name, Mine);
  std::set<std::string> Before = Names();
  std::string Why;
  ASSERT_TRUE(ReplaceOutputFile(Out, "volume", kNew, &Why)) << Why;
  EXPECT_EQ(Read(Out), std::string(kNew.begin(), kNew.end()));
  for (const char *Name : {"out.fv.tmp", "out.fv.new", ".out.fv.tmp"})
    EXPECT_EQ(Read(Dir + "/" + Name), Mine) << Name;
  EXPECT_EQ(Names(), Before);
  struct stat St;
  ASSERT_EQ(stat(Out.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 07777, 0750u);

  // Through a relative link to the file.
  fs::create_symlink("out.fv", Dir + "/link.fv");
  const std::vector<uint8_t> Other(100, 0x11);
  ASSERT_TRUE(ReplaceOutputFile(Dir + "/link.fv", "volume", Other, &Why)) << Why;
  EXPECT_TRUE(fs::is_symlink(Dir + "/link.fv"));
  EXPECT_EQ(Read(Out), std::string(Other.begin(), Other.end()));
}

// A FIFO's reader and a character device get the bytes as the output of
// any other program would: the node stays what it is.
TEST_F(ReplaceOutput, AFifoOrACharacterDeviceIsWrittenThrough) {
  const std::string Fifo = Dir + "/fifo";
  ASSERT_EQ(mkfifo(Fifo.c_str(), 0644), 0);
  fwtest::FifoReader Reader(Fifo);
  ASSERT_TRUE(Reader.Ready());
  std::string Why;
  EXPECT_TRUE(ReplaceOutputFile(Fifo, "volume", kNew, &Why)) << Why;
  std::string Received = Reader.Finish();
  EXPECT_EQ(Received.size(), kNew.size());
  EXPECT_TRUE(Received == std::string(kNew.begin(), kNew.end()));
  EXPECT_TRUE(fs::is_fifo(Fifo));
  EXPECT_EQ(Names(), std::set<std::string>{"fifo"});

  EXPECT_TRUE(ReplaceOutputFile("/dev/null", "volume", kNew, &Why)) << Why;
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// A folder is asked whether it takes files by making one, which is removed
// at once; one that does not gives the system's reason. (A read-only mount,
// which refuses even root, is dxe-emu's --dump-acpi test.)
TEST_F(ReplaceOutput, AFolderIsAskedWhetherItTakesFilesByMakingOne) {
  Write("file", kOld);
  fs::create_directory(Dir + "/locked");
  ASSERT_EQ(chmod((Dir + "/locked").c_str(), 0555), 0);
  struct Case {
    const char *Folder; // in the test's folder
    const char *Reason; // null: it takes files
    bool SkippedAsRoot; // root passes every permission check
  };
  const Case Cases[] = {
      {"", nullptr, false},
      {"missing", "No such file or directory", false},
      {"file", "Not a directory", false},
      {"locked", "Permission denied", true},
  };
  for (const Case &C : Cases) {
    if (C.SkippedAsRoot && geteuid() == 0)
      continue;
    SCOPED_TRACE(C.Folder);
    std::set<std::string> Before = Names();
    std::string Why;
    EXPECT_EQ(CheckFolderTakesFiles(Dir + "/" + C.Folder, &Why), C.Reason == nullptr);
    EXPECT_EQ(Why, C.Reason == nullptr ? "" : C.Reason);
    EXPECT_EQ(Names(), Before);
    EXPECT_TRUE(fs::is_empty(Dir + "/locked"));
  }
  chmod((Dir + "/locked").c_str(), 0755);
}

} // namespace
} // namespace host
