// The scripted DebugLink host: packet decoding, notice acknowledgement and
// packet building.
#include "emu/devices/DebugLinkPeer.h"

#include "emu/machine/Machine.h"

namespace emu {

namespace {
// The request header follows the link header: code, sequence, then a two-byte length.
constexpr size_t kCodeOffset = kDebugLinkHeaderSize;
} // namespace

uint16_t DebugLinkPacket::Length() const {
  if (Bytes.size() < kCodeOffset + 4)
    return 0;
  // Little-endian; a body too short to hold it reads 0.
  return (uint16_t)(Bytes[kCodeOffset + 2] | Bytes[kCodeOffset + 3] << 8);
}

uint32_t DebugLinkPacket::PayloadU32(size_t Index) const {
  size_t At = kDebugPacketHeadersSize + 4 * Index;
  if (Bytes.size() < At + 4)
    return 0;
  // Little-endian; an index past the payload's end reads 0, the same as a real zero.
  return (uint32_t)Bytes[At] | (uint32_t)Bytes[At + 1] << 8 | (uint32_t)Bytes[At + 2] << 16 |
         (uint32_t)Bytes[At + 3] << 24;
}

void DebugLinkPeer::AcknowledgeNotices(unsigned Try, uint64_t DelayPs, uint8_t SequenceOffset) {
  // Only sets the policy; a count of notice sendings already under way is kept.
  AckTry_ = Try;
  AckDelayPs_ = DelayPs;
  AckSequenceOffset_ = SequenceOffset;
}

void DebugLinkPeer::OnByteFromFirmware(uint8_t Byte) {
  // The base class sees every byte first.
  ScriptedPeer::OnByteFromFirmware(Byte);
  switch (Decoder_.Put(Byte)) {
  case debuglink::Decoder::Text:
    Text_.push_back((char)Decoder_.TextByte());
    break;
  case debuglink::Decoder::Packet:
    Received(DebugLinkPacket{Decoder_.Body(), Machine::Current().Time().NowPs()});
    break;
  default:
    break;
  }
}

void DebugLinkPeer::Received(DebugLinkPacket Packet) {
  // Code and sequence are read before the packet is moved into Packets_.
  bool Notice = Packet.Code() == DEBUG_REQUEST_EXCEPTION_NOTICE;
  uint8_t Sequence = Packet.Sequence();
  Packets_.push_back(std::move(Packet));
  // The handler runs after the push, so Packets() already includes this packet.
  if (PacketHandler_)
    PacketHandler_(Packets_.back());
  if (!Notice)
    return;
  // Every notice counts, whatever its sequence; the count restarts after an answer, so each later
  // notice is answered on the same try.
  ++NoticeTries_;
  if (AckTry_ == 0 || NoticeTries_ != AckTry_)
    return;
  NoticeTries_ = 0;
  // The sequence plus the offset wraps at 256.
  Deliver(Frame(debuglink::NoticeAcknowledgement(debuglink::Endpoint{},
                                                 (uint8_t)(Sequence + AckSequenceOffset_))),
          AckDelayPs_);
}

} // namespace emu
