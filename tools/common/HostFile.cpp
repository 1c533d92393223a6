// Checked, bounded reading of host files, and replacing an output safely.
#include "tools/common/HostFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include "tools/common/Text.h"

namespace host {

namespace {

std::string Named(const char *What, const std::string &Path) {
  return std::string(What) + " '" + Printable(Path) + "'";
}

std::string Named(const InputFileRule &Rule, const std::string &Path) {
  return Named(Rule.What, Path);
}

// What kind of thing the metadata describes, when it is not a regular file.
const char *NotAFile(mode_t Mode) {
  if (S_ISDIR(Mode))
    return "is a directory";
  if (S_ISCHR(Mode) || S_ISBLK(Mode))
    return "is a device, not a file";
  if (S_ISFIFO(Mode))
    return "is a FIFO, not a file";
  if (S_ISSOCK(Mode))
    return "is a socket, not a file";
  if (!S_ISREG(Mode))
    return "is not a regular file";
  return nullptr;
}

bool CheckMetadata(const struct stat &St, const std::string &Path, const InputFileRule &Rule,
                   std::string *Why) {
  if (const char *What = NotAFile(St.st_mode)) {
    *Why = Named(Rule, Path) + " " + What;
    return false;
  }
  // Files whose size the kernel does not know (procfs) show 0 here; the
  // bounded read settles them.
  if ((uint64_t)St.st_size > Rule.MaxBytes) {
    *Why = Named(Rule, Path) + " is " + FormatBytes((uint64_t)St.st_size) + "; a " + Rule.What +
           " may have at most " + FormatBytes(Rule.MaxBytes);
    return false;
  }
  return true;
}

// Symbolic links followed before a chain is taken for a loop (the
// kernel's own limit).
constexpr int kMaxLinkHops = 40;

// Writes all of Bytes to Fd; FALSE with errno set when the file refuses
// them (a full disk, a file-size limit, a reader that left).
bool WriteAll(int Fd, const std::vector<uint8_t> &Bytes) {
  size_t Done = 0;
  while (Done < Bytes.size()) {
    ssize_t N = write(Fd, Bytes.data() + Done, Bytes.size() - Done);
    if (N < 0 && errno == EINTR)
      continue;
    if (N <= 0) {
      if (N == 0)
        errno = EIO;
      return false;
    }
    Done += (size_t)N;
  }
  return true;
}

// Tries of a new name beside the target before giving up; a clash is
// rare, so many in a row mean something else is wrong.
constexpr int kTemporaryNameTries = 100;

// Creates a new file in Target's folder, named ".NAME.XXXXXX" after it,
// under a name no file has yet (O_EXCL: a file of the user's, or a link
// planted there, is never opened). The kernel applies the umask to its
// mode, as to any new file. -1 with errno set when none can be made.
int CreateBeside(const std::string &Target, std::string *Temporary) {
  size_t Slash = Target.rfind('/');
  std::string Folder = Slash == std::string::npos ? "" : Target.substr(0, Slash + 1);
  std::string Name = Target.substr(Slash == std::string::npos ? 0 : Slash + 1);
  thread_local std::mt19937_64 Random{std::random_device{}()};
  for (int Try = 0; Try < kTemporaryNameTries; ++Try) {
    char Suffix[16];
    snprintf(Suffix, sizeof Suffix, ".%06llx", (unsigned long long)(Random() & 0xFFFFFF));
    *Temporary = Folder + "." + Name + Suffix;
    int Fd = open(Temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (Fd >= 0 || errno != EEXIST)
      return Fd;
  }
  errno = EEXIST;
  return -1;
}

// A FIFO or a character device takes the bytes as they come: opened by the
// name given (which also serves /dev/stdout's links into /proc), never
// replaced.
bool WriteThrough(const std::string &Path, const char *What, const std::vector<uint8_t> &Bytes,
                  std::string *Why) {
  int Fd = open(Path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (Fd < 0 || !WriteAll(Fd, Bytes)) {
    *Why = CannotWrite(What, Path, strerror(errno));
    if (Fd >= 0)
      close(Fd);
    return false;
  }
  if (close(Fd) != 0) {
    *Why = CannotWrite(What, Path, strerror(errno));
    return false;
  }
  return true;
}

// The end of Path's chain of symbolic links, which need not exist yet: 0,
// or the error that stopped the walk.
int FollowLinks(const std::string &Path, std::string *Target) {
  std::string At = Path;
  for (int Hop = 0; Hop <= kMaxLinkHops; ++Hop) {
    struct stat St;
    if (lstat(At.c_str(), &St) != 0) {
      if (errno != ENOENT)
        return errno;
      *Target = At;
      return 0;
    }
    if (!S_ISLNK(St.st_mode)) {
      *Target = At;
      return 0;
    }
    std::vector<char> Link((size_t)St.st_size + 1 > 4096 ? (size_t)St.st_size + 1 : 4096);
    ssize_t N = readlink(At.c_str(), Link.data(), Link.size());
    if (N < 0 || (size_t)N >= Link.size())
      return N < 0 ? errno : ENAMETOOLONG;
    std::string Next(Link.data(), (size_t)N);
    // A relative link is relative to the folder that holds it.
    size_t Slash = At.rfind('/');
    if (!Next.empty() && Next[0] != '/' && Slash != std::string::npos)
      Next = At.substr(0, Slash + 1) + Next;
    At = Next;
  }
  return ELOOP;
}

// The folder of a path ("." for a bare name).
std::string FolderOf(const std::string &Path) {
  size_t Slash = Path.rfind('/');
  if (Slash == std::string::npos)
    return ".";
  return Slash == 0 ? "/" : Path.substr(0, Slash);
}

} // namespace

std::string CannotWrite(const char *What, const std::string &Path, const std::string &Why) {
  return "cannot write " + Named(What, Path) + ": " + Why;
}

bool ResolveOutputPath(const std::string &Path, const char *What, std::string *Target,
                       std::string *Why) {
  if (int Error = FollowLinks(Path, Target)) {
    *Why = CannotWrite(What, Path, strerror(Error));
    return false;
  }
  return true;
}

bool CheckOutputFile(const std::string &Path, OutputWrite How, std::string *Why) {
  auto Refused = [&](int Error) {
    *Why = strerror(Error);
    return false;
  };
  // The folder of the file a write makes or replaces: through the links.
  auto FolderTakesFiles = [&] {
    std::string Target;
    if (int Error = FollowLinks(Path, &Target))
      return Refused(Error);
    return CheckFolderTakesFiles(FolderOf(Target), Why);
  };
  // What the name leads to now, links followed by the kernel (which also
  // serves /dev/stdout's links into /proc).
  struct stat St;
  if (stat(Path.c_str(), &St) != 0)
    return errno == ENOENT ? FolderTakesFiles() : Refused(errno);
  if (S_ISDIR(St.st_mode))
    return Refused(EISDIR);
  if (S_ISFIFO(St.st_mode))
    return access(Path.c_str(), W_OK) == 0 || Refused(errno);
  if (How == OutputWrite::Replaced && S_ISREG(St.st_mode))
    return FolderTakesFiles();
  if (How == OutputWrite::Replaced && !S_ISCHR(St.st_mode)) {
    *Why = NotAFile(St.st_mode); // as ReplaceOutputFile refuses it
    return false;
  }
  // Opened without emptying it nor waiting (a serial line's open would wait
  // for its carrier); a write of no bytes then meets whatever refuses every
  // write, and changes nothing.
  int Fd = open(Path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (Fd < 0)
    return Refused(errno);
  int Error = write(Fd, "", 0) < 0 ? errno : 0;
  close(Fd);
  return Error == 0 || Refused(Error);
}

bool ReplaceOutputFile(const std::string &Path, const char *What, const std::vector<uint8_t> &Bytes,
                       std::string *Why) {
  // What the name leads to now, links followed.
  struct stat St;
  if (stat(Path.c_str(), &St) == 0 && !S_ISREG(St.st_mode)) {
    if (S_ISFIFO(St.st_mode) || S_ISCHR(St.st_mode))
      return WriteThrough(Path, What, Bytes, Why);
    *Why = Named(What, Path) + " " + NotAFile(St.st_mode);
    return false;
  }
  std::string Target;
  if (!ResolveOutputPath(Path, What, &Target, Why))
    return false;
  // The old file's permissions go to the new one (an image that was
  // executable stays so); a new file takes the umask's.
  struct stat Old;
  bool Replacing = stat(Target.c_str(), &Old) == 0;
  std::string Temporary;
  int Fd = CreateBeside(Target, &Temporary);
  if (Fd < 0) {
    *Why = CannotWrite(What, Path, strerror(errno));
    return false;
  }
  bool Written = WriteAll(Fd, Bytes) && (!Replacing || fchmod(Fd, Old.st_mode & 0777) == 0);
  int Error = errno;
  if (close(Fd) != 0 && Written) {
    Written = false;
    Error = errno;
  }
  if (!Written) {
    unlink(Temporary.c_str());
    *Why = CannotWrite(What, Path, strerror(Error));
    return false;
  }
  if (rename(Temporary.c_str(), Target.c_str()) != 0) {
    Error = errno;
    unlink(Temporary.c_str());
    *Why = "cannot replace " + Named(What, Path) + ": " + strerror(Error);
    return false;
  }
  return true;
}

bool CheckFolderTakesFiles(const std::string &Folder, std::string *Why) {
  std::string Probe;
  int Fd = CreateBeside(Folder + "/write-test", &Probe);
  if (Fd < 0) {
    *Why = strerror(errno);
    return false;
  }
  close(Fd);
  unlink(Probe.c_str());
  return true;
}

bool CheckOutputIsNoInput(const std::string &Output, const char *OutputWhat,
                          const std::string &Input, const char *InputWhat, std::string *Why) {
  // stat follows links: both names lead to the file a write would replace.
  struct stat Out, In;
  if (stat(Output.c_str(), &Out) != 0 || !S_ISREG(Out.st_mode) || stat(Input.c_str(), &In) != 0 ||
      Out.st_dev != In.st_dev || Out.st_ino != In.st_ino)
    return true;
  *Why = Named(OutputWhat, Output) + " is the " + Named(InputWhat, Input) +
         "; an output may not replace an input";
  return false;
}

std::string FormatBytes(uint64_t Bytes) {
  static const char *const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (Bytes < 1024)
    return std::to_string(Bytes) + (Bytes == 1 ? " byte" : " bytes");
  int Unit = 0;
  uint64_t Scale = 1024;
  while (Unit + 1 < 6 && Bytes / Scale >= 1024)
    ++Unit, Scale *= 1024;
  char Text[48];
  if (Bytes % Scale == 0)
    snprintf(Text, sizeof Text, "%llu %s", (unsigned long long)(Bytes / Scale), kUnits[Unit]);
  else
    snprintf(Text, sizeof Text, "%.1f %s (%llu bytes)", (double)Bytes / (double)Scale, kUnits[Unit],
             (unsigned long long)Bytes);
  return Text;
}

bool CheckInputFile(const std::string &Path, const InputFileRule &Rule, uint64_t *Size,
                    std::string *Why) {
  struct stat St;
  if (stat(Path.c_str(), &St) != 0) {
    *Why = "cannot read " + Named(Rule, Path) + ": " + strerror(errno);
    return false;
  }
  if (!CheckMetadata(St, Path, Rule, Why))
    return false;
  if (St.st_size == 0 && !Rule.MayBeEmpty) {
    *Why = Named(Rule, Path) + " is empty";
    return false;
  }
  if (Size != nullptr)
    *Size = (uint64_t)St.st_size;
  return true;
}

namespace {

// Reads Path with the bound of its rule. With Streams, a FIFO or a
// character device is read as the stream it is (its open waits for a
// writer); else every file but a regular one is refused by what it is,
// and the open never waits.
bool ReadBounded(const std::string &Path, const InputFileRule &Rule, bool Streams,
                 std::vector<uint8_t> *Bytes, std::string *Why) {
  int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (Streams ? 0 : O_NONBLOCK));
  if (Fd < 0) {
    *Why = "cannot read " + Named(Rule, Path) + ": " + strerror(errno);
    return false;
  }
  struct stat St;
  if (fstat(Fd, &St) != 0) {
    *Why = "cannot read " + Named(Rule, Path) + ": " + strerror(errno);
    close(Fd);
    return false;
  }
  bool Stream = Streams && (S_ISFIFO(St.st_mode) || S_ISCHR(St.st_mode));
  if (!Stream && !CheckMetadata(St, Path, Rule, Why)) {
    close(Fd);
    return false;
  }
  // One byte past the limit tells a file that grew from one that did not.
  std::vector<uint8_t> Out;
  uint64_t Limit = Rule.MaxBytes + 1;
  Out.resize((size_t)std::min<uint64_t>(Limit, (uint64_t)St.st_size + 1));
  size_t Got = 0;
  for (;;) {
    if (Got == Out.size()) {
      if (Out.size() >= Limit)
        break;
      Out.resize((size_t)std::min<uint64_t>(Limit, (uint64_t)Out.size() * 2 + 4096));
    }
    ssize_t N = read(Fd, Out.data() + Got, Out.size() - Got);
    if (N > 0) {
      Got += (size_t)N;
      continue;
    }
    if (N < 0 && errno == EINTR)
      continue;
    if (N < 0) {
      *Why = "cannot read " + Named(Rule, Path) + ": " + strerror(errno);
      close(Fd);
      return false;
    }
    break; // end of file
  }
  close(Fd);
  if (Got > Rule.MaxBytes) {
    *Why = Named(Rule, Path) + " is larger than " + FormatBytes(Rule.MaxBytes) + ", the most a " +
           Rule.What + " may have";
    return false;
  }
  if (Got == 0 && !Rule.MayBeEmpty) {
    *Why = Named(Rule, Path) + " is empty";
    return false;
  }
  Out.resize(Got);
  *Bytes = std::move(Out);
  return true;
}

} // namespace

bool ReadInputFile(const std::string &Path, const InputFileRule &Rule, std::vector<uint8_t> *Bytes,
                   std::string *Why) {
  return ReadBounded(Path, Rule, false, Bytes, Why);
}

bool ReadInputStream(const std::string &Path, const InputFileRule &Rule,
                     std::vector<uint8_t> *Bytes, std::string *Why) {
  return ReadBounded(Path, Rule, true, Bytes, Why);
}

} // namespace host
