// The console stand-in over COM1: the UART's registers through lib/hal,
// as the platform's serial driver reaches them.
#include "emu/standins/Console.h"

#include <cstdio>

#include "emu/devices/Uart16550.h"
#include "emu/machine/Machine.h"
#include "emu/standins/ConsoleText.h"
#include "emu/standins/Internal.h"
#include "lib/hal/Hal.h"
#include "uefi/Guids.h"

namespace emu::standins {

namespace {

// Polls of the line status before a byte is given up: the UART sends at
// once on this board, a real one within a character time.
constexpr int kTransmitPolls = 1000;
// Bytes taken from the receiver per look: more than its FIFO holds.
constexpr int kReceiveBurst = 64;
// The longest string written at once (characters).
constexpr size_t kMaxString = 1 << 20;

// The ANSI colour of each EFI colour (the low three bits).
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// ACPI(PNP0501, 0)/Uart(115200, 8, N, 1): the first serial port.
#pragma pack(push, 1)
struct ConsoleDevicePath {
  // Packed so each device path node starts right where the one before it ends, since a device path
  // is walked by each node's own length field.
  ACPI_HID_DEVICE_PATH Acpi;
  UART_DEVICE_PATH Uart;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
constexpr UINT32 kPnp0501 = 0x050141D0;
// Each node's length is its own struct's size. In the UART node the fields after the header are
// reserved 0, baud 115200, 8 data bits, then parity 1 and stop bits 1, which in UEFI's encoding
// mean no parity and one stop bit.
const ConsoleDevicePath kDevicePath = {
    {{ACPI_DEVICE_PATH, ACPI_DP, {sizeof(ACPI_HID_DEVICE_PATH), 0}}, kPnp0501, 0},
    {{MESSAGING_DEVICE_PATH, MSG_UART_DP, {sizeof(UART_DEVICE_PATH), 0}}, 0, 115200, 8, 1, 1},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};

// Waits for the transmit holding register to empty. After kTransmitPolls reads with it still full,
// the byte is dropped without any error.
void SendByte(uint8_t Byte) {
  for (int I = 0; I < kTransmitPolls; ++I) {
    if ((IoRead8(COM1_BASE + UART_LSR) & UART_LSR_THRE) != 0) {
      IoWrite8(COM1_BASE + UART_RBR_THR, Byte);
      return;
    }
  }
}

void Send(const std::string &Bytes) {
  for (char C : Bytes)
    SendByte((uint8_t)C);
}

// Takes what the receiver holds into the console's buffer.
void Receive(ConsoleStandIn &C) {
  // Stops when the data-ready bit clears or after kReceiveBurst bytes. ReceivedAtPs is set only
  // when the buffer was empty, so it marks the oldest byte still waiting.
  for (int I = 0; I < kReceiveBurst && (IoRead8(COM1_BASE + UART_LSR) & UART_LSR_DR) != 0; ++I) {
    if (C.Received.empty())
      C.ReceivedAtPs = Machine::Current().Time().NowPs();
    C.Received += (char)IoRead8(COM1_BASE + UART_RBR_THR);
  }
}

// The next key from the buffer, reading the receiver first. A sequence
// still arriving waits; unknown sequences are passed over.
bool NextKey(ConsoleStandIn &C, EFI_INPUT_KEY *Key, bool Take) {
  Receive(C);
  // Once kEscapeWaitPs has passed since the oldest buffered byte, a cut sequence is decoded as it
  // stands. Example: an ESC that came 5 ms ago makes the decoder return 0 and wait; at 20 ms it
  // becomes SCAN_ESC.
  bool Complete = Machine::Current().Time().NowPs() - C.ReceivedAtPs >= kEscapeWaitPs;
  size_t At = 0;
  while (At < C.Received.size()) {
    size_t Used = DecodeTerminalKey((const uint8_t *)C.Received.data() + At, C.Received.size() - At,
                                    Complete, Key);
    // 0 means the decoder needs more bytes, so the rest stays buffered for the next call.
    if (Used == 0)
      break;
    At += Used;
    // An unknown escape sequence decodes to neither a scan code nor a character. It is consumed
    // and the loop moves on to the next bytes.
    if (Key->ScanCode != SCAN_NULL || Key->UnicodeChar != CHAR_NULL) {
      if (Take)
        C.Received.erase(0, At);
      return true;
    }
  }
  // Drops the unknown sequences passed over even when no key was found.
  if (Take)
    C.Received.erase(0, At);
  return false;
}

// ---- Text out ------------------------------------------------------------------------

void MoveCursor(SIMPLE_TEXT_OUTPUT_MODE &M, CHAR16 C) {
  // Tracks the cursor the way the terminal moves it, so Mode matches the screen. A linefeed on the
  // last row stays there, as the terminal scrolls.
  if (C == CHAR_CARRIAGE_RETURN) {
    M.CursorColumn = 0;
  } else if (C == CHAR_LINEFEED) {
    M.CursorRow = M.CursorRow + 1 < kConsoleRows ? M.CursorRow + 1 : kConsoleRows - 1;
  } else if (C == CHAR_BACKSPACE) {
    M.CursorColumn = M.CursorColumn > 0 ? M.CursorColumn - 1 : 0;
  } else if (C >= 0x20) {
    // Wraps at the grid's edge: a character at column 79 leaves the cursor at column 0 of the next
    // row.
    if (++M.CursorColumn == kConsoleColumns) {
      M.CursorColumn = 0;
      M.CursorRow = M.CursorRow + 1 < kConsoleRows ? M.CursorRow + 1 : kConsoleRows - 1;
    }
  }
}

EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *String) {
  if (String == nullptr)
    return EFI_INVALID_PARAMETER;
  SIMPLE_TEXT_OUTPUT_MODE &M = Console().Mode;
  size_t Length = 0;
  // The cursor and the bytes sent both stop at the same Length, so a string with no terminator
  // within kMaxString is cut in both the same way.
  while (Length < kMaxString && String[Length] != 0)
    MoveCursor(M, String[Length++]);
  Send(Utf8FromUcs2(String, Length));
  return EFI_SUCCESS;
}

// Every UCS-2 character has a UTF-8 form the terminal can show.
EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *String) {
  return String == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN ModeNumber, UINTN *Columns,
                            UINTN *Rows) {
  if (Columns == nullptr || Rows == nullptr)
    return EFI_INVALID_PARAMETER;
  if (ModeNumber != 0)
    return EFI_UNSUPPORTED;
  *Columns = kConsoleColumns;
  *Rows = kConsoleRows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) {
  Send("\x1b[2J\x1b[H");
  Console().Mode.CursorColumn = 0;
  Console().Mode.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber) {
  if (ModeNumber != 0)
    return EFI_UNSUPPORTED;
  Console().Mode.Mode = 0;
  return ClearScreen(This);
}

EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Attribute) {
  // Foreground in bits 0-3, background in bits 4-6; nothing above.
  if (Attribute > 0x7F)
    return EFI_UNSUPPORTED;
  char Sequence[32];
  // ESC[0 resets first, so a bright attribute followed by a dim one loses the bold. Example: 0x1F
  // has EFI_BRIGHT set, foreground 7 becomes 37 and background 1 becomes 44, giving
  // "\x1b[0;1;37;44m".
  snprintf(Sequence, sizeof Sequence, "\x1b[0;%s3%d;4%dm", (Attribute & EFI_BRIGHT) ? "1;" : "",
           kAnsiColour[Attribute & 7], kAnsiColour[(Attribute >> 4) & 7]);
  Send(Sequence);
  Console().Mode.Attribute = (INT32)Attribute;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Column, UINTN Row) {
  if (Column >= (UINTN)kConsoleColumns || Row >= (UINTN)kConsoleRows)
    return EFI_UNSUPPORTED;
  char Sequence[32];
  // ANSI positions count from 1: column 0, row 0 is sent as ESC[1;1H.
  snprintf(Sequence, sizeof Sequence, "\x1b[%u;%uH", (unsigned)Row + 1, (unsigned)Column + 1);
  Send(Sequence);
  Console().Mode.CursorColumn = (INT32)Column;
  Console().Mode.CursorRow = (INT32)Row;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN Visible) {
  Send(Visible ? "\x1b[?25h" : "\x1b[?25l");
  Console().Mode.CursorVisible = Visible ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ResetOut(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN) {
  // The attribute is set before SetMode clears the screen, so the clear runs under the default
  // colours and also homes the cursor.
  SetAttribute(This, kConsoleDefaultAttribute);
  EnableCursor(This, TRUE);
  return SetMode(This, 0);
}

// ---- Keys in ---------------------------------------------------------------------------

EFI_STATUS EFIAPI ResetIn(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) {
  ConsoleStandIn &C = Console();
  // Drains the UART first, so bytes still in its FIFO are discarded along with the buffer.
  Receive(C);
  C.Received.clear();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *Key) {
  if (Key == nullptr)
    return EFI_INVALID_PARAMETER;
  EFI_INPUT_KEY Next;
  if (!NextKey(Console(), &Next, true))
    return EFI_NOT_READY;
  *Key = Next;
  ++Console().Keys;
  return EFI_SUCCESS;
}

// WaitForKey's check: signalled while a key is waiting.
void EFIAPI WaitForKeyNotify(EFI_EVENT Event, VOID *) {
  EFI_INPUT_KEY Key;
  // Only peeks at the buffer and leaves it as it is, so the key stays there for ReadKeyStroke.
  if (NextKey(Console(), &Key, false))
    StandIns().BootServices->SignalEvent(Event);
}

} // namespace

