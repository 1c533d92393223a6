// The driver binding: which controllers the driver takes, how Start brings
// one up to a network interface on a child handle, and how Stop takes it
// down again. Start undoes everything it did when a step fails.
#include "NicDriver.h"
#include "NicHw.h"
#include "NicUndi.h"

#include "NiiPointer.h"
#include "hw/NicRegisters.h"
#include "hw/Pci.h"
#include "lib/hal/Hal.h"
#include "lib/support/DevicePath.h"
#include "lib/support/Memory.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace {

// NicDriverSupported accepts a controller only when its vendor is NIC_VENDOR_ID and its device id
// is one of these; any other id gives EFI_UNSUPPORTED.
constexpr UINT16 kSupportedDeviceIds[] = {0x0001, 0x07B1, 0x80B1, 0x87B1, 0x88B1,
                                          0x89B1, 0x91B1, 0x92B1, 0xD107};
// BringUp reads the configuration space into Adapter->PciConfig as this many 32-bit reads; integer
// division drops any bytes past the last whole dword.
constexpr UINTN kConfigDwords = NIC_PCI_CONFIG_SIZE / 4;

// The attributes Start enables where the bus supports them.
constexpr UINT64 kWantedAttributes = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY |
                                     EFI_PCI_IO_ATTRIBUTE_BUS_MASTER |
                                     EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;
// Start enables only the bits of this mask that the bus reports as supported, and Stop disables
// only these bits again.
static_assert(kWantedAttributes == 0x8700);

// The TSC is measured across a 1 ms stall.
constexpr UINTN kTscMeasureUs = 1'000;
// Turns the count over kTscMeasureUs into ticks per second: 2,400,000 ticks across the 1 ms stall
// give 2,400,000,000. It must change whenever kTscMeasureUs changes.
constexpr UINT64 kTscMeasurePerSecond = 1'000;

constexpr UINT64 kNiiRevision = 0x00010001;
// Written into the IfType field of the MAC node that BuildChildPath appends.
constexpr UINT8 kMacIfTypeEthernetAny = 0;

const CHAR16 kName5G[] = u"Halvex 5Gbit Network Adapter";
const CHAR16 kName10G[] = u"Halvex 10Gbit Network Adapter";
const CHAR16 kNameOradel[] = u"Halvex Oradel Network Adapter";
const CHAR16 kNameAny[] = u"Halvex Network Adapter";

// Assembles a little-endian word from the byte copy: bytes 0x34 and 0x12 at Offset give 0x1234.
// Offset + 1 must lie inside the buffer.
UINT16 ConfigWord(const UINT8 *Config, UINT16 Offset) {
  return (UINT16)(Config[Offset] | Config[Offset + 1] << 8);
}

// The controller's path without its end node, the MAC node, then the end.
EFI_DEVICE_PATH_PROTOCOL *BuildChildPath(const EFI_DEVICE_PATH_PROTOCOL *ControllerPath,
                                         const UINT8 *Mac, EFI_STATUS *Status) {
  // GetDevicePathSize counts the end node too, so the controller's own nodes are everything before
  // its last END_DEVICE_PATH_LENGTH bytes.
  UINTN PathSize = GetDevicePathSize(ControllerPath);
  // A path shorter than one end node has none to drop, and the subtraction below would wrap the
  // unsigned Prefix.
  if (PathSize < END_DEVICE_PATH_LENGTH) { // malformed: no end node to drop
    *Status = EFI_INVALID_PARAMETER;
    return nullptr;
  }
  // For example, a 60-byte controller path with its 4-byte end node gives a 56-byte prefix,
  // followed by the MAC node and a fresh end node.
  UINTN Prefix = PathSize - END_DEVICE_PATH_LENGTH;
  UINT8 *Path = nullptr;
  *Status = gBS->AllocatePool(EfiBootServicesData,
                              Prefix + sizeof(MAC_ADDR_DEVICE_PATH) + END_DEVICE_PATH_LENGTH,
                              (VOID **)&Path);
  if (EFI_ERROR(*Status))
    return nullptr;
  CopyMem(Path, ControllerPath, Prefix);
  // The empty initializer zeroes every MacAddress byte past the NIC_MAC_LENGTH copied below.
  MAC_ADDR_DEVICE_PATH Node = {};
  Node.Header.Type = MESSAGING_DEVICE_PATH;
  Node.Header.SubType = MSG_MAC_ADDR_DP;
  // The length is taken from the node struct, so path parsers step over exactly this node to reach
  // the end node.
  SetDevicePathNodeLength(&Node.Header, sizeof Node);
  CopyMem(&Node.MacAddress, Mac, NIC_MAC_LENGTH);
  Node.IfType = kMacIfTypeEthernetAny;
  CopyMem(Path + Prefix, &Node, sizeof Node);
  // The end node goes right after the MAC node, inside the size given to AllocatePool above.
  SetDevicePathEndNode((EFI_DEVICE_PATH_PROTOCOL *)(Path + Prefix + sizeof Node));
  // The caller owns this pool: UndoStart frees it on failure, Stop after the child is gone.
  return (EFI_DEVICE_PATH_PROTOCOL *)Path;
}

