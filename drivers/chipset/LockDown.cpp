// The PCH lock-down at PCI-enumeration-complete: the chipset's last
// configuration and its lock bits, each write that must survive a resume
// from S3 recorded in the boot script as the register reads back after it.
// The writes follow each other in this order; the SPI and PWRM sequences
// depend on it.
#include "drivers/chipset/ChipsetDxe.h"
#include "hw/AcpiPmRegisters.h"
#include "hw/PchRegisters.h"
#include "lib/hal/Hal.h"
#include "lib/pch/PchInfo.h"
#include "lib/support/Base.h"
#include "lib/support/Memory.h"
#include "lib/support/S3BootScript.h"
#include "lib/support/SystemTable.h"
#include "lib/timer/MicroSecondDelay.h"
#include "uefi/Guids.h"

namespace {

constexpr UINT8 W8 = S3_BOOT_SCRIPT_WIDTH_UINT8;
constexpr UINT8 W16 = S3_BOOT_SCRIPT_WIDTH_UINT16;
constexpr UINT8 W32 = S3_BOOT_SCRIPT_WIDTH_UINT32;
constexpr UINT32 kAllBits = 0xFFFFFFFF;

// The SPI flash-cycle wait: 10 us steps, given up once more than six
// seconds have been waited. The resume waits as long, as a poll record.
constexpr UINTN kSpiPollStepUs = 10;
constexpr UINTN kSpiPollLimitUs = 6000000;
constexpr UINT64 kSpiPollLoops = 600000;

// The SATA port list read from the platform data: its key's blob holds at
// most 22 bytes (a count and 21 ports); without one, ports 0-2 are listed.
constexpr UINTN kSataPortListSize = SATA_PORT_LIST_SIZE;
constexpr UINT32 kSataDefaultListed = 0x7; // ports 0, 1 and 2
constexpr UINT32 kSataPortsLp = 3;
constexpr UINT32 kSataPortsOther = 8;

// PWRM 0x1021: the two values written in turn, keeping the bits 0xBD keeps.
constexpr UINT8 kPmcon1Keep = 0xBD;
constexpr UINT8 kPmcon1First = 0x40;
constexpr UINT8 kPmcon1Second = 0x02;

// Sideband lock bits.
constexpr UINT32 kDmi20D8LockH = 1u << 23;
constexpr UINT32 kDmi2234Lock = 1u << 31;
constexpr UINT32 kDmi274CLock = 1u << 0;
constexpr UINT32 k89Lock = 1u << 2;
constexpr UINT32 kC3InterfaceLock = 0x80000000;
constexpr UINT32 kC3Bits = 0x18;
constexpr UINT32 kC3ClearMask = 0xFFFFFFFE;
constexpr UINT32 kPwrm1E20Lock = 1u << 31;
constexpr UINT8 kPwrm1026Lock = 1u << 2;
constexpr UINT32 kPwrm104CLock = 1u << 0;
constexpr UINT32 kPwrm1818Lock = 1u << 27;
constexpr UINT8 kPwrm1023Lock = 1u << 0;

UINTN Pwrm(UINT32 Offset) {
  return PCH_PWRM_BASE + Offset;
}

UINTN SpiRegister(UINT32 Offset) {
  return PCH_SPI_BAR + Offset;
}

UINTN LpcConfig(UINT32 Offset) {
  return PciEcamAddress(0, PCH_LPC_DEVICE, PCH_LPC_FUNCTION, Offset);
}

UINTN SpiConfig(UINT32 Offset) {
  return PciEcamAddress(0, PCH_SPI_DEVICE, PCH_SPI_FUNCTION, Offset);
}

UINTN SataConfig(UINT32 Offset) {
  return PciEcamAddress(0, PCH_SATA_DEVICE, PCH_SATA_FUNCTION, Offset);
}

BOOLEAN Answers(UINTN ConfigBase) {
  return MmioRead16(ConfigBase + PCI_VENDOR_ID) != PCI_NO_DEVICE ? TRUE : FALSE;
}

// Sets bits of a register and records it as it reads back afterwards: the
// resume writes that value again.
void Or8Recorded(UINTN Address, UINT8 Bits) {
  MmioWrite8(Address, MmioRead8(Address) | Bits);
  S3BootScriptSaveMemWrite(W8, Address, MmioRead8(Address));
}

void Or16Recorded(UINTN Address, UINT16 Bits) {
  MmioWrite16(Address, MmioRead16(Address) | Bits);
  S3BootScriptSaveMemWrite(W16, Address, MmioRead16(Address));
}

void Or32Recorded(UINTN Address, UINT32 Bits) {
  MmioWrite32(Address, MmioRead32(Address) | Bits);
  S3BootScriptSaveMemWrite(W32, Address, MmioRead32(Address));
}

// Sets bits and records a read-write: the resume sets the same bits in
// whatever the register holds then.
void Or32ReadWrite(UINTN Address, UINT32 Bits) {
  MmioWrite32(Address, MmioRead32(Address) | Bits);
  S3BootScriptSaveMemReadWrite(W32, Address, Bits, kAllBits);
}

// Clears bits (those outside Keep) and records a read-write.
void And32ReadWrite(UINTN Address, UINT32 Keep) {
  MmioWrite32(Address, MmioRead32(Address) & Keep);
  S3BootScriptSaveMemReadWrite(W32, Address, 0, Keep);
}

// BIOS interface lock-down of the LPC or SPI function's BIOS control, and
// a poll record that has the resume read it back once.
void LockBiosInterface(UINTN BiosControl) {
  Or8Recorded(BiosControl, PCH_BIOS_CONTROL_INTERFACE_LOCK);
  UINT8 Now = MmioRead8(BiosControl);
  S3BootScriptSaveMemPoll(W8, BiosControl, Now, Now, 1, 1);
}

// The SPI controller's BAR at its fixed place, the wait for a flash cycle
// to end, and its lock bits.
void LockSpi(void) {
  UINTN Command = SpiConfig(PCI_COMMAND);
  MmioWrite8(Command, MmioRead8(Command) & ~PCI_COMMAND_MEMORY);
  MmioWrite32(SpiConfig(PCI_BAR0), PCH_SPI_BAR);
  MmioWrite8(Command, MmioRead8(Command) | PCI_COMMAND_MEMORY);

  // A flash cycle in progress must end before the status bits are
  // written; a controller that never ends one is given up on.
  UINTN Waited = 0;
  while ((MmioRead16(SpiRegister(SPI_HSFSTS)) & SPI_HSFSTS_CYCLE_IN_PROGRESS) != 0) {
    if (Waited > kSpiPollLimitUs)
      break;
    MicroSecondDelay(kSpiPollStepUs);
    Waited += kSpiPollStepUs;
  }
  S3BootScriptSaveMemPoll(W16, SpiRegister(SPI_HSFSTS), SPI_HSFSTS_CYCLE_IN_PROGRESS, 0,
                          kSpiPollStepUs, kSpiPollLoops);

  UINTN Status = SpiRegister(SPI_HSFSTS);
  MmioWrite16(Status, MmioRead16(Status) | SPI_HSFSTS_LOCK_BITS);
  S3BootScriptSaveMemReadWrite(W16, Status, SPI_HSFSTS_LOCK_BITS, 0xFFFF);
  Or32Recorded(SpiRegister(SPI_LOCK), SPI_LOCK_BIT);
}

// The ports the platform data lists, or ports 0-2 when it cannot be read.
UINT32 ListedSataPorts(void) {
  if (gChipset.PlatformData == nullptr)
    gBS->LocateProtocol(&gPlatformDataProtocolGuid, nullptr, (VOID **)&gChipset.PlatformData);
  PLATFORM_DATA_PROTOCOL *Data = gChipset.PlatformData;
  // Zeroed first: only what the provider wrote is read.
  UINT8 Buffer[kSataPortListSize] = {};
  UINTN Size = sizeof Buffer;
  if (Data == nullptr || EFI_ERROR(Data->GetSize(Data, &gSataPortListKeyGuid, &Size)))
    return kSataDefaultListed;
  Size = sizeof Buffer;
  // A blob longer than the buffer is a failed read, whatever the provider
  // answered.
  if (EFI_ERROR(Data->GetData(Data, &gSataPortListKeyGuid, Buffer, &Size)) || Size > sizeof Buffer)
    return kSataDefaultListed;
  return SataPortsListed(Buffer, Size);
}

void EnableSataPorts(void) {
  UINT32 Listed = ListedSataPorts();
  UINT32 Ports = GetPchSeries() == PCH_SERIES_LP ? kSataPortsLp : kSataPortsOther;
  BOOLEAN AllInUse =
      (ConfigRead32(CHIPSET_CONFIG_SATA_OPTIONS) & CHIPSET_SATA_ALL_PORTS_IN_USE) != 0;
  UINT32 Enabled = 0;
  for (UINT32 P = 0; P < Ports; ++P) {
    UINT32 Port = ConfigRead32(CHIPSET_CONFIG_SATA_PORTS + 4 * P);
    BOOLEAN Counts = (Port & CHIPSET_SATA_PORT_IN_USE) != 0 || (Listed & (1u << P)) != 0 ||
                     AllInUse || (Port & CHIPSET_SATA_PORT_IN_USE_TOO) != 0;
    if (Counts && (Port & CHIPSET_SATA_PORT_ENABLED) != 0)
      Enabled |= 1u << P;
  }
  Or32Recorded(SataConfig(SATA_PORT_DISABLE), ~Enabled << SATA_PORT_DISABLE_SHIFT);
  Or16Recorded(SataConfig(SATA_PORT_ENABLE), (UINT16)Enabled);
  Or32Recorded(SataConfig(SATA_LOCK), SATA_LOCK_BIT);
}

// The PMC's SMI lock, and the SMI enable the resume must restore.
void LockSmi(void) {
  if ((ConfigRead32(CHIPSET_CONFIG_LOCK_DOWN_OPTIONS) & CHIPSET_LOCK_SMI_ENABLE) == 0)
    return;
  UINT32 SmiEnable = IoRead32(PCH_ACPI_IO_BASE + ACPI_SMI_EN);
  if ((SmiEnable & ACPI_SMI_EN_GBL_SMI_EN) != 0)
    S3BootScriptSaveIoReadWrite(W32, PCH_ACPI_IO_BASE + ACPI_SMI_EN,
                                SmiEnable | ACPI_SMI_EN_GBL_SMI_EN, kAllBits);
  // Not only when SMIs are enabled: the lock follows the option alone.
  Or8Recorded(Pwrm(PWRM_GEN_PMCON_B), PWRM_GEN_PMCON_B_SMI_LOCK);
}

} // namespace

