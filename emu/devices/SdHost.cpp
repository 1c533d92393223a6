// The board's eMMC controller.
#include "emu/devices/SdHost.h"

#include <algorithm>
#include <cstdio>

#include "emu/devices/DeviceSupport.h"
#include "emu/machine/Machine.h"

namespace emu {

namespace {

constexpr uint16_t kDeviceId = 0x9DC4;
constexpr uint32_t kClassSdHost = 0x080501; // SD host controller, standard with DMA
// This is the fixed delay between StartCommand and the Update that calls FinishCommand.
constexpr uint64_t kCommandPs = 10'000'000; // command to response: 10 us
constexpr uint64_t kResetPs = 2'000'000;    // a line reset takes 2 us
// The lower half of the capabilities: a 200 MHz base clock, an 8-bit bus,
// high speed.
constexpr uint32_t kCapabilitiesLow = 200u << 8 | 1u << 18 | 1u << 21;
constexpr uint16_t kHostVersion = 0x0002; // version 3.00
// The card is inserted and its detect pin stable; the command line idles high.
constexpr uint32_t kPresentCard = 0x00070000u | 0x01000000u;
// The vendor register as the earlier phase leaves it: HS400 tuning on.
constexpr uint32_t kVendorControlAtPowerOn = SD_HOST_VENDOR_CONTROL_HS400_TUNING | 0x00000007u;

// The standard registers the controller decodes: [First, End).
struct Span {
  uint32_t First, End;
};
// These are decoded bytes 0x00–0x47 and 0xFC–0xFF. Accesses outside them are recorded as faults.
constexpr Span kStandard[] = {{0x00, 0x48}, {0xFC, 0x100}};
// A write touching any byte in these spans is refused as a whole.
constexpr Span kReadOnly[] = {{SD_HOST_RESPONSE, SD_HOST_RESPONSE + 16},
                              {SD_HOST_PRESENT_STATE, SD_HOST_PRESENT_STATE + 4},
                              {SD_HOST_CAPABILITIES, SD_HOST_CAPABILITIES_HIGH + 4},
                              {0xFC, 0x100}};
// These registers live outside Regs_, in Vendor814_, TxDll_ and RxDll_, and are read and written
// byte by byte.
constexpr Span kVendor[] = {{SD_HOST_VENDOR_CONTROL, SD_HOST_VENDOR_CONTROL + 4},
                            {SD_HOST_TX_DATA_DLL, SD_HOST_TX_DATA_DLL + 1},
                            {SD_HOST_RX_STROBE_DLL_1, SD_HOST_RX_STROBE_DLL_2 + 1}};

// The access must fit entirely inside one span. A 4-byte access at 0x46 ends at 0x49 and fails
// even though it starts inside {0x00, 0x48}.
template <size_t N> bool Within(const Span (&Spans)[N], uint64_t Offset, uint8_t Width) {
  for (const Span &S : Spans)
    if (Offset >= S.First && Offset + Width <= S.End)
      return true;
  return false;
}

// This is true when the access includes the register's first byte. For example, a 4-byte access at
// 0x2C covers 0x2C through 0x2F.
bool Covers(uint64_t Offset, uint8_t Width, uint32_t Register) {
  return Register >= Offset && Register < Offset + Width;
}

} // namespace

// SetReg16 bypasses BarWrite, so the stable time is set directly. A value of 0 makes the clock
// read as stable from the first access.
SdHostController::SdHostController(Machine &M, const SdHostConfig &C)
    : PciBarFunction(M.Mmio(), PCI_VENDOR_INTEL, kDeviceId, kClassSdHost), M_(M), Config_(C),
      Card_(C.Card), Vendor814_(kVendorControlAtPowerOn) {
  DefineMemoryBar(0, SD_HOST_REGISTER_SPACE, false);
  Set(PCI_BAR0, 4, kEmmcPowerOnBar);
  // As the platform's eMMC driver leaves the controller before it asks
  // for the tuning: the card's clock at 200 MHz, HS200 (SDR104) timing.
  SetReg16(SD_HOST_CLOCK_CONTROL, SD_HOST_CLOCK_INTERNAL_ENABLE | SD_HOST_CLOCK_SD_ENABLE);
  ClockStableAtPs_ = 0;
  SetReg16(SD_HOST_HOST_CONTROL_2, SD_HOST_UHS_SDR104);
}

uint64_t SdHostController::Now() const {
  return M_.Time().NowPs();
}

void SdHostController::Fault(const std::string &What) {
  Faults_.push_back(What);
  if (M_.Tracing())
    M_.TraceLine("eMMC controller: %s", What.c_str());
}

// Registers are little-endian in Regs_, and the caller keeps Offset + 1 within the array.
uint16_t SdHostController::Reg16(uint32_t Offset) const {
  return (uint16_t)(Regs_[Offset] | Regs_[Offset + 1] << 8);
}

void SdHostController::SetReg16(uint32_t Offset, uint16_t Value) {
  Regs_[Offset] = (uint8_t)Value;
  Regs_[Offset + 1] = (uint8_t)(Value >> 8);
}

uint32_t SdHostController::Reg32(uint32_t Offset) const {
  return Reg16(Offset) | (uint32_t)Reg16(Offset + 2) << 16;
}

bool SdHostController::SdClockRunning() const {
  uint16_t Clock = Reg16(SD_HOST_CLOCK_CONTROL);
  return (Clock & SD_HOST_CLOCK_INTERNAL_ENABLE) != 0 && (Clock & SD_HOST_CLOCK_SD_ENABLE) != 0 &&
         Now() >= ClockStableAtPs_;
}

// The stable bit is never stored (BarWrite masks it out). It is computed on each read once
// ClockStableAtPs_ has passed.
uint16_t SdHostController::ClockControl() {
  Update();
  uint16_t Clock = Reg16(SD_HOST_CLOCK_CONTROL) & ~SD_HOST_CLOCK_INTERNAL_STABLE;
  if ((Clock & SD_HOST_CLOCK_INTERNAL_ENABLE) != 0 && Now() >= ClockStableAtPs_)
    Clock |= SD_HOST_CLOCK_INTERNAL_STABLE;
  return Clock;
}

uint64_t SdHostController::SdClockHz() {
  if (!SdClockRunning())
    return 0;
  uint16_t Clock = Reg16(SD_HOST_CLOCK_CONTROL);
  // N is a 10-bit divisor: bits 15:8 form its low byte and bits 7:6 its top two bits. N = 0 passes
  // the base clock through. N = 2 with a 200 MHz base gives 200 / 4 = 50 MHz.
  uint32_t N = (Clock >> 8) | ((Clock >> 6) & 0x3) << 8;
  return N == 0 ? SD_HOST_BASE_CLOCK_HZ : SD_HOST_BASE_CLOCK_HZ / (2 * N);
}

uint8_t SdHostController::UhsMode() {
  return Reg16(SD_HOST_HOST_CONTROL_2) & SD_HOST_UHS_MODE_MASK;
}

// Line & 1 keeps the index to the two receive delays.
uint8_t SdHostController::ReceiveDelay(int Line) const {
  return RxDll_[Line & 1];
}

uint8_t SdHostController::TransmitDelay() const {
  return TxDll_;
}

uint32_t SdHostController::VendorControl() const {
  return Vendor814_;
}

bool SdHostController::ReadPasses() const {
  return Card_.ReadPasses(RxDll_[0], RxDll_[1]);
}

bool SdHostController::WritePasses() const {
  return Card_.WritePasses(TxDll_);
}

// Only bits enabled in the status-enable register latch; others are dropped. Latched bits stay
// until the firmware writes 1 to clear them.
void SdHostController::Raise(uint16_t Normal) {
  SetReg16(SD_HOST_NORMAL_STATUS,
           Reg16(SD_HOST_NORMAL_STATUS) | (Normal & Reg16(SD_HOST_NORMAL_STATUS_ENABLE)));
}

void SdHostController::RaiseError(uint16_t Errors) {
  SetReg16(SD_HOST_ERROR_STATUS,
           Reg16(SD_HOST_ERROR_STATUS) | (Errors & Reg16(SD_HOST_ERROR_STATUS_ENABLE)));
}

// Time advances lazily: each BAR access and each command first settles what has come due.
// FinishCommand can enter Busy with a due time already in the past, and the Busy check right after
// then completes it within the same call.
void SdHostController::Update() {
  uint64_t T = Now();
  if (ResetEndsAtPs_ != 0 && T >= ResetEndsAtPs_) {
    Regs_[SD_HOST_SOFTWARE_RESET] = 0;
    ResetEndsAtPs_ = 0;
  }
  if (Phase_ == Phase::Command && T >= DueAtPs_)
    FinishCommand();
  if (Phase_ == Phase::Busy && T >= DueAtPs_) {
    Raise(SD_HOST_NORMAL_TRANSFER_COMPLETE);
    Phase_ = Phase::Idle;
  }
}

// The card answers at issue time, and the reply waits in Reply_ until DueAtPs_. A command issued
// while another phase is active is recorded as a fault and not sent.
void SdHostController::StartCommand() {
  Update();
  uint16_t Word = Reg16(SD_HOST_COMMAND);
  if (Phase_ != Phase::Idle) {
    Fault("command " + host::Hex(Word, 0, host::HexStyle::Alternate) +
          " issued while the controller is busy");
    return;
  }
  uint8_t Index = SD_HOST_COMMAND_INDEX(Word);
  ClockWasRunning_ = SdClockRunning();
  // Without a running SD clock the card never sees the command.
  if (ClockWasRunning_)
    Reply_ = Card_.Command(Index, Reg32(SD_HOST_ARGUMENT), Now());
  else
    Reply_ = {EmmcCard::Reply::Kind::NoResponse, 0, false, {}};
  Phase_ = Phase::Command;
  DueAtPs_ = Now() + kCommandPs;
}

void SdHostController::FinishCommand() {
  uint16_t Word = Reg16(SD_HOST_COMMAND);
  // The busy period counts from the command's due time, not from the later access that noticed it.
  uint64_t At = DueAtPs_;
  Phase_ = Phase::Idle;
  // With no response, only the timeout error is raised, and the response registers keep their old
  // contents.
  if (Reply_.What == EmmcCard::Reply::Kind::NoResponse) {
    RaiseError(SD_HOST_ERROR_COMMAND_TIMEOUT);
    return;
  }
  for (uint32_t I = 0; I < 16; ++I)
    Regs_[SD_HOST_RESPONSE + I] = 0;
  if ((Word & SD_HOST_RESPONSE_KIND_MASK) != SD_HOST_RESPONSE_NONE) {
    for (uint32_t I = 0; I < 4; ++I)
      Regs_[SD_HOST_RESPONSE + I] = (uint8_t)(Reply_.Status >> (8 * I));
  }
  if (Reply_.What == EmmcCard::Reply::Kind::BadCrc)
    RaiseError(SD_HOST_ERROR_COMMAND_CRC);
  else
    Raise(SD_HOST_NORMAL_COMMAND_COMPLETE);
  // As an example, a block size of 512 with a count of 0 counts as one block, so 512 bytes. A size
  // mismatch is recorded as a fault, but the data is still padded or cut to what was asked. With
  // zero bytes asked, no data phase starts.
  bool Read = (Reg16(SD_HOST_TRANSFER_MODE) & SD_HOST_TRANSFER_READ) != 0;
  if ((Word & SD_HOST_COMMAND_DATA_PRESENT) != 0 && Read &&
      Reply_.What == EmmcCard::Reply::Kind::Response) {
    // A card that refused the command sends no data: the data line times out.
    if (Reply_.Data.empty()) {
      RaiseError(SD_HOST_ERROR_DATA_TIMEOUT);
      return;
    }
    BlockBytes_ = Reg16(SD_HOST_BLOCK_SIZE) & 0xFFF;
    uint32_t Blocks = Reg16(SD_HOST_BLOCK_COUNT);
    size_t Asked = (size_t)BlockBytes_ * (Blocks == 0 ? 1 : Blocks);
    if (Asked != Reply_.Data.size())
      Fault("command " + host::Hex(Word, 0, host::HexStyle::Alternate) + " set up for " +
            std::to_string(Asked) + " bytes; the card sends " + std::to_string(Reply_.Data.size()));
    Data_ = Reply_.Data;
    Data_.resize(Asked, 0);
    DataRead_ = 0;
    if (!Data_.empty() && BlockBytes_ != 0) {
      Phase_ = Phase::Data;
      Raise(SD_HOST_NORMAL_BUFFER_READ_READY);
    }
    return;
  }
  // The card holds DAT0 low until it has carried the command out.
  if (Reply_.Busy) {
    Phase_ = Phase::Busy;
    DueAtPs_ = At + Card_.Config().BusyPs;
  }
}

// A command reset abandons a pending reply, and a data reset drops the buffer and any busy wait.
// The reset register shows Which until Update clears it kResetPs later.
void SdHostController::ResetLines(uint8_t Which) {
  ++LineResets_;
  if ((Which & (SD_HOST_RESET_ALL | SD_HOST_RESET_COMMAND)) != 0 && Phase_ == Phase::Command)
    Phase_ = Phase::Idle;
  if ((Which & (SD_HOST_RESET_ALL | SD_HOST_RESET_DATA)) != 0 &&
      (Phase_ == Phase::Data || Phase_ == Phase::Busy)) {
    Phase_ = Phase::Idle;
    Data_.clear();
  }
  Regs_[SD_HOST_SOFTWARE_RESET] = Which;
  ResetEndsAtPs_ = Now() + kResetPs;
}

// Present state is rebuilt on every read from the phase. For example, while Busy, data inhibit is
// set and DAT0 reads low.
uint8_t SdHostController::ReadByte(uint32_t Offset) {
  if (Offset >= SD_HOST_PRESENT_STATE && Offset < SD_HOST_PRESENT_STATE + 4) {
    uint32_t State = kPresentCard | SD_HOST_PRESENT_DAT_LINES;
    bool DataLine =
        Phase_ == Phase::Data || Phase_ == Phase::Busy ||
        (Phase_ == Phase::Command &&
         ((Reg16(SD_HOST_COMMAND) & SD_HOST_COMMAND_DATA_PRESENT) != 0 ||
          (Reg16(SD_HOST_COMMAND) & SD_HOST_RESPONSE_KIND_MASK) == SD_HOST_RESPONSE_48_BUSY));
    if (Phase_ == Phase::Command)
      State |= SD_HOST_PRESENT_COMMAND_INHIBIT;
    if (DataLine)
      State |= SD_HOST_PRESENT_DATA_INHIBIT;
    if (Phase_ == Phase::Data && DataRead_ < Data_.size())
      State |= SD_HOST_PRESENT_BUFFER_READ_ENABLE;
    if (Phase_ == Phase::Busy)
      State &= ~SD_HOST_PRESENT_DAT0;
    return (uint8_t)(State >> (8 * (Offset - SD_HOST_PRESENT_STATE)));
  }
  if (Offset == SD_HOST_CLOCK_CONTROL)
    return (uint8_t)ClockControl();
  // Bit 15 of the normal status is not stored. It reads 1 whenever any error status bit is set.
  if (Offset == SD_HOST_NORMAL_STATUS + 1) {
    uint8_t High = Regs_[Offset] & 0x7F;
    return Reg16(SD_HOST_ERROR_STATUS) != 0 ? High | 0x80 : High;
  }
  if (Offset >= SD_HOST_CAPABILITIES && Offset < SD_HOST_CAPABILITIES + 8) {
    uint64_t Caps = kCapabilitiesLow | (uint64_t)Config_.CapabilitiesHigh << 32;
    return (uint8_t)(Caps >> (8 * (Offset - SD_HOST_CAPABILITIES)));
  }
  // Only 0xFC–0xFF reach this point past the standard registers, and the top two bytes return the
  // version.
  if (Offset >= 0xFE)
    return (uint8_t)(kHostVersion >> (8 * (Offset - 0xFE)));
  return Regs_[Offset];
}

// Only 4-byte reads drain the data port, and bytes past the end read as zero. For example, with
// 512-byte blocks and 1024 bytes, the read that brings DataRead_ to 512 raises buffer-read-ready
// again, and the read at 1024 completes the transfer.
uint64_t SdHostController::BarRead(int, uint64_t Offset, uint8_t Width) {
  Update();
  if (Offset == SD_HOST_BUFFER_DATA_PORT && Width == 4) {
    if (Phase_ != Phase::Data) {
      Fault("data-port read with no data");
      return 0;
    }
    uint32_t Dword = 0;
    for (uint32_t I = 0; I < 4 && DataRead_ + I < Data_.size(); ++I)
      Dword |= (uint32_t)Data_[DataRead_ + I] << (8 * I);
    // BlockBytes_ is nonzero here because the data phase is entered only when it is.
    size_t Before = DataRead_ / BlockBytes_;
    DataRead_ = std::min(DataRead_ + 4, Data_.size());
    if (DataRead_ >= Data_.size()) {
      Phase_ = Phase::Idle;
      Raise(SD_HOST_NORMAL_TRANSFER_COMPLETE);
    } else if (DataRead_ / BlockBytes_ != Before) {
      Raise(SD_HOST_NORMAL_BUFFER_READ_READY);
    }
    return Dword;
  }
  if (Within(kVendor, Offset, Width)) {
    uint64_t V = 0;
    for (uint8_t I = 0; I < Width; ++I) {
      uint64_t O = Offset + I;
      uint8_t Byte = O >= SD_HOST_VENDOR_CONTROL && O < SD_HOST_VENDOR_CONTROL + 4
                         ? (uint8_t)(Vendor814_ >> (8 * (O - SD_HOST_VENDOR_CONTROL)))
                     : O == SD_HOST_TX_DATA_DLL ? TxDll_
                                                : RxDll_[O - SD_HOST_RX_STROBE_DLL_1];
      V |= (uint64_t)Byte << (8 * I);
    }
    return V;
  }
  // Any other access overlapping the data port, or outside the decoded spans, is recorded as a
  // fault and reads as all ones of its width.
  bool DataPort =
      Offset < SD_HOST_BUFFER_DATA_PORT + 4 && Offset + Width > SD_HOST_BUFFER_DATA_PORT;
  if (!Within(kStandard, Offset, Width) || DataPort) {
    Fault("read of " + host::Hex(Offset, 0, host::HexStyle::Alternate) + "/" +
          std::to_string(Width));
    return WidthMask<uint64_t>(Width);
  }
  uint64_t V = 0;
  for (uint8_t I = 0; I < Width; ++I)
    V |= (uint64_t)ReadByte((uint32_t)Offset + I) << (8 * I);
  return V;
}

void SdHostController::BarWrite(int, uint64_t Offset, uint8_t Width, uint64_t Value) {
  Update();
  if (Within(kVendor, Offset, Width)) {
    for (uint8_t I = 0; I < Width; ++I) {
      uint64_t O = Offset + I;
      uint8_t Byte = (uint8_t)(Value >> (8 * I));
      if (O >= SD_HOST_VENDOR_CONTROL && O < SD_HOST_VENDOR_CONTROL + 4) {
        uint32_t Shift = 8 * (uint32_t)(O - SD_HOST_VENDOR_CONTROL);
        Vendor814_ = (Vendor814_ & ~(0xFFu << Shift)) | (uint32_t)Byte << Shift;
      } else if (O == SD_HOST_TX_DATA_DLL) {
        TxDll_ = Byte;
      } else {
        RxDll_[O - SD_HOST_RX_STROBE_DLL_1] = Byte;
      }
    }
    return;
  }
  bool DataPort =
      Offset < SD_HOST_BUFFER_DATA_PORT + 4 && Offset + Width > SD_HOST_BUFFER_DATA_PORT;
  bool ReadOnly = false;
  for (uint8_t I = 0; I < Width; ++I)
    ReadOnly = ReadOnly || Within(kReadOnly, Offset + I, 1);
  if (!Within(kStandard, Offset, Width) || ReadOnly || DataPort) {
    Fault("write of " + host::Hex(Value, 0, host::HexStyle::Alternate) + " to " +
          host::Hex(Offset, 0, host::HexStyle::Alternate) + "/" + std::to_string(Width));
    return;
  }
  // The enable bit is sampled before the bytes land, so that a 0-to-1 transition can be told apart
  // from a rewrite.
  bool ClockEnabled = (Reg16(SD_HOST_CLOCK_CONTROL) & SD_HOST_CLOCK_INTERNAL_ENABLE) != 0;
  for (uint8_t I = 0; I < Width; ++I) {
    uint32_t O = (uint32_t)Offset + I;
    uint8_t Byte = (uint8_t)(Value >> (8 * I));
    // Status bytes are write-1-to-clear: writing 0x01 clears only bit 0.
    if (O >= SD_HOST_NORMAL_STATUS && O < SD_HOST_NORMAL_STATUS + 4) {
      Regs_[O] &= (uint8_t)~Byte; // write 1 to clear
    } else if (O == SD_HOST_CLOCK_CONTROL) {
      Regs_[O] = Byte & (uint8_t)~SD_HOST_CLOCK_INTERNAL_STABLE;
    } else if (O != SD_HOST_SOFTWARE_RESET) {
      Regs_[O] = Byte;
    }
  }
  // Clearing the enable makes the clock never stable. Setting it from clear starts the stable
  // timer, and a rewrite while already enabled leaves the timer alone.
  if (Covers(Offset, Width, SD_HOST_CLOCK_CONTROL)) {
    bool Enabled = (Reg16(SD_HOST_CLOCK_CONTROL) & SD_HOST_CLOCK_INTERNAL_ENABLE) != 0;
    if (!Enabled)
      ClockStableAtPs_ = UINT64_MAX;
    else if (!ClockEnabled)
      ClockStableAtPs_ = Config_.ClockNeverStable ? UINT64_MAX : Now() + Config_.ClockStablePs;
  }
  if (Covers(Offset, Width, SD_HOST_SOFTWARE_RESET)) {
    // The reset byte is taken from its place in the access: a 4-byte write starting three bytes
    // below the register shifts by 24.
    uint8_t Which = (uint8_t)(Value >> (8 * (SD_HOST_SOFTWARE_RESET - Offset)));
    if (Which != 0)
      ResetLines(Which);
  }
  // The command starts only after every byte of the access is stored, so fields written in the
  // same access already hold their new values.
  if (Covers(Offset, Width, SD_HOST_COMMAND))
    StartCommand();
}

} // namespace emu
