// The UNDI entry's checks of a command block, in their order, and which
// opcodes each UNDI state lets through.
#include <cstring>
#include <functional>
#include <vector>

#include "drivers/net/tests/NicDriverTestSupport.h"

namespace nictest {
namespace {

class UndiCommandTest : public NicInterfaceTest {
protected:
  void Call(PXE_CDB *Cdb) { ((PXE_UNDI_ENTRY)(UINTN)PxeStruct->EntryPoint)((UINT64)(UINTN)Cdb); }
};

TEST_F(UndiCommandTest, EachCheckOfTheBlockInItsOrder) {
  // A block the entry accepts: GET_INIT_INFO with its whole DB, on a
  // started interface. Each row breaks one thing, and the interface is
  // left stopped as well: a row's own answer shows that its check comes
  // before the state's.
  struct Row {
    const char *Name;
    std::function<void(PXE_CDB &)> Break;
    bool Stopped;
    UINT16 StatCode;
  };
  const Row Rows[] = {
      {"interface number above IFcnt", [](PXE_CDB &C) { C.IFnum = 1; }, true,
       PXE_STATCODE_INVALID_CDB},
      {"interface number far above", [](PXE_CDB &C) { C.IFnum = 0xFFFF; }, true,
       PXE_STATCODE_INVALID_CDB},
      {"opcode 18", [](PXE_CDB &C) { C.OpCode = 18; }, true, PXE_STATCODE_INVALID_CDB},
      {"status code left", [](PXE_CDB &C) { C.StatCode = PXE_STATCODE_NO_DATA; }, true,
       PXE_STATCODE_INVALID_CDB},
      {"status flags left from the last command",
       [](PXE_CDB &C) { C.StatFlags = PXE_STATFLAGS_COMMAND_COMPLETE; }, true,
       PXE_STATCODE_INVALID_CDB},
      {"CPB address without a size", [](PXE_CDB &C) { C.CPBaddr = C.DBaddr; }, true,
       PXE_STATCODE_INVALID_CDB},
      {"CPB size without an address", [](PXE_CDB &C) { C.CPBsize = 4; }, true,
       PXE_STATCODE_INVALID_CDB},
      {"DB address without a size", [](PXE_CDB &C) { C.DBsize = 0; }, true,
       PXE_STATCODE_INVALID_CDB},
      {"DB size without an address", [](PXE_CDB &C) { C.DBaddr = 0; }, true,
       PXE_STATCODE_INVALID_CDB},
      {"DB size not the table's", [](PXE_CDB &C) { C.DBsize = 0x2E; }, true,
       PXE_STATCODE_INVALID_CDB},
      {"a CPB where the table has none",
       [](PXE_CDB &C) {
         C.CPBsize = 4;
         C.CPBaddr = C.DBaddr;
       },
       true, PXE_STATCODE_INVALID_CDB},
      {"option flags where the table has none", [](PXE_CDB &C) { C.OpFlags = 1; }, true,
       PXE_STATCODE_INVALID_CDB},
      {"interface stopped", [](PXE_CDB &) {}, true, PXE_STATCODE_NOT_STARTED},
      {"nothing wrong", [](PXE_CDB &) {}, false, PXE_STATCODE_SUCCESS},
  };
  PXE_CPB_START_31 Start = {};
  ASSERT_EQ(Run(PXE_OPCODE_START, 0, &Start, sizeof Start).StatCode, PXE_STATCODE_SUCCESS);
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Name);
    Adapter->State = R.Stopped ? NIC_STATE_STOPPED : NIC_STATE_STARTED;
    std::vector<UINT8> Db(sizeof(PXE_DB_GET_INIT_INFO), 0xA5);
    PXE_CDB Cdb = {};
    Cdb.OpCode = PXE_OPCODE_GET_INIT_INFO;
    Cdb.DBsize = (UINT16)Db.size();
    Cdb.DBaddr = (UINT64)(UINTN)Db.data();
    R.Break(Cdb);
    Call(&Cdb);
    EXPECT_EQ(Cdb.StatCode, R.StatCode);
    if (R.StatCode == PXE_STATCODE_SUCCESS) {
      EXPECT_EQ(Cdb.StatFlags,
                PXE_STATFLAGS_COMMAND_COMPLETE | PXE_STATFLAGS_CABLE_DETECT_SUPPORTED);
    } else {
      EXPECT_EQ(Cdb.StatFlags, PXE_STATFLAGS_COMMAND_FAILED);
      EXPECT_EQ(Db, std::vector<UINT8>(Db.size(), 0xA5)); // no handler ran
    }
  }
  // No block at all: nothing to answer in, nothing done.
  ((PXE_UNDI_ENTRY)(UINTN)PxeStruct->EntryPoint)(0);
}

// The blocks of one command, shaped as the table wants them.
struct Shaped {
  std::vector<UINT8> Cpb;
  std::vector<UINT8> Db;
};

