// The lock-down at PCI-enumeration-complete: the registers it leaves and
// the whole S3 record list over the lock-down options and both PCH series,
// the replay of that script onto a chipset back at power-on, the SATA port
// list, a flash cycle that never ends, and when the callback does its work.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "drivers/chipset/tests/ChipsetTestSupport.h"
#include "emu/devices/S3Resume.h"
#include "emu/board/BoardDevices.h"
#include "emu/standins/PlatformDataStandIn.h"
#include "hw/PchRegisters.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace {

using chipsettest::ChipsetTest;

// A record as the test expects it.
struct R {
  uint8_t OpCode, Width;
  uint64_t Address, Data, Mask = 0, Delay = 0, Loops = 0;
};

std::string Text(const R &X) {
  char B[160];
  snprintf(B, sizeof B, "op %#x w%u at %#llx data %#llx mask %#llx delay %llu loops %llu", X.OpCode,
           X.Width, (unsigned long long)X.Address, (unsigned long long)X.Data,
           (unsigned long long)X.Mask, (unsigned long long)X.Delay, (unsigned long long)X.Loops);
  return B;
}

std::vector<std::string> Texts(const std::vector<S3_BOOT_SCRIPT_RECORD> &Records) {
  std::vector<std::string> Out;
  for (const S3_BOOT_SCRIPT_RECORD &X : Records)
    Out.push_back(Text({X.OpCode, X.Width, X.Address, X.Data, X.Mask, X.Delay, X.LoopTimes}));
  return Out;
}

constexpr uint8_t IoW = 0x00, IoRw = 0x01, MemW = 0x02, MemRw = 0x03, Poll = 0x0E;
constexpr uint64_t kAll = 0xFFFFFFFF;
constexpr uint64_t kLpcDc = 0xE00F80DC, kSpiDc = 0xE00FD0DC;

uint64_t Ecam(uint32_t Device, uint32_t Function, uint32_t Offset) {
  return 0xE0000000ULL + Device * 0x8000 + Function * 0x1000 + Offset;
}

struct LockCase {
  const char *Name;
  uint32_t Options; // configuration dword 0x564
  bool Lp;
};

void PrintTo(const LockCase &C, std::ostream *Os) {
  *Os << C.Name;
}

