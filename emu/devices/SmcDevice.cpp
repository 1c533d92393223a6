// The SMC's mailbox and legacy ports in front of the board's key store.
#include "emu/devices/SmcDevice.h"

#include <algorithm>

#include "SmcKey.h"
#include "emu/devices/Flash.h"
#include "emu/machine/Machine.h"

namespace emu {

SmcDevice::SmcDevice(Machine &M, SmcKeyStore &Keys, const FlashRom &Flash)
    : M_(M), Keys_(Keys), Flash_(Flash) {}

SmcDevice::~SmcDevice() {
  if (Pending_)
    M_.Events().Cancel(*Pending_);
}

void SmcDevice::Install(MmioBus &Mmio, PortBus &Ports) {
  Mmio.Map(SMC_MAILBOX_BASE_ALTERNATE, kSmcMailboxWindow, this);
  Mmio.Map(SMC_MAILBOX_BASE_DEFAULT, kSmcMailboxWindow, this);
  Ports.Map(SMC_PORT_DATA, SMC_PORT_DATA, this);
  Ports.Map(SMC_PORT_COMMAND, SMC_PORT_COMMAND, this);
}

// ---- Mailbox -------------------------------------------------------------------

// Only the window the flash selects holds the mailbox; the other reads
// all ones, like any address where nothing answers.
bool SmcDevice::MailboxAt(uint64_t Address, uint64_t *Offset) const {
  uint64_t Base = Flash_.SmcMailboxBase();
  if (Faults_.NoMailbox || Address < Base || Address - Base >= kSmcMailboxWindow)
    return false;
  *Offset = Address - Base;
  return true;
}

uint64_t SmcDevice::MmioRead(uint64_t Address, uint8_t Width) {
  uint64_t Value = 0;
  for (unsigned I = 0; I < Width; ++I) {
    uint64_t Offset;
    uint8_t Byte = MailboxAt(Address + I, &Offset) ? MailboxRead(Offset) : 0xFF;
    Value |= (uint64_t)Byte << (8 * I);
  }
  return Value;
}

void SmcDevice::MmioWrite(uint64_t Address, uint8_t Width, uint64_t Value) {
  for (unsigned I = 0; I < Width; ++I) {
    uint64_t Offset;
    if (MailboxAt(Address + I, &Offset))
      MailboxWrite(Offset, (uint8_t)(Value >> (8 * I)));
  }
}

uint8_t SmcDevice::MailboxRead(uint64_t Offset) {
  if (Offset < SMC_MAILBOX_DATA + SMC_KEY_VALUE_MAX)
    return Data_[Offset - SMC_MAILBOX_DATA];
  if (Offset >= SMC_MAILBOX_KEY && Offset < SMC_MAILBOX_KEY + 4)
    return Key_[Offset - SMC_MAILBOX_KEY];
  switch (Offset) {
  case SMC_MAILBOX_LENGTH:
    return Length_;
  case SMC_MAILBOX_RESERVED:
    return Reserved7E_;
  case SMC_MAILBOX_COMMAND:
    // Reading the result hands the mailbox back.
    if (State_ == MailboxState::Done && !Faults_.StuckStatus)
      State_ = MailboxState::Idle;
    return Result_;
  case SMC_MAILBOX_STATUS:
    if (Faults_.StuckStatus)
      return *Faults_.StuckStatus;
    return State_ == MailboxState::Idle   ? SMC_STATUS_IDLE
           : State_ == MailboxState::Busy ? SMC_STATUS_BUSY
                                          : SMC_STATUS_DONE;
  default:
    return 0;
  }
}

void SmcDevice::MailboxWrite(uint64_t Offset, uint8_t Value) {
  if (Offset < SMC_MAILBOX_DATA + SMC_KEY_VALUE_MAX) {
    Data_[Offset - SMC_MAILBOX_DATA] = Value;
  } else if (Offset >= SMC_MAILBOX_KEY && Offset < SMC_MAILBOX_KEY + 4) {
    Key_[Offset - SMC_MAILBOX_KEY] = Value;
  } else if (Offset == SMC_MAILBOX_LENGTH) {
    Length_ = Value;
  } else if (Offset == SMC_MAILBOX_RESERVED) {
    Reserved7E_ = Value;
  } else if (Offset == SMC_MAILBOX_COMMAND) {
    StartCommand(Value);
  } else if (M_.Tracing()) {
    M_.TraceLine("SMC mailbox: write %#x to offset %#llx dropped", Value,
                 (unsigned long long)Offset);
  }
}

uint32_t SmcDevice::MailboxKey() const {
  return (uint32_t)Key_[0] << 24 | (uint32_t)Key_[1] << 16 | (uint32_t)Key_[2] << 8 | Key_[3];
}

void SmcDevice::StartCommand(uint8_t Command) {
  ++MailboxCommands_;
  // A stuck mailbox takes nothing, not even an abort.
  if (Faults_.StuckStatus)
    return;
  if (Command == SMC_COMMAND_ABORT) {
    if (Pending_) {
      M_.Events().Cancel(*Pending_);
      Pending_.reset();
    }
    Result_ = kSmcSuccess;
    State_ = MailboxState::Done;
    return;
  }
  // A command while one runs or waits for its result to be read is lost.
  if (State_ != MailboxState::Idle)
    return;
  Command_ = Command;
  State_ = MailboxState::Busy;
  if (CommandDelayPs_ == 0) {
    CompleteCommand();
    return;
  }
  Pending_ = M_.Events().ScheduleAt(M_.Time().NowPs() + CommandDelayPs_, [this] {
    Pending_.reset();
    CompleteCommand();
  });
}

void SmcDevice::CompleteCommand() {
  uint32_t Key = MailboxKey();
  switch (Command_) {
  case SMC_COMMAND_READ: {
    std::vector<uint8_t> Value;
    Result_ = Keys_.Read(Key, &Value);
    if (Result_ == kSmcSuccess) {
      std::copy(Value.begin(), Value.end(), Data_);
      Length_ = (uint8_t)Value.size();
    }
    break;
  }
  case SMC_COMMAND_WRITE:
    // The length register says how many data bytes the value has.
    Result_ = Length_ == 0 || Length_ > SMC_KEY_VALUE_MAX ? kSmcBadArgument
                                                          : Keys_.Write(Key, Data_, Length_);
    break;
  case SMC_COMMAND_INFO: {
    SmcKeyValue Info;
    Result_ = Keys_.Info(Key, &Info);
    if (Result_ == kSmcSuccess) {
      for (int I = 0; I < 4; ++I)
        Data_[SMC_INFO_TYPE + I] = (uint8_t)(Info.Type >> (24 - 8 * I));
      Data_[SMC_INFO_TYPE + 4] = 0; // the byte between the type and the length
      Data_[SMC_INFO_LENGTH] = (uint8_t)Info.Value.size();
      Data_[SMC_INFO_ATTRIBUTE] = Info.Attribute;
    }
    break;
  }
  default:
    Result_ = kSmcBadArgument;
    break;
  }
  State_ = MailboxState::Done;
}

// ---- Legacy ports ------------------------------------------------------------------

// Time-driven changes: the busy tail after a command, and the end of a
// command held for an unknown key.
void SmcDevice::LegacyRefresh() {
  if (Legacy_ == LegacyState::Stalled && M_.Time().NowPs() >= LegacyStallUntilPs_)
    Legacy_ = LegacyState::Idle;
}

uint8_t SmcDevice::LegacyStatus() {
  LegacyRefresh();
  uint8_t Status = 0;
  bool Busy = Legacy_ != LegacyState::Idle || M_.Time().NowPs() < LegacyBusyUntilPs_;
  if (Busy)
    Status |= SMC_PORT_BUSY;
  if (Legacy_ == LegacyState::Stalled)
    Status |= SMC_PORT_INPUT_FULL;
  if ((Legacy_ == LegacyState::ReadOut || Legacy_ == LegacyState::InfoOut) &&
      LegacyOutPos_ < LegacyOut_.size())
    Status |= SMC_PORT_DATA_READY;
  return Status;
}

void SmcDevice::LegacyFinish() {
  Legacy_ = LegacyState::Idle;
  LegacyOut_.clear();
  LegacyIn_.clear();
  LegacyBusyUntilPs_ = M_.Time().NowPs() + kSmcLegacyBusyTailPs;
}

uint8_t SmcDevice::LegacyReadData() {
  LegacyRefresh();
  if ((Legacy_ != LegacyState::ReadOut && Legacy_ != LegacyState::InfoOut) ||
      LegacyOutPos_ >= LegacyOut_.size())
    return 0;
  uint8_t Byte = LegacyOut_[LegacyOutPos_++];
  if (LegacyOutPos_ == LegacyOut_.size())
    LegacyFinish();
  return Byte;
}

void SmcDevice::LegacyCommand(uint8_t Value) {
  ++LegacyCommands_;
  LegacyRefresh();
  // The input buffer is full while a command is held: the byte is lost.
  if (Legacy_ == LegacyState::Stalled)
    return;
  LegacyCommand_ = Value;
  LegacyKey_ = 0;
  LegacyKeyBytes_ = 0;
  LegacyOut_.clear();
  LegacyOutPos_ = 0;
  LegacyIn_.clear();
  Legacy_ = LegacyState::Key;
}

void SmcDevice::LegacyKeyComplete() {
  // A failing key answers like a key the SMC does not have: the legacy
  // interface has no result code to carry anything else.
  SmcKeyValue Info;
  bool Known = (LegacyCommand_ == SMC_COMMAND_READ || LegacyCommand_ == SMC_COMMAND_WRITE ||
                LegacyCommand_ == SMC_COMMAND_INFO) &&
               Keys_.Info(LegacyKey_, &Info) == kSmcSuccess;
  if (!Known) {
    Legacy_ = LegacyState::Stalled;
    LegacyStallUntilPs_ = M_.Time().NowPs() + kSmcLegacyStallPs;
    return;
  }
  if (LegacyCommand_ == SMC_COMMAND_INFO) {
    LegacyOut_ = {(uint8_t)Info.Value.size()};
    for (int I = 0; I < 4; ++I)
      LegacyOut_.push_back((uint8_t)(Info.Type >> (24 - 8 * I)));
    LegacyOut_.push_back(Info.Attribute);
    LegacyOutPos_ = 0;
    Legacy_ = LegacyState::InfoOut;
    return;
  }
  Legacy_ = LegacyState::Length;
}

void SmcDevice::LegacyWriteData(uint8_t Value) {
  LegacyRefresh();
  switch (Legacy_) {
  case LegacyState::Key:
    LegacyKey_ = LegacyKey_ << 8 | Value;
    if (++LegacyKeyBytes_ == 4)
      LegacyKeyComplete();
    return;
  case LegacyState::Length:
    if (LegacyCommand_ == SMC_COMMAND_READ) {
      // The SMC sends as many bytes as asked for: the value, cut or
      // padded with zeros.
      std::vector<uint8_t> Bytes;
      Keys_.Read(LegacyKey_, &Bytes);
      Bytes.resize(Value, 0);
      LegacyOut_ = std::move(Bytes);
      LegacyOutPos_ = 0;
      Legacy_ = LegacyState::ReadOut;
      if (Value == 0)
        LegacyFinish();
    } else {
      LegacyInExpected_ = Value;
      Legacy_ = LegacyState::WriteIn;
      if (Value == 0)
        LegacyFinish();
    }
    return;
  case LegacyState::WriteIn:
    LegacyIn_.push_back(Value);
    if (LegacyIn_.size() == LegacyInExpected_) {
      // A length that is not the key's is refused by the store; the legacy
      // caller cannot learn of it.
      Keys_.Write(LegacyKey_, LegacyIn_.data(), LegacyIn_.size());
      LegacyFinish();
    }
    return;
  default:
    if (M_.Tracing())
      M_.TraceLine("SMC legacy: data byte %#x while nothing takes it", Value);
    return;
  }
}

uint32_t SmcDevice::IoRead(uint16_t Port, uint8_t Width) {
  if (Faults_.SilentLegacy)
    return WidthMask(Width);
  uint32_t Byte = Port == SMC_PORT_COMMAND ? LegacyStatus() : LegacyReadData();
  // Each port is one byte wide: the rest of a wider read finds nothing.
  return Byte | (WidthMask(Width) & ~0xFFu);
}

void SmcDevice::IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) {
  (void)Width;
  if (Faults_.SilentLegacy)
    return;
  if (Port == SMC_PORT_COMMAND)
    LegacyCommand((uint8_t)Value);
  else
    LegacyWriteData((uint8_t)Value);
}

