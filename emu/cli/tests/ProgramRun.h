// Runs a program as a user would, for the tests of dxe-emu's command line:
// its arguments, what its standard streams are (a pipe, a pipe whose reader
// is gone, closed, or a file), and what comes back (both streams and the
// exit status, or the signal that ended it). Rows of a table that do not
// depend on one another run side by side (RunPrograms).
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace emu::test {

enum class StdoutKind {
  Pipe,       // read to the end
  BrokenPipe, // the reader closed its end before the program started
  Closed,     // no file descriptor 1 at all
};

struct ProgramResult {
  int Status = -1; // exit status; -1 when a signal ended the program
  int Signal = 0;
  std::string Out;
  std::string Err;
};

struct ProgramRun {
  ProgramRun() = default;
  // The program and its arguments, its streams as the fields below say.
  ProgramRun(std::vector<std::string> Args) : Args(std::move(Args)) {}

  std::vector<std::string> Args; // Args[0] is the program
  StdoutKind Stdout = StdoutKind::Pipe;
  // Called with each complete line of standard error as it arrives, while
  // the program runs (a test may connect to it from here).
  std::function<void(const std::string &Line)> OnErrLine;
  // When set, standard output or error is this file, made or emptied as
  // the shell's > does, and read back into Out or Err once the program has
  // ended (OnErrLine then hears nothing).
  std::string StdoutFile, StderrFile;
  // Standard input is /dev/null, which has ended; or, when held open, a pipe
  // that nobody writes to and that stays open until the program has ended,
  // as a terminal nobody types at.
  bool StdinHeldOpen = false;
};

ProgramResult RunProgram(const ProgramRun &Run);

// Every run as RunProgram runs one, side by side (as many at a time as the
// machine has processors); their results in the order of Runs. Each
// OnErrLine hears its own program's lines, one at a time.
std::vector<ProgramResult> RunPrograms(const std::vector<ProgramRun> &Runs);

} // namespace emu::test
