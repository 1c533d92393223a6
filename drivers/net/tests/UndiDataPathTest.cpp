// The UNDI data path against the controller's DMA engines: frames to the
// wire and back, the transmit ring's slots, the receive ring's buffers.
#include <array>
#include <cstring>
#include <vector>

#include "drivers/net/tests/NicDriverTestSupport.h"
#include "emu/standins/StandIns.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace nictest {
namespace {

constexpr uint64_t kMs = emu::kPsPerMs;
constexpr uint64_t kSecond = emu::kPsPerSecond;
// kOther has the locally administered bit set and is neither broadcast nor the station, so frames
// to it are plain unicast to another host.
const emu::MacAddress kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const emu::MacAddress kOther = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};

std::vector<uint8_t> Payload(size_t Length, uint8_t Seed) {
  std::vector<uint8_t> P(Length);
  for (size_t I = 0; I < Length; ++I)
    P[I] = (uint8_t)(Seed + 7 * I);
  return P;
}

class UndiDataPathTest : public NicInterfaceTest {
protected:
  // The interface is brought up before each test. The station address is copied only after
  // BringUp, so Station matches what the adapter holds.
  void SetUp() override {
    NicInterfaceTest::SetUp();
    BringUp();
    memcpy(Station.data(), Adapter->StationAddress, 6);
  }

  // A frame from the station with a payload of Length bytes.
  std::vector<uint8_t> Frame(size_t Length, uint8_t Seed, const emu::MacAddress &To = kOther) {
    // The result is 14 header bytes plus the payload with type 0x0800, so Length 46 gives a
    // 60-byte frame.
    return emu::EthernetFrame(To, Station, 0x0800, Payload(Length, Seed));
  }

  PXE_CDB SendWhole(std::vector<uint8_t> &F, UINT16 OpFlags = 0) {
    // Fields in order: frame address, data length without the 14-byte media header, header length,
    // then zero. A 60-byte frame gives data length 46.
    PXE_CPB_TRANSMIT Cpb = {(UINT64)(UINTN)F.data(), (UINT32)(F.size() - 14), 14, 0};
    return Run(PXE_OPCODE_TRANSMIT, OpFlags, &Cpb, sizeof Cpb);
  }

  PXE_CDB SendFragments(std::vector<std::vector<uint8_t>> &Pieces, UINT16 OpFlags = 0) {
    PXE_CPB_TRANSMIT_FRAGMENTS Cpb = {};
    Cpb.MediaheaderLen = 14;
    Cpb.FragCnt = (UINT16)Pieces.size();
    for (size_t I = 0; I < Pieces.size(); ++I) {
      Cpb.FragDesc[I].FragAddr = (UINT64)(UINTN)Pieces[I].data();
      Cpb.FragDesc[I].FragLen = (UINT32)Pieces[I].size();
      // FrameLen is the sum of all pieces, header included, e.g. 14 + 20 + 30 = 64.
      Cpb.FrameLen += (UINT32)Pieces[I].size();
    }
    // The block is sent only as long as its filled descriptors need: 8 bytes before the array plus
    // 16 per descriptor, so three pieces give 56.
    UINT16 Size = (UINT16)(8 + 16 * Pieces.size());
    return Run(PXE_OPCODE_TRANSMIT, OpFlags | PXE_OPFLAGS_TRANSMIT_FRAGMENTED, &Cpb, Size);
  }

  // GET_STATUS for transmitted buffers with a DB of DbSize bytes; the
  // buffers it reported.
  std::vector<UINT64> Collect(UINT16 DbSize, PXE_CDB *Out = nullptr) {
    // Filled with 0xEE so entries the driver did not write stand out.
    std::vector<UINT8> Db(DbSize, 0xEE);
    PXE_CDB Cdb = Run(PXE_OPCODE_GET_STATUS, PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS, nullptr, 0,
                      DbSize ? Db.data() : nullptr, DbSize);
    if (Out != nullptr)
      *Out = Cdb;
    std::vector<UINT64> Buffers;
    // The first 8 DB bytes are skipped. Entries are read only on success and only as far as the
    // returned DBsize reaches, so DBsize 40 yields four addresses at offsets 8, 16, 24 and 32, and
    // DBsize 8 yields none.
    for (size_t I = 8; Cdb.StatCode == 0 && I + 8 <= Cdb.DBsize; I += 8) {
      UINT64 B;
      memcpy(&B, Db.data() + I, 8);
      Buffers.push_back(B);
    }
    return Buffers;
  }

