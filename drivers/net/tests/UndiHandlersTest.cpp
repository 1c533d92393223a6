// The UNDI commands that manage an interface, INITIALIZE's programming of
// the controller among them.
#include <array>
#include <cstring>
#include <vector>

#include "drivers/net/tests/NicDriverTestSupport.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace nictest {
namespace {

// One millisecond of virtual time in picoseconds; the trouble test expects at least ten of them to
// pass, and the statistics test lets one pass so injected frames get delivered.
constexpr uint64_t kMs = emu::kPsPerMs;

// Copies exactly N bytes, so string literals with embedded zero bytes compare in full and gtest
// prints any mismatch byte by byte.
std::vector<UINT8> Bytes(const void *P, size_t N) {
  return std::vector<UINT8>((const UINT8 *)P, (const UINT8 *)P + N);
}

// Adds helpers that build the START and INITIALIZE blocks. InitDb outlives each call, so a test
// can look at what INITIALIZE wrote into its DB.
class UndiHandlersTest : public NicInterfaceTest {
protected:
  // The CPB holds the first min(CpbSize, sizeof Full) bytes of a full 3.1 block, with zeros after
  // that. For example, 32 bytes carries only the 3.0 prefix, without the Unique_ID. A size of 0
  // passes a null CPB address.
  PXE_CDB Start(UINT16 CpbSize) {
    std::vector<UINT8> Cpb(CpbSize, 0);
    PXE_CPB_START_31 Full = {};
    Full.Delay = 0; // no callbacks: the boot-services stall
    Full.Unique_ID = 0x1122334455667788ULL;
    memcpy(Cpb.data(), &Full, std::min<size_t>(CpbSize, sizeof Full));
    return Run(PXE_OPCODE_START, 0, CpbSize ? Cpb.data() : nullptr, CpbSize);
  }

  // The DB is filled with 0xEE first, so bytes the driver wrote stand out from bytes it left
  // untouched. A DbSize of 0 passes a null DB.
  PXE_CDB Initialize(UINT16 OpFlags = PXE_OPFLAGS_INITIALIZE_DETECT_CABLE, UINT32 LinkSpeed = 0,
                     UINT16 DbSize = sizeof(PXE_DB_INITIALIZE)) {
    PXE_CPB_INITIALIZE Cpb = {};
    Cpb.LinkSpeed = LinkSpeed;
    InitDb.assign(DbSize, 0xEE);
    return Run(PXE_OPCODE_INITIALIZE, OpFlags, &Cpb, sizeof Cpb, DbSize ? InitDb.data() : nullptr,
               DbSize);
  }

