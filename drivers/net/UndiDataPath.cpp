// The UNDI data path: media headers, transmit through the client's own
// buffers (mapped for the controller per frame, handed back by GET_STATUS),
// receive through the driver's 2 KiB buffers, and the status of both rings.
//
// The controller owns the descriptors from its head up to the tail
// register of each ring. The driver writes a transmit descriptor only
// before it moves the tail over it, and a receive descriptor only after it
// consumed it; at most 15 transmit slots hold frames at once, since a tail
// that met the head would leave the controller nothing to send.
#include "NicHw.h"
#include "NicUndi.h"

#include "lib/support/Memory.h"

namespace {

constexpr UINT16 kTxSlotsUsable = NIC_RING_SIZE - 1;
// A blocking TRANSMIT looks at the done bit, then after each of up to 100
// delays of 10 ms: one second in all.
constexpr UINT32 kBlockPolls = 100;
constexpr UINTN kBlockDelayUs = 10'000;
// Lengths the descriptor's fields can carry: 16 bits of buffer length, 18
// bits of payload length.
constexpr UINT64 kTxBufferLengthMax = NIC_TX_LENGTH_MASK >> NIC_TX_LENGTH_SHIFT;
constexpr UINT64 kTxPayloadMax = 0xFFFFFFFFu >> NIC_TX_PAYLOAD_SHIFT;
constexpr UINT32 kEtherHeaderBytes = PXE_MAC_HEADER_LEN_ETHER;
constexpr UINT32 kEtherTypeOffset = 12;
constexpr UINT32 kSourceOffset = 6;

UINT16 TxSlotsInUse(const NicAdapter *Adapter) {
  return (UINT16)((Adapter->TxNext + NIC_RING_SIZE - Adapter->TxDone) % NIC_RING_SIZE);
}

// One buffer of a frame, mapped for the controller to read.
struct TxPiece {
  UINT64 Host;
  UINT32 Length;
  UINT64 Device;
  VOID *Mapping;
};

// Maps Count pieces; on any failure, or a mapping shorter than asked, the
// pieces mapped so far are unmapped again and FALSE is returned.
BOOLEAN MapPieces(NicAdapter *Adapter, TxPiece *Pieces, UINTN Count) {
  EFI_PCI_IO_PROTOCOL *PciIo = Adapter->PciIo;
  for (UINTN I = 0; I < Count; ++I) {
    UINTN Bytes = Pieces[I].Length;
    EFI_PHYSICAL_ADDRESS Device = 0;
    VOID *Mapping = nullptr;
    EFI_STATUS Status = PciIo->Map(PciIo, EfiPciIoOperationBusMasterRead,
                                   (VOID *)(UINTN)Pieces[I].Host, &Bytes, &Device, &Mapping);
    if (!EFI_ERROR(Status) && Bytes < Pieces[I].Length) {
      PciIo->Unmap(PciIo, Mapping);
      Status = EFI_BAD_BUFFER_SIZE;
    }
    if (EFI_ERROR(Status)) {
      while (I-- > 0)
        PciIo->Unmap(PciIo, Pieces[I].Mapping);
      return FALSE;
    }
    Pieces[I].Device = Device;
    Pieces[I].Mapping = Mapping;
  }
  return TRUE;
}

// Fills descriptor TxNext with one piece and keeps the piece in its slot.
void QueuePiece(NicAdapter *Adapter, const TxPiece &Piece, UINT32 Command, UINT32 Payload) {
  NIC_TX_DESCRIPTOR *D = NicTxDescriptor(Adapter, Adapter->TxNext);
  D->Address = Piece.Device;
  D->Command = Command;
  D->Payload = Payload;
  Adapter->TxBuffers[Adapter->TxNext] = Piece.Host;
  Adapter->TxMappings[Adapter->TxNext] = Piece.Mapping;
  Adapter->TxNext = NicRingNext(Adapter->TxNext);
}

// The pieces of the frame a TRANSMIT block describes, checked against the
// block and the ring. StatCode 0 when they may be queued.
UINT16 CollectPieces(PXE_CDB *Cdb, NicAdapter *Adapter, TxPiece *Pieces, UINTN *Count,
                     UINT64 *Payload) {
  if (Cdb->OpFlags & PXE_OPFLAGS_TRANSMIT_FRAGMENTED) {
    // The header first, then as many fragments as it counts, all inside
    // the block the client gave.
    const PXE_CPB_TRANSMIT_FRAGMENTS *Cpb = (const PXE_CPB_TRANSMIT_FRAGMENTS *)UndiCpb(
        Cdb, OFFSET_OF(PXE_CPB_TRANSMIT_FRAGMENTS, FragDesc));
    if (Cpb == nullptr)
      return PXE_STATCODE_INVALID_CDB;
    if (Cpb->FragCnt > MAX_XMIT_FRAGMENTS ||
        Cdb->CPBsize < OFFSET_OF(PXE_CPB_TRANSMIT_FRAGMENTS, FragDesc) +
                           (UINTN)Cpb->FragCnt * sizeof(PXE_FRAGMENT))
      return PXE_STATCODE_INVALID_CPB;
    UINT64 Total = 0;
    for (UINTN I = 0; I < Cpb->FragCnt; ++I) {
      if (Cpb->FragDesc[I].FragLen > kTxBufferLengthMax)
        return PXE_STATCODE_INVALID_CPB;
      Pieces[I] = {Cpb->FragDesc[I].FragAddr, Cpb->FragDesc[I].FragLen, 0, nullptr};
      Total += Cpb->FragDesc[I].FragLen;
    }
    if (Total > kTxPayloadMax)
      return PXE_STATCODE_INVALID_CPB;
    *Count = Cpb->FragCnt;
    *Payload = Total;
  } else {
    const PXE_CPB_TRANSMIT *Cpb = (const PXE_CPB_TRANSMIT *)UndiCpb(Cdb, sizeof(PXE_CPB_TRANSMIT));
    if (Cpb == nullptr)
      return PXE_STATCODE_INVALID_CDB;
    UINT64 Length = (UINT64)Cpb->DataLen + Cpb->MediaheaderLen;
    if (Length > kTxBufferLengthMax || Cpb->DataLen > kTxPayloadMax)
      return PXE_STATCODE_INVALID_CPB;
    Pieces[0] = {Cpb->FrameAddr, (UINT32)Length, 0, nullptr};
    *Count = 1;
    *Payload = Cpb->DataLen;
  }
  // Every piece takes a slot; a frame is queued whole or not at all.
  if (*Count > (UINTN)(kTxSlotsUsable - TxSlotsInUse(Adapter)))
    return PXE_STATCODE_QUEUE_FULL;
  return PXE_STATCODE_SUCCESS;
}

UINT8 FrameType(const NicAdapter *Adapter, const UINT8 *Destination) {
  if (Destination[0] == 0xFF)
    return PXE_FRAME_TYPE_BROADCAST;
  if (Destination[0] & 1)
    return PXE_FRAME_TYPE_FILTERED_MULTICAST;
  if (CompareMem(Destination, Adapter->StationAddress, NIC_MAC_LENGTH) == 0)
    return PXE_FRAME_TYPE_UNICAST;
  return PXE_FRAME_TYPE_PROMISCUOUS;
}

// Hands descriptor RxNext back: it becomes the driver's again, and the one
// consumed before it goes to the controller with a fresh buffer.
void RecycleReceive(NicAdapter *Adapter) {
  NIC_RX_DESCRIPTOR *Consumed = NicRxDescriptor(Adapter, Adapter->RxNext);
  Adapter->RxNext = NicRingNext(Adapter->RxNext);
  Consumed->Status &= (UINT16)~NIC_RX_STATUS_ERRORS;
  NIC_RX_DESCRIPTOR *Refill = NicRxDescriptor(Adapter, Adapter->RxRefill);
  Refill->Address = NicRxBufferDevice(Adapter, Adapter->RxRefill);
  Refill->Status = Refill->Length = 0;
  Refill->Reserved = 0;
  NicWrite32(Adapter->HwContext, NIC_REG_RX_TAIL, Adapter->RxRefill);
  Adapter->RxRefill = NicRingNext(Adapter->RxRefill);
}

} // namespace

