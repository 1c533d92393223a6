// Device paths: variable-length, byte-packed nodes that name a device, a
// partition, a file or a firmware-volume file, ending with an END node.
// Nodes sit at any byte offset, so every record here is packed and its
// multi-byte fields must be read through an unaligned access (the length is
// a little-endian UINT16 at offset 2 of every node).
//
//   const EFI_DEVICE_PATH_PROTOCOL *Node = Path;
//   while (!(Node->Type == END_DEVICE_PATH_TYPE &&
//            Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE)) {
//     UINT16 Length = Node->Length[0] | (Node->Length[1] << 8);
//     if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;  // malformed: would not advance
//     Node = (const EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)Node + Length);
//   }
#pragma once
#include "uefi/UefiBaseType.h"

// Every node starts with this header; the end node is the header alone.
typedef struct EFI_DEVICE_PATH_PROTOCOL EFI_DEVICE_PATH_PROTOCOL;
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2]; // whole node, header included, little-endian
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);
static_assert(alignof(EFI_DEVICE_PATH_PROTOCOL) == 1);
static_assert(OFFSET_OF(EFI_DEVICE_PATH_PROTOCOL, Length) == 2);

typedef EFI_DEVICE_PATH_PROTOCOL EFI_DEVICE_PATH;

// ---- Types and subtypes -------------------------------------------------------

#define HARDWARE_DEVICE_PATH 0x01
#define HW_PCI_DP 0x01
#define HW_PCCARD_DP 0x02
#define HW_MEMMAP_DP 0x03
#define HW_VENDOR_DP 0x04
#define HW_CONTROLLER_DP 0x05
#define HW_BMC_DP 0x06

#define ACPI_DEVICE_PATH 0x02
#define ACPI_DP 0x01
#define ACPI_EXTENDED_DP 0x02
#define ACPI_ADR_DP 0x03
#define ACPI_NVDIMM_DP 0x04

#define MESSAGING_DEVICE_PATH 0x03
#define MSG_ATAPI_DP 0x01
#define MSG_SCSI_DP 0x02
#define MSG_FIBRECHANNEL_DP 0x03
#define MSG_1394_DP 0x04
#define MSG_USB_DP 0x05
#define MSG_I2O_DP 0x06
#define MSG_INFINIBAND_DP 0x09
#define MSG_VENDOR_DP 0x0A
#define MSG_MAC_ADDR_DP 0x0B
#define MSG_IPv4_DP 0x0C
#define MSG_IPv6_DP 0x0D
#define MSG_UART_DP 0x0E
#define MSG_USB_CLASS_DP 0x0F
#define MSG_USB_WWID_DP 0x10
#define MSG_DEVICE_LOGICAL_UNIT_DP 0x11
#define MSG_SATA_DP 0x12
#define MSG_ISCSI_DP 0x13
#define MSG_VLAN_DP 0x14
#define MSG_FIBRECHANNELEX_DP 0x15
#define MSG_SASEX_DP 0x16
#define MSG_NVME_NAMESPACE_DP 0x17
#define MSG_URI_DP 0x18
#define MSG_UFS_DP 0x19
#define MSG_SD_DP 0x1A
#define MSG_BLUETOOTH_DP 0x1B
#define MSG_WIFI_DP 0x1C
#define MSG_EMMC_DP 0x1D
#define MSG_BLUETOOTH_LE_DP 0x1E
#define MSG_DNS_DP 0x1F
#define MSG_NVDIMM_NAMESPACE_DP 0x20

#define MEDIA_DEVICE_PATH 0x04
#define MEDIA_HARDDRIVE_DP 0x01
#define MEDIA_CDROM_DP 0x02
#define MEDIA_VENDOR_DP 0x03
#define MEDIA_FILEPATH_DP 0x04
#define MEDIA_PROTOCOL_DP 0x05
#define MEDIA_PIWG_FW_FILE_DP 0x06
#define MEDIA_PIWG_FW_VOL_DP 0x07
#define MEDIA_RELATIVE_OFFSET_RANGE_DP 0x08
#define MEDIA_RAM_DISK_DP 0x09