// The two DMA buffers: 1 page for the rings, 9 for the packets, each
// mapped whole for the controller.
EFI_STATUS AllocateDmaBuffer(NicAdapter *Adapter, UINTN Pages, UINT64 *Host, UINT64 *Device,
                             VOID **Mapping) {
  EFI_PCI_IO_PROTOCOL *PciIo = Adapter->PciIo;
  VOID *Buffer = nullptr;
  // The buffer comes from PciIo so the controller can reach it. Its host address is stored before
  // mapping, so a failure later still leaves something for NicFreeDmaBuffers to release.
  EFI_STATUS Status =
      PciIo->AllocateBuffer(PciIo, AllocateAnyPages, EfiBootServicesData, Pages, &Buffer, 0);
  if (EFI_ERROR(Status))
    return Status;
  // A success status with no buffer is treated as an allocation failure.
  if (Buffer == nullptr)
    return EFI_OUT_OF_RESOURCES;
  *Host = (UINT64)(UINTN)Buffer;
  // Bytes goes in as the length wanted and comes back as the length Map actually covered.
  UINTN Bytes = EFI_PAGES_TO_SIZE(Pages);
  // The controller is programmed with the bus address Map returns, which can differ from the host
  // address.
  EFI_PHYSICAL_ADDRESS DeviceAddress = 0;
  Status = PciIo->Map(PciIo, EfiPciIoOperationBusMasterCommonBuffer, Buffer, &Bytes, &DeviceAddress,
                      Mapping);
  if (EFI_ERROR(Status))
    return Status; // the buffer is freed with the others
  *Device = DeviceAddress;
  // A short mapping would let the controller reach past what it was given.
  if (Bytes < EFI_PAGES_TO_SIZE(Pages))
    return EFI_BAD_BUFFER_SIZE;
  return EFI_SUCCESS;
}

// Unmaps before freeing, so memory is never returned while the controller still has it mapped.
// Each handle is cleared, so a second call does nothing. The status returned is that of the last
// step taken.
EFI_STATUS ReleaseDmaBuffer(EFI_PCI_IO_PROTOCOL *PciIo, UINTN Pages, UINT64 *Host, VOID **Mapping) {
  EFI_STATUS Status = EFI_SUCCESS;
  if (*Mapping != nullptr) {
    Status = PciIo->Unmap(PciIo, *Mapping);
    *Mapping = nullptr;
  }
  if (*Host != 0) {
    Status = PciIo->FreeBuffer(PciIo, Pages, (VOID *)(UINTN)*Host);
    *Host = 0;
  }
  return Status;
}

// The frames the client never collected: their mappings go back too.
void UnmapQueuedFrames(NicAdapter *Adapter) {
  // Every slot is cleared, mapped or not, so no stale buffer address survives into a later Start.
  for (UINTN I = 0; I < NIC_RING_SIZE; ++I) {
    if (Adapter->TxMappings[I] != nullptr)
      Adapter->PciIo->Unmap(Adapter->PciIo, Adapter->TxMappings[I]);
    Adapter->TxMappings[I] = nullptr;
    Adapter->TxBuffers[I] = 0;
  }
}

// The null check and the cleared pointer let both UndoStart and Stop call this without freeing the
// pool twice.
void FreeHwContext(NicAdapter *Adapter) {
  if (Adapter->HwContext != nullptr) {
    Adapter->HwContext->Initialized = 0;
    gBS->FreePool(Adapter->HwContext);
    Adapter->HwContext = nullptr;
  }
}

