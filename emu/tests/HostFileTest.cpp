// Files a board names: refused by what they are and by their size before a
// byte is read, and read with a bound even where the size is not known.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "emu/machine/HostFile.h"
#include "tests/support/TempFolder.h"

namespace emu {
namespace {

TEST(HostFile, WhatIsNotAFileOrIsTooLargeIsRefusedByItsMetadata) {
  fwtest::TempFolder Scratch("emu-hostfile");
  const std::string &Dir = Scratch.Folder();
  ASSERT_EQ(mkfifo((Dir + "/fifo").c_str(), 0644), 0);
  std::ofstream(Dir + "/empty").close();
  std::ofstream(Dir + "/ten") << "0123456789";
  const InputFileRule Rule = {"test file", 10, false};
  struct Case {
    std::string Path;
    InputFileRule Rule;
    const char *Expected; // empty: accepted
  };
  const Case Cases[] = {
      {Dir, Rule, "' is a directory"},
      {Dir + "/fifo", Rule, "' is a FIFO, not a file"},
      {"/dev/null", Rule, "test file '/dev/null' is a device, not a file"},
      {"/dev/zero", {"test file", ~0ULL, true}, "test file '/dev/zero' is a device, not a file"},
      {Dir + "/missing", Rule, "cannot read test file '"},
      {Dir + "/empty", Rule, "' is empty"},
      {Dir + "/empty", {"test file", 10, true}, ""},
      {Dir + "/ten", Rule, ""},
      {Dir + "/ten",
       {"test file", 9, false},
       "' is 10 bytes; a test file may have at most 9 bytes"},
  };
  for (const Case &C : Cases) {
    std::string Why;
    uint64_t Size = 0;
    bool Checked = CheckInputFile(C.Path, C.Rule, &Size, &Why);
    std::vector<uint8_t> Bytes;
    std::string ReadWhy;
    bool Read = ReadInputFile(C.Path, C.Rule, &Bytes, &ReadWhy);
    if (*C.Expected == '\0') {
      EXPECT_TRUE(Checked && Read) << C.Path << ": " << Why << ReadWhy;
      EXPECT_EQ(Bytes.size(), Size);
      continue;
    }
    EXPECT_FALSE(Checked) << C.Path;
    EXPECT_FALSE(Read) << C.Path;
    EXPECT_NE(Why.find(C.Expected), std::string::npos) << Why;
    EXPECT_NE(ReadWhy.find(C.Expected), std::string::npos) << ReadWhy;
  }
}

// Files of the kernel's own file systems show size 0: the read's bound,
// not the size, keeps such a file within its limit.
TEST(HostFile, AFileWhoseSizeIsUnknownIsReadWithinTheLimit) {
  std::vector<uint8_t> Bytes;
  std::string Why;
  ASSERT_TRUE(ReadInputFile("/proc/self/status", {"status", 1 << 20, false}, &Bytes, &Why)) << Why;
  EXPECT_NE(std::string(Bytes.begin(), Bytes.end()).find("Name:"), std::string::npos);
  EXPECT_FALSE(ReadInputFile("/proc/self/status", {"status", 16, false}, &Bytes, &Why));
  EXPECT_EQ(Why, "status '/proc/self/status' is larger than 16 bytes, the most a status may have");
}

TEST(HostFile, SizesReadAsPeopleWriteThem) {
  EXPECT_EQ(FormatBytes(1), "1 byte");
  EXPECT_EQ(FormatBytes(1023), "1023 bytes");
  EXPECT_EQ(FormatBytes(1024), "1 KiB");
  EXPECT_EQ(FormatBytes(512ULL << 20), "512 MiB");
  EXPECT_EQ(FormatBytes((16ULL << 20) + 1), "16.0 MiB (16777217 bytes)");
  EXPECT_EQ(FormatBytes(1ULL << 30), "1 GiB");
}

} // namespace
} // namespace emu
