// The POST-code latch at port 0x80: keeps the last code written (a byte,
// word or dword) and the history of every write, with its virtual time.
#pragma once
#include <cstdint>
#include <vector>

#include "emu/machine/Bus.h"

namespace emu {

class Machine;

constexpr uint16_t kPostCodePort = 0x80;

struct PostCode {
  uint32_t Value;
  uint8_t Width;
  uint64_t TimePs;
};

class PostCodeLatch : public PortDevice {
public:
  explicit PostCodeLatch(Machine &M) : M_(M) {}

  void Install(PortBus &Ports) { Ports.Map(kPostCodePort, kPostCodePort, this); }

  uint32_t IoRead(uint16_t Port, uint8_t Width) override;
  void IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) override;

  uint32_t Last() const { return Last_; }
  const std::vector<PostCode> &History() const { return History_; }

private:
  Machine &M_;
  uint32_t Last_ = 0;
  std::vector<PostCode> History_;
};

} // namespace emu
