// The print formatter. One engine, a template over the output and format
// character types, serves all four ASCII/UCS-2 combinations and both
// dialects; the output goes into a buffer or, character by character, to a
// caller's sink. Every loop that emits characters stops as soon as the
// output is full, so a huge width or precision costs no more than the
// buffer.
#include "lib/support/Print.h"

namespace {

const CHAR8 *const kErrorNames[] = {
    nullptr, // 0 is not an error code
    "Load Error",
    "Invalid Parameter",
    "Unsupported",
    "Bad Buffer Size",
    "Buffer Too Small",
    "Not Ready",
    "Device Error",
    "Write Protected",
    "Out of Resources",
    "Volume Corrupt",
    "Volume Full",
    "No Media",
    "Media changed",
    "Not Found",
    "Access Denied",
    "No Response",
    "No mapping",
    "Time out",
    "Not started",
    "Already started",
    "Aborted",
    "ICMP Error",
    "TFTP Error",
    "Protocol Error",
    "Incompatible Version",
    "Security Violation",
    "CRC Error",
    "End of Media",
    nullptr,
    nullptr,
    "End of File",
    "Invalid Language",
    "Compromised Data",
    "IP Address Conflict",
    "HTTP Error",
};
static_assert(ARRAY_SIZE(kErrorNames) == 36);

const CHAR8 *const kWarningNames[] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
    "Warning File System",
    "Warning Reset Required",
};

const CHAR8 kUpperDigits[] = "0123456789ABCDEF";
const CHAR8 kLowerDigits[] = "0123456789abcdef";

inline UINT32 CodeOf(CHAR8 Char) {
  return (UINT8)Char;
}
inline UINT32 CodeOf(CHAR16 Char) {
  return Char;
}

// The output: a buffer with room for Capacity characters including the
// terminator (Capacity is at least 1), or, with Callback set, the caller's
// sink (ASCII only), which takes characters until it answers FALSE.
template <typename C> struct Sink {
  C *Buffer;
  UINTN Capacity;
  UINTN Length;
  PRINT_PUT Callback = nullptr;
  void *Context = nullptr;

  bool Put(UINT32 Code) {
    if (sizeof(C) == 1 && Code > 0xFF)
      Code = '?'; // no CHAR8 form
    if (Callback != nullptr) {
      if (!Callback(Context, (CHAR8)Code))
        return false;
      ++Length;
      return true;
    }
    if (Length + 1 >= Capacity)
      return false;
    Buffer[Length++] = (C)Code;
    return true;
  }
  bool Repeat(UINT32 Code, UINTN Count) {
    for (; Count != 0; --Count) {
      if (!Put(Code))
        return false;
    }
    return true;
  }
};

struct FieldSpec {
  bool Left = false;
  bool Zero = false;
  bool HasPrecision = false;
  UINTN Width = 0;
  UINTN Precision = 0;
};

template <typename C, typename S>
void EmitString(Sink<C> &Out, const FieldSpec &Spec, const S *Text) {
  UINTN Limit = Spec.HasPrecision ? Spec.Precision : ~(UINTN)0;
  UINTN Length = 0;
  while (Length < Limit && Text[Length] != 0)
    ++Length;
  UINTN Pad = Spec.Width > Length ? Spec.Width - Length : 0;
  if (!Spec.Left && !Out.Repeat(' ', Pad))
    return;
  for (UINTN Index = 0; Index < Length; ++Index) {
    if (!Out.Put(CodeOf(Text[Index])))
      return;
  }
  if (Spec.Left)
    Out.Repeat(' ', Pad);
}

template <typename C>
void EmitNumber(Sink<C> &Out, const FieldSpec &Spec, UINT64 Magnitude, bool Negative, UINT32 Base,
                const CHAR8 *Digits) {
  CHAR8 Text[24]; // 20 decimal digits at most
  UINTN Count = 0;
  do {
    Text[Count++] = Digits[Magnitude % Base];
    Magnitude /= Base;
  } while (Magnitude != 0);

  UINTN Zeros = Spec.HasPrecision && Spec.Precision > Count ? Spec.Precision - Count : 0;
  UINTN Length = (Negative ? 1 : 0) + Zeros + Count;
  UINTN Pad = Spec.Width > Length ? Spec.Width - Length : 0;
  // Zero padding goes between the sign and the digits; a precision or
  // left-justification turns it off, as in C.
  if (Spec.Zero && !Spec.Left && !Spec.HasPrecision) {
    Zeros += Pad;
    Pad = 0;
  }
  if (!Spec.Left && !Out.Repeat(' ', Pad))
    return;
  if (Negative && !Out.Put('-'))
    return;
  if (!Out.Repeat('0', Zeros))
    return;
  while (Count != 0) {
    if (!Out.Put((UINT8)Text[--Count]))
      return;
  }
  if (Spec.Left)
    Out.Repeat(' ', Pad);
}

