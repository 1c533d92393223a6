// The UNDI entry: checks a client's command block against the opcode table
// and the interface's state, then hands it to the opcode's handler.
#include "NicUndi.h"

#include "lib/support/Base.h"

namespace {

constexpr UINT16 kAny = NIC_UNDI_ANY;

// What each opcode's block carries and the least state it needs.
constexpr UNDI_OPCODE_ROW kRow(UINT16 Cpb, UINT16 Db, UINT16 OpFlags, UINT16 State,
                               UNDI_HANDLER Handler) {
  return {Cpb, Db, OpFlags, State, Handler};
}

} // namespace

const UNDI_OPCODE_ROW UndiOpcodeTable[PXE_OPCODE_LAST_VALID + 1] = {
    kRow(0, 0, 0, kAny, UndiGetState),                                            // GET_STATE
    kRow(kAny, 0, 0, kAny, UndiStart),                                            // START
    kRow(0, 0, 0, NIC_STATE_STARTED, UndiStop),                                   // STOP
    kRow(0, sizeof(PXE_DB_GET_INIT_INFO), 0, NIC_STATE_STARTED, UndiGetInitInfo), // GET_INIT_INFO
    kRow(0, sizeof(PXE_PCI_CONFIG_INFO), 0, NIC_STATE_STARTED,
         UndiGetConfigInfo), // GET_CONFIG_INFO
    kRow(sizeof(PXE_CPB_INITIALIZE), kAny, kAny, NIC_STATE_STARTED, UndiInitialize), // INITIALIZE
    kRow(0, 0, kAny, NIC_STATE_INITIALIZED, UndiReset),                              // RESET
    kRow(0, 0, 0, NIC_STATE_INITIALIZED, UndiShutdown),                              // SHUTDOWN
    kRow(0, 0, kAny, NIC_STATE_INITIALIZED, UndiInterruptEnables),     // INTERRUPT_ENABLES
    kRow(kAny, kAny, kAny, NIC_STATE_INITIALIZED, UndiReceiveFilters), // RECEIVE_FILTERS
    kRow(kAny, kAny, kAny, NIC_STATE_INITIALIZED, UndiStationAddress), // STATION_ADDRESS
    kRow(0, kAny, kAny, NIC_STATE_INITIALIZED, UndiStatistics),        // STATISTICS
    kRow(sizeof(PXE_CPB_MCAST_IP_TO_MAC), sizeof(PXE_DB_MCAST_IP_TO_MAC), kAny,
         NIC_STATE_INITIALIZED, UndiMcastIpToMac),              // MCAST_IP_TO_MAC
    kRow(kAny, kAny, kAny, NIC_STATE_INITIALIZED, UndiNvData),  // NVDATA
    kRow(0, kAny, kAny, NIC_STATE_INITIALIZED, UndiGetStatus),  // GET_STATUS
    kRow(kAny, 0, kAny, NIC_STATE_INITIALIZED, UndiFillHeader), // FILL_HEADER
    kRow(kAny, 0, kAny, NIC_STATE_INITIALIZED, UndiTransmit),   // TRANSMIT
    kRow(sizeof(PXE_CPB_RECEIVE), sizeof(PXE_DB_RECEIVE), 0, NIC_STATE_INITIALIZED,
         UndiReceive), // RECEIVE
};

VOID EFIAPI UndiApiEntry(UINT64 CdbAddress) {
  if (CdbAddress == 0)
    return;
  PXE_CDB *Cdb = (PXE_CDB *)(UINTN)CdbAddress;
  // The slot is read only for a number the descriptor counts: IFnum is the
  // client's, and the list has no more slots than IFcnt can name.
  if (PxeStruct == nullptr || Cdb->IFnum > PxeStruct->IFcnt ||
      NicDeviceList[Cdb->IFnum] == nullptr) {
    UndiFail(Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }
  if (Cdb->OpCode > PXE_OPCODE_LAST_VALID) {
    UndiFail(Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }
  // A block not cleared since its last command is refused.
  if (Cdb->StatCode != 0 || Cdb->StatFlags != 0) {
    UndiFail(Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }
  if ((Cdb->CPBsize == 0) != (Cdb->CPBaddr == 0) || (Cdb->DBsize == 0) != (Cdb->DBaddr == 0)) {
    UndiFail(Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }
  const UNDI_OPCODE_ROW &Row = UndiOpcodeTable[Cdb->OpCode];
  if ((Row.CpbSize != kAny && Cdb->CPBsize != Row.CpbSize) ||
      (Row.DbSize != kAny && Cdb->DBsize != Row.DbSize) ||
      (Row.OpFlags != kAny && Cdb->OpFlags != Row.OpFlags)) {
    UndiFail(Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }
  NicAdapter *Adapter = &NicDeviceList[Cdb->IFnum]->Adapter;
  if (Row.State != kAny) {
    if (Adapter->State == NIC_STATE_STOPPED) {
      UndiFail(Cdb, PXE_STATCODE_NOT_STARTED);
      return;
    }
    if (Row.State == NIC_STATE_INITIALIZED && Adapter->State != NIC_STATE_INITIALIZED) {
      UndiFail(Cdb, PXE_STATCODE_NOT_INITIALIZED);
      return;
    }
  }
  // StatCode and StatFlags in one 32-bit store: a client polling StatFlags
  // never sees a complete command with a stale code.
  WriteUnaligned32(&Cdb->StatCode, (UINT32)PXE_STATFLAGS_COMMAND_COMPLETE << 16);
  Row.Handler(Cdb, Adapter);
}
