// The simulated machine: processor state, the virtual clock and its event
// scheduler, the port and MMIO buses, PCIe configuration space, and the
// table through which lib/hal reaches all of it. One machine per process.
//
//   emu::Machine &M = emu::Machine::Create(Board.TscHz);
//   M.Ports().Map(0x3F8, 0x3FF, &Com1);
//   HalSetMachineTable(M.HalTable());
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emu/machine/Clock.h"
#include "emu/machine/Cpu.h"
#include "emu/machine/Bus.h"
#include "emu/machine/Outcome.h"
#include "emu/machine/PciConfig.h"
#include "lib/hal/HalMachine.h"

namespace emu {

struct RunResult {
  Outcome Kind = Outcome::Halt;
  int Code = 0;        // outcome-specific detail (BDS status, reset type)
  std::string Message; // the one line printed when the run ends
};

// A status code as the firmware reported it.
struct StatusCodeRecord {
  uint32_t Type;
  uint32_t Value;
  uint32_t Instance;
  uint64_t TimePs;
  std::vector<uint8_t> Data;
};

// A write of the firmware to a port or to memory-mapped I/O (PCIe
// configuration space included), or a write-back of the caches (WBINVD).
struct BusWrite {
  enum Kind : uint8_t { Port, Mmio, CacheFlush };
  Kind What;
  uint8_t Width;
  uint64_t Address;
  uint64_t Value;
  uint64_t TimePs;
};

// Costs of operations in virtual time. Chosen near what an 8th-9th
// generation desktop platform takes; only their order of magnitude matters.
struct AccessCosts {
  uint64_t PortIoPs = 250'000; // a port read of the chipset's I/O space
  uint64_t MmioPs = 150'000;
  uint64_t MsrPs = 100'000;
  uint64_t CpuidPs = 100'000;
  uint64_t TscReadPs = 20'000;
  uint64_t PausePs = 40'000;
  uint64_t OtherPs = 10'000;
};

class Machine {
public:
  // Creates the process's machine (replacing none: a second call aborts).
  static Machine &Create(uint64_t TscHz = 3'600'000'000ULL);
  // The process's machine; aborts when none was created.
  static Machine &Current();
  static bool Exists();

  Clock &Time() { return Clock_; }
  Scheduler &Events() { return Scheduler_; }
  CpuState &Cpu() { return Cpu_; }
  PortBus &Ports() { return Ports_; }
  MmioBus &Mmio() { return Mmio_; }
  PciConfigSpace &Pci() { return Pci_; }
  AccessCosts &Costs() { return Costs_; }

  // The table handed to lib/hal.
  const HAL_MACHINE_TABLE *HalTable() const;

  // Advances the clock by Ps, runs device events that fell due, and, when
  // the interrupt flag is set, delivers pending interrupts: the safe point
  // at which a periodic tick may interrupt firmware code.
  void Tick(uint64_t Ps);
  // Runs due events and delivers pending interrupts without advancing time.
  void SafePoint();
  // HLT: jumps the clock to the next event, then delivers. With nothing
  // scheduled (or interrupts off and nothing pending) the run ends as a halt.
  void Halt();

  // Interrupt sources: a device asserts its source; at a safe point with
  // the interrupt flag set the machine clears the flag, calls the handler
  // and restores the flag, as an interrupt gate would.
  int AddInterruptSource(std::string Name, std::function<void()> Handler);
  void AssertInterrupt(int Source);
  bool InterruptPending() const;

  // Port watch: TRUE when CR4.DE is set and an enabled I/O breakpoint of
  // DR7 covers [Port, Port + Width). Returns the matching slots' DR6 bits.
  uint32_t IoWatchHits(uint16_t Port, uint8_t Width) const;

  // Status codes reported by the firmware, oldest first.
  std::vector<StatusCodeRecord> &StatusCodes() { return StatusCodes_; }

  // A limit on the run's virtual time (0: none): a run still going when the
  // clock reaches it ends with Outcome::TimeLimit. It ends a run that waits
  // for something nobody will bring (a debugger on a line with no peer).
  void SetTimeLimit(uint64_t Ps) { TimeLimitPs_ = Ps; }
  uint64_t TimeLimit() const { return TimeLimitPs_; }

  // The firmware's writes through lib/hal, in order, while logging is on
  // (off at power-on): tests that check an order of register writes.
  void SetWriteLogging(bool On) { LogWrites_ = On; }
  bool WriteLogging() const { return LogWrites_; }
  std::vector<BusWrite> &WriteLog() { return WriteLog_; }

  // Ends the run: returns to the innermost EnterRun frame when there is one
  // (the boot driver), else prints the outcome and exits the process.
  // The message is copied; callers pass static or still-live text, since
  // nothing on the abandoned frames is destroyed.
  [[noreturn]] void EndRun(Outcome Kind, int Code, const char *Message);
  // Runs Body; EndRun inside it returns here with the result. A body that
  // returns on its own yields Default.
  RunResult EnterRun(const std::function<void()> &Body, RunResult Default);

  // Stack switches inside the innermost run, announced to AddressSanitizer
  // (nothing happens in a plain build), so that its reports stay
  // trustworthy while firmware runs on the RAM stack. Whoever switches
  // calls LeaveHostStack right before it moves onto [Bottom, Bottom + Size),
  // ArriveOnRunStack first thing there, ReturnToHostStack right before it
  // moves back and BackOnHostStack first thing after. EndRun, which jumps
  // from the run's stack straight back to EnterRun, announces that jump.
  void LeaveHostStack(const void *Bottom, size_t Size);
  void ArriveOnRunStack();
  void ReturnToHostStack();
  void BackOnHostStack();

  // Diagnostic trace (`--trace`): unclaimed accesses and device events.
  bool Tracing() const { return Trace_; }
  void SetTracing(bool On) { Trace_ = On; }
  void TraceLine(const char *Fmt, ...) __attribute__((format(printf, 2, 3)));

  // Random numbers for RDRAND: deterministic per run unless reseeded.
  void SeedRandom(uint64_t Seed) { RandomState_ = Seed ? Seed : 1; }
  uint64_t NextRandom();

private:
  explicit Machine(uint64_t TscHz);
  void DeliverInterrupts();
  void CheckTimeLimit();

  Clock Clock_;
  Scheduler Scheduler_;
  CpuState Cpu_;
  PortBus Ports_;
  MmioBus Mmio_;
  PciConfigSpace Pci_;
  AccessCosts Costs_;
  struct Source {
    std::string Name;
    std::function<void()> Handler;
    bool Pending = false;
  };
  std::vector<Source> Sources_;
  // Sources_ with Pending set: every safe point asks, few ever are.
  size_t PendingSources_ = 0;
  std::vector<StatusCodeRecord> StatusCodes_;
  std::vector<BusWrite> WriteLog_;
  bool LogWrites_ = false;
  bool Trace_ = false;
  bool Delivering_ = false;
  uint64_t TimeLimitPs_ = 0;
  uint64_t RandomState_ = 0x9E3779B97F4A7C15ULL;
  struct RunFrame;
  RunFrame *Run_ = nullptr;
};

} // namespace emu
