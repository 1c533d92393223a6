// Board-file keys of the machine: RAM, the TSC's rate, the flash and what
// is programmed in it, the earlier phase's diagnostics hand-over, the
// firmware volumes and variable store, the SMC, and the PCI bus's window.
#include "emu/board/KeyTable.h"
#include "emu/devices/Flash.h"
#include "emu/devices/SmcKeyStore.h"

namespace emu::board {

namespace {

// A four-character SMC key or type name; a shorter type is padded with
// blanks ("ui8" is "ui8 ").
bool ParseSmcName(const std::string &Text, bool Pad, uint32_t *Name, std::string *Why) {
  bool Printable = !Text.empty() && Text.size() <= 4;
  for (char C : Text)
    Printable = Printable && C > 0x20 && C < 0x7F;
  if (!Printable || (!Pad && Text.size() != 4)) {
    *Why = Quote(Text) + " is not a four-character SMC name";
    return false;
  }
  *Name = SmcKeyName(Text);
  return true;
}

// `NAME TYPE HEX [ro]`: a key, its type, its value as hex digits (1-120
// bytes) and, optionally, read-only.
bool ParseSmcKey(const std::string &Text, uint32_t *Name, SmcKeyValue *Key, std::string *Why) {
  std::vector<std::string> W = Words(Text);
  if (W.size() < 3 || W.size() > 4 || (W.size() == 4 && W[3] != "ro")) {
    *Why = "expected 'NAME TYPE HEXBYTES [ro]', as in 'STDK ui16 0100'";
    return false;
  }
  uint32_t Type;
  if (!ParseSmcName(W[0], false, Name, Why) || !ParseSmcName(W[1], true, &Type, Why))
    return false;
  std::vector<uint8_t> Value;
  if (!ParseHexBytes(W[2], SMC_KEY_VALUE_MAX, &Value, Why))
    return false;
  bool Writable = W.size() == 3;
  Key->Type = Type;
  Key->Attribute = (uint8_t)(kSmcAttributeRead | (Writable ? kSmcAttributeWrite : 0));
  Key->Value = std::move(Value);
  Key->Writable = Writable;
  return true;
}

// The ROM-info block's text, zero-terminated in flash.
bool ParseRomInfoText(const std::string &V, std::string *Text, std::string *Why) {
  if (V.find('\0') != std::string::npos) {
    *Why = "the text is zero-terminated in flash and cannot hold a zero byte";
    return false;
  }
  if (V.size() > kRomInfoTextMax) {
    *Why = "the text has " + std::to_string(V.size()) + " bytes; at most " +
           std::to_string(kRomInfoTextMax) + " fit in the ROM-info block";
    return false;
  }
  *Text = V;
  return true;
}

// A volume's path, or `none`: no volumes at all, not even the build's.
bool AddFirmwareVolume(Board &B, const std::string &V, std::string *Why) {
  if (V == "none") {
    B.FirmwareVolumes.clear();
    B.NoFirmwareVolumes = true;
    return true;
  }
  if (!CheckPath(V, Why))
    return false;
  B.FirmwareVolumes.push_back(V);
  return true;
}

bool AddSmcKey(Board &B, const std::string &V, std::string *Why) {
  uint32_t Name;
  SmcKeyValue Key;
  if (!ParseSmcKey(V, &Name, &Key, Why))
    return false;
  B.SmcKeys.emplace_back(Name, std::move(Key));
  return true;
}

bool AddSmcNoKey(Board &B, const std::string &V, std::string *Why) {
  uint32_t Name;
  if (!ParseSmcName(V, false, &Name, Why))
    return false;
  B.SmcNoKeys.push_back(Name);
  return true;
}

} // namespace

const std::vector<KeyRow> &MachineKeys() {
  static const std::vector<KeyRow> kKeys = {
      {kKeyRamBase, false, Field(Number{NumberKind::Size, 0, kRamLimit}, At<&Board::RamBase>)},
      {kKeyRamSize, false,
       Field(Number{NumberKind::Size, kBoardPageSize, kRamLimit}, At<&Board::RamSize>)},
      {kKeyTscHz, false,
       Field(Number{NumberKind::Rate, 1'000'000, 100'000'000'000ULL}, At<&Board::TscHz>)},
      {kKeyTrace, false, Field(ParseBool, At<&Board::Trace>)},
      {kKeyDevelopmentRom, false, Field(ParseBool, At<&Board::DevelopmentRom>)},
      {kKeySmcMailboxSelector, false, Field(UpTo(UINT64_MAX), At<&Board::SmcMailboxSelector>)},
      {kKeyRomInfo, false, Field(ParseBool, At<&Board::RomInfo>)},
      {kKeyRomInfoText, false, Field(ParseRomInfoText, At<&Board::RomInfoText>)},
      {kKeyFlashImage, false, Field(ParsePath, At<&Board::FlashImage>)},
      {kKeyDiagHandOver, false, Field(ParseBool, At<&Board::DiagHandOver>)},
      {kKeyDiagStubFlags, false, Field(UpTo(0xFFFFFFFF), At<&Board::DiagStubFlags>)},
      {kKeyDiagDebugFeatureFlags, false,
       Field(UpTo(0xFFFFFFFF), At<&Board::DiagDebugFeatureFlags>)},
      {kKeyDiagSerialAttached, false, Field(ParseBool, At<&Board::DiagSerialAttached>)},
      {kKeyFirmwareVolumes, true, AddFirmwareVolume, ItemsIn<&Board::FirmwareVolumes>},
      {kKeyVariableStore, false, Field(ParsePath, At<&Board::VariableStore>)},
      {kKeySmcKey, true, AddSmcKey, ItemsIn<&Board::SmcKeys>},
      {kKeySmcNoKey, true, AddSmcNoKey, ItemsIn<&Board::SmcNoKeys>},
      {kKeySmcMailbox, false, Field(ParseBool, At<&Board::SmcMailbox>)},
      {kKeySmcStuckStatus, false, Field(UpTo(0xFF), At<&Board::SmcStuckStatus>)},
      {kKeySmcLegacy, false, Field(ParseBool, At<&Board::SmcLegacy>)},
      // In microseconds, or with a unit of time.
      {kKeySmcCommandDelay, false, Field(Microseconds{10'000'000}, At<&Board::SmcCommandDelayUs>)},
      {kKeyPciMmioBase, false,
       Field(Number{NumberKind::Size, 0, kPciExpressBase}, At<&Board::PciMmioBase>)},
      {kKeyPciMmioSize, false,
       Field(Number{NumberKind::Size, 0, kPciExpressBase}, At<&Board::PciMmioSize>)},
  };
  return kKeys;
}

} // namespace emu::board
