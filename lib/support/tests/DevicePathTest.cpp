// Device-path size and validity: the checks every walker relies on.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lib/support/DevicePath.h"

namespace {

// Appends a node of Length bytes (the length field says Length; the body
// is filled with Fill).
void Node(std::vector<uint8_t> &Path, uint8_t Type, uint8_t SubType, uint16_t Length,
          uint8_t Fill = 0xAB) {
  Path.push_back(Type);
  Path.push_back(SubType);
  Path.push_back((uint8_t)Length);
  Path.push_back((uint8_t)(Length >> 8));
  for (int I = 4; I < Length; ++I)
    Path.push_back(Fill);
}

void Pci(std::vector<uint8_t> &Path) {
  Node(Path, HARDWARE_DEVICE_PATH, HW_PCI_DP, 6);
}
void End(std::vector<uint8_t> &Path, uint16_t Length = 4) {
  Node(Path, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, Length);
}
void EndInstance(std::vector<uint8_t> &Path) {
  Node(Path, END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4);
}

const EFI_DEVICE_PATH_PROTOCOL *P(const std::vector<uint8_t> &Bytes) {
  return (const EFI_DEVICE_PATH_PROTOCOL *)Bytes.data();
}

TEST(DevicePath, SizeAndValidityRefuseMalformedPaths) {
  struct Case {
    const char *Name;
    std::vector<uint8_t> Bytes;
    UINTN Size;          // GetDevicePathSize; 0: refused
    UINTN FirstInstance; // bytes before the first end node; ~0: refused
  };
  std::vector<Case> Cases;
  {
    Case C{"end only", {}, 4, 0};
    End(C.Bytes);
    Cases.push_back(C);
  }
  {
    Case C{"two nodes", {}, 16, 12};
    Pci(C.Bytes);
    Pci(C.Bytes);
    End(C.Bytes);
    Cases.push_back(C);
  }
  {
    Case C{"two instances", {}, 20, 6};
    Pci(C.Bytes);
    EndInstance(C.Bytes);
    Pci(C.Bytes);
    End(C.Bytes);
    Cases.push_back(C);
  }
  {
    // A zero length would step in place for ever.
    Case C{"zero-length node", {}, 0, ~(UINTN)0};
    Pci(C.Bytes);
    Node(C.Bytes, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 0);
    End(C.Bytes);
    Cases.push_back(C);
  }
  {
    Case C{"node shorter than its header", {}, 0, ~(UINTN)0};
    Node(C.Bytes, HARDWARE_DEVICE_PATH, HW_PCI_DP, 3);
    C.Bytes.push_back(0);
    End(C.Bytes);
    Cases.push_back(C);
  }
  {
    // The end node claims bytes that are not part of the path.
    Case C{"long end node", {}, 0, 6};
    Pci(C.Bytes);
    End(C.Bytes, 12);
    Cases.push_back(C);
  }
  {
    // The bad node lies after the first instance: the first instance is
    // usable, the whole path is not.
    Case C{"malformed second instance", {}, 0, 6};
    Pci(C.Bytes);
    EndInstance(C.Bytes);
    Node(C.Bytes, HARDWARE_DEVICE_PATH, HW_PCI_DP, 0);
    End(C.Bytes);
    Cases.push_back(C);
  }
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(GetDevicePathSize(P(C.Bytes)), C.Size);
    EXPECT_EQ(IsDevicePathValid(P(C.Bytes), 0), C.Size != 0);
    UINTN First = 0;
    BOOLEAN Ok = GetDevicePathFirstInstanceSize(P(C.Bytes), &First);
    EXPECT_EQ(Ok != FALSE, C.FirstInstance != ~(UINTN)0);
    if (Ok)
      EXPECT_EQ(First, C.FirstInstance);
  }

  EXPECT_EQ(GetDevicePathSize(nullptr), 0u);
  EXPECT_FALSE(IsDevicePathValid(nullptr, 0));
  UINTN First;
  EXPECT_FALSE(GetDevicePathFirstInstanceSize(nullptr, &First));
}

TEST(DevicePath, MaxSizeBoundsTheWalk) {
  std::vector<uint8_t> Path;
  Pci(Path);
  Pci(Path);
  End(Path);
  EXPECT_TRUE(IsDevicePathValid(P(Path), 16));
  EXPECT_TRUE(IsDevicePathValid(P(Path), 100));
  // One byte short: the end node would lie past the bound; the walk must
  // not read it.
  EXPECT_FALSE(IsDevicePathValid(P(Path), 15));
  EXPECT_FALSE(IsDevicePathValid(P(Path), 3));
}

TEST(DevicePath, NodeHelpers) {
  std::vector<uint8_t> Path;
  Pci(Path);
  Path.resize(Path.size() + 4);
  SetDevicePathEndNode((EFI_DEVICE_PATH_PROTOCOL *)(Path.data() + 6));
  const EFI_DEVICE_PATH_PROTOCOL *Node = P(Path);
  EXPECT_EQ(DevicePathType(Node), HARDWARE_DEVICE_PATH);
  EXPECT_EQ(DevicePathSubType(Node), HW_PCI_DP);
  EXPECT_EQ(DevicePathNodeLength(Node), 6u);
  EXPECT_FALSE(IsDevicePathEndType(Node));
  const EFI_DEVICE_PATH_PROTOCOL *Next = NextDevicePathNode(Node);
  EXPECT_EQ((const uint8_t *)Next, Path.data() + 6);
  EXPECT_TRUE(IsDevicePathEnd(Next));
  EXPECT_FALSE(IsDevicePathEndInstance(Next));
  EXPECT_EQ(GetDevicePathSize(P(Path)), 10u);
}

} // namespace
