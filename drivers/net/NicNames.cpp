// The members of the driver's two component-name protocols and of its
// link-info protocol.
#include "NicDriver.h"
#include "NicHw.h"

#include "lib/support/Memory.h"
#include "lib/support/Print.h"
#include "lib/support/String.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace {

CHAR8 kLanguageEng[] = "eng";
CHAR8 kLanguageEnUs[] = "en-US";

// Languages are matched on their first three characters ("en-GB" finds
// "en-US"); a shorter code stops at its terminator.
constexpr UINTN kLanguageMatchLength = 3;

EFI_STATUS LookupName(const NIC_NAME_ENTRY *Table, const CHAR8 *Language, CHAR16 **Name) {
  if (Language == nullptr || Name == nullptr)
    return EFI_INVALID_PARAMETER;
  for (const NIC_NAME_ENTRY *Entry = Table; Entry != nullptr && Entry->Language != nullptr;
       ++Entry) {
    if (AsciiStrnCmp(Entry->Language, Language, kLanguageMatchLength) == 0) {
      *Name = Entry->Name;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

// The name carries the binding's version, a byte per part: 1.6.14.4.
void FormatDriverName() {
  UnicodeSPrint(DriverNameBuffer, sizeof DriverNameBuffer, u"%s %d.%d.%d.%d %s",
                u"hALVEX Pelorin Driver", (NIC_DRIVER_VERSION >> 24) & 0xFF,
                (NIC_DRIVER_VERSION >> 16) & 0xFF, (NIC_DRIVER_VERSION >> 8) & 0xFF,
                NIC_DRIVER_VERSION & 0xFF, u"EFIx64");
}

// TRUE when Child holds Controller's PCI I/O as a child of this driver:
// the child handles this driver made are the only ones whose NII interface
// may be read as the driver's own record.
BOOLEAN IsOurChild(EFI_HANDLE Controller, EFI_HANDLE Child) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->OpenProtocolInformation(Controller, &gEfiPciIoProtocolGuid, &Entries, &Count)))
    return FALSE;
  BOOLEAN Found = FALSE;
  for (UINTN I = 0; I < Count && !Found; ++I) {
    Found = Entries[I].ControllerHandle == Child &&
            Entries[I].AgentHandle == gNicDriverBinding.DriverBindingHandle &&
            (Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0;
  }
  gBS->FreePool(Entries);
  return Found;
}

EFI_STATUS GetControllerName(EFI_HANDLE Controller, EFI_HANDLE Child, const CHAR8 *OwnLanguage,
                             CHAR16 **ControllerName) {
  // Only this driver's own open of the device path answers "already
  // started"; an open that succeeds shows the controller is not ours.
  EFI_HANDLE Driver = gNicDriverBinding.DriverBindingHandle;
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiDevicePathProtocolGuid, (VOID **)&Path,
                                        Driver, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (Status != EFI_ALREADY_STARTED) {
    if (!EFI_ERROR(Status))
      gBS->CloseProtocol(Controller, &gEfiDevicePathProtocolGuid, Driver, Controller);
    return EFI_UNSUPPORTED;
  }
  if (Child == nullptr || !IsOurChild(Controller, Child))
    return EFI_UNSUPPORTED;
  EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL *Nii = nullptr;
  Status = gBS->OpenProtocol(Child, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, (VOID **)&Nii,
                             Driver, Child, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status))
    return Status;
  NicDevice *Device = NicDeviceFromNii(Nii);
  if (Device == nullptr)
    return EFI_UNSUPPORTED;
  return LookupName(Device->ControllerNameTable, OwnLanguage, ControllerName);
}

BOOLEAN IsGuid(const EFI_GUID *A, const EFI_GUID &B) {
  return CompareGuid(A, &B);
}

} // namespace

EFI_COMPONENT_NAME_PROTOCOL gNicComponentName = {NicGetDriverName, NicGetControllerName,
                                                 kLanguageEng};
EFI_COMPONENT_NAME2_PROTOCOL gNicComponentName2 = {NicGetDriverName2, NicGetControllerName2,
                                                   kLanguageEnUs};

EFI_STATUS EFIAPI NicGetDriverName(EFI_COMPONENT_NAME_PROTOCOL *, const CHAR8 *,
                                   CHAR16 **DriverName) {
  FormatDriverName();
  // The name is given under "eng", whatever language was asked.
  const NIC_NAME_ENTRY Table[] = {{kLanguageEng, DriverNameBuffer}, {nullptr, nullptr}};
  return LookupName(Table, kLanguageEng, DriverName);
}

