// The Serial-IO power-down and the boot callbacks: every controller's
// power state, decoding and BAR after ExitBootServices over the debug-UART
// settings, a legacy boot after it, the addresses the driver resolves, and
// the boot-clear port at ReadyToBoot.
#include <ostream>
#include <string>
#include <vector>

#include "drivers/chipset/tests/ChipsetTestSupport.h"
#include "emu/board/BoardDevices.h"
#include "emu/standins/PciBus.h"
#include "hw/PchRegisters.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace {

using chipsettest::ChipsetTest;

// The board: the UARTs on PCI but UART2 hidden, I2C0 and I2C4 disabled but
// still answering, I2C1 disabled and silent, I2C3 and SPI2 on PCI, SPI0
// hidden; 64-bit BARs for I2C3 and UART1.
constexpr uint8_t kModes[12] = {0, 0, 0, 1, 0, 0, 2, 0, 1, 1, 1, 2};
constexpr bool kAnswersDisabled[12] = {true, false, false, false, true};
constexpr bool kBar64[12] = {false, false, false, true,  false, false,
                             false, false, false, false, true,  false};

struct DebugUartCase {
  const char *Name;
  uint32_t DebugUart; // configuration dword 0x134
  int Untouched;      // the index left alone entirely, or -1
  int KeepsBar;       // a PCI-mode UART that keeps its BAR, or -1
};

void PrintTo(const DebugUartCase &C, std::ostream *Os) {
  *Os << C.Name;
}

class SerialIoPowerDownTest : public ChipsetTest,
                              public ::testing::WithParamInterface<DebugUartCase> {
protected:
  void SetUp() override {
    for (int I = 0; I < 12; ++I) {
      emu::PutChipsetConfig(*Chipset.Hobs.Config, CHIPSET_CONFIG_SERIAL_IO_MODES + I, 1, kModes[I]);
      Chipset.Model.SerialIoAnswersDisabled[I] = kAnswersDisabled[I];
      Chipset.Model.SerialIoBar64[I] = kBar64[I];
    }
    emu::PutChipsetConfig(*Chipset.Hobs.Config, CHIPSET_CONFIG_DEBUG_UART, 4, GetParam().DebugUart);
    StartBoard();
    // The PCI-mode controllers as their drivers leave them: decoding and
    // mastering; one 64-bit BAR moved above 4 GiB.
    for (int I = 0; I < 12; ++I) {
      if (kModes[I] == 1)
        Pch().SerialIo(I).ConfigWrite(PCI_COMMAND, 2, PCI_COMMAND_MEMORY | PCI_COMMAND_BUS_MASTER);
    }
    Pch().SerialIo(3).ConfigWrite(PCI_BAR0_HIGH, 4, 0x2);
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
    CompletePciEnumeration();
    for (int I = 0; I < 12; ++I)
      Before[I] = Pch().SerialIo(I).BarAddress(0);
  }

  // Every controller as the power-down must leave it.
  void ExpectPoweredDown() {
    const DebugUartCase &C = GetParam();
    for (int I = 0; I < 12; ++I) {
      SCOPED_TRACE("Serial-IO " + std::to_string(I));
      emu::SerialIoFunction &F = Pch().SerialIo(I);
      bool Answers = kModes[I] != 0 || kAnswersDisabled[I];
      bool AlwaysPoweredDown = I == 0 || I == 4 || I == 9;
      bool Down = I != C.Untouched && (kModes[I] != 0 || (Answers && AlwaysPoweredDown));
      EXPECT_EQ(F.PowerState(), Down ? 3u : 0u);
      if (kModes[I] == 1 && I != C.Untouched) {
        EXPECT_EQ(F.Get(PCI_COMMAND, 2) & 6, 0u);
        EXPECT_EQ(F.BarAddress(0), I == C.KeepsBar ? Before[I] : 0u);
        // Both halves of a 64-bit BAR.
        if (kBar64[I] && I != C.KeepsBar)
          EXPECT_EQ(F.Get(PCI_BAR0_HIGH, 4), 0u);
      } else if (kModes[I] == 1) {
        EXPECT_EQ(F.Get(PCI_COMMAND, 2) & 6, 6u);
        EXPECT_EQ(F.BarAddress(0), Before[I]);
      } else {
        // Hidden controllers keep their decoding and fixed BARs.
        EXPECT_EQ(F.BarAddress(0), Before[I]);
      }
    }
    EXPECT_TRUE(Pch().Faults().empty()) << Pch().Faults().front();
  }

  uint64_t Before[12] = {};
};

TEST_P(SerialIoPowerDownTest, ExitBootServicesPutsTheControllersIntoD3) {
  ASSERT_EQ(gBS->ExitBootServices(gImageHandle, coretest::ReadMemoryMap().MapKey), EFI_SUCCESS);
  ExpectPoweredDown();
  // A legacy boot after it finds the same state and makes it again.
  ChipsetOnLegacyBoot(nullptr, nullptr);
  ExpectPoweredDown();
}

TEST_P(SerialIoPowerDownTest, ALegacyBootPutsThemIntoD3Once) {
  emu::Machine &M = emu::Machine::Current();
  Signal(gEfiEventLegacyBootGuid);
  ExpectPoweredDown();
  // The event is closed: a second signal writes nothing.
  M.SetWriteLogging(true);
  Signal(gEfiEventLegacyBootGuid);
  EXPECT_TRUE(M.WriteLog().empty());
}

