// Hooks for the interrupt-entry tests: the link wraps HandleException and
// DebugService (-Wl,--wrap), so a test sees every dispatch with a copy of
// the saved context and may act on the live one, and by default passes on
// to the real handler or service.
#pragma once
#include <functional>
#include <vector>

#include "core/diag/DebugStub.h"

namespace diagtest {

struct Dispatched {
  UINT64 Vector;
  EFI_SYSTEM_CONTEXT_X64 Context; // as saved, before any action
};

extern std::vector<Dispatched> gDispatched;
// Runs on the live saved context. Returning TRUE skips the real handler.
extern std::function<bool(EFI_SYSTEM_CONTEXT_X64 *, UINT64)> gOnException;
extern std::function<bool(EFI_SYSTEM_CONTEXT_X64 *, UINT64)> gOnService;

} // namespace diagtest
