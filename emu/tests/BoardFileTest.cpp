// Board files: a file that sets every key, each key of the key tables
// bound to its own field, the value syntax, paths relative to the file, a
// table of bad lines, each rejected with its line named, the text checks,
// and single keys set from options.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <tuple>
#include <unistd.h>

#include "PlatformData.h"
#include "emu/board/Board.h"
#include "emu/board/BoardDevices.h"
#include "emu/board/KeyTable.h"
#include "emu/devices/Flash.h"
#include "emu/machine/Machine.h"
#include "tests/support/TempFolder.h"
#include "uefi/UefiServices.h"

namespace emu {
namespace {

TEST(BoardFile, EveryKey) {
  // A raw string, so the \n inside the quoted RomInfoText is a backslash and an n that the parser
  // must decode itself. The # after it sits inside quotes and stays part of the value, while each
  // unquoted "# ..." after a value is dropped as a comment.
  const char *Text = R"(# the test board
RamBase = 0x20000000
RamSize = 512M            # sizes take K, M, G
TscHz = 2.4GHz            # rates take k, M, G
PmTimerStart = 0xFFFF00
Com1 = tcp:4555
Trace = yes
DevelopmentRom = on
SmcMailboxSelector = 1
RomInfo = true
RomInfoText = "Board-ID: T\nUUID: 1 # not a comment\n"
FlashImage = /images/flash.bin
RtcStart = 2030-02-28 23:59:30
Cmos = 0x40 0x12
Cmos = 0xAC 100
DiagHandOver = false
DiagStubFlags = 0x17
DiagDebugFeatureFlags = 0x400
DiagSerialAttached = 1

FirmwareVolumes = /fv/a.fv
FirmwareVolumes = "/fv/with space.fv"
VariableStore = /vars/store.bin
SmcKey = STDK ui16 0100
SmcKey = MOJO ui8 00 ro
SmcNoKey = LGPE
SmcMailbox = no
SmcStuckStatus = 0x50
SmcLegacy = off
SmcCommandDelay = 250
TimeLimit = 1500ms
Com1Uart = no
RecoveryFolder = /recovery
RecoveryBoot = yes
RamDiskScatter = 3M
RamDiskScatter = 0x1235
ChunksPerSecond = 12
RamFsKind = 1
)";
  Board B;
  std::string Error;
  // Parsing must succeed before any field is read; on failure the message is printed, so a broken
  // line is named at once.
  ASSERT_TRUE(ParseBoard(Text, "test.board", &B, &Error)) << Error;
  EXPECT_EQ(B.RamBase, 0x20000000u);
  // "512M" is 512 × 2^20 = 536870912 bytes: size suffixes are binary.
  EXPECT_EQ(B.RamSize, 512u << 20);
  // "2.4GHz" takes a decimal fraction times 10^9, giving exactly 2400000000 with nothing rounded
  // off.
  EXPECT_EQ(B.TscHz, 2400000000u);
  EXPECT_EQ(B.PmTimerStart, 0xFFFF00u);
  EXPECT_EQ(B.Com1, Com1Peer::Tcp);
  // One "tcp:4555" value fills two fields, the peer kind and the port.
  EXPECT_EQ(B.Com1TcpPort, 4555);
  EXPECT_TRUE(B.Trace);
  EXPECT_TRUE(B.DevelopmentRom);
  EXPECT_EQ(B.SmcMailboxSelector, 1u);
  EXPECT_TRUE(B.RomInfo);
  // The escapes are decoded to real newlines, and the # inside the quotes is kept.
  EXPECT_EQ(B.RomInfoText, "Board-ID: T\nUUID: 1 # not a comment\n");
  EXPECT_EQ(B.FlashImage, "/images/flash.bin");
  // The date and time are split into their six CivilTime fields in file order: year, month, day,
  // hour, minute, second.
  EXPECT_EQ(B.RtcStart, (CivilTime{2030, 2, 28, 23, 59, 30}));
  // Repeated Cmos lines append (index, byte) pairs in file order. The "100" shows that a byte may
  // be decimal as well as hex.
  EXPECT_EQ(B.Cmos, (std::vector<std::pair<uint8_t, uint8_t>>{{0x40, 0x12}, {0xAC, 100}}));
  EXPECT_FALSE(B.DiagHandOver);
  EXPECT_EQ(B.DiagStubFlags, 0x17u);
  EXPECT_EQ(B.DiagDebugFeatureFlags, 0x400u);
  EXPECT_EQ(B.DiagSerialAttached, true);
  // Repeated FirmwareVolumes lines append. Quoting lets a path hold a space; the quotes themselves
  // are not kept.
  EXPECT_EQ(B.FirmwareVolumes, (std::vector<std::string>{"/fv/a.fv", "/fv/with space.fv"}));
  EXPECT_EQ(B.VariableStore, "/vars/store.bin");
  ASSERT_EQ(B.SmcKeys.size(), 2u);
  // Names are compared through SmcKeyName so that both sides use the same packing of four
  // characters.
  EXPECT_EQ(B.SmcKeys[0].first, SmcKeyName("STDK"));
  EXPECT_EQ(B.SmcKeys[0].second.Type, SmcKeyName("ui16"));
  // The hex string "0100" becomes the bytes {1, 0} in written order.
  EXPECT_EQ(B.SmcKeys[0].second.Value, (std::vector<uint8_t>{1, 0}));
  // Without a trailing "ro" the key is writable.
  EXPECT_TRUE(B.SmcKeys[0].second.Writable);
  // The three-letter type "ui8" is stored as the four-character name "ui8 ", padded with a space.
  EXPECT_EQ(B.SmcKeys[1].second.Type, SmcKeyName("ui8 "));
  EXPECT_FALSE(B.SmcKeys[1].second.Writable);
  // "ro" both clears Writable and sets the read-only attribute.
  EXPECT_EQ(B.SmcKeys[1].second.Attribute, kSmcAttributeRead);
  EXPECT_EQ(B.SmcNoKeys, (std::vector<uint32_t>{SmcKeyName("LGPE")}));
  EXPECT_FALSE(B.SmcMailbox);
  EXPECT_EQ(B.SmcStuckStatus, 0x50);
  EXPECT_FALSE(B.SmcLegacy);
  EXPECT_EQ(B.SmcCommandDelayUs, 250u);
  // "1500ms" is held in picoseconds, as 1500 × kPsPerMs.
  EXPECT_EQ(B.TimeLimitPs, 1500 * kPsPerMs);
  EXPECT_FALSE(B.Com1Uart);
  // Durations: bare seconds, seconds, milliseconds, minutes.
  for (auto [Text, Ps] : {std::pair{"90", 90 * kPsPerSecond}, std::pair{"2s", 2 * kPsPerSecond},
                          std::pair{"1us", kPsPerUs}, std::pair{"1.5min", 90 * kPsPerSecond}}) {
    // Each row uses a fresh board, since TimeLimit given twice in one board would be a different
    // case. A bare "90" counts seconds, and "1.5min" works out to 90 s.
    Board D;
    ASSERT_TRUE(ParseBoard(std::string("TimeLimit = ") + Text, "t", &D, &Error)) << Error;
    EXPECT_EQ(D.TimeLimitPs, Ps);
  }
  // Keys in microseconds: a bare number counts microseconds, a unit says its own.
  for (auto [Text, Us] : {std::pair{"250", 250u}, std::pair{"5ms", 5000u},
                          std::pair{"1.5ms", 1500u}, std::pair{"0x10", 16u}}) {
    Board D;
    // The same text goes to two keys that both count bare numbers in microseconds. Each stores its
    // value in its own unit, so one parse checks both scalings; "0x10" shows that hex is allowed
    // and gives 16 us.
    ASSERT_TRUE(ParseBoard(std::string("EmmcBusy = ") + Text + "\nSmcCommandDelay = " + Text, "t",
                           &D, &Error))
        << Error;
    // EmmcBusy is stored in picoseconds: 250 us gives 250 × kPsPerUs.
    EXPECT_EQ(D.Chipset.Model.Emmc.Card.BusyPs, Us * kPsPerUs) << Text;
    // SmcCommandDelay stays in microseconds: "1.5ms" gives 1500.
    EXPECT_EQ(D.SmcCommandDelayUs, Us) << Text;
  }
  EXPECT_EQ(B.RecoveryFolder, "/recovery");
  EXPECT_TRUE(B.RecoveryBoot);
  // Scatter sizes need not be page multiples: 0x1235 (4661) is kept as given, next to 3M =
  // 3145728.
  EXPECT_EQ(B.RamDiskScatter, (std::vector<uint64_t>{3u << 20, 0x1235}));
  EXPECT_EQ(B.ChunksPerSecond, 12u);
  EXPECT_EQ(B.RamFsKind, 1u);
  // Each setting remembers where it came from.
  EXPECT_EQ(B.OriginOf(kKeyRamSize), "test.board:3");
  EXPECT_EQ(B.OriginOf(kKeyFirmwareVolumes, 1), "test.board:22");
  EXPECT_EQ(B.OriginOf(kKeyCmos, 0), "test.board:14");
  // A board no file has touched reports its values as coming from the default board.
  EXPECT_EQ(Board{}.OriginOf(kKeyRamSize), "default board");
}

// One key set alone on the default board: the value, what its field must
// then read, and whether two boards' fields agree.
struct KeyCase {
  // The key being tested, as listed in the key tables.
  BoardKey Key;
  // The value text, applied as an option would give it.
  std::string Value;
  // True when the board's field reads what this value should produce.
  std::function<bool(const Board &)> Holds;
  // True when this case's field reads the same on two boards; it is used to prove that other keys
  // left the field alone.
  std::function<bool(const Board &, const Board &)> Same;
  // Another key whose field this value changes too (ChipsetConfigHob =
  // no drops the data ChipsetConfig writes into).
  std::optional<BoardKey> Also = std::nullopt;
};

// Field is a member of Board or a function of the board that reads one.
template <typename Field, typename T>
KeyCase Sets(BoardKey Key, std::string Value, Field Read, T Expected,
             std::optional<BoardKey> Also = std::nullopt) {
  // Read and Expected are captured by value, so the case outlives the call. std::invoke lets Read
  // be either a pointer to a Board data member or a lambda that reads a nested field.
  return {
      Key, std::move(Value), [=](const Board &B) { return std::invoke(Read, B) == Expected; },
      [=](const Board &A, const Board &B) { return std::invoke(Read, A) == std::invoke(Read, B); },
      Also};
}

// Turns a GUID into its raw bytes, so platform-data keys can be compared and stored as plain
// strings.
std::string GuidBytes(const EFI_GUID &Guid) {
  return std::string((const char *)&Guid, sizeof Guid);
}

// Every key the board file knows, taken from the key tables themselves, set
// alone on the default board: its field reads the value, and the fields of
// every other key keep the default's. A row bound to the wrong field (a
// TrustedKey1 that fills slot 2) fails here, and so does a key without a
// case.
TEST(BoardFile, EachKeyFillsItsOwnFieldAndNoOther) {
  // The expected ChipsetConfig blob: the default blob with the 4 bytes at 0x564 set to 6, which is
  // what the value "0x564 4 0x6" must produce.
  std::vector<uint8_t> Patched = DefaultChipsetConfig();
  PutChipsetConfig(Patched, 0x564, 4, 0x6);
  // Each value here must differ from the default board's (checked below). Otherwise setting the
  // key would prove nothing about which field it wrote.
  const KeyCase Cases[] = {
      // The machine.
      Sets(kKeyRamBase, "0x20000000", &Board::RamBase, 0x20000000u),
      Sets(kKeyRamSize, "256M", &Board::RamSize, 256u << 20),
      Sets(kKeyTscHz, "2.4GHz", &Board::TscHz, 2'400'000'000u),
      Sets(kKeyTrace, "yes", &Board::Trace, true),
      Sets(kKeyDevelopmentRom, "on", &Board::DevelopmentRom, true),
      Sets(kKeySmcMailboxSelector, "1", &Board::SmcMailboxSelector, 1u),
      Sets(kKeyRomInfo, "false", &Board::RomInfo, false),
      Sets(kKeyRomInfoText, "Board-ID: T\n", &Board::RomInfoText, "Board-ID: T\n"),
      Sets(kKeyFlashImage, "/images/flash.bin", &Board::FlashImage, "/images/flash.bin"),
      Sets(kKeyDiagHandOver, "false", &Board::DiagHandOver, false),
      Sets(kKeyDiagStubFlags, "0x17", &Board::DiagStubFlags, 0x17u),
      Sets(kKeyDiagDebugFeatureFlags, "0x400", &Board::DiagDebugFeatureFlags, 0x400u),
      Sets(kKeyDiagSerialAttached, "no", &Board::DiagSerialAttached, false),
      Sets(kKeyFirmwareVolumes, "/fv/a.fv", &Board::FirmwareVolumes,
           std::vector<std::string>{"/fv/a.fv"}),
      Sets(kKeyVariableStore, "/vars/store.bin", &Board::VariableStore, "/vars/store.bin"),
      Sets(
          kKeySmcKey, "STDK ui16 0100 ro",
          [](const Board &B) {
            // SmcKeys entries are flattened into tuples of every field, so two boards compare with
            // == field by field.
            std::vector<std::tuple<uint32_t, uint32_t, uint8_t, std::vector<uint8_t>, bool>> Keys;
            for (const auto &[Name, K] : B.SmcKeys)
              Keys.emplace_back(Name, K.Type, K.Attribute, K.Value, K.Writable);
            return Keys;
          },
          std::vector<std::tuple<uint32_t, uint32_t, uint8_t, std::vector<uint8_t>, bool>>{
              {SmcKeyName("STDK"), SmcKeyName("ui16"), kSmcAttributeRead, {1, 0}, false}}),
      Sets(kKeySmcNoKey, "LGPE", &Board::SmcNoKeys, std::vector<uint32_t>{SmcKeyName("LGPE")}),
      Sets(kKeySmcMailbox, "no", &Board::SmcMailbox, false),
      Sets(kKeySmcStuckStatus, "0x50", &Board::SmcStuckStatus, 0x50),
      Sets(kKeySmcLegacy, "off", &Board::SmcLegacy, false),
      Sets(kKeySmcCommandDelay, "250", &Board::SmcCommandDelayUs, 250u),
      Sets(kKeyPciMmioBase, "0xA0000000", &Board::PciMmioBase, 0xA0000000u),
      Sets(kKeyPciMmioSize, "0x8000000", &Board::PciMmioSize, 0x8000000u),
      // COM1 and time.
      Sets(kKeyPmTimerStart, "0xFFFF00", &Board::PmTimerStart, 0xFFFF00u),
      Sets(
          kKeyCom1, "tcp:4555", [](const Board &B) { return std::pair(B.Com1, B.Com1TcpPort); },
          std::pair(Com1Peer::Tcp, (uint16_t)4555)),
      Sets(kKeyCom1Uart, "no", &Board::Com1Uart, false),
      Sets(kKeyTimeLimit, "1500ms", &Board::TimeLimitPs, 1500 * kPsPerMs),
      Sets(kKeyRtcStart, "2030-02-28 23:59:30", &Board::RtcStart,
           CivilTime{2030, 2, 28, 23, 59, 30}),
      Sets(kKeyCmos, "0x40 0x12", &Board::Cmos,
           std::vector<std::pair<uint8_t, uint8_t>>{{0x40, 0x12}}),
      // The network.
      Sets(
          kKeyNicPresent, "no", [](const Board &B) { return B.Nic.Present; }, false),
      Sets(
          kKeyNicLocation, "00:1c.0",
          [](const Board &B) { return std::tuple(B.Nic.Bus, B.Nic.Device, B.Nic.Function); },
          std::tuple<uint8_t, uint8_t, uint8_t>(0, 0x1C, 0)),
      Sets(
          kKeyNicDeviceId, "0x1234", [](const Board &B) { return B.Nic.DeviceId; }, 0x1234),
      Sets(
          kKeyNicSubsystemVendorId, "0x4321",
          [](const Board &B) { return B.Nic.SubsystemVendorId; }, 0x4321),
      Sets(
          kKeyNicSubsystemId, "0x0002", [](const Board &B) { return B.Nic.SubsystemId; }, 2),
      Sets(
          kKeyNicMode, "bootloader", [](const Board &B) { return B.Nic.Mode; },
          NicBootMode::BootLoader),
      Sets(
          kKeyNicFirmwareMajor, "3", [](const Board &B) { return B.Nic.FirmwareMajor; }, 3),
      Sets(
          kKeyNicFirmwareMac, "02:00:00:00:00:01", [](const Board &B) { return B.Nic.FirmwareMac; },
          std::array<uint8_t, 6>{2, 0, 0, 0, 0, 1}),
      Sets(
          kKeyNicMacFeed, "0x1234", [](const Board &B) { return B.Nic.MacFeed; }, 0x1234u),
      Sets(
          kKeyNicLinkUp, "no", [](const Board &B) { return B.Nic.LinkUp; }, false),
      Sets(
          kKeyNicPhyHasFirmware, "yes", [](const Board &B) { return B.Nic.PhyHasFirmware; }, true),
      Sets(
          kKeyNicBootStatusDelay, "500", [](const Board &B) { return B.Nic.BootStatusPs; },
          500 * kPsPerUs),
      Sets(
          kKeyNicFirmwareStartDelay, "1ms", [](const Board &B) { return B.Nic.FirmwareStartPs; },
          kPsPerMs),
      Sets(
          kKeyNicPeerMac, "02:00:00:00:00:02", [](const Board &B) { return B.Nic.Peer.Mac; },
          MacAddress{2, 0, 0, 0, 0, 2}),
      Sets(
          kKeyNicPeerIp, "10.0.2.9", [](const Board &B) { return B.Nic.Peer.Ip; },
          Ipv4Address{10, 0, 2, 9}),
      Sets(
          kKeyNicPeerAnswersArp, "no", [](const Board &B) { return B.Nic.Peer.AnswersArp; },
          false),
      Sets(
          kKeyNicLinkFrame, "500 ffffffffffff0200000000010806",
          [](const Board &B) { return B.Nic.LinkFrames; },
          std::vector<std::pair<uint64_t, std::vector<uint8_t>>>{
              {500 * kPsPerUs, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 1, 8, 6}}}),
      Sets(kKeyNetworkUp, "false", &Board::NetworkUp, false),
      Sets(kKeyNetworkStationIp, "192.168.1.5", &Board::NetworkStationIp,
           Ipv4Address{192, 168, 1, 5}),
      // The chipset.
      Sets(
          kKeyPchLpcDeviceId, "0x9D84", [](const Board &B) { return B.Chipset.Model.LpcDeviceId; },
          0x9D84),
      Sets(
          kKeyPchLpcRevision, "0x0C", [](const Board &B) { return B.Chipset.Model.LpcRevision; },
          0x0C),
      Sets(
          kKeyHostBridgeDeviceId, "0x3E34",
          [](const Board &B) { return B.Chipset.Model.HostBridgeDeviceId; }, 0x3E34),
      Sets(
          kKeyCpuSignature, "0x806EA", [](const Board &B) { return B.Chipset.Model.CpuSignature; },
          0x806EAu),
      Sets(
          kKeySpiCycleStuck, "yes", [](const Board &B) { return B.Chipset.Model.SpiCycleStuck; },
          true),
      Sets(
          kKeySwallowResets, "on", [](const Board &B) { return B.Chipset.Model.SwallowResets; },
          true),
      Sets(
          kKeyChipsetConfigHob, "no",
          [](const Board &B) { return B.Chipset.Hobs.Config.has_value(); }, false,
          kKeyChipsetConfig),
      Sets(
          kKeyChipsetConfig, "0x564 4 0x6", [](const Board &B) { return B.Chipset.Hobs.Config; },
          std::optional(Patched)),
      Sets(
          kKeyPendingReset, "cold", [](const Board &B) { return B.Chipset.Hobs.PendingReset; },
          std::optional(PendingResetData(EfiResetCold))),
      Sets(
          kKeyMeResetBypass, "protocol",
          [](const Board &B) {
            return std::pair(B.Chipset.Hobs.MeResetBypass, B.Chipset.StandIns.MeResetBypass);
          },
          std::pair(false, true)),
      Sets(
          kKeyMeMode, "3", [](const Board &B) { return B.Chipset.StandIns.MeMode; }, 3u),
      Sets(
          kKeyHeciReply, "0x01000000", [](const Board &B) { return B.Chipset.StandIns.HeciReply; },
          0x01000000u),
      Sets(
          kKeyBootClearPort, "0x80", [](const Board &B) { return B.Chipset.StandIns.BootClearPort; },
          std::optional<uint16_t>(0x80)),
      Sets(
          kKeyLegacyBoot, "true", [](const Board &B) { return B.Chipset.StandIns.LegacyBoot; },
          true),
      Sets(
          kKeyHdAudioPresent, "no", [](const Board &B) { return B.Chipset.Model.HdAudioPresent; },
          false),
      Sets(
          kKeyHdAudioConfigBlock, "no",
          [](const Board &B) { return B.Chipset.StandIns.HdAudioBlock; }, false),
      Sets(
          kKeyHdAudioEndpoints, "0xE",
          [](const Board &B) { return B.Chipset.StandIns.HdAudioEndpoints; }, 0xEu),
      Sets(
          kKeyHdAudioFeatures, "0x1234",
          [](const Board &B) { return B.Chipset.StandIns.HdAudioFeatures; }, 0x1234u),
      Sets(
          kKeyEmmcPresent, "no", [](const Board &B) { return B.Chipset.Model.Emmc.Present; },
          false),
      Sets(
          kKeyEmmcHostCapabilities, "0x2",
          [](const Board &B) { return B.Chipset.Model.Emmc.CapabilitiesHigh; }, 0x2u),
      Sets(
          kKeyEmmcReceiveWindow, "2-4,9",
          [](const Board &B) { return B.Chipset.Model.Emmc.Card.ReceiveWindow; },
          std::vector<uint8_t>{2, 3, 4, 9}),
      Sets(
          kKeyEmmcTransmitWindow, "none",
          [](const Board &B) { return B.Chipset.Model.Emmc.Card.TransmitWindow; },
          std::vector<uint8_t>{}),
      Sets(
          kKeyEmmcWriteProtect, "2",
          [](const Board &B) { return B.Chipset.Model.Emmc.Card.WriteProtectType; }, 2),
      Sets(
          kKeyEmmcBusy, "300", [](const Board &B) { return B.Chipset.Model.Emmc.Card.BusyPs; },
          300 * kPsPerUs),
      Sets(
          kKeyEmmcFault, "6 status 0x80 3",
          [](const Board &B) {
            // The fault list is flattened to tuples so whole lists compare with ==.
            std::vector<std::tuple<uint8_t, EmmcCommandFault::Kind, uint32_t, uint32_t>> Faults;
            for (const EmmcCommandFault &F : B.Chipset.Model.Emmc.Card.Faults)
              Faults.emplace_back(F.Command, F.What, F.StatusBits, F.Occurrence);
            return Faults;
          },
          std::vector<std::tuple<uint8_t, EmmcCommandFault::Kind, uint32_t, uint32_t>>{
              {6, EmmcCommandFault::Kind::Status, 0x80, 3}}),
      Sets(
          kKeyEmmcDriver, "no", [](const Board &B) { return B.Chipset.EmmcDriver.Present; }, false),
      Sets(
          kKeyEmmcTestBlock, "0x40", [](const Board &B) { return B.Chipset.EmmcDriver.TestBlock; },
          0x40u),
      Sets(
          kKeyEmmcBusWidth, "1", [](const Board &B) { return B.Chipset.EmmcDriver.BusWidth; }, 1),
      Sets(
          kKeyEmmcReadOnly, "true", [](const Board &B) { return B.Chipset.EmmcDriver.ReadOnly; },
          true),
      // The platform.
      Sets(kKeyAcpiRoot, "rsdt", &Board::AcpiRoot, AcpiRootForm::RsdtOnly),
      Sets(kKeyAcpiTableProtocol, "off", &Board::AcpiTableProtocol, false),
      Sets(kKeyAcpiTable, "/abs/ssdt.dat", &Board::AcpiTables,
           std::vector<std::string>{"/abs/ssdt.dat"}),
      Sets(
          kKeyPlatformData, "PcieTopology /blobs/topology.bin",
          [](const Board &B) {
            // Platform-data keys are turned into raw GUID bytes so the list compares as strings.
            std::vector<std::pair<std::string, std::string>> Blobs;
            for (const auto &[Key, File] : B.PlatformData)
              Blobs.emplace_back(GuidBytes(Key), File);
            return Blobs;
          },
          std::vector<std::pair<std::string, std::string>>{
              {GuidBytes(gPcieTopologyKeyGuid), "/blobs/topology.bin"}}),
      Sets(kKeyPlatformHobs, "no", &Board::PlatformHobs, false),
      Sets(kKeyBoardId, "w407", &Board::BoardId, "w407"),
      Sets(kKeyBoardRevision, "6", &Board::BoardRevision, 6u),
      Sets(kKeyGraphicsPm, "0", &Board::GraphicsPm, 0),
      Sets(kKeyCpuSockets, "2", &Board::CpuSockets, 2u),
      Sets(kKeyMaxNonTurboRatio, "40", &Board::MaxNonTurboRatio, 40),
      Sets(kKeyCpuTurboMinRatio, "10", &Board::CpuTurboMinRatio, 10),
      Sets(kKeyCpuTurboMaxRatio, "45", &Board::CpuTurboMaxRatio, 45),
      Sets(
          kKeySmbiosVersion, "2.7",
          [](const Board &B) { return std::pair(B.SmbiosMajor, B.SmbiosMinor); },
          std::pair<uint8_t, uint8_t>(2, 7)),
      Sets(kKeySmbiosFirstHandle, "0x100", &Board::SmbiosFirstHandle, 0x100),
      Sets(kKeyMassStorage, "03:00.0 8086:2822 018000", &Board::MassStorage,
           std::vector<MassStorageConfig>{kDefaultStorageController, kDefaultNvmeDrive,
                                          {3, 0, 0, 0x8086, 0x2822, 0x018000}}),
      Sets(kKeyPciPatchSignals, "2", &Board::PciPatchSignals, 2u),
      Sets(kKeyBootMode, "0x81", &Board::BootMode, 0x81u),
      Sets(kKeyMakerOsBoots, "yes", &Board::MakerOsBoots, true),
      Sets(kKeyPowerCycleLinks, "no", &Board::PowerCycleLinks, false),
      Sets(kKeyCpuPStates, "4", &Board::CpuPStates, 4u),
      Sets(
          kKeyP2sbHidden, "yes", [](const Board &B) { return B.PlatformDevices.Gpio.P2sbHidden; },
          true),
      // Recovery and signed images.
      Sets(kKeyTrustedKeyPolicy, "0x11", &Board::TrustedKeyPolicy, 0x11u),
      Sets(
          kKeyTrustedKeys[0], "/k/0.pem", [](const Board &B) { return B.TrustedKeys[0]; },
          "/k/0.pem"),
      Sets(
          kKeyTrustedKeys[1], "/k/1.pem", [](const Board &B) { return B.TrustedKeys[1]; },
          "/k/1.pem"),
      Sets(
          kKeyTrustedKeys[2], "/k/2.pem", [](const Board &B) { return B.TrustedKeys[2]; },
          "/k/2.pem"),
      Sets(
          kKeyTrustedKeys[3], "/k/3.pem", [](const Board &B) { return B.TrustedKeys[3]; },
          "/k/3.pem"),
      Sets(kKeyFileSystemFolder, "/disk", &Board::FileSystemFolder, "/disk"),
      Sets(kKeyRecoveryFolder, "/recovery", &Board::RecoveryFolder, "/recovery"),
      Sets(kKeyRecoveryBoot, "yes", &Board::RecoveryBoot, true),
      Sets(kKeyRamDiskScatter, "3M", &Board::RamDiskScatter, std::vector<uint64_t>{3u << 20}),
      Sets(kKeyChunksPerSecond, "12", &Board::ChunksPerSecond, 12u),
      Sets(kKeyRamFsKind, "1", &Board::RamFsKind, 1u),
  };
  // Finds a case by key name with a linear search; it returns nullptr when no case names the key.
  auto CaseOf = [&](std::string_view Name) -> const KeyCase * {
    for (const KeyCase &C : Cases)
      if (C.Key.Name() == Name)
        return &C;
    return nullptr;
  };
  // One untouched board serves as the reference for every comparison.
  const Board Default;
  // Walks the key tables themselves rather than the cases, so a key added to a table with no case
  // fails here.
  for (const board::KeyRow *Row : board::AllKeys()) {
    std::string Name(Row->Key.Name());
    const KeyCase *C = CaseOf(Name);
    if (C == nullptr) {
      // The test records the failure and moves on, so one run reports every key that has no case.
      ADD_FAILURE() << "key " << Name << " has no case here: add one";
      continue;
    }
    // A value equal to the default cannot show that the key wrote its field, so the test stops at
    // once.
    ASSERT_FALSE(C->Holds(Default)) << Name << ": the case's value is the default's";
    Board B;
    std::string Error;
    // The value goes through the option path on a fresh default board, so only this one key
    // differs from Default.
    ASSERT_TRUE(ApplyBoardKey(&B, Row->Key, C->Value, "--test", &Error)) << Error;
    // The key must fill its own field, which catches a row bound to the wrong member.
    EXPECT_TRUE(C->Holds(B)) << Name << " = " << C->Value << " did not fill " << Name << "'s field";
    for (const KeyCase &Other : Cases) {
      // Skips this case itself and the one key whose field this value is known to change
      // (ChipsetConfigHob = no clears the ChipsetConfig data).
      if (&Other == C || (C->Also && C->Also->Name() == Other.Key.Name()))
        continue;
      // Any other field that moved means this key's row writes into someone else's field.
      EXPECT_TRUE(Other.Same(B, Default))
          << Name << " = " << C->Value << " changed the field of " << Other.Key.Name();
    }
  }
  // And no case names a key the tables lack.
  for (const KeyCase &C : Cases) {
    // Listed becomes true once any table row has the case's name. It checks the reverse direction:
    // a case whose key was removed from the tables.
    bool Listed = false;
    for (const board::KeyRow *Row : board::AllKeys())
      Listed = Listed || Row->Key.Name() == C.Key.Name();
    EXPECT_TRUE(Listed) << C.Key.Name() << " is no key of the tables";
  }
}

// Pins the default board's values that other tests and boards rely on.
TEST(BoardFile, DefaultsAndLayers) {
  Board B;
  EXPECT_EQ(B.RamBase, 0x50000000u);
  EXPECT_EQ(B.RamSize, 512u << 20);
  EXPECT_EQ(B.TscHz, 3600000000u);
  EXPECT_EQ(B.Com1, Com1Peer::None);
  EXPECT_TRUE(B.DiagHandOver);
  EXPECT_EQ(B.DiagStubFlags, 0u);
  // With no file set, the selector has no value at all, which is different from 0.
  EXPECT_FALSE(B.SmcMailboxSelector.has_value());
  // A second layer changes only what it names; repeatable keys append.
  std::string Error;
  // Parsing into a board that already holds values adds a layer on top of them rather than
  // starting over.
  ASSERT_TRUE(ParseBoard("FirmwareVolumes = a.fv\nCom1 = stdio\n", "one", &B, &Error));
  ASSERT_TRUE(ParseBoard("FirmwareVolumes = b.fv\n", "two", &B, &Error));
  // Com1 is not named by the second layer, so the first layer's stdio survives.
  EXPECT_EQ(B.Com1, Com1Peer::Stdio);
  // FirmwareVolumes is repeatable, so the second layer appends b.fv after a.fv instead of
  // replacing it.
  EXPECT_EQ(B.FirmwareVolumes, (std::vector<std::string>{"a.fv", "b.fv"}));
}

// A peer on COM1 attaches the line unless the board says otherwise.
TEST(BoardFile, SerialFlagFollowsThePeerUnlessSet) {
  struct Case {
    const char *Text;
    bool Attached;
  };
  // An empty file means no peer, so the line is not attached. stdio or tcp (port 0 is accepted)
  // attaches it, and an explicit DiagSerialAttached wins over whatever the peer implies, in either
  // direction.
  const Case Cases[] = {
      {"", false},
      {"Com1 = stdio", true},
      {"Com1 = tcp:0", true},
      {"Com1 = none", false},
      {"Com1 = tcp:0\nDiagSerialAttached = false", false},
      {"DiagSerialAttached = true", true},
  };
  for (const Case &C : Cases) {
    Board B;
    std::string Error;
    ASSERT_TRUE(ParseBoard(C.Text, "b", &B, &Error)) << Error;
    // The text is streamed with a failure, so the row that broke is named.
    EXPECT_EQ(B.SerialAttachedAtHandOver(), C.Attached) << C.Text;
  }
}

TEST(BoardFile, TextFromEditorsAndBinaryFiles) {
  Board B;
  std::string Error;
  // A leading UTF-8 byte-order mark and CRLF line ends are accepted, as editors often write them;
  // both keys still take effect.
  ASSERT_TRUE(ParseBoard("\xEF\xBB\xBFRamSize = 256M\r\nTrace = on\r\n", "b", &B, &Error)) << Error;
  EXPECT_EQ(B.RamSize, 256u << 20);
  EXPECT_TRUE(B.Trace);
  // Non-ASCII UTF-8 and a tab inside a quoted value count as text.
  ASSERT_TRUE(ParseBoard("RomInfoText = \"Caf\xC3\xA9\tBoard\"", "b", &B, &Error)) << Error;

  struct Case {
    std::string Text;
    const char *Expected; // the whole message
  };
  using namespace std::string_literals;
  // The s suffix builds std::string literals, so embedded NUL bytes stay in the text instead of
  // ending it. Columns count bytes from 1: in "Trace = o\0n" the prefix "Trace = " is 8 bytes, 'o'
  // is column 9 and the NUL is column 10. A lone \r without \n is rejected at column 11;
  // "RomInfoText = " is 14 bytes, so the broken UTF-8 byte sits at column 15. Valid UTF-8 (the
  // euro sign, "Coloür") is echoed raw. A path escape that decodes to a control byte is shown
  // escaped.
  const Case Cases[] = {
      {"Trace = o\0n"s, "b:1: byte \\x00 at column 10 is not text (a board file is UTF-8 text)"},
      {"# fine\nTrace = \x1B[31mon"s,
       "b:2: byte \\x1b at column 9 is not text (a board file is UTF-8 text)"},
      {"Trace = on\rRamSize = 1G"s,
       "b:1: byte \\x0d at column 11 is not text (a board file is UTF-8 text)"},
      {"\x7F"
       "ELF\x02\x01"s,
       "b:1: byte \\x7f at column 1 is not text (a board file is UTF-8 text)"},
      {"RomInfoText = \xC3("s,
       "b:1: byte \\xc3 at column 15 is not text (a board file is UTF-8 text)"},
      {"Trace = \"on\" \xE2\x82\xAC"s, "b:1: Trace: text after the closing quote: '\xE2\x82\xAC'"},
      {"Coloür = 1"s, "b:1: unknown key 'Coloür'"},
      {"FlashImage = a\\x0ab"s,
       "b:1: FlashImage: the path 'a\\x0ab' holds a byte that is not text"},
      {"FirmwareVolumes = a\\x00"s,
       "b:1: FirmwareVolumes: the path 'a\\x00' holds a byte that is not text"},
  };
  for (const Case &C : Cases) {
    Board Kept;
    // Each case parses into a fresh board; Error is reused and overwritten by each failure.
    EXPECT_FALSE(ParseBoard(C.Text, "b", &Kept, &Error));
    // The whole message must match exactly, not just a part of it.
    EXPECT_EQ(Error, C.Expected);
  }
}

// An option sets one key; its value is never read as board-file text.
TEST(BoardFile, AKeyFromAnOptionSetsThatKeyAlone) {
  Board B;
  std::string Error;
  // ApplyBoardKey takes the key by name and the value as a whole string; here it fills both the
  // Com1 peer and the port.
  ASSERT_TRUE(ApplyBoardKey(&B, "Com1", "tcp:4555", "--com1", &Error)) << Error;
  EXPECT_EQ(B.Com1TcpPort, 4555);
  // The origin of an option-set key is the option's name, not a file and line.
  EXPECT_EQ(B.OriginOf(kKeyCom1), "--com1");
  ASSERT_TRUE(ApplyBoardKey(&B, "FirmwareVolumes", "a.fv", "--fv", &Error));
  // Repeatable keys set by an option record the option per entry, like file lines do.
  EXPECT_EQ(B.OriginOf(kKeyFirmwareVolumes, 0), "--fv");

  struct Case {
    const char *Key;
    const char *Value;
    const char *Expected;
  };
  // A newline in the value does not start a second key, and the message shows it as \x0a. "#
  // comment" is part of an option value and not a comment. Quotes are not stripped, so "\"on\"" is
  // no boolean. RamSize 0xB0000000 on the default base 0x50000000 ends at 0x50000000 + 0xB0000000
  // - 1 = 0xffffffff, past 0xe0000000.
  const Case Cases[] = {
      {"Com1", "stdio\nRamSize = 1G",
       "--x: 'stdio\\x0aRamSize = 1G' is not none, stdio or tcp:PORT"},
      {"Com1", "none # comment", "--x: 'none # comment' is not none, stdio or tcp:PORT"},
      {"Trace", "\"on\"", "--x: '\"on\"' is not a boolean (true/false, yes/no, on/off, 1/0)"},
      {"RamSize", "0xB0000000",
       "--x: RAM 0x50000000-0xffffffff runs past 0xe0000000, where the MMIO windows begin"},
      {"Colour", "blue", "--x: unknown key 'Colour'"},
  };
  for (const Case &C : Cases) {
    // Each case starts from a copy of B, so a failed apply can be compared against the state
    // before it.
    Board Kept = B;
    EXPECT_FALSE(ApplyBoardKey(&Kept, C.Key, C.Value, "--x", &Error)) << C.Key;
    EXPECT_EQ(Error, C.Expected);
    // A rejected option leaves the board's fields as they were, including the RamSize that the
    // range check refused.
    EXPECT_EQ(Kept.RamSize, B.RamSize);
    EXPECT_EQ(Kept.Com1, B.Com1);
  }
}

// A mass-storage function that finds its PCI place taken is named by the
// line that gave it, wherever the list it joined began: after the default
// board's functions, after `none`, in a later file.
TEST(BoardFile, AMassStorageFunctionWithoutRoomIsNamedByItsLine) {
  // Each case lists board files parsed in order into one board, then installs the board's devices.
  struct Case {
    std::vector<std::pair<const char *, const char *>> Files; // name, text, in layers
    const char *Expected;
  };
  const Case Cases[] = {
      {{{"ms.board", "MassStorage = 02:00.0 144d:a808 010802\n"}},
       "ms.board:1: PCI 02:00.0 is taken: no room for a mass-storage function"},
      {{{"ms.board", "MassStorage = none\nMassStorage = 01:00.0 8086:2822 018000\n"
                     "MassStorage = 00:1f.0 8086:2822 018000\n"}},
       "ms.board:3: PCI 00:1f.0 is taken: no room for a mass-storage function"},
      {{{"one.board", "MassStorage = 03:00.0 8086:2822 018000\n"},
        {"two.board", "Trace = no\nMassStorage = 03:00.0 144d:a808 010802\n"}},
       "two.board:2: PCI 03:00.0 is taken: no room for a mass-storage function"},
  };
  // One machine is created and reused for every case.
  Machine &M = Machine::Create();
  for (const Case &C : Cases) {
    Board B;
    std::string Error;
    // Every layer must parse cleanly; the failure tested comes only when the devices are
    // installed.
    for (const auto &[Name, Text] : C.Files)
      ASSERT_TRUE(ParseBoard(Text, Name, &B, &Error)) << Error;
    // Install failure is reported as a null result with the message in Error.
    EXPECT_EQ(TryInstallBoardDevices(M, B, &Error), nullptr) << C.Expected;
    EXPECT_EQ(Error, C.Expected);
  }
}

TEST(BoardFile, PathsInAFileAreRelativeToIt) {
  // A scratch folder gives the board file a real location to resolve relative paths against.
  fwtest::TempFolder Scratch("emu-board");
  std::string Path = Scratch.Path("vb.board");
  std::ofstream(Path) << "FlashImage = flash.bin\nFirmwareVolumes = fv/Dxe.fv\n"
                         "FirmwareVolumes = /abs/Other.fv\nVariableStore = ../vars\n"
                         "RecoveryFolder = recovery\n";
  Board B;
  std::string Error;
  // LoadBoardFile reads the file from disk, unlike ParseBoard, which takes text and a name.
  ASSERT_TRUE(LoadBoardFile(Path, &B, &Error)) << Error;
  // A relative path is joined onto the board file's own folder.
  EXPECT_EQ(B.FlashImage, Scratch.Path("flash.bin"));
  EXPECT_EQ(B.FirmwareVolumes,
            (std::vector<std::string>{Scratch.Path("fv/Dxe.fv"), "/abs/Other.fv"}));
  // "../vars" is joined as written; the ".." is kept, not folded away.
  EXPECT_EQ(B.VariableStore, Scratch.Path("../vars"));
  EXPECT_EQ(B.RecoveryFolder, Scratch.Path("recovery"));

  // A file that cannot be read fails the load, and the message names the path.
  EXPECT_FALSE(LoadBoardFile("/nonexistent/vb.board", &B, &Error));
  EXPECT_NE(Error.find("/nonexistent/vb.board"), std::string::npos) << Error;
}

// The chipset's keys: the model's identities and knobs, the HOBs the
// earlier phase hands over, the stand-ins' answers.
TEST(BoardFile, ChipsetKeys) {
  // Every chipset key appears once here, except ChipsetConfig, which appears twice to show patches
  // stacking.
  const char *Text = R"(PchLpcDeviceId = 0x9D84
PchLpcRevision = 0x0C
HostBridgeDeviceId = 0x3E34
CpuSignature = 0x806EA
SpiCycleStuck = yes
SwallowResets = on
ChipsetConfig = 0x564 4 0x6
ChipsetConfig = 0x128 1 2
PendingReset = global
MeResetBypass = hob
MeMode = 3
HeciReply = 0x01000000
BootClearPort = 0x80
LegacyBoot = true
)";
  Board B;
  std::string Error;
  ASSERT_TRUE(ParseBoard(Text, "chipset.board", &B, &Error)) << Error;
  const ChipsetBoard &C = B.Chipset;
  EXPECT_EQ(C.Model.LpcDeviceId, 0x9D84);
  EXPECT_EQ(C.Model.LpcRevision, 0x0C);
  EXPECT_EQ(C.Model.HostBridgeDeviceId, 0x3E34);
  EXPECT_EQ(C.Model.CpuSignature, 0x806EAu);
  EXPECT_TRUE(C.Model.SpiCycleStuck);
  EXPECT_TRUE(C.Model.SwallowResets);
  ASSERT_TRUE(C.Hobs.Config);
  // The expected blob starts from the default config, with both patches applied in file order.
  std::vector<uint8_t> Expected = DefaultChipsetConfig();
  PutChipsetConfig(Expected, 0x564, 4, 6);
  PutChipsetConfig(Expected, 0x128, 1, 2);
  EXPECT_EQ(*C.Hobs.Config, Expected);
  // "global" is a platform-specific reset that carries the chipset global-reset GUID.
  EXPECT_EQ(C.Hobs.PendingReset,
            PendingResetData(EfiResetPlatformSpecific, &gChipsetGlobalResetGuid));
  EXPECT_TRUE(C.Hobs.MeResetBypass);
  EXPECT_FALSE(C.StandIns.MeResetBypass);
  EXPECT_EQ(C.StandIns.MeMode, 3u);
  EXPECT_EQ(C.StandIns.HeciReply, 0x01000000u);
  EXPECT_EQ(C.StandIns.BootClearPort, 0x80);
  EXPECT_TRUE(C.StandIns.LegacyBoot);