VOID UndiFillHeader(PXE_CDB *Cdb, NicAdapter *) {
  UINT8 *Header = nullptr;
  const UINT8 *Source = nullptr;
  const UINT8 *Destination = nullptr;
  const UINT16 *Protocol = nullptr;
  if (Cdb->OpFlags & PXE_OPFLAGS_FILL_HEADER_FRAGMENTED) {
    const PXE_CPB_FILL_HEADER_FRAGMENTED *Cpb = (const PXE_CPB_FILL_HEADER_FRAGMENTED *)UndiCpb(
        Cdb, OFFSET_OF(PXE_CPB_FILL_HEADER_FRAGMENTED, FragDesc) + sizeof(PXE_FRAGMENT));
    // The header goes into the first fragment, which must hold all of it.
    if (Cpb == nullptr || Cpb->FragCnt == 0 || Cpb->FragDesc[0].FragLen < kEtherHeaderBytes ||
        Cpb->FragDesc[0].FragAddr == 0) {
      UndiFail(Cdb, PXE_STATCODE_INVALID_CDB);
      return;
    }
    Header = (UINT8 *)(UINTN)Cpb->FragDesc[0].FragAddr;
    Source = Cpb->SrcAddr;
    Destination = Cpb->DestAddr;
    Protocol = &Cpb->Protocol;
  } else {
    const PXE_CPB_FILL_HEADER *Cpb =
        (const PXE_CPB_FILL_HEADER *)UndiCpb(Cdb, sizeof(PXE_CPB_FILL_HEADER));
    // The header the client points at must have room for what is written.
    if (Cpb == nullptr || Cpb->MediaHeaderLen < kEtherHeaderBytes || Cpb->MediaHeader == 0) {
      UndiFail(Cdb, PXE_STATCODE_INVALID_CDB);
      return;
    }
    Header = (UINT8 *)(UINTN)Cpb->MediaHeader;
    Source = Cpb->SrcAddr;
    Destination = Cpb->DestAddr;
    Protocol = &Cpb->Protocol;
  }
  // The protocol goes in as the client holds it: no byte swap.
  CopyMem(Header + kEtherTypeOffset, Protocol, sizeof(UINT16));
  CopyMem(Header + kSourceOffset, Source, NIC_MAC_LENGTH);
  CopyMem(Header, Destination, NIC_MAC_LENGTH);
}

