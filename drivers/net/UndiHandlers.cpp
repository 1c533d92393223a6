// The UNDI commands that manage an interface: state, start and stop, the
// information blocks, reset and shutdown, interrupts, receive filters, the
// station address, statistics, multicast addresses and NV data. INITIALIZE
// is UndiInitialize.cpp; the data path is UndiDataPath.cpp.
#include "NicHw.h"
#include "NicUndi.h"

#include "lib/support/Memory.h"

namespace {

constexpr UINT16 kInterruptBits = PXE_OPFLAGS_INTERRUPT_RECEIVE | PXE_OPFLAGS_INTERRUPT_TRANSMIT |
                                  PXE_OPFLAGS_INTERRUPT_COMMAND | PXE_OPFLAGS_INTERRUPT_SOFTWARE;
constexpr UINT16 kFilterBits =
    PXE_OPFLAGS_RECEIVE_FILTER_UNICAST | PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST |
    PXE_OPFLAGS_RECEIVE_FILTER_FILTERED_MULTICAST | PXE_OPFLAGS_RECEIVE_FILTER_PROMISCUOUS |
    PXE_OPFLAGS_RECEIVE_FILTER_ALL_MULTICAST;
// A multicast list holds at most eight PXE_MAC_ADDR entries.
static_assert(NIC_MCAST_ENTRY_SIZE == sizeof(PXE_MAC_ADDR));
constexpr UINTN kMcastListBytes = NIC_MCAST_MAX * sizeof(PXE_MAC_ADDR);

// Statistics from the firmware's mailbox: frames received are the sum of
// two counters, frames dropped of two others.
constexpr UINT32 kMailboxDwords = 53;
constexpr UINT32 kRxFramesA = 3, kRxFramesB = 4;
constexpr UINT32 kRxDroppedA = 13, kRxDroppedB = 15;
constexpr UINT64 kStatisticsSupported =
    1ULL << PXE_STATISTICS_RX_TOTAL_FRAMES | 1ULL << PXE_STATISTICS_RX_DROPPED_FRAMES;
// The DB must hold Supported and Data[0] to Data[4].
constexpr UINTN kStatisticsDbBytes = 8 + 8 * (PXE_STATISTICS_RX_DROPPED_FRAMES + 1);

} // namespace

VOID UndiGetState(PXE_CDB *Cdb, NicAdapter *Adapter) {
  Cdb->StatFlags |= Adapter->State & PXE_STATFLAGS_GET_STATE_MASK;
}