  struct Reset {
    const char *Value;
    std::optional<std::vector<uint8_t>> Data;
  };
  // "none" removes the pending-reset HOB. The named forms map to the EFI reset types, and a bare
  // number is taken as a raw reset type.
  const Reset Resets[] = {{"none", std::nullopt},
                          {"cold", PendingResetData(EfiResetCold)},
                          {"warm", PendingResetData(EfiResetWarm)},
                          {"shutdown", PendingResetData(EfiResetShutdown)},
                          {"platform", PendingResetData(EfiResetPlatformSpecific)},
                          {"7", PendingResetData(7)}};
  for (const Reset &R : Resets) {
    Board Other;
    // Each board also turns off the config HOB, clears BootClearPort and picks the protocol
    // bypass, so the checks below see those values too.
    ASSERT_TRUE(ParseBoard(std::string("PendingReset = ") + R.Value + "\nChipsetConfigHob = no\n" +
                               "BootClearPort = none\nMeResetBypass = protocol",
                           "reset.board", &Other, &Error))
        << Error;
    EXPECT_EQ(Other.Chipset.Hobs.PendingReset, R.Data) << R.Value;
    EXPECT_FALSE(Other.Chipset.Hobs.Config);
    EXPECT_FALSE(Other.Chipset.StandIns.BootClearPort);
    EXPECT_TRUE(Other.Chipset.StandIns.MeResetBypass);
  }
}

