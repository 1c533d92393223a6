// What a test asks of the host beyond a user's own files: a mount namespace,
// a read-only mount, root giving up its override of file permissions, a
// debugger tracing a program. A host may refuse any of these (a chroot, a
// container, a user who may not make namespaces, no gdb), so a row that
// needs one asks first, by trying exactly what the row needs (on the
// row's own folder, where it needs one). Refused, the row is skipped
// with a line naming it and the host's answer; the test's other rows run
// and judge as before.
//
//   const fwtest::HostGrant Frozen = fwtest::ReadOnlyFolder(Dir + "/frozen");
//   for (const Case &C : Cases) {
//     if (C.OnFrozen && !Frozen.Allows(C.What))
//       continue; // "[ SKIPPED  ] Suite.Test: a file on ...: unshare: ..."
//     Out = fwtest::RunCommand(Frozen.Prefix() + Tool + " " + C.Args, &Status);
//   }
#pragma once
#include <string>

namespace fwtest {

// How a skipped row's line starts. It is not GoogleTest's own mark, which
// CTest would take for the whole test skipped, whatever its other rows did.
inline constexpr char kSkippedRow[] = "[ SKIPPED  ] ";

// A row's need of the host, once asked. One constructed empty asks for
// nothing: it is granted, with no prefix, so that a table's plain rows
// read like the others.
class HostGrant {
public:
  // Words of a shell command line that run the command written after them
  // with what was asked for.
  const std::string &Prefix() const { return Prefix_; }
  // True when the host granted it; otherwise prints the skipped row's line,
  // with the current test's name, Row and the host's answer.
  bool Allows(const std::string &Row) const;

private:
  friend HostGrant AskHost(const std::string &Prefix, const std::string &Question);
  std::string Prefix_;
  bool Granted_ = true;
  std::string Refusal_; // the host's answer, when not granted
};

// Folder bound over itself read-only in a mount namespace of the command's
// own: every write under it fails with "Read-only file system", root's
// too, while what is in it stays as it was and can be read afterwards from
// outside. Root needs no more; another user maps itself to root in a user
// namespace of its own first.
HostGrant ReadOnlyFolder(const std::string &Folder);

// The command runs without root's override of file permissions, so that a
// folder it may not write (LockedFolder, mode 0555) refuses it as it
// refuses any other user. A user who is not root has nothing to give up.
HostGrant WithoutFileOverride(const std::string &LockedFolder);

// gdb runs a program to its end under it: gdb is on the PATH (the build
// needs none) and the host lets it trace its child (a container or a
// strict ptrace policy may not).
HostGrant Debugger();

} // namespace fwtest
