// The integrated graphics controller's registers behind BAR0.
#include "emu/devices/Graphics.h"

#include "hw/GraphicsRegisters.h"
#include "hw/Pci.h"

namespace emu {

namespace {

struct Handshake {
  uint32_t Request;
  uint32_t Ack;
};
// BarWrite treats a write to any of these request registers as a handshake and mirrors it into the
// paired acknowledge register.
constexpr Handshake kHandshakes[] = {
    {GRAPHICS_WAKE_REQUEST, GRAPHICS_WAKE_ACK},
    {GRAPHICS_MEDIA_WAKE_REQUEST, GRAPHICS_MEDIA_WAKE_ACK},
    {GRAPHICS_RENDER_WAKE_REQUEST, GRAPHICS_RENDER_WAKE_ACK},
};

} // namespace

GraphicsFunction::GraphicsFunction(MmioBus &Mmio, uint16_t DeviceId, uint8_t RevisionId,
                                   const GraphicsConfig &C)
    : PciBarFunction(Mmio, PCI_VENDOR_INTEL, DeviceId, 0x030000, RevisionId), Config(C) {
  DefineMemoryBar(0, kGraphicsBarSize, true);
}

// Config and WithheldAcks keep their values.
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
  // Only aligned dword accesses to BAR0 are served; all others read 0.
  if (Bar != 0 || Width != 4 || (Offset & 3) != 0)
    return 0;
  uint32_t Register32 = (uint32_t)Offset;
  switch (Register32) {
  // The status and fuse registers always report Config's values; writes to them are stored but
  // never read back.
  case GRAPHICS_STATUS_138060:
    return Config.Status138060;
  case GRAPHICS_STATUS_320F4:
    return Config.Status320F4;
  case GRAPHICS_FUSES_9120:
    return Config.Fuses9120;
  case GRAPHICS_MAILBOX: {
    uint32_t V = Register(GRAPHICS_MAILBOX);
    // The read that brings the countdown to 0 clears busy and already sees it clear. With
    // MailboxBusyReads 2 the first read sees busy and the second sees it clear; with 0 no
    // countdown starts, so busy stays set.
    if (MailboxBusyLeft_ > 0 && --MailboxBusyLeft_ == 0)
      Regs_[GRAPHICS_MAILBOX] = V & ~GRAPHICS_MAILBOX_BUSY;
    return Register(GRAPHICS_MAILBOX);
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
  // Every aligned write is logged with BAR0's current base, before it is handled.
  Writes_.push_back({Register32, V, DecodedAt(0)});
  for (const Handshake &H : kHandshakes) {
    if (H.Request != Register32)
      continue;
    // The upper 16 bits select which low bits change. Writing 0x10001 gives mask 1, so bit 0
    // becomes 1. The merged value is stored and the raw value is not.
    uint32_t Mask = V >> GRAPHICS_WAKE_WRITE_MASK_SHIFT;
    uint32_t Request = (Register(H.Request) & ~Mask) | (V & Mask & 0xFFFF);
    Regs_[H.Request] = Request;
    if (WithheldAcks.count(H.Request) == 0)
      Regs_[H.Ack] = (Register(H.Ack) & ~GRAPHICS_WAKE_ACKED) | (Request & GRAPHICS_WAKE_ACKED);
    return;
  }
  if (Register32 == GRAPHICS_MAILBOX && (V & GRAPHICS_MAILBOX_BUSY) != 0)
    MailboxBusyLeft_ = Config.MailboxBusyReads;
  Regs_[Register32] = V;
}

} // namespace emu
