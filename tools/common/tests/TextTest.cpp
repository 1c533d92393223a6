// Text from outside: what counts as a line of text, and how a message
// shows what is not.
#include <gtest/gtest.h>

#include "tools/common/Text.h"

namespace host {
namespace {

using namespace std::string_literals;

TEST(Text, BadBytesAreFoundWhereverTheyAre) {
  struct Case {
    std::string Text;
    size_t Bad; // npos: none
  };
  const Case Cases[] = {
      {"RamSize = 512M", std::string::npos},
      {"tab\tis text", std::string::npos},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::string::npos}, // 2, 3 and 4 bytes
      {"nul\0here"s, 3},
      {"bell\a", 4},
      {"line\nbreak", 4},
      {"carriage\rreturn", 8},
      {"del\x7F", 3},
      {"stray \x80 continuation", 6},
      {"truncated \xE2\x82", 10},
      {"overlong \xC0\xAF", 9},
      {"surrogate \xED\xA0\x80", 10},
      {"past the last \xF4\x90\x80\x80", 14},
      {"no lead \xF8\x88\x80\x80\x80", 8},
  };
  for (const Case &C : Cases) {
    size_t Bad = FindBadByte(C.Text);
    EXPECT_EQ(Bad == C.Text.size() ? std::string::npos : Bad, C.Bad) << Printable(C.Text);
  }
}

TEST(Text, PrintableEscapesWhatATerminalShouldNotSee) {
  EXPECT_EQ(Printable("plain text"), "plain text");
  EXPECT_EQ(Printable("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(Printable("a\0b"s), "a\\x00b");
  EXPECT_EQ(Printable("\x1B[2J\n"), "\\x1b[2J\\x0a");
  EXPECT_EQ(Printable("\xFF\xFE"), "\\xff\\xfe");
  // Long input is cut with a mark, at a byte count the caller chooses.
  EXPECT_EQ(Printable(std::string(200, 'x'), 4), "xxxx...");
}

} // namespace
} // namespace host
