// The callbacks of the operating system's start: the OS-boot notification
// and the two ExitBootServices callbacks. They report an S4 resume and the
// processor's P-states to the SMC, bring up the integrated graphics' power
// management, publish the PCIe topology, board and display facts for the
// platform's ACPI code and, unless the maker's operating system starts,
// run the platform's hooks, its PCI configuration writes and the PCIe link
// power cycle.
#include "PlatformBootProtocols.h"
#include "PlatformData.h"
#include "PlatformHobs.h"
#include "SmcKey.h"
#include "SystemVariable.h"
#include "VendorVariable.h"
#include "drivers/platform/ExitBootServicesWork.h"
#include "drivers/platform/GraphicsPm.h"
#include "drivers/platform/PcieLinkPowerCycle.h"
#include "drivers/platform/PlatformBlobs.h"
#include "drivers/platform/PlatformPolicyDxe.h"
#include "hw/Msr.h"
#include "hw/PchRegisters.h"
#include "hw/PcieSwitchRegisters.h"
#include "lib/hal/Hal.h"
#include "lib/support/AcpiRootWalk.h"
#include "lib/support/Hob.h"
#include "lib/support/Memory.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"
#include "uefi/PiHob.h"
#include "uefi/Protocol/PciIo.h"

namespace {

// The PHIT HOB's boot mode, a UINT32 at offset 0x0C of the list's first HOB.
constexpr UINTN kPhitBootModeOffset = 0x0C;
constexpr UINT32 kBootOnS4Resume = 0x05;
constexpr UINT32 kBootOnS4ResumeAlternate = 0x81;
constexpr UINT32 kWakeFailureValue = 0x0004FFFF;
constexpr UINT8 kSmcDisplayPresent = 8;

constexpr UINT32 kB3BarMask = 0xFFF00000;
constexpr UINT32 kB3BarOffset = 0x39854;

constexpr UINT16 kDisplayVendorAmd = 0x1002;
constexpr UINT32 kDisplayIdSubstitute = 0x14701022;
constexpr UINT8 kDisplayClass = 3;

// Command-register values of the two chipset functions the OS expects on.
constexpr UINT16 kSmbusCommand = PCI_COMMAND_IO | PCI_COMMAND_MEMORY;
constexpr UINT16 kHeciCommand = PCI_COMMAND_MEMORY | PCI_COMMAND_BUS_MASTER;

// The processor's P-state SSDT among the SSDTs: the first seven bytes of
// its OEM table ID.
constexpr char kPStateOemTableId[] = "Cpu0Ist";
constexpr UINTN kPStateOemTableIdLength = 7;

// The handles carrying a protocol, found without allocating: these
// callbacks run after the loader's memory-map key was accepted, and any
// allocation or free of the boot services' pool could change the map the
// loader holds. The handles go into storage of the module's own; a
// platform with more of them than it holds has the step left out.
constexpr UINTN kMaxCallbackHandles = 256;
constinit EFI_HANDLE mCallbackHandles[kMaxCallbackHandles] = {};

UINTN HandlesWith(const EFI_GUID *Protocol) {
  UINTN Size = sizeof mCallbackHandles;
  if (EFI_ERROR(gBS->LocateHandle(ByProtocol, Protocol, nullptr, &Size, mCallbackHandles)))
    return 0;
  return Size / sizeof(EFI_HANDLE);
}

// The processor's P-state SSDT, by its OEM table ID; a table whose length
// ends before the ID is not read past its end.
BOOLEAN IsPStateTable(const EFI_ACPI_DESCRIPTION_HEADER *Table, VOID *) {
  constexpr UINT32 kIdEnd =
      OFFSET_OF(EFI_ACPI_DESCRIPTION_HEADER, OemTableId) + kPStateOemTableIdLength;
  return ReadUnaligned32(&Table->Length) >= kIdEnd &&
         CompareMem(&Table->OemTableId, kPStateOemTableId, kPStateOemTableIdLength) == 0;
}

// The interface on a handle, opened without an agent: an open with an
// agent leaves a record, which the core allocates.
VOID *InterfaceOn(EFI_HANDLE Handle, const EFI_GUID *Protocol) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(Handle, Protocol, &Interface, nullptr, nullptr,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
    return nullptr;
  return Interface;
}

UINT8 *NvsArea() {
  if (mPlatformNvsArea == nullptr) {
    PLATFORM_NVS_AREA_PROTOCOL *Nvs = nullptr;
    if (!EFI_ERROR(gBS->LocateProtocol(&gPlatformNvsAreaProtocolGuid, nullptr, (VOID **)&Nvs)) &&
        Nvs != nullptr)
      mPlatformNvsArea = Nvs->Area;
  }
  return (UINT8 *)mPlatformNvsArea;
}

SMC_IO_PROTOCOL *SmcIo() {
  if (mSmcIo == nullptr &&
      EFI_ERROR(gBS->LocateProtocol(&gSmcIoProtocolGuid, nullptr, (VOID **)&mSmcIo)))
    mSmcIo = nullptr;
  return mSmcIo;
}

UINT32 BootMode() {
  const UINT8 *Phit = (const UINT8 *)GetHobList();
  return Phit == nullptr ? 0 : ReadUnaligned32(Phit + kPhitBootModeOffset);
}

void ReportS4ResumeToSmc() {
  static const UINT8 kResumeEnd[] = "S4:ResumeEnd";
  UINT8 Value[32];
  ZeroMem(Value, sizeof Value);
  CopyMem(Value + 1, kResumeEnd, sizeof kResumeEnd - 1);
  if (SMC_IO_PROTOCOL *Smc = SmcIo())
    Smc->WriteValue(Smc, SMC_KEY_OSSS, sizeof Value, Value);
  VOID *Variables = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gEfiVariableArchProtocolGuid, nullptr, &Variables))) {
    UINT32 WakeFailure = kWakeFailureValue;
    gRT->SetVariable(WAKE_FAILURE_VARIABLE_NAME, &gSystemVariableGuid, PLATFORM_VARIABLE_NV_BS_RT,
                     sizeof WakeFailure, &WakeFailure);
  }
}

