// debuglink: a client of the firmware's debug stub on COM1, as dxe-emu
// serves it on a TCP port.
//
//   dxe-emu boot --board boards/panic-demo --com1 tcp:4555 &
//   debuglink --port 4555 --pcap s.pcap connect regs bootlog resume
//
// Commands come as arguments or from a script (one per line, # comments);
// all run over one connection, in order. The exit status is 1 when a reply
// is missing or malformed, 2 for a bad command line.
#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <sstream>

#include "tools/debuglink/Client.h"

namespace {

constexpr int kCommandFailed = 1;
constexpr int kUsage = 2;

int Fail(const std::string &Message, int Status) {
  std::cerr << "debuglink: " << Message << "\n";
  return Status;
}

// A script's commands: one per line, words split at blanks, "#" to the
// end of the line a comment.
bool ReadScript(const std::string &Path, std::vector<std::vector<std::string>> *Commands,
                std::string *Error) {
  std::ifstream In(Path);
  if (!In) {
    *Error = "cannot read '" + Path + "'";
    return false;
  }
  std::string Line;
  for (int Number = 1; std::getline(In, Line); ++Number) {
    Line = Line.substr(0, Line.find('#'));
    std::istringstream Words(Line);
    std::vector<std::string> Command;
    for (std::string W; Words >> W;)
      Command.push_back(W);
    if (!Command.empty())
      Commands->push_back(std::move(Command));
  }
  return true;
}

} // namespace

int main(int Argc, char **Argv) {
  CLI::App App{"Talks to the firmware's debug stub on COM1 (dxe-emu --com1 tcp:PORT)."};
  uint16_t Port = 0;
  std::string PcapPath, ScriptPath;
  int TimeoutMs = 2000, Tries = 3;
  uint16_t ReplyPort = debuglink::Endpoint{}.Port;
  std::vector<std::string> Words;
  App.add_option("--port", Port, "dxe-emu's COM1 port on 127.0.0.1")->required();
  App.add_option("--pcap", PcapPath, "write every frame of both directions to this file");
  App.add_option("--script", ScriptPath, "run the commands of this file first");
  App.add_option("--timeout", TimeoutMs, "a reply's wait in milliseconds, per sending")
      ->check(CLI::Range(1, 600000))
      ->capture_default_str();
  App.add_option("--tries", Tries, "sendings of a request before its reply is given up")
      ->check(CLI::Range(1, 100))
      ->capture_default_str();
  App.add_option("--reply-port", ReplyPort, "this client's UDP port, for the stub's replies")
      ->capture_default_str();
  App.add_option("commands", Words, "commands and their arguments");
  App.footer("Commands:\n" + debuglink::CommandSummary());
  try {
    App.parse(Argc, Argv);
  } catch (const CLI::ParseError &E) {
    int Status = App.exit(E);
    return Status == 0 ? 0 : kUsage;
  }

  std::string Error;
  std::vector<std::vector<std::string>> Commands, FromWords;
  if (!ScriptPath.empty() && !ReadScript(ScriptPath, &Commands, &Error))
    return Fail(Error, kUsage);
  if (!debuglink::SplitCommands(Words, &FromWords, &Error))
    return Fail(Error, kUsage);
  Commands.insert(Commands.end(), FromWords.begin(), FromWords.end());

  debuglink::Capture Pcap;
  debuglink::Options O;
  O.Host.Port = ReplyPort;
  O.TimeoutMs = TimeoutMs;
  O.Tries = Tries;
  if (!PcapPath.empty()) {
    if (!Pcap.Open(PcapPath, &Error))
      return Fail(Error, kUsage);
    O.Pcap = &Pcap;
  }
  debuglink::TcpLine Line;
  if (!Line.Open(Port, &Error))
    return Fail(Error, kCommandFailed);
  debuglink::Session S(Line, std::cout, O);
  for (const std::vector<std::string> &C : Commands) {
    if (!S.Run(C, &Error)) {
      std::cout.flush();
      return Fail(Error, kCommandFailed);
    }
  }
  std::cout.flush();
  return 0;
}
