// Failed assertions: through the hook when one is installed, else a trap.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "lib/support/Debug.h"

namespace {

// Written only by RecordAssert, so gDescription stays empty after a passing ASSERT and holds the
// failed expression's text after a failing one.
std::string gFile;
UINTN gLine;
std::string gDescription;

void EFIAPI RecordAssert(const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description) {
  gFile = FileName;
  gLine = LineNumber;
  gDescription = Description;
}

TEST(DebugTest, FailedAssertGoesToTheHook) {
  if (!FW_ASSERTS_ENABLED)
    GTEST_SKIP() << "assertions are compiled out";
  EXPECT_EQ(nullptr, gDebugAssertHook); // constant-initialised
  gDebugAssertHook = RecordAssert;
  int Four = 4;
  ASSERT(Four == 4);
  EXPECT_TRUE(gDescription.empty());
  // The failing ASSERT must stay on the very next line, because the hook is expected to report
  // exactly that line number.
  UINTN Line = __LINE__ + 1;
  ASSERT(Four == 5);
  EXPECT_EQ("DebugTest.cpp", gFile);
  EXPECT_EQ(Line, gLine);
  EXPECT_EQ("Four == 5", gDescription);
  gDebugAssertHook = nullptr;
}

TEST(DebugTest, FailedAssertWithoutHookIsAnInvalidOpcode) {
  if (!FW_ASSERTS_ENABLED)
    GTEST_SKIP() << "assertions are compiled out";
  // EXPECT_EXIT runs the call in a child process, so the trap ends only the child and the test can
  // check its signal.
  EXPECT_EXIT(DebugAssert("File.c", 1, "x"), testing::KilledBySignal(SIGILL), "");
}

} // namespace
