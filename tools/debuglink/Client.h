// The DebugLink client: a session with the firmware's debug stub over a
// byte line (dxe-emu's COM1 as a TCP socket), and the commands it runs, one
// for each request and each text command of the stub.
//
//   debuglink::TcpLine Line;
//   if (!Line.Open(Port, 2000, &Error)) ...
//   debuglink::Session S(Line, std::cout, Options);
//   if (!S.Run({"connect"}, &Error) || !S.Run({"regs"}, &Error)) ...
//
// While a session waits for a reply it prints the text the firmware sends
// outside packets (its boot log) a whole line at a time, answers a
// terminal query (ESC [ c) with ESC [ ? 1 c, and acknowledges exception
// notices. A reply that does not come, or comes malformed or misrouted,
// fails the command. Finish prints what text is left when the session
// ends.
#pragma once
#include <pcap/pcap.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/debuglink/Framing.h"

namespace debuglink {

// Both directions of the line.
class Line {
public:
  virtual ~Line() = default;
  virtual bool Send(const std::string &Bytes, std::string *Error) = 0;
  // Up to Size bytes, waiting at most TimeoutMs of real time. 0 when the
  // time passed without a byte, -1 (with a message) when the line is gone.
  virtual int Receive(uint8_t *Buffer, size_t Size, int TimeoutMs, std::string *Error) = 0;
};

// A TCP connection to 127.0.0.1:PORT.
class TcpLine : public Line {
public:
  // Between two tries of Open: a real wait of Ms milliseconds (a test puts
  // in what happens meanwhile instead).
  std::function<void(int Ms)> Pause;

  TcpLine();
  ~TcpLine() override;
  // Connects; while nobody listens on the port yet (dxe-emu still starting)
  // it tries again every kConnectRetryMs for up to WaitMs in all.
  bool Open(uint16_t Port, int WaitMs, std::string *Error);
  bool Send(const std::string &Bytes, std::string *Error) override;
  int Receive(uint8_t *Buffer, size_t Size, int TimeoutMs, std::string *Error) override;

private:
  int Fd_ = -1;
};

// Every frame of both directions, unescaped, as Ethernet frames in a pcap
// file (libpcap's writer).
class Capture {
public:
  ~Capture();
  // Whether Path could take a capture, looked at without changing it
  // (host::CheckOutputFile): an existing file is neither emptied nor
  // written, none is left made, a FIFO is not opened. FALSE, with a
  // message naming the file and the system's reason, for a folder, a
  // missing folder, a file or folder the user may not write, a read-only
  // file system, or a file that refuses every write (/proc/version,
  // /dev/full).
  static bool Check(const std::string &Path, std::string *Error);
  // Opens the file and writes its header out at once: FALSE, with a
  // message naming the file, when it cannot be written.
  bool Open(const std::string &Path, std::string *Error);
  // Writes a frame out; FALSE, with that message, when the file refuses it.
  bool Write(const std::vector<uint8_t> &Frame, std::string *Error);

private:
  std::string Path_;
  pcap_t *Pcap_ = nullptr;
  pcap_dumper_t *Dumper_ = nullptr;
};

// The wait between two tries of TcpLine::Open.
constexpr int kConnectRetryMs = 100;

struct Options {
  Endpoint Host;           // the client's MAC, address and reply port
  int TimeoutMs = 2000;    // a reply's wait, real time
  int Tries = 3;           // sendings of a request before its reply is given up
  Capture *Pcap = nullptr; // when set, every frame goes there
  bool EchoText = true;    // print the firmware's text as it comes
};

class Session {
public:
  Session(Line &L, std::ostream &Out, const Options &O) : Line_(L), Out_(Out), Options_(O) {}

  // Runs one command: its words, as on the command line or a script line.
  // FALSE with a message when the command is unknown or malformed, or its
  // reply is missing or malformed.
  bool Run(const std::vector<std::string> &Words, std::string *Error);

  // Sends a request and waits for its reply (code and sequence matching).
  // A memory write the stub faulted on while it stored the bytes, or an
  // MSR write it faulted on, has no reply: its recovery's line comes
  // instead. Then FALSE at once, with "the stub faulted and recovered
  // before it answered" and *Faulted set. An MSR read it faulted on is
  // answered by a reply ended after its result (Missing not 0).
  bool Request(uint8_t Code, const std::vector<uint8_t> &Payload, Reply *Out, std::string *Error,
               bool *Faulted = nullptr);

