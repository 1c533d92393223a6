// dxe-emu on the panic-demo board, as a person runs it: the start-up break
// is reported on the terminal (COM1 on standard input and output), the
// panic record goes to the SMC, the stub waits; typing g resumes and the
// boot goes on to its end, and the summary names the record the SMC
// received. Without anyone at the terminal, the run ends at its time limit,
// which, inside the stub, dxe-emu reports as a debugger wait.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct RunOutput {
  std::string Out, Err;
  int Status = -1;
};

// Runs dxe-emu with Args. Once its output holds Prompt, Typed is written to
// its standard input, which is then closed (Prompt empty: closed at once).
RunOutput RunDxeEmu(const std::vector<std::string> &Args, const std::string &Prompt,
                    const std::string &Typed) {
  int In[2], Out[2], Err[2];
  EXPECT_EQ(pipe(In), 0);
  EXPECT_EQ(pipe(Out), 0);
  EXPECT_EQ(pipe(Err), 0);
  pid_t Pid = fork();
  if (Pid == 0) {
    dup2(In[0], 0);
    dup2(Out[1], 1);
    dup2(Err[1], 2);
    for (int Fd : {In[0], In[1], Out[0], Out[1], Err[0], Err[1]})
      close(Fd);
    std::vector<char *> Argv;
    Argv.push_back((char *)DXE_EMU);
    for (const std::string &A : Args)
      Argv.push_back((char *)A.c_str());
    Argv.push_back(nullptr);
    execv(DXE_EMU, Argv.data());
    _exit(127);
  }
  close(In[0]);
  close(Out[1]);
  close(Err[1]);
  int Input = In[1];
  if (Prompt.empty()) {
    close(Input);
    Input = -1;
  }
  RunOutput R;
  bool OutOpen = true, ErrOpen = true;
  while (OutOpen || ErrOpen) {
    pollfd P[2] = {{OutOpen ? Out[0] : -1, POLLIN, 0}, {ErrOpen ? Err[0] : -1, POLLIN, 0}};
    if (poll(P, 2, -1) < 0)
      break;
    char Buffer[4096];
    for (int I = 0; I < 2; ++I) {
      if (P[I].revents == 0)
        continue;
      ssize_t N = read(P[I].fd, Buffer, sizeof Buffer);
      std::string &Text = I == 0 ? R.Out : R.Err;
      if (N > 0)
        Text.append(Buffer, (size_t)N);
      else
        (I == 0 ? OutOpen : ErrOpen) = false;
    }
    if (Input >= 0 && R.Out.find(Prompt) != std::string::npos) {
      EXPECT_EQ(write(Input, Typed.data(), Typed.size()), (ssize_t)Typed.size());
      close(Input);
      Input = -1;
    }
  }
  if (Input >= 0)
    close(Input);
  close(Out[0]);
  close(Err[0]);
  int Status = 0;
  waitpid(Pid, &Status, 0);
  R.Status = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return R;
}

const char kRecord[] = "the SMC received a panic record: 1310592 bytes in 11702 writes, "
                       "magic RRUA, CRC good";

TEST(PanicDemo, TheBreakIsReportedAndTypingGResumesTheBoot) {
  RunOutput R = RunDxeEmu({"boot", "--fv", "none", "--board", PANIC_DEMO_BOARD},
                          "Waiting for debugger...", "g\n");
  // On the terminal, in order: the breakpoint's message, the crash report
  // with its backtrace, the hand-over, the wait, and the boot going on
  // (the terminal's line endings: CR LF).
  size_t Message = R.Out.find("\r\nException 3 occurred: Breakpoint\r\n");
  size_t Report = R.Out.find("CS  =             0x0033 RIP = 0x", Message);
  size_t Backtrace = R.Out.find("GDT = 0x", Report);
  size_t Hardware = R.Out.find("Hardware Info\r\n", Backtrace);
  size_t Trigger = R.Out.find("Trigger Quillan panic...\r\nWaiting for debugger...\r\n", Hardware);
  size_t After = R.Out.find("DXE core: architectural protocols missing", Trigger);
  EXPECT_NE(Message, std::string::npos) << R.Out;
  EXPECT_NE(Report, std::string::npos);
  EXPECT_NE(Backtrace, std::string::npos);
  EXPECT_NE(Hardware, std::string::npos);
  EXPECT_NE(Trigger, std::string::npos);
  EXPECT_NE(After, std::string::npos);
  // The boot reached its end (no BDS yet on this board: a halt), and the
  // summary names the record the SMC received.
  EXPECT_NE(R.Err.find(kRecord), std::string::npos) << R.Err;
  EXPECT_NE(R.Err.find("\"panic(EFI): Exception 3 occurred: Breakpoint\""), std::string::npos);
  EXPECT_NE(R.Err.find("dxe-emu: halt: "), std::string::npos) << R.Err;
  EXPECT_EQ(R.Status, 20);
}

TEST(PanicDemo, WithNobodyAtTheTerminalTheRunEndsAsADebuggerWait) {
  RunOutput R = RunDxeEmu(
      {"boot", "--fv", "none", "--board", PANIC_DEMO_BOARD, "--time-limit", "2s"}, "", "");
  EXPECT_NE(R.Out.find("Waiting for debugger..."), std::string::npos) << R.Out;
  EXPECT_EQ(R.Out.find("DXE core: architectural protocols missing"), std::string::npos);
  EXPECT_NE(R.Err.find(kRecord), std::string::npos) << R.Err;
  EXPECT_NE(R.Err.find("dxe-emu: debugger wait: the firmware stopped in its debug stub "
                       "(breakpoint, #BP)"),
            std::string::npos)
      << R.Err;
  EXPECT_EQ(R.Status, 23);
  // The advice fits the line COM1 already has: its standard input ended.
  EXPECT_NE(R.Err.find("COM1 was this program's standard input, which ended"), std::string::npos)
      << R.Err;
  EXPECT_EQ(R.Err.find("--com1 tcp:PORT or stdio"), std::string::npos) << R.Err;
}

} // namespace
