// The DebugLink client's session: the TCP line, the capture file, requests
// and their replies, notices and the terminal query.
#include "tools/debuglink/Client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tools/common/Hex.h"
#include "tools/common/HostFile.h"

namespace debuglink {

namespace {

// The terminal query the stub sends while it attaches, and the answer of a
// terminal that is a debugger (parameter 1: attached).
const char kTerminalQuery[] = "\x1b[c";
const char kTerminalAnswer[] = "\x1b[?1c";

// An MSR read's reply: the result and the MSR's value.
constexpr size_t kMsrReplyPayload = 4 + 8;

// Largest Ethernet frame a capture keeps whole.
constexpr int kSnapLength = 65535;

// The writes the stub carries out before it answers: it stores a memory
// write's bytes as they arrive, and writes an MSR before it reads the
// request's end. A fault there comes before any reply is begun, so none
// comes at all.
bool FaultLeavesNoReply(uint8_t Code) {
  return Code == DEBUG_REQUEST_WRITE_MEMORY || Code == DEBUG_REQUEST_WRITE_PHYSICAL ||
         Code == DEBUG_REQUEST_WRITE_MSR;
}

// The awaited read's reply as the stub ends it early: a fault at an
// address nothing backs strikes while the stub sends a memory read's
// bytes, and one at an MSR the machine lacks right after the result (the
// value goes out only once read); the stub's recovery closes the packet
// where it stands, after the result (done) and the bytes before the fault.
// Its Length is still the whole reply's.
bool ReadEndedEarly(const std::vector<uint8_t> &Body, uint8_t Code, uint8_t Sequence, Reply *Out) {
  bool Msr = Code == DEBUG_REQUEST_READ_MSR;
  if (!Msr && Code != DEBUG_REQUEST_READ_MEMORY && Code != DEBUG_REQUEST_READ_PHYSICAL)
    return false;
  Reply R;
  std::string Ignored;
  if (!ParseReply(Body.data(), Body.size(), &R, &Ignored, true) ||
      R.Code != (Code | DEBUG_REQUEST_REPLY) || R.Sequence != Sequence || R.Payload.size() < 4 ||
      R.U32(0) != DEBUG_RESULT_DONE)
    return false;
  if (Msr && (R.Payload.size() != 4 || R.Length != kRequestHeaderSize + kMsrReplyPayload))
    return false;
  *Out = std::move(R);
  return true;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

} // namespace

// ---- Line ----------------------------------------------------------------------------

TcpLine::TcpLine() {
  Pause = [](int Ms) { poll(nullptr, 0, Ms); };
}

TcpLine::~TcpLine() {
  if (Fd_ >= 0)
    close(Fd_);
}

bool TcpLine::Open(uint16_t Port, int WaitMs, std::string *Error) {
  sockaddr_in A = {};
  A.sin_family = AF_INET;
  A.sin_port = htons(Port);
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int Waited = 0;; Waited += kConnectRetryMs) {
    // A socket whose connect failed is not used again.
    if (Fd_ >= 0)
      close(Fd_);
    Fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Fd_ < 0) {
      *Error = std::string("socket: ") + strerror(errno);
      return false;
    }
    int Result;
    do {
      Result = connect(Fd_, (const sockaddr *)&A, sizeof A);
    } while (Result != 0 && errno == EINTR);
    if (Result == 0)
      return true;
    int Why = errno;
    // Refused: nobody listens yet (dxe-emu, started beside this, may not
    // have opened its port). Anything else will not change by waiting.
    if (Why != ECONNREFUSED || Waited + kConnectRetryMs > WaitMs) {
      *Error = "cannot connect to 127.0.0.1:" + std::to_string(Port) + ": " + strerror(Why);
      if (Why == ECONNREFUSED && Waited > 0)
        *Error += " (for " + std::to_string(Waited) + " ms)";
      return false;
    }
    Pause(kConnectRetryMs);
  }
}