// The records the default board's lock-down makes, from the options and
// the series alone, with SMIs enabled before it runs.
std::vector<R> ExpectedRecords(const LockCase &C, uint64_t CommandOf1, uint64_t CommandOf9) {
  std::vector<R> E;
  E.push_back({IoW, 2, 0xB2, 0}); // the board's boot-clear port
  if (C.Options & 1) {
    E.push_back({IoRw, 2, 0x1830, 1, kAll});
    E.push_back({MemW, 0, 0xFE001024, 0x10});
  }
  E.push_back({MemW, 2, 0xFE001E20, 0x80000000});
  if (C.Lp)
    E.push_back({MemRw, 2, 0xFD882234, 0x80000000, kAll});
  else
    E.push_back({MemRw, 2, 0xFD8820D8, 0x00800000, kAll});
  E.push_back({Poll, 1, 0xFE010004, 0, 0x20, 10, 600000});
  E.push_back({MemRw, 1, 0xFE010004, 0x1F, 0xFFFF});
  E.push_back({MemW, 2, 0xFE0100C4, 0x40000000});
  E.push_back({MemW, 0, 0xFE001026, 0x04});
  uint64_t Dc = (C.Options & 8) ? 0x22 : 0;
  if (C.Options & 8) {
    E.push_back({MemW, 0, kSpiDc, 0x22});
    E.push_back({MemW, 0, kLpcDc, 0x22});
  }
  if (C.Options & 2) {
    E.push_back({MemW, 0, kLpcDc, Dc | 0x80});
    E.push_back({Poll, 0, kLpcDc, Dc | 0x80, Dc | 0x80, 1, 1});
    E.push_back({MemW, 0, kSpiDc, Dc | 0x80});
    E.push_back({Poll, 0, kSpiDc, Dc | 0x80, Dc | 0x80, 1, 1});
    E.push_back({MemRw, 2, 0xFD88274C, 1, kAll});
  }
  E.push_back({MemRw, 2, 0xFDC33400,
               ((C.Options & 2) ? 0x80000000u : 0) | ((C.Options & 4) ? 0x18u : 0), kAll});
  E.push_back({MemRw, 2, 0xFDC33438, 0, 0xFFFFFFFE});
  E.push_back({MemRw, 2, 0xFDC33428, 0, 0xFFFFFFFE});
  E.push_back({IoRw, 1, 0x408, 0x1000, 0xFFFF}); // TCO base 0x400 + 8
  E.push_back({MemW, 0, 0xFE00104C, 0x01});
  E.push_back({MemW, 2, 0xFE001818, 0x08000000});
  // Ports 0-2 enabled: 0 and 2 by their own bits, 1 through the default list.
  E.push_back({MemW, 2, Ecam(0x17, 0, 0x90), 0xFFF80000});
  E.push_back({MemW, 1, Ecam(0x17, 0, 0x94), 0x7});
  E.push_back({MemW, 2, Ecam(0x17, 0, 0x9C), 0x80000000});
  E.push_back({MemRw, 2, 0xFD891D00, 4, kAll});
  // Serial-IO: I2C0 and UART1 hidden (their fixed BAR1), I2C1 and UART0 on PCI.
  E.push_back({MemW, 2, 0xFE021084, 3});
  E.push_back({MemW, 2, Ecam(0x15, 1, 0x84), 3});
  E.push_back({MemW, 2, Ecam(0x15, 1, 0x04), CommandOf1 & ~6ULL});
  E.push_back({MemW, 2, Ecam(0x1E, 0, 0x84), 3});
  E.push_back({MemW, 2, Ecam(0x1E, 0, 0x04), CommandOf9 & ~6ULL});
  E.push_back({MemW, 2, 0xFE035084, 3});
  return E;
}

class LockDownOptionsTest : public ChipsetTest, public ::testing::WithParamInterface<LockCase> {
protected:
  void Run() {
    const LockCase &C = GetParam();
    emu::PutChipsetConfig(*Chipset.Hobs.Config, CHIPSET_CONFIG_LOCK_DOWN_OPTIONS, 4, C.Options);
    if (C.Lp)
      Chipset.Model.LpcDeviceId = chipsettest::kLpcDeviceIdLp;
    StartBoard();
    emu::Machine::Current().Ports().Write(0x1830, 4, 1); // SMIs enabled
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
    CompletePciEnumeration();
  }
};

