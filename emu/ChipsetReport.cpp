// The chipset report of dxe-emu: read from the core's own state after the
// run, through its services, as the image report is.
#include "emu/ChipsetReport.h"

#include <cstdio>
#include <string>

#include "ChipsetNvsArea.h"
#include "S3BootScriptTable.h"
#include "core/HostView.h"
#include "emu/board/BoardDevices.h"
#include "emu/standins/EmmcStandIn.h"
#include "lib/support/Memory.h"

namespace emu {

namespace {

// Indexed by Serial-IO controller number, in the same order as SerialIoModes() and SerialIo(I), so
// each name's position must match its controller.
constexpr const char *kSerialIoNames[kSerialIoCount] = {"I2C0", "I2C1",  "I2C2",  "I2C3",
                                                        "I2C4", "I2C5",  "SPI0",  "SPI1",
                                                        "SPI2", "UART0", "UART1", "UART2"};

// Scans the system table's configuration entries for the boot-script GUID and returns the first
// match, or null when there is no system table or no entry carries that GUID.
const S3_BOOT_SCRIPT_TABLE *BootScript() {
  const EFI_SYSTEM_TABLE *St = InspectSystemTable();
  if (St == nullptr)
    return nullptr;
  for (UINTN I = 0; I < St->NumberOfTableEntries; ++I) {
    const EFI_CONFIGURATION_TABLE &T = St->ConfigurationTable[I];
    if (CompareGuid(&T.VendorGuid, &gS3BootScriptTableGuid))
      return (const S3_BOOT_SCRIPT_TABLE *)T.VendorTable;
  }
  return nullptr;
}

} // namespace

void PrintChipsetReport() {
  // Without an installed board chipset, nothing at all is printed.
  if (!BoardDevicesInstalled() || !InstalledBoardDevices().Chipset)
    return;
  ChipsetModel &Pch = *InstalledBoardDevices().Chipset;
  // A run that ended inside a database edit leaves it half changed.
  if (InspectProtocolDatabaseReadable() && InspectSystemTable() != nullptr) {
    CHIPSET_NVS_AREA_PROTOCOL *Nvs = nullptr;
    // The area is described only when the protocol is found with a non-null area, and a nonzero
    // PwrmBase is taken to mean it was filled.
    if (gInspectServices.LocateProtocol(&gChipsetNvsAreaProtocolGuid, nullptr, (VOID **)&Nvs) ==
            EFI_SUCCESS &&
        Nvs != nullptr && Nvs->Area != nullptr)
      fprintf(stderr, "dxe-emu: chipset NVS area at %p: PCH series %u, LPC revision %#x, %s\n",
              (void *)Nvs->Area, Nvs->Area->PchSeries, Nvs->Area->LpcRevision,
              Nvs->Area->PwrmBase != 0 ? "filled at EndOfDxe" : "not filled");
    else
      fprintf(stderr, "dxe-emu: chipset NVS area not published\n");
  }
  const S3_BOOT_SCRIPT_TABLE *Script = BootScript();
  // Lock-down comes from bit 31 of PWRM_1E20 alone. A missing boot script still prints, with zero
  // records.
  bool Locked = (Pch.Pwrm(PWRM_1E20) & 0x80000000u) != 0;
  fprintf(stderr, "dxe-emu: chipset %s, %u S3 boot-script record(s)\n",
          Locked ? "locked down" : "not locked down", Script != nullptr ? Script->RecordCount : 0);
  std::string Line;
  // Builds one comma-separated line such as "I2C0 (ACPI) D0, UART1 (PCI) D0". Disabled controllers
  // are skipped, and any other mode prints as PCI.
  for (int I = 0; I < kSerialIoCount; ++I) {
    uint8_t Mode = Pch.SerialIoModes()[I];
    if (Mode == SERIAL_IO_MODE_DISABLED)
      continue;
    Line += std::string(Line.empty() ? "" : ", ") + kSerialIoNames[I] +
            (Mode == SERIAL_IO_MODE_ACPI ? " (ACPI) D" : " (PCI) D") +
            std::to_string(Pch.SerialIo(I).PowerState());
  }
  // When every controller is disabled, the Serial-IO line is left out.
  if (!Line.empty())
    fprintf(stderr, "dxe-emu: Serial-IO %s\n", Line.c_str());
  // Each eMMC tuning string gets its own line with the same prefix.
  for (const std::string &Tuning : standins::DescribeEmmcTuning())
    fprintf(stderr, "dxe-emu: %s\n", Tuning.c_str());
}

} // namespace emu
