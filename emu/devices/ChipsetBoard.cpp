// The default board's chipset and the helpers that build its HOB data.
#include "emu/devices/ChipsetBoard.h"

#include <cstring>

namespace emu {

namespace {

// The default board's Serial-IO controllers: I2C0 and UART1 in ACPI mode,
// I2C1 and UART0 on PCI, the rest disabled.
constexpr std::array<uint8_t, kSerialIoCount> kDefaultModes = {
    SERIAL_IO_MODE_ACPI,     SERIAL_IO_MODE_PCI,      SERIAL_IO_MODE_DISABLED,
    SERIAL_IO_MODE_DISABLED, SERIAL_IO_MODE_DISABLED, SERIAL_IO_MODE_DISABLED,
    SERIAL_IO_MODE_DISABLED, SERIAL_IO_MODE_DISABLED, SERIAL_IO_MODE_DISABLED,
    SERIAL_IO_MODE_PCI,      SERIAL_IO_MODE_ACPI,     SERIAL_IO_MODE_DISABLED};

// {Device, Function, unused, Interrupt} of the controllers that have one.
constexpr uint8_t kDeviceInterrupts[][4] = {
    {0x15, 0, 0, 16}, {0x15, 1, 0, 17}, {0x1E, 0, 0, 20}, {0x1E, 1, 0, 21}};

} // namespace

ChipsetBoard::ChipsetBoard() {
  Hobs.Config = DefaultChipsetConfig();
}

void PutChipsetConfig(std::vector<uint8_t> &Data, uint32_t Offset, unsigned Width, uint64_t Value) {
  if (Data.size() < Offset + Width)
    Data.resize(Offset + Width);
  for (unsigned I = 0; I < Width; ++I)
    Data[Offset + I] = (uint8_t)(Value >> (8 * I));
}

std::vector<uint8_t> DefaultChipsetConfig() {
  std::vector<uint8_t> D(CHIPSET_CONFIG_SIZE, 0);
  PutChipsetConfig(D, CHIPSET_CONFIG_DEVICE_INTERRUPT_COUNT, 1, std::size(kDeviceInterrupts));
  PutChipsetConfig(D, CHIPSET_CONFIG_ACPI_BYTE, 1, 0x01);
  for (size_t I = 0; I < std::size(kDeviceInterrupts); ++I)
    std::memcpy(&D[CHIPSET_CONFIG_DEVICE_INTERRUPTS + 4 * I], kDeviceInterrupts[I], 4);
  for (int I = 0; I < kSerialIoCount; ++I)
    PutChipsetConfig(D, CHIPSET_CONFIG_SERIAL_IO_MODES + I, 1, kDefaultModes[I]);
  // Root-port records field by field: whole records would overlap the
  // fields from 0x55C on.
  for (uint32_t N = 0; N < CHIPSET_CONFIG_ROOT_PORT_COUNT; ++N) {
    uint32_t Record = CHIPSET_CONFIG_ROOT_PORTS + CHIPSET_CONFIG_ROOT_PORT_STRIDE * N;
    PutChipsetConfig(D, Record + CHIPSET_CONFIG_ROOT_PORT_BYTE0, 1, N + 1);
    PutChipsetConfig(D, Record + CHIPSET_CONFIG_ROOT_PORT_WORD2, 2, 0x100 + N);
    PutChipsetConfig(D, Record + CHIPSET_CONFIG_ROOT_PORT_WORD4, 2, 0x200 + N);
  }
  // eMMC in HS400 with tuning allowed, driver strength selection 0.
  PutChipsetConfig(D, CHIPSET_CONFIG_EMMC, 4,
                   CHIPSET_EMMC_MODE_HS400 | CHIPSET_EMMC_TUNING_ALLOWED);
  PutChipsetConfig(D, CHIPSET_CONFIG_BYTE_560, 1, 0x01);
  PutChipsetConfig(D, CHIPSET_CONFIG_LOCK_DOWN_OPTIONS, 4, 0xF);
  PutChipsetConfig(D, CHIPSET_CONFIG_BYTE_568, 1, 0x05);
  // The NHLT table is built; the first audio link's option bit is set.
  PutChipsetConfig(D, CHIPSET_CONFIG_AUDIO, 1,
                   CHIPSET_AUDIO_BUILD_NHLT | 1u << CHIPSET_AUDIO_LINK_OPTIONS_SHIFT);
  // SATA: port 0 enabled and in use, port 1 enabled, port 2 enabled and in
  // use through bit 3.
  PutChipsetConfig(D, CHIPSET_CONFIG_SATA_PORTS + 0, 4,
                   CHIPSET_SATA_PORT_ENABLED | CHIPSET_SATA_PORT_IN_USE);
  PutChipsetConfig(D, CHIPSET_CONFIG_SATA_PORTS + 4, 4, CHIPSET_SATA_PORT_ENABLED);
  PutChipsetConfig(D, CHIPSET_CONFIG_SATA_PORTS + 8, 4,
                   CHIPSET_SATA_PORT_ENABLED | CHIPSET_SATA_PORT_IN_USE_TOO);
  PutChipsetConfig(D, CHIPSET_CONFIG_BYTE_6F4, 1, 0x01);
  PutChipsetConfig(D, CHIPSET_CONFIG_LPC_OPTIONS, 4, 0x1);
  return D;
}

std::vector<uint8_t> PendingResetData(uint32_t Type, const EFI_GUID *Kind) {
  PENDING_RESET_HOB_DATA Data = {};
  Data.ResetType = Type;
  if (Kind != nullptr)
    Data.ResetKind = *Kind;
  std::vector<uint8_t> Out(sizeof Data);
  std::memcpy(Out.data(), &Data, sizeof Data);
  return Out;
}

std::array<uint8_t, kSerialIoCount> SerialIoModes(const ChipsetHobsConfig &Hobs) {
  std::array<uint8_t, kSerialIoCount> Modes = {};
  if (Hobs.Config && Hobs.Config->size() >= CHIPSET_CONFIG_SIZE) {
    for (int I = 0; I < kSerialIoCount; ++I)
      Modes[I] = (*Hobs.Config)[CHIPSET_CONFIG_SERIAL_IO_MODES + I];
  }
  return Modes;
}

} // namespace emu