// BringUp stores this in the global TscTicksPerSecond, so each Start measures again and overwrites
// it.
UINT64 MeasureTsc() {
  UINT64 Before = AsmReadTsc();
  gBS->Stall(kTscMeasureUs);
  return (AsmReadTsc() - Before) * kTscMeasurePerSecond;
}

// What Start has done, for its unwind.
struct StartProgress {
  // Each flag is set only after its step succeeds, so UndoStart reverses only what actually
  // happened.
  BOOLEAN PciIoOpen = FALSE;
  BOOLEAN PathOpen = FALSE;
  BOOLEAN Numbered = FALSE;
  // The bits actually enabled; zero means UndoStart has no attributes to disable.
  UINT64 Attributes = 0; // enabled by Start
  BOOLEAN ControllerPointer = FALSE;
  BOOLEAN ChildInstalled = FALSE;
  BOOLEAN ChildOpen = FALSE;
};

// Reverses Start in the opposite order: child links and protocols first, then names, path,
// context, buffers and attributes, the interface number, and finally the two BY_DRIVER opens.
// Steps without a flag are recognised by non-null fields, which works because Start zeroes the
// device before BringUp.
void UndoStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, NicDevice *Device,
               const StartProgress &P) {
  EFI_HANDLE Driver = This->DriverBindingHandle;
  NicAdapter *Adapter = &Device->Adapter;
  if (P.ChildOpen)
    gBS->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, Driver, Device->ChildHandle);
  if (P.ChildInstalled)
    gBS->UninstallMultipleProtocolInterfaces(
        Device->ChildHandle, &gEfiDevicePathProtocolGuid, Device->ChildDevicePath,
        &gNiiPointerProtocolGuid, &Device->NiiPointer,
        &gEfiNetworkInterfaceIdentifierProtocolGuid_31, &Device->Nii, nullptr);
  if (P.ControllerPointer)
    gBS->UninstallMultipleProtocolInterfaces(Controller, &gNiiPointerProtocolGuid,
                                             &Device->NiiPointer, nullptr);
  NicFreeControllerName(Device);
  if (Device->ChildDevicePath != nullptr)
    gBS->FreePool(Device->ChildDevicePath);
  FreeHwContext(Adapter);
  // PciIo is null when the first open failed, and then nothing on the bus is touched.
  if (Adapter->PciIo != nullptr) {
    NicFreeDmaBuffers(Adapter);
    if (P.Attributes != 0)
      Adapter->PciIo->Attributes(Adapter->PciIo, EfiPciIoAttributeOperationDisable, P.Attributes,
                                 nullptr);
  }
  if (P.Numbered)
    PxeRemoveInterface(PxeStruct, Device->Nii.IfNum);
  if (P.PathOpen)
    gBS->CloseProtocol(Controller, &gEfiDevicePathProtocolGuid, Driver, Controller);
  if (P.PciIoOpen)
    gBS->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, Driver, Controller);
  // Clearing the signature before FreePool keeps the freed block from looking like a live device.
  Device->Signature = 0;
  gBS->FreePool(Device);
}