#define BBS_DEVICE_PATH 0x05
#define BBS_BBS_DP 0x01

#define END_DEVICE_PATH_TYPE 0x7F
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xFF
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01
#define END_DEVICE_PATH_LENGTH (sizeof(EFI_DEVICE_PATH_PROTOCOL))

// ACPI _HID/_UID values: a compressed EISA id in the low 16 bits, the
// product number in the high 16 ("PNP0A03" is EISA_PNP_ID(0x0A03)).
#define PNP_EISA_ID_CONST 0x41D0
#define PNP_EISA_ID_MASK 0xFFFF
#define EISA_ID(Name, Num) ((UINT32)((Name) | ((Num) << 16)))
#define EISA_PNP_ID(PnpId) (EISA_ID(PNP_EISA_ID_CONST, (PnpId)))
#define EFI_PNP_ID(PnpId) EISA_PNP_ID(PnpId)
#define EISA_ID_TO_NUM(Id) ((Id) >> 16)

#pragma pack(push, 1)

// ---- Hardware -----------------------------------------------------------------

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Function;
  UINT8 Device;
} PCI_DEVICE_PATH;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 FunctionNumber;
} PCCARD_DEVICE_PATH;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 MemoryType; // EFI_MEMORY_TYPE
  EFI_PHYSICAL_ADDRESS StartingAddress;
  EFI_PHYSICAL_ADDRESS EndingAddress; // inclusive
} MEMMAP_DEVICE_PATH;

// Hardware, messaging and media vendor nodes share this shape; vendor data
// follows up to the node length.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
} VENDOR_DEVICE_PATH;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ControllerNumber;
} CONTROLLER_DEVICE_PATH;

// ---- ACPI ---------------------------------------------------------------------

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
} ACPI_HID_DEVICE_PATH;

// Followed by three NUL-terminated ASCII strings: HIDSTR, UIDSTR, CIDSTR.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
  UINT32 CID;
} ACPI_EXTENDED_HID_DEVICE_PATH;

// _ADR of a display output; more UINT32 _ADR values may follow.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ADR;
} ACPI_ADR_DEVICE_PATH;

// ---- Messaging ----------------------------------------------------------------

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 PrimarySecondary;
  UINT8 SlaveMaster;
  UINT16 Lun;
} ATAPI_DEVICE_PATH;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 Pun;
  UINT16 Lun;
} SCSI_DEVICE_PATH;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 ParentPortNumber;
  UINT8 InterfaceNumber;
} USB_DEVICE_PATH;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_MAC_ADDRESS MacAddress;
  UINT8 IfType; // network interface type, as in RFC 3232
} MAC_ADDR_DEVICE_PATH;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_IPv4_ADDRESS LocalIpAddress;
  EFI_IPv4_ADDRESS RemoteIpAddress;
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  BOOLEAN StaticIpAddress;
  EFI_IPv4_ADDRESS GatewayIpAddress;
  EFI_IPv4_ADDRESS SubnetMask;
} IPv4_DEVICE_PATH;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_IPv6_ADDRESS LocalIpAddress;
  EFI_IPv6_ADDRESS RemoteIpAddress;
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  UINT8 IpAddressOrigin;
  UINT8 PrefixLength;
  EFI_IPv6_ADDRESS GatewayIpAddress;
} IPv6_DEVICE_PATH;

// BaudRate, DataBits, Parity and StopBits 0 mean "the device's default".
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 BaudRate;
  UINT8 DataBits;
  UINT8 Parity;
  UINT8 StopBits;
} UART_DEVICE_PATH;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 HBAPortNumber;
  UINT16 PortMultiplierPortNumber; // 0xFFFF: connected directly
  UINT16 Lun;
} SATA_DEVICE_PATH;

// A SAS or SATA device behind a SAS controller: the SAS address and the
// LUN are big-endian byte strings; DeviceTopology bits 0-3 say how much of
// it is filled in (0 none, 1 the kind byte, 2 the kind and the drive bay),
// bits 4-5 the kind (SAS or SATA, internal or external), bit 6 a direct
// connection or one through an expander, bits 8-15 the drive bay less 1.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 SasAddress[8];
  UINT8 Lun[8];
  UINT16 DeviceTopology;
  UINT16 RelativeTargetPort;
} SASEX_DEVICE_PATH;

