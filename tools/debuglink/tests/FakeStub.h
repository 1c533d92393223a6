// A stand-in for the debug stub on the client's line, for the client's
// tests: it reads the request frames the client sends and puts on the line
// what a test's responder says, at once (no real time passes: an empty
// line is a wait that ended). Bytes a test puts in Later come in reads of
// their own, as a TCP line may split what the stub sends.
//
//   FakeStub Stub;
//   Stub.Responder = [](const std::vector<uint8_t> &Request) {
//     return Frame(StubReply(Request, {0, 0, 0, 0}, Request[34] << 8 | Request[35]));
//   };
//   debuglink::Session S(Stub, Out, Options);
#pragma once
#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "tools/debuglink/Client.h"

namespace debuglink {

// A reply as the stub builds one from a request: bit 7 on the code, the
// Length of the payload given, from 0.0.0.0:41139 to the requester's
// address and Port, the UDP length to match.
inline std::vector<uint8_t> StubReply(const std::vector<uint8_t> &Request,
                                      const std::vector<uint8_t> &Payload, uint16_t Port) {
  std::vector<uint8_t> R(Request.begin(), Request.begin() + 50);
  R[42] |= 0x80;
  uint16_t Length = (uint16_t)(8 + Payload.size());
  R[44] = (uint8_t)Length, R[45] = (uint8_t)(Length >> 8);
  memcpy(&R[30], &Request[26], 4);
  memset(&R[26], 0, 4);
  R[34] = 0xA0, R[35] = 0xB3;
  R[36] = (uint8_t)(Port >> 8), R[37] = (uint8_t)Port;
  R[38] = (uint8_t)((Length + 8) >> 8), R[39] = (uint8_t)(Length + 8);
  R.insert(R.end(), Payload.begin(), Payload.end());
  return R;
}

class FakeStub : public Line {
public:
  // What goes on the line for each request frame sent (empty: nothing).
  std::function<std::string(const std::vector<uint8_t> &Request)> Responder;
  std::vector<std::vector<uint8_t>> Requests; // every frame sent, unescaped
  std::string Raw;                            // every byte sent
  std::string Pending;                        // bytes still to come
  // Pieces that come after Pending, one read of the line each.
  std::deque<std::string> Later;

  bool Send(const std::string &Bytes, std::string *) override {
    Raw += Bytes;
    for (char C : Bytes) {
      if (Decoder_.Put((uint8_t)C) != Decoder::Packet)
        continue;
      Requests.push_back(Decoder_.Body());
      if (Responder)
        Pending += Responder(Requests.back());
    }
    return true;
  }
  int Receive(uint8_t *Buffer, size_t Size, int, std::string *) override {
    if (Pending.empty() && !Later.empty()) {
      Pending = Later.front();
      Later.pop_front();
    }
    size_t N = std::min(Size, Pending.size());
    memcpy(Buffer, Pending.data(), N);
    Pending.erase(0, N);
    return (int)N;
  }

private:
  Decoder Decoder_;
};

} // namespace debuglink