// Start's steps up to a running controller with its child path and name.
EFI_STATUS BringUp(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, NicDevice *Device,
                   StartProgress *P) {
  EFI_HANDLE Driver = This->DriverBindingHandle;
  NicAdapter *Adapter = &Device->Adapter;
  // The BY_DRIVER open takes the controller for this driver; it fails if another driver already
  // holds it that way.
  EFI_STATUS Status =
      gBS->OpenProtocol(Controller, &gEfiPciIoProtocolGuid, (VOID **)&Adapter->PciIo, Driver,
                        Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    // On failure the output may be left set; nulling it keeps UndoStart from using a protocol that
    // was never opened.
    Adapter->PciIo = nullptr;
    return Status;
  }
  P->PciIoOpen = TRUE;
  Status = gBS->OpenProtocol(Controller, &gEfiDevicePathProtocolGuid,
                             (VOID **)&Device->ControllerDevicePath, Driver, Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status))
    return Status;
  P->PathOpen = TRUE;

  // The interface number: the lowest free slot. Without a descriptor (the
  // entry could not build one) there is nothing to number it in.
  Device->Nii.Id = (UINT64)(UINTN)PxeStruct;
  Device->ControllerHandle = Controller;
  UINT16 IfNum = 0;
  // The limit is checked before PxeAddInterface, so no slot is taken when the count is already
  // full; a failed add leaves Numbered clear.
  if (PxeStruct == nullptr || NicInterfaceCount >= NIC_INTERFACE_LIMIT ||
      !PxeAddInterface(Device, &IfNum))
    return EFI_OUT_OF_RESOURCES;
  P->Numbered = TRUE;
  Device->Nii.IfNum = IfNum;
  // The adapter's own address serves as its id, which differs for each adapter alive at the same
  // time.
  Adapter->UniqueId = (UINT64)(UINTN)Adapter;

  EFI_PCI_IO_PROTOCOL *PciIo = Adapter->PciIo;
  UINT64 Supported = 0;
  Status = PciIo->Attributes(PciIo, EfiPciIoAttributeOperationSupported, 0, &Supported);
  if (EFI_ERROR(Status))
    return Status;
  // If the bus supports I/O, memory and bus mastering but not dual address cycles, only those
  // three are enabled. The same mask is kept for UndoStart and Stop.
  UINT64 Enable = Supported & kWantedAttributes;
  Status = PciIo->Attributes(PciIo, EfiPciIoAttributeOperationEnable, Enable, nullptr);
  if (EFI_ERROR(Status))
    return Status;
  P->Attributes = Enable;
  Adapter->PciAttributes = Enable;

  UINTN Segment = 0;
  Status = PciIo->GetLocation(PciIo, &Segment, &Adapter->Bus, &Adapter->Device, &Adapter->Function);
  if (EFI_ERROR(Status))
    return Status;
  // This copy is what NicChooseAdapterName reads later.
  Status = PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, 0, kConfigDwords, Adapter->PciConfig);
  if (EFI_ERROR(Status))
    return Status;

  Status = AllocateDmaBuffer(Adapter, NIC_RING_BUFFER_PAGES, &Adapter->RingBufferHost,
                             &Adapter->RingBufferDevice, &Adapter->RingBufferMapping);
  if (EFI_ERROR(Status))
    return Status;
  // If this second buffer fails, the ring buffer is already recorded in the adapter, and
  // UndoStart's NicFreeDmaBuffers releases both.
  Status = AllocateDmaBuffer(Adapter, NIC_PACKET_BUFFER_PAGES, &Adapter->PacketBufferHost,
                             &Adapter->PacketBufferDevice, &Adapter->PacketBufferMapping);
  if (EFI_ERROR(Status))
    return Status;

  Adapter->Busy = 0;
  Adapter->Active = 0;
  // The broadcast address is all ones in every byte.
  SetMem(Adapter->BroadcastAddress, NIC_MAC_LENGTH, 0xFF);

  Status =
      gBS->AllocatePool(EfiBootServicesData, sizeof(NicHwContext), (VOID **)&Adapter->HwContext);
  if (EFI_ERROR(Status)) {
    Adapter->HwContext = nullptr;
    return Status;
  }
  // Zeroing the context leaves Initialized at 0 until the hardware code sets it.
  ZeroMem(Adapter->HwContext, sizeof(NicHwContext));
  Adapter->HwContext->Adapter = Adapter;

  TscTicksPerSecond = MeasureTsc();
  Status = HwResetAndStartFirmware(Adapter);
  if (EFI_ERROR(Status))
    return Status;

  // Built only after the reset, from whatever Adapter->PermanentAddress holds at that point.
  Device->ChildDevicePath =
      BuildChildPath(Device->ControllerDevicePath, Adapter->PermanentAddress, &Status);
  if (Device->ChildDevicePath == nullptr)
    return Status;
  // An adapter from another vendor gets no name, and BringUp still succeeds.
  Device->AdapterName = NicChooseAdapterName(Adapter->PciConfig);
  if (Device->AdapterName != nullptr) {
    Status = NicSetControllerName(Device, Device->AdapterName);
    if (EFI_ERROR(Status))
      return Status;
  }
  return EFI_SUCCESS;
}

} // namespace

