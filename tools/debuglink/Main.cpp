// debuglink: a client of the firmware's debug stub on COM1, as dxe-emu
// serves it on a TCP port.
//
//   dxe-emu boot --board boards/panic-demo --com1 tcp:4555 &
//   debuglink --port 4555 --pcap s.pcap connect regs bootlog resume
//
// Commands come as arguments or from a script (one per line, # comments);
// all run over one connection, in order. Exit status: 0 done, 1 a reply
// missing, malformed or misrouted, or a read or write the stub faulted on
// (or no connection, or a capture file that stopped taking frames), 2 a
// bad command line (or a capture file that cannot be written at all).
#include <iostream>

#include "tools/common/CommandLine.h"
#include "tools/common/HostFile.h"
#include "tools/common/Numbers.h"
#include "tools/debuglink/Client.h"

namespace {

constexpr int kCommandFailed = 1;

} // namespace

int main(int Argc, char **Argv) {
  host::Tool T("debuglink",
               "Talks to the firmware's debug stub on COM1 (dxe-emu boot --com1 tcp:PORT).");
  CLI::App &App = T.App();
  std::string PortText, PcapPath, ScriptPath, TimeoutText = "2s", TriesText = "3";
  std::string ReplyPortText = std::to_string(debuglink::Endpoint{}.Port);
  std::vector<std::string> Words;
  App.add_option("--port", PortText, "dxe-emu's COM1 port on 127.0.0.1")
      ->type_name("PORT")
      ->required();
  App.add_option("--pcap", PcapPath, "write every frame of both directions to this file")
      ->type_name("FILE");
  App.add_option("--script", ScriptPath, "run the commands of this file first")->type_name("FILE");
  App.add_option("--timeout", TimeoutText, "a reply's wait, per sending (as 2s, 500ms)")
      ->type_name("TIME")
      ->capture_default_str();
  App.add_option("--tries", TriesText, "sendings of a request before its reply is given up")
      ->type_name("N")
      ->capture_default_str();
  App.add_option("--reply-port", ReplyPortText, "this client's UDP port, for the stub's replies")
      ->type_name("PORT")
      ->capture_default_str();
  App.add_option("commands", Words, "commands and their arguments")->type_name("COMMAND...");
  App.footer("Commands:\n" + debuglink::CommandSummary());
  if (std::optional<int> Status = T.Parse(Argc, Argv))
    return *Status;

  uint64_t Port, TimeoutUs, Tries, ReplyPort;
  std::string Why;
  if (!host::ParseNumberIn(PortText, host::NumberKind::Plain, 1, 0xFFFF, &Port, &Why))
    return T.Fail("--port", Why);
  if (!host::ParseNumberIn(TimeoutText, host::NumberKind::Duration, 1000, 600'000'000, &TimeoutUs,
                           &Why))
    return T.Fail("--timeout", Why);
  if (!host::ParseNumberIn(TriesText, host::NumberKind::Plain, 1, 100, &Tries, &Why))
    return T.Fail("--tries", Why);
  if (!host::ParseNumberIn(ReplyPortText, host::NumberKind::Plain, 1, 0xFFFF, &ReplyPort, &Why))
    return T.Fail("--reply-port", Why);

  std::string Error;
  // The capture is written only once connected, but refused before the
  // script is even read: the one file cannot be both. A path that can
  // never take it is refused before anything else is tried, and left as
  // it was.
  if (!PcapPath.empty() && !ScriptPath.empty() &&
      !host::CheckOutputIsNoInput(PcapPath, "capture", ScriptPath, "script", &Error))
    return T.Fail("", Error);
  if (!PcapPath.empty() && !debuglink::Capture::Check(PcapPath, &Error))
    return T.Fail("--pcap", Error);
  std::vector<std::vector<std::string>> Commands, FromWords;
  if (!ScriptPath.empty() && !debuglink::ReadScript(ScriptPath, &Commands, &Error))
    return T.Fail("--script", Error);
  if (!debuglink::SplitCommands(Words, &FromWords, &Error))
    return T.Fail("", Error);
  Commands.insert(Commands.end(), FromWords.begin(), FromWords.end());

  debuglink::Capture Pcap;
  debuglink::Options O;
  O.Host.Port = (uint16_t)ReplyPort;
  O.TimeoutMs = (int)(TimeoutUs / 1000);
  O.Tries = (int)Tries;
  // dxe-emu started beside this may not listen yet: the connection is
  // tried for as long as a reply would be awaited.
  debuglink::TcpLine Line;
  if (!Line.Open((uint16_t)Port, O.TimeoutMs * O.Tries, &Error)) {
    std::cerr << "debuglink: " << Error << "\n";
    return kCommandFailed;
  }
  // Opening the capture empties its file: only once the connection stands,
  // so that a run that never connected leaves the file as it was. No frame
  // has crossed the line yet.
  if (!PcapPath.empty()) {
    if (!Pcap.Open(PcapPath, &Error))
      return T.Fail("--pcap", Error);
    O.Pcap = &Pcap;
  }
  debuglink::Session S(Line, std::cout, O);
  for (const std::vector<std::string> &C : Commands) {
    if (!S.Run(C, &Error)) {
      // The firmware's text that came before the failure, whole lines,
      // then the failure.
      std::string Ignored;
      S.Finish(&Ignored);
      std::cerr << "debuglink: " << Error << "\n";
      return kCommandFailed;
    }
  }
  if (!S.Finish(&Error)) {
    std::cerr << "debuglink: " << Error << "\n";
    return kCommandFailed;
  }
  return 0;
}
