// Keeps virtual time from running ahead of real time while the firmware
// waits on a line whose far end is outside the process (a TCP client, the
// terminal on standard input). A firmware wait of one second, polled on
// the virtual clock, would otherwise be over in a moment, long before a
// person or a debugger on the other end could answer.
//
//   RealTimePacer Pacer;
//   ... in the peer's Poll(), when nothing has arrived:
//   Pacer.Idle(Machine::Current().Time().NowPs());
//   ... and when something has:
//   Pacer.Active();
#pragma once
#include <cstdint>
#include <functional>

namespace emu {

class RealTimePacer {
public:
  // The host's monotonic clock (nanoseconds) and a sleep; tests pass their
  // own, and an empty clock is the host's. A peer's sleep waits on its
  // input instead and may end early when input comes.
  using RealClock = std::function<uint64_t()>;
  using Sleeper = std::function<void(uint64_t Ns)>;
  RealTimePacer();
  explicit RealTimePacer(Sleeper Sleep);
  RealTimePacer(RealClock Now, Sleeper Sleep);

  // The firmware found the line empty at virtual time NowPs: sleeps as long
  // as virtual time has run ahead of real time since the wait began. A
  // virtual gap longer than kNewWaitPs between two empty polls (the
  // firmware did other work in between) begins a new wait: time spent away
  // from the line is not paid back.
  //
  // A firmware that does nothing but poll (gaps below kTightPollPs) for
  // longer than kBlockAfterNs of real time, without running ahead, would
  // keep a host core busy for as long as nobody answers: the pacer then
  // sleeps up to kBlockNs at a time (never more than MaxSkipPs, the
  // virtual time to the machine's next event) and returns the virtual
  // picoseconds the caller lets pass for that sleep, so that the
  // firmware's clock keeps step with the real one. 0 otherwise.
  uint64_t Idle(uint64_t NowPs, uint64_t MaxSkipPs = 0);
  // Something arrived, or the firmware sent something: the next empty poll
  // begins a new wait.
  void Active() { Waiting_ = false; }

  static constexpr uint64_t kNewWaitPs = 100'000'000'000ULL; // 100 ms
  // Lead below which no sleep is taken (sleeps that short are not precise).
  static constexpr uint64_t kSlackNs = 1'000'000ULL;         // 1 ms
  static constexpr uint64_t kTightPollPs = 1'000'000'000ULL; // 1 ms
  static constexpr uint64_t kBlockAfterNs = 20'000'000ULL;   // 20 ms
  static constexpr uint64_t kBlockNs = 10'000'000ULL;        // 10 ms

private:
  RealClock Now_;
  Sleeper Sleep_;
  bool Waiting_ = false;
  uint64_t VirtualStartPs_ = 0;
  uint64_t RealStartNs_ = 0;
  uint64_t LastPs_ = 0;
};

} // namespace emu
