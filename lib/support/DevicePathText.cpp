// Device-path text: one printer per node kind that has a text form of its
// own, the generic Path(...) form for everything else. A printer runs only
// on a node long enough for every field it reads; a shorter node takes the
// generic form, which reads no more than the node's own length.
#include "lib/support/DevicePathText.h"

#include "lib/support/Memory.h"
#include "lib/support/Print.h"
#include "uefi/Guids.h"

namespace {

// Stores the character only while one slot is left for the terminator, but counts it either way,
// so a NULL buffer or a short one still yields the full length. With Capacity 4, indices 0 to 2
// are written; a fourth character at Length 3 is counted but not stored (3 + 1 < 4 fails).
void Put(DEVICE_PATH_TEXT *Text, CHAR16 Character) {
  if (Text->Buffer != nullptr && Text->Length + 1 < Text->Capacity)
    Text->Buffer[Text->Length] = Character;
  ++Text->Length;
}

// The sink that FormatAsciiTo feeds one character at a time. Going through UINT8 turns a byte
// above 0x7F into the same code point instead of a sign-extended value.
BOOLEAN PutAscii(void *Context, CHAR8 Character) {
  Put((DEVICE_PATH_TEXT *)Context, (UINT8)Character);
  return TRUE;
}

// Bytes as two lower-case hex digits each, in order.
void PutHexBytes(DEVICE_PATH_TEXT *Text, const UINT8 *Bytes, UINTN Count) {
  static const CHAR8 kDigits[] = "0123456789abcdef";
  for (UINTN I = 0; I < Count; ++I) {
    // High nibble first, then the low one: 0xA5 gives "a5".
    Put(Text, (UINT8)kDigits[Bytes[I] >> 4]);
    Put(Text, (UINT8)kDigits[Bytes[I] & 0xF]);
  }
}

const UINT8 *NodeBytes(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (const UINT8 *)Node;
}

// Path(Type,SubType[,Data]): every node has this form.
void GenericText(DEVICE_PATH_TEXT *Text, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // Data bytes run from the end of the four-byte header up to the node's own length, so nothing
  // past the node is read. A node of length 6 prints its two data bytes, as in "Path(1,2,a5ff)"; a
  // header-only node prints just "Path(1,2)".
  UINTN Length = DevicePathNodeLength(Node);
  DevicePathTextPrint(Text, "Path(%d,%d", Node->Type, Node->SubType);
  if (Length > sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    Put(Text, u',');
    PutHexBytes(Text, NodeBytes(Node) + sizeof(EFI_DEVICE_PATH_PROTOCOL),
                Length - sizeof(EFI_DEVICE_PATH_PROTOCOL));
  }
  Put(Text, u')');
}

// VenHw / VenMsg / VenMedia: the GUID, then the vendor data when there is
// some.
void VendorText(DEVICE_PATH_TEXT *Text, const CHAR8 *Name, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const VENDOR_DEVICE_PATH *Vendor = (const VENDOR_DEVICE_PATH *)Node;
  EFI_GUID Guid;
  // The GUID is copied into a local, so %g gets an EFI_GUID at its own alignment wherever the node
  // sits.
  CopyMem(&Guid, &Vendor->Guid, sizeof Guid);
  DevicePathTextPrint(Text, "%a(%g", Name, &Guid);
  UINTN Length = DevicePathNodeLength(Node);
  // The vendor data is whatever the node holds past the fixed vendor record. MinimumLength has
  // already made sure the record itself fits.
  if (Length > sizeof(VENDOR_DEVICE_PATH)) {
    Put(Text, u',');
    PutHexBytes(Text, NodeBytes(Node) + sizeof(VENDOR_DEVICE_PATH),
                Length - sizeof(VENDOR_DEVICE_PATH));
  }
  Put(Text, u')');
}

void AcpiText(DEVICE_PATH_TEXT *Text, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const ACPI_HID_DEVICE_PATH *Acpi = (const ACPI_HID_DEVICE_PATH *)Node;
  // Only these two HIDs have a root form of their own. Any other HID prints the whole node in the
  // generic form.
  if (Acpi->HID == EISA_PNP_ID(0x0A03))
    DevicePathTextPrint(Text, "PciRoot(0x%x)", Acpi->UID);
  else if (Acpi->HID == EISA_PNP_ID(0x0A08))
    DevicePathTextPrint(Text, "PcieRoot(0x%x)", Acpi->UID);
  else
    GenericText(Text, Node);
}

void MacText(DEVICE_PATH_TEXT *Text, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const MAC_ADDR_DEVICE_PATH *Mac = (const MAC_ADDR_DEVICE_PATH *)Node;
  // Ethernet (1) and its unset form (0) have six address bytes; the field
  // holds 32 for the other interface types.
  UINTN Bytes = Mac->IfType == 0 || Mac->IfType == 1 ? 6 : sizeof(EFI_MAC_ADDRESS);
  DevicePathTextPrint(Text, "MAC(");
  // The address prints as one unbroken hex string, with the interface type after it.
  PutHexBytes(Text, Mac->MacAddress.Addr, Bytes);
  DevicePathTextPrint(Text, ",0x%x)", Mac->IfType);
}

// The SAS address and LUN are big-endian byte strings: printed in order
// they read as the numbers they are.
void SasExText(DEVICE_PATH_TEXT *Text, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const SASEX_DEVICE_PATH *Sas = (const SASEX_DEVICE_PATH *)Node;
  DevicePathTextPrint(Text, "SasEx(0x");
  PutHexBytes(Text, Sas->SasAddress, sizeof Sas->SasAddress);
  DevicePathTextPrint(Text, ",0x");
  PutHexBytes(Text, Sas->Lun, sizeof Sas->Lun);
  // The topology word prints in one of three ways. A zero low nibble with the reserved bit clear
  // prints "NoTopology,0,0,0". A nibble of 1 or 2 prints the SAS/SATA, External/Internal and
  // Expanded/Direct words. Anything else prints the raw word. With nibble 2 and high byte 0x03,
  // the bay prints as 0x4.
  UINT16 Topology = Sas->DeviceTopology;
  DevicePathTextPrint(Text, ",0x%x,", Sas->RelativeTargetPort);
  constexpr UINT16 kInfoBytes = 0x0F, kSata = 0x10, kExternal = 0x20, kExpanded = 0x40,
                   kReserved = 0x80;
  UINT16 Info = Topology & kInfoBytes;
  if (Info == 0 && (Topology & kReserved) == 0) {
    DevicePathTextPrint(Text, "NoTopology,0,0,0");
  } else if (Info <= 2 && (Topology & kReserved) == 0) {
    DevicePathTextPrint(Text, "%a,%a,%a,", (Topology & kSata) != 0 ? "SATA" : "SAS",
                        (Topology & kExternal) != 0 ? "External" : "Internal",
                        (Topology & kExpanded) != 0 ? "Expanded" : "Direct");
    // The drive bay is there only with the second topology byte.
    if (Info == 1)
      DevicePathTextPrint(Text, "0");
    else
      DevicePathTextPrint(Text, "0x%x", ((Topology >> 8) & 0xFF) + 1);
  } else {
    DevicePathTextPrint(Text, "0x%x,0,0,0", Topology);
  }
  Put(Text, u')');
}

// The EUI-64 is kept as a little-endian number: its first byte is the
// field's last.
void NvmeText(DEVICE_PATH_TEXT *Text, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const NVME_NAMESPACE_DEVICE_PATH *Nvme = (const NVME_NAMESPACE_DEVICE_PATH *)Node;
  UINT8 Eui[8];
  // The eight bytes are taken from the NamespaceUuid field's offset and printed last byte first,
  // with dashes between them. Stored bytes 01 02 ... 08 print as "08-07-06-05-04-03-02-01".
  CopyMem(Eui, NodeBytes(Node) + OFFSET_OF(NVME_NAMESPACE_DEVICE_PATH, NamespaceUuid), sizeof Eui);
  DevicePathTextPrint(Text, "NVMe(0x%x,", Nvme->NamespaceId);
  for (UINTN I = 0; I < sizeof Eui; ++I) {
    if (I != 0)
      Put(Text, u'-');
    PutHexBytes(Text, &Eui[sizeof Eui - 1 - I], 1);
  }
  Put(Text, u')');
}

void HardDriveText(DEVICE_PATH_TEXT *Text, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const HARDDRIVE_DEVICE_PATH *Hd = (const HARDDRIVE_DEVICE_PATH *)Node;
  // An MBR signature prints as the 32-bit number held in its first four bytes, and a GUID
  // signature prints as a GUID. Any other signature type prints its type number and a 0 in the
  // signature's place. Start and size follow in every case.
  switch (Hd->SignatureType) {
  case SIGNATURE_TYPE_MBR:
    DevicePathTextPrint(Text, "HD(%d,MBR,0x%08x,", Hd->PartitionNumber,
                        ReadUnaligned32(Hd->Signature));
    break;
  case SIGNATURE_TYPE_GUID: {
    EFI_GUID Guid;
    CopyMem(&Guid, Hd->Signature, sizeof Guid);
    DevicePathTextPrint(Text, "HD(%d,GPT,%g,", Hd->PartitionNumber, &Guid);
    break;
  }
  default:
    DevicePathTextPrint(Text, "HD(%d,%d,0,", Hd->PartitionNumber, Hd->SignatureType);
    break;
  }
  DevicePathTextPrint(Text, "0x%lx,0x%lx)", Hd->PartitionStart, Hd->PartitionSize);
}

void CdromText(DEVICE_PATH_TEXT *Text, const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN DisplayOnly) {
  const CDROM_DEVICE_PATH *Cd = (const CDROM_DEVICE_PATH *)Node;
  // The display form drops the partition start and size.
  if (DisplayOnly)
    DevicePathTextPrint(Text, "CDROM(0x%x)", Cd->BootEntry);
  else
    DevicePathTextPrint(Text, "CDROM(0x%x,0x%lx,0x%lx)", Cd->BootEntry, Cd->PartitionStart,
                        Cd->PartitionSize);
}

// The name runs to its terminator or to the node's end, whichever comes
// first; an odd last byte is no character.
void FilePathText(DEVICE_PATH_TEXT *Text, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // MinimumLength guarantees the fixed part fits, so this subtraction cannot wrap. Nine bytes past
  // the fixed part give four characters, and the ninth byte is left out. Each character is read
  // unaligned, since the name may start at any byte.
  UINTN Characters = (DevicePathNodeLength(Node) - SIZE_OF_FILEPATH_DEVICE_PATH) / sizeof(CHAR16);
  const UINT8 *Name = NodeBytes(Node) + SIZE_OF_FILEPATH_DEVICE_PATH;
  for (UINTN I = 0; I < Characters; ++I) {
    CHAR16 Character = ReadUnaligned16(Name + I * sizeof(CHAR16));
    if (Character == 0)
      break;
    Put(Text, Character);
  }
}

void GuidNodeText(DEVICE_PATH_TEXT *Text, const CHAR8 *Name, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  EFI_GUID Guid;
  // The GUID follows the header directly. MinimumLength has checked that the node is long enough
  // to hold it.
  CopyMem(&Guid, NodeBytes(Node) + sizeof(EFI_DEVICE_PATH_PROTOCOL), sizeof Guid);
  DevicePathTextPrint(Text, "%a(%g)", Name, &Guid);
}

void RamDiskText(DEVICE_PATH_TEXT *Text, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const MEDIA_RAM_DISK_DEVICE_PATH *Disk = (const MEDIA_RAM_DISK_DEVICE_PATH *)Node;
  // The addresses are byte arrays in the node, so they are read unaligned. A type GUID from the
  // table prints the short named form; any other prints RamDisk with the GUID last.
  UINT64 Start = ReadUnaligned64(Disk->StartingAddr);
  UINT64 End = ReadUnaligned64(Disk->EndingAddr);
  EFI_GUID Type;
  CopyMem(&Type, &Disk->TypeGuid, sizeof Type);
  static const struct {
    const EFI_GUID *Type;
    const CHAR8 *Name;
  } kNamedTypes[] = {
      {&gEfiVirtualDiskGuid, "VirtualDisk"},
      {&gEfiVirtualCdGuid, "VirtualCD"},
      {&gEfiPersistentVirtualDiskGuid, "PersistentVirtualDisk"},
      {&gEfiPersistentVirtualCdGuid, "PersistentVirtualCD"},
  };
  for (const auto &Named : kNamedTypes) {
    if (CompareGuid(&Type, Named.Type)) {
      DevicePathTextPrint(Text, "%a(0x%lx,0x%lx,%d)", Named.Name, Start, End, Disk->Instance);
      return;
    }
  }
  DevicePathTextPrint(Text, "RamDisk(0x%lx,0x%lx,%d,%g)", Start, End, Disk->Instance, &Type);
}

// The bytes each form reads: a shorter node prints generically.
UINTN MinimumLength(UINT8 Type, UINT8 SubType) {
  // Each nonzero result is the size of the record its printer reads, and 0 means generic only.
  // DevicePathNodeToStandardText reaches its switch only for a nonzero result. A printer added
  // there without an entry here would therefore never run.
  switch (Type) {
  case HARDWARE_DEVICE_PATH:
    switch (SubType) {
    case HW_PCI_DP:
      return sizeof(PCI_DEVICE_PATH);
    case HW_MEMMAP_DP:
      return sizeof(MEMMAP_DEVICE_PATH);
    case HW_VENDOR_DP:
      return sizeof(VENDOR_DEVICE_PATH);
    }
    break;
  case ACPI_DEVICE_PATH:
    if (SubType == ACPI_DP)
      return sizeof(ACPI_HID_DEVICE_PATH);
    break;
  case MESSAGING_DEVICE_PATH:
    switch (SubType) {
    case MSG_USB_DP:
      return sizeof(USB_DEVICE_PATH);
    case MSG_VENDOR_DP:
      return sizeof(VENDOR_DEVICE_PATH);
    case MSG_MAC_ADDR_DP:
      return sizeof(MAC_ADDR_DEVICE_PATH);
    case MSG_SATA_DP:
      return sizeof(SATA_DEVICE_PATH);
    case MSG_SASEX_DP:
      return sizeof(SASEX_DEVICE_PATH);
    case MSG_NVME_NAMESPACE_DP:
      return sizeof(NVME_NAMESPACE_DEVICE_PATH);
    }
    break;
  case MEDIA_DEVICE_PATH:
    switch (SubType) {
    case MEDIA_HARDDRIVE_DP:
      return sizeof(HARDDRIVE_DEVICE_PATH);
    case MEDIA_CDROM_DP:
      return sizeof(CDROM_DEVICE_PATH);
    case MEDIA_VENDOR_DP:
      return sizeof(VENDOR_DEVICE_PATH);
    case MEDIA_FILEPATH_DP:
      return SIZE_OF_FILEPATH_DEVICE_PATH;
    case MEDIA_PIWG_FW_FILE_DP:
      return sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH);
    case MEDIA_PIWG_FW_VOL_DP:
      return sizeof(MEDIA_FW_VOL_DEVICE_PATH);
    case MEDIA_RAM_DISK_DP:
      return sizeof(MEDIA_RAM_DISK_DEVICE_PATH);
    }
    break;
  }
  return 0; // no form of its own
}

} // namespace

