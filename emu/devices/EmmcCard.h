// The eMMC card in the board's eMMC slot, as far as the HS400 tuning and
// the board's block driver meet it: SWITCH (CMD6) of HS_TIMING and
// BUS_WIDTH with the card's rules for their order, SEND_WRITE_PROT_TYPE
// (CMD31), the R1 card status, faults injected on chosen commands, its
// blocks, and whether a transfer at the controller's delay-line settings
// gets through. Every command is logged with its argument and time.
//
//   EmmcCard &Card = Pch.Emmc()->Card();
//   ... the tuning runs ...
//   EXPECT_EQ(Card.Commands()[0].Argument, 0x03B90100u);
//   EXPECT_TRUE(Card.InHs400());
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "emu/devices/ChipsetBoard.h"

namespace emu {

class EmmcCard {
public:
  explicit EmmcCard(const EmmcCardConfig &C);

  // What the card answers a command: a response (R1 status, with DAT0 held
  // low for Busy afterwards and read data), none, or one with a bad CRC.
  struct Reply {
    enum class Kind : uint8_t { Response, NoResponse, BadCrc };
    Kind What = Kind::Response;
    uint32_t Status = 0;
    bool Busy = false;
    std::vector<uint8_t> Data;
  };
  Reply Command(uint8_t Index, uint32_t Argument, uint64_t NowPs);

  struct CommandRecord {
    uint8_t Index;
    uint32_t Argument;
    uint64_t TimePs;
  };
  const std::vector<CommandRecord> &Commands() const { return Commands_; }
  // SWITCH arguments the card refused (its rules broken), in words.
  const std::vector<std::string> &Refusals() const { return Refusals_; }

  uint8_t HsTiming() const { return HsTiming_; }
  uint8_t BusWidth() const { return BusWidth_; }
  bool InHs400() const;
  const EmmcCardConfig &Config() const { return Config_; }

  // Whether a transfer gets through at these delay-line values.
  bool ReadPasses(uint8_t ReceiveDelay1, uint8_t ReceiveDelay2) const;
  bool WritePasses(uint8_t TransmitDelay) const;

  // The card's blocks (512 bytes; never written: zeros).
  uint64_t Blocks() const { return Config_.Blocks; }
  void ReadBlock(uint64_t Lba, uint8_t *Out) const;
  void WriteBlock(uint64_t Lba, const uint8_t *In);

private:
  Reply Switch(uint32_t Argument);
  const EmmcCommandFault *FaultFor(uint8_t Index);

  EmmcCardConfig Config_;
  uint8_t HsTiming_;
  uint8_t BusWidth_;
  std::vector<CommandRecord> Commands_;
  std::vector<std::string> Refusals_;
  std::map<uint8_t, uint32_t> Counts_; // commands seen, by index
  std::map<uint64_t, std::vector<uint8_t>> Data_;
};

} // namespace emu
