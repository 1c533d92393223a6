// LongJump's checks in C++, around the register restore in SetJump.S.
#include "lib/support/Debug.h"
#include "lib/support/SetJump.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FW_ASAN 1
extern "C" void __asan_handle_no_return(void);
#endif
#endif

extern "C" void EFIAPI LongJump(BASE_LIBRARY_JUMP_BUFFER *JumpBuffer, UINTN Value) {
  ASSERT(JumpBuffer != nullptr);
  ASSERT(Value != 0);
#if defined(FW_ASAN)
  // The frames skipped by the jump keep their poisoned red zones otherwise,
  // and later calls that reuse that stack would be reported as overflows.
  __asan_handle_no_return();
#endif
  InternalLongJump(JumpBuffer, Value);
}
