// A module that panics the way a driver does: a panic message through the
// debug services, then a breakpoint, two calls deep, so that the handler's
// backtrace runs through the image's own frames.
#include "lib/debugsvc/PanicMessage.h"
#include "uefi/UefiServices.h"

namespace {

__attribute__((noinline, disable_tail_calls)) void Panic(UINT32 Code) {
  SetPanicMessage(DEBUG_PANIC_KIND_DRIVER, "probe panic %d", Code);
  __builtin_debugtrap();
}

__attribute__((noinline, disable_tail_calls)) void Outer(UINT32 Code) {
  Panic(Code + 1);
}

} // namespace

// The module entry: panics with the message "probe panic 42"; returns
// EFI_SUCCESS once the debugger lets it go on.
__attribute__((disable_tail_calls)) EFI_STATUS EFIAPI
PanicProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  Outer(41);
  return EFI_SUCCESS;
}
