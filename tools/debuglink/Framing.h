// DebugLink framing on the host side, shared by the debuglink client and
// the board's scripted host: requests laid out as Ethernet/IPv4/UDP frames
// (the firmware's layout: include/DebugLink.h), the serial framing (0xFA,
// the escaped body, 0xFB), a decoder of the line's bytes into text and
// packets, and the reader and routing check of the stub's replies.
//
//   debuglink::Endpoint Host;                      // 10.0.0.2, port 0x1234
//   std::vector<uint8_t> Body = debuglink::RequestBody(Host, DEBUG_REQUEST_HOST_INFO, 1, {});
//   Send(debuglink::Frame(Body));
//   debuglink::Decoder D;
//   for (uint8_t B : Received)
//     if (D.Put(B) == debuglink::Decoder::Packet) {
//       debuglink::Reply R;
//       if (!debuglink::ParseReply(D.Body().data(), D.Body().size(), &R, &Error)) ...
//     }
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "DebugLink.h"

namespace debuglink {

constexpr size_t kLinkHeaderSize = sizeof(DEBUGLINK_HEADER);
constexpr size_t kRequestHeaderSize = sizeof(DEBUG_REQUEST_HEADER);
constexpr size_t kHeadersSize = kLinkHeaderSize + kRequestHeaderSize;
constexpr size_t kIpv4HeaderSize = 20;
constexpr size_t kUdpHeaderSize = 8;
constexpr size_t kIpv4Offset = 14; // after the Ethernet header
// A request header's Length field is 16 bits: no packet holds more.
constexpr size_t kMaxPayload = 0xFFFF - kRequestHeaderSize;

// Where a host sends from: its MAC, IPv4 address and UDP port (the port
// its replies come back to once it has connected).
struct Endpoint {
  std::array<uint8_t, 6> Mac = {0x02, 0, 0, 0, 0, 0x01};
  std::array<uint8_t, 4> Address = {10, 0, 0, 2};
  uint16_t Port = 0x1234;
};

// The stub's side as a host addresses it (the stub itself ignores these).
constexpr std::array<uint8_t, 6> kStubMac = {0x02, 0, 0, 0, 0, 0x02};
constexpr std::array<uint8_t, 4> kStubAddress = {10, 0, 0, 1};

// The standard one's-complement sum of a header, its checksum field zero.
uint16_t Ipv4Checksum(const uint8_t *Header, size_t Size);

// A whole packet body: the link header from Host to the stub (IPv4 total
// length and header checksum, UDP length; no UDP checksum), the request
// header {Code, Sequence, 8 + payload, Key} and the payload. The payload
// must not exceed kMaxPayload.
std::vector<uint8_t> RequestBody(const Endpoint &Host, uint8_t Code, uint8_t Sequence,
                                 const std::vector<uint8_t> &Payload, uint32_t Key = 0);

// Escapes bytes for the line: 0xFA, 0xFB, 0xFE and 0x0A become 0xFE and
// their complement.
std::string Escape(const std::vector<uint8_t> &Bytes);
// A packet on the wire: 0xFA, the escaped body, 0xFB.
std::string Frame(const std::vector<uint8_t> &Body);

// The line's bytes one by one: text between packets, and packets (body
// unescaped). A start byte inside a packet begins a new one; a body that
// grows past the largest packet is dropped.
class Decoder {
public:
  enum Event { None, Text, Packet, Dropped };
  Event Put(uint8_t Byte);
  uint8_t TextByte() const { return TextByte_; }
  const std::vector<uint8_t> &Body() const { return Body_; }
  bool InPacket() const { return InPacket_; }

private:
  bool InPacket_ = false;
  bool Escaped_ = false;
  uint8_t TextByte_ = 0;
  std::vector<uint8_t> Body_;
  std::vector<uint8_t> Current_;
};

// A packet from the stub, its fields read out.
struct Reply {
  std::array<uint8_t, 4> Source{}, Destination{};
  uint16_t SourcePort = 0, DestinationPort = 0, UdpLength = 0;
  uint8_t Code = 0, Sequence = 0;
  uint16_t Length = 0; // the request header's: header and payload
  uint32_t Key = 0;
  std::vector<uint8_t> Payload;
  // Bytes the Length names that never came: a reply the stub ended early,
  // when a fault struck while it sent it (read only where asked for).
  size_t Missing = 0;

  // Little-endian values of the payload; 0 past its end.
  uint64_t Value(size_t Offset, size_t Size) const;
  uint32_t U32(size_t Offset) const { return (uint32_t)Value(Offset, 4); }
};

// Reads a packet body from the stub. FALSE, with a message, when it is not
// one: shorter than its headers, not IPv4/UDP, or a Length field that
// disagrees with the bytes that came (a reply cut short by a fault inside
// the stub is such a packet). With EndedEarly, a packet whose Length says
// more than came is read too, Missing saying how much more.
bool ParseReply(const uint8_t *Body, size_t Size, Reply *Out, std::string *Error,
                bool EndedEarly = false);

// Whether a reply is routed as the stub routes replies: from 0.0.0.0, port
// 41139, to Host's address (and, when Port is not 0, to that port), with a
// UDP length of the request header's Length plus 8.
bool CheckRouting(const Reply &R, const Endpoint &Host, uint16_t Port, std::string *Error);

// The acknowledgement of an exception notice: a packet from Host with the
// notice's code and bit 7 set, and its sequence.
std::vector<uint8_t> NoticeAcknowledgement(const Endpoint &Host, uint8_t Sequence);

} // namespace debuglink
