// Reads a FIFO from a test while the code under test writes it. The reader
// is there before the writer comes, and the test holds a write end of its
// own until Finish, so that a writer that never comes ends the read at once
// instead of leaving it waiting.
//
//   fwtest::FifoReader Reader(Fifo);
//   ASSERT_TRUE(Reader.Ready());
//   ... the code under test writes Fifo ...
//   EXPECT_EQ(Reader.Finish(), Expected);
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

  // Both ends are open and the reader runs.
  bool Ready() const { return Reader_.joinable(); }
  // Lets go of the test's write end and returns all that was read once
  // every writer has closed.
  std::string Finish();

private:
  int ReadEnd_ = -1, Held_ = -1;
  std::string Received_;
  std::thread Reader_;
};

} // namespace fwtest
