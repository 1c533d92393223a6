// ASCII (CHAR8) and UCS-2 (CHAR16) string routines: lengths, compares,
// bounded copies in the "safe string" style, search and number parsing.
//
// The bounded copies take the destination's capacity in characters
// (terminator included) and return a status:
//   EFI_INVALID_PARAMETER  a NULL pointer, DestMax 0 or above
//                          MAX_SAFE_STRING_LENGTH
//   EFI_BAD_BUFFER_SIZE    (concatenation) Destination not terminated
//                          within DestMax
//   EFI_BUFFER_TOO_SMALL   the result and its terminator do not fit
//   EFI_ACCESS_DENIED      source and destination overlap
// On any error the destination becomes the empty string when it can be
// written (non-NULL, DestMax not 0), so it never holds half a result.
//
//   CHAR16 Name[16];
//   if (EFI_ERROR(StrCpyS(Name, ARRAY_SIZE(Name), Input))) ...
#pragma once
#include "uefi/UefiBaseType.h"

// Upper bound on DestMax: a larger value is taken for a negative length
// that went through an unsigned conversion.
#define MAX_SAFE_STRING_LENGTH 0x100000ULL

// Lengths in characters, without the terminator. A NULL string has length
// 0. The "nLenS" forms look at no more than MaxSize characters and return
// MaxSize when no terminator is found among them.
UINTN AsciiStrLen(const CHAR8 *String);
UINTN AsciiStrnLenS(const CHAR8 *String, UINTN MaxSize);
UINTN StrLen(const CHAR16 *String);
UINTN StrnLenS(const CHAR16 *String, UINTN MaxSize);
// Sizes in bytes, terminator included (0 for NULL).
UINTN AsciiStrSize(const CHAR8 *String);
UINTN StrSize(const CHAR16 *String);

// 0 when equal, otherwise First's character minus Second's at the first
// difference (characters compared as unsigned). The n forms compare at most
// Length characters; AsciiStriCmp ignores the case of ASCII letters.
INTN AsciiStrCmp(const CHAR8 *First, const CHAR8 *Second);
INTN AsciiStrnCmp(const CHAR8 *First, const CHAR8 *Second, UINTN Length);
INTN AsciiStriCmp(const CHAR8 *First, const CHAR8 *Second);
INTN StrCmp(const CHAR16 *First, const CHAR16 *Second);
INTN StrnCmp(const CHAR16 *First, const CHAR16 *Second, UINTN Length);

EFI_STATUS AsciiStrCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source);
// Copies at most Length characters of Source.
EFI_STATUS AsciiStrnCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source, UINTN Length);
EFI_STATUS AsciiStrCatS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source);
EFI_STATUS StrCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source);
EFI_STATUS StrnCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Length);
EFI_STATUS StrCatS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source);

// Conversions; DestMax counts destination characters. A UCS-2 character
// above 0xFF has no CHAR8 form and becomes '?'.
EFI_STATUS AsciiStrToUnicodeStrS(const CHAR8 *Source, CHAR16 *Destination, UINTN DestMax);
EFI_STATUS UnicodeStrToAsciiStrS(const CHAR16 *Source, CHAR8 *Destination, UINTN DestMax);

// The first occurrence of SearchString in String, or NULL. An empty
// SearchString matches at String.
CHAR8 *AsciiStrStr(const CHAR8 *String, const CHAR8 *SearchString);
CHAR16 *StrStr(const CHAR16 *String, const CHAR16 *SearchString);

// Number parsing: leading blanks (space, tab) are skipped, then digits are
// taken up to the first character that is not one; the hex forms accept an
// "0x"/"0X" prefix. No digits give 0. The S forms return EFI_UNSUPPORTED
// on overflow (with *Data = MAX_UINT64), EFI_INVALID_PARAMETER for NULL
// String or Data, and set *EndPointer (optional) to the first character not
// taken. The plain forms return the value, MAX_UINT64 on overflow, 0 for
// NULL.
EFI_STATUS AsciiStrDecimalToUint64S(const CHAR8 *String, CHAR8 **EndPointer, UINT64 *Data);
EFI_STATUS AsciiStrHexToUint64S(const CHAR8 *String, CHAR8 **EndPointer, UINT64 *Data);
EFI_STATUS StrDecimalToUint64S(const CHAR16 *String, CHAR16 **EndPointer, UINT64 *Data);
EFI_STATUS StrHexToUint64S(const CHAR16 *String, CHAR16 **EndPointer, UINT64 *Data);
UINT64 AsciiStrDecimalToUint64(const CHAR8 *String);
UINT64 AsciiStrHexToUint64(const CHAR8 *String);
UINT64 StrDecimalToUint64(const CHAR16 *String);
UINT64 StrHexToUint64(const CHAR16 *String);
