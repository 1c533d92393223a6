// Signals sent to dxe-emu from outside: no processor exception, so the run
// says who sent it and ends by that signal.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "emu/cli/tests/DxeEmuCliFixture.h"

namespace emu::test {
namespace {

using namespace std::string_literals;

// The children of the calling thread (the one that forked them).
std::vector<pid_t> ChildrenOfThisThread() {
  std::ifstream In("/proc/self/task/" + std::to_string(gettid()) + "/children");
  std::vector<pid_t> Pids;
  for (pid_t Pid; In >> Pid;)
    Pids.push_back(Pid);
  return Pids;
}

// A fault's signal sent by another process while the firmware waits for a
// debugger is no firmware exception: the run says who sent it and ends by
// that signal, as SIGTERM ends it. A SIGPIPE sent so ends it too, unlike
// the one its own write to a closed pipe raises (which costs only that
// output: ClosedOutputNeverChangesTheOutcome), and silently, as any
// signal that is no fault's.
TEST_F(DxeEmuCli, SignalsSentFromOutsideEndTheRunByThatSignal) {
  rlimit NoCore = {0, 0}; // the runs that end by SIGSEGV and the like leave no core file
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &NoCore), 0);
  struct Case {
    int Sig;
    bool Said; // the final line names the signal and its sender
  };
  for (const Case &C :
       {Case{SIGSEGV, true}, Case{SIGILL, true}, Case{SIGTRAP, true}, Case{SIGPIPE, false}}) {
    const int Sig = C.Sig;
    SCOPED_TRACE(sigabbrev_np(Sig));
    std::thread Client;
    ProgramRun P;
    P.Args = {DXE_EMU,          "boot",   "--fv",  "none",         "--board",
              PANIC_DEMO_BOARD, "--com1", "tcp:0", "--time-limit", "300ms"};
    P.OnErrLine = [&Client, Sig](const std::string &Line) {
      int Port = Com1ListeningPort(Line);
      if (Port < 0)
        return;
      std::vector<pid_t> Children = ChildrenOfThisThread();
      ASSERT_EQ(Children.size(), 1u);
      Client = std::thread([Port, Sig, Program = Children[0]] {
        int Fd = ConnectToLoopback(Port);
        ASSERT_GE(Fd, 0);
        std::string Got;
        char Buffer[4096];
        for (ssize_t N; Got.find("Waiting for debugger...") == std::string::npos &&
                        (N = read(Fd, Buffer, sizeof Buffer)) > 0;)
          Got.append(Buffer, (size_t)N);
        EXPECT_NE(Got.find("Waiting for debugger..."), std::string::npos) << Got;
        EXPECT_EQ(kill(Program, Sig), 0);
        close(Fd);
      });
    };
    ProgramResult R = RunProgram(P);
    ASSERT_TRUE(Client.joinable()) << "no listening line:\n" << R.Err;
    Client.join();
    EXPECT_EQ(R.Signal, Sig) << "exit status " << R.Status << "\n" << R.Err;
    std::string Line = std::string("dxe-emu: outside signal: SIG") + sigabbrev_np(Sig) + " (" +
                       sigdescr_np(Sig) + ") sent by pid " + std::to_string(getpid()) +
                       " is no processor exception; the run ends by it";
    if (C.Said)
      EXPECT_EQ(LastLine(R.Err), Line) << R.Err;
    else
      EXPECT_EQ(R.Err.find("outside signal"), std::string::npos) << R.Err;
  }
}

} // namespace
} // namespace emu::test
