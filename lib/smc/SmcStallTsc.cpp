// The core's 100-microsecond wait between SMC mailbox polls: timed with the
// TSC, whose rate is measured against the PM timer on first use and kept.
#include "lib/hal/Hal.h"
#include "lib/smc/Smc.h"
#include "lib/timer/TscTimer.h"

namespace {
constexpr UINT64 kStallMicroseconds = 100;
constexpr UINT64 kMicrosecondsPerSecond = 1000000;
// Ticks per second; 0 until the first wait measures it.
UINT64 mSmcTscFrequency = 0;
} // namespace

void SmcStall100us(void) {
  if (mSmcTscFrequency == 0)
    mSmcTscFrequency = CalibrateTsc();
  UINT64 Ticks = mSmcTscFrequency * kStallMicroseconds / kMicrosecondsPerSecond;
  UINT64 Start = AsmReadTsc();
  while (AsmReadTsc() - Start < Ticks)
    CpuPause();
}
