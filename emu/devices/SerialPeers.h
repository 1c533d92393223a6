// The peers that can sit on a UART's line: a scripted terminal for tests,
// a TCP client on 127.0.0.1, and the process's standard input and output.
//
// The scripted peer runs in virtual time: bytes it delivers become visible
// to the firmware only once the clock has passed their due time.
//
//   auto Peer = std::make_unique<emu::ScriptedPeer>();
//   emu::ScriptedPeer *Terminal = Peer.get();
//   Terminal->ReplyWhen("\x1b[c", "\x1b[?1;Lc", 5 * emu::kPsPerMs);
//   Devices.Com1->SetPeer(std::move(Peer));
//   ... run firmware ...
//   EXPECT_NE(Terminal->Sent().find("EFI UUID="), std::string::npos);
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emu/devices/RealTimePacer.h"
#include "emu/devices/Uart16550.h"
#include "emu/machine/Clock.h"

namespace emu {

class Machine;

// A terminal or debugger played from a script. Delivered bytes wait for
// room in the receiver (the line is flow controlled), so none is lost.
class ScriptedPeer : public SerialPeer {
public:
  ScriptedPeer(); // on the process's machine
  ~ScriptedPeer() override;

  // Everything the firmware has sent, oldest first.
  const std::string &Sent() const { return Sent_; }
  void ClearSent();

  // Bytes for the firmware, due DelayPs of virtual time from now.
  void Deliver(std::string_view Bytes, uint64_t DelayPs = 0);
  // When the firmware's output, from now on, contains Trigger: deliver Reply
  // DelayPs after the trigger's last byte. A repeating rule re-arms after
  // each match and looks for the next occurrence past it.
  void ReplyWhen(std::string Trigger, std::string Reply, uint64_t DelayPs = 0, bool Repeat = false);
  // Called for every byte from the firmware, after the rules (a host
  // debugger, say, that decodes packets and answers through Deliver).
  void OnByte(std::function<void(ScriptedPeer &, uint8_t)> Handler) {
    Handler_ = std::move(Handler);
  }
  // Bytes delivered that the receiver has not taken yet.
  size_t Pending() const { return Pending_.size(); }
  void SetPresent(bool Present) { Present_ = Present; }

  void OnByteFromFirmware(uint8_t Byte) override;
  void Poll() override { Pump(); }
  bool Present() override { return Present_; }

private:
  struct Rule {
    std::string Trigger;
    std::string Reply;
    uint64_t DelayPs;
    bool Repeat;
    bool Armed;
    size_t SearchFrom; // a match must start at or after this place in Sent_
  };
  void Pump();

  Machine &M_;
  std::string Sent_;
  std::vector<Rule> Rules_;
  std::function<void(ScriptedPeer &, uint8_t)> Handler_;
  // Bytes not yet taken, by due time and then order of delivery.
  std::map<std::pair<uint64_t, uint64_t>, uint8_t> Pending_;
  uint64_t Sequence_ = 0;
  std::vector<Scheduler::EventId> Events_;
  bool Present_ = true;
};

// Line endings as a terminal expects them, CR LF. The firmware's boot-log
// echo ends a line with LF and then CR; an LF that no CR came before is
// sent as CR LF, and a CR that directly follows an LF is dropped, so LF CR
// arrives as CR LF and CR LF stays as it is. DebugLink packets never carry
// a raw LF (their framing escapes 0x0A), so they pass unchanged.
class TerminalLineEndings {
public:
  // Appends what goes on the wire for Byte.
  void Translate(uint8_t Byte, std::string *Out);

private:
  uint8_t Previous_ = 0;
};

// Both peers outside the process pace the firmware's waits: while it polls
// an empty line, virtual time does not run ahead of real time (see
// RealTimePacer), so that a client meets the firmware's time-outs; the
// wait itself blocks on the input (the socket, standard input) instead of
// spinning.

// A TCP client on 127.0.0.1:PORT. The listening socket accepts one client
// at a time, without blocking, whenever the UART is used; bytes from the
// client are read as the receiver has room, and the firmware's bytes are
// sent (kept while the socket is full). Without a client, transmitted bytes
// fall off the line as on an unconnected cable. A client that leaves is
// said on standard error; the next one that connects takes its place. From
// the moment a client leaves, the run is limited to LimitAfterLeavePs more
// of virtual time (0: no limit), as when standard input ends; a client
// that connects lifts the limit again.
class TcpPeer : public SerialPeer {
public:
  // Port 0 asks for an ephemeral port (see Port()). Null, with a message,
  // when the socket cannot be set up. The pacer reads the host's monotonic
  // clock unless a test gives its own (RealClock).
  static std::unique_ptr<TcpPeer> Listen(uint16_t Port, std::string *Error,
                                         uint64_t LimitAfterLeavePs = 0,
                                         RealTimePacer::RealClock RealClock = nullptr);
  ~TcpPeer() override;

  uint16_t Port() const { return Port_; }
  bool ClientConnected();
  // Waits, in real time, for the first client: at most TimeoutUs
  // microseconds, or without limit when it is negative. TRUE once one is
  // connected.
  bool WaitForClient(int64_t TimeoutUs);
  uint64_t DroppedBytes() const { return Dropped_; }

  void OnByteFromFirmware(uint8_t Byte) override;
  void Poll() override;
  bool Present() override { return ClientConnected(); }

private:
  TcpPeer(int ListenFd, uint16_t Port, uint64_t LimitAfterLeavePs,
          RealTimePacer::RealClock RealClock);
  void TryAccept();
  void Flush();
  void DropClient(const char *Why);
  void WaitForInput(uint64_t Ns);

  int ListenFd_;
  int ClientFd_ = -1;
  uint16_t Port_;
  uint64_t LimitAfterLeavePs_;
  bool LimitSet_ = false; // the limit after a client left is in force
  std::string Out_;       // bytes for the client that the socket did not take yet
  uint64_t Dropped_ = 0;
  TerminalLineEndings LineEndings_;
  RealTimePacer Pacer_;
};

// The process's standard streams: the firmware's output is written to
// OutFd (with a terminal's line endings), and bytes are read from InFd when
// poll() says some are waiting (never blocking) until it reaches its end.
// A closed or failing OutFd drops the output; the run goes on. From the end
// of the input on, the run is limited to LimitAfterInputPs more of virtual
// time (0: no limit): nobody can answer a wait any more.
class StdioPeer : public SerialPeer {
public:
  explicit StdioPeer(int InFd = 0, int OutFd = 1, uint64_t LimitAfterInputPs = 0)
      : InFd_(InFd), OutFd_(OutFd), LimitAfterInputPs_(LimitAfterInputPs),
        Pacer_([this](uint64_t Ns) { WaitForInput(Ns); }) {}

  void OnByteFromFirmware(uint8_t Byte) override;
  void Poll() override;
  // The input reached its end: nobody can answer through it any more.
  bool InputEnded() const { return InputEnded_; }

private:
  void EndInput();
  void WaitForInput(uint64_t Ns);

  int InFd_;
  int OutFd_;
  uint64_t LimitAfterInputPs_;
  bool InputEnded_ = false;
  TerminalLineEndings LineEndings_;
  RealTimePacer Pacer_;
};

} // namespace emu
