// The board's eMMC card.
#include "emu/devices/EmmcCard.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hw/SdHostRegisters.h"

namespace emu {

namespace {

constexpr uint32_t kBlockSize = 512;
// The status of a card in the transfer state, ready for data.
constexpr uint32_t kIdleStatus = EMMC_R1_STATE_TRANSFER | EMMC_R1_READY_FOR_DATA;

bool InWindow(const std::vector<uint8_t> &Window, uint8_t Value) {
  return std::find(Window.begin(), Window.end(), Value) != Window.end();
}

bool IsDdr(uint8_t Width) {
  return Width == 5 || Width == EXT_CSD_BUS_WIDTH_8_DDR;
}

} // namespace

EmmcCard::EmmcCard(const EmmcCardConfig &C)
    : Config_(C), HsTiming_(C.HsTiming), BusWidth_(C.BusWidth) {}

bool EmmcCard::InHs400() const {
  return (HsTiming_ & EXT_CSD_TIMING_MASK) == EXT_CSD_TIMING_HS400;
}

bool EmmcCard::ReadPasses(uint8_t ReceiveDelay1, uint8_t ReceiveDelay2) const {
  return !InHs400() || (InWindow(Config_.ReceiveWindow, ReceiveDelay1) &&
                        InWindow(Config_.ReceiveWindow, ReceiveDelay2));
}

bool EmmcCard::WritePasses(uint8_t TransmitDelay) const {
  return !InHs400() || InWindow(Config_.TransmitWindow, TransmitDelay);
}

void EmmcCard::ReadBlock(uint64_t Lba, uint8_t *Out) const {
  auto It = Data_.find(Lba);
  if (It == Data_.end())
    std::memset(Out, 0, kBlockSize);
  else
    std::memcpy(Out, It->second.data(), kBlockSize);
}

void EmmcCard::WriteBlock(uint64_t Lba, const uint8_t *In) {
  Data_[Lba].assign(In, In + kBlockSize);
}

const EmmcCommandFault *EmmcCard::FaultFor(uint8_t Index) {
  uint32_t Count = ++Counts_[Index];
  for (const EmmcCommandFault &F : Config_.Faults)
    if (F.Command == Index && (F.Occurrence == 0 || F.Occurrence == Count))
      return &F;
  return nullptr;
}

// The card's rules for the timing and the bus: DDR widths only in high
// speed (or HS400), HS400 only on the 8-bit DDR bus, HS200 only on an SDR
// bus of 4 or 8 bits. A switch that breaks them is refused with
// SWITCH_ERROR and changes nothing.
EmmcCard::Reply EmmcCard::Switch(uint32_t Argument) {
  Reply R;
  R.Status = kIdleStatus;
  R.Busy = true;
  uint8_t Index = EMMC_SWITCH_INDEX(Argument);
  uint8_t Value = EMMC_SWITCH_VALUE(Argument);
  uint8_t Timing = HsTiming_ & EXT_CSD_TIMING_MASK;
  const char *Why = nullptr;
  if (EMMC_SWITCH_ACCESS(Argument) != EMMC_SWITCH_WRITE_BYTE) {
    Why = "not a byte write";
  } else if (Index == EXT_CSD_BUS_WIDTH) {
    if (Value > EXT_CSD_BUS_WIDTH_8_DDR || Value == 3 || Value == 4)
      Why = "no such bus width";
    else if (IsDdr(Value) && Timing != EXT_CSD_TIMING_HIGH_SPEED && Timing != EXT_CSD_TIMING_HS400)
      Why = "a DDR bus outside high speed";
    else if (!IsDdr(Value) && Timing == EXT_CSD_TIMING_HS400)
      Why = "an SDR bus in HS400";
    else if (Value == 0 && Timing == EXT_CSD_TIMING_HS200)
      Why = "a 1-bit bus in HS200";
    else
      BusWidth_ = Value;
  } else if (Index == EXT_CSD_HS_TIMING) {
    uint8_t New = Value & EXT_CSD_TIMING_MASK;
    if (New > EXT_CSD_TIMING_HS400 || (Value >> 4) > 4)
      Why = "no such timing or driver strength";
    else if (New == EXT_CSD_TIMING_HS400 && BusWidth_ != EXT_CSD_BUS_WIDTH_8_DDR)
      Why = "HS400 without the 8-bit DDR bus";
    else if (New == EXT_CSD_TIMING_HS200 && BusWidth_ != 1 && BusWidth_ != 2)
      Why = "HS200 without a 4- or 8-bit SDR bus";
    else
      HsTiming_ = Value;
  }
  if (Why != nullptr) {
    char Line[96];
    snprintf(Line, sizeof Line, "SWITCH %#010x refused: %s", Argument, Why);
    Refusals_.push_back(Line);
    R.Status |= EMMC_R1_SWITCH_ERROR;
  }
  return R;
}

EmmcCard::Reply EmmcCard::Command(uint8_t Index, uint32_t Argument, uint64_t NowPs) {
  Commands_.push_back({Index, Argument, NowPs});
  const EmmcCommandFault *Fault = FaultFor(Index);
  Reply R;
  if (Fault != nullptr && Fault->What == EmmcCommandFault::Kind::Timeout) {
    R.What = Reply::Kind::NoResponse;
    return R;
  }
  bool Status = Fault != nullptr && Fault->What == EmmcCommandFault::Kind::Status;
  // A status with an error bit: the card refused the command.
  if (Status && (Fault->StatusBits & EMMC_R1_ERROR_BITS) != 0) {
    R.Status = kIdleStatus | Fault->StatusBits;
    return R;
  }
  switch (Index) {
  case EMMC_CMD_SWITCH:
    R = Switch(Argument);
    break;
  case EMMC_CMD_SEND_WRITE_PROT_TYPE:
    // Two bits per group, the addressed group's in the last byte.
    R.Status = kIdleStatus;
    R.Data.assign(EMMC_WRITE_PROT_TYPE_SIZE, 0);
    R.Data.back() = Config_.WriteProtectType & EMMC_WRITE_PROT_TYPE_MASK;
    break;
  default:
    // An eMMC card does not answer a command it does not know.
    R.What = Reply::Kind::NoResponse;
    return R;
  }
  if (Status)
    R.Status |= Fault->StatusBits;
  else if (Fault != nullptr) // the command took effect, its response came back garbled
    R.What = Reply::Kind::BadCrc;
  return R;
}

} // namespace emu
