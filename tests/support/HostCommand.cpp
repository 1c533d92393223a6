// Host programs run from tests.
#include "tests/support/HostCommand.h"

#include <cstdio>
#include <sys/wait.h>

namespace fwtest {

std::string RunCommand(const std::string &Command, int *Status) {
  // Appending 2>&1 sends the command's standard error into the same pipe, so Out holds both
  // streams together.
  FILE *Pipe = popen((Command + " 2>&1").c_str(), "r");
  std::string Out;
  char Buffer[512];
  while (Pipe != nullptr && fgets(Buffer, sizeof Buffer, Pipe) != nullptr)
    Out += Buffer;
  // A failed popen or pclose leaves Raw at -1, which the next line reports as status -1.
  int Raw = Pipe != nullptr ? pclose(Pipe) : -1;
  *Status = Raw != -1 && WIFEXITED(Raw) ? WEXITSTATUS(Raw) : -1;
  return Out;
}

} // namespace fwtest
