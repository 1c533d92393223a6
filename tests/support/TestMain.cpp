// The main of every host test executable. The firmware's state is
// module-global, as on the machine, so each test powers the machine on and
// starts the core once: every selected test runs in a process of its own,
// forked from this one, and this process reports each result. A run that
// selects one test runs it right here, so a debugger sees it:
//
//   ./build/core/core_tests                                   # all, one process each
//   ./build/core/core_tests --gtest_filter='PoolTest.*'       # the same, for some
//   gdb -x emu/bridge/signals.gdb --args ./build/core/core_tests --gtest_filter=SUITE.TEST
//
// A passing test's output is dropped but for its skipped rows' lines; a
// failing one's is printed whole.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/HostGrant.h"

namespace {

// GoogleTest's filter patterns: '*' any run of characters, '?' one.
bool GlobMatches(const char *Pattern, const char *Name) {
  if (*Pattern == '\0')
    return *Name == '\0';
  if (*Pattern == '*')
    return GlobMatches(Pattern + 1, Name) || (*Name != '\0' && GlobMatches(Pattern, Name + 1));
  if (*Name == '\0' || (*Pattern != '?' && *Pattern != *Name))
    return false;
  return GlobMatches(Pattern + 1, Name + 1);
}

bool AnyPatternMatches(const std::string &Patterns, const std::string &Name) {
  size_t Start = 0;
  for (;;) {
    size_t End = Patterns.find(':', Start);
    std::string One = Patterns.substr(Start, End == std::string::npos ? End : End - Start);
    if (GlobMatches(One.c_str(), Name.c_str()))
      return true;
    if (End == std::string::npos)
      return false;
    Start = End + 1;
  }
}

// "Positive-Negative", as --gtest_filter reads it.
bool FilterSelects(const std::string &Filter, const std::string &Name) {
  size_t Dash = Filter.find('-');
  std::string Positive = Filter.substr(0, Dash);
  if (Positive.empty())
    Positive = "*";
  if (!AnyPatternMatches(Positive, Name))
    return false;
  return Dash == std::string::npos || !AnyPatternMatches(Filter.substr(Dash + 1), Name);
}

std::vector<std::string> SelectedTests() {
  std::vector<std::string> Names;
  const std::string Filter = GTEST_FLAG_GET(filter);
  const bool Disabled = GTEST_FLAG_GET(also_run_disabled_tests);
  const testing::UnitTest &Unit = *testing::UnitTest::GetInstance();
  for (int S = 0; S < Unit.total_test_suite_count(); ++S) {
    const testing::TestSuite &Suite = *Unit.GetTestSuite(S);
    for (int T = 0; T < Suite.total_test_count(); ++T) {
      std::string Test = Suite.GetTestInfo(T)->name();
      std::string Name = std::string(Suite.name()) + "." + Test;
      bool IsDisabled = Name.rfind("DISABLED_", 0) == 0 || Test.rfind("DISABLED_", 0) == 0;
      if (FilterSelects(Filter, Name) && (!IsDisabled || Disabled))
        Names.push_back(Name);
    }
  }
  return Names;
}

// Runs one test in a child process; its output goes to a file that is
// shown only when the test fails.
bool RunInChild(const std::string &Name) {
  FILE *Output = tmpfile();
  fflush(nullptr);
  pid_t Child = fork();
  if (Child == 0) {
    if (Output != nullptr) {
      dup2(fileno(Output), STDOUT_FILENO);
      dup2(fileno(Output), STDERR_FILENO);
    }
    GTEST_FLAG_SET(filter, Name);
    int Result = RUN_ALL_TESTS();
    fflush(nullptr);
    _exit(Result);
  }
  int Status = 0;
  bool Passed = Child > 0 && waitpid(Child, &Status, 0) == Child && WIFEXITED(Status) &&
                WEXITSTATUS(Status) == 0;
  if (!Passed && Output != nullptr) {
    rewind(Output);
    char Buffer[4096];
    for (size_t N; (N = fread(Buffer, 1, sizeof Buffer, Output)) != 0;)
      fwrite(Buffer, 1, N, stdout);
    if (WIFSIGNALED(Status))
      printf("(ended by signal %d)\n", WTERMSIG(Status));
  } else if (Output != nullptr) {
    // What the host refused is said even when the rest passed.
    rewind(Output);
    char Line[4096];
    while (fgets(Line, sizeof Line, Output) != nullptr)
      if (strncmp(Line, fwtest::kSkippedRow, strlen(fwtest::kSkippedRow)) == 0)
        fputs(Line, stdout);
  }
  if (Output != nullptr)
    fclose(Output);
  printf("[ %s ] %s\n", Passed ? "      OK" : " FAILED ", Name.c_str());
  return Passed;
}

} // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  std::vector<std::string> Tests = SelectedTests();
  // Listing, a death test's own child process, and a single test run here.
  if (GTEST_FLAG_GET(list_tests) || !GTEST_FLAG_GET(internal_run_death_test).empty() ||
      Tests.size() <= 1)
    return RUN_ALL_TESTS();

  std::vector<std::string> Failed;
  for (const std::string &Name : Tests) {
    if (!RunInChild(Name))
      Failed.push_back(Name);
  }
  printf("[==========] %zu tests, each in its own process: %zu passed, %zu failed\n", Tests.size(),
         Tests.size() - Failed.size(), Failed.size());
  for (const std::string &Name : Failed)
    printf("[  FAILED  ] %s\n", Name.c_str());
  return Failed.empty() ? 0 : 1;
}
