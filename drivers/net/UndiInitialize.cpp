// INITIALIZE: the first one after the driver started a controller restarts
// its firmware, resets its receive and transmit engines, lays the
// descriptor rings and receive buffers out in the DMA buffers and programs
// both engines; later ones (after SHUTDOWN) find the rings programmed and
// only report and check the link.
#include "NicHw.h"
#include "NicUndi.h"

#include "lib/support/Memory.h"

namespace {

// The engine reset: bit 31 is looked at once and then after each of up
// to nine delays of 1 ms; still set after that, one more delay passes and
// the reset has failed.
constexpr UINT32 kEngineResetPolls = 9;
constexpr UINTN kEngineResetDelayUs = 1'000;

// Both rings hold 16 descriptors, counted in eights; receive buffers are
// 2 KiB, counted in KiB.
constexpr UINT32 kRingSizeField = (NIC_RING_SIZE / NIC_RING_SIZE_UNIT) << NIC_RING_SIZE_SHIFT;
constexpr UINT32 kRxBufferSizeField = NIC_RX_BUFFER_SIZE / NIC_RX_BUFFER_SIZE_UNIT;
// The receive engine gets all buffers but one: a ring whose tail met its
// head would look empty to the controller.
constexpr UINT16 kRxBuffersGiven = NIC_RING_SIZE - 1;

// Bits of the transmit ring control that INITIALIZE clears, one after the
// other, before it sizes the ring.
constexpr UINT32 kTxControlCleared[] = {1u << 30, 1u << 28, 1u << 27, 1u << 26, 1u << 25};

UINT64 AlignUp(UINT64 Value, UINT64 Alignment) {
  return (Value + Alignment - 1) & ~(Alignment - 1);
}

// The firmware is restarted as it came up at Start: from flash (or its
// boot loader) only a reset; a flashless controller gets its firmware
// again, but its PHY keeps what it was given.
void RestartFirmware(NicAdapter *Adapter) {
  NicHwContext *Hw = Adapter->HwContext;
  if (Hw->FlashBoot) {
    if (HwSoftReset(Hw, nullptr))
      FwWaitStarted(Hw);
    return;
  }
  BOOLEAN PhyReady = Hw->PhyReady;
  if (!PhyReady && Hw->PhyUploaded) {
    PhyReady = (NicRead32(Hw, NIC_REG_PHY_STATUS) & NIC_PHY_READY) != 0 || FwWaitPhyReady(Hw);
    if (PhyReady)
      Hw->PhyReady = 1;
  }
  if (!PhyReady)
    return;
  if (!HwSoftReset(Hw, nullptr) || !FwLoadFlashless(Hw))
    return;
  FwMailboxGo(Hw);
  if (FwWaitBootLoader(Hw) && FwWaitPhyReady(Hw))
    FwWaitStarted(Hw);
}

BOOLEAN ResetEngines(NicAdapter *Adapter) {
  NicHwContext *Hw = Adapter->HwContext;
  NicClearBits32(Hw, NIC_REG_ENGINE_RESET, NIC_ENGINE_RESET_HOLD);
  NicSetBits32(Hw, NIC_REG_ENGINE_RESET, NIC_ENGINE_RESET_START);
  BOOLEAN Busy = (NicRead32(Hw, NIC_REG_ENGINE_RESET) & NIC_ENGINE_RESET_START) != 0;
  for (UINT32 Poll = 0; Busy && Poll < kEngineResetPolls; ++Poll) {
    NicDelay(Adapter, kEngineResetDelayUs);
    Busy = (NicRead32(Hw, NIC_REG_ENGINE_RESET) & NIC_ENGINE_RESET_START) != 0;
  }
  if (Busy)
    NicDelay(Adapter, kEngineResetDelayUs);
  return !Busy;
}

void LatchEngineConfig(NicHwContext *Hw) {
  NicWrite32(Hw, NIC_REG_ENGINE_CONFIG, NIC_ENGINE_CONFIG_LATCH);
  NicWrite32(Hw, NIC_REG_ENGINE_CONFIG, NIC_ENGINE_CONFIG_RUN);
}

// Ring bases take the 128-byte-aligned device address in bits 7-31 of the
// low half; the register keeps its own bits 0-6.
void SetRingBase(NicHwContext *Hw, UINT32 Low, UINT32 High, UINT64 Device) {
  NicUpdate32(Hw, Low, ~NIC_RING_BASE_LOW_KEEP, (UINT32)Device);
  NicWrite32(Hw, High, (UINT32)(Device >> 32));
}

// The rings in the 1-page buffer, the receive buffers in the 9-page one.
void LayOutDmaAreas(NicAdapter *Adapter) {
  NicHwContext *Hw = Adapter->HwContext;
  Hw->RxRingDevice = AlignUp(Adapter->RingBufferDevice, NIC_RING_ALIGNMENT);
  Hw->TxRingDevice = Hw->RxRingDevice + NIC_TX_RING_OFFSET;
  Hw->RxRing =
      (VOID *)(UINTN)(Adapter->RingBufferHost + (Hw->RxRingDevice - Adapter->RingBufferDevice));
  Hw->TxRing =
      (VOID *)(UINTN)(Adapter->RingBufferHost + (Hw->TxRingDevice - Adapter->RingBufferDevice));
  Adapter->PacketArea = AlignUp(Adapter->PacketBufferHost, NIC_PACKET_AREA_ALIGNMENT);
}

void ProgramReceiveEngine(NicAdapter *Adapter) {
  NicHwContext *Hw = Adapter->HwContext;
  NicWrite32(Hw, NIC_REG_RX_SETUP_5700, NIC_RX_SETUP_5700_VALUE);
  NicClearBits32(Hw, NIC_REG_RX_BLOCK_CONTROL, NIC_BLOCK_CONTROL_BIT6);
  for (UINT32 N = 0; N < NIC_RX_SETUP_COUNT; ++N) {
    NicWrite32(Hw, NIC_REG_RX_SETUP_5710 + N * NIC_RX_SETUP_STRIDE, NIC_RX_SETUP_5710_VALUE);
    NicWrite32(Hw, NIC_REG_RX_SETUP_5714 + N * NIC_RX_SETUP_STRIDE, NIC_RX_SETUP_5714_VALUE);
  }
  SetRingBase(Hw, NIC_REG_RX_RING_BASE_LOW, NIC_REG_RX_RING_BASE_HIGH, Hw->RxRingDevice);
  NicUpdate32(Hw, NIC_REG_RX_RING_CONTROL, NIC_RING_SIZE_MASK, kRingSizeField);
  HwSetRxRingTail(Hw, 0);
  NicUpdate32(Hw, NIC_REG_RX_BUFFER_SIZE, NIC_RX_BUFFER_SIZE_MASK, kRxBufferSizeField);
  NicSetBits32(Hw, NIC_REG_RX_SETUP_5700, NIC_RX_SETUP_5700_ENABLE);
  NicSetBits32(Hw, NIC_REG_RX_RING_CONTROL, NIC_RING_ENABLE);

  // The controller owns descriptors from its head up to the tail.
  for (UINT16 I = 0; I < kRxBuffersGiven; ++I) {
    NIC_RX_DESCRIPTOR *D = NicRxDescriptor(Adapter, I);
    D->Address = NicRxBufferDevice(Adapter, I);
    D->Status = D->Length = 0;
    D->Reserved = 0;
  }
  Adapter->RxRefill = kRxBuffersGiven;
  HwSetRxRingTail(Hw, kRxBuffersGiven);

  NicSetBits32(Hw, NIC_REG_RX_SETUP_5280, NIC_RX_SETUP_5280_BIT);
  HwSetL2Promiscuous(Hw);
  NicWrite32(Hw, NIC_REG_RX_SETUP_5040, NIC_RX_SETUP_5040_VALUE);
  NicUpdate32(Hw, NIC_REG_RX_FILTER_CONTROL, NIC_RX_FILTER_FIELD_12, NIC_RX_FILTER_FIELD_12_VALUE);
  NicUpdate32(Hw, NIC_REG_RX_FILTER_CONTROL, NIC_RX_FILTER_FIELD_16, NIC_RX_FILTER_FIELD_16_VALUE);
  NicSetBits32(Hw, NIC_REG_RX_FILTER_CONTROL, NIC_RX_FILTER_BIT0);
}

void ProgramTransmitEngine(NicAdapter *Adapter) {
  NicHwContext *Hw = Adapter->HwContext;
  Adapter->TxDone = 0;
  Adapter->TxNext = 0;
  NicSetBits32(Hw, NIC_REG_TX_SETUP_7900, NIC_TX_SETUP_7900_BIT8);
  for (UINT32 N = 0; N < NIC_TX_SETUP_COUNT; ++N) {
    UINT32 Stride = N * NIC_TX_SETUP_STRIDE;
    NicUpdate32(Hw, NIC_REG_TX_SETUP_7910 + Stride, NIC_TX_SETUP_79N0_MASK,
                NIC_TX_SETUP_79N0_VALUE);
    NicUpdate32(Hw, NIC_REG_TX_SETUP_7914 + Stride, NIC_TX_SETUP_79N4_HIGH_MASK,
                NIC_TX_SETUP_79N4_HIGH_VALUE);
    NicUpdate32(Hw, NIC_REG_TX_SETUP_7914 + Stride, NIC_TX_SETUP_79N4_LOW_MASK,
                NIC_TX_SETUP_79N4_LOW_VALUE);
  }
  NicClearBits32(Hw, NIC_REG_TX_BLOCK_CONTROL, NIC_BLOCK_CONTROL_BIT6);
  HwSetTxRingEnable(Hw, FALSE);
  for (UINT32 Bit : kTxControlCleared)
    NicClearBits32(Hw, NIC_REG_TX_RING_CONTROL, Bit);
  NicUpdate32(Hw, NIC_REG_TX_RING_CONTROL, NIC_RING_SIZE_MASK, kRingSizeField);
  SetRingBase(Hw, NIC_REG_TX_RING_BASE_LOW, NIC_REG_TX_RING_BASE_HIGH, Hw->TxRingDevice);
  NicUpdate32(Hw, NIC_REG_TX_TAIL, NIC_RING_INDEX_MASK, 0);
  NicUpdate32(Hw, NIC_REG_TX_SETUP_7C18, NIC_TX_SETUP_7C18_MASK, NIC_TX_SETUP_7C18_VALUE);
  NicUpdate32(Hw, NIC_REG_TX_SETUP_7C1C, ~NIC_TX_SETUP_7C1C_KEEP, 0);
  NicWrite32(Hw, NIC_REG_TX_SETUP_7C20, 0);
  NicSetBits32(Hw, NIC_REG_TX_SETUP_7900, NIC_TX_SETUP_7900_BIT2);
  NicSetBits32(Hw, NIC_REG_TX_SETUP_7900, NIC_TX_SETUP_7900_ENABLE);
  HwSetTxRingEnable(Hw, TRUE);
  NicWrite32(Hw, NIC_REG_TX_SETUP_7040, NIC_TX_SETUP_7040_VALUE);
}

// The link's capabilities, in the form the firmware's version expects.
void ConfigureLink(NicHwContext *Hw) {
  switch (NicFirmwareMajor(Hw)) {
  case 0:
    break;
  case 1:
    NicWrite32(Hw, NIC_REG_LINK_CONFIG, Hw->LinkCapabilities << 16 | NIC_LINK_CONFIG_V1_LOW);
    break;
  default:
    NicWrite32(Hw, NIC_REG_LINK_CONFIG,
               (NicRead32(Hw, NIC_REG_LINK_CONFIG) & NIC_LINK_CONFIG_V2_KEEP) |
                   (Hw->LinkCapabilities & NIC_LINK_V2_MASK));
    break;
  }
}

// Everything the first INITIALIZE of a hardware context programs; FALSE
// when the engines would not come out of their reset.
BOOLEAN SetUpHardware(NicAdapter *Adapter) {
  NicHwContext *Hw = Adapter->HwContext;
  LayOutDmaAreas(Adapter);
  ZeroMem(Hw->RxRing, NIC_RING_AREA_CLEAR);
  ZeroMem((VOID *)(UINTN)Adapter->PacketArea, NIC_PACKET_AREA_CLEAR);

  RestartFirmware(Adapter); // how it went shows in the engine reset
  HwReadMacAndMailbox(Adapter);
  LatchEngineConfig(Hw);
  if (!ResetEngines(Adapter))
    return FALSE;

  Adapter->Active = 0;
  ZeroMem(Adapter->TxBuffers, sizeof Adapter->TxBuffers);
  ZeroMem(Adapter->TxMappings, sizeof Adapter->TxMappings);
  Adapter->RxNext = 0;
  ProgramReceiveEngine(Adapter);
  ProgramTransmitEngine(Adapter);
  ConfigureLink(Hw);
  LatchEngineConfig(Hw);

  Adapter->Active = 1;
  Adapter->PciIo->Flush(Adapter->PciIo);
  Hw->Initialized = 1;
  return TRUE;
}

} // namespace

