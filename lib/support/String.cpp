// ASCII and UCS-2 string routines. Each algorithm is written once as a
// template over the character types; the public functions instantiate it.
#include "lib/support/String.h"

#include "lib/support/Base.h"
#include "lib/support/Debug.h"

namespace {

// Characters compare and convert as unsigned values: CHAR8 is a signed char
// in both builds, and a byte above 0x7F must not compare below 'A'.
inline UINT32 CodeOf(CHAR8 Char) {
  return (UINT8)Char;
}
inline UINT32 CodeOf(CHAR16 Char) {
  return Char;
}

// Only the two specializations below exist, one for each destination character type; CopyString
// picks one through its destination type D.
template <typename C> C FromCode(UINT32 Code);
template <> CHAR8 FromCode<CHAR8>(UINT32 Code) {
  // A code above 0xFF has no CHAR8 form and becomes '?' (0x263A gives '?'), while 0xE9 keeps its
  // byte value.
  return (CHAR8)(Code > 0xFF ? '?' : Code);
}
template <> CHAR16 FromCode<CHAR16>(UINT32 Code) {
  return (CHAR16)Code;
}

// Reads no more than MaxSize characters, so a string with no terminator among them gives exactly
// MaxSize; the unbounded public lengths pass MAX_UINTN.
template <typename C> UINTN BoundedLength(const C *String, UINTN MaxSize) {
  if (String == nullptr)
    return 0;
  UINTN Length = 0;
  while (Length < MaxSize && String[Length] != 0)
    ++Length;
  return Length;
}

// Length caps the positions compared, so a Length of 0 gives 0. Otherwise the scan stops at the
// first difference or at a shared terminator; "abc" against "abd" returns 'c' - 'd' = -1.
template <typename C> INTN Compare(const C *First, const C *Second, UINTN Length, bool FoldCase) {
  ASSERT(First != nullptr && Second != nullptr);
  // A NULL string orders below any non-NULL one, and two NULLs are equal.
  if (First == nullptr || Second == nullptr)
    return First == Second ? 0 : (First == nullptr ? -1 : 1);
  for (UINTN Index = 0; Index < Length; ++Index) {
    UINT32 A = CodeOf(First[Index]);
    UINT32 B = CodeOf(Second[Index]);
    if (FoldCase) {
      // Only 'a'..'z' fold, so "abc" equals "ABC", but '_' (0x5F) against 'a' (folded to 0x41)
      // comes out positive.
      A = (A >= 'a' && A <= 'z') ? A - 'a' + 'A' : A;
      B = (B >= 'a' && B <= 'z') ? B - 'a' + 'A' : B;
    }
    // With A equal to B, A == 0 means both strings ended together, so the loop never reads past
    // either terminator.
    if (A != B || A == 0)
      return (INTN)A - (INTN)B;
  }
  return 0;
}

// Address ranges compared as integers; written so that neither end is
// computed past the other range.
bool Overlaps(const void *First, UINTN FirstSize, const void *Second, UINTN SecondSize) {
  UINTN A = (UINTN)First;
  UINTN B = (UINTN)Second;
  // 0x1000 with size 0x10 against 0x1008 overlaps (8 < 0x10). A range of size 0 never reaches the
  // other start.
  return A <= B ? B - A < FirstSize : A - B < SecondSize;
}

// Every error path goes through here, so a failed call leaves the empty string rather than a
// partial result.
template <typename D> EFI_STATUS Fail(D *Destination, UINTN DestMax, EFI_STATUS Status) {
  if (Destination != nullptr && DestMax != 0)
    Destination[0] = 0;
  return Status;
}

// Copies at most Length characters of Source (converting the character type)
// into Destination of DestMax characters.
template <typename D, typename S>
EFI_STATUS CopyString(D *Destination, UINTN DestMax, const S *Source, UINTN Length) {
  if (Destination == nullptr || Source == nullptr || DestMax == 0 ||
      DestMax > MAX_SAFE_STRING_LENGTH)
    return Fail(Destination, DestMax, EFI_INVALID_PARAMETER);
  // Never read more of Source than could fit: it need not be terminated
  // within Length, nor anywhere within the destination's capacity.
  UINTN Limit = MIN(DestMax, Length);
  // With DestMax 4, "hello" scans 4 characters without a terminator and is refused. "hi" gives
  // SourceLength 2, and SourceChars counts the terminator as well.
  UINTN SourceLength = BoundedLength(Source, Limit);
  // A length equal to DestMax leaves no slot for the terminator.
  if (SourceLength >= DestMax)
    return Fail(Destination, DestMax, EFI_BUFFER_TOO_SMALL);
  // The terminator was read only when the scan stopped before the limit.
  UINTN SourceChars = SourceLength + (SourceLength < Limit ? 1 : 0);
  // Sizes are in bytes because D and S may differ in width; only the source characters actually
  // read are checked.
  if (Overlaps(Destination, DestMax * sizeof(D), Source, SourceChars * sizeof(S)))
    return Fail(Destination, DestMax, EFI_ACCESS_DENIED);
  // Writing starts only after every check has passed. Each character passes through FromCode, so a
  // CHAR16 above 0xFF lands as '?'.
  for (UINTN Index = 0; Index < SourceLength; ++Index)
    Destination[Index] = FromCode<D>(CodeOf(Source[Index]));
  // AsciiStrnCpyS with Length 3, DestMax 10 and "hello" stops the scan at Limit 3 and stores "hel"
  // plus this terminator.
  Destination[SourceLength] = 0;
  return EFI_SUCCESS;
}

template <typename C> EFI_STATUS CatString(C *Destination, UINTN DestMax, const C *Source) {
  if (Destination == nullptr || Source == nullptr || DestMax == 0 ||
      DestMax > MAX_SAFE_STRING_LENGTH)
    return Fail(Destination, DestMax, EFI_INVALID_PARAMETER);
  // An unterminated destination gives DestLength == DestMax.
  UINTN DestLength = BoundedLength(Destination, DestMax);
  if (DestLength == DestMax)
    return Fail(Destination, DestMax, EFI_BAD_BUFFER_SIZE);
  UINTN Room = DestMax - DestLength; // at least 1: room for the terminator
  // With DestMax 8 holding "abc", Room is 5, so "wxyz" fits exactly and the terminator lands at
  // index 7.
  UINTN SourceLength = BoundedLength(Source, Room);
  if (SourceLength >= Room)
    return Fail(Destination, DestMax, EFI_BUFFER_TOO_SMALL);
  // SourceLength + 1 characters were read, because a scan that reached Room was already refused
  // above.
  if (Overlaps(Destination, DestMax * sizeof(C), Source, (SourceLength + 1) * sizeof(C)))
    return Fail(Destination, DestMax, EFI_ACCESS_DENIED);
  // The first source character overwrites the old terminator.
  C *Tail = Destination + DestLength;
  for (UINTN Index = 0; Index < SourceLength; ++Index)
    Tail[Index] = Source[Index];
  Tail[SourceLength] = 0;
  return EFI_SUCCESS;
}

// Tries each start position in turn and tests the match before the end of String, so an empty
// SearchString matches at String itself.
template <typename C> C *Find(const C *String, const C *SearchString) {
  if (String == nullptr || SearchString == nullptr)
    return nullptr;
  for (const C *Start = String;; ++Start) {
    UINTN Index = 0;
    // String's terminator differs from any remaining search character, so the inner scan stops at
    // String's end.
    while (SearchString[Index] != 0 && Start[Index] == SearchString[Index])
      ++Index;
    if (SearchString[Index] == 0)
      return (C *)Start;
    if (*Start == 0)
      return nullptr;
  }
}

// Returns -1 for a non-digit. Base 10 takes only '0'..'9'; base 16 also takes letters of either
// case.
inline INT32 DigitValue(UINT32 Code, UINT32 Base) {
  INT32 Value = -1;
  if (Code >= '0' && Code <= '9')
    Value = (INT32)(Code - '0');
  else if (Base == 16 && Code >= 'a' && Code <= 'f')
    Value = (INT32)(Code - 'a' + 10);
  else if (Base == 16 && Code >= 'A' && Code <= 'F')
    Value = (INT32)(Code - 'A' + 10);
  return Value;
}

template <typename C>
EFI_STATUS ParseUint64(const C *String, UINT32 Base, C **EndPointer, UINT64 *Data) {
  // Set before the argument checks, so a failure leaves it at String.
  if (EndPointer != nullptr)
    *EndPointer = (C *)String;
  if (String == nullptr || Data == nullptr)
    return EFI_INVALID_PARAMETER;
  const C *P = String;
  while (*P == ' ' || *P == '\t')
    ++P;
  // A prefix counts only when a digit follows it: "0xg" is the number 0
  // followed by "xg".
  if (Base == 16 && P[0] == '0' && (P[1] == 'x' || P[1] == 'X') &&
      DigitValue(CodeOf(P[2]), 16) >= 0)
    P += 2;
  UINT64 Value = 0;
  bool Overflow = false;
  // For base 10, when Value is 1844674407370955161, a digit 5 still fits and gives MAX_UINT64, but
  // a 6 exceeds (MAX_UINT64 - 6) / 10 = 1844674407370955160. Digits after an overflow are still
  // consumed, so EndPointer moves past them all.
  for (INT32 Digit; (Digit = DigitValue(CodeOf(*P), Base)) >= 0; ++P) {
    // Checked before the multiply, so Value never wraps.
    if (Overflow || Value > (MAX_UINT64 - (UINT64)Digit) / Base)
      Overflow = true;
    else
      Value = Value * Base + (UINT64)Digit;
  }
  if (EndPointer != nullptr)
    *EndPointer = (C *)P;
  *Data = Overflow ? MAX_UINT64 : Value;
  return Overflow ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

// The status is dropped: overflow leaves MAX_UINT64, and no digits leave 0.
template <typename C> UINT64 ParsePlain(const C *String, UINT32 Base) {
  UINT64 Value = 0;
  if (String == nullptr)
    return 0;
  ParseUint64<C>(String, Base, nullptr, &Value);
  return Value;
}

} // namespace

UINTN AsciiStrLen(const CHAR8 *String) {
  return BoundedLength(String, MAX_UINTN);
}
UINTN AsciiStrnLenS(const CHAR8 *String, UINTN MaxSize) {
  return BoundedLength(String, MaxSize);
}
UINTN StrLen(const CHAR16 *String) {
  return BoundedLength(String, MAX_UINTN);
}
UINTN StrnLenS(const CHAR16 *String, UINTN MaxSize) {
  return BoundedLength(String, MaxSize);
}
UINTN AsciiStrSize(const CHAR8 *String) {
  // Counts the terminator in bytes, so u"ab" gives 6.
  return String == nullptr ? 0 : AsciiStrLen(String) + 1;
}
UINTN StrSize(const CHAR16 *String) {
  return String == nullptr ? 0 : (StrLen(String) + 1) * sizeof(CHAR16);
}

INTN AsciiStrCmp(const CHAR8 *First, const CHAR8 *Second) {
  return Compare(First, Second, MAX_UINTN, false);
}
INTN AsciiStrnCmp(const CHAR8 *First, const CHAR8 *Second, UINTN Length) {
  return Compare(First, Second, Length, false);
}
INTN AsciiStriCmp(const CHAR8 *First, const CHAR8 *Second) {
  return Compare(First, Second, MAX_UINTN, true);
}
INTN StrCmp(const CHAR16 *First, const CHAR16 *Second) {
  return Compare(First, Second, MAX_UINTN, false);
}
INTN StrnCmp(const CHAR16 *First, const CHAR16 *Second, UINTN Length) {
  return Compare(First, Second, Length, false);
}

EFI_STATUS AsciiStrCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source) {
  // A Length of MAX_UINTN makes DestMax alone the scan limit.
  return CopyString(Destination, DestMax, Source, MAX_UINTN);
}
EFI_STATUS AsciiStrnCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source, UINTN Length) {
  return CopyString(Destination, DestMax, Source, Length);
}
EFI_STATUS AsciiStrCatS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source) {
  return CatString(Destination, DestMax, Source);
}
EFI_STATUS StrCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source) {
  return CopyString(Destination, DestMax, Source, MAX_UINTN);
}
EFI_STATUS StrnCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Length) {
  return CopyString(Destination, DestMax, Source, Length);
}
EFI_STATUS StrCatS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source) {
  return CatString(Destination, DestMax, Source);
}
// Both conversions share CopyString; the character types differ, so FromCode does the conversion.
EFI_STATUS AsciiStrToUnicodeStrS(const CHAR8 *Source, CHAR16 *Destination, UINTN DestMax) {
  return CopyString(Destination, DestMax, Source, MAX_UINTN);
}
EFI_STATUS UnicodeStrToAsciiStrS(const CHAR16 *Source, CHAR8 *Destination, UINTN DestMax) {
  return CopyString(Destination, DestMax, Source, MAX_UINTN);
}