void SaveBootPortClearScript(void) {
  BOOT_CLEAR_PORT_PROTOCOL *BootClear = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gBootClearPortProtocolGuid, nullptr, (VOID **)&BootClear)) ||
      BootClear == nullptr)
    return;
  gChipset.BootClearPort = BootClear->Port;
  // On resume the port receives dword 0, as it does at ReadyToBoot.
  if (gChipset.BootClearPort != 0)
    S3BootScriptSaveIoWrite(W32, gChipset.BootClearPort, 0);
}

void LockDownChipset(void) {
  UINT32 Options = ConfigRead32(CHIPSET_CONFIG_LOCK_DOWN_OPTIONS);
  UINT16 TcoBase = MmioRead16(SIDEBAND_ADDRESS(SIDEBAND_PORT_DMI, SIDEBAND_DMI_TCO_BASE));

  Or32Recorded(Pwrm(PWRM_1E20), kPwrm1E20Lock);
  if (GetPchSeries() == PCH_SERIES_H)
    Or32ReadWrite(SIDEBAND_ADDRESS(SIDEBAND_PORT_DMI, SIDEBAND_DMI_20D8), kDmi20D8LockH);
  else
    Or32ReadWrite(SIDEBAND_ADDRESS(SIDEBAND_PORT_DMI, SIDEBAND_DMI_2234), kDmi2234Lock);

  if (Answers(SpiConfig(0)))
    LockSpi();
  Or8Recorded(Pwrm(PWRM_GEN_PMCON_B_2), kPwrm1026Lock);

  if ((Options & CHIPSET_LOCK_BIOS_WRITE) != 0) {
    Or8Recorded(SpiConfig(PCH_BIOS_CONTROL), PCH_BIOS_CONTROL_WRITE_PROTECT);
    Or8Recorded(LpcConfig(PCH_BIOS_CONTROL), PCH_BIOS_CONTROL_WRITE_PROTECT);
  }
  if ((Options & CHIPSET_LOCK_BIOS_INTERFACE) != 0) {
    LockBiosInterface(LpcConfig(PCH_BIOS_CONTROL));
    LockBiosInterface(SpiConfig(PCH_BIOS_CONTROL));
    Or32ReadWrite(SIDEBAND_ADDRESS(SIDEBAND_PORT_DMI, SIDEBAND_DMI_274C), kDmi274CLock);
  }

  UINT32 C3 = ((Options & CHIPSET_LOCK_BIOS_INTERFACE) != 0 ? kC3InterfaceLock : 0) |
              ((Options & CHIPSET_LOCK_C3_BITS) != 0 ? kC3Bits : 0);
  Or32ReadWrite(SIDEBAND_ADDRESS(SIDEBAND_PORT_C3, SIDEBAND_C3_3400), C3);
  And32ReadWrite(SIDEBAND_ADDRESS(SIDEBAND_PORT_C3, SIDEBAND_C3_3438), kC3ClearMask);
  And32ReadWrite(SIDEBAND_ADDRESS(SIDEBAND_PORT_C3, SIDEBAND_C3_3428), kC3ClearMask);

  UINT16 Tco1Control = (UINT16)((TcoBase & PCH_TCO_BASE_MASK) + PCH_TCO1_CONTROL);
  IoWrite16(Tco1Control, IoRead16(Tco1Control) | PCH_TCO_LOCK);
  S3BootScriptSaveIoReadWrite(W16, Tco1Control, PCH_TCO_LOCK, 0xFFFF);

  // Only the low byte of 0x104C is recorded: the resume restores that one.
  UINTN Pwrm104C = Pwrm(PWRM_104C);
  MmioWrite32(Pwrm104C, MmioRead32(Pwrm104C) | kPwrm104CLock);
  S3BootScriptSaveMemWrite(W8, Pwrm104C, MmioRead8(Pwrm104C));
  Or32Recorded(Pwrm(PWRM_1818), kPwrm1818Lock);

  EnableSataPorts();
  Or32ReadWrite(SIDEBAND_ADDRESS(SIDEBAND_PORT_89, SIDEBAND_89_1D00), k89Lock);

  UINTN LpcBiosControl = LpcConfig(PCH_BIOS_CONTROL);
  if (Answers(LpcConfig(0)) &&
      (MmioRead32(LpcBiosControl) & PCH_BIOS_CONTROL_LPC_BUS_MASTER) != 0 &&
      (ConfigRead8(CHIPSET_CONFIG_LPC_OPTIONS) & 1) != 0)
    MmioWrite8(LpcConfig(PCI_COMMAND), MmioRead8(LpcConfig(PCI_COMMAND)) | PCI_COMMAND_BUS_MASTER);

  MmioWrite8(Pwrm(PWRM_GEN_PMCON_A_3), MmioRead8(Pwrm(PWRM_GEN_PMCON_A_3)) | kPwrm1023Lock);
  UINT8 Pmcon1 = MmioRead8(Pwrm(PWRM_GEN_PMCON_A_1));
  MmioWrite8(Pwrm(PWRM_GEN_PMCON_A_1), (Pmcon1 & kPmcon1Keep) | kPmcon1First);
  MmioWrite8(Pwrm(PWRM_GEN_PMCON_A_1), (Pmcon1 & kPmcon1Keep) | kPmcon1Second);

  SaveSerialIoBootScript();
}

void EFIAPI ChipsetOnPciEnumerationComplete(EFI_EVENT Event, VOID *Context) {
  (void)Context;
  // Signalled once at registration and on every installation: nothing is
  // done until the PCI bus driver has said that enumeration is complete.
  VOID *Complete = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiPciEnumerationCompleteProtocolGuid, nullptr, &Complete)))
    return;
  gBS->CloseEvent(Event);
  gChipset.PciEnumerationEvent = nullptr;

  // The thermal controller's memory decode, once its BAR has a place.
  UINTN Thermal = PciEcamAddress(0, PCH_THERMAL_DEVICE, PCH_THERMAL_FUNCTION, 0);
  if (Answers(Thermal) &&
      (MmioRead32(Thermal + PCI_BAR0) > 0xFFF || MmioRead32(Thermal + PCI_BAR0_HIGH) != 0))
    MmioWrite8(Thermal + PCI_COMMAND, MmioRead8(Thermal + PCI_COMMAND) | PCI_COMMAND_MEMORY);

  SaveBootPortClearScript();
  LockSmi();
  // A pending reset goes first: a reset that takes effect never returns,
  // and one that does not leaves the chipset to be locked down as ever.
  PerformPendingReset();
  LockDownChipset();
}
