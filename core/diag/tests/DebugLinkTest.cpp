// The DebugLink transport on COM1 against a scripted host in virtual time:
// the escaping of every byte value, the packet headers (restart at the
// fifth byte only, time-outs), and the headers of replies and notices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/diag/DebugLinkTransport.h"
#include "core/diag/tests/DiagTestSupport.h"

namespace {

using namespace diagtest;
using emu::DebugLinkPeer;

class TransportTest : public ::testing::Test {
protected:
  void SetUp() override {
    Board.PowerOn();
    Host = Board.PlugHost(/*Resume=*/false);
    ASSERT_EQ(Board.Start().Kind, kReturned);
    Host->ClearSent();
  }
  static std::string Bytes(const std::vector<uint8_t> &V) {
    return std::string(V.begin(), V.end());
  }
  emu::Machine &M() { return emu::Machine::Current(); }
  DiagBoard Board;
  DebugLinkPeer *Host = nullptr;
};

TEST_F(TransportTest, EveryByteValueRoundTripsTheEscaping) {
  std::string Expected;
  for (unsigned B = 0; B < 256; ++B) {
    DbgPutByte((UINT8)B);
    bool Escaped = B == 0xFA || B == 0xFB || B == 0xFE || B == 0x0A;
    if (Escaped)
      Expected += "\xFE" + std::string(1, (char)(uint8_t)~B);
    else
      Expected += (char)B;
  }
  ASSERT_EQ(Host->Sent(), Expected);
  EXPECT_EQ(Expected.size(), 256u + 4);

  Host->Deliver(Host->Sent());
  for (unsigned B = 0; B < 256; ++B) {
    UINT8 Got = 0;
    ASSERT_TRUE(DbgGetByte(&Got)) << B;
    EXPECT_EQ(Got, B);
  }

  // Multi-byte values go out little-endian, each byte escaped.
  Host->ClearSent();
  DbgPutByte(0x0A);
  DbgPutByte(0x41);
  DbgPutByte(0xFA);
  DbgPutU32(0x0AFB4112);
  DbgPutU64(0x0102030405060708ULL);
  EXPECT_EQ(Host->Sent(), std::string("\xFE\xF5\x41\xFE\x05"
                                      "\x12\x41\xFE\x04\xFE\xF5"
                                      "\x08\x07\x06\x05\x04\x03\x02\x01",
                                      19));
  Host->Deliver(Host->Sent().substr(5));
  UINT32 U32 = 0;
  UINT64 U64 = 0;
  UINT16 U16 = 0;
  ASSERT_TRUE(DbgGetU32(&U32));
  ASSERT_TRUE(DbgGetU64(&U64));
  EXPECT_EQ(U32, 0x0AFB4112u);
  EXPECT_EQ(U64, 0x0102030405060708ULL);
  Host->Deliver(std::string("\x34\xFE\xED", 3));
  ASSERT_TRUE(DbgGetU16(&U16));
  EXPECT_EQ(U16, 0x1234);
}

TEST_F(TransportTest, ARawStartByteRestartsTheHeaderOnlyAtItsFifthByte) {
  std::vector<uint8_t> First = DebugLinkPeer::Request(3, 1), Second = DebugLinkPeer::Request(2, 9);
  for (size_t I = 0; I < First.size(); ++I)
    First[I] = First[I] == 0xFA ? 0 : First[I];
  for (size_t Position : {3u, 4u, 5u, 41u}) {
    SCOPED_TRACE(Position);
    // The first packet, cut at Position by a raw start byte, and then (for
    // the restart) the second packet's whole headers.
    std::string Wire = DebugLinkPeer::Escape({First.begin(), First.begin() + Position});
    Wire += '\xFA';
    if (Position == 4)
      Wire += DebugLinkPeer::Escape(Second);
    else
      Wire += DebugLinkPeer::Escape({First.begin() + Position + 1, First.end()});
    Host->Deliver(Wire);
    DEBUGLINK_PACKET Packet = {};
    ASSERT_TRUE(DbgReceivePacket(&Packet));
    std::vector<uint8_t> Got((uint8_t *)&Packet, (uint8_t *)&Packet + sizeof Packet);
    std::vector<uint8_t> Want = Position == 4 ? Second : First;
    if (Position != 4)
      Want[Position] = 0xFA; // elsewhere the byte is data
    EXPECT_EQ(Got, Want);
    // An escaped byte in the fifth place is data too.
    std::vector<uint8_t> Escaped = First;
    Escaped[4] = 0xFA;
    Host->Deliver(DebugLinkPeer::Escape(Escaped));
    ASSERT_TRUE(DbgReceivePacket(&Packet));
    EXPECT_EQ(std::vector<uint8_t>((uint8_t *)&Packet, (uint8_t *)&Packet + sizeof Packet),
              Escaped);
  }
}

TEST_F(TransportTest, AByteLateByASecondEndsTheHeader) {
  std::vector<uint8_t> Body = DebugLinkPeer::Request(7, 3);
  std::string Wire = DebugLinkPeer::Escape(Body);
  struct Case {
    uint64_t GapPs;
    bool Arrives;
  } const Cases[] = {
      {900 * emu::kPsPerMs, true},
      {1100 * emu::kPsPerMs, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.GapPs);
    Host->Deliver(Wire.substr(0, 20));
    Host->Deliver(Wire.substr(20), C.GapPs);
    DEBUGLINK_PACKET Packet = {};
    uint64_t Start = M().Time().NowPs();
    EXPECT_EQ(DbgReceivePacket(&Packet), C.Arrives);
    uint64_t Elapsed = M().Time().NowPs() - Start;
    if (C.Arrives) {
      EXPECT_EQ(Packet.Request.Code, 7);
    } else {
      // One second of polls after the twentieth byte, then no more.
      EXPECT_GE(Elapsed, emu::kPsPerSecond);
      EXPECT_LT(Elapsed, emu::kPsPerSecond + 10 * emu::kPsPerMs);
      // The rest arrives later and is not part of any packet read here.
      M().Tick(C.GapPs);
      UINT8 Drain;
      while (SerialGetByte(&Drain, 100, 10)) {
      }
    }
  }
}

TEST_F(TransportTest, RepliesGoToTheRequesterAndNoticesToTheHost) {
  DIAG_RECORD *R = gDiagRecord;
  R->ReplyPort = 0xD204;     // the host sent 0xD2 0x04
  R->ExceptionPort = 0xC0DE; // the host sent 0xC0 0xDE
  const uint8_t HostAddress[4] = {192, 168, 1, 5};
  memcpy(&R->HostAddress, HostAddress, 4);

  std::vector<uint8_t> Request = DebugLinkPeer::Request(3, 7, {}, 0x11223344);
  Request[15] = 0x10;                     // type of service
  Request[18] = 0xAB, Request[19] = 0xCD; // identification
  Request[24] = 0x5A, Request[25] = 0xA5; // IP header checksum
  Request[30] = 10, Request[33] = 99;     // the request's destination (the stub)
  Request[38] = 0x77, Request[40] = 0x66; // UDP length and checksum as sent

  struct Case {
    uint8_t Code;
    std::vector<uint8_t> Destination, Port;
  } const Cases[] = {
      {3 | DEBUG_REQUEST_REPLY, {10, 0, 0, 2}, {0xD2, 0x04}},
      {DEBUG_REQUEST_EXCEPTION_NOTICE, {192, 168, 1, 5}, {0xC0, 0xDE}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(+C.Code);
    DEBUGLINK_PACKET *P = &R->DebugLinkPacket;
    memcpy(P, Request.data(), sizeof *P);
    P->Request.Code = C.Code;
    P->Request.Length = sizeof(DEBUG_REQUEST_HEADER) + 4;
    DbgSendReplyHeader(P);
    EXPECT_EQ(+R->ReplyOpen, 1);
    DbgPutU32(0xFEEDFACE);
    DbgEndReply();
    EXPECT_EQ(+R->ReplyOpen, 0);

    ASSERT_FALSE(Host->Packets().empty());
    std::vector<uint8_t> Sent = Host->Packets().back().Bytes;
    ASSERT_EQ(Sent.size(), 54u);
    std::vector<uint8_t> Want = Request;
    Want[12] = 0x08, Want[13] = 0x00, Want[14] = 0x45, Want[23] = 17;
    for (int I = 0; I < 4; ++I) {
      Want[26 + I] = 0;
      Want[30 + I] = C.Destination[I];
    }
    Want[34] = 0xA0, Want[35] = 0xB3;
    Want[36] = C.Port[0], Want[37] = C.Port[1];
    Want[38] = 0, Want[39] = 20; // request header and payload, and 8: big-endian
    Want[40] = 0, Want[41] = 0;
    Want[42] = C.Code;
    Want[44] = 12, Want[45] = 0;
    Want.insert(Want.end(), {0xCE, 0xFA, 0xED, 0xFE});
    EXPECT_EQ(Sent, Want);
  }
}

} // namespace
