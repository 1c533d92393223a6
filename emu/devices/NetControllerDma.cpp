// The simulated network controller's receive and transmit engines: the
// engine reset, the descriptor rings, and DMA through the function's
// window on host memory.
//
// Each engine owns the descriptors from its head up to (not including) the
// tail register; a ring whose tail equals its head owns none. The receive
// engine writes a frame from the link into the buffer of the descriptor at
// its head, then the descriptor's status (bit 0 done, bits 2-4 errors) at
// +8 and the frame's length at +10, and moves its head on. The transmit
// engine reads descriptors from its head until one ends a frame (bit 21),
// gathers their buffers, hands the frame to the link, sets done (bit 20)
// in each and moves its head (register 0x7C0C) past them.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "emu/devices/NetController.h"
#include "emu/machine/Machine.h"
#include "hw/NicDescriptors.h"
#include "hw/NicRegisters.h"

namespace emu {

namespace {

uint64_t Load64(const uint8_t *P) {
  uint64_t V;
  memcpy(&V, P, sizeof V);
  return V;
}

uint32_t Load32(const uint8_t *P) {
  uint32_t V;
  memcpy(&V, P, sizeof V);
  return V;
}

void Store16(uint8_t *P, uint16_t V) {
  memcpy(P, &V, sizeof V);
}

void Store32(uint8_t *P, uint32_t V) {
  memcpy(P, &V, sizeof V);
}

} // namespace

void NetController::EngineResetDone() {
  Regs_[NIC_REG_ENGINE_RESET / 4] &= ~NIC_ENGINE_RESET_START;
  ResetEngines();
}

// Both engines stop and forget their rings; the ring registers are the
// driver's to program again.
void NetController::ResetEngines() {
  for (Ring *R : {&Rx_, &Tx_}) {
    if (!Regs_.empty())
      Regs_[R->Control / 4] &= ~NIC_RING_ENABLE;
    R->Head = 0;
    R->Owned.clear();
  }
}

uint64_t NetController::RingBase(const Ring &R) const {
  return (uint64_t)Regs_[R.BaseHigh / 4] << 32 | (Regs_[R.BaseLow / 4] & ~NIC_RING_BASE_LOW_KEEP);
}

uint32_t NetController::RingSize(const Ring &R) const {
  return ((Regs_[R.Control / 4] & NIC_RING_SIZE_MASK) >> NIC_RING_SIZE_SHIFT) * NIC_RING_SIZE_UNIT;
}

bool NetController::RingEnabled(const Ring &R) const {
  return (Regs_[R.Control / 4] & NIC_RING_ENABLE) != 0;
}

// The host memory a DMA of Length bytes at device Address reaches, or
// nullptr (recorded as a fault) when the function may not reach it.
uint8_t *NetController::Dma(uint64_t Address, uint64_t Length, const char *What) {
  char Text[160];
  if ((Get(kPciCommand, 2) & kPciCommandBusMaster) == 0) {
    snprintf(Text, sizeof Text, "%s at %#llx while bus mastering is off", What,
             (unsigned long long)Address);
    Fault(Text);
    return nullptr;
  }
  void *Host = DmaWindow ? DmaWindow(Address, Length) : nullptr;
  if (Host == nullptr) {
    snprintf(Text, sizeof Text, "%s at %#llx+%llu outside every live mapping", What,
             (unsigned long long)Address, (unsigned long long)Length);
    Fault(Text);
  }
  return (uint8_t *)Host;
}

// After a tail write: the engine owns [head, tail). Descriptors it takes
// are remembered as they are now; a tail moved back over descriptors it
// owned is a driver error.
void NetController::TakeOwnership(Ring &R) {
  uint32_t Size = RingSize(R);
  uint32_t Tail = Regs_[R.Tail / 4] & NIC_RING_INDEX_MASK;
  if (!RingEnabled(R) || Size == 0)
    return;
  char Text[128];
  if (Tail >= Size) {
    snprintf(Text, sizeof Text, "%s tail %u beyond a ring of %u descriptors", R.Name, Tail, Size);
    Fault(Text);
    return;
  }
  std::map<uint32_t, std::array<uint8_t, NIC_DESCRIPTOR_SIZE>> Owned;
  for (uint32_t I = R.Head % Size; I != Tail; I = (I + 1) % Size) {
    auto Kept = R.Owned.find(I);
    if (Kept != R.Owned.end()) {
      Owned[I] = Kept->second;
      continue;
    }
    std::array<uint8_t, NIC_DESCRIPTOR_SIZE> Bytes = {};
    if (void *Host = DmaWindow
                         ? DmaWindow(RingBase(R) + NIC_DESCRIPTOR_SIZE * I, NIC_DESCRIPTOR_SIZE)
                         : nullptr)
      memcpy(Bytes.data(), Host, Bytes.size());
    Owned[I] = Bytes;
  }
  for (const auto &[Index, Bytes] : R.Owned) {
    if (Owned.count(Index) == 0) {
      snprintf(Text, sizeof Text,
               "%s tail moved back over descriptor %u, which the controller owns", R.Name, Index);
      Fault(Text);
    }
  }
  R.Owned = std::move(Owned);
}

// A descriptor the engine owns must be as it was when the engine took it.
void NetController::CheckOwned(Ring &R) {
  for (auto &[Index, Bytes] : R.Owned) {
    void *Host = DmaWindow
                     ? DmaWindow(RingBase(R) + NIC_DESCRIPTOR_SIZE * Index, NIC_DESCRIPTOR_SIZE)
                     : nullptr;
    if (Host == nullptr || memcmp(Host, Bytes.data(), Bytes.size()) == 0)
      continue;
    char Text[128];
    snprintf(Text, sizeof Text, "driver wrote %s descriptor %u while the controller owned it",
             R.Name, Index);
    Fault(Text);
    memcpy(Bytes.data(), Host, Bytes.size()); // one fault per write
  }
}

void NetController::CheckOwnedDescriptors() {
  CheckOwned(Rx_);
  CheckOwned(Tx_);
}

void NetController::RingControlWritten(Ring &R, uint32_t Old) {
  bool WasOn = (Old & NIC_RING_ENABLE) != 0;
  if (!RingEnabled(R)) {
    R.Owned.clear(); // an engine switched off owns nothing
    return;
  }
  if (WasOn)
    return;
  TakeOwnership(R);
  if (&R == &Tx_) {
    Transmit();
    return;
  }
  // The board's frames start on their way once the driver can receive.
  if (!LinkFramesSent_) {
    LinkFramesSent_ = true;
    for (const auto &[DelayPs, Frame] : Config_.LinkFrames)
      Link_.Inject(Frame, DelayPs);
  }
}

bool NetController::ReceiveFrame(const std::vector<uint8_t> &Frame, uint16_t ErrorBits) {
  CheckOwned(Rx_);
  uint32_t Size = RingSize(Rx_);
  uint32_t Tail = Regs_[NIC_REG_RX_TAIL / 4] & NIC_RING_INDEX_MASK;
  if (!RingEnabled(Rx_) || Size == 0 || Tail >= Size || Rx_.Head == Tail) {
    ++Mailbox_[kRxNoDescriptorDword];
    return false;
  }
  uint8_t *Descriptor = Dma(RingBase(Rx_) + NIC_DESCRIPTOR_SIZE * Rx_.Head, NIC_DESCRIPTOR_SIZE,
                            "receive descriptor read");
  uint64_t BufferBytes = (uint64_t)(Regs_[NIC_REG_RX_BUFFER_SIZE / 4] & NIC_RX_BUFFER_SIZE_MASK) *
                         NIC_RX_BUFFER_SIZE_UNIT;
  uint64_t Copied = std::min<uint64_t>(Frame.size(), BufferBytes);
  uint8_t *Buffer = nullptr;
  if (Descriptor != nullptr && Copied != 0)
    Buffer = Dma(Load64(Descriptor + OFFSET_OF(NIC_RX_DESCRIPTOR, Address)), Copied,
                 "receive buffer write");
  if (Descriptor == nullptr || (Copied != 0 && Buffer == nullptr)) {
    ++Mailbox_[kRxDmaFailedDword];
    return false;
  }
  // The buffer first, then the status that hands it to the driver; a frame
  // longer than the buffer is cut, and its whole length reported.
  if (Copied != 0)
    memcpy(Buffer, Frame.data(), Copied);
  Store16(Descriptor + OFFSET_OF(NIC_RX_DESCRIPTOR, Status),
          (uint16_t)(NIC_RX_STATUS_DONE | (ErrorBits & NIC_RX_STATUS_ERRORS)));
  Store16(Descriptor + OFFSET_OF(NIC_RX_DESCRIPTOR, Length),
          (uint16_t)std::min<size_t>(Frame.size(), 0xFFFF));
  Store32(Descriptor + OFFSET_OF(NIC_RX_DESCRIPTOR, Reserved), 0);
  Rx_.Owned.erase(Rx_.Head);
  Rx_.Head = (Rx_.Head + 1) % Size;
  ++Mailbox_[(ErrorBits & NIC_RX_STATUS_ERRORS) != 0 ? kRxErrorDword : kRxGoodDword];
  return true;
}

void NetController::Transmit() {
  if (Knobs_.TxPaused || !RingEnabled(Tx_))
    return;
  CheckOwned(Tx_);
  uint32_t Size = RingSize(Tx_);
  uint32_t Tail = Regs_[NIC_REG_TX_TAIL / 4] & NIC_RING_INDEX_MASK;
  if (Size == 0 || Tail >= Size)
    return;
  while (Tx_.Head != Tail) {
    // One frame: descriptors up to the one that ends it. A frame whose end
    // the driver has not queued yet waits.
    std::vector<uint8_t> Frame;
    std::vector<uint8_t *> Used;
    uint32_t Next = Tx_.Head;
    bool Ended = false;
    while (Next != Tail && !Ended) {
      uint8_t *Descriptor = Dma(RingBase(Tx_) + NIC_DESCRIPTOR_SIZE * Next, NIC_DESCRIPTOR_SIZE,
                                "transmit descriptor read");
      if (Descriptor == nullptr)
        return;
      uint32_t Command = Load32(Descriptor + OFFSET_OF(NIC_TX_DESCRIPTOR, Command));
      uint32_t Length = (Command & NIC_TX_LENGTH_MASK) >> NIC_TX_LENGTH_SHIFT;
      if (Length != 0) {
        const uint8_t *Buffer = Dma(Load64(Descriptor + OFFSET_OF(NIC_TX_DESCRIPTOR, Address)),
                                    Length, "transmit buffer read");
        if (Buffer == nullptr)
          return;
        Frame.insert(Frame.end(), Buffer, Buffer + Length);
      }
      Used.push_back(Descriptor);
      Ended = (Command & NIC_TX_END_OF_FRAME) != 0;
      Next = (Next + 1) % Size;
    }
    if (!Ended)
      return;
    for (uint8_t *Descriptor : Used) {
      uint8_t *CommandWord = Descriptor + OFFSET_OF(NIC_TX_DESCRIPTOR, Command);
      Store32(CommandWord, Load32(CommandWord) | NIC_TX_DONE);
      Tx_.Owned.erase(Tx_.Head);
      Tx_.Head = (Tx_.Head + 1) % Size;
    }
    Link_.Send(Frame);
  }
}

void NetController::ResumeTransmit() {
  Knobs_.TxPaused = false;
  Transmit();
}

} // namespace emu
