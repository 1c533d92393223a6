// The network driver's per-controller records: NicDevice (one per started
// controller, found from its NII or link-info interface), the UNDI-level
// NicAdapter embedded in it, and the hardware context NicHwContext through
// which register access, firmware start and the descriptor rings work.
// Start allocates and fills them (pool, zeroed); Stop frees them.
//
//   NicDevice *Device = NicDeviceFromNii(Nii);     // NULL unless it carries "hX5G"
//   NicHwContext *Hw = Device->Adapter.HwContext;
//   if (HwIsLinkUp(Hw)) ...
#pragma once
#include "NicLinkInfo.h"
#include "uefi/DevicePath.h"
#include "uefi/Protocol/NetworkInterfaceIdentifier.h"
#include "uefi/Protocol/PciIo.h"

// "hX5G" in the low four bytes, first character lowest; the high half 0.
#define NIC_DEVICE_SIGNATURE SIGNATURE_32('h', 'X', '5', 'G')

#define NIC_RING_SIZE 16
#define NIC_MCAST_MAX 8
#define NIC_MAC_LENGTH 6
// A multicast list entry as the UNDI interface passes it: a 32-byte
// PXE_MAC_ADDR holding the Ethernet address in its first six bytes.
#define NIC_MCAST_ENTRY_SIZE 32
#define NIC_PCI_CONFIG_SIZE 256

// UNDI states of NicAdapter.State.
#define NIC_STATE_STOPPED 0
#define NIC_STATE_STARTED 1
#define NIC_STATE_INITIALIZED 2

typedef struct NicHwContext NicHwContext;

// The client's delay callback from the UNDI START command: waits
// Microseconds; UniqueId is the adapter's Unique_ID.
typedef VOID(EFIAPI *NIC_DELAY_CALLBACK)(UINT64 UniqueId, UINTN Microseconds);
// The same callback of a client that started the interface with the 3.0
// block: it takes no Unique_ID.
typedef VOID(EFIAPI *NIC_DELAY_CALLBACK_30)(UINT64 Microseconds);

typedef struct {
  UINT16 State; // NIC_STATE_*
  UINTN Bus;    // PCI location (the segment is not kept)
  UINTN Device;
  UINTN Function;
  UINT8 BroadcastAddress[NIC_MAC_LENGTH];
  UINT8 StationAddress[NIC_MAC_LENGTH];   // current; programmed into unicast filter 0
  UINT8 PermanentAddress[NIC_MAC_LENGTH]; // from the SMC or the controller
  UINT16 McastCount;
  // The multicast entries as the client gave them.
  UINT8 McastList[NIC_MCAST_MAX][NIC_MCAST_ENTRY_SIZE];
  UINT8 PciConfig[NIC_PCI_CONFIG_SIZE]; // configuration space as read at Start
  UINT64 PciAttributes;                 // enabled by Start, disabled by Stop
  UINT64 HardwareReady;                 // firmware runs; MAC and mailbox known
  UINT64 Busy;                          // the driver is stopping the controller
  UINT16 LinkSpeed;                     // Mb/s, from INITIALIZE
  UINT8 CableDetect;                    // INITIALIZE checks the link at its end
  UINT64 UniqueId;                      // handed back to the client's callbacks
  EFI_PCI_IO_PROTOCOL *PciIo;
  // The client's callbacks from START; only Delay is ever called.
  UINT64 Delay; // NIC_DELAY_CALLBACK
  UINT64 Virt2Phys;
  UINT64 Block;
  UINT64 MemIo;
  UINT64 MapMem;
  UINT64 UnMapMem;
  UINT64 SyncMem;
  UINT64 RingBufferHost;   // 1 page: the descriptor rings
  UINT64 PacketBufferHost; // 9 pages: the packet buffers
  UINT16 FilterMask;       // receive filters, in RECEIVE_FILTERS OpFlags positions
  UINT16 InterruptMask;    // bits 0 receive, 1 transmit, 2 command
  UINT16 RxNext;
  UINT16 RxRefill;
  UINT16 TxDone;
  UINT16 TxNext;
  NicHwContext *HwContext;
  UINT64 PacketArea; // 4 KiB-aligned start of the packet buffer
  UINT64 TxBuffers[NIC_RING_SIZE];
  VOID *TxMappings[NIC_RING_SIZE];
  UINT8 Active; // receive and transmit paths are live
  UINT64 RingBufferDevice;
  UINT64 PacketBufferDevice;
  VOID *RingBufferMapping;
  VOID *PacketBufferMapping;
  UINT8 LinkUpSeen;
  UINT8 LinkChanged;
  UINT8 Callbacks30; // START gave the 3.0 block: its callbacks take no Unique_ID
} NicAdapter;

struct NicHwContext {
  NicAdapter *Adapter;
  VOID *RxRing;
  VOID *TxRing;
  UINT64 RxRingDevice;
  UINT64 TxRingDevice;
  UINT32 Initialized;       // rings and filters programmed
  UINT32 MailboxAddress;    // firmware-RAM address of the firmware's mailbox
  UINT64 FirmwareVersion;   // register 0x0018; bits 24-31 the major version
  UINT32 LinkCapabilities;  // from the mailbox, masked with 0xF20
  UINT32 BootLoaderPresent; // the controller answered through a boot loader
  UINT32 FlashBoot;         // its firmware came from flash or the boot loader
  UINT32 PhyUploaded;
  UINT32 PhyReady;
};

// One name of the controller under one language; the table ends with a
// NULL Language.
typedef struct {
  const CHAR8 *Language;
  CHAR16 *Name;
} NIC_NAME_ENTRY;

typedef struct {
  UINT64 Signature; // NIC_DEVICE_SIGNATURE
  EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL Nii;
  VOID *NiiPointer; // &Nii: the interface of the NII-pointer protocol
  EFI_HANDLE ControllerHandle;
  EFI_HANDLE ChildHandle;
  EFI_DEVICE_PATH_PROTOCOL *ControllerDevicePath; // opened BY_DRIVER
  EFI_DEVICE_PATH_PROTOCOL *ChildDevicePath;      // pool: controller + MAC node + end
  NicAdapter Adapter;
  const CHAR16 *AdapterName;           // points into the adapter-name table
  NIC_NAME_ENTRY *ControllerNameTable; // owned, freed at Stop
  NIC_LINK_INFO_PROTOCOL LinkInfo;
} NicDevice;

// The record of an interface, found by subtracting the field's position.
inline NicDevice *NicDeviceFromLinkInfo(NIC_LINK_INFO_PROTOCOL *LinkInfo) {
  return BASE_CR(LinkInfo, NicDevice, LinkInfo);
}
// NULL unless the record carries the signature: an NII interface that some
// other driver installed is never read as ours.
inline NicDevice *NicDeviceFromNii(EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL *Nii) {
  NicDevice *Device = BASE_CR(Nii, NicDevice, Nii);
  return Device->Signature == NIC_DEVICE_SIGNATURE ? Device : nullptr;
}

// The NII interface is a public record inside ours: its layout is the
// public one wherever it sits.
static_assert(OFFSET_OF(NicDevice, Nii) == 8);
static_assert(OFFSET_OF(NicDevice, Nii) % alignof(EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL) == 0);
static_assert(OFFSET_OF(NicDevice, NiiPointer) ==
              OFFSET_OF(NicDevice, Nii) + sizeof(EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL));