  // A text command: the word and its argument bytes in, the 90-byte
  // answer out.
  bool TextCommand(const std::string &Word, const std::vector<uint8_t> &Arguments,
                   std::vector<uint8_t> *Answer, std::string *Error);
  // Length bytes at Address by memory (DEBUG_REQUEST_READ_MEMORY) or
  // physical reads, in pieces the stub answers whole. When the stub
  // faulted on a byte and recovered, ending its reply early, FALSE with
  // "the stub faulted at ADDRESS after N of M bytes and recovered",
  // *Faulted set and the N bytes before the fault in *Bytes.
  bool ReadMemory(uint8_t Code, uint64_t Address, uint32_t Length, std::vector<uint8_t> *Bytes,
                  std::string *Error, bool *Faulted = nullptr);

  // Ends the session: the bytes already received are read (text printed,
  // packets taken as late ones), then the text of a line not yet ended is
  // printed, ended. FALSE, with *Error, when a packet among them fails the
  // session (malformed, misrouted, not captured).
  bool Finish(std::string *Error);

  // The firmware's text so far (outside packets).
  const std::string &Text() const { return Text_; }
  std::ostream &Out() { return Out_; }
  bool Connected() const { return Connected_; }
  // After a connect or reattach: where the stub sends its replies.
  void SetConnected(uint16_t ReplyPort) {
    Connected_ = true;
    ReplyPort_ = ReplyPort;
  }
  void SetDisconnected() { Connected_ = false; }
  const Options &Settings() const { return Options_; }

private:
  // What a reading of the line waits for: a request's reply (or, for a
  // memory or MSR write, the stub's recovery line in its place), the
  // recovery lines due after replies the stub ended at a fault, or nothing
  // more (the rest of what came, as the session ends).
  struct Wait {
    enum { ForReply, ForRecoveries, ForNothing } For = ForNothing;
    uint8_t Code = 0, Sequence = 0;
    Reply *Got = nullptr;
    bool Answered = false; // its reply came
    bool Faulted = false;  // the stub's recovery line came instead
  };
  bool Over(const Wait &W) const;

  bool SendFrame(const std::vector<uint8_t> &Body, std::string *Error);
  bool CaptureFrame(const std::vector<uint8_t> &Body, std::string *Error);
  // Reads the line for at most TimeoutMs, until W is over; the bytes after
  // the one that ended it are kept for the next reading, so that text which
  // followed a reply prints after what its command printed.
  bool Pump(Wait &W, int TimeoutMs, std::string *Error);
  // Reads the bytes already received, until W is over. FALSE with *Error
  // when a packet among them fails the session (malformed, misrouted, not
  // captured).
  bool Take(Wait &W, std::string *Error);
  // Reads the line until the recovery lines due have come, for at most a
  // reply's wait.
  bool AwaitRecoveries(std::string *Error);
  bool OnPacket(const std::vector<uint8_t> &Body, Wait &W, std::string *Error);
  void OnText(uint8_t Byte, Wait &W);
  void EndLine(Wait &W);

  Line &Line_;
  std::ostream &Out_;
  Options Options_;
  Decoder Decoder_;
  std::string Unread_;  // received, not decoded yet
  std::string Pending_; // text of a line not ended yet
  // Recovery lines still to come for replies the stub ended at a fault.
  int RecoveriesDue_ = 0;
  std::string Text_;
  uint8_t Sequence_ = 0;
  bool Connected_ = false;
  uint16_t ReplyPort_ = 0; // where the stub sends replies, once connected
  // Where the reply to the request in progress must go (0: anywhere).
  uint16_t AwaitedPort_ = 0;
};

// Command-line words as commands: a command's name, then the words that
// follow it, up to as many as it takes, until one names a command.
bool SplitCommands(const std::vector<std::string> &Words,
                   std::vector<std::vector<std::string>> *Commands, std::string *Error);

// The most a script may hold: a script is lines of commands, a few KiB at
// most, and the bound keeps a mistaken file (/dev/zero) from filling memory.
constexpr uint64_t kMaxScriptBytes = 1 << 20;

// A script's commands: one per line, words split at blanks, "#" to the end
// of a line a comment. A regular file or a stream (standard input, a FIFO,
// the shell's <(...)) of at most kMaxScriptBytes; FALSE with the reason for
// a directory, a larger script or one that cannot be read.
bool ReadScript(const std::string &Path, std::vector<std::vector<std::string>> *Commands,
                std::string *Error);

// The commands, one line each, for --help.
std::string CommandSummary();

} // namespace debuglink