VOID UndiInitialize(PXE_CDB *Cdb, NicAdapter *Adapter) {
  if (Adapter->Busy) {
    UndiFail(Cdb, PXE_STATCODE_BUSY);
    return;
  }
  if (Cdb->OpFlags > PXE_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE) {
    UndiFail(Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }
  if (Adapter->State == NIC_STATE_INITIALIZED) {
    UndiFail(Cdb, PXE_STATCODE_ALREADY_INITIALIZED);
    return;
  }
  // The DB is written whole when there is one: a shorter one is refused
  // before anything is done.
  PXE_DB_INITIALIZE *Db = (PXE_DB_INITIALIZE *)UndiDb(Cdb, sizeof(PXE_DB_INITIALIZE));
  if (Cdb->DBsize != 0 && Db == nullptr) {
    UndiFail(Cdb, PXE_STATCODE_INVALID_CDB);
    return;
  }
  // The link speed asked for is what link information reports; a speed no
  // adapter field holds is reported as unknown.
  const PXE_CPB_INITIALIZE *Cpb = (const PXE_CPB_INITIALIZE *)(UINTN)Cdb->CPBaddr;
  Adapter->LinkSpeed = Cpb->LinkSpeed <= 0xFFFF ? (UINT16)Cpb->LinkSpeed : 0;
  Adapter->CableDetect = Cdb->OpFlags == PXE_OPFLAGS_INITIALIZE_DETECT_CABLE;

  NicHwContext *Hw = Adapter->HwContext;
  if ((!Adapter->HardwareReady && EFI_ERROR(HwResetAndStartFirmware(Adapter))) ||
      (!Hw->Initialized && !SetUpHardware(Adapter))) {
    // Initialized stays clear: the next INITIALIZE tries again.
    UndiFail(Cdb, PXE_STATCODE_NOT_STARTED);
    return;
  }

  if (Db != nullptr) {
    Db->MemoryUsed = 0;
    Db->TxBufCnt = NIC_RING_SIZE;
    Db->TxBufSize = NIC_DESCRIPTOR_SIZE;
    Db->RxBufCnt = NIC_RING_SIZE;
    Db->RxBufSize = NIC_RX_BUFFER_SIZE + NIC_DESCRIPTOR_SIZE;
  }
  Adapter->State = NIC_STATE_INITIALIZED;

  if (Adapter->CableDetect) {
    if (!HwIsLinkUp(Hw)) {
      Adapter->LinkUpSeen = 0;
      Adapter->State = NIC_STATE_STARTED;
      UndiFail(Cdb, PXE_STATCODE_NOT_STARTED, PXE_STATFLAGS_INITIALIZED_NO_MEDIA);
      return;
    }
    if (!Adapter->LinkUpSeen) {
      Adapter->LinkUpSeen = 1;
      Adapter->LinkChanged = 1;
    }
  }
}
