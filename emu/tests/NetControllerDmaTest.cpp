// The simulated network controller's engines and its wire, driven through
// the BAR as a driver would, with a DMA window of the test's own: the
// engine reset, what the DMA engines may reach, descriptor ownership, the
// capture file, the peer and the board's scripted frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "emu/tests/DeviceTestSupport.h"
#include "hw/NicRegisters.h"
#include "tests/support/TempFolder.h"

namespace emu {
namespace {

using namespace emu::test;

// BAR 0 is placed at this address in SetUp, and Reg and SetReg reach each register at this base
// plus its offset.
constexpr uint64_t kBar = 0xC0000000;
// Memory byte o is seen by the controller at kDeviceBase + o. That lies above 4 GiB, so the ring
// base high registers get 1 and the low ones get the offset.
constexpr uint64_t kDeviceBase = 0x1'0000'0000ULL; // device addresses of Memory
constexpr uint64_t kMs = kPsPerMs;

uint32_t Reg(uint32_t Offset) {
  return (uint32_t)MmioIn(kBar + Offset, 4);
}
void SetReg(uint32_t Offset, uint32_t Value) {
  MmioOut(kBar + Offset, Value, 4);
}

// A controller with running firmware, its BAR placed, bus mastering on,
// and a DMA window over Memory (device address kDeviceBase + offset).
class NetControllerDmaTest : public ::testing::Test {
protected:
  void SetUp() override {
    Board B;
    B.Nic.Mode = NicBootMode::BootLoader;
    B.Nic.LinkFrames = Scripted;
    Nic = PowerOn(B).Nic.get();
    // Offset 0x14 is written 0 as the high half, so the BAR sits at kBar.
    Nic->ConfigWrite(0x10, 4, (uint32_t)kBar);
    Nic->ConfigWrite(0x14, 4, 0);
    // Memory decoding lets the BAR answer. Bus mastering lets the DMA engines run, and the fault
    // test switches it off.
    Nic->ConfigWrite(kPciCommand, 2, kPciCommandMemory | kPciCommandBusMaster);
    Memory.assign(0x10000, 0);
    // Returns where [Address, Address + Length) lies in Memory, or nullptr when any of it falls
    // outside. The checks subtract rather than add, so a huge Length cannot wrap. Example:
    // kDeviceBase + 0xFFF0 with Length 0x20 leaves only 0x10 bytes, so the result is nullptr.
    Nic->DmaWindow = [this](uint64_t Address, uint64_t Length) -> void * {
      if (Address < kDeviceBase || Address - kDeviceBase > Memory.size() ||
          Length > Memory.size() - (Address - kDeviceBase))
        return nullptr;
      return Memory.data() + (Address - kDeviceBase);
    };
    // Each step is scheduled when the one before happens.
    Wait(B.Nic.OutOfResetPs);
    Wait(B.Nic.FirmwareStartPs);
    // Every test starts from here, and the engine reset test needs the firmware running.
    ASSERT_TRUE(Nic->FirmwareRunning());
  }

  // The receive ring at 0x0000 (16 descriptors), buffers of 2 KiB at 0x1000
  // + 0x800 * i; the transmit ring at 0x0100.
  void ProgramRings(uint32_t RxTail) {
    // Each descriptor is 16 bytes: the buffer's device address in bytes 0-7, the status at 8 and
    // the length at 10, as RxStatus and RxLength read them. Descriptor 15's buffer ends at 0x9000,
    // inside Memory.
    for (uint32_t I = 0; I < 16; ++I) {
      uint64_t Buffer = kDeviceBase + 0x1000 + 0x800 * I;
      memcpy(&Memory[16 * I], &Buffer, 8);
    }
    SetReg(NIC_REG_RX_RING_BASE_LOW, (uint32_t)kDeviceBase);
    SetReg(NIC_REG_RX_RING_BASE_HIGH, (uint32_t)(kDeviceBase >> 32));
    // Goes with the 2 KiB buffers: the 3000-byte frame test sees the cut at 2048 bytes.
    SetReg(NIC_REG_RX_BUFFER_SIZE, 2);
    // 0x10 is the ring's 16 descriptors, the size behind the "beyond a ring of 16" fault.
    SetReg(NIC_REG_RX_RING_CONTROL, 0x10 | NIC_RING_ENABLE);
    // Descriptors below the tail are handed to the controller, so a tail of 15 gives it all but
    // descriptor 15.
    SetReg(NIC_REG_RX_TAIL, RxTail);
    SetReg(NIC_REG_TX_RING_BASE_LOW, (uint32_t)(kDeviceBase + 0x100));
    SetReg(NIC_REG_TX_RING_BASE_HIGH, (uint32_t)(kDeviceBase >> 32));
    SetReg(NIC_REG_TX_RING_CONTROL, 0x10 | NIC_RING_ENABLE);
  }

