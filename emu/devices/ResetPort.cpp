// Reset control register: stores the reset type, resets on RST_CPU.
#include "emu/devices/ResetPort.h"

#include <string>

#include "emu/machine/Machine.h"

namespace emu {

// The register is one byte: the bytes of a wider access above it belong to
// ports nobody decodes.
uint32_t ResetControlPort::IoRead(uint16_t Port, uint8_t Width) {
  (void)Port;
  uint32_t Upper = Width == 1 ? 0 : Width == 2 ? 0xFF00u : 0xFFFFFF00u;
  return Upper | Value_;
}

void ResetControlPort::IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) {
  (void)Port, (void)Width;
  Value_ = (uint8_t)Value;
  if (Writes_.size() < kWriteLogSize)
    Writes_.push_back(Value_);
  if (M_.Tracing())
    M_.TraceLine("reset control %#x", Value_);
  if ((Value_ & kRstCntRstCpu) == 0)
    return;
  bool Global = GlobalResetArmed && GlobalResetArmed();
  Requests_.push_back({Value_, Global, M_.Time().NowPs()});
  if (Swallow)
    return;
  // Static messages: EndRun leaves this frame without unwinding it.
  static const char kGlobal[] = "reset through port 0xCF9: global";
  static const char kCold[] = "reset through port 0xCF9: cold";
  static const char kWarm[] = "reset through port 0xCF9: warm";
  // A global reset power-cycles the whole platform: a cold reset.
  if (Global)
    M_.EndRun(Outcome::ResetCold, Value_ | kResetCodeGlobal, kGlobal);
  if (Value_ & kRstCntFullRst)
    M_.EndRun(Outcome::ResetCold, Value_, kCold);
  M_.EndRun(Outcome::ResetWarm, Value_, kWarm);
}

} // namespace emu
