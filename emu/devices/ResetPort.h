// The chipset's reset control register at port 0xCF9 (RST_CNT). Writing
// RST_CPU carries the reset out: the run ends as a cold reset when FULL_RST
// is set, else as a warm one. Other writes only set up the next reset.
#pragma once
#include <cstdint>

#include "emu/machine/Bus.h"

namespace emu {

class Machine;

constexpr uint16_t kResetControlPort = 0xCF9;
constexpr uint8_t kRstCntSysRst = 1u << 1;  // system reset (with RST_CPU)
constexpr uint8_t kRstCntRstCpu = 1u << 2;  // the write that resets
constexpr uint8_t kRstCntFullRst = 1u << 3; // power-cycle: a cold reset

class ResetControlPort : public PortDevice {
public:
  explicit ResetControlPort(Machine &M) : M_(M) {}

  void Install(PortBus &Ports) { Ports.Map(kResetControlPort, kResetControlPort, this); }

  uint32_t IoRead(uint16_t Port, uint8_t Width) override;
  void IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) override;

  uint8_t Value() const { return Value_; }

private:
  Machine &M_;
  uint8_t Value_ = 0;
};

} // namespace emu
