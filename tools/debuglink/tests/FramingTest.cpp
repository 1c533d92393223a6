// The host side of the DebugLink framing: request frames (IPv4 fields and
// checksum), escapes through the decoder, the reply reader and the routing
// check, and how the client splits its command line into commands.
#include <gtest/gtest.h>

#include <cstring>

#include "tools/debuglink/Client.h"
#include "tools/debuglink/Framing.h"
#include "tools/debuglink/tests/FakeStub.h"

namespace {

using namespace debuglink;

uint16_t Big16(const std::vector<uint8_t> &B, size_t At) {
  return (uint16_t)(B[At] << 8 | B[At + 1]);
}

TEST(Framing, ARequestIsAWholeIpv4UdpFrame) {
  Endpoint Host;
  Host.Address = {192, 168, 7, 9};
  Host.Port = 0xD204;
  std::vector<uint8_t> Payload = {1, 2, 3, 4, 5};
  std::vector<uint8_t> B = RequestBody(Host, DEBUG_REQUEST_READ_MEMORY, 0x42, Payload, 0x11223344);
  ASSERT_EQ(B.size(), 42u + 8 + 5);
  EXPECT_EQ(Big16(B, 12), 0x0800);      // IPv4
  EXPECT_EQ(B[14], 0x45);               // version 4, 20-byte header
  EXPECT_EQ(Big16(B, 16), 20 + 8 + 13); // total length
  EXPECT_EQ(B[23], 17);                 // UDP
  EXPECT_EQ(std::vector<uint8_t>(B.begin() + 26, B.begin() + 30),
            (std::vector<uint8_t>{192, 168, 7, 9}));
  EXPECT_EQ(Big16(B, 34), 0xD204);
  EXPECT_EQ(Big16(B, 36), DEBUGLINK_STUB_PORT);
  EXPECT_EQ(Big16(B, 38), 8 + 13); // UDP length
  // The header's checksum: the one's-complement sum over it is all ones.
  EXPECT_EQ(Ipv4Checksum(B.data() + 14, 20), 0);
  // The request header, little-endian, then the payload.
  EXPECT_EQ(B[42], DEBUG_REQUEST_READ_MEMORY);
  EXPECT_EQ(B[43], 0x42);
  EXPECT_EQ(B[44] | B[45] << 8, 13);
  EXPECT_EQ(B[46], 0x44);
  EXPECT_EQ(std::vector<uint8_t>(B.begin() + 50, B.end()), Payload);
}

TEST(Framing, EveryByteValueSurvivesTheLineAndTheFramingBytesNeverGoBare) {
  std::vector<uint8_t> Body(256);
  for (int I = 0; I < 256; ++I)
    Body[I] = (uint8_t)I;
  std::string Wire = Frame(Body);
  // Only the first and last bytes are framing bytes; no bare line feed.
  for (size_t I = 1; I + 1 < Wire.size(); ++I) {
    uint8_t B = (uint8_t)Wire[I];
    EXPECT_TRUE(B != 0xFA && B != 0xFB && B != 0x0A) << I;
  }
  EXPECT_EQ(Escape({0x0A, 0x41, 0xFA}), "\xFE\xF5\x41\xFE\x05");
  Decoder D;
  std::string Text;
  std::vector<std::vector<uint8_t>> Packets;
  for (char C :
       "boot log\n" + Wire + "more" + Frame({1, 2}) + std::string("\xFA\x01\x02") + Frame({9})) {
    switch (D.Put((uint8_t)C)) {
    case Decoder::Text:
      Text += (char)D.TextByte();
      break;
    case Decoder::Packet:
      Packets.push_back(D.Body());
      break;
    default:
      break;
    }
  }
  EXPECT_EQ(Text, "boot log\nmore");
  // A packet cut short by the next start byte is dropped.
  ASSERT_EQ(Packets.size(), 3u);
  EXPECT_EQ(Packets[0], Body);
  EXPECT_EQ(Packets[1], (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(Packets[2], (std::vector<uint8_t>{9}));
}

TEST(Framing, RepliesAreReadOnlyWhenWholeAndRoutedAsTheStubRoutes) {
  Endpoint Host;
  std::vector<uint8_t> Request = RequestBody(Host, DEBUG_REQUEST_HOST_INFO, 7, {});
  std::vector<uint8_t> Good = StubReply(Request, {1, 0, 0, 0}, Host.Port);
  struct Case {
    const char *What;
    std::vector<uint8_t> Body;
    bool Reads, Routed;
    size_t Missing = 0; // read so where a reply ended early is taken
  };
  std::vector<Case> Cases = {{"a good reply", Good, true, true}};
  auto Changed = [&](const char *What, size_t At, uint8_t Value, bool Reads) {
    std::vector<uint8_t> B = Good;
    B[At] = Value;
    Cases.push_back({What, B, Reads, false});
  };
  Cases.push_back({"shorter than its headers", {Good.begin(), Good.begin() + 49}, false, false});
  Cases.push_back(
      {"cut short (fewer bytes than its length)", {Good.begin(), Good.end() - 1}, false, false, 1});
  std::vector<uint8_t> Longer = Good;
  Longer.push_back(0);
  Cases.push_back({"more bytes than its length", Longer, false, false});
  Changed("not IPv4", 12, 0x86, false);
  Changed("not UDP", 23, 6, false);
  Changed("a length below its header", 44, 7, false);
  Changed("from another address", 26, 10, true);
  Changed("from another port", 35, 0xB4, true);
  Changed("to another address", 30, 99, true);
  Changed("to another port", 37, 0x35, true);
  Changed("a wrong UDP length", 39, 21, true);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Reply R;
    std::string Error;
    ASSERT_EQ(ParseReply(C.Body.data(), C.Body.size(), &R, &Error), C.Reads) << Error;
    // Where a reply ended early is taken, that alone is read besides.
    Reply Early;
    ASSERT_EQ(ParseReply(C.Body.data(), C.Body.size(), &Early, &Error, true),
              C.Reads || C.Missing != 0)
        << Error;
    if (C.Missing != 0) {
      EXPECT_EQ(Early.Missing, C.Missing);
      EXPECT_EQ(Early.Payload, std::vector<uint8_t>({1, 0, 0}));
    }
    if (!C.Reads)
      continue;
    EXPECT_EQ(Early.Missing, 0u);
    EXPECT_EQ(CheckRouting(R, Host, Host.Port, &Error), C.Routed) << Error;
    EXPECT_EQ(R.Code, DEBUG_REQUEST_HOST_INFO | DEBUG_REQUEST_REPLY);
    EXPECT_EQ(R.Sequence, 7);
    EXPECT_EQ(R.U32(0), 1u);
    EXPECT_EQ(R.U32(2), 0u); // past the payload: 0
  }
}

TEST(CommandLine, WordsBecomeCommands) {
  const struct {
    std::vector<std::string> Words;
    std::vector<std::vector<std::string>> Commands; // empty: refused
  } Cases[] = {
      {{"connect", "regs", "bootlog", "resume"}, {{"connect"}, {"regs"}, {"bootlog"}, {"resume"}}},
      {{"read", "0x1000", "16", "regs", "11"}, {{"read", "0x1000", "16"}, {"regs", "11"}}},
      // A command's arguments end at the next command's name.
      {{"bootlog", "regs"}, {{"bootlog"}, {"regs"}}},
      {{"mem", "1", "2", "3"}, {}},
      {{"frobnicate"}, {}},
  };
  for (const auto &C : Cases) {
    std::vector<std::vector<std::string>> Out;
    std::string Error;
    EXPECT_EQ(SplitCommands(C.Words, &Out, &Error), !C.Commands.empty()) << Error;
    if (!C.Commands.empty())
      EXPECT_EQ(Out, C.Commands);
  }
}

} // namespace