bool TcpLine::Send(const std::string &Bytes, std::string *Error) {
  size_t Done = 0;
  while (Done < Bytes.size()) {
    ssize_t N = send(Fd_, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
    if (N < 0 && errno == EINTR)
      continue;
    if (N <= 0) {
      *Error = std::string("the line is gone: ") + strerror(errno);
      return false;
    }
    Done += (size_t)N;
  }
  return true;
}

int TcpLine::Receive(uint8_t *Buffer, size_t Size, int TimeoutMs, std::string *Error) {
  pollfd P = {Fd_, POLLIN, 0};
  int Ready;
  do {
    Ready = poll(&P, 1, TimeoutMs < 0 ? 0 : TimeoutMs);
  } while (Ready < 0 && errno == EINTR);
  if (Ready < 0) {
    *Error = std::string("poll: ") + strerror(errno);
    return -1;
  }
  if (Ready == 0)
    return 0;
  ssize_t N = recv(Fd_, Buffer, Size, 0);
  if (N > 0)
    return (int)N;
  *Error = N == 0 ? "the firmware closed the line" : std::string("recv: ") + strerror(errno);
  return -1;
}

// ---- Capture -------------------------------------------------------------------------

Capture::~Capture() {
  if (Dumper_ != nullptr)
    pcap_dump_close(Dumper_);
  if (Pcap_ != nullptr)
    pcap_close(Pcap_);
}

bool Capture::Check(const std::string &Path, std::string *Error) {
  std::string Why;
  if (host::CheckOutputFile(Path, host::OutputWrite::InPlace, &Why))
    return true;
  *Error = "cannot write '" + Path + "': " + Why;
  return false;
}

bool Capture::Open(const std::string &Path, std::string *Error) {
  Path_ = Path;
  Pcap_ = pcap_open_dead(DLT_EN10MB, kSnapLength);
  if (Pcap_ == nullptr) {
    *Error = "cannot set up a capture";
    return false;
  }
  Dumper_ = pcap_dump_open(Pcap_, Path.c_str());
  if (Dumper_ == nullptr) {
    *Error = "cannot write '" + Path + "': " + pcap_geterr(Pcap_);
    return false;
  }
  // The file header sits in the writer's buffer until a flush: written out
  // now, a file that takes nothing (a full disk, /dev/full) says so here.
  if (pcap_dump_flush(Dumper_) != 0) {
    *Error = "cannot write '" + Path + "': " + strerror(errno);
    return false;
  }
  return true;
}

bool Capture::Write(const std::vector<uint8_t> &Frame, std::string *Error) {
  if (Dumper_ == nullptr)
    return true;
  pcap_pkthdr Header = {};
  gettimeofday(&Header.ts, nullptr);
  Header.caplen = Header.len = (bpf_u_int32)Frame.size();
  pcap_dump((u_char *)Dumper_, &Header, Frame.data());
  // pcap_dump reports nothing: a write that failed shows at the flush.
  if (pcap_dump_flush(Dumper_) != 0) {
    *Error = "cannot write the capture '" + Path_ + "': " + strerror(errno);
    return false;
  }
  return true;
}

// ---- Session ---------------------------------------------------------------------------

bool Session::CaptureFrame(const std::vector<uint8_t> &Body, std::string *Error) {
  return Options_.Pcap == nullptr || Options_.Pcap->Write(Body, Error);
}

bool Session::SendFrame(const std::vector<uint8_t> &Body, std::string *Error) {
  return CaptureFrame(Body, Error) && Line_.Send(Frame(Body), Error);
}

void Session::OnText(uint8_t Byte, Wait &W) {
  Text_.push_back((char)Byte);
  Pending_.push_back((char)Byte);
  if (Byte == '\n')
    EndLine(W);
  // A terminal query: the stub is attaching and asks who is on the line.
  size_t N = sizeof kTerminalQuery - 1;
  if (Text_.size() >= N && Text_.compare(Text_.size() - N, N, kTerminalQuery) == 0) {
    std::string Ignored;
    Line_.Send(kTerminalAnswer, &Ignored);
  }
}

// A whole line, printed at once, so that nothing the client prints lands
// inside it. The stub's recovery line ends the wait of a write it carries
// out before it answers: the write it faulted on is not answered.
void Session::EndLine(Wait &W) {
  if (Options_.EchoText)
    Out_ << Pending_;
  std::string Shown;
  for (char C : Pending_)
    if (C != '\r' && C != '\n')
      Shown.push_back(C);
  Pending_.clear();
  if (Shown != DEBUGLINK_RECOVERY_LINE)
    return;
  // The line that follows a reply the stub ended at a fault is that
  // reply's, whenever it comes.
  if (RecoveriesDue_ > 0)
    --RecoveriesDue_;
  else if (W.For == Wait::ForReply && !Over(W) && FaultLeavesNoReply(W.Code))
    W.Faulted = true;
}

bool Session::Over(const Wait &W) const {
  switch (W.For) {
  case Wait::ForReply:
    return W.Answered || W.Faulted;
  case Wait::ForRecoveries:
    return RecoveriesDue_ == 0;
  case Wait::ForNothing:
    break;
  }
  return false;
}

bool Session::OnPacket(const std::vector<uint8_t> &Body, Wait &W, std::string *Error) {
  // A capture that loses frames fails the command: the file would not be
  // the exchange it claims to be.
  if (!CaptureFrame(Body, Error))
    return false;
  bool Waiting = W.For == Wait::ForReply && !Over(W);
  Reply R;
  std::string Why;
  if (!ParseReply(Body.data(), Body.size(), &R, &Why) &&
      (!Waiting || !ReadEndedEarly(Body, W.Code, W.Sequence, &R))) {
    *Error = "malformed reply: " + Why;
    return false;
  }
  if (R.Code == DEBUG_REQUEST_EXCEPTION_NOTICE) {
    Out_ << "exception notice " << +R.Sequence << ": kind " << R.U32(8) << ", code " << R.U32(12)
         << "\n";
    return SendFrame(NoticeAcknowledgement(Options_.Host, R.Sequence), Error);
  }
  if (!Waiting || R.Code != (W.Code | DEBUG_REQUEST_REPLY) || R.Sequence != W.Sequence) {
    // A late answer to an earlier sending: its request has been answered.
    Out_ << "(a packet with code " << +R.Code << ", sequence " << +R.Sequence << " passed over)\n";
    return true;
  }
  if (!CheckRouting(R, Options_.Host, AwaitedPort_, &Why)) {
    *Error = "misrouted reply: " + Why;
    return false;
  }
  // The stub prints its recovery's line after a reply it ended early.
  if (R.Missing != 0)
    ++RecoveriesDue_;
  *W.Got = std::move(R);
  W.Answered = true;
  return true;
}

bool Session::Take(Wait &W, std::string *Error) {
  size_t I = 0;
  bool Taken = true;
  while (Taken && I < Unread_.size() && !Over(W)) {
    switch (Decoder_.Put((uint8_t)Unread_[I++])) {
    case Decoder::Text:
      OnText(Decoder_.TextByte(), W);
      break;
    case Decoder::Packet:
      Taken = OnPacket(Decoder_.Body(), W, Error);
      break;
    default:
      break;
    }
  }
  Unread_.erase(0, I);
  return Taken;
}

bool Session::Pump(Wait &W, int TimeoutMs, std::string *Error) {
  int64_t Deadline = NowMs() + TimeoutMs;
  uint8_t Buffer[4096];
  for (;;) {
    if (!Take(W, Error))
      return false;
    if (Over(W))
      return true;
    int64_t Left = Deadline - NowMs();
    if (Left <= 0)
      return true;
    int N = Line_.Receive(Buffer, sizeof Buffer, (int)Left, Error);
    if (N < 0)
      return false;
    if (N == 0)
      return true; // the wait is over
    Unread_.append((const char *)Buffer, (size_t)N);
  }
}

bool Session::AwaitRecoveries(std::string *Error) {
  Wait W;
  W.For = Wait::ForRecoveries;
  return Pump(W, Options_.TimeoutMs, Error);
}

bool Session::Finish(std::string *Error) {
  Wait Rest;
  bool Taken = Take(Rest, Error);
  // A line the firmware has not ended yet: shown ended.
  if (Pending_.find_first_not_of('\r') != std::string::npos) {
    Pending_ += '\n';
    EndLine(Rest);
  }
  Out_.flush();
  return Taken;
}

bool Session::Request(uint8_t Code, const std::vector<uint8_t> &Payload, Reply *Out,
                      std::string *Error, bool *Faulted) {
  if (Faulted != nullptr)
    *Faulted = false;
  if (Payload.size() > kMaxPayload) {
    *Error = "request too long";
    return false;
  }
  uint8_t Sequence = ++Sequence_;
  if (Code == DEBUG_REQUEST_CONNECT)
    ReplyPort_ = Options_.Host.Port;
  // The stub answers at the port it keeps once the request is carried out:
  // a connect's and a reattach's reply already goes to the port they name
  // (its two bytes in network order); others to the connection's, if any.
  AwaitedPort_ = Connected_ ? ReplyPort_ : 0;
  if (Code == DEBUG_REQUEST_CONNECT)
    AwaitedPort_ = Options_.Host.Port;
  else if (Code == DEBUG_REQUEST_REATTACH && Payload.size() >= 2)
    AwaitedPort_ = (uint16_t)(Payload[0] << 8 | Payload[1]);
  std::vector<uint8_t> Body = RequestBody(Options_.Host, Code, Sequence, Payload);
  // The stub may be busy elsewhere (or drop what came while it attached):
  // a request without a reply is sent again.
  Wait W;
  W.For = Wait::ForReply;
  W.Code = Code;
  W.Sequence = Sequence;
  W.Got = Out;
  for (int Try = 0; Try < Options_.Tries; ++Try) {
    if (!SendFrame(Body, Error))
      return false;
    if (!Pump(W, Options_.TimeoutMs, Error))
      return false;
    if (W.Answered)
      return true;
    // Sent again, the request would fault again.
    if (W.Faulted) {
      *Error = "the stub faulted and recovered before it answered";
      if (Faulted != nullptr)
        *Faulted = true;
      return false;
    }
  }
  *Error = "no reply within " + std::to_string(Options_.Tries) + " tries of " +
           std::to_string(Options_.TimeoutMs) + " ms";
  return false;
}

bool Session::TextCommand(const std::string &Word, const std::vector<uint8_t> &Arguments,
                          std::vector<uint8_t> *Answer, std::string *Error) {
  std::vector<uint8_t> Command(Word.begin(), Word.end());
  Command.insert(Command.end(), Arguments.begin(), Arguments.end());
  if (Command.size() > DEBUG_TEXT_COMMAND_SIZE) {
    *Error = "text command longer than " + std::to_string(DEBUG_TEXT_COMMAND_SIZE) + " bytes";
    return false;
  }
  Command.resize(DEBUG_TEXT_COMMAND_SIZE, 0);
  Reply R;
  if (!Request(DEBUG_REQUEST_TEXT_COMMAND, Command, &R, Error))
    return false;
  if (R.Payload.size() != DEBUG_TEXT_COMMAND_SIZE) {
    *Error = "malformed reply: a text command's answer of " + std::to_string(R.Payload.size()) +
             " bytes";
    return false;
  }
  *Answer = R.Payload;
  return true;
}

bool Session::ReadMemory(uint8_t Code, uint64_t Address, uint32_t Length,
                         std::vector<uint8_t> *Bytes, std::string *Error, bool *Faulted) {
  Bytes->clear();
  if (Faulted != nullptr)
    *Faulted = false;
  while (Bytes->size() < Length) {
    uint32_t Chunk = std::min<uint32_t>(Length - (uint32_t)Bytes->size(), DEBUG_READ_MEMORY_MAX);
    std::vector<uint8_t> Payload;
    uint64_t At = Address + Bytes->size();
    for (int I = 0; I < 8; ++I)
      Payload.push_back((uint8_t)(At >> (8 * I)));
    for (int I = 0; I < 4; ++I)
      Payload.push_back((uint8_t)(Chunk >> (8 * I)));
    if (Code == DEBUG_REQUEST_READ_PHYSICAL)
      Payload.insert(Payload.end(), 2, 0);
    Reply R;
    if (!Request(Code, Payload, &R, Error))
      return false;
    if (R.U32(0) != DEBUG_RESULT_DONE) {
      *Error = "read refused with result " + std::to_string(R.U32(0));
      return false;
    }
    if (R.Missing != 0) {
      if (R.Length != kRequestHeaderSize + 4 + (size_t)Chunk) {
        *Error = "malformed reply: reply length " + std::to_string(R.Length) + " for a read of " +
                 std::to_string(Chunk) + " bytes";
        return false;
      }
      Bytes->insert(Bytes->end(), R.Payload.begin() + 4, R.Payload.end());
      *Error = "the stub faulted at " + host::Hex(Address + Bytes->size()) + " after " +
               std::to_string(Bytes->size()) + " of " + std::to_string(Length) +
               " bytes and recovered";
      if (Faulted != nullptr)
        *Faulted = true;
      return false;
    }
    if (R.Payload.size() != 4 + (size_t)Chunk) {
      *Error = "malformed reply: " + std::to_string(R.Payload.size() - 4) +
               " bytes for a read of " + std::to_string(Chunk);
      return false;
    }
    Bytes->insert(Bytes->end(), R.Payload.begin() + 4, R.Payload.end());
  }
  return true;
}

} // namespace debuglink
