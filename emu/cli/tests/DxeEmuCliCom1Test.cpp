// COM1 from outside dxe-emu: on standard input and output, and on TCP,
// where a client receives the whole output whenever it connects, one that
// leaves is said, and output nobody hears costs what output anyone hears.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "emu/cli/tests/DxeEmuCliFixture.h"
#include "emu/machine/Outcome.h"

namespace emu::test {
namespace {

using namespace std::string_literals;

TEST_F(DxeEmuCli, Com1OnStdioCarriesTheBootLogWithTerminalLineEnds) {
  ProgramResult R = Run({"boot", "--fv", "none", "--com1", "stdio"});
  EXPECT_EQ(R.Status, (int)Outcome::Halt) << R.Err;
  // The whole log, live, from the earlier phase's first line; not again after the run.
  EXPECT_EQ(R.Out.rfind("PEI: memory initialised, handing off to the DXE core\r\n", 0), 0u)
      << R.Out;
  EXPECT_NE(R.Out.find("\r\nDXE core: architectural protocols missing"), std::string::npos);
  EXPECT_EQ(R.Out.find("\n\r"), std::string::npos);
  EXPECT_EQ(R.Out.find("dxe-emu: boot log"), std::string::npos);
  for (size_t I = R.Out.find('\n'); I != std::string::npos; I = R.Out.find('\n', I + 1))
    ASSERT_EQ(R.Out[I - 1], '\r') << "a line feed without its carriage return";
  // The report that does not repeat the log still comes.
  EXPECT_NE(R.Err.find("dxe-emu: port-0x80 watch armed"), std::string::npos) << R.Err;

  // A board can keep the serial flag off under a peer.
  ProgramResult Quiet = Run({"boot", "--fv", "none", "--com1", "stdio", "--board",
                             Write("quiet.board", "DiagSerialAttached = false\n")});
  EXPECT_EQ(Quiet.Out.rfind("dxe-emu: boot log (", 0), 0u) << Quiet.Out;
}

// A debugger wait with COM1 on standard input ends at the run's limit, and
// the final line says why nobody answered: the input ended, or the limit
// given ran out while the input was still open, as on a terminal nobody
// typed at.
TEST_F(DxeEmuCli, AWaitOnStdioSaysWhatEndedIt) {
  const std::string Ended = "COM1 was this program's standard input, which ended";
  const std::string Limit = "the run reached its limit of 300 ms of virtual time while COM1, "
                            "this program's standard input, was still open";
  struct Case {
    const char *What;
    bool InputOpen;
    const std::string &Said;
    const std::string &NotSaid;
  };
  const Case Cases[] = {
      {"the input ended", false, Ended, Limit},
      {"the input still open", true, Limit, Ended},
  };
  std::vector<ProgramRun> Runs;
  for (const Case &C : Cases) {
    ProgramRun P;
    P.Args = {DXE_EMU,   "boot",           "--fv",         "none",
              "--board", PANIC_DEMO_BOARD, "--time-limit", "300ms"};
    P.StdinHeldOpen = C.InputOpen;
    Runs.push_back(P);
  }
  std::vector<ProgramResult> Results = RunEach(Runs);
  for (size_t I = 0; I < std::size(Cases); ++I) {
    const Case &C = Cases[I];
    const ProgramResult &R = Results[I];
    SCOPED_TRACE(C.What);
    EXPECT_EQ(R.Status, (int)Outcome::DebuggerWait) << R.Err;
    EXPECT_NE(R.Out.find("Waiting for debugger..."), std::string::npos) << R.Out;
    std::string Final = LastLine(R.Err);
    EXPECT_EQ(Final.rfind("dxe-emu: debugger wait: the firmware stopped in its debug stub", 0), 0u)
        << Final;
    EXPECT_NE(Final.find(C.Said), std::string::npos) << Final;
    EXPECT_EQ(Final.find(C.NotSaid), std::string::npos) << Final;
  }
}

// A client that connects after start-up still receives everything the
// firmware sent, from the first byte: by default the program waits for it.
TEST_F(DxeEmuCli, Com1TcpClientReceivesTheWholeOutput) {
  std::string Received;
  std::thread Client;
  ProgramRun P;
  P.Args = {DXE_EMU, "boot", "--fv", "none", "--com1", "tcp:0"};
  P.OnErrLine = [&](const std::string &Line) {
    int Port = Com1ListeningPort(Line);
    if (Port < 0)
      return;
    Client = std::thread([&Received, Port] {
      int Fd = ConnectToLoopback(Port);
      ASSERT_GE(Fd, 0);
      char Buffer[4096];
      for (ssize_t N; (N = read(Fd, Buffer, sizeof Buffer)) > 0;)
        Received.append(Buffer, (size_t)N);
      close(Fd);
    });
  };
  ProgramResult R = RunProgram(P);
  ASSERT_TRUE(Client.joinable()) << "no listening line:\n" << R.Err;
  Client.join();
  ExpectCleanRun(R, "tcp:0");
  EXPECT_EQ(R.Status, (int)Outcome::Halt) << R.Err;

  // What the client got is the boot log printed after the run, line for
  // line, with CR LF line ends.
  const std::string Header = "dxe-emu: boot log (";
  ASSERT_EQ(R.Out.rfind(Header, 0), 0u) << R.Out;
  std::string Log = R.Out.substr(R.Out.find('\n') + 1);
  std::string Plain = std::regex_replace(Received, std::regex("\r\n"), "\n");
  EXPECT_EQ(Plain, Log);
  EXPECT_EQ(Received.rfind("PEI: memory initialised", 0), 0u) << Received;
  EXPECT_EQ(Plain.find('\r'), std::string::npos);
}

TEST_F(DxeEmuCli, Com1TcpWaitEndsOrIsSkipped) {
  // Nobody comes: the run ends before the firmware starts, with its own status.
  ProgramResult Late = Run({"boot", "--fv", "none", "--com1", "tcp:0", "--com1-wait", "200ms"});
  EXPECT_EQ(Late.Status, (int)Outcome::NoCom1Client) << Late.Err;
  EXPECT_TRUE(std::regex_search(Late.Err,
                                std::regex("^dxe-emu: COM1 listening on 127\\.0\\.0\\.1:[0-9]+\n")))
      << Late.Err;
  EXPECT_EQ(LastLine(Late.Err).rfind("dxe-emu: no COM1 client: nobody connected to 127.0.0.1:", 0),
            0u)
      << Late.Err;
  EXPECT_EQ(Late.Out, "");

  // Not waiting: the firmware runs at once; its output falls off the line.
  ProgramResult Now = Run({"boot", "--fv", "none", "--com1", "tcp:0", "--com1-wait", "0"});
  EXPECT_EQ(Now.Status, (int)Outcome::Halt) << Now.Err;
}

// A COM1 client that leaves is said, and a new one may attach. A limit
// given holds whatever is on the line, from the start: no client lifts it,
// and none that leaves moves it. (Without one, the default is off while a
// client may answer: BoardInstall.TheDefaultLimitIsOffWhileACom1ClientMayAnswer.)
TEST_F(DxeEmuCli, ALimitGivenHoldsWhateverIsOnCom1) {
  auto Connect = [](int Port) {
    int Fd = ConnectToLoopback(Port);
    EXPECT_GE(Fd, 0);
    return Fd;
  };
  // Reads until Text has arrived (or the line ends).
  auto ReadUntil = [](int Fd, const std::string &Text) {
    std::string Got;
    char Buffer[4096];
    for (ssize_t N;
         Got.find(Text) == std::string::npos && (N = read(Fd, Buffer, sizeof Buffer)) > 0;)
      Got.append(Buffer, (size_t)N);
    return Got;
  };
  struct Case {
    const char *What;
    const char *Limit;
    bool Resume; // a second client types g and reads to the end
    Outcome Expected;
    double EndsBy; // the final line's virtual time is at most this; 0: any
  };
  const Case Cases[] = {
      {"the client leaves", "300ms", false, Outcome::DebuggerWait, 0.301},
      {"another client resumes the boot", "60s", true, Outcome::Halt, 0},
  };
  // The rows run side by side, each with its clients.
  std::thread Clients[std::size(Cases)];
  std::vector<ProgramRun> Runs;
  for (size_t I = 0; I < std::size(Cases); ++I) {
    ProgramRun P;
    P.Args = {DXE_EMU,          "boot",   "--fv",  "none",         "--board",
              PANIC_DEMO_BOARD, "--com1", "tcp:0", "--time-limit", Cases[I].Limit};
    P.OnErrLine = [&, &C = Cases[I], &Row = Clients[I]](const std::string &Line) {
      int Port = Com1ListeningPort(Line);
      if (Port < 0)
        return;
      Row = std::thread([&, Port] {
        int First = Connect(Port);
        EXPECT_NE(ReadUntil(First, "Waiting for debugger...").find("Waiting for debugger..."),
                  std::string::npos);
        close(First);
        if (!C.Resume)
          return;
        int Second = Connect(Port);
        EXPECT_EQ(write(Second, "g\n", 2), 2);
        ReadUntil(Second, "\x01never");
        close(Second);
      });
    };
    Runs.push_back(P);
  }
  std::vector<ProgramResult> Results = RunEach(Runs);
  bool Connected[std::size(Cases)];
  for (size_t I = 0; I < std::size(Cases); ++I)
    if ((Connected[I] = Clients[I].joinable()))
      Clients[I].join();
  for (size_t I = 0; I < std::size(Cases); ++I) {
    const Case &C = Cases[I];
    const ProgramResult &R = Results[I];
    SCOPED_TRACE(C.What);
    ASSERT_TRUE(Connected[I]) << R.Err;
    EXPECT_EQ(R.Status, (int)C.Expected) << R.Err;
    EXPECT_TRUE(std::regex_search(
        R.Err, std::regex("dxe-emu: COM1: the client on 127\\.0\\.0\\.1:[0-9]+ closed the "
                          "connection; a new client may connect\n")))
        << R.Err;
    // Neither the client that left nor the one that came changed the limit.
    EXPECT_EQ(R.Err.find("unless a new client connects"), std::string::npos) << R.Err;
    EXPECT_EQ(R.Err.find("a new client connected"), std::string::npos) << R.Err;
    std::string Ended = FinalVirtualTime(R.Err);
    ASSERT_NE(Ended, "none") << R.Err;
    if (C.EndsBy != 0)
      EXPECT_LE(std::stod(Ended), C.EndsBy) << LastLine(R.Err);
  }
}

// Output on a line nobody listens to is lost and costs nothing: the boot
// with nobody on COM1's port ends at the virtual time it ends at with a
// client that never says a word, and with nothing on COM1's line at all
// (the firmware echoing its log to it just the same). A client could
// still have connected at any point of it.
TEST_F(DxeEmuCli, Com1TcpWithNobodyConnectedTakesTheVirtualTimeOfASilentClient) {
  const std::vector<std::string> Boot = {DXE_EMU,     "boot",    "--fv",
                                         BOOT_VOLUME, "--board", DEFAULT_BOARD};
  auto With = [&Boot](std::vector<std::string> More) {
    std::vector<std::string> Args = Boot;
    Args.insert(Args.end(), More.begin(), More.end());
    return Args;
  };
  std::thread Client;
  ProgramRun WithClient;
  WithClient.Args = With({"--com1", "tcp:0"});
  WithClient.OnErrLine = [&Client](const std::string &Line) {
    int Port = Com1ListeningPort(Line);
    if (Port < 0)
      return;
    Client = std::thread([Port] {
      int Fd = ConnectToLoopback(Port);
      ASSERT_GE(Fd, 0);
      char Buffer[4096];
      while (read(Fd, Buffer, sizeof Buffer) > 0) {
      }
      close(Fd);
    });
  };
  // The three boots side by side: nothing on COM1, but the firmware told to
  // echo its log there all the same; nobody on its port; a silent client.
  std::vector<ProgramResult> Results = RunEach(
      {{With({"--com1", "none", "--board", Write("echo.board", "DiagSerialAttached = true\n")})},
       {With({"--com1", "tcp:0", "--com1-wait", "0"})},
       WithClient});
  const ProgramResult &Unattached = Results[0], &Nobody = Results[1], &Silent = Results[2];
  ASSERT_TRUE(Client.joinable()) << "no listening line:\n" << Silent.Err;
  Client.join();

  for (const ProgramResult *R : {&Unattached, &Nobody, &Silent})
    EXPECT_EQ(R->Status, (int)Outcome::OsHandOff) << R->Err;
  EXPECT_NE(FinalVirtualTime(Unattached.Err), "none") << Unattached.Err;
  EXPECT_EQ(FinalVirtualTime(Nobody.Err), FinalVirtualTime(Silent.Err))
      << "nobody connected:\n"
      << LastLine(Nobody.Err) << "\na silent client:\n"
      << LastLine(Silent.Err);
  EXPECT_EQ(FinalVirtualTime(Silent.Err), FinalVirtualTime(Unattached.Err))
      << "a silent client:\n"
      << LastLine(Silent.Err) << "\nnothing on COM1:\n"
      << LastLine(Unattached.Err);
}

} // namespace
} // namespace emu::test
