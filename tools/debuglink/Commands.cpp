// The debuglink client's commands by name: the table of their names,
// argument counts and usages, the running of one command, and commands
// read from the command line's words or from a script.
#include <sstream>

#include "tools/common/HostFile.h"
#include "tools/debuglink/Commands.h"

namespace debuglink {

namespace commands {

// Maps a command's name to its handler through the kCommands table, which Run, SplitCommands and
// CommandSummary each search or walk in table order. Run checks the argument count against the
// entry's bounds, calls the handler, then reads the line for any recovery lines the stub still
// owes, and prefixes a failure's message with the command's name. Commands come either from
// command-line words, split wherever a word names a command, or from a script of one command per
// line with '#' comments dropped. Number and AddressArgument turn argument text into integers in a
// range, naming the argument in any error.
bool Number(const std::string &Text, uint64_t Max, uint64_t *V, const char *What,
            std::string *Error, host::NumberKind Kind) {
  std::string Why;
  // The range is 0 to Max, both included; on failure the parser's reason is kept and prefixed with
  // What, as in "address: ...".
  if (host::ParseNumberIn(Text, Kind, 0, Max, V, &Why))
    return true;
  *Error = std::string(What) + ": " + Why;
  return false;
}

bool AddressArgument(const std::string &Text, uint64_t *V, std::string *Error) {
  // With UINT64_MAX as the bound every 64-bit value is in range, so only the text's form can fail.
  return Number(Text, UINT64_MAX, V, "address", Error, host::NumberKind::Size);
}

} // namespace commands

namespace {

using namespace commands;

// One row of the table: MinArgs and MaxArgs count the words after the name, and Run receives only
// those words.
struct Command {
  const char *Name;
  size_t MinArgs, MaxArgs;
  const char *Usage;
  bool (*Run)(Session &, const Args &, std::string *);
};

// Find returns the first row whose name matches, and CommandSummary lists the rows in this order.
const Command kCommands[] = {
    {"connect", 0, 0, "connect: be the stub's host (replies and notices to this client)", Connect},
    {"disconnect", 0, 0, "disconnect: let go of the stub (it resets when asked to)", Disconnect},
    {"hostinfo", 0, 0, "hostinfo: the processor type", HostInfo},
    {"version", 0, 0, "version: the protocol version", Version},
    {"regs", 0, 1, "regs [FLAVOUR]: the interrupted code's registers (flavour 4: x64)", Regs},
    {"setreg", 2, 2, "setreg NAME VALUE: change one x64 register", SetReg},
    {"resume", 0, 0, "resume: let the interrupted code go on", Resume},
    {"reattach", 1, 1, "reattach PORT: replies to another UDP port", Reattach},
    {"reboot", 0, 0, "reboot: reset the board (development ROM)", Reboot},
    {"read", 2, 2, "read ADDRESS LENGTH: memory (outside the read window: zero)",
     [](Session &S, const Args &A, std::string *E) {
       // The lambdas bind a request code and the name used in messages, so read and readphys (and
       // the write pair) share one handler.
       return Read(S, A, E, DEBUG_REQUEST_READ_MEMORY, "read");
     }},
    {"write", 2, 2, "write ADDRESS HEXBYTES: memory (development ROM)",
     [](Session &S, const Args &A, std::string *E) {
       return Write(S, A, E, DEBUG_REQUEST_WRITE_MEMORY, "write");
     }},
    {"readphys", 2, 2, "readphys ADDRESS LENGTH: physical memory",
     [](Session &S, const Args &A, std::string *E) {
       return Read(S, A, E, DEBUG_REQUEST_READ_PHYSICAL, "readphys");
     }},
    {"writephys", 2, 2, "writephys ADDRESS HEXBYTES: physical memory (development ROM)",
     [](Session &S, const Args &A, std::string *E) {
       return Write(S, A, E, DEBUG_REQUEST_WRITE_PHYSICAL, "writephys");
     }},
    {"break", 1, 1,
     "break ADDRESS: an execution breakpoint, and its slot: hardware (does not stop the "
     "virtual board) or software (development ROM)",
     SetBreakpoint},
    {"unbreak", 1, 1, "unbreak ADDRESS: remove it", RemoveBreakpoint},
    {"versionstring", 0, 0, "versionstring: the firmware's identity text", VersionString},
    {"in", 2, 2, "in PORT WIDTH: read an I/O port (development ROM)",
     [](Session &S, const Args &A, std::string *E) { return PortIo(S, A, E, false); }},
    {"out", 3, 3, "out PORT WIDTH VALUE: write an I/O port (development ROM)",
     [](Session &S, const Args &A, std::string *E) { return PortIo(S, A, E, true); }},
    {"rdmsr", 1, 1, "rdmsr INDEX: read an MSR",
     [](Session &S, const Args &A, std::string *E) { return Msr(S, A, E, false); }},
    {"wrmsr", 2, 2, "wrmsr INDEX VALUE: write an MSR (development ROM)",
     [](Session &S, const Args &A, std::string *E) { return Msr(S, A, E, true); }},
    {"bootlog", 0, 1, "bootlog [BYTES]: the end of the boot log (64 KiB)", BootLog},
    {"smckeyinfo", 1, 1, "smckeyinfo KEY: an SMC key's type, length, attribute", SmcKeyInfo},
    {"smckeyread", 1, 1, "smckeyread KEY: an SMC key's value", SmcKeyRead},
    {"cpuid", 1, 1, "cpuid LEAF: CPUID with EAX and ECX the leaf", Cpuid},
    {"stubinfo", 0, 1, "stubinfo [X64|IA32]: the context's control registers", StubInfo},
    {"watch", 3, 3, "watch TYPE LENGTH ADDRESS: a watchpoint (DR7 codes; development ROM)",
     [](Session &S, const Args &A, std::string *E) { return Watch(S, A, E, false); }},
    {"unwatch", 3, 3, "unwatch TYPE LENGTH ADDRESS: remove it",
     [](Session &S, const Args &A, std::string *E) { return Watch(S, A, E, true); }},
    {"rominfo", 0, 0, "rominfo: where the ROM-info text lies", RomInfo},
    {"ap", 1, 1, "ap PROCESSOR: where a processor was interrupted", Ap},
    {"reset", 1, 1, "reset LETTER: reset at disconnect (d, o, p, r warm; h cold)", Reset},
    {"dff", 0, 1, "dff [FLAGS]: read or write the debug feature flags", FeatureFlags},
    {"mem", 0, 2, "mem [BYTE BYTE]: read or write the memory options", MemOptions},
};

// An exact, case-sensitive comparison in table order; nullptr when no row has the name.
const Command *Find(const std::string &Name) {
  for (const Command &C : kCommands)
    if (Name == C.Name)
      return &C;
  return nullptr;
}

} // namespace

bool Session::Run(const std::vector<std::string> &Words, std::string *Error) {
  // Cleared first so that a successful run leaves no stale message behind.
  Error->clear();
  // No words means nothing to run, which counts as success.
  if (Words.empty())
    return true;
  const Command *C = Find(Words[0]);
  if (C == nullptr) {
    *Error = "unknown command '" + Words[0] + "'";
    return false;
  }
  commands::Args A(Words.begin() + 1, Words.end());
  // For example, "regs a b" has two arguments against a maximum of one and fails with regs' usage
  // line.
  if (A.size() < C->MinArgs || A.size() > C->MaxArgs) {
    *Error = "usage: " + std::string(C->Usage);
    return false;
  }
  bool Done = C->Run(*this, A, Error);
  // A reply the stub ended at a fault (the command failed with it) is
  // followed by the stub's recovery line: awaited now, so that it prints
  // after what the command printed, and is never taken for the answer of
  // a request to come.
  std::string Ignored;
  // Done either way, since a failed command may be the one whose reply ended at a fault; a timeout
  // or error while waiting is dropped and does not change the result.
  if (RecoveriesDue_ > 0)
    AwaitRecoveries(&Ignored);
  if (Done)
    return true;
  *Error = Words[0] + ": " + *Error;
  return false;
}

bool ReadScript(const std::string &Path, std::vector<std::vector<std::string>> *Commands,
                std::string *Error) {
  std::vector<uint8_t> Bytes;
  // Reading is bounded by kMaxScriptBytes; a larger script fails here with nothing parsed.
  if (!host::ReadInputStream(Path, {"script", kMaxScriptBytes, true}, &Bytes, Error))
    return false;
  std::istringstream In(std::string(Bytes.begin(), Bytes.end()));
  for (std::string Line; std::getline(In, Line);) {
    // With no '#', find gives npos and substr keeps the whole line.
    std::istringstream Words(Line.substr(0, Line.find('#')));
    std::vector<std::string> Command;
    // Words split at any whitespace, so tabs and a trailing '\r' do not end up inside a word.
    for (std::string W; Words >> W;)
      Command.push_back(W);
    // Blank and comment-only lines add no command.
    if (!Command.empty())
      Commands->push_back(std::move(Command));
  }
  return true;
}

bool SplitCommands(const std::vector<std::string> &Words,
                   std::vector<std::vector<std::string>> *Commands, std::string *Error) {
  Commands->clear();
  // Each pass consumes at least the name word, so the loop always ends.
  for (size_t I = 0; I < Words.size();) {
    const Command *C = Find(Words[I]);
    if (C == nullptr) {
      *Error = "unknown command '" + Words[I] + "'";
      return false;
    }
    // A word that names a command always starts a new one. For example, "read 0x1000 16 regs"
    // gives read with two arguments, then regs. Too few arguments, as in "setreg rax connect", are
    // left for Run's usage check.
    std::vector<std::string> One = {Words[I++]};
    // Its arguments: the words that follow, up to its most, until one
    // names a command.
    while (I < Words.size() && One.size() - 1 < C->MaxArgs && Find(Words[I]) == nullptr)
      One.push_back(Words[I++]);
    Commands->push_back(std::move(One));
  }
  return true;
}

std::string CommandSummary() {
  std::string Text;
  for (const Command &C : kCommands)
    Text += std::string("  ") + C.Usage + "\n";
  return Text;
}

} // namespace debuglink
