// Tests of the network driver as the core runs it: the module entry on an
// image handle of its own, ConnectController and DisconnectController
// through the real core, the PCI bus stand-in with the board's simulated
// controller (and, where a test asks, a second one), and the UNDI entry
// called as a network stack calls it. Virtual time, a 3 GHz TSC; each test
// runs in a process of its own.
//
//   class MyTest : public nictest::NicDriverTest {};
//   TEST_F(MyTest, Something) {
//     ASSERT_EQ(Connect(), EFI_SUCCESS);             // Supported and Start
//     PXE_CDB Cdb = Run(PXE_OPCODE_GET_STATE);
//     EXPECT_EQ(Cdb.StatFlags, PXE_STATFLAGS_COMMAND_COMPLETE);
//     BringUp();                                    // START and INITIALIZE
//   }
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/tests/CoreTestFixture.h"
#include "drivers/net/NicDriver.h"
#include "drivers/net/NicHw.h"
#include "drivers/net/NicUndi.h"
#include "emu/devices/NetController.h"
#include "emu/standins/PciBus.h"

namespace nictest {

inline constexpr uint64_t kDriverTscHz = 3'000'000'000ULL;

class NicDriverTest : public coretest::CoreTest {
protected:
  // The core, the metronome, variable and PCI bus stand-ins; the board's
  // controller as Config says (and a second one at 00:04.0 when a test set
  // SecondController), the driver's image handle. The entry has not run.
  void SetUp() override;
  void TearDown() override;

  // Runs the module entry on the image handle through the image's entry
  // stub.
  EFI_STATUS RunEntry();
  // SetUp then the entry, for tests of what comes after it.
  void Load();
  // ConnectController / DisconnectController of one controller (0: the
  // board's, 1: the second).
  EFI_STATUS Connect(int Which = 0);
  EFI_STATUS Disconnect(int Which = 0);

  // The interface a controller's child carries, through its NII-pointer.
  NicDevice *DeviceOf(int Which = 0);
  EFI_HANDLE ControllerHandle(int Which = 0);

  // One UNDI command through the descriptor's entry point, as a network
  // stack makes it: a fresh block each time.
  PXE_CDB Run(UINT16 OpCode, UINT16 OpFlags = 0, const void *Cpb = nullptr, UINT16 CpbSize = 0,
              void *Db = nullptr, UINT16 DbSize = 0, UINT16 IfNum = 0);
  // START (3.1 block, no callbacks) and INITIALIZE with cable detect,
  // expecting both to succeed.
  void BringUp(UINT16 IfNum = 0);

  // Lets virtual time pass, as a stall does.
  void LetTimePass(uint64_t Ps);

  emu::NetControllerConfig Config; // the board's controller, set before SetUp
  bool SecondController = false;
  emu::NetControllerConfig SecondConfig;

  emu::NetController *Nic = nullptr;
  std::unique_ptr<emu::NetController> Nic2;
  EFI_HANDLE ImageHandle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL LoadedImage = {};
  // Faults a test expects the controllers to record; left empty, TearDown
  // insists there are none.
  bool FaultsExpected = false;
};

// The driver loaded and the board's controller started: one interface,
// interface number 0, stopped.
class NicInterfaceTest : public NicDriverTest {
protected:
  void SetUp() override;

  NicDevice *Device = nullptr;
  NicAdapter *Adapter = nullptr;
};

// The PCI I/O record of a controller.
emu::standins::PciIoDevice *PciRecord(const emu::NetController &Nic);

// The controller's writes, from index From on (an index into Writes()).
std::vector<emu::NicRegisterWrite> WritesSince(const emu::NetController &Nic, size_t From);

// Bytes sum of the descriptor; 0 when it is whole.
UINT8 PxeByteSum(const PXE_SW_UNDI *Pxe);

} // namespace nictest
