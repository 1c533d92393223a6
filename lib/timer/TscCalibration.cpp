// TSC calibration against the ACPI PM timer (hw/AcpiPmRegisters.h), and
// the rate used when it fails.
#include "hw/AcpiPmRegisters.h"
#include "lib/hal/Hal.h"
#include "lib/support/SafeInt.h"
#include "lib/timer/TscTimer.h"

constinit TSC_CALIBRATION_LOG gTscCalibrationLog = nullptr;

namespace {

// The wait ends once the counter has passed start + 3579: 3580 ticks.
constexpr UINT32 kWaitTicks = 3579;
constexpr UINT32 kPassedTarget = 1U << 23;
// Reads of a working timer during the wait: a few thousand, even with a
// read as fast as 100 ns. A timer still short of the target after this
// many does not advance (or is not there: unclaimed ports read all ones).
constexpr UINT32 kMaxPmTimerReads = 1000000;

UINT64 FallBack(const CHAR8 *Reason) {
  UINT64 Rate = FallbackTscRate();
  if (gTscCalibrationLog != nullptr)
    gTscCalibrationLog(Reason, Rate);
  return Rate;
}

// Ticks × PM_TIMER_FREQUENCY / PmTicks without 128-bit arithmetic; 0 when the
// rate does not fit.
UINT64 ScaleToSecond(UINT64 Ticks, UINT32 PmTicks) {
  UINT64 Whole;
  UINT64 Rate;
  // The remainder is below 2^24 and the rate below 2^22: no overflow.
  UINT64 Part = Ticks % PmTicks * PM_TIMER_FREQUENCY / PmTicks;
  if (!SafeMul(Ticks / PmTicks, PM_TIMER_FREQUENCY, &Whole) || !SafeAdd(Whole, Part, &Rate))
    return 0;
  return Rate;
}

} // namespace

UINT64 FallbackTscRate(void) {
  UINT32 MaxLeaf, Ebx, Ecx, Edx;
  AsmCpuid(0, &MaxLeaf, &Ebx, &Ecx, &Edx);
  if (MaxLeaf >= 0x15) {
    UINT32 Denominator, Numerator, CrystalHz;
    AsmCpuid(0x15, &Denominator, &Numerator, &CrystalHz, &Edx);
    if (Denominator != 0 && Numerator != 0 && CrystalHz != 0)
      return (UINT64)CrystalHz * Numerator / Denominator;
  }
  if (MaxLeaf >= 0x16) {
    UINT32 BaseMhz;
    AsmCpuid(0x16, &BaseMhz, &Ebx, &Ecx, &Edx);
    if ((BaseMhz & 0xFFFF) != 0)
      return (UINT64)(BaseMhz & 0xFFFF) * 1000000;
  }
  return TSC_NOMINAL_FALLBACK_RATE;
}

UINT64 CalibrateTsc(void) {
  UINT32 Start = IoRead32(PM_TIMER_PORT);
  UINT32 Target = Start + kWaitTicks;
  UINT64 TscStart = AsmReadTsc();
  UINT32 Now = IoRead32(PM_TIMER_PORT);
  // Bit 23 of the difference sets once the counter has passed the target,
  // also when it wrapped through zero on the way.
  for (UINT32 Reads = 1; ((Target - Now) & kPassedTarget) == 0; ++Reads) {
    if (Reads >= kMaxPmTimerReads)
      return FallBack("the PM timer does not advance");
    CpuPause();
    Now = IoRead32(PM_TIMER_PORT);
  }
  UINT64 TscEnd = AsmReadTsc();

  // The ticks that really passed: the last read may come late (a slow
  // read, an interrupt, an SMI), and the TSC count includes that time.
  UINT32 PmTicks = (Now - Start) & PM_TIMER_MASK;
  UINT64 Rate = PmTicks != 0 ? ScaleToSecond(TscEnd - TscStart, PmTicks) : 0;
  if (Rate == 0)
    return FallBack("the TSC gives no usable count");
  return Rate;
}
