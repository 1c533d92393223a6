// What a board says about its chipset: the PCH as the machine models it
// (identities, register values the firmware only reads, knobs), the HOBs
// the earlier phase hands the chipset driver, and what the chipset's
// stand-in protocols answer. Plain data; the model (Chipset.h), the
// earlier-phase stand-in and the chipset stand-ins each read their part.
//
//   emu::ChipsetBoard C;                         // the default board's chipset
//   emu::PutChipsetConfig(*C.Hobs.Config, CHIPSET_CONFIG_LOCK_DOWN_OPTIONS, 4, 0x6);
//   C.Model.LpcDeviceId = 0x9D84;                 // an LP PCH
//   C.Hobs.PendingReset = emu::PendingResetData(EfiResetCold);
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "ChipsetHobs.h"
#include "emu/devices/PlatformPci.h"
#include "hw/PchRegisters.h"

namespace emu {

constexpr int kSerialIoCount = SERIAL_IO_COUNT;

// A fault the eMMC card injects on a command: a response with a bad CRC
// (the command took effect), no response at all (it did not), or a
// response whose card status carries StatusBits (it took effect unless
// they hold an error bit).
struct EmmcCommandFault {
  enum class Kind : uint8_t { Crc, Timeout, Status };
  uint8_t Command = 0;
  Kind What = Kind::Crc;
  uint32_t StatusBits = 0;
  uint32_t Occurrence = 0; // 0: every time; N: the Nth such command only
};

// The delay-line values First..Last, for a window.
inline std::vector<uint8_t> EmmcWindow(uint8_t First, uint8_t Last) {
  std::vector<uint8_t> W;
  for (unsigned V = First; V <= Last; ++V)
    W.push_back((uint8_t)V);
  return W;
}

// The eMMC card in the controller's slot. While it runs HS400 a read gets
// through only with the controller's receive delay (both lines) in the
// receive window, a write only with its transmit delay in the transmit
// window; in every other timing all transfers get through.
struct EmmcCardConfig {
  std::vector<uint8_t> ReceiveWindow = EmmcWindow(0x04, 0x12);  // delay-line values
  std::vector<uint8_t> TransmitWindow = EmmcWindow(0x10, 0x24); // (empty: none passes)
  uint8_t WriteProtectType = 0;  // what CMD31 reports for every group (0-3)
  uint8_t HsTiming = 2;          // EXT_CSD HS_TIMING at power-on: HS200
  uint8_t BusWidth = 2;          // EXT_CSD BUS_WIDTH at power-on: 8 bits
  uint64_t BusyPs = 200'000'000; // how long a SWITCH holds DAT0 low (200 us)
  uint64_t Blocks = 0x10000;     // 512-byte blocks (32 MiB)
  std::vector<EmmcCommandFault> Faults;
};

// The eMMC controller at 0:1A.0 (an SD host controller).
struct SdHostConfig {
  bool Present = true;
  uint32_t CapabilitiesHigh = 0x80000002; // 0x44: HS400 (bit 31) and SDR104 (bit 1)
  uint64_t ClockStablePs = 20'000'000;    // internal clock stable 20 us after it is enabled
  bool ClockNeverStable = false;
  EmmcCardConfig Card;
};

struct ChipsetModelConfig {
  uint16_t LpcDeviceId = kLpcDeviceId; // an H PCH (the 0xA300 family)
  uint8_t LpcRevision = kLpcRevisionId;
  uint16_t HostBridgeDeviceId = kHostBridgeDeviceId;
  uint8_t HostBridgeRevision = kHostBridgeRevisionId;
  uint32_t CpuSignature = 0x000906EC; // CPUID leaf 1 EAX
  uint8_t LpcBiosControl = 0x00;      // 0xDC of the LPC bridge at power-on
  uint8_t SataAcpiByte = 0x5A;        // 0x96 of the SATA controller
  bool SataPresent = true;
  bool ThermalPresent = true;
  bool SpiPresent = true;
  // Read-only registers.
  uint32_t PmcNibbles = 0x00000210;    // PWRM 0x1920: keys 0, 1 and 2
  uint32_t Pmc1E44 = 0x00000000;       // PWRM 0x1E44
  uint32_t PmcAux = 0xFFFFFFFF;        // 0xFE100000: all ones, no block there
  uint32_t PmcAuxE0 = 0x00000000;      // 0xFE1000E0
  uint32_t SpiDescriptorWord = 0x7FFF; // SPI BAR 0x60
  uint16_t TcoBase = 0x0400;           // sideband 0x88:0x2778 (bits 5-15)
  // Sideband ports 0x80-0x85, offset 0: the function of each of the
  // controller's four root ports, a nibble each.
  std::array<uint32_t, 6> RootPortFunctions = {0x3210, 0x3210, 0x3210, 0x3210, 0x3210, 0x3210};
  // The SPI controller runs a flash cycle for this long after its memory
  // decode is switched on (status bit 5), or for ever.
  uint64_t SpiCyclePs = 25'000'000; // 25 us
  bool SpiCycleStuck = false;
  // Serial-IO controllers by index: a 64-bit BAR0, and whether one that is
  // disabled still answers on PCI.
  std::array<bool, kSerialIoCount> SerialIoBar64 = {};
  std::array<bool, kSerialIoCount> SerialIoAnswersDisabled = {};
  // Resets through 0xCF9 and the ACPI sleep registers are recorded but do
  // not happen ("the reset did not take effect").
  bool SwallowResets = false;
  // The HD-Audio controller (0:1F.3) and the eMMC controller (0:1A.0).
  bool HdAudioPresent = true;
  SdHostConfig Emmc;
};

struct ChipsetHobsConfig {
  // The HOBs' data; unset: no such HOB.
  std::optional<std::vector<uint8_t>> Config;
  std::optional<std::vector<uint8_t>> NvsRecords;
  std::optional<std::vector<uint8_t>> PendingReset;
  bool MeResetBypass = false;
};

struct ChipsetStandInConfig {
  std::optional<uint16_t> BootClearPort = 0x00B2; // unset: no protocol
  uint32_t ResetListeners = 2;                    // handles with a ResetCallbackProtocol
  bool Heci = true;
  uint32_t MeMode = 0;             // 0: normal
  uint32_t HeciReply = 0x00000000; // the first dword the ME answers
  bool PreGlobalReset = true;
  bool MeResetPrepare = true;
  bool MeResetBypass = false; // the protocol
  // Policy: ChipsetAcpiConfigBlock byte 0x1C, and the dword AuxPolicyBlock
  // points to (unset: no AuxPolicyProtocol).
  uint8_t ChipsetAcpiOptions = 0x01;
  std::optional<uint32_t> AuxPolicyDword = 0x0000C0DE;
  // HdAudioConfigBlock: its endpoint selection (+0x1C: bits 0-1 the
  // microphones, bit 2 Bluetooth, bit 3 I2S) and feature mask (+0x20);
  // without the block the chipset driver builds an NHLT with no endpoints.
  bool HdAudioBlock = true;
  uint32_t HdAudioEndpoints = 0xF;
  uint32_t HdAudioFeatures = 0x00000F0F;
  bool LegacyBoot = false; // the BDS stand-in signals the legacy-boot group
};

// The platform's eMMC block driver: its device's Block I/O and its call of
// the chipset's HS400 tuning once that is offered.
struct EmmcDriverConfig {
  bool Present = true;        // with a controller on the board
  bool Tune = true;           // calls the tuning when the protocol comes
  uint64_t TestBlock = 0x800; // the block the tuning reads and writes
  uint8_t BusWidth = 2;       // EXT_CSD BUS_WIDTH to restore: 8 bits
  bool ReadOnly = false;      // the medium's ReadOnly switch
  uint32_t MediaId = 1;
};

struct ChipsetBoard {
  ChipsetModelConfig Model;
  ChipsetHobsConfig Hobs;
  ChipsetStandInConfig StandIns;
  EmmcDriverConfig EmmcDriver;
  ChipsetBoard();
};

// Writes Width bytes (1, 2 or 4) of Value little-endian at Offset of Data.
void PutChipsetConfig(std::vector<uint8_t> &Data, uint32_t Offset, unsigned Width, uint64_t Value);
// The default board's ChipsetConfigHob data: CHIPSET_CONFIG_SIZE bytes.
std::vector<uint8_t> DefaultChipsetConfig();
// PendingResetHob data for a reset type (and the kind of a type 3).
std::vector<uint8_t> PendingResetData(uint32_t Type, const EFI_GUID *Kind = nullptr);
// The Serial-IO modes the configuration HOB gives (all disabled without one).
std::array<uint8_t, kSerialIoCount> SerialIoModes(const ChipsetHobsConfig &Hobs);

} // namespace emu