// The formatted ASCII goes through PutAscii into Put, so printed text is bounded and counted like
// every other character.
void EFIAPI DevicePathTextPrint(DEVICE_PATH_TEXT *Text, const CHAR8 *Format, ...) {
  VA_LIST Args;
  VA_START(Args, Format);
  FormatAsciiTo(PrintDialectFirmware, PutAscii, Text, Format, &Args);
  VA_END(Args);
}

void DevicePathNodeToStandardText(DEVICE_PATH_TEXT *Text, const EFI_DEVICE_PATH_PROTOCOL *Node,
                                  BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (void)AllowShortcuts; // none of the forms printed here has a shortcut
  // A node with no form of its own, or one shorter than its form reads, prints generically. Every
  // printer below can therefore read its whole record.
  UINTN Minimum = MinimumLength(Node->Type, Node->SubType);
  if (Minimum == 0 || DevicePathNodeLength(Node) < Minimum) {
    GenericText(Text, Node);
    return;
  }
  // Type T and subtype S combine as T*256+S, so each pair gets a distinct case.
  switch (Node->Type << 8 | Node->SubType) {
  case HARDWARE_DEVICE_PATH << 8 | HW_PCI_DP: {
    const PCI_DEVICE_PATH *Pci = (const PCI_DEVICE_PATH *)Node;
    DevicePathTextPrint(Text, "Pci(0x%x,0x%x)", Pci->Device, Pci->Function);
    break;
  }
  case HARDWARE_DEVICE_PATH << 8 | HW_MEMMAP_DP: {
    const MEMMAP_DEVICE_PATH *Map = (const MEMMAP_DEVICE_PATH *)Node;
    DevicePathTextPrint(Text, "MemoryMapped(0x%x,0x%lx,0x%lx)", Map->MemoryType,
                        Map->StartingAddress, Map->EndingAddress);
    break;
  }
  case HARDWARE_DEVICE_PATH << 8 | HW_VENDOR_DP:
    VendorText(Text, "VenHw", Node);
    break;
  case ACPI_DEVICE_PATH << 8 | ACPI_DP:
    AcpiText(Text, Node);
    break;
  case MESSAGING_DEVICE_PATH << 8 | MSG_USB_DP: {
    const USB_DEVICE_PATH *Usb = (const USB_DEVICE_PATH *)Node;
    DevicePathTextPrint(Text, "USB(0x%x,0x%x)", Usb->ParentPortNumber, Usb->InterfaceNumber);
    break;
  }
  case MESSAGING_DEVICE_PATH << 8 | MSG_VENDOR_DP:
    VendorText(Text, "VenMsg", Node);
    break;
  case MESSAGING_DEVICE_PATH << 8 | MSG_MAC_ADDR_DP:
    MacText(Text, Node);
    break;
  case MESSAGING_DEVICE_PATH << 8 | MSG_SATA_DP: {
    const SATA_DEVICE_PATH *Sata = (const SATA_DEVICE_PATH *)Node;
    DevicePathTextPrint(Text, "Sata(0x%x,0x%x,0x%x)", Sata->HBAPortNumber,
                        Sata->PortMultiplierPortNumber, Sata->Lun);
    break;
  }
  case MESSAGING_DEVICE_PATH << 8 | MSG_SASEX_DP:
    SasExText(Text, Node);
    break;
  case MESSAGING_DEVICE_PATH << 8 | MSG_NVME_NAMESPACE_DP:
    NvmeText(Text, Node);
    break;
  case MEDIA_DEVICE_PATH << 8 | MEDIA_HARDDRIVE_DP:
    HardDriveText(Text, Node);
    break;
  case MEDIA_DEVICE_PATH << 8 | MEDIA_CDROM_DP:
    CdromText(Text, Node, DisplayOnly);
    break;
  case MEDIA_DEVICE_PATH << 8 | MEDIA_VENDOR_DP:
    VendorText(Text, "VenMedia", Node);
    break;
  case MEDIA_DEVICE_PATH << 8 | MEDIA_FILEPATH_DP:
    FilePathText(Text, Node);
    break;
  case MEDIA_DEVICE_PATH << 8 | MEDIA_PIWG_FW_FILE_DP:
    GuidNodeText(Text, "FvFile", Node);
    break;
  case MEDIA_DEVICE_PATH << 8 | MEDIA_PIWG_FW_VOL_DP:
    GuidNodeText(Text, "Fv", Node);
    break;
  case MEDIA_DEVICE_PATH << 8 | MEDIA_RAM_DISK_DP:
    RamDiskText(Text, Node);
    break;
  }
}

