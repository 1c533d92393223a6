// Replacing an output file: the old file stays whole until the new one is
// complete, a failure says the system's reason, no other file beside the
// output is touched, and a FIFO or a character device is written through.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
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
  // The names in the folder and the folders below it, so that a test sees
  // every file a write left.
  std::set<std::string> Names() const {
    std::set<std::string> Out;
    std::error_code Failed; // a chain of links that loops is a name too
    for (fs::recursive_directory_iterator It(Dir, Failed), End; !Failed && It != End;
         It.increment(Failed))
      Out.insert(It->path().lexically_relative(Dir).string());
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
  EXPECT_EQ(Reader.WriterCloses(), 1); // one open: a reader such as cat gets it all
  EXPECT_TRUE(fs::is_fifo(Fifo));
  EXPECT_EQ(Names(), std::set<std::string>{"fifo"});

  EXPECT_TRUE(ReplaceOutputFile("/dev/null", "volume", kNew, &Why)) << Why;
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// An output is asked before the work whether it can take the output at
// all, and is left as it was: a file keeps its bytes, none is left made,
// and a FIFO is never opened (its reader would take the close for the end
// of its input and leave). A path that refuses every write gives the
// system's reason; a file written in place asks the file, one replaced
// asks its folder.
TEST_F(ReplaceOutput, AnOutputIsAskedWhetherItCanBeWrittenAndLeftAsItWas) {
  const std::string Old = Write("out.fv", kOld);
  const std::string ReadOnly = Write("read-only.fv", kOld);
  ASSERT_EQ(chmod(ReadOnly.c_str(), 0444), 0);
  fs::create_directory(Dir + "/folder");
  fs::create_directory(Dir + "/locked");
  const std::string InLocked = Write("locked/out.fv", kOld);
  ASSERT_EQ(chmod((Dir + "/locked").c_str(), 0555), 0);
  fs::create_symlink("new.fv", Dir + "/dangling");
  fs::create_symlink("loop", Dir + "/loop");
  const std::string Fifo = Dir + "/fifo", Locked = Dir + "/locked-fifo";
  ASSERT_EQ(mkfifo(Fifo.c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(Locked.c_str(), 0444), 0);
  const std::string Socket = Dir + "/socket";
  int Listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un Address = {};
  Address.sun_family = AF_UNIX;
  ASSERT_LT(Socket.size(), sizeof Address.sun_path);
  Socket.copy(Address.sun_path, Socket.size());
  ASSERT_EQ(bind(Listener, (const sockaddr *)&Address, sizeof Address), 0);
  const bool Root = geteuid() == 0;
  struct Case {
    const char *What;
    std::string Path;
    const char *InPlace, *Replaced; // the reason each is refused; null: taken
    bool SkippedAsRoot = false;     // root passes every permission check
  };
  const Case Cases[] = {
      {"a file of the user's", Old, nullptr, nullptr},
      {"no file yet", Dir + "/new.fv", nullptr, nullptr},
      {"a link to no file yet", Dir + "/dangling", nullptr, nullptr},
      {"in a missing folder", Dir + "/missing/out.fv", "No such file or directory",
       "No such file or directory"},
      {"under a file", Old + "/out.fv", "Not a directory", "Not a directory"},
      {"a folder", Dir + "/folder", "Is a directory", "Is a directory"},
      {"a chain of links that loops", Dir + "/loop", "Too many levels of symbolic links",
       "Too many levels of symbolic links"},
      {"a device that takes no byte", "/dev/full", "No space left on device",
       "No space left on device"},
      {"a device that takes every byte", "/dev/null", nullptr, nullptr},
      {"a socket", Socket, "No such device or address", "is a socket, not a file"},
      {"a FIFO", Fifo, nullptr, nullptr},
      {"a file of /proc", "/proc/version", Root ? "Input/output error" : "Permission denied",
       "No such file or directory"},
      {"a file the user may not write", ReadOnly, "Permission denied", nullptr, true},
      {"a file in a folder the user may not write", InLocked, nullptr, "Permission denied", true},
      {"no file yet in a folder the user may not write", Dir + "/locked/new.fv",
       "Permission denied", "Permission denied", true},
      {"a FIFO the user may not write", Locked, "Permission denied", "Permission denied", true},
  };
  fwtest::FifoReader Reader(Fifo);
  ASSERT_TRUE(Reader.Ready());
  for (const Case &C : Cases) {
    if (C.SkippedAsRoot && Root) {
      std::cout << "[ SKIPPED  ] " << C.What << ": root passes every permission check\n";
      continue;
    }
    for (auto [How, Reason] : {std::pair{OutputWrite::InPlace, C.InPlace},
                               std::pair{OutputWrite::Replaced, C.Replaced}}) {
      SCOPED_TRACE(std::string(C.What) +
                   (How == OutputWrite::InPlace ? ", in place" : ", replaced"));
      std::set<std::string> Before = Names();
      std::string Why;
      EXPECT_EQ(CheckOutputFile(C.Path, How, &Why), Reason == nullptr);
      EXPECT_EQ(Why, Reason == nullptr ? "" : Reason);
      EXPECT_EQ(Names(), Before);
      for (const std::string &Path : {Old, ReadOnly, InLocked})
        EXPECT_EQ(Read(Path), kOld) << Path;
    }
  }
  EXPECT_EQ(Reader.Finish(), "");
  EXPECT_EQ(Reader.WriterCloses(), 0);
  close(Listener);
  chmod((Dir + "/locked").c_str(), 0755);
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
