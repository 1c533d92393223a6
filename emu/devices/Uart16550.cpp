// 16550A register behaviour: divisor latch, FIFO or holding register,
// line and modem status, loopback, and the interrupt identification value.
#include "emu/devices/Uart16550.h"

#include "emu/machine/Machine.h"

namespace emu {

namespace {
constexpr uint8_t kLsrErrorBits = 0x1E; // OE, PE, FE, BI
constexpr uint8_t kTriggerLevels[4] = {1, 4, 8, 14};
} // namespace

Uart16550::Uart16550(Machine &M, uint16_t Base) : M_(M), Base_(Base) {}

void Uart16550::Install(PortBus &Ports) {
  Ports.Map(Base_, (uint16_t)(Base_ + 7), this);
}

void Uart16550::SetPeer(std::unique_ptr<SerialPeer> Peer) {
  Peer_ = std::move(Peer);
  Line_ = Peer_.get();
  if (Line_ != nullptr)
    Line_->Attach(*this);
}

// An 8-bit device: a wider access is a run of byte cycles on consecutive
// ports, as the bus splits it; bytes past the last register read all ones.
uint32_t Uart16550::IoRead(uint16_t Port, uint8_t Width) {
  uint32_t Result = 0;
  for (unsigned I = 0; I < Width; ++I) {
    unsigned Offset = Port + I - Base_;
    uint32_t Byte = Offset < 8 ? ReadRegister((uint8_t)Offset) : 0xFF;
    Result |= Byte << (8 * I);
  }
  return Result;
}

void Uart16550::IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) {
  for (unsigned I = 0; I < Width; ++I) {
    unsigned Offset = Port + I - Base_;
    if (Offset < 8)
      WriteRegister((uint8_t)Offset, (uint8_t)(Value >> (8 * I)));
  }
}

void Uart16550::PollPeer() {
  if (Line_ != nullptr && (Mcr_ & UART_MCR_LOOP) == 0)
    Line_->Poll();
}

size_t Uart16550::ReceiveRoom() const {
  size_t Capacity = FifoEnabled_ ? kUartFifoSize : 1;
  return Rx_.size() < Capacity ? Capacity - Rx_.size() : 0;
}

void Uart16550::Receive(uint8_t Byte) {
  if (ReceiveRoom() == 0) {
    LsrErrors_ |= UART_LSR_OE;
    ++Overruns_;
    if (!FifoEnabled_)
      Rx_.back() = Byte;
    if (M_.Tracing())
      M_.TraceLine("UART %#x: receiver overrun", Base_);
    return;
  }
  Rx_.push_back(Byte);
}

void Uart16550::Transmit(uint8_t Byte) {
  ++Transmitted_;
  // The holding register empties at once; its interrupt (if enabled) is due again.
  ThreInterrupt_ = true;
  if (Mcr_ & UART_MCR_LOOP)
    Receive(Byte);
  else if (Line_ != nullptr)
    Line_->OnByteFromFirmware(Byte);
}

uint8_t Uart16550::LineStatus() const {
  uint8_t Lsr = UART_LSR_THRE | UART_LSR_TEMT | LsrErrors_;
  if (!Rx_.empty())
    Lsr |= UART_LSR_DR;
  return Lsr;
}

// The four modem input lines (upper nibble of MSR). In loopback they follow
// the modem control outputs; otherwise a peer on the line raises the lines
// a connected terminal would (CTS, DSR, DCD).
uint8_t Uart16550::ModemLines() {
  if (Mcr_ & UART_MCR_LOOP) {
    uint8_t Lines = 0;
    Lines |= (Mcr_ & UART_MCR_RTS) ? kMsrCts : 0;
    Lines |= (Mcr_ & UART_MCR_DTR) ? kMsrDsr : 0;
    Lines |= (Mcr_ & UART_MCR_OUT1) ? kMsrRi : 0;
    Lines |= (Mcr_ & UART_MCR_OUT2) ? kMsrDcd : 0;
    return Lines;
  }
  return Line_ != nullptr && Line_->Present() ? (uint8_t)(kMsrCts | kMsrDsr | kMsrDcd) : 0;
}

