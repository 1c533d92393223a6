// Board-file keys of the chipset: the PCH model's identities and knobs, the
// earlier phase's chipset HOBs, the chipset stand-ins' answers, and the
// eMMC controller, its card and the driver's settings.
#include "emu/board/KeyTable.h"
#include "uefi/UefiServices.h"

namespace emu::board {

namespace {

// The fields of the chipset's part of the board: the PCH model, the
// stand-ins, the eMMC host controller, its card, and the eMMC driver.
template <auto F> auto &Pch(Board &B) {
  // Pch and the four accessors after it return a reference into the board, so Field's parser
  // writes the parsed value directly into that member of the chipset model.
  return B.Chipset.Model.*F;
}
template <auto F> auto &StandIn(Board &B) {
  return B.Chipset.StandIns.*F;
}
template <auto F> auto &EmmcHost(Board &B) {
  return B.Chipset.Model.Emmc.*F;
}
template <auto F> auto &EmmcCard(Board &B) {
  // The card's fields include the Faults list that ParseEmmcFault appends to, and the Blocks count
  // that bounds SetEmmcTestBlock.
  return B.Chipset.Model.Emmc.Card.*F;
}
template <auto F> auto &EmmcDriver(Board &B) {
  // The driver's settings are kept apart from the emulated host and card.
  return B.Chipset.EmmcDriver.*F;
}

using Model = ChipsetModelConfig;
using StandIns = ChipsetStandInConfig;

// Whether the earlier phase hands over a ChipsetConfigHob; turning it on
// keeps the data an earlier layer gave, else starts from the default's.
bool SetChipsetConfigHob(Board &B, const std::string &V, std::string *Why) {
  bool On;
  // ParseBool writes the reason into Why, and the HOB is left as it was when the value is not a
  // boolean.
  if (!ParseBool(V, &On, Why))
    return false;
  // Turning the HOB off drops its data, so a later ChipsetConfig patch is refused until the HOB is
  // turned back on, and then it starts again from DefaultChipsetConfig.
  if (!On)
    B.Chipset.Hobs.Config.reset();
  else if (!B.Chipset.Hobs.Config)
    B.Chipset.Hobs.Config = DefaultChipsetConfig();
  return true;
}

// `OFFSET WIDTH VALUE`: bytes of the ChipsetConfigHob's data.
bool ParseChipsetConfigPatch(Board &B, const std::string &V, std::string *Why) {
  std::vector<std::string> W = Words(V);
  uint64_t Offset, Width, Value;
  if (W.size() != 3) {
    *Why = "expected an offset, a width (1, 2 or 4) and a value, as in '0x564 4 0xF'";
    return false;
  }
  // The offset's bound only keeps the first byte inside the configuration; the check further on
  // makes sure the last byte fits too.
  if (!host::ParseNumberIn(W[0], NumberKind::Plain, 0, CHIPSET_CONFIG_SIZE - 1, &Offset, Why) ||
      !host::ParseNumberIn(W[1], NumberKind::Plain, 0, 4, &Width, Why) ||
      !host::ParseNumberIn(W[2], NumberKind::Plain, 0, 0xFFFFFFFF, &Value, Why))
    return false;
  // The width is parsed from 0 to 4, and this check then refuses 0 and 3.
  if (Width != 1 && Width != 2 && Width != 4) {
    *Why = "the width must be 1, 2 or 4";
    return false;
  }
  // For example, width 2 with value 0x1FFFF gives 0x1FFFF >> 16 = 1, which is refused. With offset
  // CHIPSET_CONFIG_SIZE - 1 and width 2, the sum overruns by one. A width of 4 skips the shift
  // test, because the parse already capped the value at 0xFFFFFFFF.
  if (Offset + Width > CHIPSET_CONFIG_SIZE || (Width < 4 && Value >> (8 * Width) != 0)) {
    *Why = "the value does not fit " + W[1] + " bytes at " + W[0] + " of the configuration";
    return false;
  }
  // The syntax is checked before the HOB's presence, so a malformed patch is reported as malformed
  // even when the HOB is off.
  if (!B.Chipset.Hobs.Config) {
    *Why = "the board has no ChipsetConfigHob (ChipsetConfigHob = false)";
    return false;
  }
  PutChipsetConfig(*B.Chipset.Hobs.Config, (uint32_t)Offset, (unsigned)Width, Value);
  return true;
}

// `none`, `cold`, `warm`, `shutdown`, `platform`, `global` or a type number.
bool ParsePendingReset(Board &B, const std::string &V, std::string *Why) {
  // "global" is not in this table because it also carries a GUID.
  static const struct {
    const char *Name;
    uint32_t Type;
  } kTypes[] = {{"cold", EfiResetCold},
                {"warm", EfiResetWarm},
                {"shutdown", EfiResetShutdown},
                {"platform", EfiResetPlatformSpecific}};
  if (V == "none") {
    B.Chipset.Hobs.PendingReset.reset();
    return true;
  }
  if (V == "global") {
    // global is a platform-specific reset tagged with the chipset's global-reset GUID.
    B.Chipset.Hobs.PendingReset =
        PendingResetData(EfiResetPlatformSpecific, &gChipsetGlobalResetGuid);
    return true;
  }
  for (const auto &T : kTypes) {
    if (V == T.Name) {
      B.Chipset.Hobs.PendingReset = PendingResetData(T.Type);
      return true;
    }
  }
  uint64_t N;
  // Any other number is taken as a raw reset type. The parser's own reason is replaced by the list
  // of accepted words.
  if (!host::ParseNumberIn(V, NumberKind::Plain, 0, 0xFFFFFFFF, &N, Why)) {
    *Why = Quote(V) + " is not none, cold, warm, shutdown, platform, global or a reset type";
    return false;
  }
  B.Chipset.Hobs.PendingReset = PendingResetData((uint32_t)N);
  return true;
}

// Delay-line values: `none`, or ranges and values joined by commas, as in
// `2-8` or `0-3,0x14-0x27`.
bool ParseEmmcWindow(const std::string &V, std::vector<uint8_t> *Out, std::string *Why) {
  // The window is built locally and moved into Out only once every item parses, so a bad value
  // leaves the field unchanged.
  std::vector<uint8_t> Window;
  if (V != "none") {
    size_t Pos = 0;
    while (Pos <= V.size()) {
      // When no comma follows, Comma - Pos wraps to a huge length, and substr takes the rest of
      // the text.
      size_t Comma = V.find(',', Pos);
      std::string Item = Trim(std::string_view(V).substr(Pos, Comma - Pos));
      size_t Dash = Item.find('-');
      uint64_t First, Last;
      std::string Low = Trim(std::string_view(Item).substr(0, Dash));
      // With no dash, Low and High are the same text, which gives a single value. For example,
      // "0x14-0x27" appends 20 through 39, that is 20 values, and "0-3,2" yields 0,1,2,3,2 with
      // the duplicate kept.
      std::string High =
          Dash == std::string::npos ? Item : Trim(std::string_view(Item).substr(Dash + 1));
      if (!host::ParseNumberIn(Low, NumberKind::Plain, 0, 0xFF, &First, Why) ||
          !host::ParseNumberIn(High, NumberKind::Plain, 0, 0xFF, &Last, Why))
        return *Why = Quote(V) + " is not none or delay values and ranges (0-255), as in '2-8,10'",
               false;
      if (Last < First)
        return *Why = "the range " + Quote(Item) + " ends before it begins", false;
      // D is 64-bit, so a range ending at 255 stops instead of wrapping, as an 8-bit counter
      // would.
      for (uint64_t D = First; D <= Last; ++D)
        Window.push_back((uint8_t)D);
      if (Comma == std::string::npos)
        break;
      Pos = Comma + 1;
    }
  }
  *Out = std::move(Window);
  return true;
}

// `COMMAND crc|timeout [NTH]` or `COMMAND status BITS [NTH]`: the card's
// answer to that command (its NTH only, else every one).
bool ParseEmmcFault(Board &B, const std::string &V, std::string *Why) {
  std::vector<std::string> W = Words(V);
  EmmcCommandFault F;
  uint64_t N;
  // Next is the index of the optional occurrence word: 2 after crc or timeout, and 3 after status
  // BITS.
  size_t Next = 2;
  if (W.size() < 2 || !host::ParseNumberIn(W[0], NumberKind::Plain, 0, 63, &N, Why))
    return *Why = "expected a command (0-63) and crc, timeout or status BITS, as in '6 crc'", false;
  F.Command = (uint8_t)N;
  if (W[1] == "crc") {
    F.What = EmmcCommandFault::Kind::Crc;
  } else if (W[1] == "timeout") {
    F.What = EmmcCommandFault::Kind::Timeout;
  } else if (W[1] == "status" && W.size() >= 3 &&
             host::ParseNumberIn(W[2], NumberKind::Plain, 0, 0xFFFFFFFF, &N, Why)) {
    F.What = EmmcCommandFault::Kind::Status;
    F.StatusBits = (uint32_t)N;
    Next = 3;
  } else {
    return *Why = Quote(W[1]) + " is not crc, timeout or status BITS", false;
  }
  if (W.size() > Next + 1)
    return *Why = "too many words in " + Quote(V), false;
  // For example, "6 status 0x80 2" has four words and Next 3, so the fault hits only the second
  // CMD6. With "6 crc", Occurrence keeps its default.
  if (W.size() == Next + 1) {
    if (!host::ParseNumberIn(W[Next], NumberKind::Plain, 0, 0xFFFFFFFF, &N, Why) || N == 0)
      return *Why = "the occurrence must be a number from 1", false;
    F.Occurrence = (uint32_t)N;
  }
  // Each value appends a fault, and earlier ones are kept.
  B.Chipset.Model.Emmc.Card.Faults.push_back(F);
  return true;
}

// Where the ME's reset bypass is offered: nowhere, in a HOB or as a protocol.
bool SetMeResetBypass(Board &B, const std::string &V, std::string *Why) {
  if (V != "none" && V != "hob" && V != "protocol")
    return *Why = Quote(V) + " is not none, hob or protocol", false;
  // none clears both flags; hob and protocol each set exactly one.
  B.Chipset.Hobs.MeResetBypass = V == "hob";
  B.Chipset.StandIns.MeResetBypass = V == "protocol";
  return true;
}

// The port the boot-clear protocol writes, or `none`: no such protocol.
bool SetBootClearPort(Board &B, const std::string &V, std::string *Why) {
  uint64_t Port;
  if (V == "none") {
    B.Chipset.StandIns.BootClearPort.reset();
    return true;
  }
  // The port is a 16-bit I/O port number, from 0 to 0xFFFF.
  if (!host::ParseNumberIn(V, NumberKind::Plain, 0, 0xFFFF, &Port, Why))
    return false;
  B.Chipset.StandIns.BootClearPort = (uint16_t)Port;
  return true;
}

// The block the driver's tuning reads and writes: one of the card's.
bool SetEmmcTestBlock(Board &B, const std::string &V, std::string *Why) {
  uint64_t N;
  // The bound is the card's Blocks as it stands when this key is applied.
  if (!host::ParseNumberIn(V, NumberKind::Plain, 0, B.Chipset.Model.Emmc.Card.Blocks - 1, &N, Why))
    return false;
  B.Chipset.EmmcDriver.TestBlock = N;
  return true;
}

} // namespace

const std::vector<KeyRow> &ChipsetKeys() {
  // The table is built once, on the first call. The second column marks repeatable keys.
  // ChipsetConfig and EmmcFault carry no item counter, so their items are numbered by how many
  // were given.
  static const std::vector<KeyRow> kKeys = {
      {kKeyPchLpcDeviceId, false, Field(UpTo(0xFFFF), Pch<&Model::LpcDeviceId>)},
      {kKeyPchLpcRevision, false, Field(UpTo(0xFF), Pch<&Model::LpcRevision>)},
      {kKeyHostBridgeDeviceId, false, Field(UpTo(0xFFFF), Pch<&Model::HostBridgeDeviceId>)},
      {kKeyCpuSignature, false, Field(UpTo(0xFFFFFFFF), Pch<&Model::CpuSignature>)},
      {kKeySpiCycleStuck, false, Field(ParseBool, Pch<&Model::SpiCycleStuck>)},
      {kKeySwallowResets, false, Field(ParseBool, Pch<&Model::SwallowResets>)},
      {kKeyChipsetConfigHob, false, SetChipsetConfigHob},
      {kKeyChipsetConfig, true, ParseChipsetConfigPatch},
      {kKeyPendingReset, false, ParsePendingReset},
      {kKeyMeResetBypass, false, SetMeResetBypass},
      {kKeyMeMode, false, Field(UpTo(0xFFFFFFFF), StandIn<&StandIns::MeMode>)},
      {kKeyHeciReply, false, Field(UpTo(0xFFFFFFFF), StandIn<&StandIns::HeciReply>)},
      {kKeyBootClearPort, false, SetBootClearPort},
      {kKeyLegacyBoot, false, Field(ParseBool, StandIn<&StandIns::LegacyBoot>)},
      {kKeyHdAudioPresent, false, Field(ParseBool, Pch<&Model::HdAudioPresent>)},
      {kKeyHdAudioConfigBlock, false, Field(ParseBool, StandIn<&StandIns::HdAudioBlock>)},
      {kKeyHdAudioEndpoints, false, Field(UpTo(0xFFFFFFFF), StandIn<&StandIns::HdAudioEndpoints>)},
      {kKeyHdAudioFeatures, false, Field(UpTo(0xFFFFFFFF), StandIn<&StandIns::HdAudioFeatures>)},
      {kKeyEmmcPresent, false, Field(ParseBool, EmmcHost<&SdHostConfig::Present>)},
      {kKeyEmmcHostCapabilities, false,
       Field(UpTo(0xFFFFFFFF), EmmcHost<&SdHostConfig::CapabilitiesHigh>)},
      {kKeyEmmcReceiveWindow, false,
       Field(ParseEmmcWindow, EmmcCard<&EmmcCardConfig::ReceiveWindow>)},
      {kKeyEmmcTransmitWindow, false,
       Field(ParseEmmcWindow, EmmcCard<&EmmcCardConfig::TransmitWindow>)},
      {kKeyEmmcWriteProtect, false, Field(UpTo(3), EmmcCard<&EmmcCardConfig::WriteProtectType>)},
      // A second at most.
      {kKeyEmmcBusy, false,
       Field(Microseconds{1'000'000, kPsPerUs}, EmmcCard<&EmmcCardConfig::BusyPs>)},
      {kKeyEmmcFault, true, ParseEmmcFault},
      {kKeyEmmcDriver, false, Field(ParseBool, EmmcDriver<&EmmcDriverConfig::Present>)},
      {kKeyEmmcTestBlock, false, SetEmmcTestBlock},
      {kKeyEmmcBusWidth, false, Field(UpTo(0xFF), EmmcDriver<&EmmcDriverConfig::BusWidth>)},
      {kKeyEmmcReadOnly, false, Field(ParseBool, EmmcDriver<&EmmcDriverConfig::ReadOnly>)},
  };
  return kKeys;
}

} // namespace emu::board