  struct Received {
    PXE_CDB Cdb;
    PXE_DB_RECEIVE Db;
    std::vector<uint8_t> Buffer;
  };
  Received Receive(size_t BufferLen) {
    Received R;
    R.Buffer.assign(BufferLen + 16, 0xEE); // room past BufferLen shows any overrun
    // The length given is BufferLen, not the allocation, so the 16 guard bytes past it must stay
    // 0xEE.
    PXE_CPB_RECEIVE Cpb = {(UINT64)(UINTN)R.Buffer.data(), (UINT32)BufferLen, 0};
    // A failed receive must leave this DB as filled, which the receive tests check through
    // FrameLen.
    memset(&R.Db, 0xEE, sizeof R.Db);
    R.Cdb = Run(PXE_OPCODE_RECEIVE, 0, &Cpb, sizeof Cpb, &R.Db, sizeof R.Db);
    return R;
  }

  void Inject(const std::vector<uint8_t> &F, uint16_t ErrorBits = 0) {
    Nic->Link().Inject(F, 0, ErrorBits);
    // The 10 µs of virtual time let the controller place the frame in the receive ring before the
    // next command.
    LetTimePass(10 * emu::kPsPerUs);
  }

  emu::MacAddress Station;
};

// ---- Transmit ---------------------------------------------------------------------------

TEST_F(UndiDataPathTest, WholeAndFragmentedFramesReachTheWireOnceSent) {
  // Paused transmit keeps the descriptors in the ring so their contents can be checked before
  // anything goes out.
  Nic->Knobs().TxPaused = true;
  std::vector<uint8_t> Whole = Frame(46, 1); // 60 bytes
  ASSERT_EQ(SendWhole(Whole).StatCode, PXE_STATCODE_SUCCESS);
  const NIC_TX_DESCRIPTOR *D0 = NicTxDescriptor(Adapter, 0);
  EXPECT_EQ(D0->Command, 0x08200001u | (60u << 4));
  EXPECT_EQ(D0->Payload, 46u << 14);
  EXPECT_EQ(D0->Address, (UINT64)(UINTN)Whole.data() + emu::standins::kPciDmaOffset);

  std::vector<uint8_t> All = Frame(50, 2);
  std::vector<std::vector<uint8_t>> Pieces = {{All.begin(), All.begin() + 14},
                                              {All.begin() + 14, All.begin() + 34},
                                              {All.begin() + 34, All.end()}};
  ASSERT_EQ(SendFragments(Pieces).StatCode, PXE_STATCODE_SUCCESS);
  const UINT32 Lengths[] = {14, 20, 30};
  for (int I = 0; I < 3; ++I) {
    const NIC_TX_DESCRIPTOR *D = NicTxDescriptor(Adapter, 1 + I);
    // Each fragment takes its own slot, 1 to 3, with its length from bit 4. Only the last carries
    // bit 21. Only the first carries a payload field, 64, which is the whole frame length summed
    // by SendFragments rather than the 50 data bytes.
    EXPECT_EQ(D->Command, (Lengths[I] << 4) | (I == 2 ? 1u << 21 : 0)) << I;
    EXPECT_EQ(D->Payload, I == 0 ? 64u << 14 : 0) << I;
  }
  // One slot for the whole frame plus three for the fragments: the register at 0x7C10 reads 4.
  EXPECT_EQ(Nic->Peek(0x7C10), 4u);

  // Nothing has gone yet: no buffer comes back.
  PXE_CDB Cdb;
  // With nothing sent, no buffers come back, DBsize shrinks to the 8-byte prefix, and the flags
  // carry 0x20 beside complete.
  EXPECT_TRUE(Collect(264, &Cdb).empty());
  EXPECT_EQ(Cdb.StatFlags, PXE_STATFLAGS_COMMAND_COMPLETE | 0x20);
  EXPECT_EQ(Cdb.DBsize, 8);
  EXPECT_TRUE(Nic->Link().Sent().empty());

  Nic->ResumeTransmit();
  std::vector<emu::NetLinkFrame> Sent = Nic->Link().Sent();
  // Resuming sends both frames in queue order. The fragmented one reaches the wire as one frame
  // equal to All.
  ASSERT_EQ(Sent.size(), 2u);
  EXPECT_EQ(Sent[0].Bytes, Whole);
  EXPECT_EQ(Sent[1].Bytes, All);
  EXPECT_EQ(Nic->TxHead(), 4u);
  std::vector<UINT64> Back = Collect(264, &Cdb);
  // DBsize 40 = 8 + 4*8: each slot's buffer is reported on its own, the three fragments included,
  // in ring order.
  EXPECT_EQ(Cdb.DBsize, 40);
  EXPECT_EQ(Back, (std::vector<UINT64>{(UINT64)(UINTN)Whole.data(), (UINT64)(UINTN)Pieces[0].data(),
                                       (UINT64)(UINTN)Pieces[1].data(),
                                       (UINT64)(UINTN)Pieces[2].data()}));
  EXPECT_TRUE(PciRecord(*Nic)->Mappings.size() == 2); // the two DMA buffers only
}