// Rows are compared on all four ids, and the first full match wins. The last row is matched on the
// vendor alone, so its zero fields are never compared.
const NIC_ADAPTER_NAME AdapterNameTable[12] = {
    {NIC_VENDOR_ID, NIC_VENDOR_ID, 0x0001, 0x0001, kName5G},
    {NIC_VENDOR_ID, NIC_VENDOR_ID, 0xD100, 0x0001, kNameOradel},
    {NIC_VENDOR_ID, NIC_VENDOR_ID, 0xD100, 0x0001, kNameOradel},
    {NIC_VENDOR_ID, NIC_VENDOR_ID, 0xD107, 0x0001, kName10G},
    {NIC_VENDOR_ID, NIC_VENDOR_ID, 0xD107, 0x0001, kName10G},
    {NIC_VENDOR_ID, NIC_VENDOR_ID, 0xD108, 0x0001, kName5G},
    {NIC_VENDOR_ID, NIC_VENDOR_ID, 0xD109, 0x0001, kName5G},
    {NIC_VENDOR_ID, NIC_VENDOR_ID, 0x00B1, 0x0001, kName5G},
    {NIC_VENDOR_ID, NIC_VENDOR_ID, 0x07B1, 0x0001, kName5G},
    {NIC_VENDOR_ID, NIC_VENDOR_ID, 0x08B1, 0x0001, kName5G},
    {NIC_VENDOR_ID, NIC_VENDOR_ID, 0x09B1, 0x0001, kName5G},
    {NIC_VENDOR_ID, 0, 0, 0, kNameAny}, // any other controller of the vendor
};

const CHAR16 *NicChooseAdapterName(const UINT8 *PciConfig) {
  UINT16 Vendor = ConfigWord(PciConfig, PCI_VENDOR_ID);
  UINT16 SubsystemVendor = ConfigWord(PciConfig, PCI_SUBSYSTEM_VENDOR_ID);
  UINT16 Device = ConfigWord(PciConfig, PCI_DEVICE_ID);
  UINT16 Subsystem = ConfigWord(PciConfig, PCI_SUBSYSTEM_ID);
  // The loop stops before the vendor-only row. For example, a matching vendor with device 0xD200
  // finds no full match and falls through to that row's generic name.
  constexpr UINTN kVendorOnlyRow = ARRAY_SIZE(AdapterNameTable) - 1;
  for (UINTN I = 0; I < kVendorOnlyRow; ++I) {
    const NIC_ADAPTER_NAME &Row = AdapterNameTable[I];
    if (Row.VendorId == Vendor && Row.SubsystemVendorId == SubsystemVendor &&
        Row.DeviceId == Device && Row.SubsystemId == Subsystem)
      return Row.Name;
  }
  return AdapterNameTable[kVendorOnlyRow].VendorId == Vendor ? AdapterNameTable[kVendorOnlyRow].Name
                                                             : nullptr;
}

EFI_STATUS EFIAPI NicDriverSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(Controller, &gEfiPciIoProtocolGuid, (VOID **)&PciIo,
                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status))
    return Status;
  UINT8 Config[PCI_CONFIG_HEADER_SIZE] = {};
  // Only the standard header is read, enough for the vendor and device ids.
  Status = PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, 0, sizeof Config, Config);
  if (!EFI_ERROR(Status)) {
    // The result stays unsupported unless both the vendor and the device id match; a failed read
    // returns its own error.
    Status = EFI_UNSUPPORTED;
    UINT16 Device = ConfigWord(Config, PCI_DEVICE_ID);
    if (ConfigWord(Config, PCI_VENDOR_ID) == NIC_VENDOR_ID) {
      for (UINT16 Id : kSupportedDeviceIds) {
        if (Id == Device)
          Status = EFI_SUCCESS;
      }
    }
  }
  // Closed on every path after a successful open, so Start can open the protocol BY_DRIVER again.
  gBS->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
  return Status;
}