ConsoleStandIn &Console() {
  // Created on first use and never deleted, so the protocol records that the system table points
  // to stay valid for the whole process.
  static ConsoleStandIn *State = [] {
    auto *C = new ConsoleStandIn;
    C->Mode = {1, 0, kConsoleDefaultAttribute, 0, 0, TRUE};
    // The output protocol's Mode points into the same object, so every change to Mode is seen
    // through ConOut->Mode.
    C->Out = {ResetOut,     OutputString, TestString,        QueryMode,    SetMode,
              SetAttribute, ClearScreen,  SetCursorPosition, EnableCursor, &C->Mode};
    // WaitForKey stays null until installation creates its event.
    C->In = {ResetIn, ReadKeyStroke, nullptr};
    return C;
  }();
  return *State;
}

EFI_STATUS EFIAPI InstallConsoleStandIn(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = internal::BindSystemTable(SystemTable, false);
  if (Status != EFI_SUCCESS)
    return Status;
  ConsoleStandIn &C = Console();
  // Handle is set only after a successful install, so a failed attempt can be retried.
  if (C.Handle != nullptr)
    return EFI_ALREADY_STARTED;
  EFI_BOOT_SERVICES *Bs = SystemTable->BootServices;
  // Once the event exists it is reused, even when an earlier install failed after creating it.
  if (C.In.WaitForKey == nullptr) {
    Status =
        Bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForKeyNotify, nullptr, &C.In.WaitForKey);
    if (Status != EFI_SUCCESS)
      return Status;
  }
  EFI_HANDLE Handle = nullptr;
  Status = Bs->InstallMultipleProtocolInterfaces(
      &Handle, &gEfiDevicePathProtocolGuid, (VOID *)&kDevicePath, &gEfiSimpleTextOutProtocolGuid,
      &C.Out, &gEfiSimpleTextInProtocolGuid, &C.In, nullptr);
  if (Status != EFI_SUCCESS)
    return Status;
  C.Handle = Handle;
  // The system table's console, its CRC over the changed table.
  SystemTable->ConsoleInHandle = Handle;
  SystemTable->ConIn = &C.In;
  SystemTable->ConsoleOutHandle = Handle;
  SystemTable->ConOut = &C.Out;
  SystemTable->StandardErrorHandle = Handle;
  SystemTable->StdErr = &C.Out;
  // The CRC covers the header that holds it, so the field must be zero while it is computed. If
  // the calculation fails, it stays zero.
  SystemTable->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  if (Bs->CalculateCrc32(SystemTable, SystemTable->Hdr.HeaderSize, &Crc) == EFI_SUCCESS)
    SystemTable->Hdr.CRC32 = Crc;
  return EFI_SUCCESS;
}

} // namespace emu::standins
