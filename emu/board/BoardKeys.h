// The board file's key names. Code names a key only by these constants, so
// a misspelt key fails to compile instead of answering "default board".
//
//   B.OriginOf(kKeyCom1)               // "vb.board:7", "--com1" or "default board"
//   B.OriginOf(kKeyFirmwareVolumes, 1) // where the second volume was given
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace emu {

// A key's name as the board file writes it. Made only explicitly: a bare
// string is no key.
class BoardKey {
public:
  explicit constexpr BoardKey(std::string_view Name) : Name_(Name) {}
  constexpr std::string_view Name() const { return Name_; }
  // How the board knows item Index of a repeatable key: "Name#Index".
  std::string Item(size_t Index) const { return std::string(Name_) + "#" + std::to_string(Index); }

private:
  std::string_view Name_;
};

// The machine: RAM, the TSC, flash, the earlier phase's hand-over, the SMC, the PCI window.
inline constexpr BoardKey kKeyRamBase{"RamBase"};
inline constexpr BoardKey kKeyRamSize{"RamSize"};
inline constexpr BoardKey kKeyTscHz{"TscHz"};
inline constexpr BoardKey kKeyTrace{"Trace"};
inline constexpr BoardKey kKeyDevelopmentRom{"DevelopmentRom"};
inline constexpr BoardKey kKeySmcMailboxSelector{"SmcMailboxSelector"};
inline constexpr BoardKey kKeyRomInfo{"RomInfo"};
inline constexpr BoardKey kKeyRomInfoText{"RomInfoText"};
inline constexpr BoardKey kKeyFlashImage{"FlashImage"};
inline constexpr BoardKey kKeyDiagHandOver{"DiagHandOver"};
inline constexpr BoardKey kKeyDiagStubFlags{"DiagStubFlags"};
inline constexpr BoardKey kKeyDiagDebugFeatureFlags{"DiagDebugFeatureFlags"};
inline constexpr BoardKey kKeyDiagSerialAttached{"DiagSerialAttached"};
inline constexpr BoardKey kKeyFirmwareVolumes{"FirmwareVolumes"};
inline constexpr BoardKey kKeyVariableStore{"VariableStore"};
inline constexpr BoardKey kKeySmcKey{"SmcKey"};
inline constexpr BoardKey kKeySmcNoKey{"SmcNoKey"};
inline constexpr BoardKey kKeySmcMailbox{"SmcMailbox"};
inline constexpr BoardKey kKeySmcStuckStatus{"SmcStuckStatus"};
inline constexpr BoardKey kKeySmcLegacy{"SmcLegacy"};
inline constexpr BoardKey kKeySmcCommandDelay{"SmcCommandDelay"};
inline constexpr BoardKey kKeyPciMmioBase{"PciMmioBase"};
inline constexpr BoardKey kKeyPciMmioSize{"PciMmioSize"};

// COM1 and time: the serial line's far end, the PM timer and RTC, the run's limit, the CMOS RAM.
inline constexpr BoardKey kKeyPmTimerStart{"PmTimerStart"};
inline constexpr BoardKey kKeyCom1{"Com1"};
inline constexpr BoardKey kKeyCom1Uart{"Com1Uart"};
inline constexpr BoardKey kKeyTimeLimit{"TimeLimit"};
inline constexpr BoardKey kKeyRtcStart{"RtcStart"};
inline constexpr BoardKey kKeyCmos{"Cmos"};

// The network: the controller, the wire's far end, the BDS's interface.
inline constexpr BoardKey kKeyNicPresent{"NicPresent"};
inline constexpr BoardKey kKeyNicLocation{"NicLocation"};
inline constexpr BoardKey kKeyNicDeviceId{"NicDeviceId"};
inline constexpr BoardKey kKeyNicSubsystemVendorId{"NicSubsystemVendorId"};
inline constexpr BoardKey kKeyNicSubsystemId{"NicSubsystemId"};
inline constexpr BoardKey kKeyNicMode{"NicMode"};
inline constexpr BoardKey kKeyNicFirmwareMajor{"NicFirmwareMajor"};
inline constexpr BoardKey kKeyNicFirmwareMac{"NicFirmwareMac"};
inline constexpr BoardKey kKeyNicMacFeed{"NicMacFeed"};
inline constexpr BoardKey kKeyNicLinkUp{"NicLinkUp"};
inline constexpr BoardKey kKeyNicPhyHasFirmware{"NicPhyHasFirmware"};
inline constexpr BoardKey kKeyNicBootStatusDelay{"NicBootStatusDelay"};
inline constexpr BoardKey kKeyNicFirmwareStartDelay{"NicFirmwareStartDelay"};
inline constexpr BoardKey kKeyNicPeerMac{"NicPeerMac"};
inline constexpr BoardKey kKeyNicPeerIp{"NicPeerIp"};
inline constexpr BoardKey kKeyNicPeerAnswersArp{"NicPeerAnswersArp"};
inline constexpr BoardKey kKeyNicLinkFrame{"NicLinkFrame"};
inline constexpr BoardKey kKeyNetworkUp{"NetworkUp"};
inline constexpr BoardKey kKeyNetworkStationIp{"NetworkStationIp"};

// Recovery: signed-image keys, the folders served as file systems, the RAM disks.
inline constexpr BoardKey kKeyTrustedKeyPolicy{"TrustedKeyPolicy"};
inline constexpr BoardKey kKeyFileSystemFolder{"FileSystemFolder"};
inline constexpr BoardKey kKeyRecoveryFolder{"RecoveryFolder"};
inline constexpr BoardKey kKeyRecoveryBoot{"RecoveryBoot"};
inline constexpr BoardKey kKeyRamDiskScatter{"RamDiskScatter"};
inline constexpr BoardKey kKeyChunksPerSecond{"ChunksPerSecond"};
inline constexpr BoardKey kKeyRamFsKind{"RamFsKind"};
// Key slots 0 to 3 of the trusted-key store, by slot.
inline constexpr BoardKey kKeyTrustedKeys[4] = {BoardKey{"TrustedKey0"}, BoardKey{"TrustedKey1"},
                                                BoardKey{"TrustedKey2"}, BoardKey{"TrustedKey3"}};

// The chipset: the PCH model, its HOBs and stand-ins, the eMMC card and its driver.
inline constexpr BoardKey kKeyPchLpcDeviceId{"PchLpcDeviceId"};
inline constexpr BoardKey kKeyPchLpcRevision{"PchLpcRevision"};
inline constexpr BoardKey kKeyHostBridgeDeviceId{"HostBridgeDeviceId"};
inline constexpr BoardKey kKeyCpuSignature{"CpuSignature"};
inline constexpr BoardKey kKeySpiCycleStuck{"SpiCycleStuck"};
inline constexpr BoardKey kKeySwallowResets{"SwallowResets"};
inline constexpr BoardKey kKeyChipsetConfigHob{"ChipsetConfigHob"};
inline constexpr BoardKey kKeyChipsetConfig{"ChipsetConfig"};
inline constexpr BoardKey kKeyPendingReset{"PendingReset"};
inline constexpr BoardKey kKeyMeResetBypass{"MeResetBypass"};
inline constexpr BoardKey kKeyMeMode{"MeMode"};
inline constexpr BoardKey kKeyHeciReply{"HeciReply"};
inline constexpr BoardKey kKeyBootClearPort{"BootClearPort"};
inline constexpr BoardKey kKeyLegacyBoot{"LegacyBoot"};
inline constexpr BoardKey kKeyHdAudioPresent{"HdAudioPresent"};
inline constexpr BoardKey kKeyHdAudioConfigBlock{"HdAudioConfigBlock"};
inline constexpr BoardKey kKeyHdAudioEndpoints{"HdAudioEndpoints"};
inline constexpr BoardKey kKeyHdAudioFeatures{"HdAudioFeatures"};
inline constexpr BoardKey kKeyEmmcPresent{"EmmcPresent"};
inline constexpr BoardKey kKeyEmmcHostCapabilities{"EmmcHostCapabilities"};
inline constexpr BoardKey kKeyEmmcReceiveWindow{"EmmcReceiveWindow"};
inline constexpr BoardKey kKeyEmmcTransmitWindow{"EmmcTransmitWindow"};
inline constexpr BoardKey kKeyEmmcWriteProtect{"EmmcWriteProtect"};
inline constexpr BoardKey kKeyEmmcBusy{"EmmcBusy"};
inline constexpr BoardKey kKeyEmmcFault{"EmmcFault"};
inline constexpr BoardKey kKeyEmmcDriver{"EmmcDriver"};
inline constexpr BoardKey kKeyEmmcTestBlock{"EmmcTestBlock"};
inline constexpr BoardKey kKeyEmmcBusWidth{"EmmcBusWidth"};
inline constexpr BoardKey kKeyEmmcReadOnly{"EmmcReadOnly"};

// The platform: ACPI, platform data and HOBs, the processor, SMBIOS, mass storage, the OS's start.
inline constexpr BoardKey kKeyAcpiRoot{"AcpiRoot"};
inline constexpr BoardKey kKeyAcpiTableProtocol{"AcpiTableProtocol"};
inline constexpr BoardKey kKeyAcpiTable{"AcpiTable"};
inline constexpr BoardKey kKeyPlatformData{"PlatformData"};
inline constexpr BoardKey kKeyPlatformHobs{"PlatformHobs"};
inline constexpr BoardKey kKeyBoardId{"BoardId"};
inline constexpr BoardKey kKeyBoardRevision{"BoardRevision"};
inline constexpr BoardKey kKeyGraphicsPm{"GraphicsPm"};
inline constexpr BoardKey kKeyCpuSockets{"CpuSockets"};
inline constexpr BoardKey kKeyMaxNonTurboRatio{"MaxNonTurboRatio"};
inline constexpr BoardKey kKeyCpuTurboMinRatio{"CpuTurboMinRatio"};
inline constexpr BoardKey kKeyCpuTurboMaxRatio{"CpuTurboMaxRatio"};
inline constexpr BoardKey kKeySmbiosVersion{"SmbiosVersion"};
inline constexpr BoardKey kKeySmbiosFirstHandle{"SmbiosFirstHandle"};
inline constexpr BoardKey kKeyMassStorage{"MassStorage"};
inline constexpr BoardKey kKeyPciPatchSignals{"PciPatchSignals"};
inline constexpr BoardKey kKeyBootMode{"BootMode"};
inline constexpr BoardKey kKeyMakerOsBoots{"MakerOsBoots"};
inline constexpr BoardKey kKeyPowerCycleLinks{"PowerCycleLinks"};
inline constexpr BoardKey kKeyCpuPStates{"CpuPStates"};
inline constexpr BoardKey kKeyP2sbHidden{"P2sbHidden"};

} // namespace emu