// ---- The board's keys ----------------------------------------------------------------

void DefineDefaultSmcKeys(SmcKeyStore &Keys) {
  const uint32_t Ui8 = SmcKeyName("ui8 "), Ui16 = SmcKeyName("ui16"), Flag = SmcKeyName("flag");
  Keys.Define(SmcKeyName("LDKN"), Ui8, {2}, false);
  Keys.Define(SmcKeyName("STDK"), Ui16, {0, 0}, false);
  Keys.Define(SmcKeyName("zDBG"), Ui8, {0});
  Keys.Define(SmcKeyName("SCIL"), Ui8, {0});
  Keys.Define(SmcKeyName("LGPB"), Flag, {0});
  Keys.Define(SmcKeyName("LGPD"), SmcKeyName("ch8*"),
              std::vector<uint8_t>(SMC_PANIC_CHUNK_SIZE, 0));
  Keys.Define(SmcKeyName("LGPE"), Flag, {0});
  Keys.Define(SmcKeyName("RMAC"), SmcKeyName("ch8*"), {0x00, 0x1D, 0x6A, 0x52, 0x4D, 0x43}, false);
  Keys.Define(SmcKeyName("LDWA"), SmcKeyName("ch8*"), {0x4C, 0x44, 0x57, 0x41, 0, 0, 0, 1});
  Keys.Define(SmcKeyName("MSSN"), Ui8, {0});
  // The platform's target-mode request: bit 0 set asks for it.
  Keys.Define(SmcKeyName("FAC0"), Ui8, {0});
  // What the platform reports as the OS starts: the sleep state it resumes
  // from, the processor's P-states and whether a discrete display is in.
  Keys.Define(SmcKeyName("OSSS"), SmcKeyName("ch8*"), std::vector<uint8_t>(32, 0));
  Keys.Define(SmcKeyName("MSTS"), Ui8, {0});
  Keys.Define(SmcKeyName("MSPC"), Ui8, {0});
  Keys.Define(SmcKeyName("HE0N"), Ui8, {0});
  Keys.Define(SmcKeyName("EFMU"), SmcKeyName("ch8*"), std::vector<uint8_t>(16, 0));
  Keys.Define(SmcKeyName("EFMV"), SmcKeyName("ch8*"), std::vector<uint8_t>(32, 0));
  Keys.Define(SmcKeyName("EFMS"), Ui8, {0});
  Keys.Define(SmcKeyName("EFBS"), Ui8, {0});
}

} // namespace emu
