// The CPU, timer, metronome and watchdog stand-ins on the virtual clock:
// the interrupt flag, ticks at safe points, waits, and the watchdog ending
// the run.
#include <vector>

#include "emu/standins/tests/StandInTestSupport.h"

namespace emu::standins {
namespace {

using namespace emu::standins::test;

// kMs is in picoseconds. k10Ms is in the 100 ns units the timer and watchdog protocols take, so 10
// ms is 100,000 units.
constexpr uint64_t kMs = kPsPerMs;
constexpr uint64_t k10Ms = 100'000; // 100 ns units

// One handler call: virtual time in picoseconds, the period passed in 100 ns units, and the
// interrupt flag as seen inside the handler.
struct Tick {
  uint64_t AtPs;
  uint64_t Duration;
  bool InterruptsOn; // inside the handler
};
// The notify functions get no context pointer, so they record into globals.
std::vector<Tick> gTicks;

void EFIAPI RecordTick(UINT64 Duration) {
  gTicks.push_back({NowPs(), Duration, GetInterruptState() != FALSE});
}
// Does nothing; only its address matters to the registration checks. OtherWatchdog serves the same
// purpose.
void EFIAPI OtherTick(UINT64) {}

std::vector<uint64_t> gWatchdogCalls;
void EFIAPI RecordWatchdog(UINT64 Period) {
  gWatchdogCalls.push_back(Period);
}
void EFIAPI OtherWatchdog(UINT64) {}

class StandInTest : public ::testing::Test {
protected:
  void SetUp() override { PowerOn(); }
  EFI_CPU_ARCH_PROTOCOL *Cpu = &StandIns().Cpu.Protocol;
  EFI_TIMER_ARCH_PROTOCOL *Timer = &StandIns().Timer.Protocol;
  EFI_METRONOME_ARCH_PROTOCOL *Metronome = &StandIns().Metronome.Protocol;
  EFI_WATCHDOG_TIMER_ARCH_PROTOCOL *Watchdog = &StandIns().Watchdog.Protocol;
};

TEST_F(StandInTest, CpuInterruptStateIsTheMachinesFlag) {
  CpuState &State = Machine::Current().Cpu();
  BOOLEAN On = TRUE;
  EXPECT_EQ(Cpu->EnableInterrupt(Cpu), EFI_SUCCESS);
  EXPECT_TRUE(State.InterruptFlag);
  EXPECT_EQ(Cpu->GetInterruptState(Cpu, &On), EFI_SUCCESS);
  EXPECT_TRUE(On);
  EXPECT_EQ(Cpu->DisableInterrupt(Cpu), EFI_SUCCESS);
  EXPECT_FALSE(State.InterruptFlag);
  EXPECT_EQ(Cpu->GetInterruptState(Cpu, &On), EFI_SUCCESS);
  EXPECT_FALSE(On);
  EXPECT_EQ(Cpu->GetInterruptState(Cpu, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Cpu->NumberOfTimers, 1u);
}

void EFIAPI HandlerA(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT) {}
void EFIAPI HandlerB(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT) {}

// The rows run in order against one slot table, and each row depends on the one before. Vector 32
// starts empty, so unregistering fails. A takes the slot, B is refused while A holds it, null
// clears the slot, and then B fits. Vector 255 is the last valid one; 256 and -1 are unsupported.
TEST_F(StandInTest, CpuInterruptHandlerRegistrationRules) {
  struct Case {
    EFI_EXCEPTION_TYPE Vector;
    EFI_CPU_INTERRUPT_HANDLER Handler;
    EFI_STATUS Expected;
    EFI_CPU_INTERRUPT_HANDLER InSlotAfter;
  };
  const Case Cases[] = {
      {32, nullptr, EFI_INVALID_PARAMETER, nullptr}, // nothing to unregister
      {32, HandlerA, EFI_SUCCESS, HandlerA},         {32, HandlerB, EFI_ALREADY_STARTED, HandlerA},
      {32, nullptr, EFI_SUCCESS, nullptr},           {32, HandlerB, EFI_SUCCESS, HandlerB},
      {255, HandlerA, EFI_SUCCESS, HandlerA},        {256, HandlerA, EFI_UNSUPPORTED, nullptr},
      {-1, HandlerA, EFI_UNSUPPORTED, nullptr},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(Cpu->RegisterInterruptHandler(Cpu, C.Vector, C.Handler), C.Expected)
        << "vector " << C.Vector;
    // Only vectors 0 to 255 index the slot table. The out-of-range rows check only the status.
    if (C.Vector >= 0 && C.Vector <= 255)
      EXPECT_EQ(StandIns().Cpu.Handlers[C.Vector], C.InSlotAfter) << "vector " << C.Vector;
  }
}

// MemoryAttributesResult is what a well-formed request returns. A base off a page boundary, a
// length that is not a page multiple, or a length of zero gets its own error whatever the knob
// says. Every call, refused or not, is logged with its status, and the second loop checks that log
// in order.
TEST_F(StandInTest, CpuSetMemoryAttributesIsRecorded) {
  struct Case {
    uint64_t Base, Length, Attributes;
    EFI_STATUS Result; // what the test asks well-formed ranges to return
    EFI_STATUS Expected;
  };
  const Case Cases[] = {
      {0x50000000, 0x3000, EFI_MEMORY_WB | EFI_MEMORY_XP, EFI_SUCCESS, EFI_SUCCESS},
      {0x50000800, 0x1000, EFI_MEMORY_UC, EFI_SUCCESS, EFI_UNSUPPORTED}, // not page aligned
      {0x50000000, 0x1800, EFI_MEMORY_UC, EFI_SUCCESS, EFI_UNSUPPORTED},
      {0x50000000, 0, EFI_MEMORY_UC, EFI_SUCCESS, EFI_INVALID_PARAMETER},
      {0x60000000, 0x1000, EFI_MEMORY_RO, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
  };
  for (const Case &C : Cases) {
    StandIns().Cpu.MemoryAttributesResult = C.Result;
    EXPECT_EQ(Cpu->SetMemoryAttributes(Cpu, C.Base, C.Length, C.Attributes), C.Expected);
  }
  const std::vector<MemoryAttributesCall> &Calls = StandIns().Cpu.MemoryAttributes;
  ASSERT_EQ(Calls.size(), std::size(Cases));
  for (size_t I = 0; I < Calls.size(); ++I) {
    EXPECT_EQ(Calls[I].Base, Cases[I].Base);
    EXPECT_EQ(Calls[I].Length, Cases[I].Length);
    EXPECT_EQ(Calls[I].Attributes, Cases[I].Attributes);
    EXPECT_EQ(Calls[I].Status, Cases[I].Expected);
  }
}

TEST_F(StandInTest, CpuTimerIsTheTscAndCachesFlushWithWbinvd) {
  UINT64 First = 0, Second = 0, PeriodFs = 0;
  ASSERT_EQ(Cpu->GetTimerValue(Cpu, 0, &First, &PeriodFs), EFI_SUCCESS);
  WaitVirtualTime(kPsPerUs);
  ASSERT_EQ(Cpu->GetTimerValue(Cpu, 0, &Second, nullptr), EFI_SUCCESS);
  // 3.6 GHz: 277,777 fs per count; one microsecond and a TSC read later.
  EXPECT_EQ(PeriodFs, 277'777u);
  // At 3.6 GHz one microsecond is 3600 counts. The upper bound leaves room for the virtual time
  // the second read itself takes.
  EXPECT_GE(Second - First, 3600u);
  EXPECT_LT(Second - First, 3800u);
  // NumberOfTimers is 1, so only index 0 exists.
  EXPECT_EQ(Cpu->GetTimerValue(Cpu, 1, &First, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Cpu->GetTimerValue(Cpu, 0, nullptr, nullptr), EFI_INVALID_PARAMETER);

  EXPECT_EQ(Cpu->FlushDataCache(Cpu, 0, 0x1000, EfiCpuFlushTypeWriteBackInvalidate), EFI_SUCCESS);
  EXPECT_EQ(Cpu->FlushDataCache(Cpu, 0, 0x1000, EfiCpuFlushTypeWriteBack), EFI_SUCCESS);
  // Invalidate without write-back is refused and not counted, so the count is 2.
  EXPECT_EQ(Cpu->FlushDataCache(Cpu, 0, 0x1000, EfiCpuFlushTypeInvalidate), EFI_UNSUPPORTED);
  EXPECT_EQ(StandIns().Cpu.CacheFlushes, 2u);
}

TEST_F(StandInTest, TimerTicksAtItsPeriodOnlyAtSafePointsWithInterruptsOn) {
  ASSERT_EQ(Timer->RegisterHandler(Timer, RecordTick), EFI_SUCCESS);
  uint64_t Start = NowPs();
  ASSERT_EQ(Timer->SetTimerPeriod(Timer, k10Ms), EFI_SUCCESS);
  UINT64 Period = 0;
  EXPECT_EQ(Timer->GetTimerPeriod(Timer, &Period), EFI_SUCCESS);
  EXPECT_EQ(Period, k10Ms);

  // Interrupts off: three periods pass, the request is latched once.
  Cpu->DisableInterrupt(Cpu);
  // Ticks fall due at 10, 20 and 30 ms while interrupts are off. They collapse into one pending
  // request instead of three.
  WaitVirtualTime(35 * kMs);
  EXPECT_TRUE(gTicks.empty());
  // STI takes nothing by itself; the next safe point takes the one request.
  Cpu->EnableInterrupt(Cpu);
  EXPECT_TRUE(gTicks.empty());
  // A zero wait is still a safe point. The latched tick is taken there, at Start + 35 ms, without
  // time advancing.
  WaitVirtualTime(0);
  ASSERT_EQ(gTicks.size(), 1u);
  EXPECT_EQ(gTicks[0].AtPs, Start + 35 * kMs);

  // Interrupts on: each tick at its due time, keeping the programmed
  // phase; the handler runs with interrupts off and gets the period.
  WaitVirtualTime(30 * kMs);
  ASSERT_EQ(gTicks.size(), 4u);
  for (int I = 1; I < 4; ++I) {
    EXPECT_EQ(gTicks[I].AtPs, Start + (30 + 10 * I) * kMs) << "tick " << I;
    EXPECT_EQ(gTicks[I].Duration, k10Ms);
    EXPECT_FALSE(gTicks[I].InterruptsOn);
  }
  // The flag cleared for the handler is set again after each tick.
  EXPECT_TRUE(Machine::Current().Cpu().InterruptFlag);

  // A new period starts from the time it is set.
  uint64_t Reprogrammed = NowPs() + 3 * kMs;
  WaitVirtualTime(3 * kMs);
  ASSERT_EQ(Timer->SetTimerPeriod(Timer, k10Ms / 2), EFI_SUCCESS);
  WaitVirtualTime(11 * kMs);
  ASSERT_EQ(gTicks.size(), 6u);
  EXPECT_EQ(gTicks[4].AtPs, Reprogrammed + 5 * kMs);
  EXPECT_EQ(gTicks[5].Duration, k10Ms / 2);

  // Period 0 stops the ticks, also a request latched just before.
  Cpu->DisableInterrupt(Cpu);
  WaitVirtualTime(5 * kMs);
  ASSERT_EQ(Timer->SetTimerPeriod(Timer, 0), EFI_SUCCESS);
  Cpu->EnableInterrupt(Cpu);
  WaitVirtualTime(100 * kMs);
  EXPECT_EQ(gTicks.size(), 6u);
  EXPECT_EQ(Timer->GetTimerPeriod(Timer, &Period), EFI_SUCCESS);
  EXPECT_EQ(Period, 0u);
  EXPECT_EQ(StandIns().Timer.Ticks, 6u);
}

// Requests below kMinTimerPeriod are raised to it and requests above kMaxTimerPeriod are cut to
// it. The call still returns EFI_SUCCESS, and GetTimerPeriod reports the clamped value.
TEST_F(StandInTest, TimerPeriodStaysWithinTheCountersRange) {
  UINT64 Period = 0;
  const uint64_t Cases[][2] = {
      {1, kMinTimerPeriod},
      {kMinTimerPeriod, kMinTimerPeriod},
      {kMaxTimerPeriod, kMaxTimerPeriod},
      {UINT64_MAX, kMaxTimerPeriod},
  };
  for (const auto &C : Cases) {
    EXPECT_EQ(Timer->SetTimerPeriod(Timer, C[0]), EFI_SUCCESS);
    EXPECT_EQ(Timer->GetTimerPeriod(Timer, &Period), EFI_SUCCESS);
    EXPECT_EQ(Period, C[1]) << "asked " << C[0];
  }
  EXPECT_EQ(Timer->GetTimerPeriod(Timer, nullptr), EFI_INVALID_PARAMETER);
}

// The first request is held because interrupts are off. The second comes with interrupts on, and
// both are taken as one handler call that passes the current period.
TEST_F(StandInTest, TimerSoftInterruptIsTakenAtOnceWithInterruptsOn) {
  ASSERT_EQ(Timer->RegisterHandler(Timer, RecordTick), EFI_SUCCESS);
  ASSERT_EQ(Timer->SetTimerPeriod(Timer, k10Ms), EFI_SUCCESS);
  Cpu->DisableInterrupt(Cpu);
  EXPECT_EQ(Timer->GenerateSoftInterrupt(Timer), EFI_SUCCESS);
  EXPECT_TRUE(gTicks.empty()); // held off with interrupts
  Cpu->EnableInterrupt(Cpu);
  EXPECT_EQ(Timer->GenerateSoftInterrupt(Timer), EFI_SUCCESS);
  ASSERT_EQ(gTicks.size(), 1u); // the two requests are one
  EXPECT_EQ(gTicks[0].Duration, k10Ms);
}

// Both protocols that take one notify function follow the same rules.
template <class Register>
void CheckRegisterRules(Register R, void(EFIAPI *A)(UINT64), void(EFIAPI *B)(UINT64)) {
  EXPECT_EQ(R(nullptr), EFI_INVALID_PARAMETER); // nothing registered to drop
  EXPECT_EQ(R(A), EFI_SUCCESS);
  EXPECT_EQ(R(B), EFI_ALREADY_STARTED);
  EXPECT_EQ(R(A), EFI_ALREADY_STARTED);
  EXPECT_EQ(R(nullptr), EFI_SUCCESS);
  EXPECT_EQ(R(B), EFI_SUCCESS);
}

TEST_F(StandInTest, RegisterHandlerRulesOfTimerAndWatchdog) {
  {
    SCOPED_TRACE("timer");
    CheckRegisterRules([&](EFI_TIMER_NOTIFY F) { return Timer->RegisterHandler(Timer, F); },
                       RecordTick, OtherTick);
    EXPECT_EQ(StandIns().Timer.Handler, OtherTick);
  }
  {
    SCOPED_TRACE("watchdog");
    CheckRegisterRules(
        [&](EFI_WATCHDOG_TIMER_NOTIFY F) { return Watchdog->RegisterHandler(Watchdog, F); },
        RecordWatchdog, OtherWatchdog);
    EXPECT_EQ(StandIns().Watchdog.Handler, OtherWatchdog);
  }
}

// TickPeriod is in 100 ns units, so 10 is 1 µs. Each unit is 100,000 ps. The cast to 64 bits keeps
// 0xFFFFFFFF × 10 × 100,000 from overflowing 32-bit arithmetic.
TEST_F(StandInTest, MetronomeWaitsTickPeriodTimesTicks) {
  EXPECT_EQ(Metronome->TickPeriod, 10u); // 1 us
  const uint32_t Cases[] = {0, 1, 7, 1'000'000, 0xFFFFFFFF};
  for (uint32_t Ticks : Cases) {
    uint64_t Before = NowPs();
    EXPECT_EQ(Metronome->WaitForTick(Metronome, Ticks), EFI_SUCCESS);
    EXPECT_EQ(NowPs() - Before, (uint64_t)Ticks * Metronome->TickPeriod * 100'000) << Ticks;
  }
  EXPECT_EQ(StandIns().Metronome.Calls, std::size(Cases));
}

// 25,000 ticks of 1 µs is 25 ms. The timer ticks due at 10 and 20 ms are taken during the wait at
// their own due times, and the wait still ends at exactly 25 ms.
TEST_F(StandInTest, MetronomeWaitIsASafePointForTimerTicks) {
  ASSERT_EQ(Timer->RegisterHandler(Timer, RecordTick), EFI_SUCCESS);
  uint64_t Start = NowPs();
  ASSERT_EQ(Timer->SetTimerPeriod(Timer, k10Ms), EFI_SUCCESS);
  Cpu->EnableInterrupt(Cpu);
  EXPECT_EQ(Metronome->WaitForTick(Metronome, 25'000), EFI_SUCCESS); // 25 ms
  ASSERT_EQ(gTicks.size(), 2u);
  EXPECT_EQ(gTicks[0].AtPs, Start + 10 * kMs);
  EXPECT_EQ(gTicks[1].AtPs, Start + 20 * kMs);
  EXPECT_EQ(NowPs(), Start + 25 * kMs);
}

TEST_F(StandInTest, WatchdogExpiryCallsTheHandlerThenEndsTheRun) {
  ASSERT_EQ(Watchdog->RegisterHandler(Watchdog, RecordWatchdog), EFI_SUCCESS);
  uint64_t Start = NowPs();
  // In 100 ns units, 50,000,000 is 5 s.
  const uint64_t FiveSeconds = 50'000'000;
  // RunFirmware runs the lambda until the run ends. The watchdog ends it at 5 s, so the 60 s wait
  // never finishes, and the handler is called once with the period.
  RunResult R = RunFirmware([&] {
    Watchdog->SetTimerPeriod(Watchdog, FiveSeconds);
    // Interrupts off do not hold the watchdog back.
    StandIns().Cpu.Protocol.DisableInterrupt(Cpu);
    WaitVirtualTime(60 * kPsPerSecond);
  });
  EXPECT_EQ(R.Kind, Outcome::Watchdog);
  EXPECT_EQ(NowPs(), Start + 5 * kPsPerSecond);
  EXPECT_EQ(gWatchdogCalls, std::vector<uint64_t>{FiveSeconds});
  EXPECT_TRUE(StandIns().Watchdog.Expired);
}

// Timeline: arm 1 s, disarm after 0.5 s, idle 10 s, arm again, and rearm after 600 ms. Expiry
// comes 1 s after that last rearm, at 500 + 10,000 + 600 + 1,000 ms = 12,100 ms. PeriodCalls logs
// every period set, including 0.
TEST_F(StandInTest, WatchdogPeriodZeroDisarmsAndANewPeriodRestartsTheCount) {
  uint64_t Start = NowPs();
  const uint64_t OneSecond = 10'000'000;
  RunResult R = RunFirmware([&] {
    Watchdog->SetTimerPeriod(Watchdog, OneSecond);
    WaitVirtualTime(kPsPerSecond / 2);
    Watchdog->SetTimerPeriod(Watchdog, 0);
    WaitVirtualTime(10 * kPsPerSecond);
    Watchdog->SetTimerPeriod(Watchdog, OneSecond);
    WaitVirtualTime(600 * kMs);
    Watchdog->SetTimerPeriod(Watchdog, OneSecond); // kicked before it expires
    WaitVirtualTime(10 * kPsPerSecond);
  });
  EXPECT_EQ(R.Kind, Outcome::Watchdog);
  EXPECT_EQ(NowPs(), Start + (10'500 + 600 + 1'000) * kMs);
  EXPECT_EQ(StandIns().Watchdog.PeriodCalls,
            (std::vector<uint64_t>{OneSecond, 0, OneSecond, OneSecond}));
  UINT64 Period = 0;
  EXPECT_EQ(Watchdog->GetTimerPeriod(Watchdog, &Period), EFI_SUCCESS);
  EXPECT_EQ(Period, OneSecond);
  EXPECT_EQ(Watchdog->GetTimerPeriod(Watchdog, nullptr), EFI_INVALID_PARAMETER);
}

} // namespace
} // namespace emu::standins