UINT32 Ecam(UINT32 Bus, UINT32 Device, UINT32 Function) {
  return (UINT32)PciEcamAddress(Bus, Device, Function, 0);
}

void PutNvs32(UINT8 *Nvs, UINTN Offset, UINT32 Value) {
  WriteUnaligned32(Nvs + Offset, Value);
}

void PublishTopologyRecord(UINT8 *Nvs, UINTN Record, const PCIE_CONTROLLER_RECORD *R) {
  UINT8 *Fields = Nvs + PLATFORM_NVS_TOPOLOGY + Record * PLATFORM_NVS_TOPOLOGY_RECORD_SIZE;
  UINT8 B1 =
      MmioRead8(PciEcamAddress(0, R->RootPortDevice, R->RootPortFunction, PCI_SECONDARY_BUS));
  WriteUnaligned32(Fields + PLATFORM_NVS_TOPOLOGY_B1, Ecam(B1, 0, 0));
  WriteUnaligned32(Fields + PLATFORM_NVS_TOPOLOGY_B1_548,
                   Ecam(B1, 0, 0) + PCIE_SWITCH_UPSTREAM_ACPI_REGISTER);
  UINT8 B2 = MmioRead8(PciEcamAddress(B1, 0, 0, PCI_SECONDARY_BUS));
  if (B2 == 0xFF)
    return;
  // The downstream ports' fields, in the order of the switch's port list.
  static constexpr UINTN kPortFields[PCIE_SWITCH_DOWNSTREAM_PORT_COUNT] = {
      PLATFORM_NVS_TOPOLOGY_B2_0, PLATFORM_NVS_TOPOLOGY_B2_1, PLATFORM_NVS_TOPOLOGY_B2_2,
      PLATFORM_NVS_TOPOLOGY_B2_4};
  for (UINTN I = 0; I < PCIE_SWITCH_DOWNSTREAM_PORT_COUNT; ++I)
    WriteUnaligned32(Fields + kPortFields[I], Ecam(B2, PcieSwitchDownstreamPorts[I], 0));
  UINT8 B3 = MmioRead8(PciEcamAddress(B2, PCIE_SWITCH_B3_PORT, 0, PCI_SECONDARY_BUS));
  WriteUnaligned32(Fields + PLATFORM_NVS_TOPOLOGY_B3, Ecam(B3, 0, 0));
  UINT32 Bar = MmioRead32(PciEcamAddress(B3, 0, 0, PCI_BAR0));
  WriteUnaligned32(Fields + PLATFORM_NVS_TOPOLOGY_B3_BAR, (Bar & kB3BarMask) | kB3BarOffset);
}