// The older form of a SAS device: a messaging vendor node of
// EFI_SAS_DEVICE_PATH_GUID with the fields of SASEX_DEVICE_PATH behind a
// reserved word (the address and LUN here little-endian integers).
typedef struct {
  VENDOR_DEVICE_PATH Vendor;
  UINT32 Reserved;
  UINT64 SasAddress;
  UINT64 Lun;
  UINT16 DeviceTopology;
  UINT16 RelativeTargetPort;
} SAS_DEVICE_PATH;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 NamespaceId;
  UINT64 NamespaceUuid;
} NVME_NAMESPACE_DEVICE_PATH;

// The URI (not NUL-terminated) fills the rest of the node.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
} URI_DEVICE_PATH;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 SlotNumber;
} SD_DEVICE_PATH;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 SlotNumber;
} EMMC_DEVICE_PATH;

// ---- Media --------------------------------------------------------------------

#define MBR_TYPE_PCAT 0x01
#define MBR_TYPE_EFI_PARTITION_TABLE_HEADER 0x02
#define NO_DISK_SIGNATURE 0x00
#define SIGNATURE_TYPE_MBR 0x01
#define SIGNATURE_TYPE_GUID 0x02

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 PartitionNumber;
  UINT64 PartitionStart; // in logical blocks
  UINT64 PartitionSize;
  UINT8 Signature[16];
  UINT8 MBRType;
  UINT8 SignatureType;
} HARDDRIVE_DEVICE_PATH;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 BootEntry;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
} CDROM_DEVICE_PATH;

// A NUL-terminated UCS-2 path fills the rest of the node; PathName is its
// first character, so the fixed part is SIZE_OF_FILEPATH_DEVICE_PATH.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  CHAR16 PathName[1];
} FILEPATH_DEVICE_PATH;
#define SIZE_OF_FILEPATH_DEVICE_PATH OFFSET_OF(FILEPATH_DEVICE_PATH, PathName)

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Protocol;
} MEDIA_PROTOCOL_DEVICE_PATH;

// A file in a firmware volume, by its FFS name.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvFileName;
} MEDIA_FW_VOL_FILEPATH_DEVICE_PATH;

// A firmware volume, by the name in its extended header.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvName;
} MEDIA_FW_VOL_DEVICE_PATH;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 StartingOffset;
  UINT64 EndingOffset; // inclusive
} MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH;

// The addresses are UINT64 split in two halves: the node has no 8-byte
// alignment, and the halves make that impossible to forget.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 StartingAddr[2];
  UINT32 EndingAddr[2]; // inclusive
  EFI_GUID TypeGuid;
  UINT16 Instance;
} MEDIA_RAM_DISK_DEVICE_PATH;

// ---- Legacy boot devices (BBS) ------------------------------------------------

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 DeviceType;
  UINT16 StatusFlag;
  CHAR8 String[1]; // NUL-terminated description
} BBS_BBS_DEVICE_PATH;

#pragma pack(pop)