VOID UndiTransmit(PXE_CDB *Cdb, NicAdapter *Adapter) {
  if (Cdb->CPBsize == 0) {
    UndiFail(Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }
  if (Adapter->Busy) {
    UndiFail(Cdb, PXE_STATCODE_BUSY);
    return;
  }
  if (TxSlotsInUse(Adapter) == kTxSlotsUsable) {
    UndiFail(Cdb, PXE_STATCODE_QUEUE_FULL);
    return;
  }
  TxPiece Pieces[MAX_XMIT_FRAGMENTS];
  UINTN Count = 0;
  UINT64 Payload = 0;
  UINT16 StatCode = CollectPieces(Cdb, Adapter, Pieces, &Count, &Payload);
  if (StatCode != PXE_STATCODE_SUCCESS) {
    UndiFail(Cdb, StatCode);
    return;
  }
  if (!MapPieces(Adapter, Pieces, Count)) {
    UndiFail(Cdb, PXE_STATCODE_INVALID_PARAMETER);
    return;
  }
  BOOLEAN Whole = (Cdb->OpFlags & PXE_OPFLAGS_TRANSMIT_FRAGMENTED) == 0;
  for (UINTN I = 0; I < Count; ++I) {
    UINT32 Command = (Pieces[I].Length << NIC_TX_LENGTH_SHIFT) & NIC_TX_LENGTH_MASK;
    if (Whole)
      Command |= NIC_TX_WHOLE_FRAME;
    else if (I + 1 == Count)
      Command |= NIC_TX_END_OF_FRAME;
    QueuePiece(Adapter, Pieces[I], Command, I == 0 ? (UINT32)(Payload << NIC_TX_PAYLOAD_SHIFT) : 0);
  }
  NicWrite32(Adapter->HwContext, NIC_REG_TX_TAIL, Adapter->TxNext);

  if ((Cdb->OpFlags & PXE_OPFLAGS_TRANSMIT_BLOCK) && Count != 0) {
    const NIC_TX_DESCRIPTOR *Last =
        NicTxDescriptor(Adapter, (Adapter->TxNext + NIC_RING_SIZE - 1) % NIC_RING_SIZE);
    BOOLEAN Done = (Last->Command & NIC_TX_DONE) != 0;
    for (UINT32 Poll = 0; !Done && Poll < kBlockPolls; ++Poll) {
      NicDelay(Adapter, kBlockDelayUs);
      Done = (Last->Command & NIC_TX_DONE) != 0;
    }
    // The buffers stay queued until GET_STATUS hands them back.
    if (!Done)
      UndiFail(Cdb, PXE_STATCODE_DEVICE_FAILURE);
  }
}

VOID UndiReceive(PXE_CDB *Cdb, NicAdapter *Adapter) {
  if (Adapter->Busy) {
    UndiFail(Cdb, PXE_STATCODE_BUSY);
    return;
  }
  if (!Adapter->Active) {
    UndiFail(Cdb, PXE_STATCODE_NOT_STARTED);
    return;
  }
  const PXE_CPB_RECEIVE *Cpb = (const PXE_CPB_RECEIVE *)UndiCpb(Cdb, sizeof(PXE_CPB_RECEIVE));
  PXE_DB_RECEIVE *Db = (PXE_DB_RECEIVE *)UndiDb(Cdb, sizeof(PXE_DB_RECEIVE));
  if (Cpb == nullptr || Db == nullptr) {
    UndiFail(Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }
  if (Cpb->BufferAddr == 0 && Cpb->BufferLen != 0) {
    UndiFail(Cdb, PXE_STATCODE_INVALID_CPB);
    return;
  }
  const NIC_RX_DESCRIPTOR *D = NicRxDescriptor(Adapter, Adapter->RxNext);
  UINT16 Status = D->Status;
  UINT16 Length = D->Length;
  if ((Status & (NIC_RX_STATUS_DONE | NIC_RX_STATUS_ERRORS)) == 0) {
    UndiFail(Cdb, PXE_STATCODE_NO_DATA);
    return;
  }
  // An error frame, an empty one, or one the controller says is longer
  // than the buffer it had: nothing of it is trusted or copied.
  if ((Status & NIC_RX_STATUS_ERRORS) != 0 || Length == 0 || Length > NIC_RX_BUFFER_SIZE) {
    RecycleReceive(Adapter);
    UndiFail(Cdb, PXE_STATCODE_NO_DATA);
    return;
  }
  const UINT8 *Frame = NicRxBuffer(Adapter, Adapter->RxNext);
  CopyMem((VOID *)(UINTN)Cpb->BufferAddr, Frame, Length < Cpb->BufferLen ? Length : Cpb->BufferLen);
  Db->FrameLen = Length;
  Db->MediaHeaderLen = kEtherHeaderBytes;
  CopyMem(&Db->Protocol, Frame + kEtherTypeOffset, sizeof Db->Protocol);
  CopyMem(Db->SrcAddr, Frame + kSourceOffset, NIC_MAC_LENGTH);
  CopyMem(Db->DestAddr, Frame, NIC_MAC_LENGTH);
  Db->Type = FrameType(Adapter, Frame);
  RecycleReceive(Adapter);
}

VOID UndiGetStatus(PXE_CDB *Cdb, NicAdapter *Adapter) {
  if (Adapter->Busy) {
    UndiFail(Cdb, PXE_STATCODE_BUSY);
    return;
  }
  BOOLEAN WantBuffers = (Cdb->OpFlags & PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS) != 0;
  PXE_DB_GET_STATUS *Db =
      (PXE_DB_GET_STATUS *)UndiDb(Cdb, OFFSET_OF(PXE_DB_GET_STATUS, TxBuffer) + 8);
  if (Db == nullptr) {
    UndiFail(Cdb, PXE_STATCODE_INVALID_CDB,
             WantBuffers ? PXE_STATFLAGS_GET_STATUS_NO_TXBUFS_WRITTEN : 0);
    return;
  }
  NicHwContext *Hw = Adapter->HwContext;
  Db->RxFrameLen = NicRxDescriptor(Adapter, Adapter->RxNext)->Length;

  if (WantBuffers) {
    // Only as many buffers as the DB has room for.
    UINTN Slots = (Cdb->DBsize - OFFSET_OF(PXE_DB_GET_STATUS, TxBuffer)) / sizeof(UINT64);
    UINT16 Head = (UINT16)(NicRead32(Hw, NIC_REG_TX_HEAD) & NIC_RING_INDEX_MASK);
    UINTN Reported = 0;
    while (Reported < Slots) {
      NIC_TX_DESCRIPTOR *D = NicTxDescriptor(Adapter, Adapter->TxDone);
      if ((D->Command & NIC_TX_DONE) == 0 || Adapter->TxBuffers[Adapter->TxDone] == 0)
        break;
      Db->TxBuffer[Reported++] = Adapter->TxBuffers[Adapter->TxDone];
      Adapter->TxBuffers[Adapter->TxDone] = 0;
      Adapter->PciIo->Unmap(Adapter->PciIo, Adapter->TxMappings[Adapter->TxDone]);
      Adapter->TxMappings[Adapter->TxDone] = nullptr;
      D->Command = 0;
      D->Payload = 0;
      Adapter->TxDone = NicRingNext(Adapter->TxDone);
      if (Adapter->TxDone == Head)
        break;
    }
    if (Reported == 0)
      Cdb->StatFlags |= PXE_STATFLAGS_GET_STATUS_NO_TXBUFS_WRITTEN;
    Cdb->DBsize = (UINT16)(OFFSET_OF(PXE_DB_GET_STATUS, TxBuffer) + sizeof(UINT64) * Reported);
  }

  if (Cdb->OpFlags & PXE_OPFLAGS_GET_MEDIA_STATUS) {
    if (HwIsLinkUp(Hw)) {
      if (!Adapter->LinkUpSeen) {
        Adapter->LinkUpSeen = 1;
        Adapter->LinkChanged = 1;
      }
    } else {
      Adapter->LinkUpSeen = 0;
      Cdb->StatFlags |= PXE_STATFLAGS_GET_STATUS_NO_MEDIA;
    }
  }
  // No interrupt is reported: the driver keeps no pending-interrupt state.
}
