// Reads a FIFO from a test while the code under test writes it. The reader
// is there before the writer comes, and the test holds a write end of its
// own until Finish, so that a writer that never comes ends the read at once
// instead of leaving it waiting. It also counts the writers' closes, which
// a reader holding no write end (cat) would take for the end of its input.
//
//   fwtest::FifoReader Reader(Fifo);
//   ASSERT_TRUE(Reader.Ready());
//   ... the code under test writes Fifo ...
//   EXPECT_EQ(Reader.Finish(), Expected);
//   EXPECT_EQ(Reader.WriterCloses(), 1);
#pragma once
#include <string>
#include <thread>

namespace fwtest {

class FifoReader {
public:
  explicit FifoReader(const std::string &Path);
  ~FifoReader();
  FifoReader(const FifoReader &) = delete;
  FifoReader &operator=(const FifoReader &) = delete;

  // Both ends are open, the closes are watched and the reader runs.
  bool Ready() const { return Reader_.joinable(); }
  // Lets go of the test's write end and returns all that was read once
  // every writer has closed.
  std::string Finish();
  // After Finish: how many times the code under test closed a write end of
  // the FIFO (writers open at once count as one), each an end of input to
  // a reader that holds no write end, such as `cat FIFO`. A program that
  // writes its output through one open closes it once; one that opened and
  // closed it first (to see whether it can write it) leaves such a reader
  // with nothing, and its next open waits for a reader that has left.
  int WriterCloses() const { return WriterCloses_; }

private:
  int ReadEnd_ = -1, Held_ = -1, Watch_ = -1;
  int WriterCloses_ = 0;
  std::string Received_;
  std::thread Reader_;
};

} // namespace fwtest
