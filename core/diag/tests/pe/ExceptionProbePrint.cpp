// Printing from a probe module through the debug-service gate: the
// variadic arguments travel as the caller's VA_LIST, in both builds.
#include "DebugService.h"
#include "core/diag/tests/pe/ExceptionProbe.h"

extern "C" UINTN EFIAPI ProbePrint(const CHAR8 *Format, ...) {
  VA_LIST Args;
  VA_START(Args, Format);
  UINT64 Written =
      DebugServiceCall(DebugServicePrint, (UINT64)(UINTN)Format, (UINT64)(UINTN)&Args, 0, 0, 0);
  VA_END(Args);
  return (UINTN)Written;
}

// The image's entry: where the probes are.
extern "C" const PROBE_TABLE *EFIAPI ProbeImageEntry(void) {
  return &ProbeTable;
}
