// Formatted output into a caller's buffer, ASCII or UCS-2, with the
// firmware's conversions:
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