// Loaded from a file so the relative AcpiTable path resolves against the file's folder.
TEST(BoardFile, AudioAcpiAndEmmcKeys) {
  const char *Text = R"(HdAudioPresent = no
HdAudioConfigBlock = no
HdAudioEndpoints = 0xE
HdAudioFeatures = 0x1234
AcpiRoot = rsdt
AcpiTableProtocol = off
AcpiTable = tables/nhlt.dat
AcpiTable = /abs/ssdt.dat
EmmcPresent = yes
EmmcHostCapabilities = 0x2
EmmcReceiveWindow = 0-3, 0x14-0x16,9
EmmcTransmitWindow = none
EmmcWriteProtect = 2
EmmcBusy = 300
EmmcFault = 6 crc
EmmcFault = 31 timeout 2
EmmcFault = 6 status 0x80 3
EmmcDriver = yes
EmmcTestBlock = 0x40
EmmcBusWidth = 1
EmmcReadOnly = true
)";
  fwtest::TempFolder Scratch("emu-board");
  std::string Path = Scratch.Path("audio.board");
  std::ofstream(Path) << Text;
  Board B;
  std::string Error;
  // The file must load; the message is printed if it does not.
  ASSERT_TRUE(LoadBoardFile(Path, &B, &Error)) << Error;
  const ChipsetBoard &C = B.Chipset;
  EXPECT_FALSE(C.Model.HdAudioPresent);
  EXPECT_FALSE(C.StandIns.HdAudioBlock);
  EXPECT_EQ(C.StandIns.HdAudioEndpoints, 0xEu);
  EXPECT_EQ(C.StandIns.HdAudioFeatures, 0x1234u);
  EXPECT_EQ(B.AcpiRoot, AcpiRootForm::RsdtOnly);
  EXPECT_FALSE(B.AcpiTableProtocol);
  EXPECT_EQ(B.AcpiTables,
            (std::vector<std::string>{Scratch.Path("tables/nhlt.dat"), "/abs/ssdt.dat"}));
  EXPECT_TRUE(C.Model.Emmc.Present);
  EXPECT_EQ(C.Model.Emmc.CapabilitiesHigh, 0x2u);
  // Ranges and single values expand in written order. Hex bounds and spaces after commas are
  // allowed: "0x14-0x16" gives 0x14, 0x15, 0x16.
  EXPECT_EQ(C.Model.Emmc.Card.ReceiveWindow,
            (std::vector<uint8_t>{0, 1, 2, 3, 0x14, 0x15, 0x16, 9}));
  // "none" gives an empty window.
  EXPECT_TRUE(C.Model.Emmc.Card.TransmitWindow.empty());
  EXPECT_EQ(C.Model.Emmc.Card.WriteProtectType, 2);
  EXPECT_EQ(C.Model.Emmc.Card.BusyPs, 300 * kPsPerUs);
  // Each EmmcFault line appends one fault, in file order.
  ASSERT_EQ(C.Model.Emmc.Card.Faults.size(), 3u);
  const EmmcCommandFault &F = C.Model.Emmc.Card.Faults[2];
  EXPECT_EQ(F.Command, 6);
  EXPECT_EQ(F.What, EmmcCommandFault::Kind::Status);
  EXPECT_EQ(F.StatusBits, 0x80u);
  EXPECT_EQ(F.Occurrence, 3u);
  // "31 timeout 2" sets the timeout kind and fires on occurrence 2.
  EXPECT_EQ(C.Model.Emmc.Card.Faults[1].What, EmmcCommandFault::Kind::Timeout);
  EXPECT_EQ(C.Model.Emmc.Card.Faults[1].Occurrence, 2u);
  EXPECT_TRUE(C.EmmcDriver.Present);
  EXPECT_EQ(C.EmmcDriver.TestBlock, 0x40u);
  EXPECT_EQ(C.EmmcDriver.BusWidth, 1);
  EXPECT_TRUE(C.EmmcDriver.ReadOnly);

  // Only a part of each message is matched. Command 64 is refused like a missing one, a range
  // ending past a byte is not a delay value, and occurrences count from 1.
  const std::pair<const char *, const char *> Bad[] = {
      {"AcpiRoot = some", "is not both, xsdt, rsdt or none"},
      {"EmmcReceiveWindow = 8-2", "ends before it begins"},
      {"EmmcReceiveWindow = 2-0x100", "is not none or delay values"},
      {"EmmcTransmitWindow = 1,,2", "is not none or delay values"},
      {"EmmcWriteProtect = 4", "above 3"},
      {"EmmcFault = 6", "expected a command"},
      {"EmmcFault = 64 crc", "expected a command"},
      {"EmmcFault = 6 garbled", "is not crc, timeout or status BITS"},
      {"EmmcFault = 6 status", "is not crc, timeout or status BITS"},
      {"EmmcFault = 6 crc 0", "occurrence must be a number from 1"},
      {"EmmcFault = 6 crc 1 2", "too many words"},
      {"EmmcTestBlock = 0x10000", "above 0xffff"},
  };
  for (const auto &[Line, Expected] : Bad) {
    Board Other;
    EXPECT_FALSE(ParseBoard(Line, "bad.board", &Other, &Error)) << Line;
    // The message must contain the expected part; the line and the message are printed on failure.
    EXPECT_NE(Error.find(Expected), std::string::npos) << Line << " -> " << Error;
  }
}