// Appends Value as hex to Text at *Position, with exactly Digits digits.
void AppendHex(CHAR8 *Text, UINTN *Position, UINT64 Value, UINTN Digits) {
  for (UINTN Index = Digits; Index != 0; --Index)
    Text[(*Position)++] = kUpperDigits[(Value >> (4 * (Index - 1))) & 0xF];
}

template <typename C> void EmitGuid(Sink<C> &Out, const FieldSpec &Spec, const EFI_GUID *Guid) {
  CHAR8 Text[37];
  UINTN Position = 0;
  AppendHex(Text, &Position, Guid->Data1, 8);
  Text[Position++] = '-';
  AppendHex(Text, &Position, Guid->Data2, 4);
  Text[Position++] = '-';
  AppendHex(Text, &Position, Guid->Data3, 4);
  Text[Position++] = '-';
  for (UINTN Index = 0; Index < 8; ++Index) {
    if (Index == 2)
      Text[Position++] = '-';
    AppendHex(Text, &Position, Guid->Data4[Index], 2);
  }
  Text[Position] = 0;
  EmitString(Out, Spec, Text);
}

template <typename C> void EmitStatus(Sink<C> &Out, const FieldSpec &Spec, EFI_STATUS Status) {
  const CHAR8 *Name = StatusName(Status);
  CHAR8 Text[19]; // "0x" and 16 digits
  if (Name == nullptr) {
    UINTN Digits = 1;
    while (Digits < 16 && (Status >> (4 * Digits)) != 0)
      ++Digits;
    UINTN Position = 0;
    Text[Position++] = '0';
    Text[Position++] = 'x';
    AppendHex(Text, &Position, Status, Digits);
    Text[Position] = 0;
    Name = Text;
  }
  FieldSpec Field = Spec;
  Field.HasPrecision = false;
  EmitString(Out, Field, Name);
}

// Reads the digits of a width or precision, saturating far above any
// useful value instead of wrapping.
template <typename F> const F *ReadCount(const F *Format, UINTN *Count) {
  *Count = 0;
  while (*Format >= '0' && *Format <= '9') {
    if (*Count < 0x100000)
      *Count = *Count * 10 + (UINTN)(*Format - '0');
    ++Format;
  }
  return Format;
}

// The boot log's dialect: "%", an optional "0" (zero padding), an optional
// width (at most kBootLogMaxWidth, a field of the diagnostics' 32-character
// buffer), an optional "l" or "ll" (64 bits; otherwise the slot's low 32),
// then u, x, c, s (a CHAR8 string; no width, NULL prints nothing) or %.
// Any other conversion prints nothing and takes no argument. Without an
// argument list, conversions that need one print nothing.
constexpr UINTN kBootLogMaxWidth = 31;

void FormatBootLog(Sink<CHAR8> &Out, const CHAR8 *P, VA_LIST *Args) {
  while (*P != '\0') {
    if (*P != '%') {
      if (!Out.Put((UINT8)*P++))
        return;
      continue;
    }
    ++P;
    FieldSpec Spec;
    if (*P == '0') {
      Spec.Zero = true;
      ++P;
    }
    // Capped as it is read: a long run of digits can neither overflow nor
    // ask for more than the field holds.
    while (*P >= '0' && *P <= '9') {
      Spec.Width = Spec.Width * 10 + (UINTN)(*P++ - '0');
      if (Spec.Width > kBootLogMaxWidth)
        Spec.Width = kBootLogMaxWidth;
    }
    bool Long = false;
    if (*P == 'l') {
      Long = true;
      if (*++P == 'l')
        ++P;
    }
    CHAR8 Conversion = *P;
    if (Conversion == '\0')
      return;
    ++P;
    if (Conversion == '%') {
      Out.Put('%');
      continue;
    }
    if (Args == nullptr)
      continue;
    switch (Conversion) {
    case 'u':
    case 'x': {
      UINT64 Value = VA_ARG(*Args, UINT64);
      EmitNumber(Out, Spec, Long ? Value : (UINT32)Value, false, Conversion == 'x' ? 16 : 10,
                 kLowerDigits);
      break;
    }
    case 'c': {
      CHAR8 Character = (CHAR8)VA_ARG(*Args, UINT64);
      if (Character != '\0')
        Out.Put((UINT8)Character);
      break;
    }
    case 's': {
      const CHAR8 *Text = (const CHAR8 *)(UINTN)VA_ARG(*Args, UINT64);
      if (Text != nullptr)
        EmitString(Out, FieldSpec{}, Text);
      break;
    }
    default:
      break;
    }
  }
}

