// MicroSecondDelay on the virtual clock: the ticks it waits at the rate the
// module was given, the rate that is measured when none was given, and that
// the measurement happens once.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "emu/prephase/HobBuilder.h"
#include "lib/support/Hob.h"
#include "lib/support/SystemTable.h"
#include "lib/timer/MicroSecondDelay.h"
#include "lib/timer/TscTimer.h"
#include "lib/timer/tests/TimerTestSupport.h"

namespace {

using timertest::CloseTo;

constexpr uint64_t kMachineTscHz = 3'000'000'000ULL;

// The machine's TSC ticks and virtual picoseconds that one call took.
struct Span {
  uint64_t Ticks;
  uint64_t Ps;
  UINTN Returned;
};

Span Measure(UINTN MicroSeconds) {
  emu::Machine &M = emu::Machine::Current();
  uint64_t Tsc = M.Time().Tsc();
  uint64_t Ps = M.Time().NowPs();
  UINTN Returned = MicroSecondDelay(MicroSeconds);
  return {M.Time().Tsc() - Tsc, M.Time().NowPs() - Ps, Returned};
}

// The rate handed over in the earlier phase's TscFrequencyTable HOB, taken
// by the module's start-up as a driver entry does (no boot services: the
// table is not published, the rate is kept).
void StartWithHobRate(uint64_t Rate) {
  static uint64_t Area[512];
  uint64_t Bottom = (uint64_t)Area;
  emu::HobBuilder B(Bottom, Bottom + sizeof Area);
  B.AddGuid(gTscFrequencyTableGuid, &Rate, sizeof Rate);
  SetHobList(B.Finish());
  static EFI_SYSTEM_TABLE St = {};
  SetSystemTableGlobals(nullptr, &St);
  SetUpTscFrequencyTable();
  ASSERT_EQ(gTscFrequency, Rate);
}

struct DelayCase {
  const char *Name;
  uint64_t HobRate;     // the module's cached rate
  UINTN MicroSeconds;   // asked for
  uint64_t Ticks;       // the machine's ticks the delay must cover at least
  uint64_t PausePs = 0; // a slower PAUSE (0: the machine's): fewer rounds in a long wait
};

void PrintTo(const DelayCase &C, std::ostream *Os) {
  *Os << C.Name;
}

class MicroSecondDelayTest : public ::testing::TestWithParam<DelayCase> {};

// A delay waits for (rate x microseconds / 10^6) ticks of the cached rate
// and ends at the first TSC read past them: at most one PAUSE and one read
// later.
TEST_P(MicroSecondDelayTest, WaitsTheTicksOfTheCachedRate) {
  const DelayCase &C = GetParam();
  timertest::PowerOn(kMachineTscHz);
  StartWithHobRate(C.HobRate);
  emu::AccessCosts &Costs = emu::Machine::Current().Costs();
  if (C.PausePs != 0)
    Costs.PausePs = C.PausePs;
  uint64_t OneRoundTicks = (Costs.PausePs + Costs.TscReadPs) * kMachineTscHz / emu::kPsPerSecond;

  Span S = Measure(C.MicroSeconds);
  EXPECT_EQ(S.Returned, C.MicroSeconds);
  EXPECT_GT(S.Ticks, C.Ticks);
  EXPECT_LE(S.Ticks, C.Ticks + 2 * OneRoundTicks + 2);
}

INSTANTIATE_TEST_SUITE_P(
    Delays, MicroSecondDelayTest,
    ::testing::Values(
        // Nothing to wait for: the first read past the target ends it.
        DelayCase{"Zero", kMachineTscHz, 0, 0},
        DelayCase{"TenMicroseconds", kMachineTscHz, 10, 30'000},
        // The clock moves in steps of 50 us, so that the second passes in
        // twenty thousand rounds; its end is found as exactly.
        DelayCase{"OneSecond", kMachineTscHz, 1'000'000, 3'000'000'000ULL, 50 * emu::kPsPerUs},
        // The module trusts its rate: one a third of the machine's makes
        // every delay a third as long.
        DelayCase{"ASlowerRateWaitsLess", 1'000'000'000ULL, 30, 30'000}),
    [](const ::testing::TestParamInfo<DelayCase> &Info) { return std::string(Info.param.Name); });

// Without a rate (the entry did not set one) the first delay measures the
// TSC against the PM timer, keeps the rate, and later delays use it without
// measuring again.
TEST(MicroSecondDelay, WithoutARateTheFirstDelayMeasuresItOnce) {
  timertest::PowerOn(kMachineTscHz);
  ASSERT_EQ(gTscFrequency, 0u);
  emu::BoardDevices &Devices = emu::InstalledBoardDevices();

  uint64_t PmBefore = Devices.Pm->TimerCount();
  Span First = Measure(10);
  // A measurement takes about a millisecond of PM-timer ticks.
  EXPECT_GE(Devices.Pm->TimerCount() - PmBefore, 3580u);
  EXPECT_GT(First.Ps, emu::kPsPerMs);
  EXPECT_TRUE(CloseTo(gTscFrequency, kMachineTscHz)) << gTscFrequency;

  // The second takes its ten microseconds only: no second measurement.
  uint64_t Rate = gTscFrequency;
  Span Second = Measure(10);
  EXPECT_EQ(gTscFrequency, Rate);
  EXPECT_GT(Second.Ticks, Rate / 100'000);
  EXPECT_LT(Second.Ps, 11 * emu::kPsPerUs);
}

} // namespace
