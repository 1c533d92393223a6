// Start-up step 8: the core measures (or takes over) the TSC rate first and
// publishes it for the drivers. lib/timer itself prints nothing, since the
// drivers it is linked into print nothing; the core hands it a log.
#include "core/CoreTsc.h"

#include "DebugService.h"
#include "lib/timer/TscTimer.h"

namespace {

UINTN EFIAPI LogPrint(const CHAR8 *Format, ...) {
  VA_LIST Args;
  VA_START(Args, Format);
  UINT64 Written =
      DebugServiceCall(DebugServicePrint, (UINT64)(UINTN)Format, (UINT64)(UINTN)&Args, 0, 0, 0);
  VA_END(Args);
  return (UINTN)Written;
}

void LogCalibrationFallback(const CHAR8 *Reason, UINT64 Rate) {
  LogPrint("TSC calibration failed (%s): using %llu ticks per second\n", Reason, Rate);
}

} // namespace

void SetUpCoreTscFrequencyTable(void) {
  gTscCalibrationLog = LogCalibrationFallback;
  SetUpTscFrequencyTable();
}