// Highest-priority pending source, as IIR reports it; bits 6-7 show the FIFO.
uint8_t Uart16550::InterruptId() {
  uint8_t Fifo = FifoEnabled_ ? 0xC0 : 0;
  if ((Ier_ & 0x04) && (LsrErrors_ & kLsrErrorBits))
    return Fifo | 0x06;
  if ((Ier_ & 0x01) && !Rx_.empty()) {
    // Below the trigger level the FIFO reports a character time-out instead.
    bool Triggered = !FifoEnabled_ || Rx_.size() >= FifoTrigger_;
    return Fifo | (Triggered ? 0x04 : 0x0C);
  }
  if ((Ier_ & 0x02) && ThreInterrupt_) {
    ThreInterrupt_ = false; // reading IIR with THRE as the source clears it
    return Fifo | 0x02;
  }
  if ((Ier_ & 0x08) && ModemLines() != LastMsrLines_)
    return Fifo | 0x00;
  return Fifo | kIirNoInterrupt;
}

uint8_t Uart16550::ReadRegister(uint8_t Offset) {
  bool Dlab = (Lcr_ & UART_LCR_DLAB) != 0;
  switch (Offset) {
  case UART_RBR_THR:
    if (Dlab)
      return Dll_;
    PollPeer();
    if (!Rx_.empty()) {
      Rbr_ = Rx_.front();
      Rx_.pop_front();
    }
    return Rbr_;
  case UART_IER:
    return Dlab ? Dlm_ : Ier_;
  case UART_IIR_FCR:
    PollPeer();
    return InterruptId();
  case UART_LCR:
    return Lcr_;
  case UART_MCR:
    return Mcr_;
  case UART_LSR: {
    PollPeer();
    uint8_t Lsr = LineStatus();
    LsrErrors_ = 0; // error bits clear when LSR is read
    return Lsr;
  }
  case UART_MSR: {
    PollPeer();
    uint8_t Lines = ModemLines();
    uint8_t Changed = Lines ^ LastMsrLines_;
    uint8_t Delta = 0;
    Delta |= (Changed & kMsrCts) ? 0x01 : 0;
    Delta |= (Changed & kMsrDsr) ? 0x02 : 0;
    Delta |= (LastMsrLines_ & kMsrRi) && !(Lines & kMsrRi) ? 0x04 : 0; // trailing edge of RI
    Delta |= (Changed & kMsrDcd) ? 0x08 : 0;
    LastMsrLines_ = Lines;
    return Lines | Delta;
  }
  default:
    return Scr_;
  }
}

void Uart16550::WriteRegister(uint8_t Offset, uint8_t Value) {
  bool Dlab = (Lcr_ & UART_LCR_DLAB) != 0;
  switch (Offset) {
  case UART_RBR_THR:
    if (Dlab)
      Dll_ = Value;
    else
      Transmit(Value);
    return;
  case UART_IER:
    if (Dlab) {
      Dlm_ = Value;
      return;
    }
    // Enabling the THRE interrupt with the holding register empty raises it.
    if ((Value & 0x02) && !(Ier_ & 0x02))
      ThreInterrupt_ = true;
    Ier_ = Value & 0x0F;
    return;
  case UART_IIR_FCR: {
    bool Enable = (Value & UART_FCR_FIFO_ENABLE) != 0;
    // Switching the FIFOs on or off empties them; the reset bits act only
    // with the FIFO enabled. The transmitter is always empty here.
    if (Enable != FifoEnabled_ || (Enable && (Value & UART_FCR_RX_RESET)))
      Rx_.clear();
    FifoEnabled_ = Enable;
    FifoTrigger_ = kTriggerLevels[Value >> 6];
    return;
  }
  case UART_LCR:
    Lcr_ = Value;
    return;
  case UART_MCR:
    Mcr_ = Value & 0x1F;
    return;
  case UART_LSR:
  case UART_MSR:
    if (M_.Tracing())
      M_.TraceLine("UART %#x: write %#x to status register %u dropped", Base_, Value, Offset);
    return;
  default:
    Scr_ = Value;
    return;
  }
}

} // namespace emu