// These three frames are not paused, so they are sent at once and wait only to be collected.
TEST_F(UndiDataPathTest, GetStatusReportsAsManyBuffersAsItsDbHolds) {
  std::vector<std::vector<uint8_t>> Frames;
  for (uint8_t I = 0; I < 3; ++I)
    Frames.push_back(Frame(46, I));
  for (auto &F : Frames)
    ASSERT_EQ(SendWhole(F).StatCode, PXE_STATCODE_SUCCESS);
  PXE_CDB Cdb;
  // Too small a DB for even one buffer: refused, with or without the ask.
  std::vector<UINT8> Small(8);
  Cdb =
      Run(PXE_OPCODE_GET_STATUS, PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS, nullptr, 0, Small.data(), 8);
  EXPECT_EQ(Cdb.StatCode, PXE_STATCODE_INVALID_CDB);
  EXPECT_EQ(Cdb.StatFlags, 0x8020);
  // Without the ask for buffers, the same 8-byte DB gives flags 0x8000, lacking the 0x20 seen just
  // above.
  Cdb = Run(PXE_OPCODE_GET_STATUS, 0, nullptr, 0, Small.data(), 8);
  EXPECT_EQ(Cdb.StatFlags, 0x8000);
  // A 24-byte DB holds 8 + 2*8, so two of the three buffers come back. The third stays for the
  // next call, which gets it with a 16-byte DB.
  EXPECT_EQ(Collect(24, &Cdb).size(), 2u);
  EXPECT_EQ(Cdb.DBsize, 24);
  EXPECT_EQ(Collect(16, &Cdb), std::vector<UINT64>{(UINT64)(UINTN)Frames[2].data()});
  EXPECT_EQ(Cdb.DBsize, 16);
  EXPECT_TRUE(Collect(264, &Cdb).empty());
  EXPECT_EQ(Cdb.StatFlags, PXE_STATFLAGS_COMMAND_COMPLETE | 0x20);
  EXPECT_EQ(Cdb.DBsize, 8);
  // Without the ask for buffers nothing is collected, and DBsize stays.
  ASSERT_EQ(SendWhole(Frames[0]).StatCode, PXE_STATCODE_SUCCESS);
  std::vector<UINT8> Db(264);
  // Without the flag the pending buffer is not taken and DBsize keeps 264. The Collect after it
  // still finds exactly that one.
  Cdb = Run(PXE_OPCODE_GET_STATUS, 0, nullptr, 0, Db.data(), 264);
  EXPECT_EQ(Cdb.StatFlags, PXE_STATFLAGS_COMMAND_COMPLETE);
  EXPECT_EQ(Cdb.DBsize, 264);
  EXPECT_EQ(Collect(264).size(), 1u);
}

TEST_F(UndiDataPathTest, FifteenFramesFillTheRingAndNoneIsLost) {
  Nic->Knobs().TxPaused = true;
  std::vector<std::vector<uint8_t>> Frames;
  // Sixteen frames with payloads of 46 to 61 bytes; only fifteen fit in the ring at once.
  for (uint8_t I = 0; I < 16; ++I)
    Frames.push_back(Frame(46 + I, I));
  for (int I = 0; I < 15; ++I)
    ASSERT_EQ(SendWhole(Frames[I]).StatCode, PXE_STATCODE_SUCCESS) << I;
  // A sixteenth would put the tail on the head: the controller would see
  // an empty ring and every frame would stay.
  PXE_CDB Cdb = SendWhole(Frames[15]);
  EXPECT_EQ(Cdb.StatCode, PXE_STATCODE_QUEUE_FULL);
  EXPECT_EQ(Cdb.StatFlags, PXE_STATFLAGS_COMMAND_FAILED);
  // The refused frame took no slot: TxNext and the 0x7C10 register both stay at 15.
  EXPECT_EQ(Adapter->TxNext, 15);
  EXPECT_EQ(Nic->Peek(0x7C10), 15u);
  Nic->ResumeTransmit();
  std::vector<emu::NetLinkFrame> Sent = Nic->Link().Sent();
  ASSERT_EQ(Sent.size(), 15u);
  for (int I = 0; I < 15; ++I)
    EXPECT_EQ(Sent[I].Bytes, Frames[I]) << I;
  EXPECT_EQ(Collect(264).size(), 15u);
  // Once the fifteen are collected their slots are free, and the sixteenth is taken.
  EXPECT_EQ(SendWhole(Frames[15]).StatCode, PXE_STATCODE_SUCCESS);

  // Fragments take a slot each: a frame with more than are free is
  // refused whole.
  Nic->Knobs().TxPaused = true;
  // Collecting frees the slot of the frame sent just before. Thirteen queued frames then leave 15
  // - 13 = 2 slots free, so three fragments don't fit and two do.
  Collect(264);
  for (int I = 0; I < 13; ++I)
    ASSERT_EQ(SendWhole(Frames[I]).StatCode, PXE_STATCODE_SUCCESS) << I;
  std::vector<uint8_t> All = Frame(46, 9);
  std::vector<std::vector<uint8_t>> Three = {{All.begin(), All.begin() + 14},
                                             {All.begin() + 14, All.begin() + 30},
                                             {All.begin() + 30, All.end()}};
  UINT16 Next = Adapter->TxNext;
  EXPECT_EQ(SendFragments(Three).StatCode, PXE_STATCODE_QUEUE_FULL);
  // A refused fragmented frame queues none of its pieces, so TxNext is unchanged.
  EXPECT_EQ(Adapter->TxNext, Next);
  std::vector<std::vector<uint8_t>> Two = {{All.begin(), All.begin() + 14},
                                           {All.begin() + 14, All.end()}};
  EXPECT_EQ(SendFragments(Two).StatCode, PXE_STATCODE_SUCCESS);
  Nic->ResumeTransmit();
  EXPECT_EQ(Nic->Link().Sent().back().Bytes, All);
}

