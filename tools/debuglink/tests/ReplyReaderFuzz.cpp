// libFuzzer target: the debuglink client's reading of its line, on any
// bytes a stub (or anything else on the port) may send: the decoder, the
// reply reader (a read's reply ended early too) and routing check, and a
// session waiting for replies to a few commands while the bytes come
// (text in lines and pieces of lines, the stub's recovery line, terminal
// queries, notices, malformed and misrouted packets, lengths and indices of
// any size), and ending with what is left.
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "tools/debuglink/Client.h"
#include "tools/debuglink/tests/FakeStub.h"

namespace {

void Check(bool Condition) {
  if (!Condition)
    abort();
}

// As a command takes them; with EndedEarly as a read takes them, where a
// reply the stub ended early holds what came and its Length says how much
// more it meant to send.
void ReadPackets(const uint8_t *Data, size_t Size, bool EndedEarly) {
  debuglink::Decoder D;
  for (size_t I = 0; I < Size; ++I) {
    if (D.Put(Data[I]) != debuglink::Decoder::Packet)
      continue;
    const std::vector<uint8_t> &Body = D.Body();
    debuglink::Reply R;
    std::string Error;
    if (!debuglink::ParseReply(Body.data(), Body.size(), &R, &Error, EndedEarly)) {
      Check(!Error.empty());
      continue;
    }
    // What was read is what the packet says it holds.
    Check(R.Length == debuglink::kRequestHeaderSize + R.Payload.size() + R.Missing);
    Check(EndedEarly || R.Missing == 0);
    Check(Body.size() == debuglink::kHeadersSize + R.Payload.size());
    for (size_t Offset : {(size_t)0, R.Payload.size(), R.Payload.size() + 7, SIZE_MAX - 3})
      (void)R.Value(Offset, 8);
    (void)debuglink::CheckRouting(R, debuglink::Endpoint{}, 0x1234, &Error);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  ReadPackets(Data, Size, false);
  ReadPackets(Data, Size, true);

  // A session whose every request is met by these bytes (not the
  // acknowledgements of notices among them: those the stub only reads).
  debuglink::FakeStub Stub;
  const std::string Bytes((const char *)Data, Size);
  Stub.Responder = [&](const std::vector<uint8_t> &Request) {
    return (Request[debuglink::kLinkHeaderSize] & DEBUG_REQUEST_REPLY) != 0 ? std::string() : Bytes;
  };
  std::ostringstream Out;
  debuglink::Options O;
  O.EchoText = false;
  debuglink::Session S(Stub, Out, O);
  std::string Error;
  for (std::vector<std::string> Command :
       std::vector<std::vector<std::string>>{{"connect"},
                                             {"regs"},
                                             {"bootlog", "4096"},
                                             {"smckeyread", "STDK"},
                                             {"versionstring"},
                                             {"read", "0x1000", "2000"},
                                             {"write", "0x1000", "5a"}}) {
    if (!S.Run(Command, &Error))
      Check(!Error.empty());
  }
  S.Finish(&Error);
  return 0;
}