EFI_STATUS EFIAPI NicDriverStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL *) {
  NicDevice *Device = nullptr;
  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, sizeof(NicDevice), (VOID **)&Device);
  if (EFI_ERROR(Status))
    return Status;
  // The zeroed device, together with StartProgress, tells UndoStart which resources exist.
  ZeroMem(Device, sizeof *Device);
  StartProgress P;
  Status = BringUp(This, Controller, Device, &P);
  if (EFI_ERROR(Status)) {
    UndoStart(This, Controller, Device, P);
    return Status;
  }

  // The signature is set only once BringUp has fully succeeded.
  Device->Signature = NIC_DEVICE_SIGNATURE;
  EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL &Nii = Device->Nii;
  Nii.Revision = kNiiRevision;
  Nii.ImageAddr = 0;
  Nii.ImageSize = 0;
  CopyMem(Nii.StringId, "UNDI", sizeof Nii.StringId);
  Nii.Type = EfiNetworkInterfaceUndi;
  Nii.MajorVer = PXE_ROMID_MAJORVER;
  Nii.MinorVer = PXE_ROMID_MINORVER_31;
  Nii.Ipv6Supported = TRUE;
  // A null handle makes InstallMultipleProtocolInterfaces create a new child handle.
  Device->ChildHandle = nullptr;
  Device->NiiPointer = &Device->Nii;

  EFI_HANDLE Handle = Controller;
  Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gNiiPointerProtocolGuid,
                                                  &Device->NiiPointer, nullptr);
  // Each later step runs only if the one before it succeeded, and its flag records how far Start
  // got for the unwind.
  if (!EFI_ERROR(Status)) {
    P.ControllerPointer = TRUE;
    Status = gBS->InstallMultipleProtocolInterfaces(
        &Device->ChildHandle, &gEfiDevicePathProtocolGuid, Device->ChildDevicePath,
        &gNiiPointerProtocolGuid, &Device->NiiPointer,
        &gEfiNetworkInterfaceIdentifierProtocolGuid_31, &Device->Nii, nullptr);
  }
  if (!EFI_ERROR(Status)) {
    P.ChildInstalled = TRUE;
    EFI_PCI_IO_PROTOCOL *ChildPciIo = nullptr;
    // The BY_CHILD_CONTROLLER open links the child to the controller, so the child is reported to
    // Stop in ChildHandleBuffer.
    Status = gBS->OpenProtocol(Controller, &gEfiPciIoProtocolGuid, (VOID **)&ChildPciIo,
                               This->DriverBindingHandle, Device->ChildHandle,
                               EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  }
  if (!EFI_ERROR(Status)) {
    P.ChildOpen = TRUE;
    Device->LinkInfo.GetLinkInfo = NicGetLinkInfo;
    Handle = Device->ChildHandle;
    Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gNicLinkInfoProtocolGuid,
                                                    &Device->LinkInfo, nullptr);
  }
  // A failure at any step, including the link-info install, unwinds everything, even a child that
  // was already installed.
  if (EFI_ERROR(Status)) {
    UndoStart(This, Controller, Device, P);
    return Status;
  }
  Device->Adapter.Busy = 0;
  return EFI_SUCCESS;
}

// The ring enables are cleared before bus mastering is switched off, so the controller stops DMA
// before the buffers go back. HwContext is null only if Start never allocated it.
void NicQuiesce(NicAdapter *Adapter) {
  EFI_PCI_IO_PROTOCOL *PciIo = Adapter->PciIo;
  if (Adapter->HwContext != nullptr) {
    NicClearBits32(Adapter->HwContext, NIC_REG_RX_RING_CONTROL, NIC_RING_ENABLE);
    NicClearBits32(Adapter->HwContext, NIC_REG_TX_RING_CONTROL, NIC_RING_ENABLE);
  }
  PciIo->Attributes(PciIo, EfiPciIoAttributeOperationDisable, EFI_PCI_IO_ATTRIBUTE_BUS_MASTER,
                    nullptr);
  PciIo->Flush(PciIo);
}

// The packet buffer is released before the ring buffer, each only if it is still held, so a second
// call does nothing. With both present, the ring release's status is returned.
EFI_STATUS NicFreeDmaBuffers(NicAdapter *Adapter) {
  EFI_STATUS Status = EFI_SUCCESS;
  if (Adapter->PacketBufferHost != 0 || Adapter->PacketBufferMapping != nullptr)
    Status = ReleaseDmaBuffer(Adapter->PciIo, NIC_PACKET_BUFFER_PAGES, &Adapter->PacketBufferHost,
                              &Adapter->PacketBufferMapping);
  if (Adapter->RingBufferHost != 0 || Adapter->RingBufferMapping != nullptr)
    Status = ReleaseDmaBuffer(Adapter->PciIo, NIC_RING_BUFFER_PAGES, &Adapter->RingBufferHost,
                              &Adapter->RingBufferMapping);
  return Status;
}

