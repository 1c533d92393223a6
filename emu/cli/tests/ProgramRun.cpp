// Running a program with pipes on its standard streams.
#include "emu/cli/tests/ProgramRun.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace emu::test {

ProgramResult RunProgram(const ProgramRun &Run) {
  int OutPipe[2], ErrPipe[2], InPipe[2];
  if (pipe2(OutPipe, O_CLOEXEC) != 0 || pipe2(ErrPipe, O_CLOEXEC) != 0 ||
      pipe2(InPipe, O_CLOEXEC) != 0)
    abort();
  if (Run.Stdout == StdoutKind::BrokenPipe) {
    close(OutPipe[0]);
    OutPipe[0] = -1;
  }
  pid_t Pid = fork();
  if (Pid == 0) {
    // Standard input: nothing to read, ever or for now.
    if (Run.StdinHeldOpen)
      dup2(InPipe[0], 0);
    else
      dup2(open("/dev/null", O_RDONLY), 0);
    auto ToFile = [](const std::string &Path, int Fd) {
      int File = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (File < 0 || dup2(File, Fd) < 0)
        _exit(127);
    };
    if (!Run.StdoutFile.empty())
      ToFile(Run.StdoutFile, 1);
    else if (Run.Stdout == StdoutKind::Closed)
      close(1);
    else
      dup2(OutPipe[1], 1);
    if (!Run.StderrFile.empty())
      ToFile(Run.StderrFile, 2);
    else
      dup2(ErrPipe[1], 2);
    std::vector<char *> Argv;
    for (const std::string &A : Run.Args)
      Argv.push_back(const_cast<char *>(A.c_str()));
    Argv.push_back(nullptr);
    execv(Argv[0], Argv.data());
    _exit(127);
  }
  close(OutPipe[1]);
  close(ErrPipe[1]);
  close(InPipe[0]); // its writing end stays open until the program has ended

  ProgramResult R;
  std::string Pending; // standard error not yet handed out as a line
  pollfd Fds[2] = {{OutPipe[0], POLLIN, 0}, {ErrPipe[0], POLLIN, 0}};
  while (Fds[0].fd >= 0 || Fds[1].fd >= 0) {
    if (poll(Fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      abort();
    }
    for (int I = 0; I < 2; ++I) {
      if (Fds[I].fd < 0 || Fds[I].revents == 0)
        continue;
      char Buffer[4096];
      ssize_t N = read(Fds[I].fd, Buffer, sizeof Buffer);
      if (N <= 0) {
        close(Fds[I].fd);
        Fds[I].fd = -1;
        continue;
      }
      if (I == 0) {
        R.Out.append(Buffer, (size_t)N);
        continue;
      }
      R.Err.append(Buffer, (size_t)N);
      Pending.append(Buffer, (size_t)N);
      for (size_t End; (End = Pending.find('\n')) != std::string::npos;) {
        std::string Line = Pending.substr(0, End);
        Pending.erase(0, End + 1);
        if (Run.OnErrLine)
          Run.OnErrLine(Line);
      }
    }
  }
  int WaitStatus = 0;
  while (waitpid(Pid, &WaitStatus, 0) < 0 && errno == EINTR) {
  }
  close(InPipe[1]);
  if (WIFEXITED(WaitStatus))
    R.Status = WEXITSTATUS(WaitStatus);
  else if (WIFSIGNALED(WaitStatus))
    R.Signal = WTERMSIG(WaitStatus);
  auto ReadBack = [](const std::string &Path) {
    std::ifstream In(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), {});
  };
  if (!Run.StdoutFile.empty())
    R.Out = ReadBack(Run.StdoutFile);
  if (!Run.StderrFile.empty())
    R.Err = ReadBack(Run.StderrFile);
  return R;
}

} // namespace emu::test
