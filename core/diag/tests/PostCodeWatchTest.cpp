// The port-0x80 watch end to end: firmware code writes POST codes with
// real port instructions, the I/O breakpoint of slot 3 fires after each
// one, and the handler follows LastPostCode and prints the trace line.
#include <gtest/gtest.h>

#include <string>

#include "core/diag/tests/DiagTestSupport.h"

extern "C" {
void PostOutImmediateByte(uint32_t Value);
void PostOutImmediateDword(uint32_t Value);
void PostOutDxWord(uint32_t Value);
void PostOutDxDword(uint32_t Value);
uint32_t PostInDxByte();
uint32_t PostInImmediateByte();
void RaiseBreakpoint();
void RaiseInvalidOpcode();
}

namespace {

using namespace diagtest;

TEST(PostCodeWatch, FollowsAndTracesEveryWriteAndIgnoresReads) {
  DiagBoard Board;
  ASSERT_EQ(Board.Start().Kind, kReturned);
  emu::PostCodeLatch &Latch = *Board.Devices->PostCodes;
  size_t Seen = BootLogText().size();
  auto NewLog = [&Seen] {
    std::string All = BootLogText();
    std::string Added = All.substr(Seen);
    Seen = All.size();
    return Added;
  };

  IoWrite8(0x80, 0x12); // lib/hal executes the real out for a watched port
  EXPECT_EQ(+gDiagRecord->LastPostCode, 0x12u);
  EXPECT_EQ(NewLog(), "!0x00000012\n");
  PostOutImmediateDword(0xDEADBEEF);
  EXPECT_EQ(+gDiagRecord->LastPostCode, 0xDEADBEEFu);
  EXPECT_EQ(NewLog(), "!0xdeadbeef\n");
  PostOutImmediateByte(0x34);
  EXPECT_EQ(+gDiagRecord->LastPostCode, 0xDEADBE34u); // the low byte only
  EXPECT_EQ(NewLog(), "!0xdeadbe34\n");
  PostOutDxWord(0x1234); // the 0x66 form: the low half only
  EXPECT_EQ(+gDiagRecord->LastPostCode, 0xDEAD1234u);
  EXPECT_EQ(NewLog(), "!0xdead1234\n");
  PostOutDxDword(0xA5);
  EXPECT_EQ(+gDiagRecord->LastPostCode, 0xA5u);
  EXPECT_EQ(NewLog(), "!0x000000a5\n");

  PostInDxByte();
  PostInImmediateByte();
  IoRead8(0x80);
  EXPECT_EQ(+gDiagRecord->LastPostCode, 0xA5u);
  EXPECT_EQ(NewLog(), "");

  // Every write reached the latch once, with its width.
  ASSERT_EQ(Latch.History().size(), 5u);
  EXPECT_EQ(Latch.History()[0].Value, 0x12u);
  EXPECT_EQ(Latch.History()[3].Value, 0x1234u);
  EXPECT_EQ(Latch.History()[3].Width, 2);
  // The watch stays armed after each hit, and DR6 is clear again.
  EXPECT_EQ(emu::Machine::Current().Cpu().Dr[7] & 0xC0, 0xC0u);
  EXPECT_EQ(emu::Machine::Current().Cpu().Dr[6] & 0xF, 0u);
}

TEST(PostCodeWatch, StopValueStopsInTheDebugger) {
  DiagBoard Board;
  Board.Early.StubFlags = DIAG_STUB_STOP_AT_POST_CODE;
  Board.Early.PostCodeStopValue = 0x10;
  Board.PowerOn();
  Board.ConsoleOnThroughSmc();
  emu::DebugLinkPeer *Host = Board.PlugHost();
  ASSERT_EQ(Board.Start().Kind, kReturned);
  emu::RunResult R = emu::Machine::Current().EnterRun(
      [] {
        IoWrite8(0x80, 0x0F);
        IoWrite8(0x80, 0x10);
        IoWrite8(0x80, 0x11);
      },
      emu::RunResult{kReturned, 0, ""});
  EXPECT_EQ(R.Kind, kReturned) << R.Message;
  std::string Log = BootLogText();
  // Stopped at 0x10 until the debugger said "g", then went on.
  size_t Stop = Log.find("!0x0000000f\n!0x00000010\n\nException 1 occurred: Debugger\n");
  size_t Wait = Log.find("Waiting for debugger...\n", Stop);
  ASSERT_NE(Stop, std::string::npos) << Log;
  ASSERT_NE(Wait, std::string::npos) << Log;
  EXPECT_EQ(Log.find("!0x00000011\n", Wait), Wait + 24) << Log;
  EXPECT_NE(Host->Text().find("Waiting for debugger..."), std::string::npos);
}

TEST(PostCodeWatch, HandlingSwitchedOffReturnsAtOnce) {
  DiagBoard Board;
  ASSERT_EQ(Board.Start().Kind, kReturned);
  gDiagRecord->StubFlags = 0;
  size_t Before = BootLogText().size();
  IoWrite8(0x80, 0x44);
  RaiseBreakpoint();
  EXPECT_EQ(BootLogText().size(), Before);
  EXPECT_EQ(+gDiagRecord->LastPostCode, 0u);
  // A fault would recur at the same instruction for ever: it stops the run.
  emu::RunResult R = emu::Machine::Current().EnterRun([] { RaiseInvalidOpcode(); },
                                                      emu::RunResult{kReturned, 0, ""});
  EXPECT_EQ(R.Kind, emu::Outcome::Halt);
  EXPECT_NE(BootLogText().find("\nException 6 occurred: Invalid Opcode\n"), std::string::npos);
}

} // namespace