EFI_STATUS EFIAPI NicDriverStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  EFI_HANDLE Driver = This->DriverBindingHandle;
  // With no children, Stop only closes the two BY_DRIVER opens that Start made on the controller.
  if (NumberOfChildren == 0) {
    EFI_STATUS Status =
        gBS->CloseProtocol(Controller, &gEfiDevicePathProtocolGuid, Driver, Controller);
    if (!EFI_ERROR(Status))
      Status = gBS->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, Driver, Controller);
    return Status;
  }
  // Start creates exactly one child, so a request for more than one is refused.
  if (NumberOfChildren > 1 || ChildHandleBuffer == nullptr)
    return EFI_INVALID_PARAMETER;

  EFI_HANDLE Child = ChildHandleBuffer[0];
  EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL *Nii = nullptr;
  // A GET_PROTOCOL open needs no matching close.
  EFI_STATUS Status =
      gBS->OpenProtocol(Child, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, (VOID **)&Nii,
                        Driver, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status))
    return Status;
  NicDevice *Device = NicDeviceFromNii(Nii);
  if (Device == nullptr || Device->ChildHandle != Child)
    return EFI_INVALID_PARAMETER;
  NicAdapter *Adapter = &Device->Adapter;

  // The child's link to the controller is closed first; every failure path after this reopens it.
  Status = gBS->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, Driver, Child);
  if (EFI_ERROR(Status))
    return Status;
  gBS->UninstallMultipleProtocolInterfaces(Child, &gNicLinkInfoProtocolGuid, &Device->LinkInfo,
                                           nullptr);
  // On EFI_ACCESS_DENIED, the uninstall is tried once more before the client is taken to be
  // holding on.
  for (int Attempt = 0; Attempt < 2; ++Attempt) {
    Status = gBS->UninstallMultipleProtocolInterfaces(
        Child, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, &Device->Nii,
        &gNiiPointerProtocolGuid, &Device->NiiPointer, &gEfiDevicePathProtocolGuid,
        Device->ChildDevicePath, nullptr);
    if (Status != EFI_ACCESS_DENIED)
      break;
  }
  if (EFI_ERROR(Status)) {
    // A client holds the interface and will not let go: it stays whole and
    // working, linked to the controller again, so that a later Stop finds
    // the child.
    EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
    // Restores the child link that was closed above.
    gBS->OpenProtocol(Controller, &gEfiPciIoProtocolGuid, (VOID **)&PciIo, Driver, Child,
                      EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    EFI_HANDLE Handle = Child;
    gBS->InstallMultipleProtocolInterfaces(&Handle, &gNicLinkInfoProtocolGuid, &Device->LinkInfo,
                                           nullptr);
    return Status;
  }

  // The interface stops answering, and the controller stops writing the
  // buffers before they go back to the pool.
  Adapter->Busy = 1;
  Adapter->Active = 0;
  Adapter->FilterMask = 0;
  NicQuiesce(Adapter);
  UnmapQueuedFrames(Adapter);

  // Freeing starts only after the controller-side pointer protocol is removed; if that removal
  // fails, the device is left allocated.
  Status = gBS->UninstallMultipleProtocolInterfaces(Controller, &gNiiPointerProtocolGuid,
                                                    &Device->NiiPointer, nullptr);
  if (EFI_ERROR(Status))
    return Status;

  NicFreeControllerName(Device);
  // Frees the interface slot, so a later Start can take the same number again.
  PxeRemoveInterface(PxeStruct, Device->Nii.IfNum);
  gBS->FreePool(Device->ChildDevicePath);
  Device->ChildDevicePath = nullptr;
  Status = NicFreeDmaBuffers(Adapter);
  if (EFI_ERROR(Status))
    return Status;
  // Masking with kWantedAttributes disables only bits that Start could have enabled.
  Status = Adapter->PciIo->Attributes(Adapter->PciIo, EfiPciIoAttributeOperationDisable,
                                      Adapter->PciAttributes & kWantedAttributes, nullptr);
  if (EFI_ERROR(Status))
    return Status;
  FreeHwContext(Adapter);
  Device->Signature = 0;
  // The status of FreePool is Stop's result.
  return gBS->FreePool(Device);
}
