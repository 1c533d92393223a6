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

const EcamCase kCases[] = {
    {.What = "the window's first byte",
     .Bus = 0,
     .Device = 0,
     .Function = 0,
     .Register = 0,
     .Address = 0xE0000000},
    {.What = "the LPC bridge's device id",
     .Bus = 0,
     .Device = 0x1F,
     .Function = 0,
     .Register = PCI_DEVICE_ID,
     .Address = 0xE00F8002},
    {.What = "the graphics device",
     .Bus = 0,
     .Device = 2,
     .Function = 0,
     .Register = 0,
     .Address = 0xE0010000},
    {.What = "a function's extended space",
     .Bus = 0,
     .Device = 0x1F,
     .Function = 5,
     .Register = 0xDC,
     .Address = 0xE00FD0DC},
    {.What = "a bridge's secondary bus",
     .Bus = 0x10,
     .Device = 0,
     .Function = 0,
     .Register = PCI_SECONDARY_BUS,
     .Address = 0xE1000019},
    {.What = "the window's last byte",
     .Bus = 0xFF,
     .Device = 0x1F,
     .Function = 7,
     .Register = 0xFFF,
     .Address = 0xEFFFFFFF},
    {.What = "a bus past 255",
     .Bus = 0x1FF,
     .Device = 1,
     .Function = 0,
     .Register = 0,
     .Address = 0xEFF08000},
    {.What = "a device past 31",
     .Bus = 1,
     .Device = 0x21,
     .Function = 0,
     .Register = 0,
     .Address = 0xE0108000},
    {.What = "a function past 7",
     .Bus = 0,
     .Device = 0,
     .Function = 9,
     .Register = 4,
     .Address = 0xE0001004},
    {.What = "a register past 4 KiB",
     .Bus = 0,
     .Device = 0,
     .Function = 0,
     .Register = 0x1010,
     .Address = 0xE0000010},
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
