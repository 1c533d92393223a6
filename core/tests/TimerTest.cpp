// Timers, driven by OnTimerTick from a tick on the virtual clock.
#include <vector>

#include "core/ArchProtocols.h"
#include "core/Event.h"
#include "core/tests/CoreTestFixture.h"
#include "lib/hal/Hal.h"
#include "uefi/Guids.h"

namespace {

constexpr uint64_t kTickPs = 10 * emu::kPsPerMs;
constexpr UINT64 k10ms = 100'000; // in 100 ns units

std::vector<uintptr_t> gFired;

void EFIAPI Fired(EFI_EVENT, VOID *Context) {
  gFired.push_back((uintptr_t)Context);
}

class TimerTest : public coretest::CoreTest {
protected:
  void SetUp() override {
    StartCore();
    Tick.Start();
  }
  EFI_EVENT NotifyingTimer(uintptr_t Id) {
    EFI_EVENT Event = nullptr;
    EXPECT_EQ(CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Fired, (VOID *)Id, &Event),
              EFI_SUCCESS);
    return Event;
  }
  coretest::TestTickSource Tick{kTickPs};
};

TEST_F(TimerTest, RelativeTimerFiresAtTheFirstTickAtOrAfterItsTime) {
  EFI_EVENT Timer = NotifyingTimer(1);
  ASSERT_EQ(SetTimer(Timer, TimerRelative, 25 * k10ms / 10), EFI_SUCCESS); // 25 ms
  coretest::LetTimePass(2 * kTickPs);
  EXPECT_TRUE(gFired.empty());
  coretest::LetTimePass(kTickPs);
  EXPECT_EQ(gFired, std::vector<uintptr_t>{1});
  EXPECT_EQ(CurrentSystemTime(), 3 * k10ms);
  // One-shot: nothing more.
  coretest::LetTimePass(5 * kTickPs);
  EXPECT_EQ(gFired.size(), 1u);
}

// Relative 0: due now, and the timer check is requested at once rather
// than at the next tick.
TEST_F(TimerTest, RelativeZeroFiresWithoutWaitingForATick) {
  EFI_EVENT Timer = NotifyingTimer(1);
  ASSERT_EQ(SetTimer(Timer, TimerRelative, 0), EFI_SUCCESS);
  EXPECT_EQ(gFired, std::vector<uintptr_t>{1});
  EXPECT_EQ(Tick.Ticks(), 0u);
}

TEST_F(TimerTest, PeriodicTimerFiresEveryPeriod) {
  EFI_EVENT Timer = NotifyingTimer(7);
  ASSERT_EQ(SetTimer(Timer, TimerPeriodic, 2 * k10ms), EFI_SUCCESS);
  coretest::LetTimePass(10 * kTickPs);
  EXPECT_EQ(gFired.size(), 5u);
  // Cancelled: no more.
  ASSERT_EQ(SetTimer(Timer, TimerCancel, 0), EFI_SUCCESS);
  coretest::LetTimePass(10 * kTickPs);
  EXPECT_EQ(gFired.size(), 5u);
}

// Ticks that arrive late (several periods in one) make a periodic timer
// fire once and re-arm from the present, instead of catching up period by
// period or spinning.
TEST_F(TimerTest, PeriodicTimerAfterMissedTicksFiresOnceAndRearmsAhead) {
  Tick.Stop();
  EFI_EVENT Timer = NotifyingTimer(3);
  ASSERT_EQ(SetTimer(Timer, TimerPeriodic, k10ms), EFI_SUCCESS);
  EFI_TPL Old = RaiseTPL(TPL_HIGH_LEVEL);
  OnTimerTick(10 * k10ms);
  RestoreTPL(Old);
  EXPECT_EQ(gFired.size(), 1u);
  EXPECT_GT(EventFromHandle(Timer)->Timer.TriggerTime, CurrentSystemTime());
  Old = RaiseTPL(TPL_HIGH_LEVEL);
  OnTimerTick(k10ms);
  RestoreTPL(Old);
  EXPECT_EQ(gFired.size(), 2u);
}

TEST_F(TimerTest, TimersDueAtTheSameTimeFireInArmingOrder) {
  EFI_EVENT First = NotifyingTimer(1), Second = NotifyingTimer(2), Earlier = NotifyingTimer(3);
  ASSERT_EQ(SetTimer(First, TimerRelative, 2 * k10ms), EFI_SUCCESS);
  ASSERT_EQ(SetTimer(Second, TimerRelative, 2 * k10ms), EFI_SUCCESS);
  ASSERT_EQ(SetTimer(Earlier, TimerRelative, k10ms), EFI_SUCCESS);
  coretest::LetTimePass(kTickPs);
  EXPECT_EQ(gFired, std::vector<uintptr_t>{3});
  // Both due at the same tick are signalled in arming order from inside
  // the timer check, and their notifications queue in that order.
  coretest::LetTimePass(kTickPs);
  EXPECT_EQ(gFired, (std::vector<uintptr_t>{3, 1, 2}));
}

