// The DebugLink transport on COM1: the remote debugger's attach and its
// packet framing. Not built yet: no debugger ever attaches.
#include "core/diag/DebugStub.h"

UINT64 AttachDebugger(UINT8 *Result, UINT32 Flags) {
  (void)Flags;
  if (Result != nullptr)
    *Result = 0;
  return 0;
}