void PublishPcieTopologyToNvs(UINT8 *Nvs) {
  UINT8 Blob[PCIE_TOPOLOGY_BUFFER_SIZE];
  UINTN Count;
  if (!ReadPcieTopology(Blob, &Count) || Count == 0)
    return;
  PublishTopologyRecord(Nvs, 0, PcieTopologyRecord(Blob, 0));
  // The ACPI code takes the second link only from a two-link board (a
  // third leaves it out), and only when the blob holds its record.
  if (Blob[0] == 2 && Count == 2)
    PublishTopologyRecord(Nvs, 1, PcieTopologyRecord(Blob, 1));
}

void PublishBoardFacts(UINT8 *Nvs) {
  UINT64 BoardId = 0;
  const void *Hob = GetFirstGuidHob(&gBoardIdHobGuid);
  if (Hob != nullptr && GET_GUID_HOB_DATA_SIZE(Hob) >= BOARD_ID_HOB_DATA_SIZE)
    BoardId = ReadUnaligned64(GET_GUID_HOB_DATA(Hob));
  WriteUnaligned64(Nvs + PLATFORM_NVS_BOARD_ID, BoardId);
  UINT32 SmcBase = SMC_MMIO_BASE_DEFAULT;
  Hob = GetFirstGuidHob(&gSmcMmioBaseHobGuid);
  if (Hob != nullptr && GET_GUID_HOB_DATA_SIZE(Hob) >= sizeof(UINT32))
    SmcBase = ReadUnaligned32(GET_GUID_HOB_DATA(Hob));
  PutNvs32(Nvs, PLATFORM_NVS_SMC_MMIO_BASE, SmcBase);
}

bool ProbeEntry(const DISPLAY_ROOT_PORT_ENTRY &E, UINT8 *SecondaryBus) {
  UINT16 Vendor, Device;
  UINT8 Revision, Class;
  return !EFI_ERROR(ProbeDisplayBehindBridge(E.Bus, E.Device, E.Function, SecondaryBus, &Vendor,
                                             &Device, &Revision, &Class));
}

void PublishDisplayDeviceId(UINT8 *Nvs) {
  UINT8 Blob[DISPLAY_ROOT_PORTS_BUFFER_SIZE];
  UINTN Length;
  UINT8 SecondaryBus = 0;
  bool Found = false;
  if (ReadPlatformBlob(&gDisplayRootPortsKeyGuid, Blob, sizeof Blob, FALSE, &Length)) {
    const DISPLAY_ROOT_PORT_ENTRY *Entries = (const DISPLAY_ROOT_PORT_ENTRY *)(Blob + 1);
    for (UINTN I = DisplayRootPortCount(Blob, Length); I > 0 && !Found; --I)
      Found = ProbeEntry(Entries[I - 1], &SecondaryBus);
  } else if (ReadPlatformBlob(&gDisplayRootPortKeyGuid, Blob, sizeof(DISPLAY_ROOT_PORT_ENTRY),
                              FALSE, &Length) &&
             Length >= sizeof(DISPLAY_ROOT_PORT_ENTRY)) {
    Found = ProbeEntry(*(const DISPLAY_ROOT_PORT_ENTRY *)Blob, &SecondaryBus);
  }
  if (!Found)
    return;
  UINT32 Id = MmioRead32(PciEcamAddress(SecondaryBus, 0, 0, PCI_VENDOR_ID));
  UINT16 DeviceId = (UINT16)(Id >> 16);
  if (DeviceId == 0x6867 || DeviceId == 0x69AF || DeviceId == 0x6869)
    Id = kDisplayIdSubstitute;
  PutNvs32(Nvs, PLATFORM_NVS_DISPLAY_ID, Id);
}

void CallExitBootServicesNotifies() {
  UINTN Count = HandlesWith(&gExitBootServicesNotifyProtocolGuid);
  for (UINTN I = 0; I < Count; ++I) {
    auto *Notify = (EXIT_BOOT_SERVICES_NOTIFY_PROTOCOL *)InterfaceOn(
        mCallbackHandles[I], &gExitBootServicesNotifyProtocolGuid);
    if (Notify != nullptr)
      Notify->Notify();
  }
}

