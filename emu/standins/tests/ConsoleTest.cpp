// The console stand-in: the terminal's keys decoded, UCS-2 out as UTF-8,
// and the protocols through the real core with a scripted terminal on
// COM1 (the system table's console, ANSI attributes and cursor, keys read
// and waited for, a lone ESC told apart from a sequence by virtual time).
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/tests/CoreTestFixture.h"
#include "emu/devices/SerialPeers.h"
#include "emu/board/BoardDevices.h"
#include "emu/standins/Console.h"
#include "emu/standins/ConsoleText.h"
#include "emu/standins/StandIns.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace emu::standins {
namespace {

// One decoder case. Complete says no more bytes will arrive. Used is how many bytes the call must
// consume, and 0 means it must wait for more. ScanCode and Char are the expected key, compared
// only when Used is not 0.
struct KeyRow {
  const char *Name;
  std::string Bytes;
  bool Complete;
  size_t Used;
  uint16_t ScanCode;
  CHAR16 Char;
};

// Rows cover single bytes, CSI and SS3 sequences, ESC and UTF-8 cut short, and malformed UTF-8. A
// decoded key consumes only its own bytes, so "\x1b[Cx" gives right with Used 3 and leaves 'x' for
// the next call. A run longer than any key, like "\x1b[1234567", is given up as ESC after one
// byte. Input that may still grow yields Used 0, unless Complete says nothing more is coming.
TEST(ConsoleText, TerminalBytesDecodeIntoKeys) {
  const KeyRow Rows[] = {
      {"a letter", "a", false, 1, SCAN_NULL, u'a'},
      {"Enter", "\r", false, 1, SCAN_NULL, CHAR_CARRIAGE_RETURN},
      {"the terminal's backspace", "\x7f", false, 1, SCAN_NULL, CHAR_BACKSPACE},
      {"up", "\x1b[A", false, 3, SCAN_UP, 0},
      {"down, application mode", "\x1bOB", false, 3, SCAN_DOWN, 0},
      {"right", "\x1b[Cx", false, 3, SCAN_RIGHT, 0},
      {"left", "\x1b[D", false, 3, SCAN_LEFT, 0},
      {"home", "\x1b[H", false, 3, SCAN_HOME, 0},
      {"end", "\x1b[4~", false, 4, SCAN_END, 0},
      {"insert", "\x1b[2~", false, 4, SCAN_INSERT, 0},
      {"delete", "\x1b[3~", false, 4, SCAN_DELETE, 0},
      {"page up", "\x1b[5~", false, 4, SCAN_PAGE_UP, 0},
      {"page down", "\x1b[6~", false, 4, SCAN_PAGE_DOWN, 0},
      {"F1", "\x1bOP", false, 3, SCAN_F1, 0},
      {"F4", "\x1bOS", false, 3, SCAN_F4, 0},
      {"F5", "\x1b[15~", false, 5, SCAN_F5, 0},
      {"F10", "\x1b[21~", false, 5, SCAN_F10, 0},
      {"F12", "\x1b[24~", false, 5, SCAN_F12, 0},
      {"a sequence of no key", "\x1b[99~", false, 5, SCAN_NULL, 0},
      {"a sequence still arriving", "\x1b[1", false, 0, 0, 0},
      {"ESC alone, more may come", "\x1b", false, 0, 0, 0},
      {"ESC alone, nothing more", "\x1b", true, 1, SCAN_ESC, 0},
      {"ESC before a letter", "\x1bx", false, 1, SCAN_ESC, 0},
      {"a cut sequence, nothing more", "\x1b[2", true, 1, SCAN_ESC, 0},
      {"a sequence longer than any key", "\x1b[1234567", false, 1, SCAN_ESC, 0},
      {"two-byte UTF-8", "\xc3\xa9", false, 2, SCAN_NULL, 0x00E9},
      {"three-byte UTF-8", "\xe2\x82\xac", false, 3, SCAN_NULL, 0x20AC},
      {"UTF-8 still arriving", "\xe2\x82", false, 0, 0, 0},
      {"UTF-8 cut, nothing more", "\xe2\x82", true, 2, SCAN_NULL, 0xFFFD},
      {"beyond the basic plane", "\xf0\x9f\x98\x80", false, 4, SCAN_NULL, 0xFFFD},
      {"a surrogate's encoding", "\xed\xa0\x80", false, 3, SCAN_NULL, 0xFFFD},
      {"an overlong form", "\xc0\xaf", false, 1, SCAN_NULL, 0xFFFD},
      {"a lone continuation byte", "\x80z", false, 1, SCAN_NULL, 0xFFFD},
      {"a broken character", "\xe2z", false, 1, SCAN_NULL, 0xFFFD},
  };
  for (const KeyRow &R : Rows) {
    // Both fields start as 0xEEEE, so a field the decoder leaves unwritten fails the comparison.
    EFI_INPUT_KEY Key = {0xEEEE, 0xEEEE};
    EXPECT_EQ(DecodeTerminalKey((const uint8_t *)R.Bytes.data(), R.Bytes.size(), R.Complete, &Key),
              R.Used)
        << R.Name;
    // A result of 0 carries no key, so Key still holds the filler and is not checked.
    if (R.Used != 0) {
      EXPECT_EQ(Key.ScanCode, R.ScanCode) << R.Name;
      EXPECT_EQ(Key.UnicodeChar, R.Char) << R.Name;
    }
  }
}

// ASCII passes through unchanged, and basic-plane characters become two or three UTF-8 bytes. The
// lone surrogate 0xD83D becomes EF BF BD, which is U+FFFD, and the following 'b' still comes out.
// The second argument caps how many UCS-2 units are read, so 4 gives "trun".
TEST(ConsoleText, Ucs2IsWrittenAsUtf8) {
  EXPECT_EQ(Utf8FromUcs2(u"plain\r\n", 100), "plain\r\n");
  EXPECT_EQ(Utf8FromUcs2(u"\u00e9\u20ac\u2500", 100), "\xc3\xa9\xe2\x82\xac\xe2\x94\x80");
  const CHAR16 Surrogate[] = {u'a', 0xD83D, u'b', 0};
  EXPECT_EQ(Utf8FromUcs2(Surrogate, 100), "a\xef\xbf\xbd"
                                          "b");
  EXPECT_EQ(Utf8FromUcs2(u"truncated", 4), "trun");
}

// The console on the real core, a scripted terminal on COM1.
class ConsoleTest : public coretest::CoreTest {
protected:
  // The core runs through the event services step. Terminal keeps a plain pointer to the peer
  // while COM1 takes ownership, so the pointer stays usable only as long as COM1 keeps that peer.
  void SetUp() override {
    StartCore(STARTUP_STEP_EVENT_SERVICES);
    auto Peer = std::make_unique<emu::ScriptedPeer>();
    Terminal = Peer.get();
    emu::InstalledBoardDevices().Com1->SetPeer(std::move(Peer));
    // The CRC slot of the boot services comes with the runtime stand-in.
    ASSERT_EQ(InstallRuntimeStandIn(gImageHandle, gST), EFI_SUCCESS);
    ASSERT_EQ(InstallConsoleStandIn(gImageHandle, gST), EFI_SUCCESS);
    Out = gST->ConOut;
    In = gST->ConIn;
  }
  // Returns what the terminal received since the last call, then clears it. Each check therefore
  // sees only the bytes written by the steps since the previous Sent, and a bare call discards
  // output that is not under test.
  std::string Sent() {
    std::string S = Terminal->Sent();
    Terminal->ClearSent();
    return S;
  }

