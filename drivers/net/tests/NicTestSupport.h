// Network-driver tests run the hardware layer natively against the real
// core (boot services, Stall on the metronome stand-in), the PCI bus
// stand-in and the simulated controller of the default board, on the
// virtual clock with a 3 GHz TSC. Each test runs in a process of its own.
//
//   class MyTest : public nictest::NicTest {};
//   TEST_F(MyTest, Something) {
//     PowerCycle(Config);                  // the controller as the case wants it
//     EXPECT_EQ(HwResetAndStartFirmware(&Adapter), EFI_SUCCESS);
//     EXPECT_TRUE(Nic->Faults().empty());
//   }
#pragma once
#include <gtest/gtest.h>

#include "core/tests/CoreTestFixture.h"
#include "drivers/net/NicHw.h"
#include "emu/devices/NetController.h"

namespace nictest {

inline constexpr uint64_t kTscHz = 3'000'000'000ULL;

class NicTest : public coretest::CoreTest {
protected:
  // The core with its services, the metronome and the PCI bus stand-ins,
  // the controller's PCI I/O with memory decode and bus mastering on, and
  // an adapter and hardware context wired as Start leaves them.
  void SetUp() override;
  void TearDown() override;

  // A fresh controller, as configured; the adapter's records start afresh.
  void PowerCycle(const emu::NetControllerConfig &Config);
  // A controller whose firmware runs (from flash through its boot loader)
  // with its mailbox shown; the context knows the firmware version.
  void RunningController(emu::NetControllerConfig Config = {});
  // Lets virtual time pass, as a stall does.
  void LetTimePass(uint64_t Ps);
  uint64_t NowPs() const;

  emu::NetController *Nic = nullptr;
  EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
  NicAdapter Adapter = {};
  NicHwContext Hw = {};
};

// The controller's writes to one register, in order.
std::vector<uint32_t> WritesTo(const emu::NetController &Nic, uint32_t Offset);

} // namespace nictest
