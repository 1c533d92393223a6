// A FIFO read from a test (see FifoReader.h).
#include "tests/support/FifoReader.h"

#include <fcntl.h>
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
  Reader_ = std::thread([this] {
    char Buffer[4096];
    for (ssize_t N; (N = read(ReadEnd_, Buffer, sizeof Buffer)) > 0;)
      Received_.append(Buffer, (size_t)N);
  });
}

std::string FifoReader::Finish() {
  if (Held_ >= 0)
    close(Held_);
  Held_ = -1;
  if (Reader_.joinable())
    Reader_.join();
  return Received_;
}

FifoReader::~FifoReader() {
  Finish();
  if (ReadEnd_ >= 0)
    close(ReadEnd_);
}

} // namespace fwtest