  emu::ScriptedPeer *Terminal = nullptr;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = nullptr;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = nullptr;
};

TEST_F(ConsoleTest, TheSystemTableNamesTheConsoleWithItsCrcUpdated) {
  EXPECT_EQ(gST->ConOut, &Console().Out);
  EXPECT_EQ(gST->StdErr, &Console().Out);
  EXPECT_EQ(gST->ConIn, &Console().In);
  EXPECT_EQ(gST->ConsoleOutHandle, Console().Handle);
  EXPECT_EQ(gST->ConsoleInHandle, Console().Handle);
  EXPECT_EQ(gST->StandardErrorHandle, Console().Handle);
  UINT32 Stored = gST->Hdr.CRC32, Crc = 0;
  // The stored CRC was computed with this field zero, so the field is cleared for the
  // recomputation and restored before the comparison.
  gST->Hdr.CRC32 = 0;
  ASSERT_EQ(gBS->CalculateCrc32(gST, gST->Hdr.HeaderSize, &Crc), EFI_SUCCESS);
  gST->Hdr.CRC32 = Stored;
  EXPECT_EQ(Stored, Crc);
  VOID *Interface = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(Console().Handle, &gEfiDevicePathProtocolGuid, &Interface),
            EFI_SUCCESS);
  EXPECT_EQ(InstallConsoleStandIn(gImageHandle, gST), EFI_ALREADY_STARTED);
}

