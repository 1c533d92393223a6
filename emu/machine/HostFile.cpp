// Checked, bounded reading of the files a board names.
#include "emu/machine/HostFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/common/Text.h"

namespace emu {

namespace {

// Builds the subject of every message, "<What> '<printable path>'", so each error names both the
// kind of input and the file.
std::string Named(const InputFileRule &Rule, const std::string &Path) {
  return std::string(Rule.What) + " '" + host::Printable(Path) + "'";
}

// What kind of thing the metadata describes, when it is not a regular file.
const char *NotAFile(mode_t Mode) {
  // Returns null only for a regular file; any other mode yields the phrase appended after the
  // file's name.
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

// Shared by the stat path and the fstat path, so both reject the same file kinds and sizes; on
// failure it fills Why and returns false.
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

} // namespace

std::string FormatBytes(uint64_t Bytes) {
  static const char *const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  // Below one KiB the exact count is printed, with "byte" only for 1.
  if (Bytes < 1024)
    return std::to_string(Bytes) + (Bytes == 1 ? " byte" : " bytes");
  int Unit = 0;
  uint64_t Scale = 1024;
  // Stops at the largest unit whose quotient is at least 1, capped at EiB. For example, 1048576
  // gives MiB and prints "1 MiB", while 1536 stays at KiB and prints "1.5 KiB (1536 bytes)".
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
  // Decides from metadata alone, so a file whose size reads as 0 counts as empty here.
  if (St.st_size == 0 && !Rule.MayBeEmpty) {
    *Why = Named(Rule, Path) + " is empty";
    return false;
  }
  if (Size != nullptr)
    *Size = (uint64_t)St.st_size;
  return true;
}

bool ReadInputFile(const std::string &Path, const InputFileRule &Rule, std::vector<uint8_t> *Bytes,
                   std::string *Why) {
  // O_NONBLOCK keeps the open from waiting on a FIFO before fstat can reject it, and O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  int Fd = open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (Fd < 0) {
    *Why = "cannot read " + Named(Rule, Path) + ": " + strerror(errno);
    return false;
  }
  struct stat St;
  // Checking the open descriptor means the file judged is the one that is read.
  if (fstat(Fd, &St) != 0) {
    *Why = "cannot read " + Named(Rule, Path) + ": " + strerror(errno);
    close(Fd);
    return false;
  }
  if (!CheckMetadata(St, Path, Rule, Why)) {
    close(Fd);
    return false;
  }
  // One byte past the limit tells a file that grew from one that did not.
  std::vector<uint8_t> Out;
  uint64_t Limit = Rule.MaxBytes + 1;
  // The buffer starts one byte past the reported size but never past Limit. With MaxBytes 4096 and
  // st_size 0, it starts at 1 byte, then grows to 4097.
  Out.resize((size_t)std::min<uint64_t>(Limit, (uint64_t)St.st_size + 1));
  size_t Got = 0;
  for (;;) {
    if (Got == Out.size()) {
      if (Out.size() >= Limit)
        break;
      // Grows by doubling plus 4096 so that tiny starts still grow quickly, always capped at
      // Limit.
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
  // Only a filled Limit byte can make Got exceed MaxBytes.
  if (Got > Rule.MaxBytes) {
    *Why = Named(Rule, Path) + " is larger than " + FormatBytes(Rule.MaxBytes) + ", the most a " +
           Rule.What + " may have";
    return false;
  }
  if (Got == 0 && !Rule.MayBeEmpty) {
    *Why = Named(Rule, Path) + " is empty";
    return false;
  }
  // Trims the unused tail of the buffer before handing it over.
  Out.resize(Got);
  *Bytes = std::move(Out);
  return true;
}

} // namespace emu
