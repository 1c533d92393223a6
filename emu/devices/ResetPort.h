// The chipset's reset control register at port 0xCF9 (RST_CNT). Writing
// RST_CPU carries the reset out: the run ends as a cold reset when FULL_RST
// is set, else as a warm one; a reset the chipset has armed as global
// (the PMC's CF9GR) ends it as a cold reset whose code has
// kResetCodeGlobal set and whose message says "global". Other writes only
// set up the next reset. A board may swallow resets: they are recorded and
// the run goes on, as when a reset does not take effect.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "emu/machine/Bus.h"
#include "hw/PchRegisters.h"

namespace emu {

class Machine;

constexpr uint16_t kResetControlPort = PCH_RESET_CONTROL_PORT;
constexpr uint8_t kRstCntSysRst = 1u << 1;  // system reset (with RST_CPU)
constexpr uint8_t kRstCntRstCpu = 1u << 2;  // the write that resets
constexpr uint8_t kRstCntFullRst = 1u << 3; // power-cycle: a cold reset
// In the run's code of a global reset, beside the register's value.
constexpr int kResetCodeGlobal = 0x100;

// A reset the port was asked for.
struct ResetRequest {
  uint8_t Value; // RST_CNT as written
  bool Global;
  uint64_t TimePs;
};

class ResetControlPort : public PortDevice {
public:
  explicit ResetControlPort(Machine &M) : M_(M) {}

  void Install(PortBus &Ports) { Ports.Map(kResetControlPort, kResetControlPort, this); }

  uint32_t IoRead(uint16_t Port, uint8_t Width) override;
  void IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) override;

  uint8_t Value() const { return Value_; }
  // The values written, oldest first (the first kWriteLogSize).
  const std::vector<uint8_t> &Writes() const { return Writes_; }
  static constexpr size_t kWriteLogSize = 256;

  // Set by the chipset: whether the next reset is global.
  std::function<bool()> GlobalResetArmed;
  // Resets are recorded in Requests() and do not end the run.
  bool Swallow = false;
  // Every reset requested (RST_CPU written), oldest first.
  const std::vector<ResetRequest> &Requests() const { return Requests_; }

private:
  Machine &M_;
  uint8_t Value_ = 0;
  std::vector<ResetRequest> Requests_;
  std::vector<uint8_t> Writes_;
};

} // namespace emu
