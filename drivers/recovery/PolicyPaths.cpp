// The driver's readings of device paths it is handed: the names of a boot
// file's path, the folder text and the UUID a folder's name may carry, and
// the node comparison that finds the file system of a mounted image. The
// paths come from outside components, so nothing here reads past a node's
// own length.
#include "drivers/recovery/RecoveryImageBoot.h"
#include "lib/support/DevicePath.h"
#include "lib/support/Memory.h"
#include "uefi/Guids.h"

namespace {

constexpr UINTN kUuidTextLength = 36;
// Where the hyphens of a UUID's text stand (the fourth is not looked at),
// and where each part's digits begin.
constexpr UINTN kUuidHyphens[] = {8, 13, 18};
constexpr UINTN kData1At = 0, kData2At = 9, kData3At = 14;
constexpr UINTN kData4At[] = {19, 21, 24, 26, 28, 30, 32, 34};

// The fields of a SAS vendor node and of subtype 0x16 that identify the
// device; the rest of such a node may differ between two paths to it.
constexpr UINTN kSasAddressAt = 0x18, kSasLunAt = 0x20, kSasPortAt = 0x2A;
constexpr UINTN kSasVendorNodeLength = 0x2C;
constexpr UINTN kSubtype16IdAt = 4, kSubtype16EuiAt = 8;
constexpr UINTN kSubtype16NodeLength = 16;

// A character that is not a hexadecimal digit counts as 0.
UINT8 HexValue(CHAR16 C) {
  if (C >= u'0' && C <= u'9')
    return (UINT8)(C - u'0');
  if (C >= u'a' && C <= u'f')
    return (UINT8)(C - u'a' + 10);
  if (C >= u'A' && C <= u'F')
    return (UINT8)(C - u'A' + 10);
  return 0;
}

UINT64 HexDigits(const CHAR16 *Text, UINTN Count) {
  UINT64 Value = 0;
  for (UINTN I = 0; I < Count; ++I)
    Value = Value << 4 | HexValue(Text[I]);
  return Value;
}

BOOLEAN IsNode(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType) {
  return DevicePathType(Node) == Type && DevicePathSubType(Node) == SubType;
}

BOOLEAN IsSasVendorNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (!IsNode(Node, MESSAGING_DEVICE_PATH, MSG_VENDOR_DP) ||
      DevicePathNodeLength(Node) < kSasVendorNodeLength)
    return FALSE;
  EFI_GUID Vendor;
  CopyMem(&Vendor, (const UINT8 *)Node + sizeof(EFI_DEVICE_PATH_PROTOCOL), sizeof Vendor);
  return CompareGuid(&Vendor, &gEfiSasDevicePathGuid);
}

BOOLEAN SameBytes(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B, UINTN At,
                  UINTN Size) {
  return CompareMem((const UINT8 *)A + At, (const UINT8 *)B + At, Size) == 0;
}

} // namespace

UINTN AppendFilePathName(CHAR16 *Text, UINTN Length, UINTN Capacity,
                         const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN *NameStart) {
  const UINT8 *Name = (const UINT8 *)Node + SIZE_OF_FILEPATH_DEVICE_PATH;
  UINTN NodeLength = DevicePathNodeLength(Node);
  UINTN Characters = NodeLength > SIZE_OF_FILEPATH_DEVICE_PATH
                         ? (NodeLength - SIZE_OF_FILEPATH_DEVICE_PATH) / 2
                         : 0;
  // A name that goes on from a folder without a separator of its own gets
  // one, so that the text is the file's path and not two names run
  // together; the name itself starts behind it.
  if (Length > 0 && Length < Capacity && Text[Length - 1] != u'\\' && Characters > 0 &&
      ReadUnaligned16(Name) != u'\\' && ReadUnaligned16(Name) != 0)
    Text[Length++] = u'\\';
  if (NameStart != nullptr)
    *NameStart = Length;
  // The name ends at its NUL or at the node's end, whichever comes first;
  // a node packed without alignment is read a byte pair at a time.
  for (UINTN I = 0; I < Characters && Length < Capacity; ++I) {
    CHAR16 C = ReadUnaligned16(Name + 2 * I);
    if (C == 0)
      break;
    Text[Length++] = C;
  }
  return Length;
}

UINTN CutAtLastBackslash(const CHAR16 *Text, UINTN Length) {
  for (UINTN I = Length; I > 0; --I) {
    if (Text[I - 1] == u'\\')
      return I - 1;
  }
  return Length;
}

BOOLEAN FolderNamesUuid(const CHAR16 *Folder, UINTN Length, EFI_GUID *Uuid) {
  if (Length > 0 && Folder[0] == u'\\') {
    ++Folder;
    --Length;
  }
  if (Length < kUuidTextLength)
    return FALSE;
  UINTN NameLength = 0;
  while (NameLength < Length && Folder[NameLength] != u'\\')
    ++NameLength;
  if (NameLength < kUuidTextLength)
    return FALSE;
  for (UINTN At : kUuidHyphens) {
    if (Folder[At] != u'-')
      return FALSE;
  }
  Uuid->Data1 = (UINT32)HexDigits(Folder + kData1At, 8);
  Uuid->Data2 = (UINT16)HexDigits(Folder + kData2At, 4);
  Uuid->Data3 = (UINT16)HexDigits(Folder + kData3At, 4);
  for (UINTN I = 0; I < ARRAY_SIZE(kData4At); ++I)
    Uuid->Data4[I] = (UINT8)HexDigits(Folder + kData4At[I], 2);
  return TRUE;
}

BOOLEAN DevicePathNodesMatch(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  UINTN Length = DevicePathNodeLength(A);
  if (Length != DevicePathNodeLength(B))
    return FALSE;
  // Two paths to one SAS device agree on its address, LUN and port.
  if (IsSasVendorNode(A) && IsSasVendorNode(B))
    return SameBytes(A, B, kSasAddressAt, sizeof(UINT64)) &&
           SameBytes(A, B, kSasLunAt, sizeof(UINT64)) &&
           SameBytes(A, B, kSasPortAt, sizeof(UINT16));
  // The maker's NVMe node: its namespace id and EUI.
  if (IsNode(A, MESSAGING_DEVICE_PATH, MSG_SASEX_DP) &&
      IsNode(B, MESSAGING_DEVICE_PATH, MSG_SASEX_DP) && Length >= kSubtype16NodeLength)
    return SameBytes(A, B, kSubtype16IdAt, sizeof(UINT32)) &&
           SameBytes(A, B, kSubtype16EuiAt, sizeof(UINT64));
  return CompareMem(A, B, Length) == 0;
}

UINTN DevicePathNodeCount(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Count = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEndType(Node);
       Node = NextDevicePathNode(Node))
    ++Count;
  return Count;
}

BOOLEAN DevicePathBeginsWith(const EFI_DEVICE_PATH_PROTOCOL *Candidate,
                             const EFI_DEVICE_PATH_PROTOCOL *Prefix, UINTN Nodes) {
  for (UINTN I = 0; I < Nodes; ++I) {
    // A candidate that ends first is no match.
    if (IsDevicePathEndType(Candidate) || IsDevicePathEndType(Prefix) ||
        !DevicePathNodesMatch(Candidate, Prefix))
      return FALSE;
    Candidate = NextDevicePathNode(Candidate);
    Prefix = NextDevicePathNode(Prefix);
  }
  return TRUE;
}
