// The network controller's Ethernet link: the wire between the board's
// controller and the rest of the network. It carries the frames the
// controller sends, and delivers to the controller the frames a test or
// the board scripts, and the answers of the board's peer (a host that
// answers ARP requests for its address). Every frame on the wire can be
// captured to a file in the classic pcap format (Ethernet link type, time
// stamps from the virtual clock), for tshark or Wireshark to read.
//
//   emu::NetLink &Link = Nic.Link();
//   Link.StartCapture("boot.pcap", &Error);
//   Link.Inject(Frame, 10 * emu::kPsPerUs);          // reaches the controller in 10 us
//   Link.Inject(Frame, 0, 0x0004);                   // with an error status
//   ... the driver sends ...
//   for (const emu::NetLinkFrame &F : Link.Frames())  // both directions, in order
//     ...
#pragma once
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace emu {

class Machine;

using MacAddress = std::array<uint8_t, 6>;
using Ipv4Address = std::array<uint8_t, 4>;

// The host on the other end of the wire.
struct NetLinkPeer {
  MacAddress Mac = {0x52, 0x54, 0x00, 0x12, 0x35, 0x02};
  Ipv4Address Ip = {10, 0, 2, 2};
  bool AnswersArp = true;             // replies to a request for Ip
  uint64_t ReplyDelayPs = 50'000'000; // 50 us after the request
};

struct NetLinkFrame {
  std::vector<uint8_t> Bytes;
  uint64_t TimePs;
  bool ToController;  // else sent by the controller
  bool Delivered;     // to the controller: it took the frame into a buffer
  uint16_t ErrorBits; // to the controller: the receive status it was given
};

class NetLink {
public:
  explicit NetLink(Machine &M);
  ~NetLink();
  NetLink(const NetLink &) = delete;
  NetLink &operator=(const NetLink &) = delete;

  // The controller's receive side: TRUE when it took the frame.
  using Receiver = std::function<bool(const std::vector<uint8_t> &Frame, uint16_t ErrorBits)>;
  void SetReceiver(Receiver R) { Receiver_ = std::move(R); }

  NetLinkPeer &Peer() { return Peer_; }

  // Captures every frame from now on (Path is created or truncated). A
  // file that cannot take the capture's header is an error here; one that
  // fails later ends the capture, and CaptureError() says why.
  bool StartCapture(const std::string &Path, std::string *Error);
  void StopCapture();
  bool Capturing() const { return Capture_ != nullptr; }
  // Why the capture stopped early; empty while it holds every frame.
  const std::string &CaptureError() const { return CaptureError_; }
  // Frames written to the capture file.
  size_t FramesCaptured() const { return Captured_; }

  // A frame the controller sends; the peer may answer it.
  void Send(const std::vector<uint8_t> &Frame);
  // A frame for the controller, DelayPs of virtual time from now, with the
  // receive-status error bits the controller is to report for it.
  void Inject(std::vector<uint8_t> Frame, uint64_t DelayPs = 0, uint16_t ErrorBits = 0);

  // What crossed the wire, oldest first.
  const std::vector<NetLinkFrame> &Frames() const { return Frames_; }
  std::vector<NetLinkFrame> Sent() const;     // by the controller
  std::vector<NetLinkFrame> Received() const; // to the controller
  // Frames injected and not yet due.
  size_t Pending() const { return Pending_; }
  // Forgets what crossed the wire (the capture file keeps it).
  void ClearFrames() { Frames_.clear(); }

private:
  void Deliver(const std::vector<uint8_t> &Frame, uint16_t ErrorBits);
  void Record(const std::vector<uint8_t> &Frame, bool ToController, bool Delivered,
              uint16_t ErrorBits);
  void AnswerArp(const std::vector<uint8_t> &Frame);
  bool CaptureWritten();

  Machine &M_;
  Receiver Receiver_;
  NetLinkPeer Peer_;
  FILE *Capture_ = nullptr;
  std::string CapturePath_;
  std::string CaptureError_;
  size_t Captured_ = 0;
  std::vector<NetLinkFrame> Frames_;
  size_t Pending_ = 0;
  // Frames in flight hold a weak reference: those due after the link is
  // gone are dropped.
  std::shared_ptr<NetLink *> Self_ = std::make_shared<NetLink *>(this);
};

// Frames a test or the network stack builds.
std::vector<uint8_t> EthernetFrame(const MacAddress &Destination, const MacAddress &Source,
                                   uint16_t EtherType, const std::vector<uint8_t> &Payload);
// An ARP request (Operation 1) or reply (2) for IPv4 over Ethernet, padded
// to the 60-byte minimum frame.
std::vector<uint8_t> ArpFrame(uint16_t Operation, const MacAddress &SenderMac,
                              const Ipv4Address &SenderIp, const MacAddress &TargetMac,
                              const Ipv4Address &TargetIp);

constexpr uint16_t kEtherTypeArp = 0x0806;
constexpr uint16_t kArpRequest = 1;
constexpr uint16_t kArpReply = 2;
constexpr size_t kEthernetHeaderBytes = 14;
constexpr size_t kEthernetMinimumFrame = 60; // without the frame check sequence
constexpr size_t kLinkFrameMax = 9018;       // a jumbo frame

} // namespace emu
