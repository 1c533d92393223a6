// The platform's ACPI NVS area, the OS hand-off hooks and the OS-boot notify.
#include "emu/standins/PlatformBootStandIns.h"

#include <cstring>

#include "PlatformData.h"
#include "PlatformPolicy.h"
#include "emu/standins/CpuPStateTable.h"
#include "emu/standins/Internal.h"
#include "hw/PchRegisters.h"
#include "uefi/Guids.h"
#include "uefi/Protocol/AcpiTable.h"

namespace emu::standins {

namespace {

// Each instantiation is a separate function with no parameters, so a notify member can tell which
// slot it serves only through N, which it writes into the log as "notify N".
template <int N> VOID EFIAPI NotifyMember() {
  PlatformBoot().Calls.push_back("notify " + std::to_string(N));
}
// Indexed by notify slot in InstallPlatformBootStandIns, so it needs kMaxExitBootServicesNotifies
// entries, here four, to match that loop's cap.
constexpr PLATFORM_BOOT_NOTIFY kNotifyMembers[kMaxExitBootServicesNotifies] = {
    NotifyMember<0>, NotifyMember<1>, NotifyMember<2>, NotifyMember<3>};

VOID EFIAPI OsBootHookMember() {
  PlatformBoot().Calls.push_back("os boot hook");
}

EFI_STATUS EFIAPI HookMember(EXIT_BOOT_SERVICES_HOOK_PROTOCOL *This, UINTN Phase, UINTN Kind,
                             UINTN Arg3, UINTN Arg4, UINTN Arg5) {
  PlatformBootStandIn &S = PlatformBoot();
  // The slot comes from pointer difference into S.Hooks: a call through &S.Hooks[1] logs "hook 1
  // (...)".
  long Index = This - S.Hooks;
  S.Calls.push_back("hook " + std::to_string(Index) + " (" + std::to_string(Phase) + ", " +
                    std::to_string(Kind) + ", " + std::to_string(Arg3) + ", " +
                    std::to_string(Arg4) + ", " + std::to_string(Arg5) + ")");
  return EFI_SUCCESS;
}

// Installs the P-state SSDT through the ACPI table protocol, which copies
// it, sums it and links it into the root tables, once: the first time the
// protocol is found.
VOID EFIAPI OnAcpiTableProtocol(EFI_EVENT Event, VOID *) {
  PlatformBootStandIn &S = PlatformBoot();
  EFI_BOOT_SERVICES *Bs = StandIns().BootServices;
  EFI_ACPI_TABLE_PROTOCOL *Acpi = nullptr;
  // When the protocol is not there yet this returns with the event still registered, so a later
  // install of the protocol signals it again; SsdtStatus stays EFI_NOT_STARTED meanwhile.
  if (Bs->LocateProtocol(&gEfiAcpiTableProtocolGuid, nullptr, (VOID **)&Acpi) != EFI_SUCCESS ||
      Acpi == nullptr)
    return;
  std::vector<uint8_t> Ssdt = BuildCpuPStateSsdt(S.Config.CpuPStates);
  S.SsdtStatus = Acpi->InstallAcpiTable(Acpi, Ssdt.data(), Ssdt.size(), &S.SsdtKey);
  // Closing the event after the first attempt, whatever InstallAcpiTable returned, makes the SSDT
  // go in at most once; a later producer of the protocol triggers no retry.
  Bs->CloseEvent(Event);
}

// The marker protocol's interface: nothing is read from it.
UINT8 gOsBootNotifyInterface;

} // namespace

PlatformBootStandIn &PlatformBoot() {
  // Never destroyed: a run that ends by EndRun may be inside a member.
  static PlatformBootStandIn *State = new PlatformBootStandIn;
  return *State;
}

void ConfigurePlatformBootStandIns(const Board &B) {
  PlatformBootConfig &C = PlatformBoot().Config;
  // The board's flag becomes byte 1 or 0, the value later written at
  // PLATFORM_NVS_POWER_CYCLE_REQUEST in the area.
  C.NvsPowerCycleRequest = B.PowerCycleLinks ? 1 : 0;
  C.ExitBootServicesNotifies = B.ExitBootServicesNotifies;
  C.HookRevisions = B.ExitBootServicesHookRevisions;
  C.MakerOsBoots = B.MakerOsBoots;
  C.CpuPStates = B.CpuPStates;
}

EFI_STATUS EFIAPI InstallPlatformBootStandIns(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  PlatformBootStandIn &S = PlatformBoot();
  EFI_STATUS Status = internal::BindSystemTable(SystemTable, false);
  if (Status != EFI_SUCCESS)
    return Status;
  // Checked only after the system table is bound, so a bad table still yields
  // EFI_INVALID_PARAMETER on a repeat call.
  if (S.Installed)
    return EFI_ALREADY_STARTED;
  EFI_BOOT_SERVICES *Bs = SystemTable->BootServices;
  const PlatformBootConfig &C = S.Config;
  if (C.NvsArea) {
    // The ACPI code reaches the area with 32-bit addresses.
    EFI_PHYSICAL_ADDRESS Page = 0xFFFFFFFF;
    if (Bs->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &Page) != EFI_SUCCESS)
      return EFI_OUT_OF_RESOURCES;
    uint8_t *Area = (uint8_t *)(uintptr_t)Page;
    memset(Area, 0, PLATFORM_NVS_AREA_SIZE);
    Area[PLATFORM_NVS_POWER_CYCLE_REQUEST] = C.NvsPowerCycleRequest;
    S.Nvs.Area = Area;
    Status = internal::InstallOnNewHandle(&S.Handle, &gPlatformNvsAreaProtocolGuid, &S.Nvs);
    if (Status != EFI_SUCCESS)
      return Status;
  }
  // Set only after the NVS area and its protocol succeeded; an earlier failure leaves it false, so
  // a repeat call starts over.
  S.Installed = true;
  if (C.OsBootHook) {
    S.OsBootHook.Notify = OsBootHookMember;
    EFI_HANDLE Handle = nullptr;
    // The status of this and the following installs is not checked, so they do not change the
    // returned status.
    internal::InstallOnNewHandle(&Handle, &gOsBootHookProtocolGuid, &S.OsBootHook);
  }
  // Both the board's count and the array bound the loop: a board asking for 6 notifies gets 4
  // handles, "notify 0" to "notify 3".
  for (uint32_t I = 0; I < C.ExitBootServicesNotifies && I < kMaxExitBootServicesNotifies; ++I) {
    S.Notifies[I].Notify = kNotifyMembers[I];
    EFI_HANDLE Handle = nullptr;
    internal::InstallOnNewHandle(&Handle, &gExitBootServicesNotifyProtocolGuid, &S.Notifies[I]);
  }
  for (size_t I = 0; I < C.HookRevisions.size() && I < kMaxExitBootServicesHooks; ++I) {
    S.Hooks[I].Revision = C.HookRevisions[I];
    S.Hooks[I].Hook = HookMember;
    EFI_HANDLE Handle = nullptr;
    internal::InstallOnNewHandle(&Handle, &gExitBootServicesHookProtocolGuid, &S.Hooks[I]);
  }
  // Zero P-states means no SSDT, so no event is created and SsdtStatus stays EFI_NOT_STARTED.
  if (C.CpuPStates == 0)
    return EFI_SUCCESS;
  // The SSDT goes in when the ACPI table protocol is there: now, or when
  // its producer starts.
  EFI_EVENT Event = nullptr;
  VOID *Registration = nullptr;
  if ((Status = Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnAcpiTableProtocol, nullptr,
                                &Event)) != EFI_SUCCESS ||
      (Status = Bs->RegisterProtocolNotify(&gEfiAcpiTableProtocolGuid, Event, &Registration)) !=
          EFI_SUCCESS)
    return Status;
  // Signalling right away runs OnAcpiTableProtocol once at TPL_CALLBACK, which installs the SSDT
  // now if the protocol exists; otherwise the registration fires it when a producer installs it.
  return Bs->SignalEvent(Event);
}