CHAR8 *AsciiStrStr(const CHAR8 *String, const CHAR8 *SearchString) {
  return Find(String, SearchString);
}
CHAR16 *StrStr(const CHAR16 *String, const CHAR16 *SearchString) {
  return Find(String, SearchString);
}

EFI_STATUS AsciiStrDecimalToUint64S(const CHAR8 *String, CHAR8 **EndPointer, UINT64 *Data) {
  return ParseUint64(String, 10, EndPointer, Data);
}
EFI_STATUS AsciiStrHexToUint64S(const CHAR8 *String, CHAR8 **EndPointer, UINT64 *Data) {
  return ParseUint64(String, 16, EndPointer, Data);
}
EFI_STATUS StrDecimalToUint64S(const CHAR16 *String, CHAR16 **EndPointer, UINT64 *Data) {
  return ParseUint64(String, 10, EndPointer, Data);
}
EFI_STATUS StrHexToUint64S(const CHAR16 *String, CHAR16 **EndPointer, UINT64 *Data) {
  return ParseUint64(String, 16, EndPointer, Data);
}
// These plain forms return the value directly, with no status or end pointer.
UINT64 AsciiStrDecimalToUint64(const CHAR8 *String) {
  return ParsePlain(String, 10);
}
UINT64 AsciiStrHexToUint64(const CHAR8 *String) {
  return ParsePlain(String, 16);
}
UINT64 StrDecimalToUint64(const CHAR16 *String) {
  return ParsePlain(String, 10);
}
UINT64 StrHexToUint64(const CHAR16 *String) {
  return ParsePlain(String, 16);
}
