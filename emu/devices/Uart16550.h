// A 16550A UART (COM1; its registers are in hw/Uart16550Registers.h) and
// the interface of what sits on the other end of its line.
//
// Transmission takes no virtual time: THRE and TEMT stay set and every byte
// written to THR goes straight to the peer. Reception is fed by the peer:
// before the firmware looks at the receive side (RBR, LSR, IIR or MSR
// reads) the UART asks the peer to hand over whatever it has ready, as far
// as the receiver has room. A peer that pushes a byte into a full receiver
// loses it, and LSR reports an overrun, as on the wire.
//
//   auto Peer = std::make_unique<emu::ScriptedPeer>();
//   Peer->ReplyWhen("\x1b[c", "\x1b[?1;Lc", 2 * emu::kPsPerMs);
//   Devices.Com1->SetPeer(std::move(Peer));
//
// The interrupt identification register is kept up to date, but no
// interrupt is raised: nothing on this board takes the UART's IRQ.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>

#include "emu/machine/Bus.h"
#include "hw/Uart16550Registers.h"

namespace emu {

class Machine;
class Uart16550;

// The modem status lines (high nibble of MSR) and IIR's "no interrupt
// pending": only the model reads or sets them.
constexpr uint8_t kMsrCts = 0x10, kMsrDsr = 0x20, kMsrRi = 0x40, kMsrDcd = 0x80;
constexpr uint8_t kIirNoInterrupt = 0x01;
constexpr size_t kUartFifoSize = 16;

// What is on the other end of the line.
class SerialPeer {
public:
  virtual ~SerialPeer() = default;
  // Called when the peer is plugged into a UART; the UART owns the peer.
  virtual void Attach(Uart16550 &Uart) { Uart_ = &Uart; }
  // A byte the firmware transmitted.
  virtual void OnByteFromFirmware(uint8_t Byte) = 0;
  // The firmware is about to look at the receive side: hand over the bytes
  // that are ready, while Uart().ReceiveRoom() allows.
  virtual void Poll() {}
  // Something is on the line: CTS, DSR and DCD read as set.
  virtual bool Present() { return true; }

protected:
  Uart16550 *Uart_ = nullptr;
};

class Uart16550 : public PortDevice {
public:
  explicit Uart16550(Machine &M, uint16_t Base = COM1_BASE);

  void Install(PortBus &Ports);
  // Replaces the peer (null: nothing on the line).
  void SetPeer(std::unique_ptr<SerialPeer> Peer);
  SerialPeer *Peer() const { return Peer_.get(); }

  uint32_t IoRead(uint16_t Port, uint8_t Width) override;
  void IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) override;

  // The line side: a byte arrives at the receiver. Without room it is lost
  // and LSR.OE is set (in FIFO mode the FIFO keeps its bytes; without the
  // FIFO the new byte overwrites the holding register).
  void Receive(uint8_t Byte);
  // Bytes the receiver can take now without an overrun.
  size_t ReceiveRoom() const;

  // Register state, for tests.
  uint16_t Divisor() const { return (uint16_t)(Dlm_ << 8 | Dll_); }
  uint8_t LineControl() const { return Lcr_; }
  uint8_t ModemControl() const { return Mcr_; }
  uint8_t InterruptEnable() const { return Ier_; }
  uint8_t Scratch() const { return Scr_; }
  bool FifoEnabled() const { return FifoEnabled_; }
  size_t ReceiveCount() const { return Rx_.size(); }
  uint64_t Overruns() const { return Overruns_; }
  uint64_t Transmitted() const { return Transmitted_; }

private:
  uint8_t ReadRegister(uint8_t Offset);
  void WriteRegister(uint8_t Offset, uint8_t Value);
  void PollPeer();
  uint8_t LineStatus() const;
  uint8_t ModemLines();
  uint8_t InterruptId();
  void Transmit(uint8_t Byte);

  Machine &M_;
  uint16_t Base_;
  std::unique_ptr<SerialPeer> Peer_;
  // Peer_'s peer, as every receive-side register read polls it: a wait for
  // the debugger reads LSR millions of times per virtual second.
  SerialPeer *Line_ = nullptr;
  std::deque<uint8_t> Rx_;
  uint8_t Rbr_ = 0;              // last byte read: an empty receiver reads it again
  uint8_t Dll_ = 0x0C, Dlm_ = 0; // 9600 baud after reset
  uint8_t Ier_ = 0, Lcr_ = 0, Mcr_ = 0, Scr_ = 0;
  uint8_t FifoTrigger_ = 1;
  bool FifoEnabled_ = false;
  uint8_t LsrErrors_ = 0;    // OE until LSR is read
  uint8_t LastMsrLines_ = 0; // modem lines at the last MSR read, for the delta bits
  bool ThreInterrupt_ = false;
  uint64_t Overruns_ = 0;
  uint64_t Transmitted_ = 0;
};

} // namespace emu