TEST_P(LockDownOptionsTest, RegistersAndRecordsFollowTheOptions) {
  const LockCase &C = GetParam();
  Run();
  emu::ChipsetModel &P = Pch();
  uint64_t CommandOf1 = P.SerialIo(1).Get(PCI_COMMAND, 4);
  uint64_t CommandOf9 = P.SerialIo(9).Get(PCI_COMMAND, 4);
  std::vector<std::string> Expected;
  for (const R &X : ExpectedRecords(C, CommandOf1, CommandOf9))
    Expected.push_back(Text(X));
  EXPECT_EQ(Texts(Records()), Expected);

  // The registers as the lock-down leaves them.
  EXPECT_EQ(P.Pwrm(PWRM_1E20), 0x80000000u);
  EXPECT_EQ(P.Pwrm(PWRM_GEN_PMCON_B, 1), (C.Options & 1) ? 0x10u : 0u);
  EXPECT_EQ(P.Pwrm(PWRM_GEN_PMCON_B_2, 1), 0x04u);
  EXPECT_EQ(P.Pwrm(PWRM_104C), 0x1u);
  EXPECT_EQ(P.Pwrm(PWRM_1818), 0x08000000u);
  // 0x1023 bit 0; 0x1021 written with 0x40 and then 0x02.
  EXPECT_EQ(P.Pwrm(PWRM_GEN_PMCON_A, 4), 0x01000200u);
  EXPECT_EQ(P.Sideband(0x88, 0x20D8), C.Lp ? 0u : 0x00800000u);
  EXPECT_EQ(P.Sideband(0x88, 0x2234), C.Lp ? 0x80000000u : 0u);
  EXPECT_EQ(P.Sideband(0x88, 0x274C), (C.Options & 2) ? 1u : 0u);
  EXPECT_EQ(P.Sideband(0x89, 0x1D00), 4u);
  EXPECT_EQ(P.Sideband(0xC3, 0x3400),
            ((C.Options & 2) ? 0x80000000u : 0u) | ((C.Options & 4) ? 0x18u : 0u));
  EXPECT_EQ(P.Sideband(0xC3, 0x3438), 0u);
  EXPECT_EQ(P.Sideband(0xC3, 0x3428), 0u);
  EXPECT_EQ(P.SpiStatus(), 0x1Fu);
  EXPECT_EQ(P.SpiLock(), 0x40000000u);
  EXPECT_EQ(P.Spi().Get(PCI_BAR0, 4), 0xFE010000u);
  EXPECT_EQ(P.Spi().DecodedAt(0), 0xFE010000u);
  uint8_t Dc = ((C.Options & 8) ? 0x22 : 0) | ((C.Options & 2) ? 0x80 : 0);
  EXPECT_EQ(P.Lpc().Get(PCH_BIOS_CONTROL, 1), Dc);
  EXPECT_EQ(P.Spi().Get(PCH_BIOS_CONTROL, 1), Dc);
  EXPECT_EQ(P.Tco1Control(), 0x1000u);
  EXPECT_EQ(P.Sata().Get(SATA_PORT_DISABLE, 4), 0xFFF80000u);
  EXPECT_EQ(P.Sata().Get(SATA_PORT_ENABLE, 2), 0x7u);
  EXPECT_EQ(P.Sata().Get(SATA_LOCK, 4), 0x80000000u);
  // The thermal controller's BAR was placed: its decode is on. The LPC
  // bridge's BIOS control does not ask for bus mastering.
  EXPECT_NE(P.Thermal().Get(PCI_COMMAND, 2) & PCI_COMMAND_MEMORY, 0u);
  EXPECT_EQ(P.Lpc().Get(PCI_COMMAND, 2) & PCI_COMMAND_BUS_MASTER, 0u);
  // The Serial-IO records changed nothing yet.
  for (int I = 0; I < 12; ++I)
    EXPECT_EQ(P.SerialIo(I).PowerState(), 0u) << I;
  EXPECT_TRUE(P.Faults().empty()) << P.Faults().front();
}

// Put back at power-on and replayed, the script brings back what the
// boot left once the Serial-IO controllers were put into D3: every
// register but those the lock-down writes without a record.
TEST_P(LockDownOptionsTest, TheReplayedScriptGivesTheLiveEndState) {
  Run();
  ChipsetOnExitBootServices(nullptr, nullptr);
  emu::ChipsetModel &P = Pch();
  emu::ChipsetRegisterSnapshot Live = P.Snapshot();

  emu::Machine &M = emu::Machine::Current();
  P.PowerOnRegisters();
  M.Ports().Write(0x1830, 4, 0);
  ASSERT_NE(P.Snapshot(), Live);
  void *Table = nullptr;
  ASSERT_EQ(EfiGetSystemConfigurationTable(&gS3BootScriptTableGuid, &Table), EFI_SUCCESS);
  emu::S3Replay Replay =
      emu::ReplayS3BootScript(M, Table, ((const S3_BOOT_SCRIPT_TABLE *)Table)->Capacity);
  ASSERT_TRUE(Replay.Error.empty()) << Replay.Error;
  emu::ChipsetRegisterSnapshot Resumed = P.Snapshot();

  // Written at boot without a record: the thermal decode, the LPC bus
  // master, PWRM 0x1021/0x1023 and the BARs of the PCI-mode controllers
  // that ExitBootServices clears.
  const char *NotRecorded[] = {"pwrm 0x1020", "thermal command", "lpc command", "serial-io 1 bar0",
                               "serial-io 9 bar0"};
  for (const char *Name : NotRecorded) {
    Live.erase(Name);
    Resumed.erase(Name);
  }
  // The SMI enable is recorded only when the SMI lock option asks for it.
  if ((GetParam().Options & 1) == 0) {
    Live.erase("smi enable");
    Resumed.erase("smi enable");
  }
  for (const auto &[Name, Value] : Live)
    EXPECT_EQ(Resumed[Name], Value) << Name;
  EXPECT_EQ(Resumed.size(), Live.size());
  for (const emu::S3ReplayStep &S : Replay.Steps)
    EXPECT_TRUE(S.Matched) << std::hex << S.Address;
  EXPECT_TRUE(P.Faults().empty()) << P.Faults().front();
}

