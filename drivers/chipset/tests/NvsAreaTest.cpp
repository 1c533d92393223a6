// The NVS area after EndOfDxe, byte for byte, over a table of boards: the
// expected image is built here from the test's own (offset, width, value)
// rows, from what each board is, not from the driver's tables.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "drivers/chipset/tests/ChipsetTestSupport.h"
#include "Nhlt.h"
#include "emu/standins/AcpiTables.h"
#include "emu/standins/PciBus.h"
#include "uefi/Guids.h"

namespace {

using chipsettest::ChipsetTest;

struct NvsCase {
  const char *Name;
  uint16_t LpcDeviceId;
  uint8_t LpcRevision;
  uint16_t Series; // what the NVS area must say
  uint32_t PmcNibbles;
  // The three rows' values when every key is in the series' table; empty:
  // one is not, and the six bytes stay 0.
  std::vector<uint8_t> NibbleValues;
  uint32_t CpuSignature;
  uint16_t HostBridgeDeviceId;
  uint8_t ProcessorClass;
  bool SerialIoBar64 = false; // PCI-mode controllers have 64-bit BARs
  uint32_t SpiDescriptorWord = 0x7FFF;
  bool PmcAux = false; // the PMC's second block says 2 for byte 0x26C
};

void PrintTo(const NvsCase &C, std::ostream *Os) {
  *Os << C.Name;
}

class NvsImage {
public:
  NvsImage() : Bytes_(sizeof(CHIPSET_NVS_AREA), 0) {}
  void Put(size_t Offset, size_t Width, uint64_t Value) {
    ASSERT_LE(Offset + Width, Bytes_.size());
    std::memcpy(&Bytes_[Offset], &Value, Width);
  }
  const std::vector<uint8_t> &Bytes() const { return Bytes_; }

private:
  std::vector<uint8_t> Bytes_;
};

// The default board's Serial-IO controllers: I2C0 and UART1 in ACPI mode,
// I2C1 and UART0 on PCI; plus I2C4 on PCI here (an H PCH has none: its
// mode must read 0).
constexpr uint8_t kModes[12] = {2, 1, 0, 0, 1, 0, 0, 0, 0, 1, 2, 0};
constexpr uint8_t kDevice[12] = {0x15, 0x15, 0x15, 0x15, 0x19, 0x19,
                                 0x1E, 0x1E, 0x12, 0x1E, 0x1E, 0x19};
constexpr uint8_t kFunction[12] = {0, 1, 2, 3, 0, 1, 2, 3, 6, 0, 1, 2};
// The default board's device interrupts.
uint8_t InterruptOf(uint8_t Device, uint8_t Function) {
  if (Device == 0x15)
    return Function == 0 ? 16 : Function == 1 ? 17 : 0;
  if (Device == 0x1E)
    return Function == 0 ? 20 : Function == 1 ? 21 : 0;
  return 0;
}
// Root-port functions as the model reports them: the four ports of each
// controller in another order.
constexpr uint32_t kRootPortMaps[6] = {0x0123, 0x3210, 0x1032, 0x2301, 0x0000, 0x7654};

class NvsGoldenTest : public ChipsetTest, public ::testing::WithParamInterface<NvsCase> {};

TEST_P(NvsGoldenTest, EveryByteIsWhatTheBoardSays) {
  const NvsCase &C = GetParam();
  Chipset.Model.LpcDeviceId = C.LpcDeviceId;
  Chipset.Model.LpcRevision = C.LpcRevision;
  Chipset.Model.PmcNibbles = C.PmcNibbles;
  Chipset.Model.CpuSignature = C.CpuSignature;
  Chipset.Model.HostBridgeDeviceId = C.HostBridgeDeviceId;
  Chipset.Model.SpiDescriptorWord = C.SpiDescriptorWord;
  if (C.PmcAux) {
    Chipset.Model.PmcAux = 0x00000001;
    Chipset.Model.PmcAuxE0 = 1u << 24;
  }
  for (int I = 0; I < 6; ++I)
    Chipset.Model.RootPortFunctions[I] = kRootPortMaps[I];
  for (int I = 0; I < 12; ++I) {
    Chipset.Model.SerialIoBar64[I] = C.SerialIoBar64;
    emu::PutChipsetConfig(*Chipset.Hobs.Config, CHIPSET_CONFIG_SERIAL_IO_MODES + I, 1, kModes[I]);
  }
  StartBoard();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  // As on a boot: enumeration complete (the lock-down places the SPI
  // BAR), then EndOfDxe.
  CompletePciEnumeration();
  Signal(gEfiEndOfDxeEventGroupGuid);
  ASSERT_NE(Nvs(), nullptr);

  NvsImage E;
  E.Put(0x000, 2, C.Series);
  E.Put(0x002, 2, 3);
  E.Put(0x004, 2, C.LpcRevision);
  size_t RootPorts = C.Series == 2 ? 16 : 24;
  for (size_t N = 0; N < RootPorts; ++N) {
    uint32_t Device = N < 8 ? 0x1C : N < 16 ? 0x1D : 0x1B;
    uint32_t Function = (kRootPortMaps[N / 4] >> (4 * (N % 4))) & 7;
    E.Put(0x006 + 4 * N, 4, Device << 16 | Function);
    E.Put(0x088 + 2 * N, 2, 0x100 + N); // the default board's records
    E.Put(0x0B8 + 2 * N, 2, 0x200 + N);
    E.Put(0x272 + N, 1, N + 1);
  }
  // The NHLT the driver installed (the default board's selection 0xF:
  // 4240 bytes), the feature mask, and the link options of configuration
  // byte 0x56C = 0x05 (the first link's bit set).
  const emu::standins::AcpiTableRecord *Nhlt = emu::standins::FindAcpiTable(NHLT_SIGNATURE);
  ASSERT_NE(Nhlt, nullptr);
  E.Put(0x066, 8, Nhlt->Address);
  E.Put(0x06E, 4, 4240);
  E.Put(0x072, 4, 0x00000F0F);
  E.Put(0x076, 4, 0x02020200);
  // Early LP steppings get their buffer (its own test checks the memory).
  bool EarlyStepping = C.Series == 2 && C.LpcRevision <= 0x0F;
  EXPECT_EQ(Nvs()->EarlySteppingBuffer != 0, EarlyStepping);
  E.Put(0x07A, 4, Nvs()->EarlySteppingBuffer);
  E.Put(0x07E, 4, 0xFD000000);
  for (size_t K = 0; K < C.NibbleValues.size(); ++K)
    E.Put(0x082 + K, 1, C.NibbleValues[K]);
  E.Put(0x0EC, 4, 0xFED00000);
  E.Put(0x0F0, 1, 1);
  for (size_t I = 0; I < 12; ++I) {
    bool NoSuchController = C.Series == 1 && (I == 4 || I == 5);
    E.Put(0x0F1 + I, 1, NoSuchController ? 0 : kModes[I]);
    E.Put(0x0FD + I, 1, InterruptOf(kDevice[I], kFunction[I]));
    uint64_t Bar0, Bar1;
    if (kModes[I] == 1) {
      // Where the PCI bus placed it; only its low half goes in.
      auto *D = emu::standins::FindPciDevice(0, kDevice[I], kFunction[I]);
      ASSERT_NE(D, nullptr);
      Bar0 = (uint32_t)D->Bars[0].Base;
      Bar1 = 0xE0000000 + (kDevice[I] << 15) + (kFunction[I] << 12);
    } else {
      Bar0 = 0xFE020000 + 0x2000 * I;
      Bar1 = Bar0 + 0x1000;
    }
    E.Put(0x109 + 8 * I, 8, Bar0);
    E.Put(0x169 + 8 * I, 8, Bar1);
  }
  E.Put(0x1C9, 1, 1); // configuration byte 0x1D
  E.Put(0x1CA, 1, 1); // ChipsetAcpiConfigBlock option bit 0
  E.Put(0x24F, 1, 1); // eMMC configuration 0x55C = 0x0D: bit 2,
  E.Put(0x250, 1, 1); // driver strength selection 0,
  E.Put(0x28D, 1, 1); // bits 0-1
  E.Put(0x251, 1, C.ProcessorClass);
  E.Put(0x25E, 2, 0x1800);
  E.Put(0x260, 4, 0xFE000000);
  E.Put(0x264, 1, 1);
  E.Put(0x265, 4, 0xC0DE); // the dword the aux policy points to
  E.Put(0x269, 1, 1);      // configuration byte 0x568 = 5: bits 0 and 2
  E.Put(0x26B, 1, 1);
  E.Put(0x26C, 1, C.PmcAux ? 2 : 1);
  E.Put(0x26E, 4, 0xFE600000);
  E.Put(0x28A, 1, C.SpiDescriptorWord != 0x7FFF ? 1 : 0);
  E.Put(0x28B, 1, 0x5A); // the SATA controller's byte 0x96

  std::vector<uint8_t> Actual((const uint8_t *)Nvs(), (const uint8_t *)Nvs() + 0x28F);
  for (size_t I = 0; I < Actual.size(); ++I)
    EXPECT_EQ(Actual[I], E.Bytes()[I]) << "at offset 0x" << std::hex << I;
  EXPECT_TRUE(Pch().Faults().empty()) << Pch().Faults().front();
}

INSTANTIATE_TEST_SUITE_P(
    Boards, NvsGoldenTest,
    ::testing::Values(
        // Keys 0, 1, 2 in the table of every other series; Coffee Lake
        // desktop with a class-1 system agent.
        NvsCase{"HDesktop", 0xA305, 0x10, 1, 0x210, {0x00, 0x01, 0x02}, 0x906EC, 0x3EC2, 1},
        // Keys 1, 13, 0 in the LP table; a class-0 mobile part.
        NvsCase{"LpMobile", 0x9D84, 0x0C, 2, 0x0D1, {0x01, 0x02, 0x00}, 0x806EA, 0x3E34, 0},
        // An unknown PCH: 24 root ports; key 6 is in neither table.
        NvsCase{"UnknownPch", 0x1234, 0x01, 0xFF, 0x610, {}, 0x906EA, 0x3E10, 3},
        // Key 8 is not in the LP table; another processor family.
        NvsCase{"LpKeyEightMissing", 0x9D80, 0x30, 2, 0x008, {}, 0x506E3, 0x1904, 4},
        // 64-bit BARs, a described SPI region, the PMC's second block, and
        // a desktop system agent of no listed class.
        NvsCase{"Bars64SpiRegionPmcBlock",
                0xA30E,
                0x10,
                1,
                0x321,
                {0x01, 0x02, 0x03},
                0x906E9,
                0x3E99,
                4,
                true,
                0x1234,
                true}),
    [](const ::testing::TestParamInfo<NvsCase> &I) { return std::string(I.param.Name); });

// The device-interrupt count says more than the 66 entries that fit before
// the Serial-IO modes: the entries behind them are not read, not even one
// that the debug-UART dword happens to spell (I2C0's device and function).
TEST_F(ChipsetTest, TheDeviceInterruptCountIsCutToTheTablesRoom) {
  std::vector<uint8_t> &Config = *Chipset.Hobs.Config;
  emu::PutChipsetConfig(Config, CHIPSET_CONFIG_DEVICE_INTERRUPT_COUNT, 1, 0xFF);
  for (uint32_t E = 0; E < 66; ++E)
    emu::PutChipsetConfig(Config, CHIPSET_CONFIG_DEVICE_INTERRUPTS + 4 * E, 4, 0x99000003);
  emu::PutChipsetConfig(Config, CHIPSET_CONFIG_DEBUG_UART, 4, 0x77000015); // entry 69
  StartBoard();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  Signal(gEfiEndOfDxeEventGroupGuid);
  ASSERT_NE(Nvs(), nullptr);
  for (int I = 0; I < 12; ++I)
    EXPECT_EQ(Nvs()->SerialIoInterrupt[I], 0) << I;
}

} // namespace
