// The integrated graphics controller (PCI 0:2.0) as the platform driver's
// power-management bring-up meets it: a 64-bit BAR0 of 16 MiB decoding
// where it is placed, sparse registers that read back what was written,
// the wake handshakes (a request register whose upper 16 bits mask the
// write of its lower 16, acknowledged in another register's bit 0), the
// mailbox's busy bit and the status registers the bring-up waits on. Every
// register write is logged; a knob withholds a handshake's acknowledge.
//
//   emu::GraphicsFunction &Gfx = *emu::InstalledPlatformDevices().Graphics;
//   Gfx.WithheldAcks.insert(GRAPHICS_MEDIA_WAKE_REQUEST); // never acknowledged
//   ... run the driver ...
//   EXPECT_EQ(Gfx.Writes()[0].Value, 0x10001u);
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "emu/devices/PciBarFunction.h"
#include "hw/GraphicsRegisters.h"

namespace emu {

struct GraphicsWrite {
  uint32_t Offset;
  uint32_t Value;
  uint64_t Base; // where BAR0 decoded at the write
  bool operator==(const GraphicsWrite &) const = default;
};

struct GraphicsConfig {
  uint32_t Status138060 = GRAPHICS_STATUS_138060_READY;
  uint32_t Status320F4 = GRAPHICS_STATUS_320F4_READY;
  uint32_t Fuses9120 = 0;        // bits 20 and 25 steer the 0xFDC write
  uint32_t MailboxBusyReads = 2; // reads of the mailbox before busy clears (0: never)
};

class GraphicsFunction : public PciBarFunction {
public:
  GraphicsFunction(MmioBus &Mmio, uint16_t DeviceId, uint8_t RevisionId,
                   const GraphicsConfig &C = {});

  uint64_t BarRead(int Bar, uint64_t Offset, uint8_t Width) override;
  void BarWrite(int Bar, uint64_t Offset, uint8_t Width, uint64_t Value) override;

  // A register's value now (0 when never written).
  uint32_t Register(uint32_t Offset) const;
  const std::vector<GraphicsWrite> &Writes() const { return Writes_; }
  void ClearWrites() { Writes_.clear(); }
  // Every register back to 0, the log empty, as at power-on.
  void PowerOnRegisters();

  GraphicsConfig Config;
  // Wake request registers (GRAPHICS_*WAKE_REQUEST) whose acknowledge never follows.
  std::set<uint32_t> WithheldAcks;

private:
  std::map<uint32_t, uint32_t> Regs_;
  std::vector<GraphicsWrite> Writes_;
  uint32_t MailboxBusyLeft_ = 0;
};

constexpr uint64_t kGraphicsBarSize = 16ULL << 20;

} // namespace emu