TEST(BoardFile, BadLinesAreRejectedWithTheirLineNamed) {
  struct Case {
    const char *Text;
    int Line;
    const char *Expected; // part of the message
  };
  const Case Cases[] = {
      {"RamSise = 1G", 1, "unknown key 'RamSise' (did you mean 'RamSize'?)"},
      {"# ok\n\nColour = blue", 3, "unknown key 'Colour'"},
      {"Trace", 1, "expected 'key = value'"},
      {"= 5", 1, "a key is missing"},
      {"Trace =", 1, "the value is missing"},
      {"Trace = # nothing", 1, "the value is missing"},
      {"TscHz = 3.6K", 1, "out of range (1000000 Hz to 100000000000 Hz)"},
      {"TscHz = 3.1415926535G", 1, "is not a whole number of hertz"},
      {"TscHz = 12abc", 1, "unknown suffix 'abc'"},
      {"TscHz = 2.4GB", 1, "unknown suffix 'GB'"},
      {"RamSize = 512MHz", 1, "unknown suffix 'MHz' (this value takes K, M or G)"},
      {"TscHz = 0x", 1, "is not a number"},
      {"TscHz = 99999999999999999999", 1, "does not fit in 64 bits"},
      {"TscHz = 100", 1, "out of range"},
      {"RamBase = 0xF0000000", 1, "is above 0xe0000000"},
      {"RamSize = 0x100000000000000G", 1, "does not fit in 64 bits"},
      {"PmTimerStart = 0x1000000", 1, "above 0xffffff"},
      {"DiagStubFlags = 0x100000000", 1, "above 0xffffffff"},
      {"Trace = maybe", 1, "is not a boolean"},
      {"Com1 = serial", 1, "is not none, stdio or tcp:PORT"},
      {"Com1 = tcp:70000", 1, "'70000' is above 65535"},
      {"Com1 = tcp:", 1, "is not a number"},
      {"RtcStart = 2026-12-14", 1, "YYYY-MM-DD hh:mm:ss"},
      {"RtcStart = 2026-02-29 00:00:00", 1, "not a valid date"},
      {"RtcStart = 2026-12-14 24:00:00", 1, "not a valid date"},
      {"Cmos = 0x40", 1, "expected a CMOS index and a byte"},
      {"Cmos = 0x40 0x100", 1, "above 0xff"},
      {"Cmos = 0x0B 0x02", 1, "is a clock register"},
      {"Cmos = 0x32 0x20", 1, "is a clock register"},
      {"RomInfoText = \"open", 1, "not closed"},
      {"RomInfoText = \"a\" b", 1, "text after the closing quote"},
      {"RomInfoText = a\\qb", 1, "unknown escape '\\q'"},
      {"RomInfoText = a\\x4", 1, "\\x needs two hex digits"},
      {"RomInfoText = a\\x00b", 1, "cannot hold a zero byte"},
      {"RomInfoText = a\\", 1, "a backslash ends the value"},
      {"SmcKey = STDK ui16", 1, "expected 'NAME TYPE HEXBYTES [ro]'"},
      {"SmcKey = STDK ui16 01 rw", 1, "expected 'NAME TYPE HEXBYTES [ro]'"},
      {"SmcKey = STD ui16 0100", 1, "'STD' is not a four-character SMC name"},
      {"SmcKey = STDK ui16x 0100", 1, "'ui16x' is not a four-character SMC name"},
      {"SmcKey = STDK ui16 010", 1, "must be 1 to 120 bytes"},
      {"SmcKey = STDK ui16 01zz", 1, "is not hex digits"},
      {"SmcNoKey = LGPEX", 1, "is not a four-character SMC name"},
      {"SmcStuckStatus = 0x100", 1, "above 0xff"},
      {"TimeLimit = 5h", 1, "unknown suffix 'h'"},
      {"TimeLimit = 90000", 1, "is out of range (1 us to 86400 s)"},
      {"TimeLimit = 0", 1, "'0' is out of range (1 us to 86400 s)"},
      {"EmmcBusy = 2s", 1, "'2s' is above 1 s"},
      {"EmmcBusy = 5d", 1, "'5d' has no unit of time (us, ms, s or min; microseconds"},
      {"SmcCommandDelay = 20000000", 1, "is above 10 s"},
      {"NicBootStatusDelay = 1.5", 1, "is not a whole number"},
      {"RamDiskScatter = 0", 1, "at least one byte"},
      {"RamFsKind = 2", 1, "above 1"},
      {"Trace = on\nTrace = off", 2, "'Trace' is given twice (first on line 1)"},
      {"RamBase = 0x10000800", 1, "multiples of 4 KiB"},
      {"RamSize = 3G\nRamBase = 0x40000000", 2, "runs past 0xe0000000"},
      {"RamSize = 0", 1, "out of range"},
      {"ChipsetConfig = 0x564 4", 1, "expected an offset, a width"},
      {"ChipsetConfig = 0x564 3 1", 1, "the width must be 1, 2 or 4"},
      {"ChipsetConfig = 0x6FA 4 1", 1, "does not fit 4 bytes"},
      {"ChipsetConfig = 0x6FC 1 1", 1, "above 0x6fb"},
      {"ChipsetConfig = 0x560 1 0x100", 1, "does not fit 1 bytes"},
      {"ChipsetConfigHob = false\nChipsetConfig = 0x564 4 1", 2, "has no ChipsetConfigHob"},
      {"PendingReset = sometimes", 1, "is not none, cold, warm"},
      {"MeResetBypass = maybe", 1, "is not none, hob or protocol"},
      {"PchLpcDeviceId = 0x10000", 1, "above 0xffff"},
  };
  for (const Case &C : Cases) {
    Board B;
    // A value set before the parse, used below to detect a failed parse that wrote into the board.
    B.RomInfoText = "kept";
    std::string Error;
    EXPECT_FALSE(ParseBoard(C.Text, "bad.board", &B, &Error)) << C.Text;
    std::string Where = "bad.board:" + std::to_string(C.Line) + ": ";
    // rfind with position 0 can only match at the start, so this checks that the message begins
    // with "bad.board:LINE: ".
    EXPECT_EQ(Error.rfind(Where, 0), 0u) << C.Text << " -> " << Error;
    EXPECT_NE(Error.find(C.Expected), std::string::npos) << C.Text << " -> " << Error;
    // Holds even when earlier lines of the text were valid, as in the two-line cases.
    EXPECT_EQ(B.RomInfoText, "kept") << "a failed parse changes nothing";
  }

  Board B;
  std::string Error;
  // One byte over kRomInfoTextMax must be refused.
  std::string TooLong = "RomInfoText = " + std::string(kRomInfoTextMax + 1, 'x');
  EXPECT_FALSE(ParseBoard(TooLong, "bad.board", &B, &Error));
  // The message states the limit as 512.
  EXPECT_NE(Error.find("at most 512"), std::string::npos) << Error;
}

