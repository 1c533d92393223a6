// Device-path text: the standard forms of the nodes the boards produce,
// the generic form for the rest and for nodes too short for their form,
// the separators, the walk's end on a malformed node, and the buffer
// bounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/support/DevicePathText.h"
#include "lib/support/tests/DevicePathBytes.h"
#include "uefi/Guids.h"

namespace {

using namespace devicepathbytes;

// Its fields appear in the text in the order written here, so expected strings can spell it as
// 01234567-89AB-CDEF-0123-456789ABCDEF.
const EFI_GUID kSomeGuid = {
    0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

// Calls DevicePathToText twice, first with no buffer to learn the length in characters, then with
// room for that length plus a terminator, and checks that both calls agree; shortcuts are always
// allowed.
std::string Text(const Bytes &Path, bool DisplayOnly = true,
                 const DEVICE_PATH_NODE_OVERRIDE *Overrides = nullptr) {
  const auto *P = (const EFI_DEVICE_PATH_PROTOCOL *)Path.data();
  UINTN Length = DevicePathToText(P, DisplayOnly, TRUE, Overrides, nullptr, 0);
  // Prefilled with 0xFFFF, so a terminator the second call fails to write shows up at
  // Buffer[Length].
  std::vector<CHAR16> Buffer(Length + 1, 0xFFFF);
  EXPECT_EQ(DevicePathToText(P, DisplayOnly, TRUE, Overrides, Buffer.data(), Buffer.size()),
            Length);
  EXPECT_EQ(Buffer[Length], 0);
  std::string Out;
  // Any character at or above 0x80 becomes '?', so a stray wide character fails the comparison
  // with a plain literal instead of being cut down to some other ASCII one.
  for (UINTN I = 0; I < Length; ++I)
    Out += Buffer[I] < 0x80 ? (char)Buffer[I] : '?';
  return Out;
}

// Each node is followed by an end node, so every case prints one node; DisplayOnly is true except
// in the full CDROM case, which adds the start and end, 16 and 32, as 0x10 and 0x20.
TEST(DevicePathText, NodeForms) {
  struct Case {
    const char *Name;
    Bytes Node;
    const char *Expected;
    bool DisplayOnly = true;
  };
  const Bytes Mac6 = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  // Worked forms: the Pci body {0x2, 0x1F} prints its second byte first, as Pci(0x1f,0x2); a HID
  // other than the two root ones falls back to Path(type,subtype,hex) with the body in memory
  // order, so 0x050141D0 then 1 reads d041010501000000; MAC prints six bytes only when its last
  // byte is 1, else all 32; HD's last two bytes choose GPT, MBR or, at zero, the 0,0 form; an
  // unknown type or subtype prints in decimal, 0x20 as 32, and an empty body drops the data field.
  const Case Cases[] = {
      {"PciRoot", Node(2, 1, Cat({Le(0x0A0341D0, 4), Le(0, 4)})), "PciRoot(0x0)"},
      {"PcieRoot", Node(2, 1, Cat({Le(0x0A0841D0, 4), Le(2, 4)})), "PcieRoot(0x2)"},
      {"other ACPI HID", Node(2, 1, Cat({Le(0x050141D0, 4), Le(1, 4)})),
       "Path(2,1,d041010501000000)"},
      {"Pci", Node(1, 1, {0x2, 0x1F}), "Pci(0x1f,0x2)"},
      {"MemoryMapped", Node(1, 3, Cat({Le(11, 4), Le(0xFF000000, 8), Le(0xFFFFFFFF, 8)})),
       "MemoryMapped(0xb,0xff000000,0xffffffff)"},
      {"VenHw without data", Node(1, 4, GuidBytes(kSomeGuid)),
       "VenHw(01234567-89AB-CDEF-0123-456789ABCDEF)"},
      {"VenMsg with data", Node(3, 10, Cat({GuidBytes(kSomeGuid), {0xDE, 0xAD}})),
       "VenMsg(01234567-89AB-CDEF-0123-456789ABCDEF,dead)"},
      {"VenMedia", Node(4, 3, GuidBytes(kSomeGuid)),
       "VenMedia(01234567-89AB-CDEF-0123-456789ABCDEF)"},
      {"USB", Node(3, 5, {3, 0}), "USB(0x3,0x0)"},
      {"MAC, Ethernet", Node(3, 11, Cat({Mac6, Bytes(26, 0), {1}})), "MAC(001122334455,0x1)"},
      {"MAC, other type prints 32 bytes", Node(3, 11, Cat({Mac6, Bytes(26, 0), {6}})),
       "MAC(0011223344550000000000000000000000000000000000000000000000000000,0x6)"},
      {"Sata", Node(3, 0x12, Cat({Le(1, 2), Le(0xFFFF, 2), Le(0, 2)})), "Sata(0x1,0xffff,0x0)"},
      {"SasEx, no topology",
       Node(3, 0x16,
            Cat({{0x50, 0, 0, 0, 0, 0, 0, 0x01}, {0, 0, 0, 0, 0, 0, 0, 2}, Le(0, 2), Le(5, 2)})),
       "SasEx(0x5000000000000001,0x0000000000000002,0x5,NoTopology,0,0,0)"},
      {"SasEx, SATA external expanded, bay 3",
       Node(3, 0x16, Cat({Bytes(8, 0), Bytes(8, 0), Le(0x0272, 2), Le(0, 2)})),
       "SasEx(0x0000000000000000,0x0000000000000000,0x0,SATA,External,Expanded,0x3)"},
      {"SasEx, SAS internal direct, no bay",
       Node(3, 0x16, Cat({Bytes(8, 0), Bytes(8, 0), Le(0x0001, 2), Le(0, 2)})),
       "SasEx(0x0000000000000000,0x0000000000000000,0x0,SAS,Internal,Direct,0)"},
      {"SasEx, reserved topology",
       Node(3, 0x16, Cat({Bytes(8, 0), Bytes(8, 0), Le(0x0083, 2), Le(0, 2)})),
       "SasEx(0x0000000000000000,0x0000000000000000,0x0,0x83,0,0,0)"},
      {"NVMe", Node(3, 0x17, Cat({Le(1, 4), Le(0x0102030405060708, 8)})),
       "NVMe(0x1,01-02-03-04-05-06-07-08)"},
      {"HD, GPT",
       Node(4, 1, Cat({Le(1, 4), Le(0x800, 8), Le(0x1000, 8), GuidBytes(kSomeGuid), {2, 2}})),
       "HD(1,GPT,01234567-89AB-CDEF-0123-456789ABCDEF,0x800,0x1000)"},
      {"HD, MBR",
       Node(4, 1, Cat({Le(2, 4), Le(63, 8), Le(100, 8), Le(0xA1B2C3D4, 4), Bytes(12, 0), {1, 1}})),
       "HD(2,MBR,0xa1b2c3d4,0x3f,0x64)"},
      {"HD, no signature", Node(4, 1, Cat({Le(3, 4), Le(1, 8), Le(2, 8), Bytes(16, 0), {0, 0}})),
       "HD(3,0,0,0x1,0x2)"},
      {"CDROM, display only", Node(4, 2, Cat({Le(1, 4), Le(16, 8), Le(32, 8)})), "CDROM(0x1)"},
      {"CDROM, full", Node(4, 2, Cat({Le(1, 4), Le(16, 8), Le(32, 8)})), "CDROM(0x1,0x10,0x20)",
       false},
      {"file path", Node(4, 4, FileName(u"\\EFI\\Boot\\App.efi")), "\\EFI\\Boot\\App.efi"},
      {"file path, unterminated", Node(4, 4, {'a', 0, 'b', 0}), "ab"},
      {"file path, odd byte", Node(4, 4, {'a', 0, 'b'}), "a"},
      {"Fv", Node(4, 7, GuidBytes(kSomeGuid)), "Fv(01234567-89AB-CDEF-0123-456789ABCDEF)"},
      {"FvFile", Node(4, 6, GuidBytes(kSomeGuid)), "FvFile(01234567-89AB-CDEF-0123-456789ABCDEF)"},
      {"VirtualDisk",
       Node(4, 9,
            Cat({Le(0x60000000, 8), Le(0x600FFFFF, 8), GuidBytes(gEfiVirtualDiskGuid), Le(0, 2)})),
       "VirtualDisk(0x60000000,0x600fffff,0)"},
      {"VirtualCD",
       Node(4, 9, Cat({Le(0x1000, 8), Le(0x1FFF, 8), GuidBytes(gEfiVirtualCdGuid), Le(3, 2)})),
       "VirtualCD(0x1000,0x1fff,3)"},
      {"PersistentVirtualDisk",
       Node(4, 9, Cat({Le(1, 8), Le(2, 8), GuidBytes(gEfiPersistentVirtualDiskGuid), Le(0, 2)})),
       "PersistentVirtualDisk(0x1,0x2,0)"},
      {"PersistentVirtualCD",
       Node(4, 9, Cat({Le(1, 8), Le(2, 8), GuidBytes(gEfiPersistentVirtualCdGuid), Le(0, 2)})),
       "PersistentVirtualCD(0x1,0x2,0)"},
      {"RAM disk of another type",
       Node(4, 9, Cat({Le(1, 8), Le(2, 8), GuidBytes(kSomeGuid), Le(1, 2)})),
       "RamDisk(0x1,0x2,1,01234567-89AB-CDEF-0123-456789ABCDEF)"},
      {"unknown type", Node(0x20, 7, {0xAB}), "Path(32,7,ab)"},
      {"unknown subtype without data", Node(3, 0x30, {}), "Path(3,48)"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Text(Cat({C.Node, End()}), C.DisplayOnly), C.Expected);
  }
}

// A node shorter than the fields its form reads prints generically, from
// its own bytes only.
TEST(DevicePathText, ShortNodesPrintGenerically) {
  struct Case {
    const char *Name;
    Bytes Node;
    const char *Expected;
  };
  // Each node is at least one byte short of what its standard form reads, so only the generic form
  // with the body's own hex is accepted; the RAM disk's 33 zero bytes give 66 digits, and a
  // header-only file path prints nothing.
  const Case Cases[] = {
      {"Pci of 5 bytes", Node(1, 1, {0x2}), "Path(1,1,02)"},
      {"PciRoot of 8 bytes", Node(2, 1, Le(0x0A0341D0, 4)), "Path(2,1,d041030a)"},
      {"SasEx of 16 bytes", Node(3, 0x16, Cat({Le(1, 4), Le(0x2A, 8)})),
       "Path(3,22,010000002a00000000000000)"},
      {"NVMe of 12 bytes", Node(3, 0x17, Le(7, 8)), "Path(3,23,0700000000000000)"},
      {"RAM disk of 37 bytes", Node(4, 9, Bytes(33, 0)),
       "Path(4,9,000000000000000000000000000000000000000000000000000000000000000000)"},
      {"vendor of 19 bytes", Node(1, 4, Bytes(15, 0x11)),
       "Path(1,4,111111111111111111111111111111)"},
      {"header-only file path", Node(4, 4, {}), ""},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Text(Cat({C.Node, End()})), C.Expected);
  }
}

TEST(DevicePathText, SeparatorsInstancesAndTheWalksEnd) {
  Bytes Pci = Node(1, 1, {0, 1});
  Bytes Root = Node(2, 1, Cat({Le(0x0A0341D0, 4), Le(0, 4)}));
  // A lone end node prints nothing and a null path measures zero; nodes are joined by '/' and an
  // end-of-instance node becomes ','.
  EXPECT_EQ(Text(End()), "");
  EXPECT_EQ(DevicePathToText(nullptr, TRUE, TRUE, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(Text(Cat({Root, Pci, Pci, End()})), "PciRoot(0x0)/Pci(0x1,0x0)/Pci(0x1,0x0)");
  EXPECT_EQ(Text(Cat({Root, Pci, EndInstance(), Root, End()})),
            "PciRoot(0x0)/Pci(0x1,0x0),PciRoot(0x0)");
  // A length under four bytes ends the walk: nothing after it is read.
  for (int Length : {0, 1, 3}) {
    SCOPED_TRACE(Length);
    // Only PciRoot(0x0) remains: neither the bad node nor the Pci after it reaches the text.
    EXPECT_EQ(Text(Cat({Root, Node(1, 1, {}, Length), Pci, End()})), "PciRoot(0x0)");
  }
}

TEST(DevicePathText, BufferIsNeverOverrunAndAlwaysTerminated) {
  Bytes Path = Cat({Node(1, 1, {0x2, 0x1F}), End()}); // "Pci(0x1f,0x2)", 13 characters
  const auto *P = (const EFI_DEVICE_PATH_PROTOCOL *)Path.data();
  // Capacity counts CHAR16 slots including the terminator, and the return value is always the full
  // length, 13, whatever the capacity.
  for (UINTN Capacity : {1u, 5u, 13u, 14u}) {
    SCOPED_TRACE(Capacity);
    // The four slots past Capacity start as 0x7777 and must stay that way, showing nothing is
    // written beyond the stated capacity.
    std::vector<CHAR16> Buffer(Capacity + 4, 0x7777);
    EXPECT_EQ(DevicePathToText(P, TRUE, TRUE, nullptr, Buffer.data(), Capacity), 13u);
    // Kept is the prefix that fits beside the terminator: capacity 1 keeps nothing and writes only
    // the 0, capacity 5 keeps "Pci(", and 14 keeps all 13 characters.
    UINTN Kept = Capacity - 1 < 13 ? Capacity - 1 : 13;
    EXPECT_EQ(Buffer[Kept], 0);
    EXPECT_EQ(std::u16string(Buffer.begin(), Buffer.begin() + Kept),
              std::u16string(u"Pci(0x1f,0x2)").substr(0, Kept));
    for (UINTN I = Capacity; I < Buffer.size(); ++I)
      EXPECT_EQ(Buffer[I], 0x7777);
  }
}

// As an override it prints only 5-byte nodes its own way, from the body byte at offset 4, and
// hands every other node to the standard printer, so a 6-byte Pci still reads Pci(0x1,0x0).
void ShortPrinter(DEVICE_PATH_TEXT *Text, const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN DisplayOnly,
                  BOOLEAN AllowShortcuts) {
  if (DevicePathNodeLength(Node) == 5)
    DevicePathTextPrint(Text, "Mine(%d)", ((const UINT8 *)Node)[4]);
  else
    DevicePathNodeToStandardText(Text, Node, DisplayOnly, AllowShortcuts);
}

TEST(DevicePathText, OverridesReplaceOnlyTheNodesTheyName) {
  // The all-zero entry ends the table; only type 1 subtype 1 is overridden, so the USB node (3,5)
  // keeps its standard form.
  const DEVICE_PATH_NODE_OVERRIDE Overrides[] = {{1, 1, ShortPrinter}, {0, 0, nullptr}};
  EXPECT_EQ(
      Text(Cat({Node(1, 1, {7}), Node(1, 1, {0, 1}), Node(3, 5, {1, 2}), End()}), true, Overrides),
      "Mine(7)/Pci(0x1,0x0)/USB(0x1,0x2)");
}

} // namespace
