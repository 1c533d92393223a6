// The remote debugger's attach: what the SMC says (STDK, MOJO), taking
// COM1 (zDBG, SCIL), the UART's set-up and the terminal's answer, in one
// table of cases: the result, the result byte, the SMC writes in order and
// what happened on the line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/diag/DebugLinkTransport.h"
#include "core/diag/tests/DiagTestSupport.h"

// Leaves a non-zero pattern where the locals of the caller's next call
// will lie: in the stack below the caller's frame, and in the result
// register (which a prologue may push into a local's slot). A byte read
// before anything writes it then shows up as the pattern, not as a lucky
// zero. (Not internal: the compiler must keep the result.)
__attribute__((noinline)) uint64_t LeavePattern() {
  volatile uint8_t Pattern[16384];
  for (size_t I = 0; I < sizeof Pattern; ++I)
    Pattern[I] = 0xA5;
  return 0xA5A5A5A5A5A5A5A5;
}

namespace {

using namespace diagtest;

// STDK as the SMC holds it: missing, two bytes 0 or 3, or one byte 0 (an
// SMC whose key is a single byte fills only the first of the two read).
enum class Stdk { Missing, Zero, On, OneByteZero };
enum class Fail { None, ZdbgRead, ScilWrite };

struct Case {
  const char *Name;
  Stdk Console;
  UINT32 Flags;
  bool Mojo;
  Fail Fault;
  bool Uart;
  const char *Answer; // the terminal's answer to ESC [ c; nullptr: silence
  UINT64 Attached;
  UINT8 Result; // 0xEE: left as it was
  std::vector<std::string> Writes;
  bool Queried; // ESC [ c went out
};

// The board's SMC has no MOJO: the write is refused ("!") and the read fails.
const std::vector<std::string> kTaken = {"MOJO=1!", "zDBG=2", "SCIL=2"};
const std::vector<std::string> kGivenBack = {"MOJO=1!", "zDBG=2", "SCIL=2", "zDBG=0", "SCIL=0"};

const Case kCases[] = {
    // The SMC's debug console decides first (flags bit 0).
    {"console on, SMC only", Stdk::On, 1, false, Fail::None, true, nullptr, 1, 3, {}, false},
    {"console on, everything", Stdk::On, 3, false, Fail::None, true, nullptr, 1, 3, {}, false},
    {"console off, SMC only", Stdk::Zero, 1, false, Fail::None, true, nullptr, 0, 0xEE, {}, false},
    {"console off in a 1-byte key, SMC only",
     Stdk::OneByteZero,
     1,
     false,
     Fail::None,
     true,
     nullptr,
     0,
     0xEE,
     {},
     false},
    {"no flags", Stdk::On, 0, false, Fail::None, true, nullptr, 0, 0xEE, {}, false},
    // Then MOJO, then the terminal.
    {"terminal only, 1;L", Stdk::On, 2, false, Fail::None, true, "\x1b[?1;Lc", 1, 3, kTaken, true},
    {"console off, 1", Stdk::Zero, 3, false, Fail::None, true, "\x1b[?1c", 1, 1, kTaken, true},
    {"STDK missing, 1", Stdk::Missing, 1, false, Fail::None, true, "\x1b[?1c", 1, 1, kTaken, true},
    {"L alone attaches nothing", Stdk::Zero, 3, false, Fail::None, true, "\x1b[?Lc", 0, 2,
     kGivenBack, true},
    {"two-character parameter", Stdk::Zero, 3, false, Fail::None, true, "\x1b[?12c", 0, 0,
     kGivenBack, true},
    {"wrong prefix", Stdk::Zero, 3, false, Fail::None, true, "\x1b[1c", 0, 0, kGivenBack, true},
    {"no parameter", Stdk::Zero, 3, false, Fail::None, true, "\x1b[?c", 0, 0, kGivenBack, true},
    {"unfinished", Stdk::Zero, 3, false, Fail::None, true, "\x1b[?1;", 0, 0, kGivenBack, true},
    {"silence", Stdk::Zero, 3, false, Fail::None, true, nullptr, 0, 0, kGivenBack, true},
    {"MOJO, console off",
     Stdk::Zero,
     3,
     true,
     Fail::None,
     true,
     nullptr,
     0,
     0xEE,
     {"MOJO=1"},
     false},
    {"MOJO, console on", Stdk::On, 2, true, Fail::None, true, nullptr, 1, 3, {"MOJO=1"}, false},
    {"zDBG unreadable",
     Stdk::Zero,
     3,
     false,
     Fail::ZdbgRead,
     true,
     nullptr,
     0,
     0xEE,
     {"MOJO=1!"},
     false},
    // Taking COM1 failed half-way: it is given back all the same.
    {"SCIL refused",
     Stdk::Zero,
     3,
     false,
     Fail::ScilWrite,
     true,
     nullptr,
     0,
     0,
     {"MOJO=1!", "zDBG=2", "SCIL=2!", "zDBG=0", "SCIL=0!"},
     false},
    {"no UART", Stdk::Zero, 3, false, Fail::None, false, nullptr, 0, 0, kGivenBack, false},
};

TEST(Attach, EveryWayToAttachOrNot) {
  DiagBoard Board;
  Board.PowerOn();
  emu::DebugLinkPeer *Host = Board.PlugHost(/*Resume=*/false);
  ASSERT_EQ(Board.Start().Kind, kReturned);
  emu::SmcKeyStore &Keys = *Board.Devices->SmcKeys;
  emu::Uart16550 &Uart = *Board.Devices->Com1;
  emu::PortBus &Ports = emu::Machine::Current().Ports();

  for (const Case &C : kCases) {
    SCOPED_TRACE(C.Name);
    Keys.Remove(SMC_KEY_STDK);
    if (C.Console == Stdk::OneByteZero)
      Keys.Define(SMC_KEY_STDK, emu::SmcKeyName("ui8 "), {0}, false);
    else if (C.Console != Stdk::Missing)
      Keys.Define(SMC_KEY_STDK, emu::SmcKeyName("ui16"),
                  {(uint8_t)(C.Console == Stdk::On ? 3 : 0), 0}, false);
    Keys.Remove(SMC_KEY_MOJO);
    if (C.Mojo)
      Keys.Define(SMC_KEY_MOJO, emu::SmcKeyName("ui8 "), {0});
    Keys.ClearFault(SMC_KEY_ZDBG);
    Keys.ClearFault(SMC_KEY_SCIL);
    if (C.Fault == Fail::ZdbgRead)
      Keys.FailKey(SMC_KEY_ZDBG, emu::kSmcNoSuchKey);
    if (C.Fault == Fail::ScilWrite)
      Keys.FailKey(SMC_KEY_SCIL, emu::kSmcBadArgument);
    Ports.Unmap(&Uart);
    if (C.Uart)
      Uart.Install(Ports);
    Host->ClearSent();
    if (C.Answer != nullptr)
      Host->ReplyWhen("\x1b[c", C.Answer, 2 * emu::kPsPerMs);
    Keys.ClearLog();

    UINT8 Result = 0xEE;
    UINT64 Attached = (LeavePattern(), AttachDebugger(&Result, C.Flags));
    EXPECT_EQ(Attached, C.Attached);
    EXPECT_EQ(Result, C.Result);
    std::vector<std::string> Writes;
    for (const emu::SmcAccess &A : Keys.Log()) {
      if (A.Op == emu::SmcOp::Write)
        Writes.push_back(emu::SmcKeyText(A.Name) + "=" + std::to_string(A.Data.at(0)) +
                         (A.Result == emu::kSmcSuccess ? "" : "!"));
    }
    EXPECT_EQ(Writes, C.Writes);
    EXPECT_EQ(Host->Sent().find("\x1b[c") != std::string::npos, C.Queried);
    if (C.Queried) {
      // 115200 8N1 with the FIFOs on, DTR and RTS raised, the probe in
      // the scratch register.
      EXPECT_EQ(Uart.Divisor(), 1);
      EXPECT_EQ(Uart.LineControl(), 3);
      EXPECT_EQ(Uart.ModemControl(), 3);
      EXPECT_TRUE(Uart.FifoEnabled());
      EXPECT_EQ(Uart.Scratch(), 0x21);
    }
    // Let an answer that was not read pass, and empty the line.
    emu::Machine::Current().Tick(10 * emu::kPsPerMs);
    FlushSerialInput();
  }
}

TEST(Attach, AnAttachedTerminalSeesTheBootLog) {
  DiagBoard Board;
  Board.PowerOn();
  emu::DebugLinkPeer *Host = Board.PlugHost(false);
  Host->ReplyWhen("\x1b[c", "\x1b[?1;2c", 5 * emu::kPsPerMs);
  ASSERT_EQ(Board.Start().Kind, kReturned);
  UINT8 Result = 0;
  EXPECT_EQ(DebugServiceCall(DebugServiceAttachDebugger, (UINT64)&Result, 3, 0, 0, 0), 1u);
  EXPECT_EQ(Result, 1);
  // The service reports; the caller decides to echo.
  gDiagRecord->SerialAttached = 1;
  DiagPrint("hello\n");
  EXPECT_NE(Host->Text().find("hello\n\r"), std::string::npos);
}

} // namespace
