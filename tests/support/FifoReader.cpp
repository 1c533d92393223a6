// A FIFO read from a test (see FifoReader.h).
#include "tests/support/FifoReader.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace fwtest {

FifoReader::FifoReader(const std::string &Path) {
  // Both opens without waiting: the read end first, then the write end,
  // which a FIFO with a reader takes at once. The read end then blocks.
  ReadEnd_ = open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (ReadEnd_ >= 0)
    Held_ = open(Path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (Held_ < 0 || fcntl(ReadEnd_, F_SETFL, 0) != 0)
    return;
  // Each open and each close of a write end, queued however fast they
  // follow one another. The queue merges an event with the one just before
  // it when both are the same: with the opens watched too, two closes merge
  // only when no open came between them, as with writers open at once.
  Watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (Watch_ < 0 || inotify_add_watch(Watch_, Path.c_str(), IN_OPEN | IN_CLOSE_WRITE) < 0)
    return;
  Reader_ = std::thread([this] {
    char Buffer[4096];
    for (ssize_t N; (N = read(ReadEnd_, Buffer, sizeof Buffer)) > 0;)
      Received_.append(Buffer, (size_t)N);
  });
}

std::string FifoReader::Finish() {
  if (Held_ >= 0) {
    // The closes so far, before the test's own end adds one.
    alignas(inotify_event) char Events[4096];
    for (ssize_t N; (N = read(Watch_, Events, sizeof Events)) > 0;) {
      for (const char *At = Events; At < Events + N;) {
        const inotify_event *E = (const inotify_event *)At;
        WriterCloses_ += (E->mask & IN_CLOSE_WRITE) != 0;
        At += sizeof *E + E->len;
      }
    }
    close(Held_);
  }
  Held_ = -1;
  if (Reader_.joinable())
    Reader_.join();
  return Received_;
}

FifoReader::~FifoReader() {
  Finish();
  for (int Fd : {ReadEnd_, Watch_})
    if (Fd >= 0)
      close(Fd);
}

} // namespace fwtest
