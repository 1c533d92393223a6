// Failed assertions: the hook when a module has installed one, otherwise an
// invalid-opcode exception at the point of failure.
#include "lib/support/Debug.h"

// Constant-initialised: an assertion can fail before any start-up code ran.
DEBUG_ASSERT_HOOK gDebugAssertHook = nullptr;

void DebugAssert(const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description) {
  DEBUG_ASSERT_HOOK Hook = gDebugAssertHook;
  if (Hook != nullptr) {
    Hook(FileName, LineNumber, Description);
    return;
  }
  __builtin_trap();
}