VOID UndiStart(PXE_CDB *Cdb, NicAdapter *Adapter) {
  if (Adapter->State != NIC_STATE_STOPPED) {
    UndiFail(Cdb, PXE_STATCODE_ALREADY_STARTED);
    return;
  }
  // The 3.0 block is the least a client may give: every field read must
  // lie inside the block it gave.
  const PXE_CPB_START_30 *Cpb = (const PXE_CPB_START_30 *)UndiCpb(Cdb, sizeof(PXE_CPB_START_30));
  if (Cpb == nullptr) {
    UndiFail(Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }
  Adapter->Delay = Cpb->Delay;
  Adapter->Block = Cpb->Block;
  Adapter->Virt2Phys = Cpb->Virt2Phys;
  Adapter->MemIo = Cpb->Mem_IO;
  // A 3.1 client also gives its mapping callbacks and its Unique_ID.
  const PXE_CPB_START_31 *Cpb31 = (const PXE_CPB_START_31 *)UndiCpb(Cdb, sizeof(PXE_CPB_START_31));
  if (Cpb31 != nullptr) {
    Adapter->MapMem = Cpb31->Map_Mem;
    Adapter->UnMapMem = Cpb31->UnMap_Mem;
    Adapter->SyncMem = Cpb31->Sync_Mem;
    Adapter->UniqueId = Cpb31->Unique_ID;
  }
  // A 3.0 client's callbacks have no Unique_ID parameter: they are called
  // in that form, or their first argument would be taken for the rest.
  Adapter->Callbacks30 = Cpb31 == nullptr;
  Adapter->State = NIC_STATE_STARTED;
}

VOID UndiStop(PXE_CDB *Cdb, NicAdapter *Adapter) {
  if (Adapter->State == NIC_STATE_STOPPED) {
    UndiFail(Cdb, PXE_STATCODE_NOT_STARTED);
    return;
  }
  if (Adapter->State == NIC_STATE_INITIALIZED) {
    UndiFail(Cdb, PXE_STATCODE_NOT_SHUTDOWN);
    return;
  }
  Adapter->UniqueId = 0;
  Adapter->Delay = Adapter->Block = Adapter->Virt2Phys = Adapter->MemIo = 0;
  Adapter->MapMem = Adapter->UnMapMem = Adapter->SyncMem = 0;
  Adapter->Callbacks30 = 0;
  Adapter->State = NIC_STATE_STOPPED;
}

VOID UndiGetInitInfo(PXE_CDB *Cdb, NicAdapter *) {
  PXE_DB_GET_INIT_INFO *Db = (PXE_DB_GET_INIT_INFO *)UndiDb(Cdb, sizeof(PXE_DB_GET_INIT_INFO));
  if (Db == nullptr) { // the table lets only a whole DB through
    UndiFail(Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }
  Db->MemoryRequired = 0;
  Db->FrameDataLen = PXE_MAX_TXRX_UNIT_ETHER;
  Db->LinkSpeeds[0] = 5000;
  Db->LinkSpeeds[1] = Db->LinkSpeeds[2] = Db->LinkSpeeds[3] = 0;
  Db->NvCount = 128;
  Db->NvWidth = 4;
  Db->MediaHeaderLen = PXE_MAC_HEADER_LEN_ETHER;
  Db->HWaddrLen = PXE_HWADDR_LEN_ETHER;
  Db->MCastFilterCnt = NIC_MCAST_MAX;
  Db->TxBufCnt = NIC_RING_SIZE;
  Db->TxBufSize = NIC_DESCRIPTOR_SIZE;
  Db->RxBufCnt = NIC_RING_SIZE;
  Db->RxBufSize = NIC_RX_BUFFER_SIZE + NIC_DESCRIPTOR_SIZE;
  Db->IFtype = PXE_IFTYPE_ETHERNET;
  Db->SupportedDuplexModes = 1;
  Db->SupportedLoopBackModes = 0;
  Cdb->StatFlags |= PXE_STATFLAGS_CABLE_DETECT_SUPPORTED;
}

VOID UndiGetConfigInfo(PXE_CDB *Cdb, NicAdapter *Adapter) {
  PXE_PCI_CONFIG_INFO *Db = (PXE_PCI_CONFIG_INFO *)UndiDb(Cdb, sizeof(PXE_PCI_CONFIG_INFO));
  if (Db == nullptr) {
    UndiFail(Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }
  Db->BusType = PXE_BUSTYPE_PCI;
  Db->Bus = (UINT16)Adapter->Bus;
  Db->Device = (UINT8)Adapter->Device;
  Db->Function = (UINT8)Adapter->Function;
  CopyMem(Db->Config, Adapter->PciConfig, sizeof Db->Config);
}

VOID UndiReset(PXE_CDB *Cdb, NicAdapter *Adapter) {
  if (Adapter->Busy) {
    UndiFail(Cdb, PXE_STATCODE_BUSY);
    return;
  }
  // Interrupts and filters stay as they are: only the option flags are
  // checked.
  if (Cdb->OpFlags >= (PXE_OPFLAGS_RESET_DISABLE_INTERRUPTS | PXE_OPFLAGS_RESET_DISABLE_FILTERS))
    UndiFail(Cdb, PXE_STATCODE_INVALID_CDB);
}

VOID UndiShutdown(PXE_CDB *Cdb, NicAdapter *Adapter) {
  if (Adapter->Busy) {
    UndiFail(Cdb, PXE_STATCODE_BUSY);
    return;
  }
  if (Adapter->State == NIC_STATE_STOPPED) {
    UndiFail(Cdb, PXE_STATCODE_NOT_STARTED);
    return;
  }
  // The rings stay programmed, so that the next INITIALIZE finds them.
  Adapter->Active = 0;
  Adapter->FilterMask = 0;
  Adapter->State = NIC_STATE_STARTED;
}

VOID UndiInterruptEnables(PXE_CDB *Cdb, NicAdapter *Adapter) {
  UINT16 Operation = Cdb->OpFlags & PXE_OPFLAGS_INTERRUPT_OPMASK;
  UINT16 Bits = Cdb->OpFlags & kInterruptBits;
  if (Operation == PXE_OPFLAGS_INTERRUPT_OPMASK ||
      (Operation != PXE_OPFLAGS_INTERRUPT_READ && Bits == 0)) {
    UndiFail(Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }
  if (Operation == PXE_OPFLAGS_INTERRUPT_ENABLE) {
    Adapter->InterruptMask = Bits;
    HwSetInterruptEnables(Adapter);
  } else if (Operation == PXE_OPFLAGS_INTERRUPT_DISABLE) {
    Adapter->InterruptMask &= (UINT16)~Bits;
    HwSetInterruptEnables(Adapter);
  }
  if (Adapter->InterruptMask & PXE_OPFLAGS_INTERRUPT_RECEIVE)
    Cdb->StatFlags |= PXE_STATFLAGS_INTERRUPT_RECEIVE;
  if (Adapter->InterruptMask & PXE_OPFLAGS_INTERRUPT_TRANSMIT)
    Cdb->StatFlags |= PXE_STATFLAGS_INTERRUPT_TRANSMIT;
  if (Adapter->InterruptMask & PXE_OPFLAGS_INTERRUPT_COMMAND)
    Cdb->StatFlags |= PXE_STATFLAGS_INTERRUPT_COMMAND;
}

VOID UndiReceiveFilters(PXE_CDB *Cdb, NicAdapter *Adapter) {
  if (Adapter->Busy) {
    UndiFail(Cdb, PXE_STATCODE_BUSY);
    return;
  }
  UINT16 Operation = Cdb->OpFlags & PXE_OPFLAGS_RECEIVE_FILTER_OPMASK;
  UINT16 Bits = Cdb->OpFlags & kFilterBits;
  BOOLEAN ResetList = (Cdb->OpFlags & PXE_OPFLAGS_RECEIVE_FILTER_RESET_MCAST_LIST) != 0;
  BOOLEAN HasCpb = Cdb->CPBsize != 0;
  BOOLEAN Filtered = (Bits & PXE_OPFLAGS_RECEIVE_FILTER_FILTERED_MULTICAST) != 0;
  BOOLEAN AllMulticast = (Bits & PXE_OPFLAGS_RECEIVE_FILTER_ALL_MULTICAST) != 0;

  if (Operation == PXE_OPFLAGS_RECEIVE_FILTER_ENABLE) {
    if (Bits == 0 || (HasCpb && !(Filtered && !AllMulticast)) ||
        (Filtered && (ResetList || AllMulticast)) ||
        (Filtered && !HasCpb && Adapter->McastCount == 0)) {
      UndiFail(Cdb, PXE_STATCODE_INVALID_CDB);
      return;
    }
    // Whole entries only, and at most eight: a partial entry would be read
    // as an address, a longer list would run past the kept one.
    if (Cdb->CPBsize % sizeof(PXE_MAC_ADDR) != 0 || Cdb->CPBsize > kMcastListBytes) {
      UndiFail(Cdb, PXE_STATCODE_INVALID_CPB);
      return;
    }
    Adapter->Active = 0;
    if (Bits & PXE_OPFLAGS_RECEIVE_FILTER_PROMISCUOUS)
      HwSetL2Promiscuous(Adapter->HwContext);
    HwSetUnicastFilterEnable(Adapter->HwContext, TRUE);
    Adapter->FilterMask |= Bits | PXE_OPFLAGS_RECEIVE_FILTER_UNICAST;
    Adapter->Active = 1;
    if (HasCpb) {
      ZeroMem(Adapter->McastList, sizeof Adapter->McastList);
      CopyMem(Adapter->McastList, (const VOID *)(UINTN)Cdb->CPBaddr, Cdb->CPBsize);
      Adapter->McastCount = (UINT16)(Cdb->CPBsize / sizeof(PXE_MAC_ADDR));
    }
  } else if (Operation == PXE_OPFLAGS_RECEIVE_FILTER_DISABLE) {
    if (HasCpb) {
      UndiFail(Cdb, PXE_STATCODE_INVALID_CDB);
      return;
    }
    // Disabling the last filter leaves the interface inactive.
    Adapter->Active = 0;
    Adapter->FilterMask &= (UINT16)~Bits;
    if (Adapter->FilterMask != 0)
      Adapter->Active = 1;
  } else if (Operation == PXE_OPFLAGS_RECEIVE_FILTER_READ) {
    if (Bits != 0 || HasCpb) {
      UndiFail(Cdb, PXE_STATCODE_INVALID_CDB);
      return;
    }
    UINTN ListBytes = (UINTN)Adapter->McastCount * sizeof(PXE_MAC_ADDR);
    if (ListBytes != 0 && Cdb->DBsize >= ListBytes)
      CopyMem((VOID *)(UINTN)Cdb->DBaddr, Adapter->McastList, ListBytes);
  } else {
    UndiFail(Cdb, PXE_STATCODE_INVALID_CDB); // both operation bits
    return;
  }
  if (ResetList)
    Adapter->McastCount = 0;
  if (Adapter->Active)
    Cdb->StatFlags |= Adapter->FilterMask;
}

VOID UndiStationAddress(PXE_CDB *Cdb, NicAdapter *Adapter) {
  if (Cdb->OpFlags == PXE_OPFLAGS_STATION_ADDRESS_RESET) {
    if (CompareMem(Adapter->StationAddress, Adapter->PermanentAddress, NIC_MAC_LENGTH) != 0) {
      CopyMem(Adapter->StationAddress, Adapter->PermanentAddress, NIC_MAC_LENGTH);
      HwSetStationAddress(Adapter, Adapter->StationAddress);
    }
    return;
  }
  if (Cdb->OpFlags != PXE_OPFLAGS_STATION_ADDRESS_WRITE)
    return;
  if (Cdb->CPBsize != 0) {
    if (Cdb->CPBsize != sizeof(PXE_CPB_STATION_ADDRESS)) {
      UndiFail(Cdb, PXE_STATCODE_INVALID_CPB);
      return;
    }
    const PXE_CPB_STATION_ADDRESS *Cpb = (const PXE_CPB_STATION_ADDRESS *)(UINTN)Cdb->CPBaddr;
    CopyMem(Adapter->StationAddress, Cpb->StationAddr, NIC_MAC_LENGTH);
    HwSetStationAddress(Adapter, Adapter->StationAddress);
  }
  if (Cdb->DBsize != 0) {
    if (Cdb->DBsize != sizeof(PXE_DB_STATION_ADDRESS)) {
      UndiFail(Cdb, PXE_STATCODE_INVALID_CDB);
      return;
    }
    PXE_DB_STATION_ADDRESS *Db = (PXE_DB_STATION_ADDRESS *)(UINTN)Cdb->DBaddr;
    CopyMem(Db->StationAddr, Adapter->StationAddress, NIC_MAC_LENGTH);
    CopyMem(Db->BroadcastAddr, Adapter->BroadcastAddress, NIC_MAC_LENGTH);
    CopyMem(Db->PermanentAddr, Adapter->PermanentAddress, NIC_MAC_LENGTH);
  }
}

VOID UndiStatistics(PXE_CDB *Cdb, NicAdapter *Adapter) {
  if (Cdb->OpFlags != PXE_OPFLAGS_STATISTICS_READ && Cdb->OpFlags != PXE_OPFLAGS_STATISTICS_RESET) {
    UndiFail(Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }
  if (Cdb->OpFlags == PXE_OPFLAGS_STATISTICS_RESET || Cdb->DBsize == 0)
    return;
  PXE_DB_STATISTICS *Db = (PXE_DB_STATISTICS *)UndiDb(Cdb, kStatisticsDbBytes);
  if (Db == nullptr) {
    UndiFail(Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }
  // A semaphore the firmware does not give up leaves the counters at 0.
  UINT32 Mailbox[kMailboxDwords] = {};
  NicHwContext *Hw = Adapter->HwContext;
  FwRamReadDwords(Hw, Hw->MailboxAddress, Mailbox, kMailboxDwords);
  Db->Supported = kStatisticsSupported;
  Db->Data[PXE_STATISTICS_RX_TOTAL_FRAMES] = (UINT32)(Mailbox[kRxFramesA] + Mailbox[kRxFramesB]);
  Db->Data[PXE_STATISTICS_RX_DROPPED_FRAMES] =
      (UINT32)(Mailbox[kRxDroppedA] + Mailbox[kRxDroppedB]);
}

VOID UndiMcastIpToMac(PXE_CDB *Cdb, NicAdapter *) {
  if (Cdb->OpFlags & PXE_OPFLAGS_MCAST_IPV6_TO_MAC) {
    UndiFail(Cdb, PXE_STATCODE_UNSUPPORTED);
    return;
  }
  const UINT8 *Ip = (const UINT8 *)(UINTN)Cdb->CPBaddr; // a.b.c.d in network order
  UINT8 *Mac = (UINT8 *)(UINTN)Cdb->DBaddr;
  const UINT8 Address[NIC_MAC_LENGTH] = {0x01, 0x00, 0x5E, (UINT8)(Ip[1] & 0x7F), Ip[2], Ip[3]};
  CopyMem(Mac, Address, NIC_MAC_LENGTH);
}

VOID UndiNvData(PXE_CDB *Cdb, NicAdapter *) {
  UndiFail(Cdb, PXE_STATCODE_UNSUPPORTED);
}
