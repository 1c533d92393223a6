// The wrapped handler and service of the interrupt-entry tests.
#include "core/diag/tests/EntryTestSupport.h"

namespace diagtest {
// Each wrapped dispatch appends its vector and a copy of the saved context here, in call order, so
// a test can check what was dispatched before any hook acted.
std::vector<Dispatched> gDispatched;
std::function<bool(EFI_SYSTEM_CONTEXT_X64 *, UINT64)> gOnException;
std::function<bool(EFI_SYSTEM_CONTEXT_X64 *, UINT64)> gOnService;
} // namespace diagtest

using namespace diagtest;

extern "C" {
// With -Wl,--wrap, calls to HandleException and DebugService reach the __wrap_ functions, and
// these __real_ names reach the originals.
void __real_HandleException(DIAG_RECORD *Record, UINT64 Vector);
UINT64 __real_DebugService(UINT64 Code, UINT64 Argument1, UINT64 Argument2, UINT64 Argument3);

void __wrap_HandleException(DIAG_RECORD *Record, UINT64 Vector) {
  EFI_SYSTEM_CONTEXT_X64 *Context = gDebugStubState.CurrentContext;
  gDispatched.push_back({Vector, *Context});
  if (gOnException && gOnException(Context, Vector))
    return;
  __real_HandleException(Record, Vector);
}

UINT64 __wrap_DebugService(UINT64 Code, UINT64 Argument1, UINT64 Argument2, UINT64 Argument3) {
  EFI_SYSTEM_CONTEXT_X64 *Context = gDebugStubState.CurrentContext;
  gDispatched.push_back({DEBUG_SERVICE_VECTOR, *Context});
  // When the hook returns true, the real service is skipped and the call returns whatever the hook
  // left in the live context's Rax.
  if (gOnService && gOnService(Context, Code))
    return Context->Rax;
  return __real_DebugService(Code, Argument1, Argument2, Argument3);
}
}