EFI_STATUS EFIAPI NicGetDriverName2(EFI_COMPONENT_NAME2_PROTOCOL *, const CHAR8 *Language,
                                    CHAR16 **DriverName) {
  if (Language == nullptr || DriverName == nullptr)
    return EFI_INVALID_PARAMETER;
  FormatDriverName();
  const NIC_NAME_ENTRY Table[] = {{kLanguageEnUs, DriverNameBuffer}, {nullptr, nullptr}};
  return LookupName(Table, Language, DriverName);
}

EFI_STATUS EFIAPI NicGetControllerName(EFI_COMPONENT_NAME_PROTOCOL *, EFI_HANDLE Controller,
                                       EFI_HANDLE Child, const CHAR8 *, CHAR16 **ControllerName) {
  return GetControllerName(Controller, Child, kLanguageEng, ControllerName);
}

EFI_STATUS EFIAPI NicGetControllerName2(EFI_COMPONENT_NAME2_PROTOCOL *, EFI_HANDLE Controller,
                                        EFI_HANDLE Child, const CHAR8 *, CHAR16 **ControllerName) {
  return GetControllerName(Controller, Child, kLanguageEnUs, ControllerName);
}

EFI_STATUS NicSetControllerName(NicDevice *Device, const CHAR16 *Name) {
  // Both entries share one copy of the name, after the table itself.
  constexpr UINTN kEntries = 3;
  UINTN NameSize = StrSize(Name);
  NIC_NAME_ENTRY *Table = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, kEntries * sizeof(NIC_NAME_ENTRY) + NameSize,
                                  (VOID **)&Table)))
    return EFI_OUT_OF_RESOURCES;
  CHAR16 *Copy = (CHAR16 *)(Table + kEntries);
  CopyMem(Copy, Name, NameSize);
  Table[0] = {kLanguageEng, Copy};
  Table[1] = {kLanguageEnUs, Copy};
  Table[2] = {nullptr, nullptr};
  NicFreeControllerName(Device);
  Device->ControllerNameTable = Table;
  return EFI_SUCCESS;
}

void NicFreeControllerName(NicDevice *Device) {
  if (Device->ControllerNameTable != nullptr)
    gBS->FreePool(Device->ControllerNameTable);
  Device->ControllerNameTable = nullptr;
}

EFI_STATUS EFIAPI NicGetLinkInfo(NIC_LINK_INFO_PROTOCOL *This, const EFI_GUID *InformationType,
                                 VOID **InformationBlock, UINTN *InformationBlockSize) {
  // Only the link-speed answer is written into a block; the media state is
  // the status alone, so its caller may name none.
  if (This == nullptr || InformationType == nullptr)
    return EFI_INVALID_PARAMETER;
  NicAdapter *Adapter = &NicDeviceFromLinkInfo(This)->Adapter;

  if (IsGuid(InformationType, gEfiAdapterInfoMediaStateGuid)) {
    if (!HwIsLinkUp(Adapter->HwContext)) {
      Adapter->LinkUpSeen = 0;
      return EFI_NO_MEDIA;
    }
    // The first look after the link came up (here or in the UNDI layer)
    // reports the change; later looks report the link.
    if (!Adapter->LinkUpSeen) {
      Adapter->LinkUpSeen = 1;
      Adapter->LinkChanged = 0;
      return EFI_NOT_READY;
    }
    if (Adapter->LinkChanged) {
      Adapter->LinkChanged = 0;
      return EFI_NOT_READY;
    }
    return EFI_SUCCESS;
  }

  if (IsGuid(InformationType, gNicLinkSpeedInfoTypeGuid)) {
    if (InformationBlock == nullptr || InformationBlockSize == nullptr ||
        *InformationBlock == nullptr)
      return EFI_INVALID_PARAMETER;
    if (*InformationBlockSize < sizeof(NIC_LINK_SPEED_INFO))
      return EFI_BUFFER_TOO_SMALL;
    UINT64 Code = Adapter->LinkSpeed == 10     ? NIC_LINK_SPEED_10M
                  : Adapter->LinkSpeed == 100  ? NIC_LINK_SPEED_100M
                  : Adapter->LinkSpeed == 1000 ? NIC_LINK_SPEED_1000M
                                               : NIC_LINK_SPEED_UNKNOWN;
    NIC_LINK_SPEED_INFO Info = {0, Code, NIC_LINK_SPEED_INFO_FLAGS};
    CopyMem(*InformationBlock, &Info, sizeof Info);
    return EFI_SUCCESS;
  }
  return EFI_SUCCESS;
}
