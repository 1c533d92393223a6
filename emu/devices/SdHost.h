// The PCH's eMMC controller (PCI 0:1A.0): an SD host controller whose
// registers sit behind a 4 KiB BAR0 (include/hw/SdHostRegisters.h),
// with its card (EmmcCard.h) in the slot.
//
// A write to the command register starts the command; it completes a
// little later in virtual time, when the card's response arrives (command
// complete, or a time-out or CRC error), after which a read command's data
// waits in the buffer (buffer-read-ready once per block, read in dwords
// from the data port, then transfer complete) and a busy command holds
// DAT0 low for the card's busy time. Status bits are latched only where
// their status enable is set, and clear by writing 1. The internal clock
// becomes stable a little after it is enabled (or never, on a board that
// says so), the SD clock runs only with it, and a command sent without a
// running SD clock times out. Software resets of the command and data
// lines abort what they were doing and clear themselves. Accesses to
// registers the controller does not have, writes to read-only ones and
// misuse (a command while the command line is busy, a data-port read with
// no data) are recorded as faults.
//
//   SdHostController &Host = *Pch.Emmc();
//   ... the tuning runs ...
//   EXPECT_EQ(Host.UhsMode(), SD_HOST_UHS_HS400);
//   EXPECT_EQ(Host.SdClockHz(), 200000000u);
//   EXPECT_TRUE(Host.Faults().empty());
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "emu/devices/ChipsetBoard.h"
#include "emu/devices/EmmcCard.h"
#include "emu/devices/PciBarFunction.h"
#include "hw/SdHostRegisters.h"

namespace emu {

class Machine;

// Where the earlier phase left BAR0 (memory decode off); the PCI bus moves
// it. The platform's eMMC driver has the card running in HS200 at 200 MHz
// when it asks for the tuning: the controller starts so.
constexpr uint32_t kEmmcPowerOnBar = 0xFE040000;

class SdHostController : public PciBarFunction {
public:
  SdHostController(Machine &M, const SdHostConfig &C);

  uint64_t BarRead(int Bar, uint64_t Offset, uint8_t Width) override;
  void BarWrite(int Bar, uint64_t Offset, uint8_t Width, uint64_t Value) override;

  EmmcCard &Card() { return Card_; }
  const SdHostConfig &Config() const { return Config_; }

  // The controller as software left it.
  uint8_t UhsMode();
  // The SD clock's frequency, 0 while it does not run.
  uint64_t SdClockHz();
  uint16_t ClockControl();
  uint8_t ReceiveDelay(int Line) const; // 0 or 1
  uint8_t TransmitDelay() const;
  uint32_t VendorControl() const;
  // Line resets (command or data) since power-on.
  uint32_t LineResets() const { return LineResets_; }

  // The board's block driver asks whether a transfer gets through now.
  bool ReadPasses() const;
  bool WritePasses() const;

  const std::vector<std::string> &Faults() const { return Faults_; }

private:
  enum class Phase : uint8_t { Idle, Command, Data, Busy };

  // Brings the state up to the machine's time: the clock becoming stable,
  // a response arriving, a busy time ending, a reset finishing.
  void Update();
  void StartCommand();
  void FinishCommand();
  void Raise(uint16_t Normal);
  void RaiseError(uint16_t Errors);
  uint16_t Reg16(uint32_t Offset) const;
  void SetReg16(uint32_t Offset, uint16_t Value);
  uint32_t Reg32(uint32_t Offset) const;
  bool SdClockRunning() const;
  void ResetLines(uint8_t Which);
  uint8_t ReadByte(uint32_t Offset);
  void WriteByte(uint32_t Offset, uint8_t Value);
  void Fault(const std::string &What);
  uint64_t Now() const;

  Machine &M_;
  SdHostConfig Config_;
  EmmcCard Card_;
  std::array<uint8_t, 0x100> Regs_ = {}; // the standard registers, as stored
  uint32_t Vendor814_;
  uint8_t TxDll_ = 0;
  uint8_t RxDll_[2] = {};

  // The internal clock: stable from this time on (UINT64_MAX: never).
  uint64_t ClockStableAtPs_ = UINT64_MAX;
  // The command in flight and what followed it.
  Phase Phase_ = Phase::Idle;
  uint64_t DueAtPs_ = 0; // response, or end of busy
  EmmcCard::Reply Reply_;
  bool ClockWasRunning_ = false;
  std::vector<uint8_t> Data_; // the read data the host may still take
  size_t DataRead_ = 0;
  uint32_t BlockBytes_ = 0; // one block, as the block-size register says
  uint64_t ResetEndsAtPs_ = 0;
  uint32_t LineResets_ = 0;
  std::vector<std::string> Faults_;
};

} // namespace emu
