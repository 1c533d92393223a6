// The microsecond delay: spins on the TSC until the ticks of the delay have
// passed.
#include "lib/timer/MicroSecondDelay.h"

#include "lib/hal/Hal.h"
#include "lib/timer/TscTimer.h"

namespace {
constexpr UINT64 kMicroSecondsPerSecond = 1000000;
} // namespace

UINTN MicroSecondDelay(UINTN MicroSeconds) {
  // A rate of 0 means the module's entry has not set one: measure it once
  // and keep it. The delay never publishes the rate as a table; that is
  // the entry's work.
  if (gTscFrequency == 0)
    gTscFrequency = CalibrateTsc();
  // The longest delay any caller asks for is a second: the product stays
  // far below 2^64 at any processor's rate. The division is by a constant.
  UINT64 Ticks = gTscFrequency * (UINT64)MicroSeconds / kMicroSecondsPerSecond;
  UINT64 Target = AsmReadTsc() + Ticks;
  // The first comparison comes without a PAUSE before it; a delay of 0
  // ends at the first read past the one that set the target.
  while (AsmReadTsc() <= Target)
    CpuPause();
  return MicroSeconds;
}