static_assert(sizeof(PCI_DEVICE_PATH) == 6);
static_assert(OFFSET_OF(PCI_DEVICE_PATH, Function) == 4);
static_assert(OFFSET_OF(PCI_DEVICE_PATH, Device) == 5);
static_assert(sizeof(PCCARD_DEVICE_PATH) == 5);
static_assert(sizeof(MEMMAP_DEVICE_PATH) == 24);
static_assert(OFFSET_OF(MEMMAP_DEVICE_PATH, StartingAddress) == 8);
static_assert(OFFSET_OF(MEMMAP_DEVICE_PATH, EndingAddress) == 16);
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);
static_assert(sizeof(CONTROLLER_DEVICE_PATH) == 8);
static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12);
static_assert(OFFSET_OF(ACPI_HID_DEVICE_PATH, UID) == 8);
static_assert(sizeof(ACPI_EXTENDED_HID_DEVICE_PATH) == 16);
static_assert(OFFSET_OF(ACPI_EXTENDED_HID_DEVICE_PATH, CID) == 12);
static_assert(sizeof(ACPI_ADR_DEVICE_PATH) == 8);
static_assert(sizeof(ATAPI_DEVICE_PATH) == 8);
static_assert(sizeof(SCSI_DEVICE_PATH) == 8);
static_assert(sizeof(USB_DEVICE_PATH) == 6);
static_assert(sizeof(MAC_ADDR_DEVICE_PATH) == 37);
static_assert(OFFSET_OF(MAC_ADDR_DEVICE_PATH, IfType) == 36);
static_assert(sizeof(IPv4_DEVICE_PATH) == 27);
static_assert(OFFSET_OF(IPv4_DEVICE_PATH, LocalPort) == 12);
static_assert(OFFSET_OF(IPv4_DEVICE_PATH, StaticIpAddress) == 18);
static_assert(OFFSET_OF(IPv4_DEVICE_PATH, GatewayIpAddress) == 19);
static_assert(sizeof(IPv6_DEVICE_PATH) == 60);
static_assert(OFFSET_OF(IPv6_DEVICE_PATH, LocalPort) == 36);
static_assert(OFFSET_OF(IPv6_DEVICE_PATH, IpAddressOrigin) == 42);
static_assert(OFFSET_OF(IPv6_DEVICE_PATH, GatewayIpAddress) == 44);
static_assert(sizeof(UART_DEVICE_PATH) == 19);
static_assert(OFFSET_OF(UART_DEVICE_PATH, BaudRate) == 8);
static_assert(OFFSET_OF(UART_DEVICE_PATH, DataBits) == 16);
static_assert(sizeof(SATA_DEVICE_PATH) == 10);
static_assert(sizeof(SASEX_DEVICE_PATH) == 24);
static_assert(OFFSET_OF(SAS_DEVICE_PATH, SasAddress) == 0x18);
static_assert(OFFSET_OF(SAS_DEVICE_PATH, Lun) == 0x20);
static_assert(OFFSET_OF(SAS_DEVICE_PATH, RelativeTargetPort) == 0x2A);
static_assert(sizeof(SAS_DEVICE_PATH) == 0x2C);
static_assert(OFFSET_OF(SASEX_DEVICE_PATH, DeviceTopology) == 20);
static_assert(sizeof(NVME_NAMESPACE_DEVICE_PATH) == 16);
static_assert(OFFSET_OF(NVME_NAMESPACE_DEVICE_PATH, NamespaceUuid) == 8);
static_assert(sizeof(URI_DEVICE_PATH) == 4);
static_assert(sizeof(SD_DEVICE_PATH) == 5);
static_assert(sizeof(EMMC_DEVICE_PATH) == 5);
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42);
static_assert(OFFSET_OF(HARDDRIVE_DEVICE_PATH, PartitionStart) == 8);
static_assert(OFFSET_OF(HARDDRIVE_DEVICE_PATH, Signature) == 24);
static_assert(OFFSET_OF(HARDDRIVE_DEVICE_PATH, MBRType) == 40);
static_assert(sizeof(CDROM_DEVICE_PATH) == 24);
static_assert(sizeof(FILEPATH_DEVICE_PATH) == 6);
static_assert(SIZE_OF_FILEPATH_DEVICE_PATH == 4);
static_assert(sizeof(MEDIA_PROTOCOL_DEVICE_PATH) == 20);
static_assert(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20);
static_assert(sizeof(MEDIA_FW_VOL_DEVICE_PATH) == 20);
static_assert(sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH) == 24);
static_assert(OFFSET_OF(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH, StartingOffset) == 8);
static_assert(sizeof(MEDIA_RAM_DISK_DEVICE_PATH) == 38);
static_assert(OFFSET_OF(MEDIA_RAM_DISK_DEVICE_PATH, EndingAddr) == 12);
static_assert(OFFSET_OF(MEDIA_RAM_DISK_DEVICE_PATH, TypeGuid) == 20);
static_assert(OFFSET_OF(MEDIA_RAM_DISK_DEVICE_PATH, Instance) == 36);
static_assert(sizeof(BBS_BBS_DEVICE_PATH) == 9);
