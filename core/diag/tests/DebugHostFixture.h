// Test support for the debug stub's requests: a started diagnostics board
// whose SMC turns the debug console on, a scripted DebugLink host on COM1,
// and exchanges of requests while the exception handler waits.
//
//   class MyTest : public diagtest::DebugHostTest {};
//   TEST_F(MyTest, HostInfo) {
//     ASSERT_EQ(Exchange(Request(DEBUG_REQUEST_HOST_INFO)).Kind, kReturned);
//     ASSERT_EQ(Replies.size(), 1u);
//     EXPECT_EQ(Replies[0].PayloadU32(1), DEBUG_HOST_PROCESSOR_X64);
//   }
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/diag/DebugLinkTransport.h"
#include "core/diag/tests/DiagTestSupport.h"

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

class DebugHostTest : public ::testing::Test {
protected:
  void SetUp() override {
    Board.Config.DevelopmentRom = DevelopmentRom;
    Board.Early.DevelopmentRom = DevelopmentRom ? 1 : 0;
    Board.PowerOn();
    Board.ConsoleOnThroughSmc();
    Host = Board.PlugHost(/*Resume=*/false);
    Host->AcknowledgeNotices(1);
    ASSERT_EQ(Board.Start().Kind, kReturned);
    // Each exchange is an exception of its own: no crash report, no panic
    // record for the SMC, so that they stay quick.
    gDiagRecord->DumpSuppress = 1;
    gDiagRecord->PanicHandoverFlags = 0;
    Context.Cs = 0x33;
    Context.Ss = 0x2B;
  }

  // One breakpoint exception with Context as its saved context. Bytes come
  // from the host once the handler waits, then a "g" (unless ThenResume is
  // false). Replies receives what the host got back, notices left out.
  emu::RunResult Exchange(const std::string &Bytes, bool ThenResume = true) {
    size_t Before = Host->Packets().size();
    Host->ClearSent();
    Host->ReplyWhen("Waiting for debugger...", Bytes + (ThenResume ? "g" : ""), emu::kPsPerMs);
    emu::Machine &M = emu::Machine::Current();
    M.SetTimeLimit(M.Time().NowPs() + LimitPs);
    gDebugStubState.CurrentContext = &Context;
    gDebugStubState.CurrentVector = Vector;
    emu::RunResult R =
        RunFirmware([] { HandleException(gDiagRecord, gDebugStubState.CurrentVector); });
    gDebugStubState.CurrentContext = nullptr;
    gDebugStubState.RecoveryOwner = nullptr;
    M.SetTimeLimit(0);
    Replies.clear();
    const std::vector<emu::DebugLinkPacket> &All = Host->Packets();
    for (size_t I = Before; I < All.size(); ++I)
      if (All[I].Code() != DEBUG_REQUEST_EXCEPTION_NOTICE)
        Replies.push_back(All[I]);
    // What the stub left on the line goes.
    UINT8 Drain;
    while (SerialGetByte(&Drain, 100, 20)) {
    }
    return R;
  }

  // The one reply of the last exchange, checked for its code and Length.
  const emu::DebugLinkPacket &OnlyReply(uint8_t Code, uint16_t Length) {
    EXPECT_EQ(Replies.size(), 1u);
    if (Replies.empty()) {
      static const emu::DebugLinkPacket None{};
      return None;
    }
    const emu::DebugLinkPacket &P = Replies.back();
    EXPECT_EQ(P.Code(), Code | DEBUG_REQUEST_REPLY);
    EXPECT_EQ(P.Length(), Length);
    EXPECT_EQ(P.Bytes.size(), emu::kDebugLinkHeaderSize + Length);
    return P;
  }

  DiagBoard Board;
  bool DevelopmentRom = true;
  emu::DebugLinkPeer *Host = nullptr;
  EFI_SYSTEM_CONTEXT_X64 Context = {};
  UINT64 Vector = 3;
  // Each exchange's limit in virtual time: room for a notice's three tries.
  uint64_t LimitPs = 5 * emu::kPsPerSecond;
  std::vector<emu::DebugLinkPacket> Replies;
};

} // namespace diagtest
