// The system management controller as the firmware reaches it: a
// memory-mapped mailbox, and the legacy command and data ports. Both serve
// the board's SmcKeyStore; their registers, status bits and command codes
// are in hw/SmcRegisters.h.
//
// Mailbox: the status reads idle, busy while a command runs, done once it
// has completed, and idle again once the result byte is read; it reads
// SMC_STATUS_ABSENT where no mailbox answers. The mailbox answers only at
// the base the flash's selector byte names (looked at on every access, as
// the firmware does). A command completes after the board's command delay
// (0: at once).
//
// Legacy ports: a command byte, then the key's four bytes and a length;
// the value (or the info: length, type, attribute) comes back one byte at
// a time with data ready set. The SMC stays busy a short while after the
// last byte. For a key it does not know it takes no byte after the key:
// the input buffer stays full (and the SMC busy) until it gives the
// command up, long after any caller's wait.
//
//   emu::SmcDevice Smc(M, Keys, Flash);
//   Smc.Faults().StuckStatus = 0x50;     // the mailbox never comes back
//   Smc.Install(M.Mmio(), M.Ports());
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "emu/devices/SmcKeyStore.h"
#include "emu/machine/Bus.h"
#include "emu/machine/Clock.h"
#include "hw/SmcRegisters.h"

namespace emu {

class Machine;
class FlashRom;

// The range claimed at each of the two bases.
constexpr uint64_t kSmcMailboxWindow = 0x10000;

// How long the legacy SMC stays busy after a command's last byte, and how
// long it holds a command for a key it does not know before giving up:
// longer than a caller's wait of 1000 polls 100 microseconds apart, shorter
// than two, so that the caller's next call finds it idle again.
constexpr uint64_t kSmcLegacyBusyTailPs = 50 * kPsPerUs;
constexpr uint64_t kSmcLegacyStallPs = 150 * kPsPerMs;

struct SmcFaults {
  bool NoMailbox = false;             // the mailbox reads 0xFF and takes nothing
  std::optional<uint8_t> StuckStatus; // the status byte reads this and never changes
  bool SilentLegacy = false;          // nothing answers on the legacy ports
};

class SmcDevice : public MmioDevice, public PortDevice {
public:
  SmcDevice(Machine &M, SmcKeyStore &Keys, const FlashRom &Flash);
  ~SmcDevice() override;

  void Install(MmioBus &Mmio, PortBus &Ports);
  SmcFaults &Faults() { return Faults_; }
  void SetCommandDelay(uint64_t Ps) { CommandDelayPs_ = Ps; }
  SmcKeyStore &Keys() { return Keys_; }
  // Commands started on each path (a mailbox abort included), for tests.
  uint64_t MailboxCommands() const { return MailboxCommands_; }
  uint64_t LegacyCommands() const { return LegacyCommands_; }

  uint64_t MmioRead(uint64_t Address, uint8_t Width) override;
  void MmioWrite(uint64_t Address, uint8_t Width, uint64_t Value) override;
  uint32_t IoRead(uint16_t Port, uint8_t Width) override;
  void IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) override;

private:
  enum class MailboxState { Idle, Busy, Done };
  enum class LegacyState { Idle, Key, Length, ReadOut, WriteIn, InfoOut, Stalled };

  bool MailboxAt(uint64_t Address, uint64_t *Offset) const;
  uint8_t MailboxRead(uint64_t Offset);
  void MailboxWrite(uint64_t Offset, uint8_t Value);
  void StartCommand(uint8_t Command);
  void CompleteCommand();
  uint32_t MailboxKey() const;

  void LegacyRefresh();
  uint8_t LegacyStatus();
  uint8_t LegacyReadData();
  void LegacyWriteData(uint8_t Value);
  void LegacyCommand(uint8_t Value);
  void LegacyKeyComplete();
  void LegacyFinish();

  Machine &M_;
  SmcKeyStore &Keys_;
  const FlashRom &Flash_;
  SmcFaults Faults_;
  uint64_t CommandDelayPs_ = 0;
  uint64_t MailboxCommands_ = 0;
  uint64_t LegacyCommands_ = 0;

  // Mailbox.
  uint8_t Data_[SMC_KEY_VALUE_MAX] = {};
  uint8_t Key_[4] = {};
  uint8_t Length_ = 0;
  uint8_t Reserved7E_ = 0;
  uint8_t Command_ = 0;
  uint8_t Result_ = 0;
  MailboxState State_ = MailboxState::Idle;
  std::optional<uint64_t> Pending_; // the completion event of a delayed command

  // Legacy ports.
  LegacyState Legacy_ = LegacyState::Idle;
  uint8_t LegacyCommand_ = 0;
  uint32_t LegacyKey_ = 0;
  unsigned LegacyKeyBytes_ = 0;
  std::vector<uint8_t> LegacyOut_;
  size_t LegacyOutPos_ = 0;
  std::vector<uint8_t> LegacyIn_;
  size_t LegacyInExpected_ = 0;
  uint64_t LegacyBusyUntilPs_ = 0;
  uint64_t LegacyStallUntilPs_ = 0;
};

// The keys every board's SMC starts with: LDKN 2 (the mailbox works),
// STDK 0 (the debug console off), zDBG and SCIL, and the coprocessor's
// panic-log keys LGPB, LGPD and LGPE, the network controller's MAC
// address RMAC (6 bytes, read-only), the platform's target-mode request
// FAC0 (1 byte, none pending) and the coprocessor's boot-policy keys EFMU,
// EFMV, EFMS and EFBS. No MOJO: a terminal on COM1 may attach.
void DefineDefaultSmcKeys(SmcKeyStore &Keys);

} // namespace emu
