// The board for the timer library's tests: the machine with a chosen TSC
// rate and PM-timer start, its devices, and lib/hal pointed at it. Once
// per process (each test case runs in its own).
#pragma once
#include <cstdint>

#include "emu/board/BoardDevices.h"
#include "emu/machine/Machine.h"
#include "lib/hal/Hal.h"

namespace timertest {

inline emu::BoardDevices &PowerOn(uint64_t TscHz, uint32_t PmTimerStart = 0) {
  emu::Board B;
  B.TscHz = TscHz;
  B.PmTimerStart = PmTimerStart;
  emu::Machine &M = emu::Machine::Create(B.TscHz);
  emu::BoardDevices &Devices = emu::InstallBoardDevices(M, B);
  HalSetMachineTable(M.HalTable());
  return Devices;
}

// Within ±0.05% of Expected.
inline bool CloseTo(uint64_t Rate, uint64_t Expected) {
  uint64_t Error = Rate > Expected ? Rate - Expected : Expected - Rate;
  return Error * 2000 <= Expected;
}

} // namespace timertest
