// The Serial-IO controllers (I2C, SPI and UART): where each is reached, the
// device-path handles of those in ACPI mode, their S3 records and their
// power-down before the operating system runs.
#include "drivers/chipset/ChipsetDxe.h"
#include "hw/PchRegisters.h"
#include "lib/hal/Hal.h"
#include "lib/support/DevicePath.h"
#include "lib/support/Memory.h"
#include "lib/support/S3BootScript.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace {

// The ACPI HIDs of the controllers, by Serial-IO index, NUL padded.
constexpr CHAR8 kSerialIoHids[SERIAL_IO_COUNT][8] = {
    "INT34B2", "INT34B3", "INT34B4", "INT34B5", "INT34B6", "INT34B7",
    "INT34B0", "INT34B1", "INT34BC", "INT34B8", "INT34B9", "INT34BA",
};

// PciRoot (PNP0A03 in its EISA form) / an ACPI device named by its HID
// string / end.
constexpr UINT32 kPciRootEisaHid = 0x0A0341D0;

#pragma pack(push, 1)
struct SERIAL_IO_DEVICE_PATH {
  ACPI_HID_DEVICE_PATH Root;
  ACPI_EXTENDED_HID_DEVICE_PATH Device;
  CHAR8 HidString[8];
  CHAR8 UidString[1];
  CHAR8 CidString[1];
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(SERIAL_IO_DEVICE_PATH) == 42);
static_assert(OFFSET_OF(SERIAL_IO_DEVICE_PATH, HidString) == 28);

// Changed in place for each controller; it keeps the last HID written.
constinit SERIAL_IO_DEVICE_PATH mSerialIoDevicePathTemplate = {
    {{ACPI_DEVICE_PATH, ACPI_DP, {sizeof(ACPI_HID_DEVICE_PATH), 0}}, kPciRootEisaHid, 0},
    {{ACPI_DEVICE_PATH, ACPI_EXTENDED_DP, {sizeof(ACPI_EXTENDED_HID_DEVICE_PATH) + 10, 0}},
     0,
     0,
     0},
    {},
    {0},
    {0},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

// The controllers that a board may leave answering on PCI while disabled,
// and that still need to be put into D3: I2C0, I2C4 and UART0.
BOOLEAN IsAlwaysPoweredDown(UINT32 Index) {
  return Index == 0 || Index == 4 || Index == SERIAL_IO_FIRST_UART ? TRUE : FALSE;
}

BOOLEAN AnswersOnPci(UINT32 Index) {
  const SERIAL_IO_DEVICE &L = SerialIoDeviceTable[Index];
  return MmioRead16(PciEcamAddress(0, L.Device, L.Function, PCI_DEVICE_ID)) != PCI_NO_DEVICE;
}

} // namespace

UINT8 SerialIoMode(UINT32 Index) {
  return ConfigRead8(CHIPSET_CONFIG_SERIAL_IO_MODES + Index);
}

BOOLEAN IsDebugUart(UINT32 Index) {
  UINT32 DebugUart = ConfigRead32(CHIPSET_CONFIG_DEBUG_UART);
  return Index >= SERIAL_IO_FIRST_UART && (DebugUart & CHIPSET_DEBUG_UART_ENABLED) != 0 &&
                 (DebugUart & CHIPSET_DEBUG_UART_NUMBER_MASK) == Index - SERIAL_IO_FIRST_UART
             ? TRUE
             : FALSE;
}

UINT64 GetSerialIoDeviceAddress(UINT32 Index, UINT8 Kind) {
  if (Index >= SERIAL_IO_COUNT)
    return 0;
  const SERIAL_IO_DEVICE &L = SerialIoDeviceTable[Index];
  UINT32 Config = PciEcamAddress(0, L.Device, L.Function, 0);
  if (MmioRead16(Config + PCI_VENDOR_ID) != PCI_VENDOR_INTEL) {
    // Hidden (ACPI mode) or absent: the BARs the earlier phase fixed.
    return Kind == SERIAL_IO_ADDRESS_BAR0 ? SerialIoFixedBar0(Index) : SerialIoFixedBar1(Index);
  }
  if (Kind == SERIAL_IO_ADDRESS_CONFIG) {
    UINT32 Window = MmioRead32(PciEcamAddress(0, PCH_HOST_BRIDGE_DEVICE, PCH_HOST_BRIDGE_FUNCTION,
                                              HOST_BRIDGE_PCIEXBAR)) &
                    HOST_BRIDGE_PCIEXBAR_BASE_MASK;
    return (UINT64)Window + PciEcamOffset(0, L.Device, L.Function, 0);
  }
  UINT32 Bar = MmioRead32(Config + PCI_BAR0);
  UINT64 Address = Bar & PCI_BAR_ADDRESS_MASK;
  if ((Bar & PCI_BAR_MEMORY_TYPE_MASK) == PCI_BAR_MEMORY_64)
    Address |= (UINT64)MmioRead32(Config + PCI_BAR0_HIGH) << 32;
  return Address;
}

