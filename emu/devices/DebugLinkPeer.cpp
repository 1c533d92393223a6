// The scripted DebugLink host: packet decoding, notice acknowledgement and
// packet building.
#include "emu/devices/DebugLinkPeer.h"

#include "emu/machine/Machine.h"

namespace emu {

namespace {
constexpr uint8_t kExceptionNotice = 13;
constexpr uint8_t kReply = 0x80;
constexpr size_t kCodeOffset = kDebugLinkHeaderSize;

bool NeedsEscape(uint8_t B) {
  return B == kDebugLinkStart || B == kDebugLinkEnd || B == kDebugLinkEscape || B == 0x0A;
}
} // namespace

uint16_t DebugLinkPacket::Length() const {
  if (Bytes.size() < kCodeOffset + 4)
    return 0;
  return (uint16_t)(Bytes[kCodeOffset + 2] | Bytes[kCodeOffset + 3] << 8);
}

uint32_t DebugLinkPacket::PayloadU32(size_t Index) const {
  size_t At = kDebugPacketHeadersSize + 4 * Index;
  if (Bytes.size() < At + 4)
    return 0;
  return (uint32_t)Bytes[At] | (uint32_t)Bytes[At + 1] << 8 | (uint32_t)Bytes[At + 2] << 16 |
         (uint32_t)Bytes[At + 3] << 24;
}

void DebugLinkPeer::AcknowledgeNotices(unsigned Try, uint64_t DelayPs, uint8_t SequenceOffset) {
  AckTry_ = Try;
  AckDelayPs_ = DelayPs;
  AckSequenceOffset_ = SequenceOffset;
}

std::string DebugLinkPeer::Escape(const std::vector<uint8_t> &Bytes) {
  std::string Out;
  for (uint8_t B : Bytes) {
    if (NeedsEscape(B)) {
      Out.push_back((char)kDebugLinkEscape);
      Out.push_back((char)(uint8_t)~B);
    } else {
      Out.push_back((char)B);
    }
  }
  return Out;
}

std::string DebugLinkPeer::Frame(const std::vector<uint8_t> &Body) {
  return std::string(1, (char)kDebugLinkStart) + Escape(Body) + std::string(1, (char)kDebugLinkEnd);
}

std::vector<uint8_t> DebugLinkPeer::Request(uint8_t Code, uint8_t Sequence,
                                            const std::vector<uint8_t> &Payload, uint32_t Key) {
  std::vector<uint8_t> Body(kDebugLinkHeaderSize, 0);
  const uint8_t Mac[6] = {0x02, 0, 0, 0, 0, 0x01};
  for (int I = 0; I < 6; ++I)
    Body[6 + I] = Mac[I];
  Body[12] = 0x08;
  Body[14] = 0x45;
  Body[22] = 64; // time to live
  Body[23] = 17; // UDP
  Body[26] = 10, Body[27] = 0, Body[28] = 0, Body[29] = 2;
  Body[34] = 0x12, Body[35] = 0x34;
  uint16_t Length = (uint16_t)(kDebugRequestHeaderSize + Payload.size());
  Body.push_back(Code);
  Body.push_back(Sequence);
  Body.push_back((uint8_t)Length);
  Body.push_back((uint8_t)(Length >> 8));
  for (int I = 0; I < 4; ++I)
    Body.push_back((uint8_t)(Key >> (8 * I)));
  Body.insert(Body.end(), Payload.begin(), Payload.end());
  return Body;
}

void DebugLinkPeer::OnByteFromFirmware(uint8_t Byte) {
  ScriptedPeer::OnByteFromFirmware(Byte);
  if (!InPacket_) {
    if (Byte == kDebugLinkStart) {
      InPacket_ = true;
      Escaped_ = false;
      Current_.clear();
    } else {
      Text_.push_back((char)Byte);
    }
    return;
  }
  if (Escaped_) {
    Current_.push_back((uint8_t)~Byte);
    Escaped_ = false;
  } else if (Byte == kDebugLinkEscape) {
    Escaped_ = true;
  } else if (Byte == kDebugLinkEnd) {
    InPacket_ = false;
    Received(DebugLinkPacket{std::move(Current_), Machine::Current().Time().NowPs()});
    Current_.clear();
  } else {
    Current_.push_back(Byte);
  }
}

void DebugLinkPeer::Received(DebugLinkPacket Packet) {
  bool Notice = Packet.Code() == kExceptionNotice;
  uint8_t Sequence = Packet.Sequence();
  Packets_.push_back(std::move(Packet));
  if (PacketHandler_)
    PacketHandler_(Packets_.back());
  if (!Notice)
    return;
  ++NoticeTries_;
  if (AckTry_ == 0 || NoticeTries_ != AckTry_)
    return;
  NoticeTries_ = 0;
  Deliver(Frame(Request(kExceptionNotice | kReply, (uint8_t)(Sequence + AckSequenceOffset_))),
          AckDelayPs_);
}

} // namespace emu