TEST(BoardFile, PlatformPolicyKeys) {
  Board B;
  EXPECT_TRUE(B.PlatformHobs);
  // The default board holds two mass-storage functions.
  EXPECT_EQ(B.MassStorage,
            (std::vector<MassStorageConfig>{kDefaultStorageController, kDefaultNvmeDrive}));
  std::string Error;
  // "MassStorage = none" clears the default list, so only the two lines after it remain.
  ASSERT_TRUE(ParseBoard(R"(PlatformHobs = no
BoardId = w407abcd
BoardRevision = 6
GraphicsPm = 0
CpuSockets = 2
MaxNonTurboRatio = 40
CpuTurboMinRatio = 10
CpuTurboMaxRatio = 45
SmbiosVersion = 2.7
SmbiosFirstHandle = 0x100
MassStorage = none
MassStorage = 02:00.0 144d:a808 010802
MassStorage = 03:00.0 8086:2822 018000
PciPatchSignals = 2
)",
                         "platform.board", &B, &Error))
      << Error;
  EXPECT_FALSE(B.PlatformHobs);
  EXPECT_EQ(B.BoardId, "w407abcd");
  EXPECT_EQ(B.BoardRevision, 6u);
  EXPECT_EQ(B.GraphicsPm, 0);
  EXPECT_EQ(B.CpuSockets, 2u);
  EXPECT_EQ(B.MaxNonTurboRatio, 40);
  EXPECT_EQ(B.CpuTurboMinRatio, 10);
  EXPECT_EQ(B.CpuTurboMaxRatio, 45);
  EXPECT_EQ(B.SmbiosMajor, 2);
  EXPECT_EQ(B.SmbiosMinor, 7);
  EXPECT_EQ(B.SmbiosFirstHandle, 0x100);
  // Each entry holds bus, device, function, vendor ID, device ID and the 24-bit class code, taken
  // from "BB:DD.F VVVV:DDDD CCSSPP".
  EXPECT_EQ(B.MassStorage, (std::vector<MassStorageConfig>{{2, 0, 0, 0x144D, 0xA808, 0x010802},
                                                           {3, 0, 0, 0x8086, 0x2822, 0x018000}}));
  EXPECT_EQ(B.PciPatchSignals, 2u);

  struct Case {
    const char *Text;
    const char *Expected;
  };
  // BoardId allows at most 8 characters and no space. The SMBIOS version is refused for both 4.0
  // and 2.10. Mass-storage lines must keep the exact three-part form, with a function digit of 0
  // to 7 and six hex digits of class.
  const Case Cases[] = {
      {"BoardId = w407abcde", "1 to 8 printable ASCII"},
      {"BoardId = \"w4 7\"", "1 to 8 printable ASCII"},
      {"CpuSockets = 9", "'9' is out of range (1 to 8)"},
      {"CpuSockets = 0", "out of range (1 to 8)"},
      {"MaxNonTurboRatio = 256", "out of range (1 to 255)"},
      {"SmbiosVersion = 4.0", "not an SMBIOS version"},
      {"SmbiosVersion = 2.10", "not an SMBIOS version"},
      {"SmbiosFirstHandle = 0xFEFF", "above 0xfefe"},
      {"MassStorage = 02:00.0 144d:a808", "expected 'BB:DD.F VVVV:DDDD CCSSPP'"},
      {"MassStorage = 02:00.8 144d:a808 010802", "is not a PCI location"},
      {"MassStorage = 02:00.0 144da808 010802", "six hex digits"},
      {"MassStorage = 02:00.0 144d:a808 0108", "six hex digits"},
      {"MassStorage = 02:00.0 144d:a808 01080g", "six hex digits"},
      {"PciPatchSignals = 9", "'9' is above 8"},
  };
  // Each bad line parses into a fresh board and must fail with the expected part in its message.
  for (const Case &C : Cases) {
    Board Bad;
    EXPECT_FALSE(ParseBoard(C.Text, "bad.board", &Bad, &Error)) << C.Text;
    EXPECT_NE(Error.find(C.Expected), std::string::npos) << C.Text << " -> " << Error;
  }

  // A value given as an option may hold any byte; the message shows it
  // escaped, never a raw control byte.
  for (const char *Key : {"BoardId", "SmbiosVersion"}) {
    Board Kept;
    // The explicit length 7 makes the value exactly "w4", a newline and an ESC [2J sequence.
    EXPECT_FALSE(ApplyBoardKey(&Kept, Key, std::string("w4\n\x1b[2J", 7), "--x", &Error));
    // Every byte of the message must be printable ASCII or above 0x7F, so the newline and ESC
    // appear only in escaped form.
    for (unsigned char C : Error)
      EXPECT_TRUE(C >= 0x20 && C != 0x7F) << Key << ": " << Error;
  }
}

} // namespace
} // namespace emu
