// The PCH's GPIO community as the platform driver meets it: pad group 8's
// registers in sideband ports 0x6A (H PCH) and 0x6C (LP PCH), reached
// through the chipset's sideband window, and the P2SB bridge (PCI 0:1F.1)
// whose sideband messages alone change the group's lock registers.
//
// The locks are enforced: while CfgLock bit n is set a window write to
// pad n's configuration changes only its output state (DW0 bit 0), and not
// that while CfgLockTx bit n is set; window writes to the lock registers
// change nothing. Every window access and every message is logged, and the
// power pad's level (pad 13 of port 0x6A) is kept with its times.
//
//   emu::GpioCommunity &Gpio = *emu::InstalledPlatformDevices().Gpio;
//   Gpio.SetRegister(GPIO_GROUP8_PORT_H, 0x90, 0x2000); // pad 13's configuration locked
//   ... run the driver ...
//   EXPECT_EQ(Gpio.Messages().size(), 2u);
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emu/machine/Bus.h"
#include "emu/machine/PciConfig.h"
#include "hw/GpioRegisters.h"

namespace emu {

class Machine;
class ChipsetModel;

struct GpioCommunityConfig {
  // Pad 13's DW0 and DW1 at power-on (a GPIO output driven low, its
  // receive path off, reset by the platform reset).
  uint32_t PowerPadDw0 = 0x44000200;
  uint32_t PowerPadDw1 = 0x00003C00;
  // Group 8's locks at power-on (bit 13: the power pad's).
  uint32_t CfgLock = 0x00002000;
  uint32_t CfgLockTx = 0x00002000;
  // The pad's ownership field (bits 20-21 of PadOwn + 4); 0: the host's.
  uint8_t PowerPadOwner = 0;
  bool P2sbHidden = false;    // 0:1F.1 reads all ones
  uint8_t P2sbResult = 0;     // status bits 1-2 after each message
  uint32_t P2sbBusyReads = 3; // status reads before busy clears
  bool P2sbStuckBusy = false; // busy never clears
};

class GpioCommunity {
public:
  GpioCommunity(Machine &M, ChipsetModel &Pch, const GpioCommunityConfig &C);
  ~GpioCommunity();
  GpioCommunity(const GpioCommunity &) = delete;
  GpioCommunity &operator=(const GpioCommunity &) = delete;

  // Claims ports 0x6A and 0x6C of the sideband window and places the P2SB.
  void Install();

  GpioCommunityConfig &Config() { return Config_; }

  // Host-side access to a register of port 0x6A or 0x6C (0 when undefined).
  uint32_t Register(uint8_t Port, uint16_t Offset) const;
  void SetRegister(uint8_t Port, uint16_t Offset, uint32_t Value);
  // Pad n's DW of port 0x6A.
  uint32_t PadDword(uint8_t Pad, uint8_t Dword) const;

  struct WindowAccess {
    bool Write;
    uint8_t Port;
    uint16_t Offset;
    uint8_t Width;
    uint32_t Value;
  };
  struct Message {
    uint32_t Address; // port << 24 | register
    uint32_t Extended;
    uint16_t Status; // as started
    uint16_t Routing;
    uint32_t Data;
    size_t AfterAccesses; // window accesses made before it
  };
  // Level changes of the power pad: driven (an output) and its output state.
  struct PadLevel {
    uint64_t TimePs;
    bool Output;
    bool High;
  };
  const std::vector<WindowAccess> &Accesses() const { return Accesses_; }
  const std::vector<Message> &Messages() const { return Messages_; }
  const std::vector<PadLevel> &PowerPadLevels() const { return Levels_; }
  const std::vector<std::string> &Faults() const { return Faults_; }
  void ClearLogs();

  // Whether the pad powers the devices now (an output driven high).
  bool PowerPadHigh() const;
  // Told of every change of the power pad's level.
  std::function<void(bool High)> OnPowerPad;

private:
  struct Window;
  class P2sbFunction;

  void WindowWrite(uint8_t Port, uint16_t Offset, uint8_t Width, uint32_t Value);
  void RunMessage();
  void NoteLevel();
  uint32_t Key(uint8_t Port, uint16_t Offset) const { return (uint32_t)Port << 16 | Offset; }
  void PowerOn();

  Machine &M_;
  ChipsetModel &Pch_;
  GpioCommunityConfig Config_;
  std::unique_ptr<Window> Window_;
  std::unique_ptr<P2sbFunction> P2sb_;
  std::map<uint32_t, uint32_t> Regs_; // by port << 16 | dword offset
  std::vector<WindowAccess> Accesses_;
  std::vector<Message> Messages_;
  std::vector<PadLevel> Levels_;
  std::vector<std::string> Faults_;
  uint32_t BusyLeft_ = 0;
};

} // namespace emu
