// Stand-in tests drive the protocol members directly on a machine with the
// board's devices, on the virtual clock. Each test runs in its own process
// and powers the board on once.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>

#include "emu/board/BoardDevices.h"
#include "emu/machine/Machine.h"
#include "emu/standins/StandIns.h"
#include "lib/hal/Hal.h"

namespace emu::standins::test {

inline BoardDevices &PowerOn(const Board &B = Board{}) {
  Machine &M = Machine::Create(B.TscHz);
  HalSetMachineTable(M.HalTable());
  return InstallBoardDevices(M, B);
}

inline uint64_t NowPs() {
  return Machine::Current().Time().NowPs();
}

// Runs Body as a firmware run; a body that returns ends as a halt.
template <class F> RunResult RunFirmware(F Body) {
  return Machine::Current().EnterRun(Body, RunResult{Outcome::Halt, 0, "returned"});
}

} // namespace emu::standins::test
