// Device tests drive the board the way firmware does: through the machine's
// lib/hal table, on the virtual clock. Each test runs in its own process,
// so each creates the process's machine once.
#pragma once
#include <cstdint>

#include "emu/board/BoardDevices.h"
#include "emu/machine/Machine.h"

namespace emu::test {

inline BoardDevices &PowerOn(const Board &B = Board{}) {
  Machine &M = Machine::Create(B.TscHz);
  return InstallBoardDevices(M, B);
}

inline const HAL_MACHINE_TABLE &Hal() {
  return *Machine::Current().HalTable();
}
inline uint32_t In(uint16_t Port, uint8_t Width = 1) {
  return Hal().IoRead(Port, Width);
}
inline void Out(uint16_t Port, uint32_t Value, uint8_t Width = 1) {
  Hal().IoWrite(Port, Width, Value);
}
inline uint64_t MmioIn(uint64_t Address, uint8_t Width) {
  return Hal().MmioRead(Address, Width);
}
inline void MmioOut(uint64_t Address, uint64_t Value, uint8_t Width) {
  Hal().MmioWrite(Address, Width, Value);
}

inline uint64_t NowPs() {
  return Machine::Current().Time().NowPs();
}
// Lets virtual time pass, as a stall would: due device events run.
inline void Wait(uint64_t Ps) {
  Machine::Current().Tick(Ps);
}
// Lets time pass so that the next port access happens at exactly AtPs
// (each port access first advances the clock by its cost).
inline void WaitForPortAccessAt(uint64_t AtPs) {
  uint64_t Cost = Machine::Current().Costs().PortIoPs;
  Machine::Current().Time().AdvanceTo(AtPs - Cost);
}

// Runs Body as a firmware run; the result says how it ended (Halt when it
// returned on its own).
template <class F> RunResult RunFirmware(F Body) {
  return Machine::Current().EnterRun(Body, RunResult{Outcome::Halt, 0, "returned"});
}

} // namespace emu::test
