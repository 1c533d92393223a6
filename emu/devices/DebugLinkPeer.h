// A host debugger on COM1, played from a script in virtual time: it reads
// the DebugLink packets the debug stub sends (framing and escapes undone)
// beside the boot-log text, acknowledges exception notices on a chosen try
// or never, and sends packets and bytes with chosen gaps.
//
//   auto Peer = std::make_unique<emu::DebugLinkPeer>();
//   emu::DebugLinkPeer *Host = Peer.get();
//   Host->AcknowledgeNotices(2);                 // the second try of each notice
//   Host->Deliver(emu::DebugLinkPeer::Frame(Body), 10 * emu::kPsPerMs);
//   Devices.Com1->SetPeer(std::move(Peer));
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "emu/devices/SerialPeers.h"
#include "tools/debuglink/Framing.h"

namespace emu {

// Packet layout: 42-byte link header, 8-byte request header, payload.
constexpr size_t kDebugLinkHeaderSize = debuglink::kLinkHeaderSize;
constexpr size_t kDebugRequestHeaderSize = debuglink::kRequestHeaderSize;
constexpr size_t kDebugPacketHeadersSize = debuglink::kHeadersSize;

struct DebugLinkPacket {
  std::vector<uint8_t> Bytes; // headers and payload, unescaped
  uint64_t TimePs;            // when its end byte came

  uint8_t Code() const { return Bytes.size() > 42 ? Bytes[42] : 0; }
  uint8_t Sequence() const { return Bytes.size() > 43 ? Bytes[43] : 0; }
  uint16_t Length() const;
  uint32_t PayloadU32(size_t Index) const; // the Index-th UINT32 after the headers
};

class DebugLinkPeer : public ScriptedPeer {
public:
  // Exception notices (request code 13): each is answered on its Try-th
  // sending (1-3; 0 never), DelayPs after it, with the notice's sequence
  // plus SequenceOffset.
  void AcknowledgeNotices(unsigned Try, uint64_t DelayPs = kPsPerMs, uint8_t SequenceOffset = 0);

  // Called for every packet the stub sends, once it is whole (a host that
  // answers what it reads).
  void OnPacket(std::function<void(const DebugLinkPacket &)> Handler) {
    PacketHandler_ = std::move(Handler);
  }

  // Every packet the stub sent, in order, and the text outside packets.
  const std::vector<DebugLinkPacket> &Packets() const { return Packets_; }
  const std::string &Text() const { return Text_; }

  // A packet on the wire: start byte, the escaped body, end byte.
  static std::string Frame(const std::vector<uint8_t> &Body) { return debuglink::Frame(Body); }
  // A request body from the default host (10.0.0.2, source port 0x1234):
  // the link header, then {Code, Sequence, 8 + payload, Key} and the
  // payload.
  static std::vector<uint8_t> Request(uint8_t Code, uint8_t Sequence,
                                      const std::vector<uint8_t> &Payload = {}, uint32_t Key = 0) {
    return debuglink::RequestBody(debuglink::Endpoint{}, Code, Sequence, Payload, Key);
  }
  // Escapes bytes as the framing does (no start or end byte).
  static std::string Escape(const std::vector<uint8_t> &Bytes) { return debuglink::Escape(Bytes); }

  void OnByteFromFirmware(uint8_t Byte) override;

private:
  void Received(DebugLinkPacket Packet);

  debuglink::Decoder Decoder_;
  std::vector<DebugLinkPacket> Packets_;
  std::string Text_;
  unsigned AckTry_ = 0;
  uint64_t AckDelayPs_ = 0;
  uint8_t AckSequenceOffset_ = 0;
  unsigned NoticeTries_ = 0; // sendings of the notice not yet answered
  std::function<void(const DebugLinkPacket &)> PacketHandler_;
};

} // namespace emu
