// What a test asks of the host, tried before the rows that need it.
#include "tests/support/HostGrant.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "tests/support/HostCommand.h"

namespace fwtest {
namespace {

// Text as one word of a shell command line, whatever it holds.
std::string Quoted(const std::string &Text) {
  std::string Word = "'";
  for (char C : Text)
    Word += C == '\'' ? std::string("'\\''") : std::string(1, C);
  return Word + "'";
}

// The rows' own question of a folder: is a write in it refused?
std::string WriteRefused(const std::string &Folder) {
  return "sh -c 'if touch \"$0/.host-grant\" 2>/dev/null; then rm -f \"$0/.host-grant\"; "
         "echo \"$0 took a new file all the same\"; exit 1; fi' " +
         Quoted(Folder);
}

} // namespace

// Question is the rows' own, a command that ends with status 0 when it got
// what they need, run under Prefix. Whatever stands in the way -- no
// namespace, a mount refused, a capability that cannot be dropped, a
// program missing -- ends the probe with the host's own words as the
// refusal.
HostGrant AskHost(const std::string &Prefix, const std::string &Question) {
  HostGrant Grant;
  Grant.Prefix_ = Prefix;
  int Status;
  std::string Said = RunCommand(Prefix + Question, &Status);
  Grant.Granted_ = Status == 0;
  while (!Said.empty() && Said.back() == '\n')
    Said.pop_back();
  Grant.Refusal_ = Said.substr(Said.rfind('\n') + 1);
  if (Grant.Refusal_.empty())
    Grant.Refusal_ = "refused with status " + std::to_string(Status);
  return Grant;
}

bool HostGrant::Allows(const std::string &Row) const {
  if (Granted_)
    return true;
  const testing::TestInfo *Test = testing::UnitTest::GetInstance()->current_test_info();
  std::string Name =
      Test != nullptr ? std::string(Test->test_suite_name()) + "." + Test->name() + ": " : "";
  printf("%s%s%s: %s\n", kSkippedRow, Name.c_str(), Row.c_str(), Refusal_.c_str());
  fflush(stdout);
  return false;
}

HostGrant ReadOnlyFolder(const std::string &Folder) {
  // A private mount namespace (unshare's default propagation), so that the
  // mount is gone with the command and never reaches the host.
  const std::string Unshare =
      geteuid() == 0 ? "unshare --mount " : "unshare --map-root-user --mount ";
  return AskHost(Unshare + "sh -c 'mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" " +
                     "&& exec \"$@\"' " + Quoted(Folder) + " ",
                 WriteRefused(Folder));
}

HostGrant WithoutFileOverride(const std::string &LockedFolder) {
  const std::string Setpriv = geteuid() == 0 ? "setpriv --inh-caps=-dac_override,-dac_read_search "
                                               "--bounding-set=-dac_override,-dac_read_search "
                                             : "";
  return AskHost(Setpriv, WriteRefused(LockedFolder));
}

HostGrant Debugger() {
  // What gdb says of a program it could not run is its last line.
  return AskHost("", "sh -c " + Quoted("Said=$(gdb -nx -batch -ex run --args true 2>&1); "
                                       "case \"$Said\" in *'exited normally'*) exit 0 ;; esac; "
                                       "echo \"$Said\"; exit 1"));
}

} // namespace fwtest
