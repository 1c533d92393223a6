// The configuration window's addressing: each of bus, device, function and
// register lands in its own field, and a value wider than its field is
// cut to it instead of reaching a neighbouring function.
#include <gtest/gtest.h>

#include <cstdint>

#include "hw/Pci.h"

namespace {

struct EcamCase {
  const char *What;
  uint32_t Bus, Device, Function, Register;
  uint32_t Address;
};

// What, then bus, device, function and register, then the address.
const EcamCase kCases[] = {
    {"the window's first byte", 0, 0, 0, 0, 0xE0000000},
    {"the LPC bridge's device id", 0, 0x1F, 0, PCI_DEVICE_ID, 0xE00F8002},
    {"the graphics device", 0, 2, 0, 0, 0xE0010000},
    {"the SPI function's BIOS control", 0, 0x1F, 5, 0xDC, 0xE00FD0DC},
    {"a register of the extended space", 0, 0x1C, 0, 0x100, 0xE00E0100},
    {"a bridge's secondary bus", 0x10, 0, 0, PCI_SECONDARY_BUS, 0xE1000019},
    {"the window's last byte", 0xFF, 0x1F, 7, 0xFFF, 0xEFFFFFFF},
    {"a bus past 255", 0x1FF, 1, 0, 0, 0xEFF08000},
    {"a device past 31", 1, 0x21, 0, 0, 0xE0108000},
    {"a function past 7", 0, 0, 9, 4, 0xE0001004},
    {"a register past 4 KiB", 0, 0, 0, 0x1010, 0xE0000010},
};

TEST(PciEcamTest, EachPartLandsInItsFieldAndIsCutToIt) {
  for (const EcamCase &C : kCases) {
    EXPECT_EQ(PciEcamAddress(C.Bus, C.Device, C.Function, C.Register), C.Address) << C.What;
    EXPECT_EQ(PciEcamOffset(C.Bus, C.Device, C.Function, C.Register), C.Address - PCI_EXPRESS_BASE)
        << C.What;
  }
}

TEST(PciEcamTest, EveryAddressLiesInTheWindow) {
  for (const EcamCase &C : kCases) {
    uint32_t Address = PciEcamAddress(C.Bus, C.Device, C.Function, C.Register);
    EXPECT_GE(Address, PCI_EXPRESS_BASE) << C.What;
    EXPECT_LT(Address - PCI_EXPRESS_BASE, PCI_EXPRESS_SIZE) << C.What;
  }
}

} // namespace
