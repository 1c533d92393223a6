// Formatted output into a caller's buffer, ASCII or UCS-2, with the
// firmware's conversions (the firmware dialect):
//
//   %a  CHAR8 string             %s  CHAR16 string (in both output forms)
//   %c  one character (CHAR16)   %g  EFI_GUID *, as 8-4-4-4-12 upper-case hex
//   %r  EFI_STATUS as its name ("Not Found"), or 0x... when it has none
//   %d %i  signed decimal        %u  unsigned decimal
//   %x  lower-case hex           %X  upper-case hex
//   %p  pointer, 16 upper-case hex digits              %%  a percent sign
//
// Flags and fields: '-' left-justifies, '0' pads numbers with zeros, a width
// (digits or '*') and a precision ('.' then digits or '*': the maximum number
// of characters of a string, the minimum number of digits of a number). The
// integer conversions take 32 bits (%d sign-extends them) unless an 'l' or
// 'L' (one or more) asks for 64. Every argument occupies one 8-byte slot,
// as EFIAPI variadic calls pass them. A NULL string prints "<null string>";
// an unknown conversion prints itself and takes no argument. In ASCII output
// a character above 0xFF (from %s, %c or a UCS-2 format) becomes '?'.
//
// The output is always terminated and never passes BufferSize (bytes; for
// UCS-2 output that is twice the characters): a longer text is cut. The
// result is the number of characters stored, without the terminator.
//
//   CHAR8 Line[80];
//   AsciiSPrint(Line, sizeof(Line), "%a: %r at 0x%016lx\n", __func__, Status, Address);
//   CHAR16 Name[32];
//   UnicodeSPrint(Name, sizeof(Name), u"Boot%04X", Index);
#pragma once
#include "uefi/UefiBaseType.h"

UINTN EFIAPI AsciiSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...);
UINTN EFIAPI AsciiVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString,
                          VA_LIST Marker);
UINTN EFIAPI AsciiSPrintUnicodeFormat(CHAR8 *StartOfBuffer, UINTN BufferSize,
                                      const CHAR16 *FormatString, ...);
UINTN EFIAPI AsciiVSPrintUnicodeFormat(CHAR8 *StartOfBuffer, UINTN BufferSize,
                                       const CHAR16 *FormatString, VA_LIST Marker);

UINTN EFIAPI UnicodeSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString,
                           ...);
UINTN EFIAPI UnicodeVSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString,
                            VA_LIST Marker);
UINTN EFIAPI UnicodeSPrintAsciiFormat(CHAR16 *StartOfBuffer, UINTN BufferSize,
                                      const CHAR8 *FormatString, ...);
UINTN EFIAPI UnicodeVSPrintAsciiFormat(CHAR16 *StartOfBuffer, UINTN BufferSize,
                                       const CHAR8 *FormatString, VA_LIST Marker);

// The text %r prints for a status, or NULL when the status has no name.
const CHAR8 *StatusName(EFI_STATUS Status);

// The two dialects of the firmware's format strings. Every format is
// written for one of them, and each function that takes a format names
// which: all the functions above and DebugPrint read the firmware dialect;
// only the core's diagnostics text (DiagPrint, DiagFormat and the debug
// services' plain print) reads the boot log's.
//   PrintDialectFirmware: the conversions above; %a is a CHAR8 string, %s
//     a CHAR16 string.
//   PrintDialectBootLog: "%" ["0"] [width, at most 31] ["l" | "ll"] then
//     u, x, c, s (a CHAR8 string, printed whole, NULL as nothing) or %;
//     numbers are the slot's low 32 bits without "l"; any other
//     conversion prints nothing and takes no argument.
typedef enum { PrintDialectFirmware, PrintDialectBootLog } PRINT_DIALECT;

// A character sink: TRUE to take more.
typedef BOOLEAN (*PRINT_PUT)(void *Context, CHAR8 Character);

// Format, in Dialect, with the arguments of *ArgList (the caller's list,
// advanced past those used; NULL: the conversions that need an argument
// print nothing, and in the firmware dialect the text stops at the first
// conversion). FormatAscii writes into Buffer as AsciiVSPrint does;
// FormatAsciiTo hands each character to Put. Both return the number of
// characters written.
UINTN FormatAscii(PRINT_DIALECT Dialect, CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format,
                  VA_LIST *ArgList);
UINTN FormatAsciiTo(PRINT_DIALECT Dialect, PRINT_PUT Put, void *Context, const CHAR8 *Format,
                    VA_LIST *ArgList);
