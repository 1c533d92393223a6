// The console stand-in: what the platform's serial console drivers (the
// UART, terminal and console-splitter drivers) give a boot, over COM1.
// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL writes UCS-2 text as UTF-8 with ANSI
// sequences for attributes, clearing and the cursor (an 80x25 grid whose
// cursor it keeps); EFI_SIMPLE_TEXT_INPUT_PROTOCOL reads keys, the escape
// sequences of arrows, editing and function keys decoded (ConsoleText.h).
// Installed with a serial device path on a handle of its own and set as
// the system table's ConOut, StdErr and ConIn (its CRC updated), so that
// any UEFI application can print and read keys.
//
//   InstallConsoleStandIn(ImageHandle, SystemTable);     // from its shim
//   SystemTable->ConOut->OutputString(SystemTable->ConOut, (CHAR16 *)u"ok\r\n");
//   EXPECT_EQ(Terminal->Sent(), "ok\r\n");                // the peer on COM1
#pragma once
#include <cstdint>
#include <string>

#include "uefi/Protocol/SimpleTextIn.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace emu::standins {

// The text grid of mode 0, the only mode.
constexpr int32_t kConsoleColumns = 80;
constexpr int32_t kConsoleRows = 25;
// The attribute a reset sets: light grey on black.
constexpr int32_t kConsoleDefaultAttribute = 0x07;
// How long the rest of an escape sequence may take to come before a lone
// ESC is taken for the escape key (virtual time).
constexpr uint64_t kEscapeWaitPs = 20'000'000'000ULL; // 20 ms

struct ConsoleStandIn {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Out;
  SIMPLE_TEXT_OUTPUT_MODE Mode;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL In;
  std::string Received;      // bytes from COM1 not yet decoded into keys
  uint64_t ReceivedAtPs = 0; // when the oldest of them came
  uint64_t Keys = 0;         // keys read
  EFI_HANDLE Handle = nullptr;
};

// The process's console, with its protocol records filled in.
ConsoleStandIn &Console();

// Installs the console's protocols and device path on a new handle and
// makes it the system table's console. EFI_INVALID_PARAMETER without a
// usable system table, EFI_ALREADY_STARTED when installed already.
EFI_STATUS EFIAPI InstallConsoleStandIn(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

} // namespace emu::standins
