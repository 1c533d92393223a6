// Board-file keys of the platform: the ACPI root tables and the tables
// others install, platform data, the platform driver's HOBs (board code,
// processor, SMBIOS), mass storage on the PCI bus, the devices around the
// PCH, and the operating system's start.
#include <cctype>
#include <cstdio>

#include "PlatformData.h"
#include "emu/board/KeyTable.h"
#include "tools/common/Guid.h"

namespace emu {

const PlatformDataKeyName kPlatformDataKeyNames[6] = {
    {"SataPortList", SATA_PORT_LIST_KEY_GUID},
    {"PcieTopology", PCIE_TOPOLOGY_KEY_GUID},
    {"DisplayRootPorts", DISPLAY_ROOT_PORTS_KEY_GUID},
    {"DisplayRootPort", DISPLAY_ROOT_PORT_KEY_GUID},
    {"PciConfigWriteList", PCI_CONFIG_WRITE_LIST_KEY_GUID},
    {"PciConfigPatchList", PCI_CONFIG_PATCH_LIST_KEY_GUID},
};

namespace board {

namespace {

// `BB:DD.F VVVV:DDDD CCSSPP`: location, vendor and device id, class code
// (all hex).
bool ParseMassStorage(const std::string &Text, MassStorageConfig *C, std::string *Why) {
  std::vector<std::string> W = Words(Text);
  unsigned Vendor, Device, Class;
  char End;
  auto Hex = [](const std::string &S) {
    return S.find_first_not_of("0123456789abcdefABCDEF:") == std::string::npos;
  };
  if (W.size() != 3) {
    *Why = "expected 'BB:DD.F VVVV:DDDD CCSSPP', as in '02:00.0 144d:a808 010802'";
    return false;
  }
  if (!ParsePciLocation(W[0], C, Why))
    return false;
  if (!Hex(W[1]) || sscanf(W[1].c_str(), "%4x:%4x%c", &Vendor, &Device, &End) != 2 ||
      W[1].size() != 9 || !Hex(W[2]) || W[2].find(':') != std::string::npos || W[2].size() != 6 ||
      sscanf(W[2].c_str(), "%6x", &Class) != 1) {
    *Why = "expected the ids as VVVV:DDDD and the class as six hex digits, as in "
           "'144d:a808 010802'";
    return false;
  }
  C->VendorId = (uint16_t)Vendor;
  C->DeviceId = (uint16_t)Device;
  C->ClassCode = Class;
  return true;
}

// A GUID in registry form (8-4-4-4-12 hex digits), or a platform-data key name.
bool ParsePlatformDataKey(const std::string &Text, EFI_GUID *Guid, std::string *Why) {
  for (const PlatformDataKeyName &K : kPlatformDataKeyNames) {
    if (Text == K.Name) {
      *Guid = K.Guid;
      return true;
    }
  }
  if (host::ParseGuid(Text, Guid))
    return true;
  std::string Names;
  for (const PlatformDataKeyName &K : kPlatformDataKeyNames)
    Names += std::string(Names.empty() ? "" : ", ") + K.Name;
  *Why = Quote(Text) + " is neither a GUID nor a key name (" + Names + ")";
  return false;
}

bool ParseAcpiRoot(const std::string &V, AcpiRootForm *Root, std::string *Why) {
  static const std::pair<const char *, AcpiRootForm> kForms[] = {{"both", AcpiRootForm::Both},
                                                                 {"xsdt", AcpiRootForm::XsdtOnly},
                                                                 {"rsdt", AcpiRootForm::RsdtOnly},
                                                                 {"none", AcpiRootForm::None}};
  for (const auto &[Name, Form] : kForms)
    if (V == Name)
      return *Root = Form, true;
  return *Why = Quote(V) + " is not both, xsdt, rsdt or none", false;
}

bool AddAcpiTable(Board &B, const std::string &V, std::string *Why) {
  if (!CheckPath(V, Why))
    return false;
  B.AcpiTables.push_back(V);
  return true;
}

// `KEY FILE`: a platform-data blob, by key name or GUID.
bool AddPlatformData(Board &B, const std::string &V, std::string *Why) {
  std::vector<std::string> W = Words(V);
  EFI_GUID Key;
  if (W.size() != 2) {
    *Why = "expected a key (name or GUID) and a file, as in 'PcieTopology topology.bin'";
    return false;
  }
  if (!ParsePlatformDataKey(W[0], &Key, Why) || !CheckPath(W[1], Why))
    return false;
  B.PlatformData.emplace_back(Key, W[1]);
  return true;
}

// The board code: 1 to 8 printable ASCII characters.
bool ParseBoardId(const std::string &V, std::string *Id, std::string *Why) {
  bool Printable = !V.empty() && V.size() <= 8;
  for (char C : V)
    Printable = Printable && C > 0x20 && C < 0x7F;
  if (!Printable) {
    *Why = Quote(V) + " is not a board code of 1 to 8 printable ASCII characters";
    return false;
  }
  *Id = V;
  return true;
}

bool SetSmbiosVersion(Board &B, const std::string &V, std::string *Why) {
  // Major 2 or 3, one digit of minor (the 32-bit entry point keeps
  // it as a BCD digit).
  if (V.size() != 3 || (V[0] != '2' && V[0] != '3') || V[1] != '.' ||
      !isdigit((unsigned char)V[2])) {
    *Why = Quote(V) + " is not an SMBIOS version 2.x or 3.x (as 2.6, 2.7 or 3.0)";
    return false;
  }
  B.SmbiosMajor = (uint8_t)(V[0] - '0');
  B.SmbiosMinor = (uint8_t)(V[2] - '0');
  return true;
}

// A function's place and identity, or `none`: drop the drives given so far
// (the default board's among them).
bool AddMassStorage(Board &B, const std::string &V, std::string *Why) {
  if (V == "none") {
    B.MassStorage.clear();
    return true;
  }
  MassStorageConfig C;
  if (!ParseMassStorage(V, &C, Why))
    return false;
  B.MassStorage.push_back(C);
  return true;
}

} // namespace

const std::vector<KeyRow> &PlatformKeys() {
  static const std::vector<KeyRow> kKeys = {
      {kKeyAcpiRoot, false, Field(ParseAcpiRoot, At<&Board::AcpiRoot>)},
      {kKeyAcpiTableProtocol, false, Field(ParseBool, At<&Board::AcpiTableProtocol>)},
      {kKeyAcpiTable, true, AddAcpiTable, ItemsIn<&Board::AcpiTables>},
      {kKeyPlatformData, true, AddPlatformData, ItemsIn<&Board::PlatformData>},
      {kKeyPlatformHobs, false, Field(ParseBool, At<&Board::PlatformHobs>)},
      {kKeyBoardId, false, Field(ParseBoardId, At<&Board::BoardId>)},
      {kKeyBoardRevision, false, Field(UpTo(0xFFFFFFFF), At<&Board::BoardRevision>)},
      {kKeyGraphicsPm, false, Field(UpTo(0xFF), At<&Board::GraphicsPm>)},
      {kKeyCpuSockets, false, Field(Count{1, 8}, At<&Board::CpuSockets>)},
      {kKeyMaxNonTurboRatio, false,
       Field(Number{NumberKind::Plain, 1, 0xFF}, At<&Board::MaxNonTurboRatio>)},
      {kKeyCpuTurboMinRatio, false, Field(UpTo(0xFF), At<&Board::CpuTurboMinRatio>)},
      {kKeyCpuTurboMaxRatio, false, Field(UpTo(0xFF), At<&Board::CpuTurboMaxRatio>)},
      {kKeySmbiosVersion, false, SetSmbiosVersion},
      // Up to the last handle before those the SMBIOS format reserves.
      {kKeySmbiosFirstHandle, false, Field(UpTo(0xFEFE), At<&Board::SmbiosFirstHandle>)},
      // Its items are named by their index in the list, which starts with
      // the default board's functions.
      {kKeyMassStorage, true, AddMassStorage, ItemsIn<&Board::MassStorage>},
      {kKeyPciPatchSignals, false, Field(Count{0, 8}, At<&Board::PciPatchSignals>)},
      {kKeyBootMode, false, Field(UpTo(0xFFFFFFFF), At<&Board::BootMode>)},
      {kKeyMakerOsBoots, false, Field(ParseBool, At<&Board::MakerOsBoots>)},
      {kKeyPowerCycleLinks, false, Field(ParseBool, At<&Board::PowerCycleLinks>)},
      {kKeyCpuPStates, false, Field(Count{0, 120}, At<&Board::CpuPStates>)},
      {kKeyP2sbHidden, false,
       Field(ParseBool, At<&Board::PlatformDevices, &PlatformPciConfig::Gpio,
                           &GpioCommunityConfig::P2sbHidden>)},
  };
  return kKeys;
}

} // namespace board

} // namespace emu