// The firmware's dialect (Print.h).
template <typename C, typename F> void FormatFirmware(Sink<C> &Out, const F *P, VA_LIST &Args) {
  while (*P != 0) {
    if (*P != '%') {
      if (!Out.Put(CodeOf(*P)))
        break;
      ++P;
      continue;
    }

    const F *Directive = P++;
    FieldSpec Spec;
    for (;; ++P) {
      if (*P == '-')
        Spec.Left = true;
      else if (*P == '0')
        Spec.Zero = true;
      else
        break;
    }
    if (*P == '*') {
      INT32 Width = (INT32)VA_ARG(Args, UINT64);
      Spec.Left = Spec.Left || Width < 0;
      Spec.Width = Width < 0 ? (UINTN)(-(INT64)Width) : (UINTN)Width;
      ++P;
    } else {
      P = ReadCount(P, &Spec.Width);
    }
    if (*P == '.') {
      ++P;
      Spec.HasPrecision = true;
      if (*P == '*') {
        INT32 Precision = (INT32)VA_ARG(Args, UINT64);
        Spec.HasPrecision = Precision >= 0;
        Spec.Precision = Precision >= 0 ? (UINTN)Precision : 0;
        ++P;
      } else {
        P = ReadCount(P, &Spec.Precision);
      }
    }
    bool Long = false;
    while (*P == 'l' || *P == 'L') {
      Long = true;
      ++P;
    }

    // Every integer conversion reads the whole 8-byte slot; the 32-bit
    // forms then use its low half, whatever the caller left in the high one.
    switch (*P) {
    case 'a': {
      const CHAR8 *Text = (const CHAR8 *)VA_ARG(Args, void *);
      EmitString(Out, Spec, Text != nullptr ? Text : "<null string>");
      break;
    }
    case 's': {
      const CHAR16 *Text = (const CHAR16 *)VA_ARG(Args, void *);
      if (Text != nullptr)
        EmitString(Out, Spec, Text);
      else
        EmitString(Out, Spec, "<null string>");
      break;
    }
    case 'g': {
      const EFI_GUID *Guid = (const EFI_GUID *)VA_ARG(Args, void *);
      if (Guid != nullptr)
        EmitGuid(Out, Spec, Guid);
      else
        EmitString(Out, Spec, "<null guid>");
      break;
    }
    case 'r':
      EmitStatus(Out, Spec, (EFI_STATUS)VA_ARG(Args, UINT64));
      break;
    case 'c': {
      // A zero character would end the text early; it prints nothing.
      CHAR16 Text[2] = {(CHAR16)VA_ARG(Args, UINT64), 0};
      EmitString(Out, Spec, Text);
      break;
    }
    case 'd':
    case 'i': {
      UINT64 Slot = VA_ARG(Args, UINT64);
      INT64 Value = Long ? (INT64)Slot : (INT64)(INT32)(UINT32)Slot;
      // Negate in unsigned arithmetic: -INT64_MIN does not exist.
      UINT64 Magnitude = Value < 0 ? 0 - (UINT64)Value : (UINT64)Value;
      EmitNumber(Out, Spec, Magnitude, Value < 0, 10, kLowerDigits);
      break;
    }
    case 'u':
    case 'x':
    case 'X': {
      UINT64 Slot = VA_ARG(Args, UINT64);
      UINT64 Value = Long ? Slot : (UINT32)Slot;
      UINT32 Base = *P == 'u' ? 10 : 16;
      EmitNumber(Out, Spec, Value, false, Base, *P == 'x' ? kLowerDigits : kUpperDigits);
      break;
    }
    case 'p': {
      FieldSpec Field = Spec;
      Field.HasPrecision = true;
      Field.Precision = 16;
      EmitNumber(Out, Field, (UINT64)(UINTN)VA_ARG(Args, void *), false, 16, kUpperDigits);
      break;
    }
    case '%':
      Out.Put('%');
      break;
    default:
      // Unknown, or the format ended inside the directive: print the
      // directive as written and take no argument.
      for (const F *Q = Directive; Q < P; ++Q)
        Out.Put(CodeOf(*Q));
      if (*P == 0)
        continue;
      Out.Put(CodeOf(*P));
      break;
    }
    ++P;
  }
}

