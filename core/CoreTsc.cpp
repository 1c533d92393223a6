// Start-up step STARTUP_STEP_TSC: the core measures (or takes over) the TSC rate first and
// publishes it for the drivers. lib/timer itself prints nothing, since the
// drivers it is linked into print nothing; the core hands it a log.
#include "core/CoreTsc.h"

#include "lib/debugsvc/DebugPrint.h"
#include "lib/timer/TscTimer.h"

namespace {

void LogCalibrationFallback(const CHAR8 *Reason, UINT64 Rate) {
  DebugPrint(DEBUG_ERROR, "TSC calibration failed (%a): using %lu ticks per second\n", Reason,
             Rate);
}

} // namespace

void SetUpCoreTscFrequencyTable(void) {
  gTscCalibrationLog = LogCalibrationFallback;
  SetUpTscFrequencyTable();
}