  std::vector<UINT8> InitDb;
};

// ---- START, STOP and the information blocks ------------------------------------------

TEST_F(UndiHandlersTest, StartTakesTheCallbacksItsBlockHolds) {
  // Before any START, the adapter's Unique_ID is its own address.
  UINT64 Own = Adapter->UniqueId;
  EXPECT_EQ(Own, (UINT64)(UINTN)Adapter);
  // No CPB, or one shorter than the 3.0 block: refused, nothing read.
  EXPECT_EQ(Run(PXE_OPCODE_START).StatCode, PXE_STATCODE_INVALID_CDB);
  // This is one byte short of the 32-byte 3.0 block, so it is refused the same way as a missing
  // CPB, and the state stays stopped.
  EXPECT_EQ(Start(31).StatCode, PXE_STATCODE_INVALID_CDB);
  EXPECT_EQ(Adapter->State, NIC_STATE_STOPPED);
  // The 3.0 block keeps the adapter's own Unique_ID.
  EXPECT_EQ(Start(32).StatCode, PXE_STATCODE_SUCCESS);
  // With only 32 bytes there is no Unique_ID field, so the adapter's own value stays.
  EXPECT_EQ(Adapter->UniqueId, Own);
  EXPECT_EQ(Start(64).StatCode, PXE_STATCODE_ALREADY_STARTED);
  EXPECT_EQ(Run(PXE_OPCODE_STOP).StatCode, PXE_STATCODE_SUCCESS);
  // STOP clears the Unique_ID, so the 3.1 START below shows a value taken from its block and not
  // one left over.
  EXPECT_EQ(Adapter->UniqueId, 0u);
  // The 3.1 block brings its own.
  EXPECT_EQ(Start(64).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ(Adapter->UniqueId, 0x1122334455667788ULL);
  // STOP: not while initialized, not while stopped.
  ASSERT_EQ(Initialize().StatCode, PXE_STATCODE_SUCCESS);
  // A failed command reports COMMAND_FAILED and nothing else in StatFlags.
  PXE_CDB Cdb = Run(PXE_OPCODE_STOP);
  EXPECT_EQ(Cdb.StatCode, PXE_STATCODE_NOT_SHUTDOWN);
  EXPECT_EQ(Cdb.StatFlags, PXE_STATFLAGS_COMMAND_FAILED);
  EXPECT_EQ(Run(PXE_OPCODE_SHUTDOWN).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ(Run(PXE_OPCODE_STOP).StatCode, PXE_STATCODE_SUCCESS);
  Cdb = Run(PXE_OPCODE_STOP);
  EXPECT_EQ(Cdb.StatCode, PXE_STATCODE_NOT_STARTED);
  EXPECT_EQ(Cdb.StatFlags, PXE_STATFLAGS_COMMAND_FAILED);
}

TEST_F(UndiHandlersTest, InitInfoAndConfigInfoByteForByte) {
  ASSERT_EQ(Start(64).StatCode, PXE_STATCODE_SUCCESS);
  std::vector<UINT8> Db(sizeof(PXE_DB_GET_INIT_INFO), 0xEE);
  PXE_CDB Cdb = Run(PXE_OPCODE_GET_INIT_INFO, 0, nullptr, 0, Db.data(), (UINT16)Db.size());
  EXPECT_EQ(Cdb.StatCode, PXE_STATCODE_SUCCESS);
  // A successful GET_INIT_INFO returns this exact flags word, checked as a number.
  EXPECT_EQ(Cdb.StatFlags, 0xC001);
  // The fields are little-endian. For example, 0xDC,5 is 0x05DC = 1500, 0x88,0x13 is 5000, and
  // 0x10,0x08 is 0x0810 = 2064.
  const std::vector<UINT8> InitInfo = {
      0,    0,    0,  0,                                            // memory required
      0xDC, 5,    0,  0,                                            // frame data 1500
      0x88, 0x13, 0,  0, 0,  0, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, // 5000, 0, 0, 0
      128,  0,    0,  0, 4,  0,                                     // NV count, width
      14,   0,    6,  0, 8,  0,             // header, address, multicast filters
      16,   0,    16, 0, 16, 0, 0x10, 0x08, // transmit 16 x 16, receive 16 x 2064
      1,    1,    0,                        // Ethernet, duplex, loopback
  };
  EXPECT_EQ(Db, InitInfo);

  // The DB is filled with 0xEE, so any byte the driver skips breaks the match. The expected bytes
  // are a 'PCIR' tag and four more bytes, followed by all 256 config bytes.
  std::vector<UINT8> Config(sizeof(PXE_PCI_CONFIG_INFO), 0xEE);
  Cdb = Run(PXE_OPCODE_GET_CONFIG_INFO, 0, nullptr, 0, Config.data(), (UINT16)Config.size());
  EXPECT_EQ(Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ(Cdb.StatFlags, PXE_STATFLAGS_COMMAND_COMPLETE);
  std::vector<UINT8> Expected = {'P', 'C', 'I', 'R', 0, 0, 3, 0};
  const emu::PciFunction &Function = *Nic;
  Expected.insert(Expected.end(), Function.Config, Function.Config + 256); // as Start read it
  EXPECT_EQ(Config, Expected);
}

// ---- INITIALIZE ---------------------------------------------------------------------

struct W {
  // One register write, compared by offset and value through the defaulted ==.
  uint32_t Offset;
  uint32_t Value;
  bool operator==(const W &) const = default;
};
// Prints a write in hex, so a mismatch in Golden can be read against the table.
std::ostream &operator<<(std::ostream &Out, const W &V) {
  return Out << std::hex << "[" << V.Offset << "] := " << V.Value;
}

TEST_F(UndiHandlersTest, TheFirstInitializeProgramsTheEnginesAsWritten) {
  ASSERT_EQ(Start(64).StatCode, PXE_STATCODE_SUCCESS);
  // Counts the writes made so far, so only INITIALIZE's writes are examined.
  size_t Mark = Nic->Writes().size();
  ASSERT_EQ(Initialize().StatCode, PXE_STATCODE_SUCCESS);

  // From the first latch of the engine configuration on (before it: the
  // firmware restart and the mailbox reads).
  std::vector<W> Got;
  // Seen latches at the first 0x8920 write. From then on every write is kept, including the later
  // 0x8920 pair at the end.
  bool Seen = false;
  for (const emu::NicRegisterWrite &X : WritesSince(*Nic, Mark)) {
    Seen = Seen || X.Offset == 0x8920;
    if (Seen)
      Got.push_back({X.Offset, X.Value});
  }
  // The ring base is rounded up to a 128-byte boundary. For example, a RingBufferDevice of 0x1010
  // gives 0x1080. The transmit ring follows 256 bytes later.
  uint64_t Rx = (Adapter->RingBufferDevice + 127) & ~127ULL;
  uint64_t Tx = Rx + 256;
  // The order matters, not only the final values. Each 64-bit ring address is written as its low
  // half, then its high half.
  std::vector<W> Golden = {
      {0x8920, 0x800000B8},
      {0x8920, 0xB8},
      {0x2300, 0},
      {0x2300, 0x80000000}, // engine reset
      {0x5700, 0x100},
      {0x5000, 0},
      {0x5710, 0x20},
      {0x5714, 0x839A0066},
      {0x5720, 0x20},
      {0x5724, 0x839A0066},
      {0x5730, 0x20},
      {0x5734, 0x839A0066},
      {0x5740, 0x20},
      {0x5744, 0x839A0066},
      {0x5B00, (uint32_t)Rx},
      {0x5B04, (uint32_t)(Rx >> 32)},
      {0x5B08, 0x10},
      {0x5B10, 0},
      {0x5B18, 2},
      {0x5700, 0x101},
      {0x5B08, 0x80000010},
      {0x5B10, 15},
      {0x5280, 2},
      {0x5100, 0x8},
      {0x5040, 0xF0000},
      {0x5100, 0x1008},
      {0x5100, 0x11008},
      {0x5100, 0x11009},
      {0x7900, 0x100},
      {0x7910, 0xA0},
      {0x7914, 0x039A0000},
      {0x7914, 0x039A0066},
      {0x7920, 0xA0},
      {0x7924, 0x039A0000},
      {0x7924, 0x039A0066},
      {0x7930, 0xA0},
      {0x7934, 0x039A0000},
      {0x7934, 0x039A0066},
      {0x7940, 0xA0},
      {0x7944, 0x039A0000},
      {0x7944, 0x039A0066},
      {0x7000, 0},
      {0x7C08, 0},
      {0x7C08, 0},
      {0x7C08, 0},
      {0x7C08, 0},
      {0x7C08, 0},
      {0x7C08, 0},
      {0x7C08, 0x10},
      {0x7C00, (uint32_t)Tx},
      {0x7C04, (uint32_t)(Tx >> 32)},
      {0x7C10, 0},
      {0x7C18, 0x100},
      {0x7C1C, 0},
      {0x7C20, 0},
      {0x7900, 0x104},
      {0x7900, 0x105},
      {0x7C08, 0x80000010},
      {0x7040, 0x10000},
      {0x0368, 0xF20}, // link capabilities, version 2 firmware
      {0x8920, 0x800000B8},
      {0x8920, 0xB8},
  };
  EXPECT_EQ(Got, Golden);

  // The receive ring: buffers 0-14 given, 15 kept back; the transmit ring
  // empty.
  for (UINTN I = 0; I < 16; ++I) {
    // Descriptors 0 to 14 point at 2048-byte packet buffers; for example, I = 3 gives
    // PacketBufferDevice + 6144. Descriptor 15 stays zero, which matches RxRefill = 15.
    const NIC_RX_DESCRIPTOR *D = NicRxDescriptor(Adapter, I);
    EXPECT_EQ(D->Address, I < 15 ? Adapter->PacketBufferDevice + 2048 * I : 0) << I;
    EXPECT_EQ(D->Status, 0) << I;
    EXPECT_EQ(NicTxDescriptor(Adapter, I)->Command, 0u) << I;
  }
  // The last value written to 0x5B10 in Golden, read back from the controller.
  EXPECT_EQ(Nic->Peek(0x5B10), 15u);
  EXPECT_EQ(Adapter->RxRefill, 15);
  EXPECT_EQ(Adapter->RxNext, 0);
  EXPECT_EQ(Nic->RxHead(), 0u);
  EXPECT_EQ(Nic->TxHead(), 0u);
  EXPECT_EQ(Adapter->Active, 1);
  EXPECT_EQ(Adapter->HwContext->Initialized, 1u);
  // Four zero bytes, then 16, 16, 16 and 0x0810 (2064) as 16-bit values. These are the same ring
  // figures that GET_INIT_INFO reports.
  EXPECT_EQ(InitDb, Bytes("\x00\x00\x00\x00\x10\x00\x10\x00\x10\x00\x10\x08", 12));

  // A second INITIALIZE is refused; after SHUTDOWN one succeeds without a
  // single write, and without clearing what the rings hold.
  EXPECT_EQ(Initialize().StatCode, PXE_STATCODE_ALREADY_INITIALIZED);
  EXPECT_EQ(Run(PXE_OPCODE_SHUTDOWN).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ(Adapter->Active, 0);
  // A marker in receive buffer 3. If the second INITIALIZE cleared or rebuilt the buffers, the
  // marker would be lost.
  UINT8 *Buffer = NicRxBuffer(Adapter, 3);
  Buffer[0] = 0x77;
  Mark = Nic->Writes().size();
  ASSERT_EQ(Initialize().StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_TRUE(WritesSince(*Nic, Mark).empty());
  EXPECT_EQ(Buffer[0], 0x77);
  EXPECT_EQ(Adapter->State, NIC_STATE_INITIALIZED);
}

// Each call after a failure runs from the STARTED state, because a failed INITIALIZE leaves the
// state unchanged.
TEST_F(UndiHandlersTest, InitializeTakesLinkSpeedAndChecksTheCableWhenAsked) {
  ASSERT_EQ(Start(64).StatCode, PXE_STATCODE_SUCCESS);
  // Options other than detect or not: refused before anything is done.
  EXPECT_EQ(Initialize(2).StatCode, PXE_STATCODE_INVALID_CDB);
  // A DB too short for what is written into it.
  EXPECT_EQ(Initialize(0, 0, 8).StatCode, PXE_STATCODE_INVALID_CDB);
  // The 8-byte DB is still all 0xEE, and the hardware context is not set up, so the size check
  // comes before any work or write.
  EXPECT_EQ(InitDb, std::vector<UINT8>(8, 0xEE));
  EXPECT_EQ(Adapter->HwContext->Initialized, 0u);

  // With the link down and cable detection asked for, INITIALIZE fails. It still records the CPB's
  // link speed and the detect flag, as the checks below show.
  Nic->SetLink(false);
  PXE_CDB Cdb = Initialize(PXE_OPFLAGS_INITIALIZE_DETECT_CABLE, 1000);
  EXPECT_EQ(Cdb.StatCode, PXE_STATCODE_NOT_STARTED);
  EXPECT_EQ(Cdb.StatFlags, 0x8001);
  EXPECT_EQ(Adapter->State, NIC_STATE_STARTED);
  EXPECT_EQ(Adapter->LinkSpeed, 1000);
  EXPECT_EQ(Adapter->CableDetect, 1);
  // Without cable detection the missing link does not matter.
  Cdb = Initialize(PXE_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE, 100, 0);
  EXPECT_EQ(Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ(Adapter->LinkSpeed, 100);
  EXPECT_EQ(Adapter->CableDetect, 0);
  EXPECT_EQ(Adapter->State, NIC_STATE_INITIALIZED);
  // With the link: the first look reports a change.
  EXPECT_EQ(Run(PXE_OPCODE_SHUTDOWN).StatCode, PXE_STATCODE_SUCCESS);
  Nic->SetLink(true);
  // LinkUpSeen is cleared by hand so the test can see INITIALIZE set it again.
  Adapter->LinkUpSeen = 0;
  ASSERT_EQ(Initialize(PXE_OPFLAGS_INITIALIZE_DETECT_CABLE, 0x10064).StatCode,
            PXE_STATCODE_SUCCESS);
  EXPECT_EQ(Adapter->LinkUpSeen, 1);
  EXPECT_EQ(Adapter->LinkChanged, 1);
  // The requested 0x10064 is not kept; LinkSpeed reads 0 after a successful start with the link
  // up.
  EXPECT_EQ(Adapter->LinkSpeed, 0); // no speed a link reports
  // Busy while the driver stops the controller.
  EXPECT_EQ(Run(PXE_OPCODE_SHUTDOWN).StatCode, PXE_STATCODE_SUCCESS);
  // Busy is set directly on the adapter and cleared right after the check, so later commands are
  // not refused.
  Adapter->Busy = 1;
  EXPECT_EQ(Initialize().StatCode, PXE_STATCODE_BUSY);
  Adapter->Busy = 0;
}

// Arrange sets the controller's knobs before INITIALIZE; Name becomes the test's suffix.
struct TroubleCase {
  const char *Name;
  void (*Arrange)(emu::NetControllerKnobs &);
};

std::ostream &operator<<(std::ostream &Out, const TroubleCase &C) {
  return Out << C.Name;
}

class UndiSetUpTroubleTest : public UndiHandlersTest,
                             public ::testing::WithParamInterface<TroubleCase> {};

TEST_P(UndiSetUpTroubleTest, AFailedSetUpIsTriedAgainByTheNextInitialize) {
  ASSERT_EQ(Start(64).StatCode, PXE_STATCODE_SUCCESS);
  GetParam().Arrange(Nic->Knobs());
  // Virtual time before INITIALIZE, used to measure how long the driver waited before giving up.
  uint64_t Before = emu::Machine::Current().Time().NowPs();
  PXE_CDB Cdb = Initialize();
  EXPECT_EQ(Cdb.StatCode, PXE_STATCODE_NOT_STARTED);
  EXPECT_EQ(Cdb.StatFlags, PXE_STATFLAGS_COMMAND_FAILED);
  EXPECT_EQ(Adapter->State, NIC_STATE_STARTED);
  EXPECT_EQ(Adapter->HwContext->Initialized, 0u);
  // The receive ring's enable bit stays clear after the failed setup.
  EXPECT_EQ(Nic->Peek(NIC_REG_RX_RING_CONTROL) & NIC_RING_ENABLE, 0u);
  // Ten looks at the engine reset, a millisecond apart.
  EXPECT_GE(emu::Machine::Current().Time().NowPs() - Before, 10 * kMs);
  // Resetting the knobs to their defaults lets the next INITIALIZE redo the whole setup and
  // succeed.
  Nic->Knobs() = {};
  Cdb = Initialize();
  EXPECT_EQ(Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ(Adapter->HwContext->Initialized, 1u);
  EXPECT_TRUE(Nic->FirmwareRunning());
}

INSTANTIATE_TEST_SUITE_P(
    Trouble, UndiSetUpTroubleTest,
    ::testing::Values(TroubleCase{"engine_reset_never_completes",
                                  [](emu::NetControllerKnobs &K) { K.EngineResetStuck = true; }},
                      TroubleCase{"firmware_does_not_come_back",
                                  [](emu::NetControllerKnobs &K) { K.StuckAtDead = true; }}),
    [](const ::testing::TestParamInfo<TroubleCase> &I) { return I.param.Name; });

struct ModeCase {
  const char *Name;
  emu::NicBootMode Mode;
  bool PhyHasFirmware;
};

std::ostream &operator<<(std::ostream &Out, const ModeCase &C) {
  return Out << C.Name;
}

// This fixture is built on NicDriverTest, not the interface fixture. The constructor sets the mode
// in Config before the test calls Load.
class UndiRestartTest : public NicDriverTest, public ::testing::WithParamInterface<ModeCase> {
protected:
  UndiRestartTest() {
    Config.Mode = GetParam().Mode;
    Config.PhyHasFirmware = GetParam().PhyHasFirmware;
  }
};

// Sums the Phy field over all upload chunks, counting the chunks marked as PHY.
size_t PhyChunks(const emu::NetController &Nic) {
  size_t N = 0;
  for (const emu::NicUploadChunk &C : Nic.Chunks())
    N += C.Phy;
  return N;
}

TEST_P(UndiRestartTest, InitializeRestartsTheFirmwareButNeverUploadsThePhyAgain) {
  Load();
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  // Both counts are taken after Connect and before BringUp, so any difference is what INITIALIZE
  // uploaded.
  size_t Phy = PhyChunks(*Nic);
  size_t Chunks = Nic->Chunks().size();
  BringUp();
  // No case gains PHY chunks, including flashless_phy_ready.
  EXPECT_EQ(PhyChunks(*Nic), Phy);
  EXPECT_TRUE(Nic->FirmwareRunning());
  // A flashless controller gets its own firmware again; the others none.
  if (GetParam().Mode == emu::NicBootMode::Flashless)
    EXPECT_GT(Nic->Chunks().size(), Chunks);
  else
    EXPECT_EQ(Nic->Chunks().size(), Chunks);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, UndiRestartTest,
    ::testing::Values(ModeCase{"flash", emu::NicBootMode::Flash, false},
                      ModeCase{"bootloader", emu::NicBootMode::BootLoader, false},
                      ModeCase{"flashless", emu::NicBootMode::Flashless, false},
                      ModeCase{"flashless_phy_ready", emu::NicBootMode::Flashless, true}),
    [](const ::testing::TestParamInfo<ModeCase> &I) { return I.param.Name; });

// ---- Reset, shutdown, interrupts -------------------------------------------------------

TEST_F(UndiHandlersTest, ResetShutdownAndInterruptEnables) {
  BringUp();
  // OpFlags 3 is refused and 2 is accepted.
  EXPECT_EQ(Run(PXE_OPCODE_RESET, 3).StatCode, PXE_STATCODE_INVALID_CDB);
  EXPECT_EQ(Run(PXE_OPCODE_RESET, 2).StatCode, PXE_STATCODE_SUCCESS);

  struct Case {
    UINT16 OpFlags;
    UINT16 StatCode;
    UINT16 StatFlags;
    UINT32 Register; // bits 0-2 of 0x2060 afterwards
  };
  // The rows run in order, and each one starts from the state the previous row left. The low bits
  // of StatFlags show the adapter's mask, which enable replaces (4 after 3). Bits 0 to 2 of 0x2060
  // keep 7, because a later enable or disable does not clear bits already set.
  const Case Cases[] = {
      {0x8000, PXE_STATCODE_INVALID_CDB, 0x8000, 0}, // enable nothing
      {0x4000, PXE_STATCODE_INVALID_CDB, 0x8000, 0}, // disable nothing
      {0xC001, PXE_STATCODE_INVALID_CDB, 0x8000, 0}, // both operations
      {0x8003, PXE_STATCODE_SUCCESS, 0xC003, 3},     // enable receive and transmit
      {0x8004, PXE_STATCODE_SUCCESS, 0xC004, 7},     // enable replaces the mask
      {0x8005, PXE_STATCODE_SUCCESS, 0xC005, 7},
      {0x4001, PXE_STATCODE_SUCCESS, 0xC004, 7}, // disable: the register keeps it
      {0x0000, PXE_STATCODE_SUCCESS, 0xC004, 7}, // read
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << std::hex << C.OpFlags);
    PXE_CDB Cdb = Run(PXE_OPCODE_INTERRUPT_ENABLES, C.OpFlags);
    EXPECT_EQ(Cdb.StatCode, C.StatCode);
    EXPECT_EQ(Cdb.StatFlags, C.StatFlags);
    EXPECT_EQ(Nic->Peek(0x2060) & 7, C.Register);
  }

  // FilterMask is set by hand, so the clearing done by SHUTDOWN is visible.
  Adapter->FilterMask = 0x03;
  EXPECT_EQ(Run(PXE_OPCODE_SHUTDOWN).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ(Adapter->State, NIC_STATE_STARTED);
  EXPECT_EQ(Adapter->Active, 0);
  EXPECT_EQ(Adapter->FilterMask, 0);
  // The state is forced back to initialized with Busy set, so SHUTDOWN and RESET both get past the
  // state check and stop at the busy check.
  Adapter->State = NIC_STATE_INITIALIZED;
  Adapter->Busy = 1;
  EXPECT_EQ(Run(PXE_OPCODE_SHUTDOWN).StatCode, PXE_STATCODE_BUSY);
  EXPECT_EQ(Run(PXE_OPCODE_RESET).StatCode, PXE_STATCODE_BUSY);
  Adapter->Busy = 0;
}

// ---- Receive filters -----------------------------------------------------------------

TEST_F(UndiHandlersTest, ReceiveFilters) {
  BringUp();
  // The list is one of 32-byte PXE_MAC_ADDR entries, each an Ethernet
  // address and its unused tail.
  auto List = [](size_t Count) {
    std::vector<UINT8> L(Count * sizeof(PXE_MAC_ADDR), 0);
    for (size_t I = 0; I < Count; ++I) {
      const UINT8 Group[6] = {0x33, 0x33, 0xFF, 0x00, 0x00, (UINT8)(I + 1)}; // IPv6 solicited
      memcpy(&L[I * sizeof(PXE_MAC_ADDR)], Group, 6);
    }
    return L;
  };
  // These are 64, 256 and 288 bytes, matching the CpbSize column below.
  const std::vector<UINT8> Two = List(2), Eight = List(8), Nine = List(9);
  // Two 6-byte addresses back to back. Twelve bytes is not a whole number of 32-byte entries, so
  // the row expects a refusal.
  const UINT8 Packed[12] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01, 0x01, 0x00, 0x5E, 0x00, 0x00, 0x02};
  struct Case {
    const char *Name;
    UINT16 OpFlags;
    const void *Cpb;
    UINT16 CpbSize;
    UINT16 DbSize;
    UINT16 StatCode;
    UINT16 StatFlags;
    UINT16 FilterMask;
    UINT16 McastCount;
    UINT8 Active;
    const std::vector<UINT8> *Read; // the DB afterwards; NULL: untouched
  };
  // The rows run in order, so FilterMask, McastCount and Active carry from one row to the next.
  // The first eight rows fail and leave everything at zero.
  const Case Cases[] = {
      {"enable nothing", 0x8000, nullptr, 0, 0, 1, 0x8000, 0, 0, 1, nullptr},
      {"broadcast with a list", 0x8002, Two.data(), 64, 0, 1, 0x8000, 0, 0, 1, nullptr},
      {"filtered multicast with no list kept", 0x8004, nullptr, 0, 0, 1, 0x8000, 0, 0, 1, nullptr},
      {"filtered and all multicast", 0x8014, Two.data(), 64, 0, 1, 0x8000, 0, 0, 1, nullptr},
      {"filtered multicast and a reset", 0xA004, Two.data(), 64, 0, 1, 0x8000, 0, 0, 1, nullptr},
      {"nine addresses", 0x8004, Nine.data(), 288, 0, 2, 0x8000, 0, 0, 1, nullptr},
      {"a partial address", 0x8004, Two.data(), 40, 0, 2, 0x8000, 0, 0, 1, nullptr},
      {"packed 6-byte addresses", 0x8004, Packed, 12, 0, 2, 0x8000, 0, 0, 1, nullptr},
      {"broadcast", 0x8002, nullptr, 0, 0, 0, 0xC003, 0x03, 0, 1, nullptr},
      {"filtered multicast, eight addresses", 0x8004, Eight.data(), 256, 0, 0, 0xC007, 0x07, 8, 1,
       nullptr},
      {"read into a DB of eight", 0x0000, nullptr, 0, 256, 0, 0xC007, 0x07, 8, 1, &Eight},
      {"filtered multicast, two addresses", 0x8004, Two.data(), 64, 0, 0, 0xC007, 0x07, 2, 1,
       nullptr},
      {"filtered multicast, the kept list", 0x8004, nullptr, 0, 0, 0, 0xC007, 0x07, 2, 1, nullptr},
      {"read into a DB of one address", 0x0000, nullptr, 0, 32, 0, 0xC007, 0x07, 2, 1, nullptr},
      {"read into a DB of two", 0x0000, nullptr, 0, 64, 0, 0xC007, 0x07, 2, 1, &Two},
      {"read with a filter bit", 0x0002, nullptr, 0, 0, 1, 0x8000, 0x07, 2, 1, nullptr},
      {"disable with a list", 0x4004, Two.data(), 64, 0, 1, 0x8000, 0x07, 2, 1, nullptr},
      {"disable and reset the list", 0x6004, nullptr, 0, 0, 0, 0xC003, 0x03, 0, 1, nullptr},
      {"disable the rest", 0x4003, nullptr, 0, 0, 0, 0xC000, 0x00, 0, 0, nullptr},
      {"promiscuous", 0x8008, nullptr, 0, 0, 0, 0xC009, 0x09, 0, 1, nullptr},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Read is null in rows whose DB must still be all 0xEE afterwards.
    std::vector<UINT8> Db(C.DbSize, 0xEE);
    PXE_CDB Cdb = Run(PXE_OPCODE_RECEIVE_FILTERS, C.OpFlags, C.Cpb, C.CpbSize,
                      C.DbSize ? Db.data() : nullptr, C.DbSize);
    EXPECT_EQ(Cdb.StatCode, C.StatCode);
    EXPECT_EQ(Cdb.StatFlags, C.StatFlags);
    EXPECT_EQ(Adapter->FilterMask, C.FilterMask);
    EXPECT_EQ(Adapter->McastCount, C.McastCount);
    EXPECT_EQ(Adapter->Active, C.Active);
    EXPECT_EQ(Db, C.Read != nullptr ? *C.Read : std::vector<UINT8>(C.DbSize, 0xEE));
  }
  EXPECT_NE(Nic->Peek(0x5100) & 0x8, 0u);
  EXPECT_NE(Nic->Peek(0x5114) & 0x80000000u, 0u);
  // Every filter off leaves the interface inactive: RECEIVE refuses.
  EXPECT_EQ(Run(PXE_OPCODE_RECEIVE_FILTERS, 0x401F).StatCode, PXE_STATCODE_SUCCESS);
  PXE_CPB_RECEIVE Rx = {};
  PXE_DB_RECEIVE RxDb = {};
  EXPECT_EQ(Run(PXE_OPCODE_RECEIVE, 0, &Rx, sizeof Rx, &RxDb, sizeof RxDb).StatCode,
            PXE_STATCODE_NOT_STARTED);
}

// ---- Station address, statistics, multicast, NV data -------------------------------------

TEST_F(UndiHandlersTest, StationAddressChangesTheFilterButNotThePermanentAddress) {
  BringUp();
  // The permanent address is copied before any change, so the later checks compare against the
  // original.
  std::array<UINT8, 6> Permanent;
  memcpy(Permanent.data(), Adapter->PermanentAddress, 6);
  PXE_CPB_STATION_ADDRESS Cpb = {};
  const UINT8 New[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  memcpy(Cpb.StationAddr, New, 6);
  // A 16-byte CPB is shorter than the block, so it is refused as an invalid CPB.
  EXPECT_EQ(Run(PXE_OPCODE_STATION_ADDRESS, 0, &Cpb, 16).StatCode, PXE_STATCODE_INVALID_CPB);
  PXE_DB_STATION_ADDRESS Db;
  memset(&Db, 0xEE, sizeof Db);
  PXE_CDB Cdb = Run(PXE_OPCODE_STATION_ADDRESS, 0, &Cpb, sizeof Cpb, &Db, sizeof Db);
  EXPECT_EQ(Cdb.StatCode, PXE_STATCODE_SUCCESS);
  // The seventh byte must still be 0xEE, so only the six address bytes were written.
  EXPECT_EQ(Bytes(Db.StationAddr, 7), Bytes("\x02\x11\x22\x33\x44\x55\xEE", 7));
  EXPECT_EQ(Bytes(Db.BroadcastAddr, 7), Bytes("\xFF\xFF\xFF\xFF\xFF\xFF\xEE", 7));
  EXPECT_EQ(Bytes(Db.PermanentAddr, 6), Bytes(Permanent.data(), 6));
  // The address goes into the filter registers in network order. 0x5110 gets bytes 2 to 5
  // (0x22334455), and the low half of 0x5114 gets bytes 0 and 1 (0x0211).
  EXPECT_EQ(Nic->Peek(0x5110), 0x22334455u);
  EXPECT_EQ(Nic->Peek(0x5114) & 0xFFFF, 0x0211u);
  EXPECT_EQ(Run(PXE_OPCODE_STATION_ADDRESS, 0, nullptr, 0, &Db, 95).StatCode,
            PXE_STATCODE_INVALID_CDB);
  // The child's path keeps the permanent address.
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Device->ChildHandle, &gEfiDevicePathProtocolGuid, (VOID **)&Path),
            EFI_SUCCESS);
  // The child's address node is checked against the permanent address, not the station address
  // just set.
  const UINT8 *Node = (const UINT8 *)Path + sizeof(emu::standins::PciIoDevicePath) - 4;
  EXPECT_EQ(Bytes(Node + 4, 6), Bytes(Permanent.data(), 6));
  // Reset goes back to the permanent address.
  EXPECT_EQ(Run(PXE_OPCODE_STATION_ADDRESS, PXE_OPFLAGS_STATION_ADDRESS_RESET).StatCode,
            PXE_STATCODE_SUCCESS);
  EXPECT_EQ(Bytes(Adapter->StationAddress, 6), Bytes(Permanent.data(), 6));
  // The low half of 0x5114 gets Permanent[0] << 8 | Permanent[1]; for example, 02:11 gives 0x0211.
  EXPECT_EQ(Nic->Peek(0x5114) & 0xFFFF, (UINT32)(Permanent[0] << 8 | Permanent[1]));
}

TEST_F(UndiHandlersTest, StatisticsCountWhatTheControllerSaw) {
  BringUp();
  // OpFlags 2 is refused and 1 is accepted.
  EXPECT_EQ(Run(PXE_OPCODE_STATISTICS, 2).StatCode, PXE_STATCODE_INVALID_CDB);
  EXPECT_EQ(Run(PXE_OPCODE_STATISTICS, 1).StatCode, PXE_STATCODE_SUCCESS);
  std::vector<UINT8> Short(40, 0xEE);
  // A 40-byte DB is too short and is left all 0xEE, so nothing is written before the size check.
  EXPECT_EQ(Run(PXE_OPCODE_STATISTICS, 0, nullptr, 0, Short.data(), 40).StatCode,
            PXE_STATCODE_INVALID_CDB);
  EXPECT_EQ(Short, std::vector<UINT8>(40, 0xEE));
  // Fifteen buffers are given: of 17 frames two find none.
  for (int I = 0; I < 17; ++I)
    Nic->Link().Inject(emu::EthernetFrame({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {2, 0, 0, 0, 0, 9},
                                          0x0800, std::vector<uint8_t>(50, (uint8_t)I)));
  LetTimePass(kMs);
  std::vector<UINT8> Db(48, 0xEE);
  PXE_CDB Cdb = Run(PXE_OPCODE_STATISTICS, 0, nullptr, 0, Db.data(), 48);
  EXPECT_EQ(Cdb.StatCode, PXE_STATCODE_SUCCESS);
  const PXE_DB_STATISTICS *S = (const PXE_DB_STATISTICS *)Db.data();
  EXPECT_EQ(S->Supported, 0x11u);
  EXPECT_EQ(S->Data[0], 15u);
  EXPECT_EQ(S->Data[4], 2u);
}

TEST_F(UndiHandlersTest, MulticastAddressesAndNvData) {
  BringUp();
  PXE_CPB_MCAST_IP_TO_MAC Ip = {};
  memcpy(Ip.IP, "\xE0\x81\x02\x03", 4); // 224.129.2.3
  PXE_DB_MCAST_IP_TO_MAC Mac;
  memset(&Mac, 0xEE, sizeof Mac);
  PXE_CDB Cdb = Run(PXE_OPCODE_MCAST_IP_TO_MAC, 0, &Ip, sizeof Ip, &Mac, sizeof Mac);
  EXPECT_EQ(Cdb.StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ(Bytes(Mac.MAC, 7), Bytes("\x01\x00\x5E\x01\x02\x03\xEE", 7));
  Cdb = Run(PXE_OPCODE_MCAST_IP_TO_MAC, 1, &Ip, sizeof Ip, &Mac, sizeof Mac);
  // OpFlags 1 is reported as unsupported.
  EXPECT_EQ(Cdb.StatCode, PXE_STATCODE_UNSUPPORTED);
  Cdb = Run(PXE_OPCODE_NVDATA);
  EXPECT_EQ(Cdb.StatCode, 0x0C);
  EXPECT_EQ(Cdb.StatFlags, 0x8000);
}

} // namespace
} // namespace nictest
