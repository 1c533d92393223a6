// What other platform modules give the platform policy driver for the
// operating system's start, as one group: the platform's ACPI NVS area
// behind PlatformNvsAreaProtocol (0x200 bytes of ACPI NVS memory below
// 4 GiB, its power-cycle request byte at 0xAD from the board), the OS-boot
// hook, several ExitBootServices notifies and hooks of the board's
// revisions, each member logging its calls; the processor's P-state SSDT
// (CpuPStateTable.h), installed through EFI_ACPI_TABLE_PROTOCOL as soon as
// that is there (the group may start before the ACPI-table producer); and
// OsBootNotifyProtocol, which the BDS installs after ReadyToBoot when the
// board says that the maker's operating system boots.
//
//   ConfigurePlatformBootStandIns(Board);                     // before the install
//   InstallPlatformBootStandIns(ImageHandle, SystemTable);    // from its shim
//   EXPECT_EQ(PlatformBoot().Calls, (std::vector<std::string>{"notify 0", "notify 1"}));
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "PlatformBootProtocols.h"
#include "emu/board/Board.h"
#include "uefi/UefiServices.h"

namespace emu::standins {

constexpr uint32_t kMaxExitBootServicesNotifies = 4;
constexpr uint32_t kMaxExitBootServicesHooks = 4;

struct PlatformBootConfig {
  uint8_t NvsPowerCycleRequest = 1;      // byte 0xAD of the NVS area
  uint32_t ExitBootServicesNotifies = 2; // handles with a notify (at most 4)
  // One hook handle per revision (at most 4); only 0x10000 is called.
  std::vector<uint32_t> HookRevisions = {EXIT_BOOT_SERVICES_HOOK_REVISION, 0x20000};
  bool OsBootHook = true;
  bool MakerOsBoots = false; // the BDS installs OsBootNotifyProtocol
  bool NvsArea = true;       // false: no PlatformNvsAreaProtocol
  uint32_t CpuPStates = 8;   // the "Cpu0Ist" SSDT's LPSS count (0: no table)
};

struct PlatformBootStandIn {
  PlatformBootConfig Config;
  PLATFORM_NVS_AREA_PROTOCOL Nvs = {nullptr};
  OS_BOOT_HOOK_PROTOCOL OsBootHook = {nullptr};
  EXIT_BOOT_SERVICES_NOTIFY_PROTOCOL Notifies[kMaxExitBootServicesNotifies] = {};
  EXIT_BOOT_SERVICES_HOOK_PROTOCOL Hooks[kMaxExitBootServicesHooks] = {};
  // "os boot hook", "notify N", "hook N (1, 2, 0, 0, 0)", "os boot notify installed".
  std::vector<std::string> Calls;
  // The SSDT's install through the ACPI table protocol: EFI_NOT_STARTED
  // until the protocol is found, then its status and key.
  EFI_STATUS SsdtStatus = EFI_NOT_STARTED;
  UINTN SsdtKey = 0;
  EFI_HANDLE Handle = nullptr;
  bool Installed = false;
};

PlatformBootStandIn &PlatformBoot();

void ConfigurePlatformBootStandIns(const Board &B);
// EFI_INVALID_PARAMETER without a usable system table, EFI_ALREADY_STARTED
// the second time, EFI_OUT_OF_RESOURCES without the NVS area's page, else
// the status of the installs and of the SSDT's wait for the ACPI table
// protocol (the SSDT's own install is SsdtStatus).
EFI_STATUS EFIAPI InstallPlatformBootStandIns(EFI_HANDLE ImageHandle,
                                              EFI_SYSTEM_TABLE *SystemTable);
// What the BDS does after ReadyToBoot when the maker's OS boots: installs
// OsBootNotifyProtocol on a new handle.
void InstallOsBootNotify();
// The board's blobs for the OS hand-off: the PCIe topology of its switch
// links, the root ports of its displays, and a PCI write list of one write.
std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>> DefaultPlatformBootBlobs(const Board &B);
// The NVS area's bytes (empty before the install).
std::vector<uint8_t> PlatformNvsBytes();

} // namespace emu::standins
