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
#include "drivers/chipset/PchRegisters.h"
#include "emu/devices/PlatformPci.h"

namespace emu {

constexpr int kSerialIoCount = SERIAL_IO_COUNT;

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
  bool LegacyBoot = false; // the BDS stand-in signals the legacy-boot group
};

struct ChipsetBoard {
  ChipsetModelConfig Model;
  ChipsetHobsConfig Hobs;
  ChipsetStandInConfig StandIns;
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
