// Pacing of virtual time against the host's monotonic clock.
#include "emu/devices/RealTimePacer.h"

#include <ctime>

namespace emu {

namespace {

uint64_t MonotonicNs() {
  timespec T;
  clock_gettime(CLOCK_MONOTONIC, &T);
  return (uint64_t)T.tv_sec * 1'000'000'000ULL + (uint64_t)T.tv_nsec;
}

void SleepNs(uint64_t Ns) {
  timespec Left = {(time_t)(Ns / 1'000'000'000ULL), (long)(Ns % 1'000'000'000ULL)};
  while (nanosleep(&Left, &Left) != 0) {
  }
}

} // namespace

RealTimePacer::RealTimePacer() : Now_(MonotonicNs), Sleep_(SleepNs) {}

RealTimePacer::RealTimePacer(Sleeper Sleep) : Now_(MonotonicNs), Sleep_(std::move(Sleep)) {}

RealTimePacer::RealTimePacer(RealClock Now, Sleeper Sleep)
    : Now_(Now ? std::move(Now) : RealClock(MonotonicNs)), Sleep_(std::move(Sleep)) {}

uint64_t RealTimePacer::Idle(uint64_t NowPs, uint64_t MaxSkipPs) {
  uint64_t RealNs = Now_();
  bool Tight = Waiting_ && NowPs >= LastPs_ && NowPs - LastPs_ < kTightPollPs;
  if (!Waiting_ || NowPs < LastPs_ || NowPs - LastPs_ > kNewWaitPs) {
    Waiting_ = true;
    VirtualStartPs_ = NowPs;
    RealStartNs_ = RealNs;
  }
  LastPs_ = NowPs;
  uint64_t VirtualNs = (NowPs - VirtualStartPs_) / 1000;
  uint64_t ElapsedNs = RealNs - RealStartNs_;
  if (VirtualNs > ElapsedNs && VirtualNs - ElapsedNs >= kSlackNs) {
    Sleep_(VirtualNs - ElapsedNs);
    return 0;
  }
  // Not ahead: a firmware that only polls is waited for here, and its
  // clock skips what the host waited (both clocks move alike, so the lead
  // stays as it was).
  if (!Tight || ElapsedNs < kBlockAfterNs || MaxSkipPs / 1000 < kSlackNs)
    return 0;
  uint64_t WaitNs = MaxSkipPs / 1000 < kBlockNs ? MaxSkipPs / 1000 : kBlockNs;
  Sleep_(WaitNs);
  uint64_t AfterNs = Now_();
  uint64_t WaitedNs = AfterNs - RealNs < WaitNs ? AfterNs - RealNs : WaitNs;
  LastPs_ = NowPs + WaitedNs * 1000; // the skip is no gap of the firmware's own
  return WaitedNs * 1000;
}

} // namespace emu