  uint16_t RxStatus(uint32_t I) {
    uint16_t S;
    memcpy(&S, &Memory[16 * I + 8], 2);
    return S;
  }
  uint16_t RxLength(uint32_t I) {
    uint16_t L;
    memcpy(&L, &Memory[16 * I + 10], 2);
    return L;
  }
  // The length sits in bits 4 and up, and bit 21 marks a frame's last descriptor. The controller
  // sets bit 20 once the descriptor is done. Example: 20 bytes with End gives 0x140 | 0x200000 =
  // 0x200140.
  void TxDescriptor(uint32_t I, uint64_t Offset, uint32_t Length, bool End) {
    uint64_t Address = kDeviceBase + Offset;
    uint32_t Command = Length << 4 | (End ? 1u << 21 : 0);
    memcpy(&Memory[0x100 + 16 * I], &Address, 8);
    memcpy(&Memory[0x100 + 16 * I + 8], &Command, 4);
  }
  uint32_t TxCommand(uint32_t I) {
    uint32_t C;
    memcpy(&C, &Memory[0x100 + 16 * I + 8], 4);
    return C;
  }

  // Frames the board plays in, each with its delay. It is filled in a derived fixture's
  // constructor because SetUp, which runs later, copies it into the Board.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> Scripted;
  NetController *Nic = nullptr;
  std::vector<uint8_t> Memory;
};

TEST_F(NetControllerDmaTest, TheEngineResetNeedsRunningFirmwareAndStopsBothRings) {
  ProgramRings(15);
  // The start bit reads back set until the firmware completes the reset, which takes under 2 ms
  // here.
  SetReg(NIC_REG_ENGINE_RESET, NIC_ENGINE_RESET_START);
  EXPECT_NE(Reg(NIC_REG_ENGINE_RESET) & NIC_ENGINE_RESET_START, 0u);
  Wait(2 * kMs);
  EXPECT_EQ(Reg(NIC_REG_ENGINE_RESET) & NIC_ENGINE_RESET_START, 0u);
  EXPECT_EQ(Reg(NIC_REG_RX_RING_CONTROL) & NIC_RING_ENABLE, 0u);
  EXPECT_EQ(Reg(NIC_REG_TX_RING_CONTROL) & NIC_RING_ENABLE, 0u);
  // With the firmware stopped by a soft reset, it never completes.
  SetReg(NIC_REG_GLOBAL_CONTROL, NIC_GLOBAL_RESET_REQUEST);
  SetReg(NIC_REG_ENGINE_RESET, NIC_ENGINE_RESET_START);
  Wait(100 * kMs);
  EXPECT_NE(Reg(NIC_REG_ENGINE_RESET) & NIC_ENGINE_RESET_START, 0u);
  EXPECT_TRUE(Nic->Faults().empty());
}

TEST_F(NetControllerDmaTest, FramesLandInOwnedBuffersAndTheRestAreDropped) {
  ProgramRings(2); // owns descriptors 0 and 1
  std::vector<uint8_t> F = EthernetFrame({2, 0, 0, 0, 0, 1}, {2, 0, 0, 0, 0, 2}, 0x0800,
                                         std::vector<uint8_t>(100, 0x33));
  Nic->Link().Inject(F);
  // The extra bits end up in descriptor 1's status next to the done bit: 0x0008 | 0x0001 = 0x0009.
  Nic->Link().Inject(F, 0, 0x0008);
  Nic->Link().Inject(F);
  Wait(kMs);
  EXPECT_EQ(RxStatus(0), 0x0001);
  EXPECT_EQ(RxLength(0), F.size());
  EXPECT_EQ(std::vector<uint8_t>(Memory.begin() + 0x1000, Memory.begin() + 0x1000 + F.size()), F);
  EXPECT_EQ(RxStatus(1), 0x0009);
  EXPECT_EQ(RxStatus(2), 0); // no descriptor left: dropped
  EXPECT_FALSE(Nic->Link().Frames()[2].Delivered);
  EXPECT_EQ(Nic->RxHead(), 2u);
  // A frame longer than the buffer is cut; its whole length is reported.
  SetReg(NIC_REG_RX_TAIL, 3);
  Nic->Link().Inject(std::vector<uint8_t>(3000, 0x44));
  Wait(kMs);
  EXPECT_EQ(RxLength(2), 3000);
  EXPECT_EQ(Memory[0x2000 + 2047], 0x44);
  EXPECT_EQ(Memory[0x2000 + 2048], 0); // buffer 3 untouched
  EXPECT_TRUE(Nic->Faults().empty());
}

TEST_F(NetControllerDmaTest, DmaOutsideTheWindowOrWithoutBusMasteringIsAFaultNotDone) {
  ProgramRings(1);
  // Memory decoding stays on, so the registers still answer while DMA is refused.
  Nic->ConfigWrite(kPciCommand, 2, kPciCommandMemory);
  Nic->Link().Inject(std::vector<uint8_t>(60, 0x55));
  Wait(kMs);
  ASSERT_EQ(Nic->Faults().size(), 1u);
  EXPECT_NE(Nic->Faults()[0].find("while bus mastering is off"), std::string::npos);
  EXPECT_EQ(RxStatus(0), 0);
  Nic->ConfigWrite(kPciCommand, 2, kPciCommandMemory | kPciCommandBusMaster);
  Nic->Link().Inject(std::vector<uint8_t>(60, 0x55));
  Wait(kMs);
  EXPECT_EQ(RxStatus(0), 1);
  // Descriptor 1, given with a buffer outside the window.
  uint64_t Outside = kDeviceBase + 0x20000;
  memcpy(&Memory[16], &Outside, 8);
  SetReg(NIC_REG_RX_TAIL, 2);
  Nic->Link().Inject(std::vector<uint8_t>(60, 0x55));
  Wait(kMs);
  ASSERT_EQ(Nic->Faults().size(), 2u);
  EXPECT_NE(Nic->Faults()[1].find("outside every live mapping"), std::string::npos);
  EXPECT_EQ(RxStatus(1), 0);
}

TEST_F(NetControllerDmaTest, DescriptorsTheControllerOwnsAreNotTheDriversToWrite) {
  ProgramRings(4);
  // Tail 4 made descriptors 0-3 the controller's, and this changes byte 3 of descriptor 2's buffer
  // address.
  Memory[16 * 2 + 3] = 0x7F; // descriptor 2's address, while owned
  // A register read is enough for the changed descriptor to be found and reported.
  Reg(NIC_REG_FIRMWARE_VERSION);
  ASSERT_EQ(Nic->Faults().size(), 1u);
  EXPECT_NE(Nic->Faults()[0].find("receive descriptor 2"), std::string::npos);
  // Three faults follow the first one, and the last of them names the backward move.
  SetReg(NIC_REG_RX_TAIL, 1); // gives back 1-3 without their use
  ASSERT_EQ(Nic->Faults().size(), 4u);
  EXPECT_NE(Nic->Faults()[3].find("tail moved back"), std::string::npos);
  // On a ring of 16, only tails 0 to 15 are valid.
  SetReg(NIC_REG_RX_TAIL, 16);
  EXPECT_NE(Nic->Faults().back().find("beyond a ring of 16"), std::string::npos);
}

TEST_F(NetControllerDmaTest, AFrameGoesOutWhenItsLastDescriptorIsQueued) {
  ProgramRings(0);
  for (size_t I = 0; I < 64; ++I)
    Memory[0x4000 + I] = (uint8_t)I;
  // The pieces are back to back: 0x4000 + 14 = 0x400E, 0x400E + 30 = 0x402C, and 0x402C + 20 =
  // 0x4040. The frame is therefore the 64 pattern bytes.
  TxDescriptor(0, 0x4000, 14, false);
  TxDescriptor(1, 0x400E, 30, false);
  SetReg(NIC_REG_TX_TAIL, 2);
  EXPECT_TRUE(Nic->Link().Sent().empty()); // its end is not queued yet
  EXPECT_EQ(Reg(NIC_REG_TX_HEAD), 0u);
  TxDescriptor(2, 0x402C, 20, true);
  SetReg(NIC_REG_TX_TAIL, 3);
  // The frame goes out during the tail write itself, with no wait.
  ASSERT_EQ(Nic->Link().Sent().size(), 1u);
  EXPECT_EQ(Nic->Link().Sent()[0].Bytes,
            std::vector<uint8_t>(Memory.begin() + 0x4000, Memory.begin() + 0x4040));
  EXPECT_EQ(Reg(NIC_REG_TX_HEAD), 3u);
  for (uint32_t I = 0; I < 3; ++I)
    EXPECT_NE(TxCommand(I) & (1u << 20), 0u) << I;
  // Held back, then sent when resumed.
  Nic->Knobs().TxPaused = true;
  TxDescriptor(3, 0x4000, 60, true);
  SetReg(NIC_REG_TX_TAIL, 4);
  EXPECT_EQ(Nic->Link().Sent().size(), 1u);
  Nic->ResumeTransmit();
  EXPECT_EQ(Nic->Link().Sent().size(), 2u);
  EXPECT_TRUE(Nic->Faults().empty());
}

TEST_F(NetControllerDmaTest, ThePeerAnswersArpForItsOwnAddressOnly) {
  ProgramRings(15);
  NetLinkPeer &Peer = Nic->Link().Peer();
  MacAddress Me = {2, 0, 0, 0, 0, 0x42};
  Nic->Link().Send(ArpFrame(kArpRequest, Me, {10, 0, 2, 15}, {}, {10, 0, 2, 99}));
  Nic->Link().Send(ArpFrame(kArpRequest, Me, {10, 0, 2, 15}, {}, Peer.Ip));
  Wait(Peer.ReplyDelayPs);
  ASSERT_EQ(Nic->Link().Received().size(), 1u);
  EXPECT_EQ(Nic->Link().Received()[0].Bytes,
            ArpFrame(kArpReply, Peer.Mac, Peer.Ip, Me, {10, 0, 2, 15}));
  EXPECT_EQ(Nic->Link().Received()[0].TimePs - Nic->Link().Sent()[1].TimePs, Peer.ReplyDelayPs);
}

class ScriptedFrameTest : public NetControllerDmaTest {
protected:
  ScriptedFrameTest() {
    // Listed 500 us then 100 us, yet the 70-byte frame arrives first. Each delay counts from the
    // first receive enable, so the frames land in time order, with the 60-byte one in descriptor
    // 1.
    Scripted = {{500 * kPsPerUs, std::vector<uint8_t>(60, 0xAB)},
                {100 * kPsPerUs, std::vector<uint8_t>(70, 0xCD)}};
  }
};

TEST_F(ScriptedFrameTest, TheBoardsFramesFollowTheFirstReceiveEnable) {
  // Receive is not yet enabled, so the script has not started.
  Wait(10 * kMs);
  EXPECT_TRUE(Nic->Link().Frames().empty());
  uint64_t Enabled = NowPs();
  ProgramRings(15);
  Wait(kMs);
  ASSERT_EQ(Nic->Link().Received().size(), 2u);
  EXPECT_EQ(Nic->Link().Received()[0].Bytes.size(), 70u);
  EXPECT_GE(Nic->Link().Received()[0].TimePs - Enabled, 100 * kPsPerUs);
  EXPECT_EQ(RxLength(1), 60);
}

TEST_F(NetControllerDmaTest, TheCaptureIsAClassicPcapOfEveryFrame) {
  fwtest::TempFolder Scratch("net-link");
  std::string File = Scratch.Path("link.pcap");
  std::string Error;
  ASSERT_TRUE(Nic->Link().StartCapture(File, &Error)) << Error;
  ProgramRings(15);
  // Makes the record's timestamp carry both whole seconds and microseconds.
  Wait(1'234'567 * kPsPerUs); // 1.234567 s
  uint64_t At = NowPs();
  Nic->Link().Send(std::vector<uint8_t>(61, 0x11));
  Nic->Link().StopCapture();
  std::ifstream In(File, std::ios::binary);
  std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)), {});
  // The file is a 24-byte file header, a 16-byte record header, then the 61 frame bytes.
  ASSERT_EQ(Bytes.size(), 24u + 16 + 61);
  auto U32 = [&](size_t At) {
    uint32_t V;
    memcpy(&V, &Bytes[At], 4);
    return V;
  };
  EXPECT_EQ(U32(0), 0xA1B2C3D4u);
  EXPECT_EQ(U32(4), 0x00040002u); // version 2.4
  EXPECT_EQ(U32(16), 65535u);     // snap length
  EXPECT_EQ(U32(20), 1u);         // Ethernet
  // The record header holds virtual time as seconds and the remaining microseconds, then the
  // captured and the original length.
  EXPECT_EQ(U32(24), (uint32_t)(At / kPsPerSecond));
  EXPECT_EQ(U32(28), (uint32_t)(At % kPsPerSecond / kPsPerUs));
  EXPECT_EQ(U32(32), 61u);
  EXPECT_EQ(U32(36), 61u);
  EXPECT_EQ(Bytes[40], 0x11);
  // A file in a folder that does not exist cannot be created, so the capture does not start and
  // Error says why.
  std::filesystem::path Nowhere = std::filesystem::temp_directory_path() / "no-such-folder";
  EXPECT_FALSE(Nic->Link().StartCapture((Nowhere / "x.pcap").string(), &Error));
  EXPECT_NE(Error.find("cannot write the capture file"), std::string::npos);
}

} // namespace
} // namespace emu
