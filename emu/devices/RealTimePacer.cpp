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

void RealTimePacer::Idle(uint64_t NowPs) {
  uint64_t RealNs = Now_();
  if (!Waiting_ || NowPs < LastPs_ || NowPs - LastPs_ > kNewWaitPs) {
    Waiting_ = true;
    VirtualStartPs_ = NowPs;
    RealStartNs_ = RealNs;
  }
  LastPs_ = NowPs;
  uint64_t VirtualNs = (NowPs - VirtualStartPs_) / 1000;
  uint64_t ElapsedNs = RealNs - RealStartNs_;
  if (VirtualNs > ElapsedNs && VirtualNs - ElapsedNs >= kSlackNs)
    Sleep_(VirtualNs - ElapsedNs);
}

} // namespace emu
