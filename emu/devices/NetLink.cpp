// The Ethernet link of the network controller: frames both ways, the
// peer's ARP answers, and the capture file.
#include "emu/devices/NetLink.h"

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "emu/machine/Machine.h"

namespace emu {

namespace {

// Classic pcap: microsecond time stamps, Ethernet link type.
constexpr uint32_t kPcapMagic = 0xA1B2C3D4;
// Version 2.4 of the classic pcap global header. PutRaw writes the magic in host byte order, so a
// reader learns the file's byte order from how the magic reads back.
constexpr uint16_t kPcapVersionMajor = 2;
constexpr uint16_t kPcapVersionMinor = 4;
// The most bytes a record stores. Record truncates longer frames to this in the included length
// but still writes the full size as the original length.
constexpr uint32_t kPcapSnapLength = 65535;
constexpr uint32_t kPcapLinkTypeEthernet = 1;

constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kArpHardwareEthernet = 1;
// Size of an IPv4-over-Ethernet ARP body: 8 header bytes, then two 6-byte MACs and two 4-byte IPs,
// so 8 + 2 * (6 + 4) = 28.
constexpr size_t kArpBytes = 28;
// The EtherType follows the 6-byte destination MAC and the 6-byte source MAC.
constexpr size_t kEtherTypeOffset = 12;

void Put16(std::vector<uint8_t> &Out, uint16_t V) { // network order
  Out.push_back((uint8_t)(V >> 8));
  Out.push_back((uint8_t)V);
}

// Reads two bytes as a big-endian value, so the caller must already have checked that both bytes
// exist.
uint16_t Get16(const uint8_t *P) {
  return (uint16_t)(P[0] << 8 | P[1]);
}

// Writes the value's raw bytes in host order, unlike Put16. A failed fwrite is not checked here;
// it shows up later through ferror in CaptureWritten.
template <typename T> void PutRaw(FILE *F, T V) {
  fwrite(&V, sizeof V, 1, F);
}

} // namespace

// The frame is destination, source, EtherType in network order, then the payload as given. It gets
// no padding and no frame check sequence, so callers that need the minimum length pad the frame
// themselves.
std::vector<uint8_t> EthernetFrame(const MacAddress &Destination, const MacAddress &Source,
                                   uint16_t EtherType, const std::vector<uint8_t> &Payload) {
  std::vector<uint8_t> Frame(Destination.begin(), Destination.end());
  Frame.insert(Frame.end(), Source.begin(), Source.end());
  Put16(Frame, EtherType);
  Frame.insert(Frame.end(), Payload.begin(), Payload.end());
  return Frame;
}

std::vector<uint8_t> ArpFrame(uint16_t Operation, const MacAddress &SenderMac,
                              const Ipv4Address &SenderIp, const MacAddress &TargetMac,
                              const Ipv4Address &TargetIp) {
  std::vector<uint8_t> Arp;
  Put16(Arp, kArpHardwareEthernet);
  Put16(Arp, kEtherTypeIpv4);
  // Hardware and protocol address lengths: 6 for a MAC and 4 for IPv4.
  Arp.push_back(6);
  Arp.push_back(4);
  Put16(Arp, Operation);
  Arp.insert(Arp.end(), SenderMac.begin(), SenderMac.end());
  Arp.insert(Arp.end(), SenderIp.begin(), SenderIp.end());
  Arp.insert(Arp.end(), TargetMac.begin(), TargetMac.end());
  Arp.insert(Arp.end(), TargetIp.begin(), TargetIp.end());
  // A request goes to everyone; a reply to the one who asked.
  MacAddress Destination =
      Operation == kArpRequest ? MacAddress{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF} : TargetMac;
  std::vector<uint8_t> Frame = EthernetFrame(Destination, SenderMac, kEtherTypeArp, Arp);
  // An ARP frame is 14 + 28 = 42 bytes, so this appends 18 zero bytes to reach
  // kEthernetMinimumFrame.
  Frame.resize(std::max(Frame.size(), kEthernetMinimumFrame), 0);
  return Frame;
}

NetLink::NetLink(Machine &M) : M_(M) {}

NetLink::~NetLink() {
  StopCapture();
}

bool NetLink::StartCapture(const std::string &Path, std::string *Error) {
  // Any earlier capture is closed first, so a second call moves the capture to the new path with
  // the count and error reset.
  StopCapture();
  CapturePath_ = Path;
  CaptureError_.clear();
  Captured_ = 0;
  Capture_ = fopen(Path.c_str(), "wb");
  if (Capture_ == nullptr) {
    *Error = "cannot write the capture file " + Path + ": " + strerror(errno);
    return false;
  }
  PutRaw<uint32_t>(Capture_, kPcapMagic);
  PutRaw<uint16_t>(Capture_, kPcapVersionMajor);
  PutRaw<uint16_t>(Capture_, kPcapVersionMinor);
  // These are the time-zone and accuracy fields of the global header, both zero.
  PutRaw<int32_t>(Capture_, 0);  // time zone: UTC
  PutRaw<uint32_t>(Capture_, 0); // time stamp accuracy
  PutRaw<uint32_t>(Capture_, kPcapSnapLength);
  PutRaw<uint32_t>(Capture_, kPcapLinkTypeEthernet);
  // A file that takes nothing (a full disk, /dev/full) is said now.
  if (!CaptureWritten()) {
    *Error = "cannot write the capture file " + Path + ": " + CaptureError_;
    return false;
  }
  return true;
}

// Flushes what was written: FALSE, with the reason kept and the capture
// closed, when the file did not take it.
bool NetLink::CaptureWritten() {
  // fflush pushes buffered bytes out now so a write error appears at once. ferror also catches an
  // earlier failed fwrite.
  if (fflush(Capture_) == 0 && ferror(Capture_) == 0)
    return true;
  CaptureError_ = strerror(errno);
  fclose(Capture_);
  // With Capture_ null, Capturing() turns false and Record stops writing. Frames keep going into
  // Frames_.
  Capture_ = nullptr;
  return false;
}

void NetLink::StopCapture() {
  if (Capture_ != nullptr)
    fclose(Capture_);
  Capture_ = nullptr;
}

void NetLink::Record(const std::vector<uint8_t> &Frame, bool ToController, bool Delivered,
                     uint16_t ErrorBits) {
  // Each frame's time stamp is the virtual clock in picoseconds.
  uint64_t Now = M_.Time().NowPs();
  Frames_.push_back({Frame, Now, ToController, Delivered, ErrorBits});
  if (Capture_ == nullptr)
    return;
  uint32_t Kept = (uint32_t)std::min<size_t>(Frame.size(), kPcapSnapLength);
  // Splits the time into whole seconds and the microseconds within the second. For example,
  // 2,500,000,000,000 ps gives 2 s and 500000 us.
  PutRaw<uint32_t>(Capture_, (uint32_t)(Now / kPsPerSecond));
  PutRaw<uint32_t>(Capture_, (uint32_t)(Now % kPsPerSecond / kPsPerUs));
  PutRaw<uint32_t>(Capture_, Kept);
  PutRaw<uint32_t>(Capture_, (uint32_t)Frame.size());
  fwrite(Frame.data(), 1, Kept, Capture_);
  // Flushed per frame: a run that ends abruptly keeps what was on the wire.
  if (CaptureWritten())
    ++Captured_;
}

void NetLink::Send(const std::vector<uint8_t> &Frame) {
  // The frame is recorded before the peer looks at it. An ARP reply is scheduled through Inject,
  // so it lands in Frames_ after its request.
  Record(Frame, false, false, 0);
  AnswerArp(Frame);
}

void NetLink::Inject(std::vector<uint8_t> Frame, uint64_t DelayPs, uint16_t ErrorBits) {
  // The count rises at once so Pending() includes scheduled frames. The event lowers it just
  // before delivery.
  ++Pending_;
  // The event keeps only a weak reference to Self_, which the link owns. Once the link is
  // destroyed, lock fails and the frame is dropped without touching the freed object.
  std::weak_ptr<NetLink *> Link = Self_;
  M_.Events().ScheduleAt(M_.Time().NowPs() + DelayPs, [Link, Frame = std::move(Frame), ErrorBits] {
    std::shared_ptr<NetLink *> Self = Link.lock();
    if (!Self)
      return;
    --(*Self)->Pending_;
    (*Self)->Deliver(Frame, ErrorBits);
  });
}

void NetLink::Deliver(const std::vector<uint8_t> &Frame, uint16_t ErrorBits) {
  // With no receiver set, or one that refuses the frame, the frame is still recorded and captured,
  // with Delivered false.
  bool Taken = Receiver_ && Receiver_(Frame, ErrorBits);
  Record(Frame, true, Taken, ErrorBits);
}

// A request for the peer's address, from any sender, is answered.
void NetLink::AnswerArp(const std::vector<uint8_t> &Frame) {
  // The length check comes before the EtherType read so that the read stays inside the frame.
  if (!Peer_.AnswersArp || Frame.size() < kEthernetHeaderBytes + kArpBytes ||
      Get16(&Frame[kEtherTypeOffset]) != kEtherTypeArp)
    return;
  const uint8_t *Arp = &Frame[kEthernetHeaderBytes];
  // Only a well-formed IPv4-over-Ethernet request whose target IP, at body offset 24, is the
  // peer's gets an answer. The asker's MAC at offset 8 and IP at offset 14 become the reply's
  // target.
  if (Get16(Arp) != kArpHardwareEthernet || Get16(Arp + 2) != kEtherTypeIpv4 || Arp[4] != 6 ||
      Arp[5] != 4 || Get16(Arp + 6) != kArpRequest ||
      memcmp(Arp + 24, Peer_.Ip.data(), Peer_.Ip.size()) != 0)
    return;
  MacAddress AskerMac;
  Ipv4Address AskerIp;
  memcpy(AskerMac.data(), Arp + 8, AskerMac.size());
  memcpy(AskerIp.data(), Arp + 14, AskerIp.size());
  // The reply goes through Inject, so it arrives ReplyDelayPs later and passes the same Receiver
  // and recording as a scripted frame.
  Inject(ArpFrame(kArpReply, Peer_.Mac, Peer_.Ip, AskerMac, AskerIp), Peer_.ReplyDelayPs);
}

// Filters copies out of Frames_, oldest first, so ClearFrames also empties Sent and Received.
std::vector<NetLinkFrame> NetLink::Sent() const {
  std::vector<NetLinkFrame> Out;
  for (const NetLinkFrame &F : Frames_)
    if (!F.ToController)
      Out.push_back(F);
  return Out;
}

std::vector<NetLinkFrame> NetLink::Received() const {
  std::vector<NetLinkFrame> Out;
  for (const NetLinkFrame &F : Frames_)
    if (F.ToController)
      Out.push_back(F);
  return Out;
}

} // namespace emu