TEST_F(TimerTest, CancelAndCloseDisarm) {
  EFI_EVENT Unarmed = NotifyingTimer(1), Closed = NotifyingTimer(2), Kept = NotifyingTimer(3);
  EXPECT_EQ(SetTimer(Unarmed, TimerCancel, 0), EFI_SUCCESS);
  ASSERT_EQ(SetTimer(Closed, TimerRelative, k10ms), EFI_SUCCESS);
  ASSERT_EQ(SetTimer(Kept, TimerRelative, k10ms), EFI_SUCCESS);
  ASSERT_EQ(CloseEvent(Closed), EFI_SUCCESS);
  coretest::LetTimePass(2 * kTickPs);
  EXPECT_EQ(gFired, std::vector<uintptr_t>{3});
}

TEST_F(TimerTest, SetTimerRefusesBadArguments) {
  EFI_EVENT NotATimer, Timer = NotifyingTimer(1);
  ASSERT_EQ(CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Fired, nullptr, &NotATimer), EFI_SUCCESS);
  EXPECT_EQ(SetTimer(nullptr, TimerRelative, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetTimer(NotATimer, TimerRelative, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetTimer(Timer, (EFI_TIMER_DELAY)3, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetTimer(Timer, (EFI_TIMER_DELAY)0x80000000U, 1), EFI_INVALID_PARAMETER);
}

// "Periodic at the tick's period" has no period before the timer protocol
// exists: refused, and an armed timer stays as it was.
TEST_F(TimerTest, PeriodicZeroWithoutATimerProtocolIsRefused) {
  EFI_EVENT Timer = NotifyingTimer(1);
  ASSERT_EQ(SetTimer(Timer, TimerRelative, k10ms), EFI_SUCCESS);
  EXPECT_EQ(SetTimer(Timer, TimerPeriodic, 0), EFI_NOT_AVAILABLE_YET);
  coretest::LetTimePass(kTickPs);
  EXPECT_EQ(gFired, std::vector<uintptr_t>{1});
}

EFI_STATUS EFIAPI TenMillisecondPeriod(EFI_TIMER_ARCH_PROTOCOL *, UINT64 *Period) {
  *Period = k10ms;
  return EFI_SUCCESS;
}

TEST_F(TimerTest, PeriodicZeroUsesTheTimerProtocolsPeriod) {
  EFI_TIMER_ARCH_PROTOCOL Timer = {};
  Timer.GetTimerPeriod = TenMillisecondPeriod;
  gTimer = &Timer;
  EFI_EVENT Event = NotifyingTimer(1);
  ASSERT_EQ(SetTimer(Event, TimerPeriodic, 0), EFI_SUCCESS);
  EXPECT_EQ(EventFromHandle(Event)->Timer.Period, k10ms);
  coretest::LetTimePass(3 * kTickPs);
  EXPECT_EQ(gFired.size(), 3u);
  gTimer = nullptr;
}

// The idle-loop member the CPU driver will install: halt until the next
// interrupt.
void EFIAPI HaltUntilInterrupt(EFI_EVENT, VOID *) {
  EnableInterruptsAndSleep();
}

// WaitForEvent on a timer: each idle pass halts, the clock jumps to the
// next tick, the tick advances the core's time, and the wait ends once
// the timer has fired.
TEST_F(TimerTest, WaitEndsWhenTicksArrive) {
  EFI_EVENT Idle, Timer, Never;
  ASSERT_EQ(CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, HaltUntilInterrupt, nullptr,
                          &gIdleLoopEventGuid, &Idle),
            EFI_SUCCESS);
  ASSERT_EQ(CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer), EFI_SUCCESS);
  ASSERT_EQ(CreateEvent(0, 0, nullptr, nullptr, &Never), EFI_SUCCESS);
  ASSERT_EQ(SetTimer(Timer, TimerRelative, 5 * k10ms), EFI_SUCCESS);

  uint64_t StartPs = emu::Machine::Current().Time().NowPs();
  EFI_EVENT Events[] = {Never, Timer};
  UINTN Index = 9;
  EFI_STATUS Status = EFI_ABORTED;
  emu::RunResult R = coretest::RunFirmware([&] { Status = WaitForEvent(2, Events, &Index); });
  EXPECT_EQ(R.Message, "returned");
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Index, 1u);
  uint64_t Waited = emu::Machine::Current().Time().NowPs() - StartPs;
  EXPECT_GE(Waited, 5 * kTickPs);
  EXPECT_LT(Waited, 6 * kTickPs);
  EXPECT_EQ(Tick.Ticks(), 5u);
}

// With no tick source the halting idle loop has nothing to wake it: the
// machine ends the run instead of the wait spinning for ever.
TEST_F(TimerTest, WaitWithoutTicksEndsTheRunAsAHalt) {
  Tick.Stop();
  EFI_EVENT Idle, Timer;
  ASSERT_EQ(CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, HaltUntilInterrupt, nullptr,
                          &gIdleLoopEventGuid, &Idle),
            EFI_SUCCESS);
  ASSERT_EQ(CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer), EFI_SUCCESS);
  ASSERT_EQ(SetTimer(Timer, TimerRelative, k10ms), EFI_SUCCESS);
  emu::RunResult R = coretest::RunFirmware([&] { WaitForEvent(1, &Timer, nullptr); });
  EXPECT_EQ(R.Kind, emu::Outcome::Halt);
  EXPECT_NE(R.Message, "returned");
}

} // namespace
