// Runs a host program from a test (a tool of the build, llvm-readobj,
// openssl) and hands back what it printed.
//
//   int Status;
//   std::string Out = fwtest::RunCommand(Tool + " --key " + Key + " in out", &Status);
//   EXPECT_EQ(Status, 0) << Out;
#pragma once
#include <string>

namespace fwtest {

// The command's standard output and error, together; *Status is its exit
// status (-1 when it did not exit normally).
std::string RunCommand(const std::string &Command, int *Status);

} // namespace fwtest
