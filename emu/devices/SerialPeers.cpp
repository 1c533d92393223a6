// Scripted, TCP and standard-stream peers for a UART line.
#include "emu/devices/SerialPeers.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "emu/machine/Machine.h"
#include "tools/common/Numbers.h"

namespace emu {

// ---- ScriptedPeer ------------------------------------------------------------

ScriptedPeer::ScriptedPeer() : M_(Machine::Current()) {}

ScriptedPeer::~ScriptedPeer() {
  // Deliveries still scheduled must not call into a peer that is gone.
  for (Scheduler::EventId Id : Events_)
    M_.Events().Cancel(Id);
}

void ScriptedPeer::ClearSent() {
  Sent_.clear();
  for (Rule &R : Rules_)
    R.SearchFrom = 0;
}

void ScriptedPeer::Deliver(std::string_view Bytes, uint64_t DelayPs) {
  if (Bytes.empty())
    return;
  uint64_t Due = M_.Time().NowPs() + DelayPs;
  for (char C : Bytes)
    Pending_.emplace(std::make_pair(Due, Sequence_++), (uint8_t)C);
  if (DelayPs == 0) {
    Pump();
    return;
  }
  Events_.push_back(M_.Events().ScheduleAt(Due, [this] { Pump(); }));
}

void ScriptedPeer::ReplyWhen(std::string Trigger, std::string Reply, uint64_t DelayPs,
                             bool Repeat) {
  Rules_.push_back(Rule{std::move(Trigger), std::move(Reply), DelayPs, Repeat, true, Sent_.size()});
}

void ScriptedPeer::OnByteFromFirmware(uint8_t Byte) {
  Sent_.push_back((char)Byte);
  for (size_t I = 0; I < Rules_.size(); ++I) {
    Rule &R = Rules_[I];
    if (!R.Armed || Sent_.size() < R.Trigger.size())
      continue;
    size_t Start = Sent_.size() - R.Trigger.size();
    if (Start < R.SearchFrom || Sent_.compare(Start, R.Trigger.size(), R.Trigger) != 0)
      continue;
    R.SearchFrom = Sent_.size();
    R.Armed = R.Repeat;
    Deliver(R.Reply, R.DelayPs);
  }
  if (Handler_)
    Handler_(*this, Byte);
}

void ScriptedPeer::Pump() {
  // Asked at every look at the receive side: most often nothing waits.
  if (Uart_ == nullptr || Pending_.empty())
    return;
  uint64_t Now = M_.Time().NowPs();
  while (!Pending_.empty() && Pending_.begin()->first.first <= Now && Uart_->ReceiveRoom() > 0) {
    Uart_->Receive(Pending_.begin()->second);
    Pending_.erase(Pending_.begin());
  }
}

// ---- TerminalLineEndings --------------------------------------------------------

void TerminalLineEndings::Translate(uint8_t Byte, std::string *Out) {
  uint8_t Previous = Previous_;
  Previous_ = Byte;
  if (Byte == '\n') {
    if (Previous != '\r')
      Out->push_back('\r');
    Out->push_back('\n');
    return;
  }
  if (Byte == '\r' && Previous == '\n') {
    Previous_ = 0; // the next CR is one of its own
    return;
  }
  Out->push_back((char)Byte);
}

// ---- TcpPeer -----------------------------------------------------------------

namespace {
// Bytes kept for a client that does not read, before the oldest are dropped.
constexpr size_t kTcpBacklogLimit = 16u << 20;

bool Tracing() {
  return Machine::Exists() && Machine::Current().Tracing();
}

// Waits up to Ns for Fd to become readable (or to hang up).
void WaitReadable(int Fd, uint64_t Ns) {
  pollfd P{Fd, POLLIN, 0};
  timespec Timeout = {(time_t)(Ns / 1'000'000'000ULL), (long)(Ns % 1'000'000'000ULL)};
  ppoll(&P, 1, &Timeout, nullptr);
}

// The firmware found the line empty: the pacer's wait, and the virtual
// time it lets pass (never past the machine's next event or its limit).
void IdleOnLine(RealTimePacer &Pacer) {
  constexpr uint64_t kMaxSkipPs = RealTimePacer::kBlockNs * 1000;
  Machine &M = Machine::Current();
  uint64_t Now = M.Time().NowPs();
  uint64_t MaxSkip = kMaxSkipPs;
  if (std::optional<uint64_t> Due = M.Events().NextDue())
    MaxSkip = *Due > Now ? std::min(MaxSkip, *Due - Now) : 0;
  if (M.TimeLimit() != 0)
    MaxSkip = M.TimeLimit() > Now ? std::min(MaxSkip, M.TimeLimit() - Now) : 0;
  if (uint64_t Skip = Pacer.Idle(Now, MaxSkip))
    M.Time().Advance(Skip);
}

} // namespace

TcpPeer::TcpPeer(int ListenFd, uint16_t Port, uint64_t LimitAfterLeavePs,
                 RealTimePacer::RealClock RealClock)
    : ListenFd_(ListenFd), Port_(Port), LimitAfterLeavePs_(LimitAfterLeavePs),
      Pacer_(std::move(RealClock), [this](uint64_t Ns) { WaitForInput(Ns); }) {}

// Waits on the client's socket, or for a client on the listening one.
void TcpPeer::WaitForInput(uint64_t Ns) {
  WaitReadable(ClientFd_ >= 0 ? ClientFd_ : ListenFd_, Ns);
}

std::unique_ptr<TcpPeer> TcpPeer::Listen(uint16_t Port, std::string *Error,
                                         uint64_t LimitAfterLeavePs,
                                         RealTimePacer::RealClock RealClock) {
  int Fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (Fd < 0) {
    *Error = std::string("serial TCP peer: socket: ") + strerror(errno);
    return nullptr;
  }
  int One = 1;
  setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(Port);
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Length = sizeof Address;
  if (bind(Fd, (sockaddr *)&Address, sizeof Address) != 0 || listen(Fd, 1) != 0 ||
      getsockname(Fd, (sockaddr *)&Address, &Length) != 0) {
    *Error = "serial TCP peer: cannot listen on 127.0.0.1:" + std::to_string(Port) + ": " +
             strerror(errno);
    close(Fd);
    return nullptr;
  }
  return std::unique_ptr<TcpPeer>(
      new TcpPeer(Fd, ntohs(Address.sin_port), LimitAfterLeavePs, std::move(RealClock)));
}

TcpPeer::~TcpPeer() {
  if (ClientFd_ >= 0)
    close(ClientFd_);
  close(ListenFd_);
}

void TcpPeer::TryAccept() {
  if (ClientFd_ >= 0)
    return;
  int Fd = accept4(ListenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (Fd < 0)
    return; // nobody waiting (EAGAIN) or a connection that went away already
  int One = 1;
  setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
  ClientFd_ = Fd;
  Pacer_.Active();
  if (Tracing())
    Machine::Current().TraceLine("serial TCP peer: client connected on port %u", Port_);
  // A client that comes back takes as long as it likes again.
  if (LimitSet_) {
    LimitSet_ = false;
    if (Machine::Exists())
      Machine::Current().SetTimeLimit(0);
    fprintf(stderr, "dxe-emu: COM1: a new client connected to 127.0.0.1:%u\n", Port_);
    fflush(stderr);
  }
}

bool TcpPeer::ClientConnected() {
  TryAccept();
  return ClientFd_ >= 0;
}

bool TcpPeer::WaitForClient(int64_t TimeoutUs) {
  struct timespec Start;
  clock_gettime(CLOCK_MONOTONIC, &Start);
  while (!ClientConnected()) {
    int WaitMs = -1;
    if (TimeoutUs >= 0) {
      struct timespec Now;
      clock_gettime(CLOCK_MONOTONIC, &Now);
      int64_t ElapsedUs =
          (int64_t)(Now.tv_sec - Start.tv_sec) * 1'000'000 + (Now.tv_nsec - Start.tv_nsec) / 1000;
      if (ElapsedUs >= TimeoutUs)
        return false;
      WaitMs = (int)std::min<int64_t>((TimeoutUs - ElapsedUs + 999) / 1000, 60'000);
    }
    pollfd P{ListenFd_, POLLIN, 0};
    if (poll(&P, 1, WaitMs) < 0 && errno != EINTR)
      return false;
  }
  return true;
}

void TcpPeer::DropClient(const char *Why) {
  close(ClientFd_);
  ClientFd_ = -1;
  Out_.clear();
  Pacer_.Active();
  if (Tracing())
    Machine::Current().TraceLine("serial TCP peer: client %s on port %u", Why, Port_);
  // Nobody may come back: a wait for the client is then a wait for nothing,
  // which the run's limit ends unless a new client connects first.
  std::string Limit;
  if (LimitAfterLeavePs_ != 0 && Machine::Exists()) {
    Machine &M = Machine::Current();
    M.SetTimeLimit(M.Time().NowPs() + LimitAfterLeavePs_);
    LimitSet_ = true;
    Limit = "; the run ends in " +
            host::FormatNumber(LimitAfterLeavePs_ / kPsPerUs, host::NumberKind::Duration) +
            " of virtual time unless a new client connects";
  }
  fprintf(stderr, "dxe-emu: COM1: the client on 127.0.0.1:%u %s%s\n", Port_, Why,
          Limit.empty() ? "; a new client may connect" : Limit.c_str());
  fflush(stderr);
}

void TcpPeer::Flush() {
  while (ClientFd_ >= 0 && !Out_.empty()) {
    ssize_t N = send(ClientFd_, Out_.data(), Out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (N > 0) {
      Out_.erase(0, (size_t)N);
    } else if (N < 0 && errno == EINTR) {
      continue;
    } else if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return; // the socket is full: the rest goes at the next use
    } else {
      // A client that closed with output still unread resets the line.
      DropClient(N < 0 && (errno == EPIPE || errno == ECONNRESET) ? "closed the connection"
                                                                  : "failed");
    }
  }
}

void TcpPeer::OnByteFromFirmware(uint8_t Byte) {
  // The firmware is sending, not waiting for an answer, whether or not
  // anyone hears it: its look at the line status before the next byte
  // begins no wait that the pacer would keep in step with real time.
  Pacer_.Active();
  if (!ClientConnected()) {
    ++Dropped_;
    return;
  }
  if (Out_.size() >= kTcpBacklogLimit) {
    Out_.erase(0, 1);
    ++Dropped_;
  }
  LineEndings_.Translate(Byte, &Out_);
  Flush();
}

void TcpPeer::Poll() {
  if (!ClientConnected()) {
    IdleOnLine(Pacer_);
    return;
  }
  Flush();
  size_t Room = Uart_ != nullptr ? Uart_->ReceiveRoom() : 0;
  if (ClientFd_ < 0 || Room == 0)
    return;
  uint8_t Buffer[kUartFifoSize];
  ssize_t N = recv(ClientFd_, Buffer, Room < sizeof Buffer ? Room : sizeof Buffer, MSG_DONTWAIT);
  if (N > 0) {
    Pacer_.Active();
    for (ssize_t I = 0; I < N; ++I)
      Uart_->Receive(Buffer[I]);
    return;
  }
  if (N == 0 || (N < 0 && errno == ECONNRESET))
    DropClient("closed the connection");
  else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
    DropClient("failed");
  if (Uart_->ReceiveCount() == 0)
    IdleOnLine(Pacer_);
}

// ---- StdioPeer ---------------------------------------------------------------

void StdioPeer::WaitForInput(uint64_t Ns) {
  WaitReadable(InFd_, Ns);
}

void StdioPeer::OnByteFromFirmware(uint8_t Byte) {
  Pacer_.Active();
  if (OutFd_ < 0)
    return;
  std::string Bytes;
  LineEndings_.Translate(Byte, &Bytes);
  size_t Sent = 0;
  while (Sent < Bytes.size()) {
    ssize_t N = write(OutFd_, Bytes.data() + Sent, Bytes.size() - Sent);
    if (N > 0) {
      Sent += (size_t)N;
      continue;
    }
    if (N < 0 && errno == EINTR)
      continue;
    if (N < 0 && errno == EAGAIN) {
      pollfd P{OutFd_, POLLOUT, 0};
      poll(&P, 1, -1);
      continue;
    }
    OutFd_ = -1; // the reader is gone (EPIPE with SIGPIPE ignored): later output falls off the line
    return;
  }
}

void StdioPeer::Poll() {
  if (Uart_ == nullptr)
    return;
  if (InputEnded_)
    return;
  size_t Room = Uart_->ReceiveRoom();
  if (Room == 0)
    return;
  pollfd P{InFd_, POLLIN, 0};
  if (poll(&P, 1, 0) <= 0) {
    if (Uart_->ReceiveCount() == 0)
      IdleOnLine(Pacer_);
    return;
  }
  if (P.revents & POLLNVAL) {
    EndInput();
    return;
  }
  uint8_t Buffer[kUartFifoSize];
  ssize_t N = read(InFd_, Buffer, Room < sizeof Buffer ? Room : sizeof Buffer);
  if (N > 0) {
    Pacer_.Active();
    for (ssize_t I = 0; I < N; ++I)
      Uart_->Receive(Buffer[I]);
  } else if (N == 0 || (errno != EAGAIN && errno != EINTR)) {
    EndInput();
  }
}

// Nothing more can come from the input: a wait for it is a wait for
// nothing, which the run's time limit ends from here on.
void StdioPeer::EndInput() {
  InputEnded_ = true;
  if (LimitAfterInputPs_ != 0) {
    Machine &M = Machine::Current();
    M.SetTimeLimit(M.Time().NowPs() + LimitAfterInputPs_);
  }
}

} // namespace emu