void WriteConfigWidth(UINTN Address, UINT8 Width, UINT32 Value) {
  if (Width == 1)
    MmioWrite8(Address, (UINT8)Value);
  else if (Width == 2)
    MmioWrite16(Address, (UINT16)Value);
  else
    MmioWrite32(Address, Value);
}

void ReportPStateCountToSmc() {
  UINT8 Count = PStateCountFromAcpi();
  SMC_IO_PROTOCOL *Smc = SmcIo();
  if (Smc == nullptr)
    return;
  UINT8 Status = 0;
  if (!EFI_ERROR(Smc->ReadValue(Smc, SMC_KEY_MSTS, 1, &Status))) {
    UINT8 One = 1;
    Smc->WriteValue(Smc, SMC_KEY_MSTS, 1, &One);
    UINT8 Highest = (UINT8)(Count - 1);
    Smc->WriteValue(Smc, SMC_KEY_MSPC, 1, &Highest);
  } else {
    Smc->WriteValue(Smc, SMC_KEY_MSPC, 1, &Count);
  }

  UINTN Handles = HandlesWith(&gEfiPciIoProtocolGuid);
  for (UINTN I = 0; I < Handles; ++I) {
    auto *PciIo = (EFI_PCI_IO_PROTOCOL *)InterfaceOn(mCallbackHandles[I], &gEfiPciIoProtocolGuid);
    if (PciIo == nullptr)
      continue;
    UINT8 Vendor[2] = {0, 0};
    if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, PCI_VENDOR_ID, 2, Vendor)) ||
        ReadUnaligned16(Vendor) != kDisplayVendorAmd)
      continue;
    UINT8 ClassCode[3] = {0, 0, 0};
    if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, PCI_CLASS_CODE, 3, ClassCode)))
      continue;
    if (ClassCode[2] == kDisplayClass) {
      UINT8 Present = kSmcDisplayPresent;
      Smc->WriteValue(Smc, SMC_KEY_HE0N, 1, &Present);
      break;
    }
  }
}

} // namespace

EFI_STATUS ProbeDisplayBehindBridge(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 *SecondaryBus,
                                    UINT16 *VendorId, UINT16 *DeviceId, UINT8 *RevisionId,
                                    UINT8 *BaseClass) {
  *SecondaryBus = MmioRead8(PciEcamAddress(Bus, Device, Function, PCI_SECONDARY_BUS));
  *VendorId = MmioRead16(PciEcamAddress(*SecondaryBus, 0, 0, PCI_VENDOR_ID));
  *DeviceId = MmioRead16(PciEcamAddress(*SecondaryBus, 0, 0, PCI_DEVICE_ID));
  *RevisionId = MmioRead8(PciEcamAddress(*SecondaryBus, 0, 0, PCI_REVISION_ID));
  *BaseClass = MmioRead8(PciEcamAddress(*SecondaryBus, 0, 0, PCI_BASE_CLASS));
  if (*SecondaryBus == 0 || *SecondaryBus == 0xFF || *DeviceId == 0xFFFF ||
      *BaseClass != kDisplayClass)
    return EFI_NOT_FOUND;
  return EFI_SUCCESS;
}

UINT8 PStateCountFromAcpi(void) {
  // The first root of either ACPI revision: both carry the RSDT address
  // at the same place, and the first one published is the one in use.
  const EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *Rsdp = nullptr;
  for (UINTN I = 0; I < gST->NumberOfTableEntries; ++I) {
    const EFI_CONFIGURATION_TABLE &Entry = gST->ConfigurationTable[I];
    if (CompareGuid(&Entry.VendorGuid, &gEfiAcpi20TableGuid) ||
        CompareGuid(&Entry.VendorGuid, &gEfiAcpi10TableGuid)) {
      Rsdp = (const EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *)Entry.VendorTable;
      break;
    }
  }
  // The RSDT alone, whatever the RSDP's revision.
  const EFI_ACPI_DESCRIPTION_HEADER *Table =
      FindAcpiTableInRoot(Rsdp, AcpiRootRsdtOnly, EFI_ACPI_SSDT_SIGNATURE, IsPStateTable, nullptr);
  if (Table == nullptr)
    return 0;
  return LpssPStateCount((const UINT8 *)Table, ReadUnaligned32(&Table->Length));
}

