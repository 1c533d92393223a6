// CalibrateTsc on the virtual clock: the rate at several TSC rates and PM
// timer starts (through the timer's wrap), an interruption during the
// wait, and the fallback when the PM timer or the TSC stands still.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "lib/timer/TscTimer.h"
#include "lib/timer/tests/TimerTestSupport.h"

namespace {

using timertest::CloseTo;
using timertest::PowerOn;

struct LogRecord {
  std::string Reason;
  UINT64 Rate;
};
std::vector<LogRecord> gLog;

void RecordLog(const CHAR8 *Reason, UINT64 Rate) {
  gLog.push_back({Reason, Rate});
}

// ---- Measurements -------------------------------------------------------------------

struct RateCase {
  const char *Name;
  uint64_t TscHz;
  uint32_t PmTimerStart;
  bool Wraps;           // the 24-bit count passes 0xFFFFFF during the wait
  uint64_t PhasePs = 0; // time let pass first: where in a tick the wait starts
};

void PrintTo(const RateCase &C, std::ostream *Os) {
  *Os << C.Name;
}

class CalibrationRateTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(CalibrationRateTest, LandsWithinFiveHundredthsOfAPercent) {
  const RateCase &C = GetParam();
  emu::BoardDevices &Devices = PowerOn(C.TscHz, C.PmTimerStart);
  emu::Machine::Current().Time().Advance(C.PhasePs);
  gTscCalibrationLog = RecordLog;
  UINT64 Rate = CalibrateTsc();
  EXPECT_TRUE(CloseTo(Rate, C.TscHz)) << Rate << " for " << C.TscHz;
  EXPECT_TRUE(gLog.empty());
  // About a millisecond of PM-timer ticks went by.
  uint64_t Ticks = Devices.Pm->TimerCount() - C.PmTimerStart;
  EXPECT_GE(Ticks, 3580u);
  EXPECT_LT(Ticks, 3600u + C.PhasePs / 279'000);
  EXPECT_EQ(Devices.Pm->TimerCount() > PM_TIMER_MASK, C.Wraps);
}

// The counter at power-on; the first read comes a port access later.
constexpr uint32_t kLastBeforeWrap = 0xFFFFFF;
INSTANTIATE_TEST_SUITE_P(
    Rates, CalibrationRateTest,
    ::testing::Values(RateCase{"Board3600MHz", 3'600'000'000ULL, 0, false},
                      RateCase{"StartMidTick", 3'600'000'000ULL, 0, false, 150'000},
                      RateCase{"StartLateInATick", 3'600'000'000ULL, 0, false, 1'000'260'000},
                      RateCase{"Slow1GHz", 1'000'000'000ULL, 0x123456, false},
                      RateCase{"Odd2399999937Hz", 2'399'999'937ULL, 0x7FF000, false},
                      RateCase{"WrapEarlyInTheWait", 2'400'000'000ULL, 0xFFFF00, true},
                      RateCase{"TargetIsTheLastCount", 4'700'000'000ULL, kLastBeforeWrap - 3579,
                               true},
                      RateCase{"TargetIsZero", 3'000'000'000ULL, kLastBeforeWrap - 3578, true}),
    [](const ::testing::TestParamInfo<RateCase> &Info) { return std::string(Info.param.Name); });

// An interruption of the wait (a long interrupt handler, an SMI) makes both
// counts longer alike: the rate comes from the PM ticks that really passed,
// not from an assumed millisecond.
TEST(Calibration, AnInterruptionDuringTheWaitDoesNotSkewTheRate) {
  constexpr uint64_t kTscHz = 3'600'000'000ULL;
  PowerOn(kTscHz);
  emu::Machine &M = emu::Machine::Current();
  int Taken = 0;
  int Source = M.AddInterruptSource("long handler", [&] {
    ++Taken;
    M.Time().Advance(300 * emu::kPsPerUs);
  });
  // Near the end of the wait, so that the poll that sees the target comes
  // only after the handler.
  M.Events().ScheduleAt(900 * emu::kPsPerUs, [&] { M.AssertInterrupt(Source); });
  EnableInterrupts();
  UINT64 Rate = CalibrateTsc();
  DisableInterrupts();
  EXPECT_EQ(Taken, 1);
  EXPECT_TRUE(CloseTo(Rate, kTscHz)) << Rate;
}

// ---- Fallbacks ------------------------------------------------------------------------

// A PM timer that always reads the same value.
class StuckTimer : public emu::PortDevice {
public:
  uint32_t IoRead(uint16_t, uint8_t) override {
    ++Reads;
    return 0x00ABCDEF;
  }
  void IoWrite(uint16_t, uint8_t, uint32_t) override {}
  uint64_t Reads = 0;
};

enum class Fault { PmTimerStuck, PmTimerMissing, TscStands };

struct FallbackCase {
  const char *Name;
  Fault What;
  uint32_t MaxLeaf;
  emu::CpuidRegs Leaf15;
  emu::CpuidRegs Leaf16;
  uint64_t Expected;
};

void PrintTo(const FallbackCase &C, std::ostream *Os) {
  *Os << C.Name;
}

class CalibrationFallbackTest : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(CalibrationFallbackTest, ABoundedWaitThenALoggedFallbackRate) {
  const FallbackCase &C = GetParam();
  emu::BoardDevices &Devices = PowerOn(3'600'000'000ULL);
  emu::Machine &M = emu::Machine::Current();
  constexpr uint32_t kAllSubLeaves = ~0u;
  emu::CpuidRegs Leaf0 = M.Cpu().Cpuid(0, 0);
  Leaf0.Eax = C.MaxLeaf;
  M.Cpu().SetCpuid(0, kAllSubLeaves, Leaf0);
  M.Cpu().SetCpuid(0x15, kAllSubLeaves, C.Leaf15);
  M.Cpu().SetCpuid(0x16, kAllSubLeaves, C.Leaf16);
  StuckTimer Stuck;
  if (C.What == Fault::PmTimerStuck)
    M.Ports().Map(0x1808, 0x180B, &Stuck);
  else if (C.What == Fault::PmTimerMissing)
    M.Ports().Unmap(Devices.Pm.get()); // unclaimed ports read all ones
  else
    M.Time().SetTscHz(0);
  gTscCalibrationLog = RecordLog;

  EXPECT_EQ(CalibrateTsc(), C.Expected);
  ASSERT_EQ(gLog.size(), 1u);
  EXPECT_EQ(gLog[0].Rate, C.Expected);
  EXPECT_FALSE(gLog[0].Reason.empty());
  if (C.What == Fault::PmTimerStuck) {
    EXPECT_GE(Stuck.Reads, 1'000'000u);
    EXPECT_LE(Stuck.Reads, 1'000'001u);
  }
  // Without the hook a fallback is silent.
  gTscCalibrationLog = nullptr;
  EXPECT_EQ(CalibrateTsc(), C.Expected);
  EXPECT_EQ(gLog.size(), 1u);
}

// The board's CPUID: leaf 0x15 without a crystal rate, leaf 0x16 with a
// 3600 MHz base clock.
const emu::CpuidRegs kNoCrystal = {2, 300, 0, 0};
const emu::CpuidRegs kBase3600 = {3600, 5000, 100, 0};
INSTANTIATE_TEST_SUITE_P(
    Faults, CalibrationFallbackTest,
    ::testing::Values(
        FallbackCase{"StuckTimerBaseClock", Fault::PmTimerStuck, 0x16, kNoCrystal, kBase3600,
                     3'600'000'000ULL},
        FallbackCase{"StuckTimerCrystal",
                     Fault::PmTimerStuck,
                     0x16,
                     {2, 250, 24'000'000, 0},
                     kBase3600,
                     3'000'000'000ULL},
        FallbackCase{"StuckTimerNoClockLeaves", Fault::PmTimerStuck, 0xD, kNoCrystal, kBase3600,
                     TSC_NOMINAL_FALLBACK_RATE},
        FallbackCase{
            "StuckTimerEmptyLeaves", Fault::PmTimerStuck, 0x16, {}, {}, TSC_NOMINAL_FALLBACK_RATE},
        FallbackCase{"MissingTimer",
                     Fault::PmTimerMissing,
                     0x16,
                     kNoCrystal,
                     {2100, 0, 0, 0},
                     2'100'000'000ULL},
        FallbackCase{"TscStandsStill", Fault::TscStands, 0x16, kNoCrystal, kBase3600,
                     3'600'000'000ULL}),
    [](const ::testing::TestParamInfo<FallbackCase> &Info) {
      return std::string(Info.param.Name);
    });

} // namespace
