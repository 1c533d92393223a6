// The module's panic message over the debug-service gate.
#include "lib/debugsvc/PanicMessage.h"

UINT64 EFIAPI SetPanicMessage(UINT32 Kind, const CHAR8 *Format, ...) {
  VA_LIST Args;
  VA_START(Args, Format);
  UINT64 Result = DebugServiceCall(DebugServiceSetPanicMessage, Kind, (UINT64)(UINTN)Format,
                                   (UINT64)(UINTN)&Args, 0, 0);
  VA_END(Args);
  return Result;
}