TEST_F(ConsoleTest, TextAttributesAndTheCursorReachTheTerminal) {
  EXPECT_EQ(Out->OutputString(Out, (CHAR16 *)u"caf\u00e9\r\n"), EFI_SUCCESS);
  EXPECT_EQ(Sent(), "caf\xc3\xa9\r\n");
  EXPECT_EQ(Out->Mode->CursorColumn, 0);
  EXPECT_EQ(Out->Mode->CursorRow, 1);
  // Two characters take the column to 2, and the backspace moves it back to 1.
  EXPECT_EQ(Out->OutputString(Out, (CHAR16 *)u"ab\b"), EFI_SUCCESS);
  EXPECT_EQ(Out->Mode->CursorColumn, 1);

  // EFI_TEXT_ATTR puts the background in the high nibble, so yellow 0x0E on blue 0x01 gives 0x1E.
  // That is sent as a reset, bold, foreground 33 and background 44.
  EXPECT_EQ(Out->SetAttribute(Out, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE)), EFI_SUCCESS);
  EXPECT_EQ(Sent(), "ab\b\x1b[0;1;33;44m");
  EXPECT_EQ(Out->Mode->Attribute, 0x1E);
  // 0x80 lies outside the foreground and background nibbles.
  EXPECT_EQ(Out->SetAttribute(Out, 0x80), EFI_UNSUPPORTED);
  // The protocol counts from zero, column then row. The escape counts from one, row then column,
  // so (79, 24) becomes "25;80H".
  EXPECT_EQ(Out->SetCursorPosition(Out, 79, 24), EFI_SUCCESS);
  EXPECT_EQ(Sent(), "\x1b[25;80H");
  EXPECT_EQ(Out->SetCursorPosition(Out, 80, 0), EFI_UNSUPPORTED);
  // The cursor starts in the last column of the last row.
  EXPECT_EQ(Out->OutputString(Out, (CHAR16 *)u"x"), EFI_SUCCESS); // wraps, stays on the last row
  EXPECT_EQ(Out->Mode->CursorColumn, 0);
  EXPECT_EQ(Out->Mode->CursorRow, 24);
  Sent();
  EXPECT_EQ(Out->EnableCursor(Out, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Out->ClearScreen(Out), EFI_SUCCESS);
  EXPECT_EQ(Sent(), "\x1b[?25l\x1b[2J\x1b[H");
  EXPECT_FALSE(Out->Mode->CursorVisible);
  EXPECT_EQ(Out->Mode->CursorRow, 0);

  UINTN Columns = 0, Rows = 0;
  EXPECT_EQ(Out->QueryMode(Out, 0, &Columns, &Rows), EFI_SUCCESS);
  EXPECT_EQ(Columns, 80u);
  EXPECT_EQ(Rows, 25u);
  EXPECT_EQ(Out->QueryMode(Out, 1, &Columns, &Rows), EFI_UNSUPPORTED);
  EXPECT_EQ(Out->SetMode(Out, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(Out->Reset(Out, FALSE), EFI_SUCCESS);
  // Reset restores the default attribute, sent as 37;40 without bold. It also shows the cursor
  // again, clears the screen and homes the cursor.
  EXPECT_EQ(Sent(), "\x1b[0;37;40m\x1b[?25h\x1b[2J\x1b[H");
  EXPECT_EQ(Out->OutputString(Out, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ConsoleTest, KeysAreReadAndWaitedFor) {
  EFI_INPUT_KEY Key;
  EXPECT_EQ(In->ReadKeyStroke(In, &Key), EFI_NOT_READY);
  Terminal->Deliver("q\x1b[A\x1b[99~\x1b[15~");
  // Index starts at 9, so a call that never writes it cannot pass for index 0.
  UINTN Index = 9;
  ASSERT_EQ(gBS->WaitForEvent(1, &In->WaitForKey, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 0u);
  ASSERT_EQ(In->ReadKeyStroke(In, &Key), EFI_SUCCESS);
  EXPECT_EQ(Key.UnicodeChar, u'q');
  ASSERT_EQ(In->ReadKeyStroke(In, &Key), EFI_SUCCESS);
  EXPECT_EQ(Key.ScanCode, SCAN_UP);
  // "\x1b[99~" decodes to a key with no scan code and no character, and ReadKeyStroke moves on to
  // the next key instead of returning it.
  ASSERT_EQ(In->ReadKeyStroke(In, &Key), EFI_SUCCESS); // the unknown sequence is passed over
  EXPECT_EQ(Key.ScanCode, SCAN_F5);
  EXPECT_EQ(In->ReadKeyStroke(In, &Key), EFI_NOT_READY);
  EXPECT_EQ(gBS->CheckEvent(In->WaitForKey), EFI_NOT_READY);
  EXPECT_EQ(In->ReadKeyStroke(In, nullptr), EFI_INVALID_PARAMETER);
}

// A lone ESC waits for the rest of a sequence; once the wait is over it
// is the escape key. The rest arriving within it makes the sequence.
TEST_F(ConsoleTest, ALoneEscapeIsTheEscapeKeyOnceTheWaitIsOver) {
  EFI_INPUT_KEY Key;
  Terminal->Deliver("\x1b");
  EXPECT_EQ(In->ReadKeyStroke(In, &Key), EFI_NOT_READY);
  // Once the full wait passes with nothing more received, the lone ESC is decoded as complete.
  coretest::LetTimePass(kEscapeWaitPs);
  ASSERT_EQ(In->ReadKeyStroke(In, &Key), EFI_SUCCESS);
  EXPECT_EQ(Key.ScanCode, SCAN_ESC);

  Terminal->Deliver("\x1b");
  // "[B" reaches the port a quarter of the wait after the ESC. The read just after finds only the
  // ESC and must keep waiting.
  Terminal->Deliver("[B", kEscapeWaitPs / 4);
  EXPECT_EQ(In->ReadKeyStroke(In, &Key), EFI_NOT_READY);
  // Half the wait later the rest has already arrived inside the ESC's window, so the bytes form
  // down and not ESC.
  coretest::LetTimePass(kEscapeWaitPs / 2);
  ASSERT_EQ(In->ReadKeyStroke(In, &Key), EFI_SUCCESS);
  EXPECT_EQ(Key.ScanCode, SCAN_DOWN);
  EXPECT_EQ(In->Reset(In, FALSE), EFI_SUCCESS);
}

} // namespace
} // namespace emu::standins