void InstallSerialIoHandles(void) {
  for (UINT32 I = 0; I < SERIAL_IO_COUNT; ++I) {
    if (SerialIoMode(I) != SERIAL_IO_MODE_ACPI)
      continue;
    CopyMem(mSerialIoDevicePathTemplate.HidString, kSerialIoHids[I], sizeof kSerialIoHids[I]);
    const auto *Template = (const EFI_DEVICE_PATH_PROTOCOL *)&mSerialIoDevicePathTemplate;
    UINTN Size = GetDevicePathSize(Template);
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    if (Size == 0 || EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, (VOID **)&Path)) ||
        Path == nullptr)
      continue;
    CopyMem(Path, Template, Size);
    EFI_HANDLE Handle = nullptr;
    if (EFI_ERROR(gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathProtocolGuid, Path,
                                                         nullptr)))
      gBS->FreePool(Path);
  }
}

void SaveSerialIoBootScript(void) {
  for (UINT32 I = 0; I < SERIAL_IO_COUNT; ++I) {
    UINT64 Config = GetSerialIoDeviceAddress(I, SERIAL_IO_ADDRESS_CONFIG);
    UINT8 Mode = SerialIoMode(I);
    // What SerialIoEnterD3 will do, for the resume to do again: D3, and for
    // a controller on PCI its decoding off. The debug UART keeps its state.
    if (Mode != SERIAL_IO_MODE_DISABLED && !IsDebugUart(I)) {
      S3BootScriptSaveMemWrite(S3_BOOT_SCRIPT_WIDTH_UINT32, Config + SERIAL_IO_PMCSR,
                               MmioRead32(Config + SERIAL_IO_PMCSR) | SERIAL_IO_POWER_STATE_D3);
      if (Mode == SERIAL_IO_MODE_PCI)
        S3BootScriptSaveMemWrite(S3_BOOT_SCRIPT_WIDTH_UINT32, Config + PCI_COMMAND,
                                 MmioRead32(Config + PCI_COMMAND) &
                                     ~(PCI_COMMAND_MEMORY | PCI_COMMAND_BUS_MASTER));
    } else if (Mode == SERIAL_IO_MODE_DISABLED && IsAlwaysPoweredDown(I) && AnswersOnPci(I)) {
      S3BootScriptSaveMemWrite(S3_BOOT_SCRIPT_WIDTH_UINT32, Config + SERIAL_IO_PMCSR,
                               MmioRead32(Config + SERIAL_IO_PMCSR) | SERIAL_IO_POWER_STATE_D3);
    }
  }
}

void SerialIoEnterD3(void) {
  UINT32 DebugUart = ConfigRead32(CHIPSET_CONFIG_DEBUG_UART);
  for (UINT32 I = 0; I < SERIAL_IO_COUNT; ++I) {
    UINT64 Config = GetSerialIoDeviceAddress(I, SERIAL_IO_ADDRESS_CONFIG);
    UINT8 Mode = SerialIoMode(I);
    if (Mode != SERIAL_IO_MODE_DISABLED) {
      if (IsDebugUart(I))
        continue;
      MmioWrite32(Config + SERIAL_IO_PMCSR,
                  MmioRead32(Config + SERIAL_IO_PMCSR) | SERIAL_IO_POWER_STATE_D3);
      MmioRead32(Config + SERIAL_IO_PMCSR); // the write has landed before decode goes
      if (Mode != SERIAL_IO_MODE_PCI)
        continue;
      MmioWrite32(Config + PCI_COMMAND, MmioRead32(Config + PCI_COMMAND) &
                                            ~(PCI_COMMAND_MEMORY | PCI_COMMAND_BUS_MASTER));
      // The UART the configuration numbers keeps its BAR even when it is not
      // the debug port (the number is looked at without the enable bit).
      if (I >= SERIAL_IO_FIRST_UART &&
          (DebugUart & CHIPSET_DEBUG_UART_NUMBER_MASK) == I - SERIAL_IO_FIRST_UART)
        continue;
      MmioWrite32(Config + PCI_BAR0, 0);
      MmioWrite32(Config + PCI_BAR0_HIGH, 0);
    } else if (IsAlwaysPoweredDown(I) && AnswersOnPci(I)) {
      MmioWrite32(Config + SERIAL_IO_PMCSR,
                  MmioRead32(Config + SERIAL_IO_PMCSR) | SERIAL_IO_POWER_STATE_D3);
    }
  }
}
