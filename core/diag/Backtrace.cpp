// The frame-pointer backtrace of the saved context, with the module of
// each return address. Not built yet: the backtrace service prints its two
// rules and nothing between them.
#include "core/diag/DebugStub.h"

void PrintBacktrace(DEBUG_STUB_STATE *State) {
  (void)State;
}
