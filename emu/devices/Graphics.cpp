// The integrated graphics controller's registers behind BAR0.
#include "emu/devices/Graphics.h"

namespace emu {

namespace {

struct Handshake {
  uint32_t Request;
  uint32_t Ack;
};
constexpr Handshake kHandshakes[] = {{0xA188, 0x130044}, {0xA270, 0xD88}, {0xA278, 0xD84}};
constexpr uint32_t kMailbox = 0x138124;
constexpr uint32_t kMailboxBusy = 0x80000000;

} // namespace

GraphicsFunction::GraphicsFunction(MmioBus &Mmio, uint16_t DeviceId, uint8_t RevisionId,
                                   const GraphicsConfig &C)
    : PciBarFunction(Mmio, 0x8086, DeviceId, 0x030000, RevisionId), Config(C) {
  DefineMemoryBar(0, kGraphicsBarSize, true);
}

void GraphicsFunction::PowerOnRegisters() {
  Regs_.clear();
  Writes_.clear();
  MailboxBusyLeft_ = 0;
}

uint32_t GraphicsFunction::Register(uint32_t Offset) const {
  auto It = Regs_.find(Offset);
  return It == Regs_.end() ? 0 : It->second;
}

uint64_t GraphicsFunction::BarRead(int Bar, uint64_t Offset, uint8_t Width) {
  if (Bar != 0 || Width != 4 || (Offset & 3) != 0)
    return 0;
  uint32_t Register32 = (uint32_t)Offset;
  switch (Register32) {
  case 0x138060:
    return Config.Status138060;
  case 0x320F4:
    return Config.Status320F4;
  case 0x9120:
    return Config.Fuses9120;
  case kMailbox: {
    uint32_t V = Register(kMailbox);
    if (MailboxBusyLeft_ > 0 && --MailboxBusyLeft_ == 0)
      Regs_[kMailbox] = V & ~kMailboxBusy;
    return Register(kMailbox);
  }
  default:
    return Register(Register32);
  }
}

void GraphicsFunction::BarWrite(int Bar, uint64_t Offset, uint8_t Width, uint64_t Value) {
  if (Bar != 0 || Width != 4 || (Offset & 3) != 0)
    return;
  uint32_t Register32 = (uint32_t)Offset;
  uint32_t V = (uint32_t)Value;
  Writes_.push_back({Register32, V, DecodedAt(0)});
  for (const Handshake &H : kHandshakes) {
    if (H.Request != Register32)
      continue;
    uint32_t Mask = V >> 16;
    uint32_t Request = (Register(H.Request) & ~Mask) | (V & Mask & 0xFFFF);
    Regs_[H.Request] = Request;
    if (WithheldAcks.count(H.Request) == 0)
      Regs_[H.Ack] = (Register(H.Ack) & ~1u) | (Request & 1);
    return;
  }
  if (Register32 == kMailbox && (V & kMailboxBusy) != 0)
    MailboxBusyLeft_ = Config.MailboxBusyReads;
  Regs_[Register32] = V;
}

} // namespace emu
