// The fixture of the tests that run dxe-emu through its command line, as a
// user runs it: a folder of its own per test, and every run checked for
// what the sanitizers would print and for raw bytes on standard error.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "emu/cli/tests/ProgramRun.h"
#include "tests/support/TempFolder.h"

namespace emu::test {

// Every run: the program ended by itself, and neither sanitizer spoke
// (in the plain build these never appear).
void ExpectCleanRun(const ProgramResult &R, const std::string &What);

// Everything on standard error is text: no raw byte of a bad input reached
// the terminal.
void ExpectTextOnly(const std::string &Err, const std::string &What);

// The final line of standard error.
std::string LastLine(const std::string &Err);

// The virtual time of the final line, as printed; "none" without one.
std::string FinalVirtualTime(const std::string &Err);

// The port of a "COM1 listening" line of standard error, or -1 for any other line.
int Com1ListeningPort(const std::string &Line);

// A TCP connection to Port on the loopback address; -1 when refused.
int ConnectToLoopback(int Port);

class DxeEmuCli : public ::testing::Test {
protected:
  std::string Write(const std::string &Name, const std::string &Bytes) {
    std::string Path = Dir + "/" + Name;
    std::ofstream(Path, std::ios::binary) << Bytes;
    return Path;
  }
  // A file of Size bytes that takes no disk space.
  std::string Sparse(const std::string &Name, off_t Size) {
    std::string Path = Write(Name, "");
    EXPECT_EQ(truncate(Path.c_str(), Size), 0);
    return Path;
  }
  std::string Folder(const std::string &Name) {
    std::string Path = Dir + "/" + Name;
    mkdir(Path.c_str(), 0755);
    return Path;
  }

  ProgramResult Run(const std::vector<std::string> &Args, StdoutKind Stdout = StdoutKind::Pipe,
                    const char *Program = DXE_EMU) {
    ProgramRun P;
    P.Args = Args;
    P.Stdout = Stdout;
    return RunWith(P, Program);
  }
  // As Run, with the standard streams P gives; P.Args follow the program.
  ProgramResult RunWith(ProgramRun P, const char *Program = DXE_EMU) {
    P.Args.insert(P.Args.begin(), Program);
    return RunEach({P})[0];
  }
  // The rows of a table side by side, each checked as Run checks one; each
  // run's Args start with its program.
  std::vector<ProgramResult> RunEach(const std::vector<ProgramRun> &Runs) {
    std::vector<ProgramResult> Results = RunPrograms(Runs);
    for (size_t I = 0; I < Runs.size(); ++I) {
      std::string What;
      for (size_t A = 1; A < Runs[I].Args.size(); ++A)
        What += Runs[I].Args[A] + " ";
      ExpectCleanRun(Results[I], What);
      ExpectTextOnly(Results[I].Err, What);
    }
    return Results;
  }

  bool SanitizedBuild() {
    return Run({"--version"}).Out.find("AddressSanitizer") != std::string::npos;
  }

  fwtest::TempFolder Scratch{"dxe-emu-cli"};
  std::string Dir = Scratch.Folder();
};

} // namespace emu::test