TEST_F(UndiDataPathTest, TransmitBlocksAreCheckedBeforeAnythingIsQueued) {
  std::vector<uint8_t> F = Frame(46, 3);
  PXE_CPB_TRANSMIT_FRAGMENTS Fragments = {};
  Fragments.FragCnt = 17;
  // A data length of 0x10000 is more than a descriptor holds. It only matters once the block is
  // long enough to be read.
  PXE_CPB_TRANSMIT Whole = {(UINT64)(UINTN)F.data(), 0x10000, 14, 0};
  struct Case {
    const char *Name;
    UINT16 OpFlags;
    const void *Cpb;
    UINT16 CpbSize;
    UINT16 FragCnt;
    UINT16 StatCode;
  };
  // Size checks come before content checks. 15 bytes is short of the whole-frame block and 7 is
  // short of the fragment header, so both give INVALID_CDB, while full blocks with bad contents
  // give INVALID_CPB. A block of 8 + 32 has room for two descriptors only.
  const Case Cases[] = {
      {"whole frame, short block", 0, &Whole, 15, 0, PXE_STATCODE_INVALID_CDB},
      {"whole frame longer than a descriptor holds", 0, &Whole, 16, 0, PXE_STATCODE_INVALID_CPB},
      {"fragments, short header", 2, &Fragments, 7, 0, PXE_STATCODE_INVALID_CDB},
      {"seventeen fragments", 2, &Fragments, sizeof Fragments, 17, PXE_STATCODE_INVALID_CPB},
      {"three fragments in a block for two", 2, &Fragments, 8 + 32, 3, PXE_STATCODE_INVALID_CPB},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Fragments.FragCnt = C.FragCnt;
    // FragCnt and the first three descriptors are reset for each case, so one case's values don't
    // reach the next.
    for (int I = 0; I < 3; ++I)
      Fragments.FragDesc[I] = {(UINT64)(UINTN)F.data(), 14, 0};
    PXE_CDB Cdb = Run(PXE_OPCODE_TRANSMIT, C.OpFlags, C.Cpb, C.CpbSize);
    EXPECT_EQ(Cdb.StatCode, C.StatCode);
    EXPECT_EQ(Adapter->TxNext, 0);
    // Each refusal leaves the ring and the PCI mappings as they were, with two mappings.
    EXPECT_EQ(PciRecord(*Nic)->Mappings.size(), 2u);
  }
  // Mappings refused or short: nothing is queued and nothing stays mapped.
  emu::standins::PciIoDevice *D = PciRecord(*Nic);
  // The next mapping is refused, so the whole frame fails before any slot is taken.
  D->MapFailures = 1;
  EXPECT_EQ(SendWhole(F).StatCode, PXE_STATCODE_INVALID_PARAMETER);
  std::vector<uint8_t> All = Frame(46, 4);
  std::vector<std::vector<uint8_t>> Pieces = {{All.begin(), All.begin() + 14},
                                              {All.begin() + 14, All.end()}};
  D->MapLimit = 20; // the second fragment's mapping comes back short
  PXE_CDB Cdb = SendFragments(Pieces);
  EXPECT_EQ(Cdb.StatCode, PXE_STATCODE_INVALID_PARAMETER);
  EXPECT_EQ(Cdb.StatFlags, PXE_STATFLAGS_COMMAND_FAILED);
  // Cleared so later mappings in this test are full again.
  D->MapLimit = 0;
  EXPECT_EQ(Adapter->TxNext, 0);
  // The first fragment's mapping, made before the second came back short, is not left behind: the
  // count is back to two.
  EXPECT_EQ(D->Mappings.size(), 2u);
  EXPECT_TRUE(Nic->Link().Sent().empty());
  // No fragments: nothing queued, and a success.
  Fragments.FragCnt = 0;
  // A fragment header of 8 bytes with FragCnt 0 is accepted and queues nothing.
  EXPECT_EQ(Run(PXE_OPCODE_TRANSMIT, 2, &Fragments, 8).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ(Adapter->TxNext, 0);
}

// These are globals because the driver calls the recorders through plain function pointers with no
// context. Each test runs in a process of its own, so they start empty.
std::vector<UINTN> gDelays;
UINT64 gDelayId = 0;
// Records the Unique_ID and the microseconds, then lets the same time pass, so the driver's
// timeout still elapses in virtual time.
void EFIAPI RecordDelay(UINT64 UniqueId, UINTN Microseconds) {
  gDelayId = UniqueId;
  gDelays.push_back(Microseconds);
  emu::standins::WaitVirtualTime(Microseconds * emu::kPsPerUs);
}
// A 3.0 client's delay: the microseconds alone.
std::vector<UINT64> gDelays30;
void EFIAPI RecordDelay30(UINT64 Microseconds) {
  gDelays30.push_back(Microseconds);
  emu::standins::WaitVirtualTime(Microseconds * emu::kPsPerUs);
}

TEST_F(UndiDataPathTest, ABlockingTransmitGivesUpAfterOneSecond) {
  std::vector<uint8_t> F = Frame(46, 5);
  ASSERT_EQ(SendWhole(F, PXE_OPFLAGS_TRANSMIT_BLOCK).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ(Collect(264).size(), 1u);

  Nic->Knobs().TxPaused = true;
  // While paused, the blocking transmit waits in virtual time and gives up after at least one
  // second and less than 1.1 seconds.
  uint64_t Before = emu::Machine::Current().Time().NowPs();
  PXE_CDB Cdb = SendWhole(F, PXE_OPFLAGS_TRANSMIT_BLOCK);
  uint64_t Took = emu::Machine::Current().Time().NowPs() - Before;
  EXPECT_EQ(Cdb.StatCode, PXE_STATCODE_DEVICE_FAILURE);
  EXPECT_EQ(Cdb.StatFlags, PXE_STATFLAGS_COMMAND_FAILED);
  EXPECT_GE(Took, kSecond);
  EXPECT_LT(Took, kSecond + 100 * kMs);
  // The frame stays queued until it is sent and collected.
  EXPECT_TRUE(Collect(264).empty());
  Nic->ResumeTransmit();
  EXPECT_EQ(Collect(264).size(), 1u);

  // A client's own delay is used, with its Unique_ID.
  EXPECT_EQ(Run(PXE_OPCODE_SHUTDOWN).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ(Run(PXE_OPCODE_STOP).StatCode, PXE_STATCODE_SUCCESS);
  PXE_CPB_START_31 Start = {};
  // START with a 3.1 block carries the client's delay callback and Unique_ID.
  Start.Delay = (UINT64)(UINTN)RecordDelay;
  Start.Unique_ID = 0xC0FFEE;
  ASSERT_EQ(Run(PXE_OPCODE_START, 0, &Start, sizeof Start).StatCode, PXE_STATCODE_SUCCESS);
  PXE_CPB_INITIALIZE Init = {};
  ASSERT_EQ(Run(PXE_OPCODE_INITIALIZE, 0, &Init, sizeof Init).StatCode, PXE_STATCODE_SUCCESS);
  Nic->Knobs().TxPaused = true;
  EXPECT_EQ(SendWhole(F, PXE_OPFLAGS_TRANSMIT_BLOCK).StatCode, PXE_STATCODE_DEVICE_FAILURE);
  // The one-second limit is spent as 100 calls of 10 000 µs through the client's delay, each with
  // its Unique_ID.
  EXPECT_EQ(gDelays, std::vector<UINTN>(100, 10'000));
  EXPECT_EQ(gDelayId, 0xC0FFEEu);

  // A 3.0 client's delay is called in its own form, with no Unique_ID.
  Nic->ResumeTransmit();
  EXPECT_EQ(Collect(264).size(), 1u);
  EXPECT_EQ(Run(PXE_OPCODE_SHUTDOWN).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ(Run(PXE_OPCODE_STOP).StatCode, PXE_STATCODE_SUCCESS);
  PXE_CPB_START_30 Start30 = {};
  Start30.Delay = (UINT64)(UINTN)RecordDelay30;
  ASSERT_EQ(Run(PXE_OPCODE_START, 0, &Start30, sizeof Start30).StatCode, PXE_STATCODE_SUCCESS);
  ASSERT_EQ(Run(PXE_OPCODE_INITIALIZE, 0, &Init, sizeof Init).StatCode, PXE_STATCODE_SUCCESS);
  Nic->Knobs().TxPaused = true;
  // Cleared so that any call in the 3.1 form during the next transmit would show.
  gDelays.clear();
  EXPECT_EQ(SendWhole(F, PXE_OPFLAGS_TRANSMIT_BLOCK).StatCode, PXE_STATCODE_DEVICE_FAILURE);
  EXPECT_EQ(gDelays30, std::vector<UINT64>(100, 10'000));
  EXPECT_TRUE(gDelays.empty());
}

// ---- Receive ----------------------------------------------------------------------------

struct ReceiveCase {
  const char *Name;
  size_t FrameBytes; // the whole frame; 0: an empty one
  int To;            // 0 broadcast, 1 multicast, 2 the station, 3 another host
  uint16_t ErrorBits;
  size_t BufferLen;
  UINT16 StatCode;
  UINT8 Type;
  // FrameLen and Type are checked only when StatCode is success.
  UINT32 FrameLen;
};

// Lets gtest print a case by its name.
std::ostream &operator<<(std::ostream &Out, const ReceiveCase &C) {
  return Out << C.Name;
}

class UndiReceiveTest : public UndiDataPathTest,
                        public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(UndiReceiveTest, WhatTheClientGetsOfAFrame) {
  const ReceiveCase &C = GetParam();
  const emu::MacAddress Multicast = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
  const emu::MacAddress *To[] = {&kBroadcast, &Multicast, &Station, &kOther};
  std::vector<uint8_t> F;
  // With FrameBytes 0 no frame is built and an empty one is injected. Otherwise the payload is
  // FrameBytes - 14, so the whole frame is FrameBytes long.
  if (C.FrameBytes != 0)
    F = emu::EthernetFrame(*To[C.To], kOther, 0x0608, Payload(C.FrameBytes - 14, 0x31));
  Inject(F, C.ErrorBits);
  // The controller must have delivered the frame to the ring, so every outcome below comes from
  // the driver's receive path.
  ASSERT_TRUE(Nic->Link().Frames().back().Delivered);
  Received R = Receive(C.BufferLen);
  EXPECT_EQ(R.Cdb.StatCode, C.StatCode);
  EXPECT_EQ(R.Cdb.StatFlags,
            C.StatCode == 0 ? PXE_STATFLAGS_COMMAND_COMPLETE : PXE_STATFLAGS_COMMAND_FAILED);
  // Consumed either way, its buffer back with the controller.
  EXPECT_EQ(Adapter->RxNext, 1);
  // RxRefill starts at 15 on an empty ring. After one frame the consumed buffer is handed back and
  // the refill index wraps to 0, leaving descriptor 15 pointing at its buffer's device address.
  EXPECT_EQ(Adapter->RxRefill, 0);
  EXPECT_EQ(NicRxDescriptor(Adapter, 15)->Address, NicRxBufferDevice(Adapter, 15));
  // Bytes copied are min(BufferLen, frame) on success and none on failure. For 1514 into 1000 the
  // first 1000 bytes arrive and the guard region stays 0xEE, while FrameLen still reports 1514.
  size_t Copied = C.StatCode == 0 ? std::min(C.BufferLen, F.size()) : 0;
  std::vector<uint8_t> Expected(F.begin(), F.begin() + (long)Copied);
  Expected.resize(C.BufferLen + 16, 0xEE);
  EXPECT_EQ(R.Buffer, Expected);
  if (C.StatCode != 0) {
    EXPECT_EQ(R.Db.FrameLen, 0xEEEEEEEEu); // the DB untouched
    return;
  }
  EXPECT_EQ(R.Db.FrameLen, C.FrameLen);
  EXPECT_EQ(R.Db.Type, C.Type);
  EXPECT_EQ(R.Db.MediaHeaderLen, 14);
  EXPECT_EQ(memcmp(&R.Db.Protocol, "\x06\x08", 2), 0); // as on the wire
  EXPECT_EQ(memcmp(R.Db.DestAddr, To[C.To]->data(), 6), 0);
  EXPECT_EQ(memcmp(R.Db.SrcAddr, kOther.data(), 6), 0);
}

// Error bits 0x04, 0x08 and 0x10 each turn a frame into NO_DATA. So do an empty frame and a
// 4000-byte frame, even with a 4096-byte buffer.
INSTANTIATE_TEST_SUITE_P(
    Frames, UndiReceiveTest,
    ::testing::Values(
        ReceiveCase{"broadcast", 60, 0, 0, 2048, 0, PXE_FRAME_TYPE_BROADCAST, 60},
        ReceiveCase{"multicast", 60, 1, 0, 2048, 0, PXE_FRAME_TYPE_FILTERED_MULTICAST, 60},
        ReceiveCase{"unicast", 100, 2, 0, 2048, 0, PXE_FRAME_TYPE_UNICAST, 100},
        ReceiveCase{"promiscuous", 60, 3, 0, 2048, 0, PXE_FRAME_TYPE_PROMISCUOUS, 60},
        ReceiveCase{"error_bit_2", 60, 2, 0x04, 2048, PXE_STATCODE_NO_DATA, 0, 0},
        ReceiveCase{"error_bit_3", 60, 2, 0x08, 2048, PXE_STATCODE_NO_DATA, 0, 0},
        ReceiveCase{"error_bit_4", 60, 2, 0x10, 2048, PXE_STATCODE_NO_DATA, 0, 0},
        ReceiveCase{"empty_frame", 0, 2, 0, 2048, PXE_STATCODE_NO_DATA, 0, 0},
        ReceiveCase{"1514_into_1000", 1514, 2, 0, 1000, 0, PXE_FRAME_TYPE_UNICAST, 1514},
        ReceiveCase{"4000_reported_by_the_controller", 4000, 2, 0, 4096, PXE_STATCODE_NO_DATA, 0,
                    0}),
    [](const ::testing::TestParamInfo<ReceiveCase> &I) { return I.param.Name; });

TEST_F(UndiDataPathTest, AnEmptyRingHasNoData) {
  Received R = Receive(2048);
  EXPECT_EQ(R.Cdb.StatCode, PXE_STATCODE_NO_DATA);
  EXPECT_EQ(R.Cdb.StatFlags, PXE_STATFLAGS_COMMAND_FAILED);
  EXPECT_EQ(Adapter->RxNext, 0);
  // RxNext 0 and RxRefill 15 are the indices of a ring with nothing taken.
  EXPECT_EQ(Adapter->RxRefill, 15);
  // GET_STATUS sees the length of the next frame before RECEIVE takes it.
  std::vector<uint8_t> F = Frame(80, 6, Station);
  Inject(F);
  std::vector<UINT8> Db(16, 0);
  ASSERT_EQ(Run(PXE_OPCODE_GET_STATUS, 0, nullptr, 0, Db.data(), 16).StatCode, 0);
  UINT32 RxFrameLen;
  memcpy(&RxFrameLen, Db.data(), 4);
  // The first four DB bytes hold the next frame's length: 80 payload + 14 header = 94.
  EXPECT_EQ(RxFrameLen, 94u);
  EXPECT_EQ(Receive(2048).Cdb.StatCode, PXE_STATCODE_SUCCESS);
}

// Forty frames each way go around both 16-slot rings twice and leave both heads at 40 % 16 = 8.
TEST_F(UndiDataPathTest, FortyFramesEachWayAroundBothRings) {
  std::vector<std::vector<uint8_t>> Out;
  for (int I = 0; I < 40; ++I) {
    // In: one frame, taken at once.
    std::vector<uint8_t> In = Frame(46 + I, (uint8_t)I, Station);
    Inject(In);
    Received R = Receive(2048);
    ASSERT_EQ(R.Cdb.StatCode, PXE_STATCODE_SUCCESS) << I;
    EXPECT_EQ(std::vector<uint8_t>(R.Buffer.begin(), R.Buffer.begin() + (long)In.size()), In) << I;
    // Out: a frame, collected every third one.
    Out.push_back(Frame(46 + I, (uint8_t)(0x80 + I)));
  }
  for (int I = 0; I < 40; ++I) {
    ASSERT_EQ(SendWhole(Out[I]).StatCode, PXE_STATCODE_SUCCESS) << I;
    // Collecting after every third send frees slots as the ring turns; the final Collect takes the
    // rest.
    if (I % 3 == 2)
      Collect(264);
  }
  Collect(264);
  std::vector<emu::NetLinkFrame> Sent = Nic->Link().Sent();
  ASSERT_EQ(Sent.size(), 40u);
  for (int I = 0; I < 40; ++I)
    EXPECT_EQ(Sent[I].Bytes, Out[I]) << I;
  EXPECT_EQ(Nic->RxHead(), 40u % 16);
  EXPECT_EQ(Nic->TxHead(), 40u % 16);
  // TearDown: and no fault of ownership on the way.
}

// ---- Headers and media status -------------------------------------------------------------

TEST_F(UndiDataPathTest, FillHeaderWritesAddressesAndTheProtocolAsGiven) {
  std::vector<uint8_t> Header(14, 0xEE);
  PXE_CPB_FILL_HEADER Whole = {};
  memcpy(Whole.SrcAddr, Station.data(), 6);
  memcpy(Whole.DestAddr, kBroadcast.data(), 6);
  Whole.MediaHeader = (UINT64)(UINTN)Header.data();
  // Protocol 0x0008 is expected in the header as the bytes 08 00, the field as given.
  Whole.Protocol = 0x0008;
  Whole.MediaHeaderLen = 13; // too short for what is written
  EXPECT_EQ(Run(PXE_OPCODE_FILL_HEADER, 0, &Whole, sizeof Whole).StatCode,
            PXE_STATCODE_INVALID_CDB);
  // The refused fill writes nothing into the header.
  EXPECT_EQ(Header, std::vector<uint8_t>(14, 0xEE));
  Whole.MediaHeaderLen = 14;
  // A block one byte short is refused even with a valid header length.
  EXPECT_EQ(Run(PXE_OPCODE_FILL_HEADER, 0, &Whole, sizeof Whole - 1).StatCode,
            PXE_STATCODE_INVALID_CDB);
  EXPECT_EQ(Run(PXE_OPCODE_FILL_HEADER, 0, &Whole, sizeof Whole).StatCode, PXE_STATCODE_SUCCESS);
  std::vector<uint8_t> Expected(kBroadcast.begin(), kBroadcast.end());
  Expected.insert(Expected.end(), Station.begin(), Station.end());
  Expected.insert(Expected.end(), {0x08, 0x00});
  EXPECT_EQ(Header, Expected);

  std::vector<uint8_t> First(13, 0xEE);
  PXE_CPB_FILL_HEADER_FRAGMENTED Fragmented = {};
  memcpy(Fragmented.SrcAddr, Station.data(), 6);
  memcpy(Fragmented.DestAddr, kOther.data(), 6);
  Fragmented.Protocol = 0x0608;
  Fragmented.FragDesc[0] = {(UINT64)(UINTN)First.data(), 13, 0};
  // 76 bytes before the descriptors plus 16 for one, so the block is sized for a single fragment.
  UINT16 Size = 76 + 16;
  // FragCnt is still 0 here, so the fill is refused.
  EXPECT_EQ(Run(PXE_OPCODE_FILL_HEADER, 1, &Fragmented, Size).StatCode, PXE_STATCODE_INVALID_CDB);
  Fragmented.FragCnt = 1; // a first fragment too short for the header
  EXPECT_EQ(Run(PXE_OPCODE_FILL_HEADER, 1, &Fragmented, Size).StatCode, PXE_STATCODE_INVALID_CDB);
  EXPECT_EQ(First, std::vector<uint8_t>(13, 0xEE));
  First.assign(14, 0xEE);
  Fragmented.FragDesc[0] = {(UINT64)(UINTN)First.data(), 14, 0};
  EXPECT_EQ(Run(PXE_OPCODE_FILL_HEADER, 1, &Fragmented, Size).StatCode, PXE_STATCODE_SUCCESS);
  // Protocol 0x0608 lands as 08 06 in the last two header bytes, and the destination kOther comes
  // first.
  EXPECT_EQ(std::vector<uint8_t>(First.begin() + 12, First.end()), (std::vector<uint8_t>{8, 6}));
  EXPECT_EQ(std::vector<uint8_t>(First.begin(), First.begin() + 6),
            std::vector<uint8_t>(kOther.begin(), kOther.end()));
}

TEST_F(UndiDataPathTest, MediaStatusFollowsTheLink) {
  std::vector<UINT8> Db(16);
  Nic->SetLink(false);
  PXE_CDB Cdb = Run(PXE_OPCODE_GET_STATUS, PXE_OPFLAGS_GET_MEDIA_STATUS, nullptr, 0, Db.data(), 16);
  // With the link down the answer carries NO_MEDIA and LinkUpSeen stays 0.
  EXPECT_EQ(Cdb.StatFlags, PXE_STATFLAGS_COMMAND_COMPLETE | PXE_STATFLAGS_GET_STATUS_NO_MEDIA);
  EXPECT_EQ(Adapter->LinkUpSeen, 0);
  Nic->SetLink(true);
  Cdb = Run(PXE_OPCODE_GET_STATUS, PXE_OPFLAGS_GET_MEDIA_STATUS, nullptr, 0, Db.data(), 16);
  EXPECT_EQ(Cdb.StatFlags, PXE_STATFLAGS_COMMAND_COMPLETE);
  // Seeing the link come up sets LinkUpSeen and LinkChanged, both to 1.
  EXPECT_EQ(Adapter->LinkUpSeen, 1);
  EXPECT_EQ(Adapter->LinkChanged, 1);
  // Link information reports the change once.
  VOID *Block = nullptr;
  UINTN Size = 0;
  // The first query after the change answers EFI_NOT_READY and the next one EFI_SUCCESS, with the
  // same Block and Size.
  EXPECT_EQ(Device->LinkInfo.GetLinkInfo(&Device->LinkInfo, &gEfiAdapterInfoMediaStateGuid, &Block,
                                         &Size),
            EFI_NOT_READY);
  EXPECT_EQ(Device->LinkInfo.GetLinkInfo(&Device->LinkInfo, &gEfiAdapterInfoMediaStateGuid, &Block,
                                         &Size),
            EFI_SUCCESS);
}

} // namespace
} // namespace nictest
