// The hardware layer's register work: field operations, link state,
// firmware-RAM reads under the semaphore, and the MAC address and mailbox.
#include <array>
#include <cstring>
#include <vector>

#include "emu/board/BoardDevices.h"
#include "emu/standins/SmcIoStandIn.h"
#include "drivers/net/tests/NicTestSupport.h"
#include "emu/standins/StandIns.h"
#include "lib/support/SystemTable.h"

namespace nictest {
namespace {

using emu::NetController;

class NicRegisterTest : public NicTest {};

// Worked case: with the high register at 0x8ABC0000, the writes are as follows. First, high with
// bit 31 cleared (0x0ABC0000). Next, low with Mac[2..5], Mac[2] most significant (0x22334455).
// Then high with Mac[0]<<8|Mac[1] in bits 0-15 (0x0ABC0011). Last, high with bit 31 set
// (0x8ABC0011).
TEST_F(NicRegisterTest, StationAddressGoesToUnicastFilterZeroWhileItIsOff) {
  struct Case {
    const char *Name;
    bool Null;
    UINT8 Mac[6];
    uint32_t High;                // 0x5114 before
    std::vector<uint32_t> Writes; // to 0x5110 and 0x5114, in order
  };
  const Case Cases[] = {
      {"00-11-22-33-44-55",
       false,
       {0x00, 0x11, 0x22, 0x33, 0x44, 0x55},
       0x8ABC0000,
       {0x0ABC0000, 0x22334455, 0x0ABC0011, 0x8ABC0011}},
      // Bits 16-30 are kept; the old address bits are replaced.
      {"all ones over an old address",
       false,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       0x1234ABCD,
       {0x1234ABCD, 0xFFFFFFFF, 0x1234FFFF, 0x9234FFFF}},
      {"NULL writes nothing", true, {}, 0x80000000, {}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The power cycle resets the registers for each case, and Before marks the write log so only
    // this call's writes are compared.
    PowerCycle(Nic->Config());
    NicWrite32(&Hw, NIC_REG_UNICAST_FILTER0_HIGH, C.High);
    size_t Before = Nic->Writes().size();
    HwSetStationAddress(&Adapter, C.Null ? nullptr : C.Mac);
    std::vector<uint32_t> Seen;
    for (size_t I = Before; I < Nic->Writes().size(); ++I) {
      const emu::NicRegisterWrite &W = Nic->Writes()[I];
      // Every write the call makes goes to one of the two filter registers.
      EXPECT_TRUE(W.Offset == NIC_REG_UNICAST_FILTER0_LOW ||
                  W.Offset == NIC_REG_UNICAST_FILTER0_HIGH);
      Seen.push_back(W.Value);
    }
    EXPECT_EQ(Seen, C.Writes);
  }
}

TEST_F(NicRegisterTest, InterruptEnablesAreOnlyEverAdded) {
  struct Case {
    const char *Name;
    uint32_t Before;
    UINT16 Mask;
    uint32_t After;
  };
  // The register is ORed with mask bits 0-2 and never cleared. For example, 0xF0 with mask 0xFF
  // gives 0xF0|0x7 = 0xF7.
  const Case Cases[] = {
      {"all three", 0, 0x7, 0x7},
      // Receive was disabled in the mask; the register keeps its bit.
      {"after disabling receive", 0x1, 0x2, 0x3},
      {"only bits 0-2 of the mask", 0xF0, 0xFF, 0xF7},
      {"nothing asked", 0x5, 0, 0x5},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    NicWrite32(&Hw, NIC_REG_INTERRUPT_ENABLE, C.Before);
    Adapter.InterruptMask = C.Mask;
    HwSetInterruptEnables(&Adapter);
    EXPECT_EQ(NicRead32(&Hw, NIC_REG_INTERRUPT_ENABLE), C.After);
  }
}

TEST_F(NicRegisterTest, SmallFieldOperationsKeepTheBitsTheyDoNotOwn) {
  // Each operation changes only its own field. The tail replaces bits 0-12: 0xFFFFF123 becomes
  // 0xFFFFE00F. Promiscuous sets bit 3: 0x1001 becomes 0x1009. The TX enable sets or clears bit
  // 31. Clearing the reset disable clears bit 29: 0xFFFFFFFF becomes 0xDFFFFFFF.
  NicWrite32(&Hw, NIC_REG_RX_TAIL, 0xFFFFE000 | 0x123);
  HwSetRxRingTail(&Hw, 15);
  EXPECT_EQ(NicRead32(&Hw, NIC_REG_RX_TAIL), 0xFFFFE000u | 15);
  NicWrite32(&Hw, NIC_REG_RX_FILTER_CONTROL, 0x1001);
  HwSetL2Promiscuous(&Hw);
  EXPECT_EQ(NicRead32(&Hw, NIC_REG_RX_FILTER_CONTROL), 0x1009u);
  NicWrite32(&Hw, NIC_REG_TX_RING_CONTROL, 0x10);
  HwSetTxRingEnable(&Hw, TRUE);
  EXPECT_EQ(NicRead32(&Hw, NIC_REG_TX_RING_CONTROL), 0x80000010u);
  HwSetTxRingEnable(&Hw, FALSE);
  EXPECT_EQ(NicRead32(&Hw, NIC_REG_TX_RING_CONTROL), 0x10u);
  NicWrite32(&Hw, NIC_REG_RX_BLOCK_CONTROL, 0xFFFFFFFF);
  HwClearResetDisable(&Hw, NIC_REG_RX_BLOCK_CONTROL);
  EXPECT_EQ(NicRead32(&Hw, NIC_REG_RX_BLOCK_CONTROL), 0xDFFFFFFFu);
}

TEST_F(NicRegisterTest, LinkStateByFirmwareMajorVersion) {
  struct Case {
    const char *Name;
    uint32_t Major;
    uint32_t V1, V2; // 0x036C, 0x0370
    BOOLEAN Up;
  };
  // Major 0 is down whatever the words say. Major 1 uses only 0x036C, which is up above 0xFFFF.
  // Majors 2 and 3 use only 0x0370, which is up if any bit of 0xF20 is set: 0xFFFFF0DF & 0xF20 is
  // 0, so that case is down.
  const Case Cases[] = {
      {"no firmware", 0, 0xFFFFFFFF, 0xFFFFFFFF, FALSE},
      {"v1 above 0xFFFF", 1, 0x10000, 0, TRUE},
      {"v1 at 0xFFFF", 1, 0xFFFF, 0xFFFF, FALSE},
      {"v2 one of 0xF20", 2, 0, 0x0020, TRUE},
      {"v2 none of 0xF20", 2, 0xFFFFFFFF, 0xFFFFF0DF, FALSE},
      {"v3 reads like v2", 3, 0, 0x0800, TRUE},
  };
  RunningController();
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Nic->SetLinkWords(C.V1, C.V2);
    // The major version sits in bits 24 and up of FirmwareVersion.
    Hw.FirmwareVersion = (UINT64)C.Major << 24;
    EXPECT_EQ(HwIsLinkUp(&Hw), C.Up);
  }
}

// ---- Firmware RAM ----------------------------------------------------------------

constexpr UINT32 kUntouched = 0xC0FFEE00;

// With FirmwareVersion 0, the buffer keeps its contents, no register is written and no emulated
// time passes.
TEST_F(NicRegisterTest, FirmwareRamWithoutFirmwareReadsNothing) {
  RunningController();
  Hw.FirmwareVersion = 0;
  UINT32 Buffer[3] = {kUntouched, kUntouched, kUntouched};
  size_t Writes = Nic->Writes().size();
  uint64_t Start = NowPs();
  FwRamReadDwords(&Hw, NetController::kMailboxV2, Buffer, 3);
  EXPECT_EQ(Buffer[0], kUntouched);
  EXPECT_EQ(Nic->Writes().size(), Writes);
  EXPECT_EQ(NowPs(), Start); // not even a look at the semaphore
}

TEST_F(NicRegisterTest, VersionOneFirmwareGivesTheSemaphoreAtOnceOrNotAtAll) {
  emu::NetControllerConfig C;
  C.FirmwareMajor = 1;
  RunningController(C);
  // One busy read: the first look finds the semaphore taken and the next finds it free.
  Nic->Knobs().SemaphoreBusyReads = 1;
  UINT32 Buffer[2] = {kUntouched, kUntouched};
  uint64_t Start = NowPs();
  FwRamReadDwords(&Hw, 0, Buffer, 2);
  EXPECT_EQ(Buffer[0], kUntouched);
  EXPECT_EQ(Buffer[1], kUntouched);
  // Under 10 µs means a single look and no delay. The version 1 path does not retry, and on
  // failure it writes nothing to the semaphore.
  EXPECT_LT(NowPs() - Start, 10 * emu::kPsPerUs); // one look, no delay
  EXPECT_TRUE(WritesTo(*Nic, NIC_REG_FW_RAM_SEMAPHORE).empty());
  // Free on the next look: the mailbox is read.
  FwRamReadDwords(&Hw, 0, Buffer, 2);
  EXPECT_NE(Buffer[0], kUntouched);
}

TEST_F(NicRegisterTest, SemaphoreWaitIsOneLookAndUpToNinetyNineMoreAMillisecondApart) {
  struct Case {
    const char *Name;
    uint64_t BusyReads;
    bool Read;
    uint64_t Delays; // of 1 ms
  };
  // Each busy look is followed by a 1 ms delay, for up to 100 looks. N busy reads cost N delays,
  // and 100 busy reads exhaust the looks after 100 delays.
  const Case Cases[] = {
      {"free at once", 0, true, 0},
      {"free after 50 delays", 50, true, 50},
      {"free after 99 delays", 99, true, 99},
      // The 100th look would find it free: too late, after a last delay.
      {"free only after 100", 100, false, 100},
      {"never", emu::kSemaphoreHeldForever, false, 100},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    RunningController();
    // Dword 3 gets a known value so Buffer[3] shows the read reached it.
    Nic->SetMailboxDword(3, 0x11111111);
    Nic->Knobs().SemaphoreBusyReads = C.BusyReads;
    UINT32 Buffer[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
    uint64_t Start = NowPs();
    FwRamReadDwords(&Hw, NetController::kMailboxV2, Buffer, 4);
    uint64_t Elapsed = NowPs() - Start;
    EXPECT_GE(Elapsed, C.Delays * emu::kPsPerMs);
    EXPECT_LT(Elapsed, C.Delays * emu::kPsPerMs + emu::kPsPerMs / 2);
    if (C.Read) {
      EXPECT_EQ(Buffer[3], 0x11111111u);
      // A successful read makes exactly one semaphore write, of 1; a failed wait makes none.
      EXPECT_EQ(WritesTo(*Nic, NIC_REG_FW_RAM_SEMAPHORE), std::vector<uint32_t>{1});
    } else {
      for (UINT32 V : Buffer)
        EXPECT_EQ(V, kUntouched);
      EXPECT_TRUE(WritesTo(*Nic, NIC_REG_FW_RAM_SEMAPHORE).empty());
    }
  }
}

// Records each delay callback call, since the callback's only context is UniqueId.
std::vector<std::pair<UINT64, UINTN>> gDelayCalls;
VOID EFIAPI RecordDelay(UINT64 UniqueId, UINTN Microseconds) {
  gDelayCalls.push_back({UniqueId, Microseconds});
}

TEST_F(NicRegisterTest, SemaphoreDelaysGoThroughTheClientsDelayCallback) {
  RunningController();
  // The delay callback is stored as a UINT64. Three busy reads give three calls, each with the
  // adapter's UniqueId and 1000 µs.
  Adapter.Delay = (UINT64)RecordDelay;
  Adapter.UniqueId = 0x5150;
  Nic->Knobs().SemaphoreBusyReads = 3;
  UINT32 Word = kUntouched;
  FwRamReadDwords(&Hw, NetController::kMailboxV2, &Word, 1);
  EXPECT_EQ(gDelayCalls, (std::vector<std::pair<UINT64, UINTN>>(3, {0x5150, 1000})));
}

TEST_F(NicRegisterTest, FiftyThreeMailboxDwordsInOneHoldOfTheSemaphore) {
  RunningController();
  // Dword 1 is left unset because it is the heartbeat, checked below only as nonzero.
  for (UINT32 I = 0; I < NetController::kMailboxDwords; ++I) {
    if (I != 1)
      Nic->SetMailboxDword(I, 0xA0000000 | I);
  }
  UINT32 Mailbox[53] = {};
  FwRamReadDwords(&Hw, NetController::kMailboxV2, Mailbox, 53);
  for (UINT32 I = 0; I < 53; ++I) {
    if (I != 1)
      EXPECT_EQ(Mailbox[I], 0xA0000000 | I) << "dword " << I;
  }
  EXPECT_GT(Mailbox[1], 0u); // the heartbeat counts while the firmware runs
  // The address register is written once with the start, then 53 command writes follow within a
  // single semaphore hold.
  EXPECT_EQ(WritesTo(*Nic, NIC_REG_FW_RAM_ADDRESS),
            std::vector<uint32_t>{NetController::kMailboxV2});
  EXPECT_EQ(WritesTo(*Nic, NIC_REG_FW_RAM_COMMAND).size(), 53u);
  EXPECT_EQ(WritesTo(*Nic, NIC_REG_FW_RAM_SEMAPHORE), std::vector<uint32_t>{1});
}

// ---- MAC address and mailbox ---------------------------------------------------------

TEST_F(NicRegisterTest, PermanentAddressFromTheSmcElseFirmwareRamElseTwoRegisters) {
  using Mac = std::array<uint8_t, 6>;
  // The expected order, from the cases below, is as follows. A 6-byte nonzero RMAC key is used
  // when the SMC protocol is present. Otherwise the firmware RAM address is used. If that is
  // multicast (low bit of byte 0 set) or starts with three zero bytes, the address is built from
  // 0x30, 0x0E and the registers. In the built address, byte 3 is 0x0014's low byte and bytes 4-5
  // are 0x0370's low 16 bits.
  struct Case {
    const char *Name;
    bool Smc;                  // the SMC key I/O protocol is there
    std::vector<uint8_t> Rmac; // the key's value; empty: no such key
    bool ReadFails;
    Mac FirmwareMac; // in firmware RAM
    uint32_t Feed;   // 0x0014
    uint32_t LinkV2; // 0x0370
    Mac Expected;
    std::vector<uint8_t> Reads; // sizes of the RMAC reads
  };
  // Dwords 0x02B2C3D4 and 0xE5F60000 in firmware RAM.
  const Mac Firmware = {0x02, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
  const Case Cases[] = {
      {"no SMC I/O", false, {1, 2, 3, 4, 5, 6}, false, Firmware, 0, 0, Firmware, {}},
      {"RMAC",
       true,
       {0x00, 0x1D, 0x6A, 0x01, 0x02, 0x03},
       false,
       Firmware,
       0,
       0,
       {0x00, 0x1D, 0x6A, 0x01, 0x02, 0x03},
       {6}},
      {"RMAC all zero", true, {0, 0, 0, 0, 0, 0}, false, Firmware, 0, 0, Firmware, {6}},
      {"no RMAC key", true, {}, false, Firmware, 0, 0, Firmware, {}},
      {"RMAC of 8 bytes", true, {1, 2, 3, 4, 5, 6, 7, 8}, false, Firmware, 0, 0, Firmware, {}},
      // A shorter key is read as it is: the rest of the address is 0,
      // never what the record held before.
      {"RMAC of 3 bytes",
       true,
       {0x02, 0x1D, 0x6A},
       false,
       Firmware,
       0,
       0,
       {0x02, 0x1D, 0x6A, 0x00, 0x00, 0x00},
       {3}},
      {"RMAC read fails", true, {1, 2, 3, 4, 5, 6}, true, Firmware, 0, 0, Firmware, {6}},
      {"multicast in firmware RAM",
       true,
       {},
       false,
       {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB},
       0x1234,
       0x5678,
       {0x30, 0x0E, 0xF3, 0x34, 0x56, 0x78},
       {}},
      {"no maker prefix in firmware RAM",
       true,
       {},
       false,
       {0x00, 0x00, 0x00, 0x67, 0x89, 0xAB},
       0xABCD,
       0x0F20,
       {0x30, 0x0E, 0xEB, 0xCD, 0x0F, 0x20},
       {}},
  };
  emu::SmcKeyStore &Keys = *emu::InstalledBoardDevices().SmcKeys;
  emu::standins::SmcIoStandIn &Smc = emu::standins::SmcIo();
  const uint32_t Rmac = emu::SmcKeyName("RMAC");
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The protocol arrives with the first case that has one, and stays.
    if (C.Smc && Smc.Handle == nullptr)
      ASSERT_EQ(emu::standins::InstallSmcIoStandIn(gImageHandle, gST), EFI_SUCCESS);
    // The protocol is never removed once installed, so all cases without it must come before those
    // with it.
    ASSERT_EQ(C.Smc, Smc.Handle != nullptr) << "cases without SMC I/O come first";
    // The key is removed every case and defined only when listed, so an empty Rmac means no key.
    // An 8-byte key is not read at all.
    Keys.Remove(Rmac);
    if (!C.Rmac.empty())
      Keys.Define(Rmac, emu::SmcKeyName("ch8*"), C.Rmac, false);
    Smc.Faults.clear();
    if (C.ReadFails)
      Smc.Faults.push_back({emu::standins::SmcIoMember::Read, Rmac});
    Smc.Calls.clear();

    emu::NetControllerConfig Config;
    Config.FirmwareMac = C.FirmwareMac;
    Config.MacFeed = C.Feed;
    RunningController(Config);
    Nic->SetLinkWords(0, C.LinkV2);
    // The 0xEE fill shows that the 3-byte case zeroes the rest of the address instead of keeping
    // old bytes.
    memset(Adapter.StationAddress, 0xEE, sizeof Adapter.StationAddress);
    EXPECT_EQ(HwReadMacAndMailbox(&Adapter), EFI_SUCCESS);
    EXPECT_EQ(Mac(std::to_array(Adapter.StationAddress)), C.Expected);
    EXPECT_EQ(Mac(std::to_array(Adapter.PermanentAddress)), C.Expected);
    std::vector<uint8_t> Reads;
    for (const emu::standins::SmcIoCall &Call : Smc.Calls) {
      EXPECT_EQ(Call.Key, Rmac);
      if (Call.Member == emu::standins::SmcIoMember::Read)
        Reads.push_back(Call.Size);
    }
    EXPECT_EQ(Reads, C.Reads);
    // In every case the adapter ends ready, with the version 2 mailbox and 0xF20 as link
    // capabilities.
    EXPECT_EQ(Adapter.HardwareReady, 1u);
    EXPECT_EQ(Hw.MailboxAddress, NetController::kMailboxV2);
    EXPECT_EQ(Hw.LinkCapabilities, 0xF20u);
  }
}

// Version 1 firmware: the heartbeat is looked at twice, 10 ms apart. The call succeeds but leaves
// both addresses zero, the adapter not ready and no mailbox.
TEST_F(NicRegisterTest, VersionOneFirmwareShowsLifeAndReportsNoAddress) {
  emu::NetControllerConfig C;
  C.FirmwareMajor = 1;
  RunningController(C);
  uint64_t Start = NowPs();
  EXPECT_EQ(HwReadMacAndMailbox(&Adapter), EFI_SUCCESS);
  // The heartbeat moves every millisecond: the second look, a 10 ms delay
  // later, sees it changed.
  EXPECT_GE(NowPs() - Start, 10 * emu::kPsPerMs);
  EXPECT_LT(NowPs() - Start, 11 * emu::kPsPerMs);
  const UINT8 Zero[6] = {};
  EXPECT_EQ(memcmp(Adapter.StationAddress, Zero, 6), 0);
  EXPECT_EQ(memcmp(Adapter.PermanentAddress, Zero, 6), 0);
  EXPECT_EQ(Adapter.HardwareReady, 0u);
  EXPECT_EQ(Hw.MailboxAddress, 0u);
  EXPECT_EQ(Hw.FirmwareVersion >> 24, 1u);
}

// With the heartbeat never seen changing, 1000 looks 10 ms apart take about 10 s before
// EFI_DEVICE_ERROR.
TEST_F(NicRegisterTest, VersionOneFirmwareWithoutLifeFailsAfterAThousandLooks) {
  emu::NetControllerConfig C;
  C.FirmwareMajor = 1;
  RunningController(C);
  Nic->Knobs().SemaphoreBusyReads = emu::kSemaphoreHeldForever; // the heartbeat is never seen
  uint64_t Start = NowPs();
  EXPECT_EQ(HwReadMacAndMailbox(&Adapter), EFI_DEVICE_ERROR);
  EXPECT_GE(NowPs() - Start, 1000 * 10 * emu::kPsPerMs);
  EXPECT_LT(NowPs() - Start, 1001 * 10 * emu::kPsPerMs);
  EXPECT_EQ(Adapter.HardwareReady, 0u);
}

// Without time passing after the power cycle, the firmware has not started. The call fails, the
// version stays 0 and the link reads down.
TEST_F(NicRegisterTest, WithoutFirmwareThereIsNoAddressAndNoMailbox) {
  PowerCycle(Nic->Config()); // flashless: waits for firmware
  EXPECT_EQ(HwReadMacAndMailbox(&Adapter), EFI_DEVICE_ERROR);
  EXPECT_EQ(Adapter.HardwareReady, 0u);
  EXPECT_EQ(Hw.FirmwareVersion, 0u);
  EXPECT_FALSE(HwIsLinkUp(&Hw));
}

TEST_F(NicRegisterTest, MailboxAddressIsAwaitedTenMillisecondsThenTheAdapterIsReadyAnyway) {
  struct Case {
    const char *Name;
    bool Never;
    uint64_t AppearsAfterPs; // from the call
    EFI_STATUS Status;
    UINT32 Mailbox;
  };
  // Up to ten looks, 1 ms apart, wait for the mailbox address. One appearing at 9.5 ms is caught
  // on the tenth look. One that never appears gives EFI_TIMEOUT after 10-11 ms, yet the adapter is
  // still marked ready, with mailbox 0.
  const Case Cases[] = {
      {"there at once", false, 0, EFI_SUCCESS, NetController::kMailboxV2},
      {"after five delays", false, 4'500 * emu::kPsPerUs, EFI_SUCCESS, NetController::kMailboxV2},
      // Seen on the tenth and last look: the wait succeeded.
      {"on the last look", false, 9'500 * emu::kPsPerUs, EFI_SUCCESS, NetController::kMailboxV2},
      {"never", true, 0, EFI_TIMEOUT, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The firmware starts now; its mailbox address appears AppearsAfterPs later.
    emu::NetControllerConfig Config;
    Config.Mode = emu::NicBootMode::BootLoader;
    Config.MailboxPs = C.AppearsAfterPs;
    PowerCycle(Config);
    Nic->Knobs().MailboxNever = C.Never;
    // Advances past reset and firmware start, so the firmware is running and the mailbox countdown
    // has begun when the call is made.
    LetTimePass(Config.OutOfResetPs + Config.FirmwareStartPs);
    ASSERT_TRUE(Nic->FirmwareRunning());
    Hw.FirmwareVersion = 0;
    uint64_t Start = NowPs();
    EXPECT_EQ(HwReadMacAndMailbox(&Adapter), C.Status);
    EXPECT_EQ(Hw.MailboxAddress, C.Mailbox);
    EXPECT_EQ(Adapter.HardwareReady, 1u);
    if (C.Never) {
      EXPECT_GE(NowPs() - Start, 10 * emu::kPsPerMs);
      EXPECT_LT(NowPs() - Start, 11 * emu::kPsPerMs);
    }
  }
}

} // namespace
} // namespace nictest