template <typename C, typename F>
UINTN Format(C *Buffer, UINTN Capacity, const F *FormatString, VA_LIST Args) {
  if (Buffer == nullptr || Capacity == 0)
    return 0;
  Sink<C> Out = {Buffer, Capacity, 0};
  if (FormatString != nullptr)
    FormatFirmware(Out, FormatString, Args);
  Buffer[Out.Length] = 0;
  return Out.Length;
}

// Either dialect, into Out; the caller's list advances past what was used.
UINTN FormatDialect(Sink<CHAR8> &Out, PRINT_DIALECT Dialect, const CHAR8 *FormatString,
                    VA_LIST *ArgList) {
  if (FormatString == nullptr)
    return 0;
  if (Dialect == PrintDialectBootLog) {
    FormatBootLog(Out, FormatString, ArgList);
  } else if (ArgList != nullptr) {
    FormatFirmware(Out, FormatString, *ArgList);
  } else {
    // Without a list the firmware dialect has no arguments to read: the
    // text up to the first conversion is all that can be printed.
    for (const CHAR8 *P = FormatString; *P != '\0' && *P != '%'; ++P) {
      if (!Out.Put((UINT8)*P))
        break;
    }
  }
  return Out.Length;
}

} // namespace

UINTN FormatAscii(PRINT_DIALECT Dialect, CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format,
                  VA_LIST *ArgList) {
  if (Buffer == nullptr || BufferSize == 0)
    return 0;
  Sink<CHAR8> Out = {Buffer, BufferSize, 0};
  FormatDialect(Out, Dialect, Format, ArgList);
  Buffer[Out.Length] = 0;
  return Out.Length;
}

UINTN FormatAsciiTo(PRINT_DIALECT Dialect, PRINT_PUT Put, void *Context, const CHAR8 *Format,
                    VA_LIST *ArgList) {
  if (Put == nullptr)
    return 0;
  Sink<CHAR8> Out = {nullptr, 0, 0, Put, Context};
  return FormatDialect(Out, Dialect, Format, ArgList);
}

const CHAR8 *StatusName(EFI_STATUS Status) {
  if (Status < ARRAY_SIZE(kWarningNames))
    return kWarningNames[Status];
  if ((Status & MAX_BIT) != 0 && (Status & ~MAX_BIT) < ARRAY_SIZE(kErrorNames))
    return kErrorNames[Status & ~MAX_BIT];
  return nullptr;
}

UINTN EFIAPI AsciiVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString,
                          VA_LIST Marker) {
  return Format(StartOfBuffer, BufferSize, FormatString, Marker);
}

UINTN EFIAPI AsciiSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Length = Format(StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END(Marker);
  return Length;
}

UINTN EFIAPI AsciiVSPrintUnicodeFormat(CHAR8 *StartOfBuffer, UINTN BufferSize,
                                       const CHAR16 *FormatString, VA_LIST Marker) {
  return Format(StartOfBuffer, BufferSize, FormatString, Marker);
}

UINTN EFIAPI AsciiSPrintUnicodeFormat(CHAR8 *StartOfBuffer, UINTN BufferSize,
                                      const CHAR16 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Length = Format(StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END(Marker);
  return Length;
}

// The UCS-2 forms take the buffer size in bytes; an odd last byte is unused.
UINTN EFIAPI UnicodeVSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString,
                            VA_LIST Marker) {
  return Format(StartOfBuffer, BufferSize / sizeof(CHAR16), FormatString, Marker);
}

UINTN EFIAPI UnicodeSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString,
                           ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Length = Format(StartOfBuffer, BufferSize / sizeof(CHAR16), FormatString, Marker);
  VA_END(Marker);
  return Length;
}

UINTN EFIAPI UnicodeVSPrintAsciiFormat(CHAR16 *StartOfBuffer, UINTN BufferSize,
                                       const CHAR8 *FormatString, VA_LIST Marker) {
  return Format(StartOfBuffer, BufferSize / sizeof(CHAR16), FormatString, Marker);
}

UINTN EFIAPI UnicodeSPrintAsciiFormat(CHAR16 *StartOfBuffer, UINTN BufferSize,
                                      const CHAR8 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Length = Format(StartOfBuffer, BufferSize / sizeof(CHAR16), FormatString, Marker);
  VA_END(Marker);
  return Length;
}
