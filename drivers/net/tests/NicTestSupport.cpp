// The network-driver test fixture.
#include "drivers/net/tests/NicTestSupport.h"

#include "core/DxeMain.h"
#include "emu/board/BoardDevices.h"
#include "emu/standins/PciBus.h"
#include "emu/standins/StandIns.h"
#include "lib/support/SystemTable.h"

namespace nictest {

void NicTest::SetUp() {
  StartCore(STARTUP_STEP_ARCH_WATCH);
  // The TSC at 3 GHz from here on, continuing from its current count.
  emu::Clock &Clock = emu::Machine::Current().Time();
  uint64_t Tsc = Clock.Tsc();
  Clock.SetTscHz(kTscHz);
  Clock.SetTsc(Tsc);
  TscTicksPerSecond = kTscHz;

  ASSERT_EQ(emu::standins::InstallMetronomeStandIn(gImageHandle, gST), EFI_SUCCESS);
  ASSERT_EQ(emu::standins::InstallPciBusStandIn(gImageHandle, gST), EFI_SUCCESS);
  Nic = emu::InstalledBoardDevices().Nic.get();
  ASSERT_NE(Nic, nullptr);
  const emu::NetControllerConfig &C = Nic->Config();
  emu::standins::PciIoDevice *D = emu::standins::FindPciDevice(C.Bus, C.Device, C.Function);
  ASSERT_NE(D, nullptr);
  PciIo = &D->Protocol;
  ASSERT_EQ(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationEnable,
                              EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER,
                              nullptr),
            EFI_SUCCESS);
  PowerCycle(C);
}

// Nic is null only if SetUp stopped before finding the controller. The streamed front() is
// evaluated only when the expectation fails, so an empty fault list is never dereferenced.
void NicTest::TearDown() {
  // What a test leaves must be what the hardware allows, unless the test
  // looked at the faults itself and cleared them.
  if (Nic != nullptr)
    EXPECT_TRUE(Nic->Faults().empty()) << Nic->Faults().front();
}

// The device is power cycled first, then both records are zeroed and linked to each other.
// UniqueId is taken from the adapter's own address.
void NicTest::PowerCycle(const emu::NetControllerConfig &Config) {
  Nic->PowerCycle(Config);
  Adapter = {};
  Hw = {};
  Adapter.PciIo = PciIo;
  Adapter.HwContext = &Hw;
  Adapter.UniqueId = (UINT64)&Adapter;
  Hw.Adapter = &Adapter;
}

// Config is taken by value, so forcing BootLoader mode leaves the caller's copy alone. The wait is
// the sum of the three phase times, after which the firmware must be running before its version is
// read into the context.
void NicTest::RunningController(emu::NetControllerConfig Config) {
  Config.Mode = emu::NicBootMode::BootLoader;
  PowerCycle(Config);
  LetTimePass(Config.OutOfResetPs + Config.FirmwareStartPs + Config.MailboxPs);
  ASSERT_TRUE(Nic->FirmwareRunning());
  Hw.FirmwareVersion = NicRead32(&Hw, NIC_REG_FIRMWARE_VERSION);
}

void NicTest::LetTimePass(uint64_t Ps) {
  emu::standins::WaitVirtualTime(Ps);
}

uint64_t NicTest::NowPs() const {
  return emu::Machine::Current().Time().NowPs();
}

// Keeps only the values written to Offset, in the order of the controller's write log; it is empty
// if the register was never written.
std::vector<uint32_t> WritesTo(const emu::NetController &Nic, uint32_t Offset) {
  std::vector<uint32_t> Values;
  for (const emu::NicRegisterWrite &W : Nic.Writes()) {
    if (W.Offset == Offset)
      Values.push_back(W.Value);
  }
  return Values;
}

} // namespace nictest
