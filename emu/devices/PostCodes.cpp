// POST-code latch: last value, history, and a trace line per code.
#include "emu/devices/PostCodes.h"

#include "emu/devices/DeviceSupport.h"
#include "emu/machine/Machine.h"

namespace emu {

namespace {} // namespace

// Reads give back the latch, as the chipset's port-80 shadow does.
uint32_t PostCodeLatch::IoRead(uint16_t Port, uint8_t Width) {
  (void)Port;
  return Last_ & WidthMask(Width);
}

void PostCodeLatch::IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) {
  (void)Port;
  Last_ = Value & WidthMask(Width);
  History_.push_back(PostCode{Last_, Width, M_.Time().NowPs()});
  if (M_.Tracing())
    M_.TraceLine("POST code %#x", Last_);
}

} // namespace emu
