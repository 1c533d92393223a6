// The simulated network controller on its own (through its BAR on the MMIO
// bus): power-on reset, what it records as the driver's faults, the upload
// checks, BAR decode; and the board-file keys of the controller, the PCI
// window and the platform data.
#include <gtest/gtest.h>

#include <string>

#include "PlatformData.h"
#include "emu/tests/DeviceTestSupport.h"
#include "hw/NicRegisters.h"

namespace emu {
namespace {

using namespace emu::test;

// Every register access in these tests goes to kBar plus an offset, so they all rely on
// PlacedController having put BAR 0 here and on memory decode still being on.
constexpr uint64_t kBar = 0xC0000000;

// The controller's BAR 0 at kBar with memory decode on.
NetController &PlacedController(const NetControllerConfig &Config = {}) {
  Board B;
  B.Nic = Config;
  NetController &Nic = *PowerOn(B).Nic;
  // Offset 0x10 is BAR 0's low dword and 0x14 its high dword. BAR 0 is a 64-bit memory BAR (its
  // low bits read 0x4 in the BAR test), so the high half is cleared too, leaving it at exactly
  // kBar.
  Nic.ConfigWrite(0x10, 4, (uint32_t)kBar);
  Nic.ConfigWrite(0x14, 4, 0);
  // The memory bit makes the BAR decode; without it, MMIO reads at kBar return all ones, as the
  // BAR test shows.
  Nic.ConfigWrite(kPciCommand, 2, kPciCommandMemory | kPciCommandBusMaster);
  return Nic;
}

// A 4-byte read at kBar plus Offset. It yields 0xFFFFFFFF wherever nothing decodes.
uint32_t Reg(uint32_t Offset) {
  return (uint32_t)MmioIn(kBar + Offset, 4);
}
void SetReg(uint32_t Offset, uint32_t Value) {
  MmioOut(kBar + Offset, Value, 4);
}

TEST(NetController, PowerOnResetThenTheBootStatusOfEachMode) {
  struct Case {
    NicBootMode Mode;
    uint32_t BootStatus;
    bool Runs; // its firmware starts by itself
  };
  const Case Cases[] = {
      {NicBootMode::Flash, 0, true},
      {NicBootMode::BootLoader, NIC_BOOT_STATUS_LOADER_READY, true},
      {NicBootMode::Flashless, NIC_BOOT_STATUS_WANTS_FIRMWARE, false},
  };
  // One controller serves all cases. PowerCycle with a fresh config restarts it in that case's
  // mode, so no case sees the state left by the one before.
  NetController &Nic = PlacedController();
  for (const Case &C : Cases) {
    SCOPED_TRACE(NicBootModeName(C.Mode));
    NetControllerConfig Config;
    Config.Mode = C.Mode;
    Nic.PowerCycle(Config);
    // Right after PowerCycle the reset is still running and no boot status shows, whatever the
    // mode.
    EXPECT_EQ(Reg(NIC_REG_RESET_STATUS), NIC_RESET_IN_PROGRESS);
    EXPECT_EQ(Reg(NIC_REG_BOOT_STATUS), 0u);
    // OutOfResetPs is counted from the PowerCycle call.
    Wait(Config.OutOfResetPs);
    EXPECT_EQ(Reg(NIC_REG_RESET_STATUS), NIC_RESET_DONE);
    EXPECT_EQ(Reg(NIC_REG_BOOT_STATUS), C.BootStatus);
    EXPECT_EQ(Reg(NIC_REG_FIRMWARE_VERSION), 0u);
    // FirmwareStartPs is counted from leaving reset, because this wait follows the one above.
    Wait(Config.FirmwareStartPs);
    EXPECT_EQ(Reg(NIC_REG_FIRMWARE_VERSION) != 0, C.Runs);
    EXPECT_EQ(Reg(NIC_REG_PHY_STATUS), C.Runs ? NIC_PHY_READY | NIC_PHY_DONE : 0u);
  }
  // Three power cycles leave no fault, so a power cycle is never taken as the driver's error.
  EXPECT_TRUE(Nic.Faults().empty());
}

TEST(NetController, ResetWhileABlockRefusesItIsRecordedAsAFault) {
  NetControllerConfig Config;
  Config.Mode = NicBootMode::Flash;
  NetController &Nic = PlacedController(Config);
  Wait(Config.OutOfResetPs);
  // The block's reset-disable bit is set, so the global reset request that follows meets a block
  // that refuses it.
  SetReg(NIC_REG_TX_BLOCK_CONTROL, NIC_BLOCK_RESET_DISABLE | 0x40);
  SetReg(NIC_REG_GLOBAL_CONTROL, NIC_GLOBAL_RESET_REQUEST);
  ASSERT_EQ(Nic.Faults().size(), 1u);
  // The fault text names the refusing bit and its register.
  EXPECT_NE(Nic.Faults()[0].find("bit 29 of 0x7000"), std::string::npos) << Nic.Faults()[0];
  // The request bits clear themselves.
  EXPECT_EQ(Reg(NIC_REG_GLOBAL_CONTROL) & NIC_GLOBAL_RESET_MASK, 0u);
  // With a boot loader, a restart needs a reset request first.
  Nic.PowerCycle(NetControllerConfig{});
  // Config differs from the default only in Mode, so its OutOfResetPs is the same wait the default
  // config needs.
  Wait(Config.OutOfResetPs);
  SetReg(NIC_REG_BOOT_CONTROL, NIC_BOOT_LOADER_RESTART);
  // The list holds one entry again, and it is the restart fault: PowerCycle cleared the earlier
  // reset fault.
  ASSERT_EQ(Nic.Faults().size(), 1u);
  EXPECT_NE(Nic.Faults()[0].find("without a soft reset"), std::string::npos);
}

// Uploads chunk at Address of Count dwords with the generator's values,
// except that dword Wrong (when below Count) is off by one.
uint32_t Chunk(uint32_t Address, uint32_t Count, NIC_FIRMWARE_SECTION_ID S, uint32_t Wrong = ~0u) {
  // The address is set before the window is filled and before "go", so the controller knows where
  // the chunk belongs.
  SetReg(NIC_REG_UPLOAD_ADDRESS, Address);
  // At most 32 dwords are written, the window's size. Count still goes into the command unchanged,
  // so Count 33 asks for one dword more than was written, and the controller's own limit check
  // must refuse it.
  for (uint32_t I = 0; I < Count && I < 32; ++I) {
    uint32_t Index = (Address - kNicFirmwareSections[S].DeviceAddress) / 4 + I;
    // Wrong defaults to ~0u, which I (below 32) never equals, so by default every dword matches
    // the generator.
    SetReg(NIC_REG_WINDOW + 4 * I, NicFirmwareDword(S, Index) + (I == Wrong ? 1 : 0));
  }
  // The dword count travels in the same write as the go bit.
  SetReg(NIC_REG_UPLOAD_COMMAND, NIC_UPLOAD_GO | Count);
  // After 50 µs of virtual time the handshake result is read back from the command register.
  Wait(50 * kPsPerUs);
  return Reg(NIC_REG_UPLOAD_COMMAND);
}

TEST(NetController, UploadChunksAreCheckedAgainstTheGenerator) {
  NetController &Nic = PlacedController();
  Wait(Nic.Config().OutOfResetPs);
  const uint32_t A = kNicUploadWindows[0].Start;
  // A full window of correct dwords at the window's start is accepted and recorded as intact.
  EXPECT_EQ(Chunk(A, 32, NicFirmwareControllerA), NIC_HANDSHAKE_CONTINUE);
  EXPECT_TRUE(Nic.Chunks().back().Intact);
  // More than the window holds: refused, and the driver's fault.
  EXPECT_EQ(Chunk(A + 128, 33, NicFirmwareControllerA), NIC_HANDSHAKE_FAILED);
  ASSERT_EQ(Nic.Faults().size(), 1u);
  EXPECT_NE(Nic.Faults()[0].find("33 dwords"), std::string::npos);
  // A wrong dword is taken (the controller cannot tell) but spoils the section.
  EXPECT_EQ(Chunk(A + 128, 32, NicFirmwareControllerA, 5), NIC_HANDSHAKE_CONTINUE);
  EXPECT_FALSE(Nic.Chunks().back().Intact);
  ASSERT_EQ(Nic.Faults().size(), 2u);
  EXPECT_NE(Nic.Faults()[1].find("controller A: dword at 0x1fb0fc94"), std::string::npos)
      << Nic.Faults()[1];
  // "Go" with an incomplete upload: refused, and the boot loader keeps waiting.
  SetReg(NIC_REG_UPLOAD_COMMAND, NIC_UPLOAD_GO);
  // Two boot-status periods are waited, so any change of boot status would already show.
  Wait(Nic.Config().BootStatusPs * 2);
  EXPECT_EQ(Reg(NIC_REG_UPLOAD_COMMAND), NIC_HANDSHAKE_FAILED);
  EXPECT_EQ(Reg(NIC_REG_BOOT_STATUS), NIC_BOOT_STATUS_WANTS_FIRMWARE);
  EXPECT_FALSE(Nic.FirmwareRunning());
}

TEST(NetController, FirmwareRamNeedsTheSemaphore) {
  NetControllerConfig Config;
  Config.Mode = NicBootMode::BootLoader;
  NetController &Nic = PlacedController(Config);
  // Reset and firmware start both elapse, so in boot-loader mode the firmware is running when its
  // RAM is accessed.
  Wait(Config.OutOfResetPs + Config.FirmwareStartPs);
  SetReg(NIC_REG_FW_RAM_ADDRESS, NetController::kIdentityBase + NIC_IDENTITY_MAC_OFFSET);
  // This read comes without the semaphore, and it must be recorded as a fault.
  SetReg(NIC_REG_FW_RAM_COMMAND, NIC_FW_RAM_READ);
  ASSERT_EQ(Nic.Faults().size(), 1u);
  EXPECT_NE(Nic.Faults()[0].find("without the semaphore"), std::string::npos);
  // Taken once; a second look finds it held; a release frees it.
  EXPECT_EQ(Reg(NIC_REG_FW_RAM_SEMAPHORE), 1u);
  EXPECT_EQ(Reg(NIC_REG_FW_RAM_SEMAPHORE), 0u);
  SetReg(NIC_REG_FW_RAM_COMMAND, NIC_FW_RAM_READ);
  // The read command reports busy for two polls and then completes, with no Wait in between.
  EXPECT_EQ(Reg(NIC_REG_FW_RAM_COMMAND), NIC_FW_RAM_BUSY);
  EXPECT_EQ(Reg(NIC_REG_FW_RAM_COMMAND), NIC_FW_RAM_BUSY);
  EXPECT_EQ(Reg(NIC_REG_FW_RAM_COMMAND), 0u);
  // The address moved on after the first read: the MAC's last two bytes.
  EXPECT_EQ(Reg(NIC_REG_FW_RAM_DATA), 0x31070000u);
  SetReg(NIC_REG_FW_RAM_SEMAPHORE, NIC_FW_RAM_RELEASE);
  // After the release, the semaphore can be taken again.
  EXPECT_EQ(Reg(NIC_REG_FW_RAM_SEMAPHORE), 1u);
  // The proper take, read and release sequence adds no fault.
  EXPECT_EQ(Nic.Faults().size(), 1u);
}

TEST(NetController, TheBarDecodesWhereItIsPlacedWhileMemoryIsOn) {
  NetController &Nic = PlacedController();
  EXPECT_EQ(Nic.DecodedAt(0), kBar);
  // No time has passed since power-on, so reset is still in progress.
  EXPECT_EQ(Reg(NIC_REG_RESET_STATUS), NIC_RESET_IN_PROGRESS);
  // Clearing the command register turns decode off: DecodedAt reports 0 and reads at kBar return
  // all ones.
  Nic.ConfigWrite(kPciCommand, 2, 0);
  EXPECT_EQ(Nic.DecodedAt(0), 0u);
  EXPECT_EQ(Reg(NIC_REG_RESET_STATUS), 0xFFFFFFFFu);
  // The BAR is moved while decode is off, and it only answers at its new place once memory decode
  // is back on.
  Nic.ConfigWrite(0x10, 4, 0xD0000000);
  Nic.ConfigWrite(kPciCommand, 2, kPciCommandMemory);
  EXPECT_EQ(Nic.DecodedAt(0), 0xD0000000u);
  EXPECT_EQ(MmioIn(0xD0000000 + NIC_REG_RESET_STATUS, 4), NIC_RESET_IN_PROGRESS);
  // Nothing answers at the old address any more.
  EXPECT_EQ(Reg(NIC_REG_RESET_STATUS), 0xFFFFFFFFu);
  // The BAR's size shows in its read-only low bits.
  Nic.ConfigWrite(0x10, 4, 0xFFFFFFFF);
  EXPECT_EQ(Nic.ConfigRead(0x10, 4), 0xFFFF0004u);
}

TEST(BoardFile, NetworkControllerPciWindowAndPlatformDataKeys) {
  const char *Text = R"(NicPresent = yes
NicLocation = 03:1c.4
NicDeviceId = 0xD107
NicSubsystemVendorId = 0x1D6A
NicSubsystemId = 2
NicMode = bootloader
NicFirmwareMajor = 1
NicFirmwareMac = 02-11-22-33-44-55
NicMacFeed = 0x1234
NicLinkUp = off
NicPhyHasFirmware = on
NicBootStatusDelay = 1500
NicFirmwareStartDelay = 7
NicPeerMac = 02:00:00:00:00:fe
NicPeerIp = 192.168.1.254
NicPeerAnswersArp = no
NicLinkFrame = 250 ffffffffffff020000000001080600
NicLinkFrame = 0 0200000000010200000000020800
NetworkUp = off
NetworkStationIp = 192.168.1.2
PciMmioBase = 0xD0000000
PciMmioSize = 16M
PlatformData = SataPortList sata.bin
PlatformData = aa5586b9-a39f-48ea-87a1-1826b74e554b /abs/patches.bin
)";
  Board B;
  std::string Error;
  ASSERT_TRUE(ParseBoard(Text, "nic.board", &B, &Error)) << Error;
  EXPECT_TRUE(B.Nic.Present);
  // "03:1c.4" splits into bus 3, device 0x1C and function 4, with bus and device read as hex.
  EXPECT_EQ(B.Nic.Bus, 3);
  EXPECT_EQ(B.Nic.Device, 0x1C);
  EXPECT_EQ(B.Nic.Function, 4);
  EXPECT_EQ(B.Nic.DeviceId, 0xD107);
  EXPECT_EQ(B.Nic.SubsystemVendorId, 0x1D6A);
  EXPECT_EQ(B.Nic.SubsystemId, 2);
  EXPECT_EQ(B.Nic.Mode, NicBootMode::BootLoader);
  EXPECT_EQ(B.Nic.FirmwareMajor, 1);
  EXPECT_EQ(B.Nic.FirmwareMac, (std::array<uint8_t, 6>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
  EXPECT_EQ(B.Nic.MacFeed, 0x1234u);
  EXPECT_FALSE(B.Nic.LinkUp);
  EXPECT_TRUE(B.Nic.PhyHasFirmware);
  // Delay keys are given in microseconds, so 1500 becomes 1500 * kPsPerUs picoseconds.
  EXPECT_EQ(B.Nic.BootStatusPs, 1500 * kPsPerUs);
  EXPECT_EQ(B.Nic.FirmwareStartPs, 7 * kPsPerUs);
  EXPECT_EQ(B.Nic.Peer.Mac, (MacAddress{0x02, 0, 0, 0, 0, 0xFE}));
  EXPECT_EQ(B.Nic.Peer.Ip, (Ipv4Address{192, 168, 1, 254}));
  EXPECT_FALSE(B.Nic.Peer.AnswersArp);
  // Repeated NicLinkFrame lines add up in file order.
  ASSERT_EQ(B.Nic.LinkFrames.size(), 2u);
  EXPECT_EQ(B.Nic.LinkFrames[0].first, 250 * kPsPerUs);
  // The first frame has 30 hex digits, which gives 15 bytes.
  EXPECT_EQ(B.Nic.LinkFrames[0].second.size(), 15u);
  // The second frame has 28 hex digits, which gives 14 bytes. Index 13 is its last byte, the final
  // 00.
  EXPECT_EQ(B.Nic.LinkFrames[1].second[13], 0x00);
  EXPECT_FALSE(B.NetworkUp);
  EXPECT_EQ(B.NetworkStationIp, (Ipv4Address{192, 168, 1, 2}));
  EXPECT_EQ(B.PciMmioBase, 0xD0000000u);
  // The M suffix means MiB: 16M is 16 << 20.
  EXPECT_EQ(B.PciMmioSize, 16u << 20);
  ASSERT_EQ(B.PlatformData.size(), 2u);
  // A key may be a known name, as SataPortList is, or a GUID written out. The GUID in the text is
  // expected to equal PCI_CONFIG_PATCH_LIST_KEY_GUID.
  const EFI_GUID Sata = SATA_PORT_LIST_KEY_GUID, Patches = PCI_CONFIG_PATCH_LIST_KEY_GUID;
  EXPECT_EQ(memcmp(&B.PlatformData[0].first, &Sata, sizeof Sata), 0);
  EXPECT_EQ(B.PlatformData[0].second, "sata.bin");
  EXPECT_EQ(memcmp(&B.PlatformData[1].first, &Patches, sizeof Patches), 0);

  struct Case {
    const char *Text;
    const char *Expected;
  };
  // Each bad text is parsed on its own and must fail with an error containing the given words. Per
  // PCI, the device must be below 0x20 and the function below 8, and a link frame must hold at
  // least an Ethernet header and whole hex pairs. 0xDFF00000 plus 2M ends at 0xE0100000, past the
  // limit.
  const Case Bad[] = {
      {"NicLocation = 00:20.0", "is not a PCI location"},
      {"NicLocation = 00:03", "is not a PCI location"},
      {"NicLocation = 00:03.8", "is not a PCI location"},
      {"NicLocation = 00:03.0x", "is not a PCI location"},
      {"NicMode = rom", "is not flash, bootloader or flashless"},
      {"NicDeviceId = 0x10000", "above 0xffff"},
      {"NicFirmwareMac = 00:11:22:33:44", "is not a MAC address"},
      {"NicFirmwareMac = 00:11:22:33:44:55:66", "is not a MAC address"},
      {"NicFirmwareMac = 00:11:22:33:44:5g", "is not a MAC address"},
      {"PlatformData = PcieTopology", "expected a key (name or GUID) and a file"},
      {"PlatformData = Topology t.bin", "neither a GUID nor a key name"},
      {"PlatformData = aa5586b9-a39f-48ea-87a1-1826b74e554 t.bin", "neither a GUID"},
      {"NicPeerIp = 10.0.2", "is not an IPv4 address"},
      {"NicPeerIp = 10.0.2.256", "is not an IPv4 address"},
      {"NicPeerIp = 10.0.2.2x", "is not an IPv4 address"},
      {"NicLinkFrame = ffffffffffff", "expected 'DELAY_US HEXBYTES'"},
      {"NicLinkFrame = 5 ffffffffffff", "at least the 14-byte Ethernet header"},
      {"NicLinkFrame = 5 ffffffffffff0200000000010806f", "pairs of hex digits"},
      {"PciMmioBase = 0x60000000", "must lie clear of RAM"},
      {"PciMmioBase = 0xDFF00000\nPciMmioSize = 2M", "below 0xe0000000"},
  };
  for (const Case &C : Bad) {
    // Each case gets a fresh Board, so one failure cannot feed the next.
    Board Kept;
    EXPECT_FALSE(ParseBoard(C.Text, "bad.board", &Kept, &Error)) << C.Text;
    EXPECT_NE(Error.find(C.Expected), std::string::npos) << C.Text << " -> " << Error;
  }
}

TEST(BoardInstall, TheNetworkControllerNeedsAFreeLocation) {
  Machine &M = Machine::Create();
  // The squatter occupies 00:03.0, the location the default board gives the controller, as the
  // expected error shows.
  PciFunction Squatter(0x8086, 0x1234, 0x060000);
  M.Pci().Add(0, 3, 0, &Squatter);
  std::string Error;
  // A taken location makes the install return null and leaves an error that names the location.
  EXPECT_EQ(TryInstallBoardDevices(M, Board{}, &Error), nullptr);
  EXPECT_NE(Error.find("PCI 00:03.0 is taken"), std::string::npos) << Error;
  M.Pci().Remove(0, 3, 0);
  Board B;
  B.Nic.Device = 0x1C;
  // With the controller moved to device 0x1C, the install succeeds.
  BoardDevices *D = TryInstallBoardDevices(M, B, &Error);
  ASSERT_NE(D, nullptr) << Error;
  EXPECT_EQ(M.Pci().Get(0, 0x1C, 0), D->Nic.get());
  // 00:03.0 stays empty: the squatter was removed, and the controller went only where the board
  // put it.
  EXPECT_EQ(M.Pci().Get(0, 3, 0), nullptr);
}

} // namespace
} // namespace emu