void InstallOsBootNotify() {
  EFI_HANDLE Handle = nullptr;
  // The log line appears only when the install succeeded.
  if (internal::InstallOnNewHandle(&Handle, &gOsBootNotifyProtocolGuid, &gOsBootNotifyInterface) ==
      EFI_SUCCESS)
    PlatformBoot().Calls.push_back("os boot notify installed");
}

std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>> DefaultPlatformBootBlobs(const Board &B) {
  // Byte 0 of each blob counts its records and is raised as each is appended; the caps keep it
  // within the maximum.
  std::vector<uint8_t> Topology = {0};
  std::vector<uint8_t> Displays = {0};
  for (const PcieLinkConfig &L : B.PlatformDevices.Links) {
    // Two Switch links give Topology = {2, R0, R1}, each record sizeof(PCIE_CONTROLLER_RECORD) raw
    // bytes.
    if (L.Kind == PcieLinkKind::Switch && Topology[0] < PCIE_TOPOLOGY_MAX_RECORDS) {
      PCIE_CONTROLLER_RECORD R = {};
      R.RootPortDevice = L.Device;
      R.RootPortFunction = L.Function;
      R.TargetLinkWidth = L.Width;
      R.TargetLinkSpeed = L.Speed;
      const uint8_t *Bytes = (const uint8_t *)&R;
      Topology.insert(Topology.end(), Bytes, Bytes + sizeof R);
      ++Topology[0];
    } else if (L.Kind == PcieLinkKind::Display && Displays[0] < DISPLAY_ROOT_PORTS_MAX_ENTRIES) {
      // Each display entry is three bytes: a zero, then the link's device and function.
      Displays.insert(Displays.end(), {0, L.Device, L.Function});
      ++Displays[0];
    }
  }
  // One write: the SMBus controller's host configuration, its host enable.
  std::vector<uint8_t> Writes = {
      1, 0, PCH_SMBUS_DEVICE, PCH_SMBUS_FUNCTION, PCH_SMBUS_HOST_CONFIG, 1, 0x01, 0, 0, 0};
  return {{gPcieTopologyKeyGuid, Topology},
          {gDisplayRootPortsKeyGuid, Displays},
          {gPciConfigWriteListKeyGuid, Writes}};
}

std::vector<uint8_t> PlatformNvsBytes() {
  const uint8_t *Area = (const uint8_t *)PlatformBoot().Nvs.Area;
  // Nvs.Area stays null before the install or when the board has no NVS area.
  if (Area == nullptr)
    return {};
  return std::vector<uint8_t>(Area, Area + PLATFORM_NVS_AREA_SIZE);
}

} // namespace emu::standins
