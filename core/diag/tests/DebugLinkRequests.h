// DebugLink requests as a test's host sends them: payloads built value by
// value, framed for the line.
//
//   std::string Bytes = diagtest::Request(DEBUG_REQUEST_READ_MEMORY,
//                                         diagtest::Payload().U64(Address).U32(16));
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "DebugLink.h"
#include "emu/devices/DebugLinkPeer.h"

namespace diagtest {

// A payload, little-endian values appended in order.
struct Payload {
  std::vector<uint8_t> Bytes;
  Payload &U8(uint8_t V) {
    Bytes.push_back(V);
    return *this;
  }
  Payload &U16(uint16_t V) { return Put(V, 2); }
  Payload &U32(uint32_t V) { return Put(V, 4); }
  Payload &U64(uint64_t V) { return Put(V, 8); }
  Payload &Text(const std::string &T) {
    Bytes.insert(Bytes.end(), T.begin(), T.end());
    return *this;
  }
  Payload &Then(const Payload &P) {
    Bytes.insert(Bytes.end(), P.Bytes.begin(), P.Bytes.end());
    return *this;
  }
  Payload &Zeros(size_t N) {
    Bytes.insert(Bytes.end(), N, 0);
    return *this;
  }
  Payload &Put(uint64_t V, int N) {
    for (int I = 0; I < N; ++I)
      Bytes.push_back((uint8_t)(V >> (8 * I)));
    return *this;
  }
};

// A request on the wire. Length: the request header's Length field (-1:
// the header and the payload, as a host would send it).
inline std::string Request(uint8_t Code, const Payload &P = {}, int Length = -1,
                           uint8_t Sequence = 1) {
  std::vector<uint8_t> Body = emu::DebugLinkPeer::Request(Code, Sequence, P.Bytes);
  if (Length >= 0) {
    Body[emu::kDebugLinkHeaderSize + 2] = (uint8_t)Length;
    Body[emu::kDebugLinkHeaderSize + 3] = (uint8_t)(Length >> 8);
  }
  return emu::DebugLinkPeer::Frame(Body);
}

// A text command: the word and its arguments in 90 bytes.
inline std::string TextCommand(const Payload &P) {
  Payload Command = P;
  Command.Bytes.resize(DEBUG_TEXT_COMMAND_SIZE, 0);
  return Request(DEBUG_REQUEST_TEXT_COMMAND, Command);
}

// Bytes of a packet from its payload's Offset on.
inline uint64_t PayloadValue(const emu::DebugLinkPacket &P, size_t Offset, size_t Size) {
  uint64_t V = 0;
  for (size_t I = 0; I < Size && emu::kDebugPacketHeadersSize + Offset + I < P.Bytes.size(); ++I)
    V |= (uint64_t)P.Bytes[emu::kDebugPacketHeadersSize + Offset + I] << (8 * I);
  return V;
}

// A flavour-4 register write carrying the values a flavour-4 read answered
// (21 of them, RAX first, RIP the 17th), each passed through
// Change(Index, Value).
template <class ChangeFn>
Payload X64RegisterWrite(const emu::DebugLinkPacket &Read, ChangeFn Change) {
  Payload Write = Payload().U32(0).U32(DEBUG_FLAVOUR_X64_REGISTERS);
  for (int I = 0; I < 21; ++I)
    Write.U64(Change(I, PayloadValue(Read, 4 + 8 * I, 8)));
  return Write;
}

} // namespace diagtest
