// Running programs with pipes on their standard streams.
#include "emu/cli/tests/ProgramRun.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace emu::test {
namespace {

// A program started: its ends of the pipes (-1 once closed) and what has
// come back so far.
struct Started {
  pid_t Pid = -1;
  int Out = -1, Err = -1;
  int In = -1;         // the writing end of its standard input, when held open
  std::string Pending; // standard error not yet handed out as a line
  ProgramResult R;
};

Started Start(const ProgramRun &Run) {
  int OutPipe[2], ErrPipe[2], InPipe[2];
  if (pipe2(OutPipe, O_CLOEXEC) != 0 || pipe2(ErrPipe, O_CLOEXEC) != 0 ||
      pipe2(InPipe, O_CLOEXEC) != 0)
    abort();
  if (Run.Stdout == StdoutKind::BrokenPipe) {
    close(OutPipe[0]);
    OutPipe[0] = -1;
  }
  // Made before the fork: the child of a process with threads may not
  // allocate.
  std::vector<char *> Argv;
  for (const std::string &A : Run.Args)
    Argv.push_back(const_cast<char *>(A.c_str()));
  Argv.push_back(nullptr);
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
    execv(Argv[0], Argv.data());
    _exit(127);
  }
  close(OutPipe[1]);
  close(ErrPipe[1]);
  close(InPipe[0]); // its writing end stays open until the program has ended
  Started S;
  S.Pid = Pid;
  S.Out = OutPipe[0];
  S.Err = ErrPipe[0];
  S.In = InPipe[1];
  return S;
}

// Reads what one of the program's pipes holds: standard error line by line
// to OnErrLine. Closes the pipe at its end.
void ReadSome(const ProgramRun &Run, Started &S, int &Fd) {
  char Buffer[4096];
  ssize_t N = read(Fd, Buffer, sizeof Buffer);
  if (N <= 0) {
    close(Fd);
    Fd = -1;
    return;
  }
  if (&Fd == &S.Out) {
    S.R.Out.append(Buffer, (size_t)N);
    return;
  }
  S.R.Err.append(Buffer, (size_t)N);
  S.Pending.append(Buffer, (size_t)N);
  for (size_t End; (End = S.Pending.find('\n')) != std::string::npos;) {
    std::string Line = S.Pending.substr(0, End);
    S.Pending.erase(0, End + 1);
    if (Run.OnErrLine)
      Run.OnErrLine(Line);
  }
}

// Once both pipes have ended: how the program ended, and the files its
// streams went to.
void Finish(const ProgramRun &Run, Started &S) {
  int WaitStatus = 0;
  while (waitpid(S.Pid, &WaitStatus, 0) < 0 && errno == EINTR) {
  }
  close(S.In);
  if (WIFEXITED(WaitStatus))
    S.R.Status = WEXITSTATUS(WaitStatus);
  else if (WIFSIGNALED(WaitStatus))
    S.R.Signal = WTERMSIG(WaitStatus);
  auto ReadBack = [](const std::string &Path) {
    std::ifstream In(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), {});
  };
  if (!Run.StdoutFile.empty())
    S.R.Out = ReadBack(Run.StdoutFile);
  if (!Run.StderrFile.empty())
    S.R.Err = ReadBack(Run.StderrFile);
}

} // namespace

std::vector<ProgramResult> RunPrograms(const std::vector<ProgramRun> &Runs) {
  const size_t AtOnce = std::max(1u, std::thread::hardware_concurrency());
  std::vector<Started> All;
  size_t Done = 0;
  while (Done < Runs.size()) {
    while (All.size() < Runs.size() && All.size() - Done < AtOnce)
      All.push_back(Start(Runs[All.size()]));
    // Every open pipe of the programs running.
    std::vector<pollfd> Fds;
    std::vector<std::pair<size_t, int *>> Whose;
    for (size_t I = 0; I < All.size(); ++I)
      for (int *Fd : {&All[I].Out, &All[I].Err})
        if (*Fd >= 0) {
          Fds.push_back({*Fd, POLLIN, 0});
          Whose.emplace_back(I, Fd);
        }
    if (poll(Fds.data(), Fds.size(), -1) < 0) {
      if (errno == EINTR)
        continue;
      abort();
    }
    for (size_t F = 0; F < Fds.size(); ++F) {
      if (Fds[F].revents == 0)
        continue;
      auto [I, Fd] = Whose[F];
      ReadSome(Runs[I], All[I], *Fd);
      if (All[I].Out < 0 && All[I].Err < 0) {
        Finish(Runs[I], All[I]);
        ++Done;
      }
    }
  }
  std::vector<ProgramResult> Results;
  for (Started &S : All)
    Results.push_back(std::move(S.R));
  return Results;
}

ProgramResult RunProgram(const ProgramRun &Run) {
  return RunPrograms({Run})[0];
}

} // namespace emu::test