INSTANTIATE_TEST_SUITE_P(
    Options, LockDownOptionsTest,
    ::testing::Values(LockCase{"None_H", 0, false}, LockCase{"None_Lp", 0, true},
                      LockCase{"BiosInterface_H", 2, false}, LockCase{"BiosInterface_Lp", 2, true},
                      LockCase{"InterfaceAndC3_H", 6, false},
                      LockCase{"InterfaceAndC3_Lp", 6, true}, LockCase{"WriteProtect_H", 8, false},
                      LockCase{"WriteProtect_Lp", 8, true}, LockCase{"All_H", 0xF, false},
                      LockCase{"All_Lp", 0xF, true}),
    [](const ::testing::TestParamInfo<LockCase> &I) { return std::string(I.param.Name); });

// ---- SATA ports ------------------------------------------------------------------------------

struct SataCase {
  const char *Name;
  bool Lp;
  std::vector<uint8_t> Blob; // empty: no blob
  bool GetSizeFails = false;
  uint32_t Enabled;
};

void PrintTo(const SataCase &C, std::ostream *Os) {
  *Os << C.Name;
}

class SataListTest : public ChipsetTest, public ::testing::WithParamInterface<SataCase> {};

// Every port enabled, none in use by its own bits: the listed ones count.
TEST_P(SataListTest, TheListedPortsAreEnabled) {
  const SataCase &C = GetParam();
  for (uint32_t P = 0; P < 8; ++P)
    emu::PutChipsetConfig(*Chipset.Hobs.Config, CHIPSET_CONFIG_SATA_PORTS + 4 * P, 4, 1);
  if (C.Lp)
    Chipset.Model.LpcDeviceId = chipsettest::kLpcDeviceIdLp;
  StartBoard();
  auto &Data = emu::standins::PlatformDataStore();
  if (!C.Blob.empty())
    Data.Blobs[gSataPortListKeyGuid] = C.Blob;
  if (C.GetSizeFails)
    Data.GetSizeFailure = EFI_DEVICE_ERROR;
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  CompletePciEnumeration();
  emu::ChipsetModel &P = Pch();
  EXPECT_EQ(P.Sata().Get(SATA_PORT_ENABLE, 2), C.Enabled);
  EXPECT_EQ(P.Sata().Get(SATA_PORT_DISABLE, 4), (~C.Enabled << 16) & 0xFFFF0000u);
  // Asked with room for 22 bytes, never more.
  for (const emu::standins::PlatformDataCall &Call : Data.Calls) {
    if (Call.GetData)
      EXPECT_EQ(Call.SizeIn, 22u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, SataListTest,
    ::testing::Values(
        // Count 3: ports 2, 0 and 5.
        SataCase{"ThreePortsOnH", false, {3, 2, 0, 5}, false, 0x25},
        // The LP PCH has three ports: 5 is not among them.
        SataCase{"ThreePortsOnLp", true, {3, 2, 0, 5}, false, 0x05},
        SataCase{"EmptyList", false, {0}, false, 0x00},
        SataCase{"NoPortEntries", false, {2, 0xFF, 0xFF}, false, 0x00},
        // Longer than the driver's room: a failed read, ports 0-2.
        SataCase{"TwentyThreeBytes", false, std::vector<uint8_t>(23, 4), false, 0x07},
        SataCase{"NoBlob", false, {}, false, 0x07},
        SataCase{"GetSizeFails", false, {3, 2, 0, 5}, true, 0x07},
        // A count above what the blob holds: only its four entries.
        SataCase{"CountAboveTheBlob", false, {200, 1, 3, 6, 0xFF}, false, 0x4A}),
    [](const ::testing::TestParamInfo<SataCase> &I) { return std::string(I.param.Name); });

// ---- The SPI flash cycle
// ---------------------------------------------------------------------------

// The cycle the controller starts when its decode comes back on ends after
// 25 us: a few 10 us waits.
TEST_F(ChipsetTest, TheLockDownWaitsForTheFlashCycleToEnd) {
  StartBoard();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  CompletePciEnumeration();
  EXPECT_GE(Pch().SpiStatusReads(), 3u);
  EXPECT_LE(Pch().SpiStatusReads(), 6u);
  EXPECT_EQ(Pch().SpiStatus(), 0x1Fu);
}

// A cycle that never ends: the wait gives up after six seconds of 10 us
// waits (600,001 of them, each after a look at the status), and the steps
// after it run. A slow PAUSE makes the clock move in bigger steps, so the
// six seconds pass in fewer rounds; the waits are counted as exactly.
TEST_F(ChipsetTest, AFlashCycleThatNeverEndsIsGivenUpAfterSixSeconds) {
  Chipset.Model.SpiCycleStuck = true;
  StartBoard();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  emu::Machine &M = emu::Machine::Current();
  M.Costs().PausePs = 10 * emu::kPsPerUs;
  uint64_t Before = M.Time().NowPs();
  CompletePciEnumeration();
  uint64_t Waited = M.Time().NowPs() - Before;
  // 600,002 looks in the wait, then the read of the lock bits' write.
  EXPECT_EQ(Pch().SpiStatusReads(), 600'003u);
  EXPECT_GE(Waited, 6'000'010 * emu::kPsPerUs);
  EXPECT_LT(Waited, 6'200'000 * emu::kPsPerUs);
  EXPECT_EQ(Pch().SpiStatus() & 0x1F, 0x1Fu);
  EXPECT_EQ(Pch().Sata().Get(SATA_LOCK, 4), 0x80000000u);
  EXPECT_EQ(Pch().Sideband(0x89, 0x1D00), 4u);
}

// ---- When the callback runs
// ------------------------------------------------------------------------

// Registered and signalled at entry: before the PCI bus announces the end
// of enumeration nothing happens; at the announcement everything happens
// once; a later installation finds the event closed.
TEST_F(ChipsetTest, TheLockDownWaitsForEnumerationAndRunsOnce) {
  StartBoard();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(Pch().Pwrm(PWRM_1E20), 0u);

  CompletePciEnumeration();
  size_t Count = Records().size();
  EXPECT_GT(Count, 20u);
  EXPECT_EQ(Pch().Pwrm(PWRM_1E20), 0x80000000u);

  EFI_HANDLE Another = nullptr;
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(
                &Another, &gEfiPciEnumerationCompleteProtocolGuid, nullptr, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Records().size(), Count);
}

TEST_F(ChipsetTest, AnEnumerationCompletedBeforeTheDriverIsLockedDownAtEntry) {
  StartBoard();
  CompletePciEnumeration();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(Pch().Pwrm(PWRM_1E20), 0x80000000u);
  EXPECT_FALSE(Records().empty());
}

// Without the boot-clear protocol, or with port 0, nothing is recorded for
// the port; without a configuration the unconditional steps still run.
TEST_F(ChipsetTest, WithoutAConfigurationOrPortTheUnconditionalStepsStillRun) {
  Chipset.Hobs.Config.reset();
  Chipset.StandIns.BootClearPort = 0;
  StartBoard();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  CompletePciEnumeration();
  std::vector<S3_BOOT_SCRIPT_RECORD> List = Records();
  ASSERT_FALSE(List.empty());
  EXPECT_EQ(List[0].Address, 0xFE001E20u); // no port, no SMI lock: the lock-down's first
  EXPECT_EQ(Pch().Sideband(0xC3, 0x3400), 0u);
  EXPECT_EQ(Pch().Sata().Get(SATA_PORT_ENABLE, 2), 0u); // no port enabled
  EXPECT_EQ(Pch().Sata().Get(SATA_LOCK, 4), 0x80000000u);
}

} // namespace
