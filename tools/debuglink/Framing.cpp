// DebugLink framing on the host side: request frames, the line's escapes,
// the decoder and the reply reader.
#include "tools/debuglink/Framing.h"

#include <cstring>

namespace debuglink {

namespace {

// Fixed IPv4 fields of every request: the time to live and, in the first byte of the
// flags-and-fragment field, the don't-fragment bit (0x40 in that byte is bit 14 of the 16-bit
// field).
constexpr uint8_t kTimeToLive = 64;
constexpr uint8_t kDontFragment = 0x40;

// These are the bytes the decoder would take as framing or escapes. Escape sends each of them as
// the escape byte followed by the byte's complement.
bool NeedsEscape(uint8_t B) {
  return B == DEBUGLINK_START || B == DEBUGLINK_END || B == DEBUGLINK_ESCAPE ||
         B == DEBUGLINK_LINE_FEED;
}

// Network-order 16-bit fields of the IPv4 and UDP headers. The request header, by contrast, is
// copied as its struct lies in memory.
void PutBig16(uint8_t *At, uint16_t V) {
  At[0] = (uint8_t)(V >> 8);
  At[1] = (uint8_t)V;
}

uint16_t Big16(const uint8_t *At) {
  return (uint16_t)(At[0] << 8 | At[1]);
}

// Largest body the decoder keeps: both headers and the largest payload.
constexpr size_t kMaxBody = kHeadersSize + kMaxPayload;

} // namespace

// Sums big-endian 16-bit words, with an odd last byte taken as the high half of a word. It then
// folds carries back in until 16 bits remain and complements the result. Example: a sum of 0x1A002
// folds to 0xA002 + 0x1 = 0xA003, which gives 0x5FFC. The header must be summed while its checksum
// field is still zero.
uint16_t Ipv4Checksum(const uint8_t *Header, size_t Size) {
  uint32_t Sum = 0;
  for (size_t I = 0; I + 1 < Size; I += 2)
    Sum += (uint32_t)(Header[I] << 8 | Header[I + 1]);
  if (Size % 2 != 0)
    Sum += (uint32_t)Header[Size - 1] << 8;
  while (Sum >> 16)
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return (uint16_t)~Sum;
}

std::vector<uint8_t> RequestBody(const Endpoint &Host, uint8_t Code, uint8_t Sequence,
                                 const std::vector<uint8_t> &Payload, uint32_t Key) {
  std::vector<uint8_t> Body(kHeadersSize, 0);
  // The link header is built in a zero-initialised struct, so HeaderChecksum is still 0 when the
  // checksum is summed below.
  DEBUGLINK_HEADER Link = {};
  memcpy(Link.DestinationMac, kStubMac.data(), 6);
  memcpy(Link.SourceMac, Host.Mac.data(), 6);
  Link.EtherType[0] = DEBUGLINK_ETHERTYPE_IPV4_0;
  Link.EtherType[1] = DEBUGLINK_ETHERTYPE_IPV4_1;
  Link.VersionAndLength = DEBUGLINK_IPV4_VERSION_IHL;
  // The UDP length counts the UDP header, the request header and the payload. The IPv4 total
  // length adds the 20-byte IPv4 header to that.
  size_t UdpLength = kUdpHeaderSize + kRequestHeaderSize + Payload.size();
  PutBig16(Link.TotalLength, (uint16_t)(kIpv4HeaderSize + UdpLength));
  // The request's sequence number is also written as the IPv4 identification.
  PutBig16(Link.Identification, Sequence);
  Link.FlagsAndFragment[0] = kDontFragment;
  Link.TimeToLive = kTimeToLive;
  Link.Protocol = DEBUGLINK_IPV4_PROTOCOL_UDP;
  memcpy(Link.SourceAddress, Host.Address.data(), 4);
  memcpy(Link.DestinationAddress, kStubAddress.data(), 4);
  PutBig16(Link.SourcePort, Host.Port);
  PutBig16(Link.DestinationPort, DEBUGLINK_STUB_PORT);
  PutBig16(Link.UdpLength, (uint16_t)UdpLength);
  // UDP over IPv4 may go without a checksum (0).
  uint16_t Checksum = Ipv4Checksum((const uint8_t *)&Link + kIpv4Offset, kIpv4HeaderSize);
  // Summed just above, over the IPv4 header alone, starting kIpv4Offset bytes into the struct,
  // while this field was still zero.
  PutBig16(Link.HeaderChecksum, Checksum);
  memcpy(Body.data(), &Link, sizeof Link);

  DEBUG_REQUEST_HEADER Request = {};
  Request.Code = Code;
  Request.Sequence = Sequence;
  // Length counts the request header itself plus the payload. ParseReply holds replies to the same
  // rule.
  Request.Length = (uint16_t)(kRequestHeaderSize + Payload.size());
  Request.Key = Key;
  // The request header goes right after the link header, at kLinkHeaderSize. The payload is
  // appended after both headers.
  memcpy(Body.data() + kLinkHeaderSize, &Request, sizeof Request);
  Body.insert(Body.end(), Payload.begin(), Payload.end());
  return Body;
}

std::string Escape(const std::vector<uint8_t> &Bytes) {
  std::string Out;
  Out.reserve(Bytes.size() + 8);
  for (uint8_t B : Bytes) {
    if (NeedsEscape(B)) {
      Out.push_back((char)DEBUGLINK_ESCAPE);
      // The decoder complements the byte back, since ~~B == B. For example, ~0x0A is 0xF5.
      Out.push_back((char)(uint8_t)~B);
    } else {
      Out.push_back((char)B);
    }
  }
  return Out;
}

// Inside the body no start or end byte appears unescaped, so the decoder finds the frame's edges
// exactly.
std::string Frame(const std::vector<uint8_t> &Body) {
  return std::string(1, (char)DEBUGLINK_START) + Escape(Body) + std::string(1, (char)DEBUGLINK_END);
}

Decoder::Event Decoder::Put(uint8_t Byte) {
  // Outside a packet, every byte other than the start byte is reported as Text, one per call. It
  // stays readable through TextByte until the next call.
  if (!InPacket_) {
    if (Byte == DEBUGLINK_START) {
      InPacket_ = true;
      Escaped_ = false;
      Current_.clear();
      return None;
    }
    TextByte_ = Byte;
    return Text;
  }
  // Start and end bytes are tested before the escape state, so they still frame the packet even
  // right after an escape byte.
  if (Byte == DEBUGLINK_START) {
    // A packet cut short: the newer one begins.
    Escaped_ = false;
    Current_.clear();
    // InPacket_ stays true, so the bytes that follow fill the new packet.
    return Dropped;
  }
  if (Byte == DEBUGLINK_END) {
    InPacket_ = false;
    // The swap hands the finished body to Body_, which stays readable until the next Packet event.
    // The previous Body_ lands in Current_ and is cleared.
    Body_.swap(Current_);
    Current_.clear();
    return Packet;
  }
  if (Escaped_) {
    // The byte after an escape is complemented back and stored, whatever its value.
    Byte = (uint8_t)~Byte;
    Escaped_ = false;
  } else if (Byte == DEBUGLINK_ESCAPE) {
    Escaped_ = true;
    return None;
  }
  // This is checked before storing, so at most kMaxBody bytes are kept. With InPacket_ now false,
  // the rest of an oversized packet comes out as Text events until the next start byte.
  if (Current_.size() >= kMaxBody) {
    // No packet is this long: what came is not one.
    InPacket_ = false;
    Current_.clear();
    return Dropped;
  }
  Current_.push_back(Byte);
  return None;
}

uint64_t Reply::Value(size_t Offset, size_t Size) const {
  uint64_t V = 0;
  for (size_t I = 0; I < Size && I < 8; ++I) {
    // Bounds first: an offset from a caller never reaches past the payload.
    if (Offset > Payload.size() || I >= Payload.size() - Offset)
      break;
    V |= (uint64_t)Payload[Offset + I] << (8 * I);
  }
  return V;
}

bool ParseReply(const uint8_t *Body, size_t Size, Reply *Out, std::string *Error, bool EndedEarly) {
  if (Size < kHeadersSize) {
    *Error = "packet of " + std::to_string(Size) + " bytes, shorter than its headers";
    return false;
  }
  DEBUGLINK_HEADER Link;
  DEBUG_REQUEST_HEADER Request;
  // The headers are copied out rather than cast in place, so Body needs no particular alignment.
  memcpy(&Link, Body, sizeof Link);
  memcpy(&Request, Body + kLinkHeaderSize, sizeof Request);
  if (Link.EtherType[0] != DEBUGLINK_ETHERTYPE_IPV4_0 ||
      Link.EtherType[1] != DEBUGLINK_ETHERTYPE_IPV4_1 ||
      Link.VersionAndLength != DEBUGLINK_IPV4_VERSION_IHL ||
      Link.Protocol != DEBUGLINK_IPV4_PROTOCOL_UDP) {
    *Error = "packet is not IPv4/UDP";
    return false;
  }
  // The Length field covers the request header and the payload: it must
  // say exactly what came. A reply a fault cut short says more, and is
  // read only where the caller takes one.
  size_t Came = Size - kLinkHeaderSize;
  // Came counts the request header plus the payload; the size check above makes it at least
  // kRequestHeaderSize. A Length below the header size or below Came is rejected. A Length above
  // Came is rejected unless EndedEarly is set. Example: Length 20 with 12 bytes come gives Missing
  // 8 with EndedEarly, and an error without it.
  if (Request.Length < kRequestHeaderSize || Request.Length < Came ||
      (Request.Length > Came && !EndedEarly)) {
    *Error = "reply length " + std::to_string(Request.Length) + " but " + std::to_string(Came) +
             " bytes came";
    return false;
  }
  Reply R;
  memcpy(R.Source.data(), Link.SourceAddress, 4);
  memcpy(R.Destination.data(), Link.DestinationAddress, 4);
  R.SourcePort = Big16(Link.SourcePort);
  R.DestinationPort = Big16(Link.DestinationPort);
  R.UdpLength = Big16(Link.UdpLength);
  R.Code = Request.Code;
  R.Sequence = Request.Sequence;
  R.Length = Request.Length;
  R.Key = Request.Key;
  // The payload is whatever came after both headers, which may be shorter than Length implies.
  R.Payload.assign(Body + kHeadersSize, Body + Size);
  R.Missing = Request.Length - Came;
  *Out = std::move(R);
  return true;
}

bool CheckRouting(const Reply &R, const Endpoint &Host, uint16_t Port, std::string *Error) {
  auto Dotted = [](const std::array<uint8_t, 4> &A) {
    return std::to_string(A[0]) + "." + std::to_string(A[1]) + "." + std::to_string(A[2]) + "." +
           std::to_string(A[3]);
  };
  // A reply must come from the all-zero address on the stub's port.
  if (R.Source != std::array<uint8_t, 4>{} || R.SourcePort != DEBUGLINK_STUB_PORT) {
    *Error = "reply from " + Dotted(R.Source) + ":" + std::to_string(R.SourcePort) +
             ", not from 0.0.0.0:" + std::to_string(DEBUGLINK_STUB_PORT);
    return false;
  }
  // A Port of 0 skips the port check and compares only the address.
  if (R.Destination != Host.Address || (Port != 0 && R.DestinationPort != Port)) {
    *Error = "reply to " + Dotted(R.Destination) + ":" + std::to_string(R.DestinationPort) +
             ", not to " + Dotted(Host.Address) + ":" + std::to_string(Port);
    return false;
  }
  // For a reply read with Missing bytes, this compares against the Length the stub announced, not
  // against what came.
  if (R.UdpLength != R.Length + kUdpHeaderSize) {
    *Error = "UDP length " + std::to_string(R.UdpLength) + " for a reply of " +
             std::to_string(R.Length) + " bytes";
    return false;
  }
  return true;
}

std::vector<uint8_t> NoticeAcknowledgement(const Endpoint &Host, uint8_t Sequence) {
  // The acknowledgement carries the notice's code with the reply bit added, no payload, and the
  // default Key of zero.
  return RequestBody(Host, DEBUG_REQUEST_EXCEPTION_NOTICE | DEBUG_REQUEST_REPLY, Sequence, {});
}

} // namespace debuglink
