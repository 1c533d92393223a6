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
#include "core/diag/tests/DebugLinkRequests.h"
#include "core/diag/tests/DiagTestSupport.h"

namespace diagtest {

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