void EFIAPI PlatformOnOsBoot(EFI_EVENT, VOID *) {
  OsBootFlag = 1;
  UINT32 Marker = 1;
  gRT->SetVariable(OS_BOOT_MARKER_VARIABLE_NAME, &gVendorVariableGuid, PLATFORM_VARIABLE_NV_BS_RT,
                   sizeof Marker, &Marker);
  if (GraphicsPmFlag == 0)
    return;
  InitGraphicsPowerManagement(1);
  OS_BOOT_HOOK_PROTOCOL *Hook = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gOsBootHookProtocolGuid, nullptr, (VOID **)&Hook)) &&
      Hook != nullptr)
    Hook->Notify();
}

void EFIAPI PlatformOnExitBootServicesForeignOs(EFI_EVENT, VOID *) {
  if (OsBootFlag != 0)
    return;
  UINTN Count = HandlesWith(&gExitBootServicesHookProtocolGuid);
  for (UINTN I = 0; I < Count; ++I) {
    auto *Hook = (EXIT_BOOT_SERVICES_HOOK_PROTOCOL *)InterfaceOn(
        mCallbackHandles[I], &gExitBootServicesHookProtocolGuid);
    if (Hook != nullptr && Hook->Revision == EXIT_BOOT_SERVICES_HOOK_REVISION)
      Hook->Hook(Hook, 1, 2, 0, 0, 0);
  }
}

void EFIAPI PlatformOnExitBootServices(EFI_EVENT, VOID *) {
  UINT32 Mode = BootMode();
  UINT8 *Nvs = NvsArea();
  if (Mode == kBootOnS4Resume || Mode == kBootOnS4ResumeAlternate)
    ReportS4ResumeToSmc();
  if (GraphicsPmFlag != 0 && OsBootFlag == 0)
    InitGraphicsPowerManagement(0);
  if (Nvs != nullptr) {
    PublishPcieTopologyToNvs(Nvs);
    PublishBoardFacts(Nvs);
    PublishDisplayDeviceId(Nvs);
  }
  if (OsBootFlag == 0) {
    CallExitBootServicesNotifies();
    ApplyPciConfigWriteList();
    if (Nvs != nullptr && (Nvs[PLATFORM_NVS_POWER_CYCLE_REQUEST] & 1) != 0)
      PowerCyclePcieLinks();
    MmioWrite16(PciEcamAddress(0, PCH_SMBUS_DEVICE, PCH_SMBUS_FUNCTION, PCI_COMMAND),
                kSmbusCommand);
    MmioWrite16(PciEcamAddress(0, PCH_HECI_DEVICE, PCH_HECI_FUNCTION, PCI_COMMAND), kHeciCommand);
    ReportPStateCountToSmc();
  }
  AsmWriteMsr64(MSR_PLATFORM_BOOT, AsmReadMsr64(MSR_PLATFORM_BOOT) | 1);
}

void ApplyPciConfigWriteList(void) {
  UINT8 Blob[PCI_CONFIG_WRITE_LIST_BUFFER_SIZE];
  UINTN Length;
  if (!ReadPlatformBlob(&gPciConfigWriteListKeyGuid, Blob, sizeof Blob, TRUE, &Length))
    return;
  UINTN Count = PciConfigWriteCount(Blob, Length);
  for (UINTN I = 0; I < Count; ++I) {
    const PCI_CONFIG_WRITE_ENTRY *E =
        (const PCI_CONFIG_WRITE_ENTRY *)(Blob + 1 + I * sizeof(PCI_CONFIG_WRITE_ENTRY));
    if (E->Width != 1 && E->Width != 2 && E->Width != 4)
      return;
    // A device or function beyond its field would address another bus's
    // functions (or, at the top bus, memory past the window).
    if (E->Device > 31 || E->Function > 7)
      continue;
    UINT32 Value = ReadUnaligned32(&E->Value);
    WriteConfigWidth(PciEcamAddress(E->Bus, E->Device, E->Function, E->Register), E->Width, Value);
  }
}