// The S3 records say what the power-down does: replayed, they give the
// same power states and decoding.
TEST_P(SerialIoPowerDownTest, TheRecordsNameEveryControllerThePowerDownTouches) {
  const DebugUartCase &C = GetParam();
  std::vector<uint64_t> Addresses;
  for (const S3_BOOT_SCRIPT_RECORD &Rec : Records())
    Addresses.push_back(Rec.Address);
  for (int I = 0; I < 12; ++I) {
    SCOPED_TRACE("Serial-IO " + std::to_string(I));
    const SERIAL_IO_DEVICE &L = SerialIoDeviceTable[I];
    uint64_t Config =
        kModes[I] == 2 ? SerialIoFixedBar1(I) : PciEcamAddress(0, L.Device, L.Function, 0);
    bool Answers = kModes[I] != 0 || kAnswersDisabled[I];
    bool Recorded =
        I != C.Untouched && (kModes[I] != 0 || (Answers && (I == 0 || I == 4 || I == 9)));
    auto Count = [&](uint64_t A) { return std::count(Addresses.begin(), Addresses.end(), A); };
    EXPECT_EQ(Count(Config + SERIAL_IO_PMCSR), Recorded ? 1 : 0);
    EXPECT_EQ(Count(Config + PCI_COMMAND), Recorded && kModes[I] == 1 ? 1 : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(DebugUarts, SerialIoPowerDownTest,
                         ::testing::Values(
                             // UART1 is the debug port: left alone entirely.
                             DebugUartCase{"DebugUart1", 0b101, 10, -1},
                             // Bit 2 clear: no debug port, but UART1 keeps its BAR.
                             DebugUartCase{"NumberWithoutEnable", 0b001, -1, 10},
                             // Neither: UART0 (number 0) keeps its BAR.
                             DebugUartCase{"None", 0, -1, 9}),
                         [](const ::testing::TestParamInfo<DebugUartCase> &I) {
                           return std::string(I.param.Name);
                         });

// ---- Addresses -------------------------------------------------------------------------------

TEST_F(ChipsetTest, AControllerIsReachedWhereItAnswers) {
  for (int I = 0; I < 12; ++I)
    emu::PutChipsetConfig(*Chipset.Hobs.Config, CHIPSET_CONFIG_SERIAL_IO_MODES + I, 1,
                          I == 3   ? 1
                          : I == 6 ? 2
                                   : 0);
  Chipset.Model.SerialIoBar64[3] = true;
  StartBoard();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  emu::SerialIoFunction &I2c3 = Pch().SerialIo(3);
  I2c3.ConfigWrite(PCI_BAR0, 4, 0x81234000 | PCI_BAR_MEMORY_64);
  I2c3.ConfigWrite(PCI_BAR0_HIGH, 4, 0x3);
  EXPECT_EQ(GetSerialIoDeviceAddress(3, SERIAL_IO_ADDRESS_BAR0), 0x381234000u);
  EXPECT_EQ(GetSerialIoDeviceAddress(3, SERIAL_IO_ADDRESS_CONFIG), 0xE00AB000u);
  // Hidden, or absent: the fixed BARs.
  EXPECT_EQ(GetSerialIoDeviceAddress(6, SERIAL_IO_ADDRESS_BAR0), 0xFE02C000u);
  EXPECT_EQ(GetSerialIoDeviceAddress(6, SERIAL_IO_ADDRESS_CONFIG), 0xFE02D000u);
  EXPECT_EQ(GetSerialIoDeviceAddress(11, SERIAL_IO_ADDRESS_CONFIG), 0xFE037000u);
  EXPECT_EQ(GetSerialIoDeviceAddress(12, SERIAL_IO_ADDRESS_BAR0), 0u);
  // The hidden controller's configuration space is where the fixed BAR1
  // says: its vendor id reads there, not on PCI.
  EXPECT_EQ(emu::Machine::Current().Mmio().Read(0xFE02D000, 2), PCI_VENDOR_INTEL);
  EXPECT_EQ(emu::Machine::Current().Mmio().Read(PciEcamAddress(0, 0x1E, 2, 0), 2), 0xFFFFu);
}

// ---- ReadyToBoot -----------------------------------------------------------------------------

std::vector<emu::BusWrite> PortWrites(uint64_t Port) {
  std::vector<emu::BusWrite> Out;
  for (const emu::BusWrite &W : emu::Machine::Current().WriteLog())
    if (W.What == emu::BusWrite::Port && W.Address == Port)
      Out.push_back(W);
  return Out;
}

TEST_F(ChipsetTest, ReadyToBootClearsTheBootPortOnce) {
  StartBoard();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  CompletePciEnumeration();
  emu::Machine::Current().SetWriteLogging(true);
  Signal(gEfiEventReadyToBootGuid);
  Signal(gEfiEventReadyToBootGuid);
  std::vector<emu::BusWrite> Writes = PortWrites(0xB2);
  ASSERT_EQ(Writes.size(), 1u);
  EXPECT_EQ(Writes[0].Width, 4);
  EXPECT_EQ(Writes[0].Value, 0u);
}

TEST_F(ChipsetTest, ReadyToBootWithoutAPortWritesNothing) {
  Chipset.StandIns.BootClearPort.reset();
  StartBoard();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  CompletePciEnumeration();
  emu::Machine::Current().SetWriteLogging(true);
  Signal(gEfiEventReadyToBootGuid);
  EXPECT_TRUE(emu::Machine::Current().WriteLog().empty());
}

} // namespace