UINTN DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN DisplayOnly,
                       BOOLEAN AllowShortcuts, const DEVICE_PATH_NODE_OVERRIDE *Overrides,
                       CHAR16 *Buffer, UINTN Capacity) {
  // Length starts at 0 and counts every character produced, whether it fits or not. With a NULL
  // Path the loop does not run and the text is empty.
  DEVICE_PATH_TEXT Text = {Buffer, Capacity, 0};
  BOOLEAN InstanceStart = TRUE;
  // The step to the next node trusts the length field. The check below only ensures each step
  // advances past the header.
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; Node != nullptr;
       Node = NextDevicePathNode(Node)) {
    // A length shorter than the header would not advance (or would step
    // into the header): the path ends here.
    if (DevicePathNodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL) || IsDevicePathEnd(Node))
      break;
    // An instance end writes a comma, and the next node is then written without a leading slash.
    if (IsDevicePathEndInstance(Node)) {
      Put(&Text, u',');
      InstanceStart = TRUE;
      continue;
    }
    // The slash goes only between nodes of one instance, never before the first node of an
    // instance.
    if (!InstanceStart)
      Put(&Text, u'/');
    InstanceStart = FALSE;
    DEVICE_PATH_NODE_PRINTER Printer = DevicePathNodeToStandardText;
    // A NULL table means no overrides, and an entry with a NULL printer ends the table. The first
    // entry with a matching type and subtype wins, and later duplicates are ignored.
    for (const DEVICE_PATH_NODE_OVERRIDE *O = Overrides; O != nullptr && O->Printer != nullptr;
         ++O) {
      if (O->Type == Node->Type && O->SubType == Node->SubType) {
        Printer = O->Printer;
        break;
      }
    }
    Printer(&Text, Node, DisplayOnly, AllowShortcuts);
  }
  // The terminator goes at Length, or at Capacity - 1 when the text was cut short. With a text of
  // length 10 and Capacity 8, Put stores indices 0 to 6 and the terminator lands at index 7. The
  // return value is still 10, so the caller needs 11 characters for the whole text.
  if (Buffer != nullptr && Capacity != 0)
    Buffer[Text.Length < Capacity ? Text.Length : Capacity - 1] = 0;
  return Text.Length;
}