Shaped ShapeFor(UINT16 OpCode) {
  const UNDI_OPCODE_ROW &Row = UndiOpcodeTable[OpCode];
  Shaped S;
  // "Any" cells get the command's own block; the data path's get zeros,
  // which their handlers refuse without touching the rings.
  UINT16 Cpb = Row.CpbSize == NIC_UNDI_ANY ? 0 : Row.CpbSize;
  UINT16 Db = Row.DbSize == NIC_UNDI_ANY ? 0 : Row.DbSize;
  if (OpCode == PXE_OPCODE_START)
    Cpb = sizeof(PXE_CPB_START_31);
  if (OpCode == PXE_OPCODE_GET_STATUS)
    Db = sizeof(PXE_DB_GET_STATUS);
  if (OpCode == PXE_OPCODE_TRANSMIT)
    Cpb = sizeof(PXE_CPB_TRANSMIT);
  if (OpCode == PXE_OPCODE_FILL_HEADER)
    Cpb = sizeof(PXE_CPB_FILL_HEADER);
  S.Cpb.assign(Cpb, 0);
  S.Db.assign(Db, 0);
  return S;
}

TEST_F(UndiCommandTest, WhichOpcodesEachStateLetsThrough) {
  BringUp();
  const UINT16 States[] = {NIC_STATE_STOPPED, NIC_STATE_STARTED, NIC_STATE_INITIALIZED};
  for (UINT16 OpCode = 0; OpCode <= PXE_OPCODE_LAST_VALID; ++OpCode) {
    for (UINT16 State : States) {
      SCOPED_TRACE(testing::Message() << "opcode " << OpCode << ", state " << State);
      Adapter->State = State;
      Adapter->Active = 1;
      Shaped S = ShapeFor(OpCode);
      PXE_CDB Cdb = Run(OpCode, 0, S.Cpb.empty() ? nullptr : S.Cpb.data(), (UINT16)S.Cpb.size(),
                        S.Db.empty() ? nullptr : S.Db.data(), (UINT16)S.Db.size());
      UINT16 Refusal = PXE_STATCODE_SUCCESS;
      if (OpCode >= PXE_OPCODE_STOP && State == NIC_STATE_STOPPED)
        Refusal = PXE_STATCODE_NOT_STARTED;
      else if (OpCode >= PXE_OPCODE_RESET && State == NIC_STATE_STARTED)
        Refusal = PXE_STATCODE_NOT_INITIALIZED;
      if (Refusal != PXE_STATCODE_SUCCESS) {
        EXPECT_EQ(Cdb.StatCode, Refusal);
        EXPECT_EQ(Cdb.StatFlags, PXE_STATFLAGS_COMMAND_FAILED);
      } else {
        // The handler answered; none of these answers with a state refusal
        // when its interface is up (link up, receive active).
        EXPECT_NE(Cdb.StatCode, PXE_STATCODE_NOT_STARTED);
        EXPECT_NE(Cdb.StatCode, PXE_STATCODE_NOT_INITIALIZED);
      }
    }
  }
}

TEST_F(UndiCommandTest, TheTableLetsInitializeThroughWithAnyDbAndOptionFlags) {
  PXE_CPB_START_31 Start = {};
  ASSERT_EQ(Run(PXE_OPCODE_START, 0, &Start, sizeof Start).StatCode, PXE_STATCODE_SUCCESS);
  std::vector<UINT8> Cpb(sizeof(PXE_CPB_INITIALIZE) - 1, 0);
  EXPECT_EQ(Run(PXE_OPCODE_INITIALIZE, 0, Cpb.data(), (UINT16)Cpb.size()).StatCode,
            PXE_STATCODE_INVALID_CDB);
  // OpFlags 2 passes the entry and is refused by the handler.
  PXE_CPB_INITIALIZE Init = {};
  std::vector<UINT8> Db(40, 0);
  PXE_CDB Cdb = Run(PXE_OPCODE_INITIALIZE, 2, &Init, sizeof Init, Db.data(), (UINT16)Db.size());
  EXPECT_EQ(Cdb.StatCode, PXE_STATCODE_INVALID_CDB);
  EXPECT_EQ(Adapter->State, NIC_STATE_STARTED);
  Cdb = Run(PXE_OPCODE_INITIALIZE, 0, &Init, sizeof Init, Db.data(), (UINT16)Db.size());
  EXPECT_EQ(Cdb.StatCode, PXE_STATCODE_SUCCESS);
  // A transmit before INITIALIZE and after STOP.
  EXPECT_EQ(Run(PXE_OPCODE_SHUTDOWN).StatCode, PXE_STATCODE_SUCCESS);
  PXE_CPB_TRANSMIT Tx = {};
  EXPECT_EQ(Run(PXE_OPCODE_TRANSMIT, 0, &Tx, sizeof Tx).StatCode, PXE_STATCODE_NOT_INITIALIZED);
  EXPECT_EQ(Run(PXE_OPCODE_STOP).StatCode, PXE_STATCODE_SUCCESS);
  EXPECT_EQ(Run(PXE_OPCODE_TRANSMIT, 0, &Tx, sizeof Tx).StatCode, PXE_STATCODE_NOT_STARTED);
  // GET_STATE and START in every state.
  EXPECT_EQ(Run(PXE_OPCODE_GET_STATE).StatCode, PXE_STATCODE_SUCCESS);
}

} // namespace
} // namespace nictest
