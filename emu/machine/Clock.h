// Virtual time. The machine runs on a deterministic clock: every hardware
// access advances it by a small fixed cost, a halt or a stall jumps it to the
// next scheduled device event, and the TSC and the ACPI PM timer are read
// from it. So a ten-second device time-out ends at once in real time, and
// every run sees the same times.
#pragma once
#include "hw/AcpiPmRegisters.h"
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace emu {

constexpr uint64_t kPsPerUs = 1'000'000ULL;
constexpr uint64_t kPsPerMs = 1'000'000'000ULL;
constexpr uint64_t kPsPerSecond = 1'000'000'000'000ULL;
constexpr uint64_t kPmTimerHz = PM_TIMER_FREQUENCY;

class Clock {
public:
  explicit Clock(uint64_t TscHz) : TscHz_(TscHz) {}

  uint64_t NowPs() const { return NowPs_; }
  void Advance(uint64_t Ps) { NowPs_ += Ps; }
  void AdvanceTo(uint64_t Ps) {
    if (Ps > NowPs_)
      NowPs_ = Ps;
  }

  uint64_t TscHz() const { return TscHz_; }
  void SetTscHz(uint64_t Hz) { TscHz_ = Hz; }
  // The TSC counts from power-on at TscHz, plus a settable offset (IA32_TSC writes).
  uint64_t Tsc() const { return Scale(NowPs_, TscHz_) + TscOffset_; }
  void SetTsc(uint64_t Value) { TscOffset_ = Value - Scale(NowPs_, TscHz_); }
  // Free-running count of a clock of Hz since power-on.
  uint64_t Ticks(uint64_t Hz) const { return Scale(NowPs_, Hz); }
  // Time of the first tick >= Count of a clock of Hz.
  static uint64_t TimeOfTick(uint64_t Count, uint64_t Hz) {
    unsigned __int128 P = (unsigned __int128)Count * kPsPerSecond;
    return (uint64_t)((P + Hz - 1) / Hz);
  }

private:
  // Ps x Hz / 10^12, rounded down. Whole seconds and the rest: for a clock
  // of up to 18.4 MHz (the PM timer's) the rest times Hz fits in 64 bits,
  // so the 128-bit division, a library call that a busy wait on the PM
  // timer would pay on every read, is left to faster clocks (the TSC).
  static uint64_t Scale(uint64_t Ps, uint64_t Hz) {
    if (Hz <= UINT64_MAX / kPsPerSecond)
      return Ps / kPsPerSecond * Hz + Ps % kPsPerSecond * Hz / kPsPerSecond;
    return (uint64_t)((unsigned __int128)Ps * Hz / kPsPerSecond);
  }
  uint64_t NowPs_ = 0;
  uint64_t TscHz_;
  uint64_t TscOffset_ = 0;
};

// Timed device events, run in order of due time (then of scheduling).
// Every hardware access is a safe point that asks for due events, while
// events are rare: that question is one comparison with the first due time.
class Scheduler {
public:
  using EventId = uint64_t;

  EventId ScheduleAt(uint64_t DuePs, std::function<void()> Action) {
    EventId Id = ++LastId_;
    Queue_.emplace(Key{DuePs, Id}, std::move(Action));
    NoteFirstDue();
    return Id;
  }
  void Cancel(EventId Id) {
    for (auto It = Queue_.begin(); It != Queue_.end(); ++It) {
      if (It->first.Id == Id) {
        Queue_.erase(It);
        NoteFirstDue();
        return;
      }
    }
  }
  std::optional<uint64_t> NextDue() const {
    if (Queue_.empty())
      return std::nullopt;
    return FirstDuePs_;
  }
  // Runs every event due at or before NowPs; an action may schedule more.
  bool RunDue(uint64_t NowPs) {
    bool Ran = false;
    while (FirstDuePs_ <= NowPs && !Queue_.empty()) {
      auto Action = std::move(Queue_.begin()->second);
      Queue_.erase(Queue_.begin());
      NoteFirstDue();
      Action();
      Ran = true;
    }
    return Ran;
  }
  bool Empty() const { return Queue_.empty(); }

private:
  struct Key {
    uint64_t DuePs;
    EventId Id;
    bool operator<(const Key &O) const { return DuePs != O.DuePs ? DuePs < O.DuePs : Id < O.Id; }
  };
  void NoteFirstDue() { FirstDuePs_ = Queue_.empty() ? UINT64_MAX : Queue_.begin()->first.DuePs; }

  std::map<Key, std::function<void()>> Queue_;
  uint64_t FirstDuePs_ = UINT64_MAX; // of Queue_'s first event; UINT64_MAX when empty
  EventId LastId_ = 0;
};

} // namespace emu
