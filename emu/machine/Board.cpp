// Board files: the keys, the value syntax and the checks of the text.
#include "emu/machine/Board.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>

#include "PlatformData.h"
#include "emu/machine/HostFile.h"
#include "tools/common/Numbers.h"
#include "tools/common/Text.h"
#include "uefi/UefiServices.h"

namespace emu {

namespace {

using host::NumberKind;

// Wraps the text, as host::Printable renders it, in single quotes, so every message shows where a
// user's value begins and ends.
std::string Quote(const std::string &Text) {
  return "'" + host::Printable(Text) + "'";
}

// ---- Values --------------------------------------------------------------------

// A count or a TCP port, whose bounds a person reads in decimal.
bool ParseCountIn(const std::string &Text, uint64_t Min, uint64_t Max, uint64_t *Value,
                  std::string *Why) {
  // The text is parsed as a plain number first and only then bounded. With Min at 0 nothing can
  // lie below, so the message names only the upper bound: a port of 70000 reads "'70000' is above
  // 65535".
  uint64_t N;
  if (!host::ParseNumber(Text, NumberKind::Plain, &N, Why))
    return false;
  if (N < Min || N > Max) {
    *Why = Quote(Text) + (Min == 0 ? " is above " + std::to_string(Max)
                                   : " is out of range (" + std::to_string(Min) + " to " +
                                         std::to_string(Max) + ")");
    return false;
  }
  *Value = N;
  return true;
}

// A time in microseconds, at most Max: a bare number counts microseconds
// (as these keys always have), a suffix gives the unit (us, ms, s, min).
bool ParseMicroseconds(const std::string &Text, uint64_t Max, uint64_t *Us, std::string *Why) {
  uint64_t N;
  std::string BareWhy;
  // A bare number is tried first and counts as microseconds. Only a failure that host::ParseNumber
  // reports as an unknown suffix earns a second try as a duration; any other reason, such as a
  // number too large, is reported as it stands.
  if (!host::ParseNumber(Text, NumberKind::Plain, &N, &BareWhy)) {
    // Not a bare number: a duration with its unit, or the reason it is none.
    std::string UnitWhy;
    if (BareWhy.find("unknown suffix") == std::string::npos) {
      *Why = BareWhy;
      return false;
    }
    // The duration parse's result is taken as microseconds. If it, too, finds no suffix it knows,
    // the message lists the units instead of repeating the parser's words.
    if (!host::ParseNumber(Text, NumberKind::Duration, &N, &UnitWhy)) {
      *Why =
          UnitWhy.find("unknown suffix") == std::string::npos
              ? UnitWhy
              : Quote(Text) + " has no unit of time (us, ms, s or min; microseconds without one)";
      return false;
    }
  }
  // The bound is checked after either route, so a bare number and one with a unit are held to the
  // same Max; the message shows Max as a duration.
  if (N > Max) {
    *Why = Quote(Text) + " is above " + host::FormatNumber(Max, NumberKind::Duration);
    return false;
  }
  *Us = N;
  return true;
}

bool ParseBool(const std::string &Text, bool *Value, std::string *Why) {
  // Matched exactly and case-sensitively, so "True" or "YES" is refused. Each match sets *Value
  // and returns true through the comma operator.
  static const char *const kTrue[] = {"true", "yes", "on", "1"};
  static const char *const kFalse[] = {"false", "no", "off", "0"};
  for (const char *T : kTrue)
    if (Text == T)
      return *Value = true, true;
  for (const char *F : kFalse)
    if (Text == F)
      return *Value = false, true;
  *Why = Quote(Text) + " is not a boolean (true/false, yes/no, on/off, 1/0)";
  return false;
}

// `YYYY-MM-DD hh:mm:ss`, every field with its exact number of digits.
bool ParseCivilTime(const std::string &Text, CivilTime *Value, std::string *Why) {
  // sizeof counts the terminating zero, hence the 1 taken off, leaving 19 characters. Each 'd'
  // must be a digit and every other character must match the pattern itself.
  static const char kPattern[] = "dddd-dd-dd dd:dd:dd";
  bool Shape = Text.size() == sizeof kPattern - 1;
  for (size_t I = 0; Shape && I < Text.size(); ++I)
    Shape = kPattern[I] == 'd' ? isdigit((unsigned char)Text[I]) != 0 : Text[I] == kPattern[I];
  if (!Shape) {
    *Why = Quote(Text) + " is not a time of the form YYYY-MM-DD hh:mm:ss";
    return false;
  }
  CivilTime T;
  // The shape check has made each field digits only, so atoi reads each fixed slice whole: year at
  // 0, month at 5, day at 8, hour at 11, minute at 14 and second at 17.
  T.Year = atoi(Text.substr(0, 4).c_str());
  T.Month = atoi(Text.substr(5, 2).c_str());
  T.Day = atoi(Text.substr(8, 2).c_str());
  T.Hour = atoi(Text.substr(11, 2).c_str());
  T.Minute = atoi(Text.substr(14, 2).c_str());
  T.Second = atoi(Text.substr(17, 2).c_str());
  // Years before 1900 are refused here; the rest of the date's validity is left to
  // IsValidCivilTime.
  if (T.Year < 1900 || !IsValidCivilTime(T)) {
    *Why = Quote(Text) + " is not a valid date and time (years from 1900)";
    return false;
  }
  *Value = T;
  return true;
}

// Splits a value into whitespace-separated words.
std::vector<std::string> Words(const std::string &Text) {
  // Splits at any run of whitespace. A blank value yields no words, which each caller's count
  // check then refuses.
  std::istringstream In(Text);
  std::vector<std::string> Result;
  for (std::string W; In >> W;)
    Result.push_back(W);
  return Result;
}

// Declared ahead of its definition among the line helpers, because ParseEmmcWindow below uses it.
std::string Trim(std::string_view S);

// A four-character SMC key or type name; a shorter type is padded with
// blanks ("ui8" is "ui8 ").
bool ParseSmcName(const std::string &Text, bool Pad, uint32_t *Name, std::string *Why) {
  // One to four characters, each from 0x21 to 0x7E, so a blank inside a name is refused. Without
  // Pad the name must have four characters; with Pad a shorter type passes and SmcKeyName fills it
  // with blanks.
  bool Printable = !Text.empty() && Text.size() <= 4;
  for (char C : Text)
    Printable = Printable && C > 0x20 && C < 0x7F;
  if (!Printable || (!Pad && Text.size() != 4)) {
    *Why = Quote(Text) + " is not a four-character SMC name";
    return false;
  }
  *Name = SmcKeyName(Text);
  return true;
}

// Hex digits in pairs, 1 to Max bytes.
bool ParseHexBytes(const std::string &Hex, size_t Max, std::vector<uint8_t> *Out,
                   std::string *Why) {
  // The length is checked before any digit. The byte count is half the digit count, so a Max of
  // 120 allows 240 digits; "0100" becomes the two bytes 0x01 and 0x00.
  if (Hex.size() % 2 != 0 || Hex.empty() || Hex.size() / 2 > Max) {
    *Why = "the value " + Quote(Hex) + " must be 1 to " + std::to_string(Max) +
           " bytes as pairs of hex digits";
    return false;
  }
  // Cleared only once the length passes, so a bad digit later leaves *Out holding the bytes read
  // before it.
  Out->clear();
  for (size_t I = 0; I < Hex.size(); I += 2) {
    int High = host::HexDigitValue(Hex[I]), Low = host::HexDigitValue(Hex[I + 1]);
    if (High < 0 || Low < 0) {
      *Why = "the value " + Quote(Hex) + " is not hex digits";
      return false;
    }
    Out->push_back((uint8_t)(High << 4 | Low));
  }
  return true;
}

// `NAME TYPE HEX [ro]`: a key, its type, its value as hex digits (1-120
// bytes) and, optionally, read-only.
bool ParseSmcKey(const std::string &Text, uint32_t *Name, SmcKeyValue *Key, std::string *Why) {
  std::vector<std::string> W = Words(Text);
  // Three words, or four when the fourth is exactly "ro"; anything else gets the usage example.
  if (W.size() < 3 || W.size() > 4 || (W.size() == 4 && W[3] != "ro")) {
    *Why = "expected 'NAME TYPE HEXBYTES [ro]', as in 'STDK ui16 0100'";
    return false;
  }
  uint32_t Type;
  // The key name must have four characters; the type may be shorter and is padded.
  if (!ParseSmcName(W[0], false, Name, Why) || !ParseSmcName(W[1], true, &Type, Why))
    return false;
  std::vector<uint8_t> Value;
  if (!ParseHexBytes(W[2], kSmcValueMax, &Value, Why))
    return false;
  // Writable only without "ro". The attribute follows it as SmcKeyStore::Define builds it: read
  // always, write only for a writable key.
  bool Writable = W.size() == 3;
  Key->Type = Type;
  Key->Attribute = (uint8_t)(kSmcAttributeRead | (Writable ? kSmcAttributeWrite : 0));
  Key->Value = std::move(Value);
  Key->Writable = Writable;
  return true;
}

// Four decimal bytes separated by dots.
bool ParseIpv4(const std::string &Text, Ipv4Address *Ip, std::string *Why) {
  unsigned A[4];
  char End;
  if (sscanf(Text.c_str(), "%3u.%3u.%3u.%3u%c", &A[0], &A[1], &A[2], &A[3], &End) != 4 ||
      A[0] > 255 || A[1] > 255 || A[2] > 255 || A[3] > 255 ||
      Text.find_first_not_of("0123456789.") != std::string::npos) {
    *Why = Quote(Text) + " is not an IPv4 address (as in 10.0.2.2)";
    return false;
  }
  *Ip = {(uint8_t)A[0], (uint8_t)A[1], (uint8_t)A[2], (uint8_t)A[3]};
  return true;
}

// `DELAY_US HEX`: a frame for the controller, due DELAY_US after its
// receive engine is first enabled; at least a header, at most a jumbo frame.
bool ParseLinkFrame(const std::string &Text, NetControllerConfig *C, std::string *Why) {
  // Exactly two words: the delay, then the frame's hex digits.
  std::vector<std::string> W = Words(Text);
  uint64_t DelayUs;
  std::vector<uint8_t> Frame;
  if (W.size() != 2) {
    *Why = "expected 'DELAY_US HEXBYTES', as in '500 ffffffffffff020000000001...'";
    return false;
  }
  // The delay is held to a minute and the frame to kLinkFrameMax bytes; the 14-byte header minimum
  // is checked after.
  if (!ParseMicroseconds(W[0], 60'000'000, &DelayUs, Why) ||
      !ParseHexBytes(W[1], kLinkFrameMax, &Frame, Why))
    return false;
  if (Frame.size() < kEthernetHeaderBytes) {
    *Why = "a frame holds at least the 14-byte Ethernet header";
    return false;
  }
  // Appended, so each NicLinkFrame line queues one more frame in the order given; the delay is
  // kept in picoseconds.
  C->LinkFrames.emplace_back(DelayUs * kPsPerUs, std::move(Frame));
  return true;
}

// `BB:DD.F` in hex: bus 0-FF, device 0-1F, function 0-7.
template <class C> bool ParsePciLocation(const std::string &Text, C *Config, std::string *Why) {
  // Works for any config with Bus, Device and Function fields. sscanf's %x would take a 0x prefix,
  // but the character check refuses the x, and a trailing character makes sscanf return 4.
  // "00:1c.0" gives bus 0, device 0x1C, function 0.
  unsigned Bus, Dev, Fn;
  char End;
  if (sscanf(Text.c_str(), "%x:%x.%x%c", &Bus, &Dev, &Fn, &End) != 3 || Bus > 0xFF || Dev > 0x1F ||
      Fn > 7 || Text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
    *Why = Quote(Text) + " is not a PCI location bus:device.function (hex, as in 00:1c.0)";
    return false;
  }
  Config->Bus = (uint8_t)Bus;
  Config->Device = (uint8_t)Dev;
  Config->Function = (uint8_t)Fn;
  return true;
}

// `BB:DD.F VVVV:DDDD CCSSPP`: location, vendor and device id, class code
// (all hex).
bool ParseMassStorage(const std::string &Text, MassStorageConfig *C, std::string *Why) {
  std::vector<std::string> W = Words(Text);
  unsigned Vendor, Device, Class;
  char End;
  // True when S holds only hex digits and colons: no blank, sign or 0x prefix that sscanf's %x
  // would accept.
  auto Hex = [](const std::string &S) {
    return S.find_first_not_of("0123456789abcdefABCDEF:") == std::string::npos;
  };
  if (W.size() != 3) {
    *Why = "expected 'BB:DD.F VVVV:DDDD CCSSPP', as in '02:00.0 144d:a808 010802'";
    return false;
  }
  if (!ParsePciLocation(W[0], C, Why))
    return false;
  // The ids must be exactly nine characters (four digits, a colon, four digits) with nothing after
  // them. The class must be six hex digits with no colon. "144d:a808 010802" gives vendor 0x144D,
  // device 0xA808 and class 0x010802.
  if (!Hex(W[1]) || sscanf(W[1].c_str(), "%4x:%4x%c", &Vendor, &Device, &End) != 2 ||
      W[1].size() != 9 || !Hex(W[2]) || W[2].find(':') != std::string::npos || W[2].size() != 6 ||
      sscanf(W[2].c_str(), "%6x", &Class) != 1) {
    *Why = "expected the ids as VVVV:DDDD and the class as six hex digits, as in "
           "'144d:a808 010802'";
    return false;
  }
  C->VendorId = (uint16_t)Vendor;
  C->DeviceId = (uint16_t)Device;
  C->ClassCode = Class;
  return true;
}

// Six hex bytes separated by ':' or '-'.
bool ParseMac(const std::string &Text, std::array<uint8_t, 6> *Mac, std::string *Why) {
  std::array<uint8_t, 6> Out{};
  size_t Pos = 0;
  // Walks three characters per byte: two hex digits, then ':' or '-' for the first five bytes and
  // the end of the text for the sixth. Six pairs and five separators make 17 characters, so the
  // last pair starts at 15 and must end at 17; separators may be mixed.
  for (size_t I = 0; I < Out.size(); ++I) {
    int High = Pos < Text.size() ? host::HexDigitValue(Text[Pos]) : -1;
    int Low = Pos + 1 < Text.size() ? host::HexDigitValue(Text[Pos + 1]) : -1;
    bool SeparatorOk = I + 1 == Out.size() ? Pos + 2 == Text.size()
                                           : Pos + 2 < Text.size() &&
                                                 (Text[Pos + 2] == ':' || Text[Pos + 2] == '-');
    if (High < 0 || Low < 0 || !SeparatorOk) {
      *Why = Quote(Text) + " is not a MAC address (six hex bytes, as in 00:1d:6a:4e:31:07)";
      return false;
    }
    Out[I] = (uint8_t)(High << 4 | Low);
    Pos += 3;
  }
  *Mac = Out;
  return true;
}

// A GUID in registry form (8-4-4-4-12 hex digits), or a platform-data key name.
bool ParsePlatformDataKey(const std::string &Text, EFI_GUID *Guid, std::string *Why) {
  // Platform-data key names are tried first; only then is the text held to the 36-character GUID
  // shape.
  for (const PlatformDataKeyName &K : kPlatformDataKeyNames) {
    if (Text == K.Name) {
      *Guid = K.Guid;
      return true;
    }
  }
  static const char kShape[] = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  bool Shape = Text.size() == sizeof kShape - 1;
  for (size_t I = 0; Shape && I < Text.size(); ++I)
    Shape = kShape[I] == 'x' ? host::HexDigitValue(Text[I]) >= 0 : Text[I] == '-';
  if (!Shape) {
    // The error lists every known name, comma-separated, in the table's order.
    std::string Names;
    for (const PlatformDataKeyName &K : kPlatformDataKeyNames)
      Names += std::string(Names.empty() ? "" : ", ") + K.Name;
    *Why = Quote(Text) + " is neither a GUID nor a key name (" + Names + ")";
    return false;
  }
  // Reads Digits hex digits starting at From as one number, first digit most significant. The
  // shape check has already made each of them a valid digit.
  auto Hex = [&](size_t From, size_t Digits) {
    uint64_t V = 0;
    for (size_t I = 0; I < Digits; ++I)
      V = V << 4 | (uint64_t)host::HexDigitValue(Text[From + I]);
    return V;
  };
  // Registry form keeps the fields in text order: Data1 in characters 0-7, Data2 in 9-12 and Data3
  // in 14-17. Data4's first two bytes are in 19-22 and its last six in 24-35.
  Guid->Data1 = (uint32_t)Hex(0, 8);
  Guid->Data2 = (uint16_t)Hex(9, 4);
  Guid->Data3 = (uint16_t)Hex(14, 4);
  Guid->Data4[0] = (uint8_t)Hex(19, 2);
  Guid->Data4[1] = (uint8_t)Hex(21, 2);
  for (int I = 0; I < 6; ++I)
    Guid->Data4[2 + I] = (uint8_t)Hex(24 + 2 * I, 2);
  return true;
}

// ---- Keys ----------------------------------------------------------------------

using Apply = std::function<bool(Board &, const std::string &, std::string *)>;

// A key that is not repeatable may appear once per board file. A repeatable one adds one item each
// time it is given. Set gets the value and the board copy, and fills Why when it refuses.
struct Key {
  const char *Name;
  bool Repeatable;
  Apply Set;
};

// Parses with Kind straight into the field; host::ParseNumberIn checks the bounds.
Apply NumberField(uint64_t Board::*Field, NumberKind Kind, uint64_t Min, uint64_t Max) {
  return [=](Board &B, const std::string &V, std::string *Why) {
    return host::ParseNumberIn(V, Kind, Min, Max, &(B.*Field), Why);
  };
}

// Parsed as 64 bits and narrowed only once it lies within 0..Max, so for any Max up to 0xFFFFFFFF
// the cast loses no bits.
Apply U32Field(uint32_t Board::*Field, uint32_t Max) {
  return [=](Board &B, const std::string &V, std::string *Why) {
    uint64_t N;
    if (!host::ParseNumberIn(V, NumberKind::Plain, 0, Max, &N, Why))
      return false;
    B.*Field = (uint32_t)N;
    return true;
  };
}

Apply BoolField(bool Board::*Field) {
  return [=](Board &B, const std::string &V, std::string *Why) {
    return ParseBool(V, &(B.*Field), Why);
  };
}

// A path is handed to the host as it is: an escape may not smuggle a
// control byte (a line break, say) into it.
bool CheckPath(const std::string &V, std::string *Why) {
  // host::FindBadByte returns the value's length when it finds no bad byte; any other index points
  // at a byte that is not text.
  if (host::FindBadByte(V) != V.size()) {
    *Why = "the path " + Quote(V) + " holds a byte that is not text";
    return false;
  }
  return true;
}

Apply PathField(std::string Board::*Field) {
  return [=](Board &B, const std::string &V, std::string *Why) {
    if (!CheckPath(V, Why))
      return false;
    B.*Field = V;
    return true;
  };
}

// A count within [Min, Max], its bounds in decimal.
template <typename T> Apply CountField(T Board::*Field, uint64_t Min, uint64_t Max) {
  // Unlike IntField, bounds errors come from ParseCountIn and so read in decimal.
  return [=](Board &B, const std::string &V, std::string *Why) {
    uint64_t N;
    if (!ParseCountIn(V, Min, Max, &N, Why))
      return false;
    B.*Field = (T)N;
    return true;
  };
}

// A narrow integer field within [Min, Max].
template <typename T> Apply IntField(T Board::*Field, uint64_t Min, uint64_t Max) {
  // Narrowed to T only after host::ParseNumberIn has held the value within Min..Max.
  return [=](Board &B, const std::string &V, std::string *Why) {
    uint64_t N;
    if (!host::ParseNumberIn(V, NumberKind::Plain, Min, Max, &N, Why))
      return false;
    B.*Field = (T)N;
    return true;
  };
}

// Writes into the board's network controller settings, bounded 0..Max.
template <typename T> Apply NicField(T NetControllerConfig::*Field, uint64_t Max) {
  return [=](Board &B, const std::string &V, std::string *Why) {
    uint64_t N;
    if (!host::ParseNumberIn(V, NumberKind::Plain, 0, Max, &N, Why))
      return false;
    B.Nic.*Field = (T)N;
    return true;
  };
}

Apply NicBool(bool NetControllerConfig::*Field) {
  return [=](Board &B, const std::string &V, std::string *Why) {
    return ParseBool(V, &(B.Nic.*Field), Why);
  };
}

// A delay in microseconds, kept in picoseconds.
Apply NicDelay(uint64_t NetControllerConfig::*Field) {
  return [=](Board &B, const std::string &V, std::string *Why) {
    uint64_t Us;
    // A minute at most.
    if (!ParseMicroseconds(V, 60'000'000, &Us, Why))
      return false;
    B.Nic.*Field = Us * kPsPerUs;
    return true;
  };
}

// One path of an array of them (key slots).
template <size_t N> Apply PathField(std::array<std::string, N> Board::*Field, size_t Index) {
  // The index is fixed when the key table is built: TrustedKey0 to TrustedKey3 each own one slot.
  return [=](Board &B, const std::string &V, std::string *Why) {
    if (!CheckPath(V, Why))
      return false;
    (B.*Field)[Index] = V;
    return true;
  };
}

// A field of the chipset's part of the board.
template <typename T, typename Part>
Apply ChipsetField(Part ChipsetBoard::*Section, T Part::*Field, uint64_t Max) {
  return [=](Board &B, const std::string &V, std::string *Why) {
    uint64_t N;
    if (!host::ParseNumberIn(V, NumberKind::Plain, 0, Max, &N, Why))
      return false;
    // .* binds left to right: the section of the chipset board is taken first, then the field
    // within it.
    B.Chipset.*Section.*Field = (T)N;
    return true;
  };
}

template <typename Part> Apply ChipsetBool(Part ChipsetBoard::*Section, bool Part::*Field) {
  return [=](Board &B, const std::string &V, std::string *Why) {
    return ParseBool(V, &(B.Chipset.*Section.*Field), Why);
  };
}

// `OFFSET WIDTH VALUE`: bytes of the ChipsetConfigHob's data.
bool ParseChipsetConfigPatch(Board &B, const std::string &V, std::string *Why) {
  // Three words: offset, width, value.
  std::vector<std::string> W = Words(V);
  uint64_t Offset, Width, Value;
  if (W.size() != 3) {
    *Why = "expected an offset, a width (1, 2 or 4) and a value, as in '0x564 4 0xF'";
    return false;
  }
  // The offset is bounded by the configuration's size and the width by 4 before the finer checks
  // below.
  if (!host::ParseNumberIn(W[0], NumberKind::Plain, 0, CHIPSET_CONFIG_SIZE - 1, &Offset, Why) ||
      !host::ParseNumberIn(W[1], NumberKind::Plain, 0, 4, &Width, Why) ||
      !host::ParseNumberIn(W[2], NumberKind::Plain, 0, 0xFFFFFFFF, &Value, Why))
    return false;
  if (Width != 1 && Width != 2 && Width != 4) {
    *Why = "the width must be 1, 2 or 4";
    return false;
  }
  // The bytes must fit the configuration: offset 0x564 with width 4 needs a CHIPSET_CONFIG_SIZE of
  // at least 0x568. Below 4 bytes the value may have no bits above the width: width 1 takes up to
  // 0xFF, while 0x100 >> 8 leaves 1 and is refused.
  if (Offset + Width > CHIPSET_CONFIG_SIZE || (Width < 4 && Value >> (8 * Width) != 0)) {
    *Why = "the value does not fit " + W[1] + " bytes at " + W[0] + " of the configuration";
    return false;
  }
  // The patch goes into the HOB as it stands when the line is read. A ChipsetConfigHob = false
  // given earlier, or by a layer below, makes every ChipsetConfig line fail; a later false drops
  // the patches already made.
  if (!B.Chipset.Hobs.Config) {
    *Why = "the board has no ChipsetConfigHob (ChipsetConfigHob = false)";
    return false;
  }
  PutChipsetConfig(*B.Chipset.Hobs.Config, (uint32_t)Offset, (unsigned)Width, Value);
  return true;
}

// `none`, `cold`, `warm`, `shutdown`, `platform`, `global` or a type number.
bool ParsePendingReset(Board &B, const std::string &V, std::string *Why) {
  static const struct {
    const char *Name;
    uint32_t Type;
  } kTypes[] = {{"cold", EfiResetCold},
                {"warm", EfiResetWarm},
                {"shutdown", EfiResetShutdown},
                {"platform", EfiResetPlatformSpecific}};
  // `none` clears any pending reset; `global` is a platform-specific reset carrying the chipset's
  // global-reset GUID.
  if (V == "none") {
    B.Chipset.Hobs.PendingReset.reset();
    return true;
  }
  if (V == "global") {
    B.Chipset.Hobs.PendingReset =
        PendingResetData(EfiResetPlatformSpecific, &gChipsetGlobalResetGuid);
    return true;
  }
  for (const auto &T : kTypes) {
    if (V == T.Name) {
      B.Chipset.Hobs.PendingReset = PendingResetData(T.Type);
      return true;
    }
  }
  uint64_t N;
  // Any other word must be a 32-bit reset type. When it is not, the parser's reason gives way to
  // the list of accepted words.
  if (!host::ParseNumberIn(V, NumberKind::Plain, 0, 0xFFFFFFFF, &N, Why)) {
    *Why = Quote(V) + " is not none, cold, warm, shutdown, platform, global or a reset type";
    return false;
  }
  B.Chipset.Hobs.PendingReset = PendingResetData((uint32_t)N);
  return true;
}

// Delay-line values: `none`, or ranges and values joined by commas, as in
// `2-8` or `0-3,0x14-0x27`.
bool ParseEmmcWindow(const std::string &V, std::vector<uint8_t> *Out, std::string *Why) {
  std::vector<uint8_t> Window;
  // `none` leaves the window empty; otherwise the result replaces the window only if every item
  // parses.
  if (V != "none") {
    size_t Pos = 0;
    // `<=` lets a value ending in a comma reach one more, empty item, which the number parse then
    // refuses. When Comma is npos, Comma - Pos is huge and substr takes the rest of the text.
    while (Pos <= V.size()) {
      size_t Comma = V.find(',', Pos);
      std::string Item = Trim(std::string_view(V).substr(Pos, Comma - Pos));
      // A single value has no dash, so Low and High are both the whole item, a range of one.
      // "0-3,0x14-0x16" yields 0, 1, 2, 3, 0x14, 0x15, 0x16.
      size_t Dash = Item.find('-');
      uint64_t First, Last;
      std::string Low = Trim(std::string_view(Item).substr(0, Dash));
      std::string High =
          Dash == std::string::npos ? Item : Trim(std::string_view(Item).substr(Dash + 1));
      if (!host::ParseNumberIn(Low, NumberKind::Plain, 0, 0xFF, &First, Why) ||
          !host::ParseNumberIn(High, NumberKind::Plain, 0, 0xFF, &Last, Why))
        return *Why = Quote(V) + " is not none or delay values and ranges (0-255), as in '2-8,10'",
               false;
      if (Last < First)
        return *Why = "the range " + Quote(Item) + " ends before it begins", false;
      // Values are appended in the order written; a value given twice appears twice.
      for (uint64_t D = First; D <= Last; ++D)
        Window.push_back((uint8_t)D);
      if (Comma == std::string::npos)
        break;
      Pos = Comma + 1;
    }
  }
  *Out = std::move(Window);
  return true;
}

// `COMMAND crc|timeout [NTH]` or `COMMAND status BITS [NTH]`: the card's
// answer to that command (its NTH only, else every one).
bool ParseEmmcFault(Board &B, const std::string &V, std::string *Why) {
  std::vector<std::string> W = Words(V);
  EmmcCommandFault F;
  uint64_t N;
  // Next is the index of the optional occurrence: 2 after crc or timeout, 3 after status and its
  // bits.
  size_t Next = 2;
  if (W.size() < 2 || !host::ParseNumberIn(W[0], NumberKind::Plain, 0, 63, &N, Why))
    return *Why = "expected a command (0-63) and crc, timeout or status BITS, as in '6 crc'", false;
  F.Command = (uint8_t)N;
  if (W[1] == "crc") {
    F.What = EmmcCommandFault::Kind::Crc;
  } else if (W[1] == "timeout") {
    F.What = EmmcCommandFault::Kind::Timeout;
  } else if (W[1] == "status" && W.size() >= 3 &&
             host::ParseNumberIn(W[2], NumberKind::Plain, 0, 0xFFFFFFFF, &N, Why)) {
    // Reached only when the bits parsed. Missing or unparsable bits fall to the else, whose
    // message replaces the parser's.
    F.What = EmmcCommandFault::Kind::Status;
    F.StatusBits = (uint32_t)N;
    Next = 3;
  } else {
    return *Why = Quote(W[1]) + " is not crc, timeout or status BITS", false;
  }
  if (W.size() > Next + 1)
    return *Why = "too many words in " + Quote(V), false;
  // An occurrence counts from 1. Without one, F.Occurrence keeps its default, the every-occurrence
  // case of the key's syntax.
  if (W.size() == Next + 1) {
    if (!host::ParseNumberIn(W[Next], NumberKind::Plain, 0, 0xFFFFFFFF, &N, Why) || N == 0)
      return *Why = "the occurrence must be a number from 1", false;
    F.Occurrence = (uint32_t)N;
  }
  // Appended: each EmmcFault line adds one more fault.
  B.Chipset.Model.Emmc.Card.Faults.push_back(F);
  return true;
}

const std::vector<Key> &Keys() {
  // Built once, on the first call; FindKey and UnknownKey walk it in this order.
  static const std::vector<Key> kKeys = {
      {"RamBase", false, NumberField(&Board::RamBase, NumberKind::Size, 0, kRamLimit)},
      {"RamSize", false, NumberField(&Board::RamSize, NumberKind::Size, kBoardPageSize, kRamLimit)},
      {"TscHz", false, NumberField(&Board::TscHz, NumberKind::Rate, 1'000'000, 100'000'000'000ULL)},
      {"PmTimerStart", false, U32Field(&Board::PmTimerStart, kPmTimerMask)},
      {"Com1", false,
       [](Board &B, const std::string &V, std::string *Why) {
         // `none` and `stdio` set the peer and leave Com1TcpPort as it was.
         if (V == "none" || V == "stdio") {
           B.Com1 = V == "none" ? Com1Peer::None : Com1Peer::Stdio;
           return true;
         }
         // rfind from 0 is a prefix test: only text starting with "tcp:" gets past it.
         if (V.rfind("tcp:", 0) != 0) {
           *Why = Quote(V) + " is not none, stdio or tcp:PORT";
           return false;
         }
         uint64_t Port;
         // The text after "tcp:" is a port from 0 to 65535, bounds reported in decimal.
         if (!ParseCountIn(V.substr(4), 0, 65535, &Port, Why))
           return false;
         B.Com1 = Com1Peer::Tcp;
         B.Com1TcpPort = (uint16_t)Port;
         return true;
       }},
      {"Trace", false, BoolField(&Board::Trace)},
      {"Com1Uart", false, BoolField(&Board::Com1Uart)},
      // Virtual time, at most a day: far beyond any wait the firmware makes.
      // A limit of nothing is no limit anyone means: it is refused.
      {"TimeLimit", false,
       [](Board &B, const std::string &V, std::string *Why) {
         uint64_t Us;
         // Kept in picoseconds once bounded; the upper bound, a day, is 86,400,000,000
         // microseconds.
         if (!host::ParseNumberIn(V, NumberKind::Duration, 1, 86'400'000'000ULL, &Us, Why))
           return false;
         B.TimeLimitPs = Us * kPsPerUs;
         return true;
       }},
      {"DevelopmentRom", false, BoolField(&Board::DevelopmentRom)},
      {"SmcMailboxSelector", false,
       [](Board &B, const std::string &V, std::string *Why) {
         uint64_t N;
         // Any number host::ParseNumber accepts; no bound is applied here.
         if (!host::ParseNumber(V, NumberKind::Plain, &N, Why))
           return false;
         B.SmcMailboxSelector = N;
         return true;
       }},
      {"RomInfo", false, BoolField(&Board::RomInfo)},
      {"RomInfoText", false,
       [](Board &B, const std::string &V, std::string *Why) {
         // An \x00 escape is one way a zero byte reaches the value.
         if (V.find('\0') != std::string::npos) {
           *Why = "the text is zero-terminated in flash and cannot hold a zero byte";
           return false;
         }
         // Measured in bytes, after escapes have been resolved.
         if (V.size() > kRomInfoTextMax) {
           *Why = "the text has " + std::to_string(V.size()) + " bytes; at most " +
                  std::to_string(kRomInfoTextMax) + " fit in the ROM-info block";
           return false;
         }
         B.RomInfoText = V;
         return true;
       }},
      {"FlashImage", false, PathField(&Board::FlashImage)},
      {"RtcStart", false,
       [](Board &B, const std::string &V, std::string *Why) {
         return ParseCivilTime(V, &B.RtcStart, Why);
       }},
      {"Cmos", true,
       [](Board &B, const std::string &V, std::string *Why) {
         // Two words, each 0-255.
         std::vector<std::string> W = Words(V);
         uint64_t Index, Byte;
         if (W.size() != 2) {
           *Why = "expected a CMOS index and a byte, as in '0x40 0x12'";
           return false;
         }
         if (!host::ParseNumberIn(W[0], NumberKind::Plain, 0, 0xFF, &Index, Why) ||
             !host::ParseNumberIn(W[1], NumberKind::Plain, 0, 0xFF, &Byte, Why))
           return false;
         // Indexes 0 up to kRtcRegisterD, and the century byte, belong to RtcStart.
         if (Index <= kRtcRegisterD || Index == kCmosCentury) {
           *Why = "CMOS index " + Quote(W[0]) + " is a clock register; set the clock with RtcStart";
           return false;
         }
         // Appended in the order given.
         B.Cmos.emplace_back((uint8_t)Index, (uint8_t)Byte);
         return true;
       }},
      {"DiagHandOver", false, BoolField(&Board::DiagHandOver)},
      {"DiagStubFlags", false, U32Field(&Board::DiagStubFlags, 0xFFFFFFFF)},
      {"DiagDebugFeatureFlags", false, U32Field(&Board::DiagDebugFeatureFlags, 0xFFFFFFFF)},
      {"DiagSerialAttached", false,
       [](Board &B, const std::string &V, std::string *Why) {
         bool Attached;
         if (!ParseBool(V, &Attached, Why))
           return false;
         B.DiagSerialAttached = Attached;
         return true;
       }},
      {"FirmwareVolumes", true,
       [](Board &B, const std::string &V, std::string *Why) {
         // `none` empties the list and records that no volume is wanted. A later path, in this
         // file or a later one, is appended again.
         if (V == "none") {
           B.FirmwareVolumes.clear();
           B.NoFirmwareVolumes = true;
           return true;
         }
         if (!CheckPath(V, Why))
           return false;
         // Appended; ParseBoardIn resolves only this file's volumes against its folder.
         B.FirmwareVolumes.push_back(V);
         return true;
       }},
      {"VariableStore", false, PathField(&Board::VariableStore)},
      {"SmcKey", true,
       [](Board &B, const std::string &V, std::string *Why) {
         uint32_t Name;
         SmcKeyValue Key;
         if (!ParseSmcKey(V, &Name, &Key, Why))
           return false;
         // Appended as parsed; no key store is touched here.
         B.SmcKeys.emplace_back(Name, std::move(Key));
         return true;
       }},
      {"SmcNoKey", true,
       [](Board &B, const std::string &V, std::string *Why) {
         uint32_t Name;
         // Exactly four characters, with no padding.
         if (!ParseSmcName(V, false, &Name, Why))
           return false;
         B.SmcNoKeys.push_back(Name);
         return true;
       }},
      {"SmcMailbox", false, BoolField(&Board::SmcMailbox)},
      {"SmcStuckStatus", false,
       [](Board &B, const std::string &V, std::string *Why) {
         uint64_t N;
         // A full byte, 0-255.
         if (!host::ParseNumberIn(V, NumberKind::Plain, 0, 0xFF, &N, Why))
           return false;
         B.SmcStuckStatus = (uint8_t)N;
         return true;
       }},
      {"SmcLegacy", false, BoolField(&Board::SmcLegacy)},
      // In microseconds, or with a unit of time.
      {"SmcCommandDelay", false,
       [](Board &B, const std::string &V, std::string *Why) {
         // At most ten seconds.
         return ParseMicroseconds(V, 10'000'000, &B.SmcCommandDelayUs, Why);
       }},
      {"PciMmioBase", false,
       NumberField(&Board::PciMmioBase, NumberKind::Size, 0, kPciExpressBase)},
      {"PciMmioSize", false,
       NumberField(&Board::PciMmioSize, NumberKind::Size, 0, kPciExpressBase)},
      {"NicPresent", false, NicBool(&NetControllerConfig::Present)},
      {"NicLocation", false,
       [](Board &B, const std::string &V, std::string *Why) {
         return ParsePciLocation(V, &B.Nic, Why);
       }},
      {"NicDeviceId", false, NicField(&NetControllerConfig::DeviceId, 0xFFFF)},
      {"NicSubsystemVendorId", false, NicField(&NetControllerConfig::SubsystemVendorId, 0xFFFF)},
      {"NicSubsystemId", false, NicField(&NetControllerConfig::SubsystemId, 0xFFFF)},
      {"NicMode", false,
       [](Board &B, const std::string &V, std::string *Why) {
         // Exactly one of three words; the comma operator sets Why and returns false.
         if (V == "flash")
           B.Nic.Mode = NicBootMode::Flash;
         else if (V == "bootloader")
           B.Nic.Mode = NicBootMode::BootLoader;
         else if (V == "flashless")
           B.Nic.Mode = NicBootMode::Flashless;
         else
           return *Why = Quote(V) + " is not flash, bootloader or flashless", false;
         return true;
       }},
      {"NicFirmwareMajor", false, NicField(&NetControllerConfig::FirmwareMajor, 0xFF)},
      {"NicFirmwareMac", false,
       [](Board &B, const std::string &V, std::string *Why) {
         return ParseMac(V, &B.Nic.FirmwareMac, Why);
       }},
      {"NicMacFeed", false, NicField(&NetControllerConfig::MacFeed, 0xFFFF)},
      {"NicLinkUp", false, NicBool(&NetControllerConfig::LinkUp)},
      {"NicPhyHasFirmware", false, NicBool(&NetControllerConfig::PhyHasFirmware)},
      {"NicBootStatusDelay", false, NicDelay(&NetControllerConfig::BootStatusPs)},
      {"NicFirmwareStartDelay", false, NicDelay(&NetControllerConfig::FirmwareStartPs)},
      {"NicPeerMac", false,
       [](Board &B, const std::string &V, std::string *Why) {
         return ParseMac(V, &B.Nic.Peer.Mac, Why);
       }},
      {"NicPeerIp", false,
       [](Board &B, const std::string &V, std::string *Why) {
         return ParseIpv4(V, &B.Nic.Peer.Ip, Why);
       }},
      {"NicPeerAnswersArp", false,
       [](Board &B, const std::string &V, std::string *Why) {
         return ParseBool(V, &B.Nic.Peer.AnswersArp, Why);
       }},
      {"NicLinkFrame", true,
       [](Board &B, const std::string &V, std::string *Why) {
         return ParseLinkFrame(V, &B.Nic, Why);
       }},
      {"NetworkUp", false, BoolField(&Board::NetworkUp)},
      {"NetworkStationIp", false,
       [](Board &B, const std::string &V, std::string *Why) {
         return ParseIpv4(V, &B.NetworkStationIp, Why);
       }},
      {"PchLpcDeviceId", false,
       ChipsetField(&ChipsetBoard::Model, &ChipsetModelConfig::LpcDeviceId, 0xFFFF)},
      {"PchLpcRevision", false,
       ChipsetField(&ChipsetBoard::Model, &ChipsetModelConfig::LpcRevision, 0xFF)},
      {"HostBridgeDeviceId", false,
       ChipsetField(&ChipsetBoard::Model, &ChipsetModelConfig::HostBridgeDeviceId, 0xFFFF)},
      {"CpuSignature", false,
       ChipsetField(&ChipsetBoard::Model, &ChipsetModelConfig::CpuSignature, 0xFFFFFFFF)},
      {"SpiCycleStuck", false,
       ChipsetBool(&ChipsetBoard::Model, &ChipsetModelConfig::SpiCycleStuck)},
      {"SwallowResets", false,
       ChipsetBool(&ChipsetBoard::Model, &ChipsetModelConfig::SwallowResets)},
      {"ChipsetConfigHob", false,
       [](Board &B, const std::string &V, std::string *Why) {
         // `true` keeps a configuration already present, patches and all, and creates the default
         // only when none exists; `false` discards it.
         bool On;
         if (!ParseBool(V, &On, Why))
           return false;
         if (!On)
           B.Chipset.Hobs.Config.reset();
         else if (!B.Chipset.Hobs.Config)
           B.Chipset.Hobs.Config = DefaultChipsetConfig();
         return true;
       }},
      {"ChipsetConfig", true, ParseChipsetConfigPatch},
      {"PendingReset", false, ParsePendingReset},
      {"MeResetBypass", false,
       [](Board &B, const std::string &V, std::string *Why) {
         if (V != "none" && V != "hob" && V != "protocol")
           return *Why = Quote(V) + " is not none, hob or protocol", false;
         B.Chipset.Hobs.MeResetBypass = V == "hob";
         B.Chipset.StandIns.MeResetBypass = V == "protocol";
         return true;
       }},
      {"MeMode", false,
       ChipsetField(&ChipsetBoard::StandIns, &ChipsetStandInConfig::MeMode, 0xFFFFFFFF)},
      {"HeciReply", false,
       ChipsetField(&ChipsetBoard::StandIns, &ChipsetStandInConfig::HeciReply, 0xFFFFFFFF)},
      {"BootClearPort", false,
       [](Board &B, const std::string &V, std::string *Why) {
         uint64_t Port;
         // `none` removes the port; otherwise any 16-bit port.
         if (V == "none") {
           B.Chipset.StandIns.BootClearPort.reset();
           return true;
         }
         if (!host::ParseNumberIn(V, NumberKind::Plain, 0, 0xFFFF, &Port, Why))
           return false;
         B.Chipset.StandIns.BootClearPort = (uint16_t)Port;
         return true;
       }},
      {"LegacyBoot", false,
       ChipsetBool(&ChipsetBoard::StandIns, &ChipsetStandInConfig::LegacyBoot)},
      {"HdAudioPresent", false,
       ChipsetBool(&ChipsetBoard::Model, &ChipsetModelConfig::HdAudioPresent)},
      {"HdAudioConfigBlock", false,
       ChipsetBool(&ChipsetBoard::StandIns, &ChipsetStandInConfig::HdAudioBlock)},
      {"HdAudioEndpoints", false,
       ChipsetField(&ChipsetBoard::StandIns, &ChipsetStandInConfig::HdAudioEndpoints, 0xFFFFFFFF)},
      {"HdAudioFeatures", false,
       ChipsetField(&ChipsetBoard::StandIns, &ChipsetStandInConfig::HdAudioFeatures, 0xFFFFFFFF)},
      {"AcpiRoot", false,
       [](Board &B, const std::string &V, std::string *Why) {
         static const std::pair<const char *, AcpiRootForm> kForms[] = {
             {"both", AcpiRootForm::Both},
             {"xsdt", AcpiRootForm::XsdtOnly},
             {"rsdt", AcpiRootForm::RsdtOnly},
             {"none", AcpiRootForm::None}};
         // Exact match against four words; the comma operator assigns and returns true.
         for (const auto &[Name, Form] : kForms)
           if (V == Name)
             return B.AcpiRoot = Form, true;
         return *Why = Quote(V) + " is not both, xsdt, rsdt or none", false;
       }},
      {"AcpiTableProtocol", false, BoolField(&Board::AcpiTableProtocol)},
      {"AcpiTable", true,
       [](Board &B, const std::string &V, std::string *Why) {
         if (!CheckPath(V, Why))
           return false;
         B.AcpiTables.push_back(V);
         return true;
       }},
      {"EmmcPresent", false,
       [](Board &B, const std::string &V, std::string *Why) {
         return ParseBool(V, &B.Chipset.Model.Emmc.Present, Why);
       }},
      {"EmmcHostCapabilities", false,
       [](Board &B, const std::string &V, std::string *Why) {
         uint64_t N;
         if (!host::ParseNumberIn(V, NumberKind::Plain, 0, 0xFFFFFFFF, &N, Why))
           return false;
         B.Chipset.Model.Emmc.CapabilitiesHigh = (uint32_t)N;
         return true;
       }},
      {"EmmcReceiveWindow", false,
       [](Board &B, const std::string &V, std::string *Why) {
         return ParseEmmcWindow(V, &B.Chipset.Model.Emmc.Card.ReceiveWindow, Why);
       }},
      {"EmmcTransmitWindow", false,
       [](Board &B, const std::string &V, std::string *Why) {
         return ParseEmmcWindow(V, &B.Chipset.Model.Emmc.Card.TransmitWindow, Why);
       }},
      {"EmmcWriteProtect", false,
       [](Board &B, const std::string &V, std::string *Why) {
         uint64_t N;
         if (!host::ParseNumberIn(V, NumberKind::Plain, 0, 3, &N, Why))
           return false;
         B.Chipset.Model.Emmc.Card.WriteProtectType = (uint8_t)N;
         return true;
       }},
      {"EmmcBusy", false,
       [](Board &B, const std::string &V, std::string *Why) {
         uint64_t Us;
         if (!ParseMicroseconds(V, 1'000'000, &Us, Why)) // a second at most
           return false;
         B.Chipset.Model.Emmc.Card.BusyPs = Us * kPsPerUs;
         return true;
       }},
      {"EmmcFault", true, ParseEmmcFault},
      {"EmmcDriver", false,
       [](Board &B, const std::string &V, std::string *Why) {
         return ParseBool(V, &B.Chipset.EmmcDriver.Present, Why);
       }},
      {"EmmcTestBlock", false,
       [](Board &B, const std::string &V, std::string *Why) {
         uint64_t N;
         // The bound is the card's block count as it stands when this line is applied, so the last
         // block allowed is Blocks - 1.
         if (!host::ParseNumberIn(V, NumberKind::Plain, 0, B.Chipset.Model.Emmc.Card.Blocks - 1, &N, Why))
           return false;
         B.Chipset.EmmcDriver.TestBlock = N;
         return true;
       }},
      {"EmmcBusWidth", false,
       [](Board &B, const std::string &V, std::string *Why) {
         uint64_t N;
         if (!host::ParseNumberIn(V, NumberKind::Plain, 0, 0xFF, &N, Why))
           return false;
         B.Chipset.EmmcDriver.BusWidth = (uint8_t)N;
         return true;
       }},
      {"EmmcReadOnly", false,
       [](Board &B, const std::string &V, std::string *Why) {
         return ParseBool(V, &B.Chipset.EmmcDriver.ReadOnly, Why);
       }},
      {"PlatformData", true,
       [](Board &B, const std::string &V, std::string *Why) {
         // Two words: a key name or GUID, then a file path. The pair is appended and its path
         // resolved later against this file's folder.
         std::vector<std::string> W = Words(V);
         EFI_GUID Key;
         if (W.size() != 2) {
           *Why = "expected a key (name or GUID) and a file, as in 'PcieTopology topology.bin'";
           return false;
         }
         if (!ParsePlatformDataKey(W[0], &Key, Why) || !CheckPath(W[1], Why))
           return false;
         B.PlatformData.emplace_back(Key, W[1]);
         return true;
       }},
      {"TrustedKeyPolicy", false, U32Field(&Board::TrustedKeyPolicy, 0xFFFFFFFF)},
      {"TrustedKey0", false, PathField(&Board::TrustedKeys, 0)},
      {"TrustedKey1", false, PathField(&Board::TrustedKeys, 1)},
      {"TrustedKey2", false, PathField(&Board::TrustedKeys, 2)},
      {"TrustedKey3", false, PathField(&Board::TrustedKeys, 3)},
      {"FileSystemFolder", false, PathField(&Board::FileSystemFolder)},
      {"RecoveryFolder", false, PathField(&Board::RecoveryFolder)},
      {"RecoveryBoot", false, BoolField(&Board::RecoveryBoot)},
      {"RamDiskScatter", true,
       [](Board &B, const std::string &V, std::string *Why) {
         uint64_t N;
         // Read as a size, so a suffix may give the unit; zero is refused.
         if (!host::ParseNumber(V, NumberKind::Size, &N, Why))
           return false;
         if (N == 0) {
           *Why = "a scatter entry holds at least one byte";
           return false;
         }
         B.RamDiskScatter.push_back(N);
         return true;
       }},
      {"ChunksPerSecond", false,
       NumberField(&Board::ChunksPerSecond, NumberKind::Rate, 0, 1'000'000'000)},
      {"RamFsKind", false, U32Field(&Board::RamFsKind, 1)},
      {"PlatformHobs", false, BoolField(&Board::PlatformHobs)},
      {"BoardId", false,
       [](Board &B, const std::string &V, std::string *Why) {
         // One to eight characters from 0x21 to 0x7E, so no blanks.
         bool Printable = !V.empty() && V.size() <= 8;
         for (char C : V)
           Printable = Printable && C > 0x20 && C < 0x7F;
         if (!Printable) {
           *Why = Quote(V) + " is not a board code of 1 to 8 printable ASCII characters";
           return false;
         }
         B.BoardId = V;
         return true;
       }},
      {"BoardRevision", false, U32Field(&Board::BoardRevision, 0xFFFFFFFF)},
      {"GraphicsPm", false, IntField(&Board::GraphicsPm, 0, 0xFF)},
      {"CpuSockets", false, CountField(&Board::CpuSockets, 1, 8)},
      {"MaxNonTurboRatio", false, IntField(&Board::MaxNonTurboRatio, 1, 0xFF)},
      {"CpuTurboMinRatio", false, IntField(&Board::CpuTurboMinRatio, 0, 0xFF)},
      {"CpuTurboMaxRatio", false, IntField(&Board::CpuTurboMaxRatio, 0, 0xFF)},
      {"SmbiosVersion", false,
       [](Board &B, const std::string &V, std::string *Why) {
         // Major 2 or 3, one digit of minor (the 32-bit entry point keeps
         // it as a BCD digit).
         if (V.size() != 3 || (V[0] != '2' && V[0] != '3') || V[1] != '.' ||
             !isdigit((unsigned char)V[2])) {
           *Why = Quote(V) + " is not an SMBIOS version 2.x or 3.x (as 2.6, 2.7 or 3.0)";
           return false;
         }
         // The checks above made both characters decimal digits: "2.7" gives major 2, minor 7.
         B.SmbiosMajor = (uint8_t)(V[0] - '0');
         B.SmbiosMinor = (uint8_t)(V[2] - '0');
         return true;
       }},
      // Up to the last handle before those the SMBIOS format reserves.
      {"SmbiosFirstHandle", false, IntField(&Board::SmbiosFirstHandle, 0, 0xFEFE)},
      {"MassStorage", true,
       [](Board &B, const std::string &V, std::string *Why) {
         // `none` drops every mass-storage device given so far, a lower layer's included; each
         // other line adds one.
         if (V == "none") {
           B.MassStorage.clear();
           return true;
         }
         MassStorageConfig C;
         if (!ParseMassStorage(V, &C, Why))
           return false;
         B.MassStorage.push_back(C);
         return true;
       }},
      {"PciPatchSignals", false, CountField(&Board::PciPatchSignals, 0, 8)},
      {"BootMode", false, U32Field(&Board::BootMode, 0xFFFFFFFF)},
      {"MakerOsBoots", false, BoolField(&Board::MakerOsBoots)},
      {"PowerCycleLinks", false, BoolField(&Board::PowerCycleLinks)},
      {"CpuPStates", false, CountField(&Board::CpuPStates, 0, 120)},
      {"P2sbHidden", false,
       [](Board &B, const std::string &V, std::string *Why) {
         return ParseBool(V, &B.PlatformDevices.Gpio.P2sbHidden, Why);
       }},
  };
  return kKeys;
}

const Key *FindKey(const std::string &Name) {
  // Exact, case-sensitive comparison; UnknownKey offers near misses without regard to case.
  for (const Key &K : Keys())
    if (Name == K.Name)
      return &K;
  return nullptr;
}

// The origin of a repeatable key's next item: its index in the key's list,
// where the board keeps one (messages about an item find it by that
// index), else the count of the key's items given so far.
std::string ItemName(const Board &B, const std::string &Key) {
  // Called before the key's Set, so the count covers the items before this one: a third SmcKey
  // line with two already given gets "SmcKey#2". Keys with no list on the board count Origins
  // entries starting with the key and '#'. After FirmwareVolumes = none the next volume is #0
  // again.
  size_t Count;
  if (Key == "Cmos")
    Count = B.Cmos.size();
  else if (Key == "SmcKey")
    Count = B.SmcKeys.size();
  else if (Key == "SmcNoKey")
    Count = B.SmcNoKeys.size();
  else if (Key == "PlatformData")
    Count = B.PlatformData.size();
  else if (Key == "AcpiTable")
    Count = B.AcpiTables.size();
  else if (Key == "RamDiskScatter")
    Count = B.RamDiskScatter.size();
  else if (Key == "NicLinkFrame")
    Count = B.Nic.LinkFrames.size();
  else if (Key == "FirmwareVolumes")
    Count = B.FirmwareVolumes.size();
  else
    Count = (size_t)std::count_if(B.Origins.begin(), B.Origins.end(),
                                  [&](const auto &O) { return O.first.rfind(Key + "#", 0) == 0; });
  return Key + "#" + std::to_string(Count);
}

size_t EditDistance(const std::string &A, const std::string &B) {
  // Levenshtein distance in one row. Before J's update, Row[J] holds the cell above, Row[J-1] the
  // cell to the left and Diagonal the cell above-left. Letters compare without regard to case, so
  // "ramsize" is at distance 0 from "RamSize".
  std::vector<size_t> Row(B.size() + 1);
  for (size_t J = 0; J <= B.size(); ++J)
    Row[J] = J;
  for (size_t I = 1; I <= A.size(); ++I) {
    size_t Diagonal = Row[0];
    Row[0] = I;
    for (size_t J = 1; J <= B.size(); ++J) {
      size_t Above = Row[J];
      bool Same = tolower((unsigned char)A[I - 1]) == tolower((unsigned char)B[J - 1]);
      Row[J] = std::min({Row[J] + 1, Row[J - 1] + 1, Diagonal + (Same ? 0 : 1)});
      Diagonal = Above;
    }
  }
  return Row[B.size()];
}

std::string UnknownKey(const std::string &Name) {
  std::string Message = "unknown key " + Quote(Name);
  const Key *Best = nullptr;
  // Only keys fewer than 3 edits away are suggested. A strictly smaller distance replaces the
  // best, so on a tie the key earlier in the table stays.
  size_t BestDistance = 3; // suggest only near misses
  for (const Key &K : Keys()) {
    // The lengths alone bound the distance from below: a long unknown name
    // (a whole line, say) is not compared letter by letter with every key.
    size_t Length = strlen(K.Name);
    if ((Name.size() > Length ? Name.size() - Length : Length - Name.size()) >= BestDistance)
      continue;
    // "TscHs" against "TscHz" costs one substitution, so it is suggested.
    size_t D = EditDistance(Name, K.Name);
    if (D < BestDistance)
      Best = &K, BestDistance = D;
  }
  if (Best != nullptr)
    Message += std::string(" (did you mean '") + Best->Name + "'?)";
  return Message;
}

// The RAM range as a whole, once both values are known.
bool CheckRamRange(const Board &B, std::string *Why) {
  // Both must be multiples of kBoardPageSize.
  if (B.RamBase % kBoardPageSize != 0 || B.RamSize % kBoardPageSize != 0) {
    *Why = "RamBase and RamSize must be multiples of 4 KiB";
    return false;
  }
  // Written as a subtraction so that RamBase + RamSize cannot overflow; the RamBase key bounds
  // RamBase by kRamLimit, so the subtraction does not wrap.
  if (B.RamSize > kRamLimit - B.RamBase) {
    char Message[160];
    snprintf(Message, sizeof Message,
             "RAM %#llx-%#llx runs past %#llx, where the MMIO windows begin",
             (unsigned long long)B.RamBase, (unsigned long long)(B.RamBase + B.RamSize - 1),
             (unsigned long long)kRamLimit);
    *Why = Message;
    return false;
  }
  return true;
}

// The PCI window: clear of RAM, below the PCIe configuration space.
bool CheckPciWindow(const Board &B, std::string *Why) {
  // The PciMmioBase key bounds it by kPciExpressBase, so the subtraction cannot wrap. Two ranges
  // overlap when each begins before the other ends: RAM at 0-0x80000000 overlaps a window at
  // 0x7FF00000 but not one at 0x80000000.
  uint64_t RamEnd = B.RamBase + B.RamSize;
  if (B.PciMmioSize > kPciExpressBase - B.PciMmioBase ||
      (B.PciMmioBase < RamEnd && B.RamBase < B.PciMmioBase + B.PciMmioSize)) {
    char Message[160];
    snprintf(Message, sizeof Message,
             "the PCI window %#llx+%#llx must lie clear of RAM and below %#llx",
             (unsigned long long)B.PciMmioBase, (unsigned long long)B.PciMmioSize,
             (unsigned long long)kPciExpressBase);
    *Why = Message;
    return false;
  }
  return true;
}

// ---- Lines ---------------------------------------------------------------------

std::string Trim(std::string_view S) {
  // Only spaces, tabs and CRs count as blanks; an all-blank text gives an empty string.
  size_t First = S.find_first_not_of(" \t\r");
  if (First == std::string_view::npos)
    return {};
  size_t Last = S.find_last_not_of(" \t\r");
  return std::string(S.substr(First, Last - First + 1));
}

// Index of the first C in Text at or after From that no backslash escapes.
size_t FindUnescaped(const std::string &Text, char C, size_t From) {
  for (size_t I = From; I < Text.size(); ++I) {
    // A backslash skips the character after it, so an escaped quote or '#' is never found.
    if (Text[I] == '\\')
      ++I;
    else if (Text[I] == C)
      return I;
  }
  return std::string::npos;
}

bool Unescape(const std::string &Text, std::string *Value, std::string *Why) {
  std::string Out;
  for (size_t I = 0; I < Text.size(); ++I) {
    if (Text[I] != '\\') {
      Out.push_back(Text[I]);
      continue;
    }
    // A backslash at the very end has nothing to escape.
    if (++I == Text.size()) {
      *Why = "a backslash ends the value";
      return false;
    }
    switch (Text[I]) {
    case 'n':
      Out.push_back('\n');
      break;
    case 't':
      Out.push_back('\t');
      break;
    case 'r':
      Out.push_back('\r');
      break;
    case '\\':
      Out.push_back('\\');
      break;
    case '"':
      Out.push_back('"');
      break;
    case '#':
      Out.push_back('#');
      break;
    // \x takes exactly two hex digits and yields that byte. Fewer digits, or a non-digit, is
    // refused.
    case 'x': {
      // Both digits are looked at only when they are there.
      int High = I + 1 < Text.size() ? host::HexDigitValue(Text[I + 1]) : -1;
      int Low = I + 2 < Text.size() ? host::HexDigitValue(Text[I + 2]) : -1;
      if (High < 0 || Low < 0) {
        *Why = "\\x needs two hex digits";
        return false;
      }
      Out.push_back((char)(High << 4 | Low));
      I += 2;
      break;
    }
    // Any escape not listed is refused rather than kept as written.
    default:
      *Why = "unknown escape '\\" + host::Printable(Text.substr(I, 1)) + "'";
      return false;
    }
  }
  *Value = std::move(Out);
  return true;
}

// Reads a value: a quoted string followed by nothing but a comment, or a
// bare value up to a comment. Both take escapes.
bool ParseValue(std::string_view Raw, std::string *Value, std::string *Why) {
  std::string Text = Trim(Raw);
  // A quoted value keeps blanks and '#' inside the quotes and may be empty, which a bare value
  // cannot.
  if (!Text.empty() && Text[0] == '"') {
    size_t Close = FindUnescaped(Text, '"', 1);
    if (Close == std::string::npos) {
      *Why = "the quoted string is not closed";
      return false;
    }
    std::string Rest = Trim(std::string_view(Text).substr(Close + 1));
    // Only blanks or a comment may follow the closing quote.
    if (!Rest.empty() && Rest[0] != '#') {
      *Why = "text after the closing quote: '" + host::Printable(Rest) + "'";
      return false;
    }
    return Unescape(Text.substr(1, Close - 1), Value, Why);
  }
  // A bare value ends at the first unescaped '#': `a \# b # note` gives "a # b".
  size_t Comment = FindUnescaped(Text, '#', 0);
  std::string Bare = Trim(std::string_view(Text).substr(0, Comment));
  if (Bare.empty()) {
    *Why = "the value is missing";
    return false;
  }
  return Unescape(Bare, Value, Why);
}

// A UTF-8 byte-order mark, which some editors put at the start of a file.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Paths given in a board file are relative to Folder (when there is one).
bool ParseBoardIn(std::string_view Text, const std::string &Name,
                  const std::filesystem::path &Folder, Board *Out, std::string *Error) {
  // Parses into a copy, so a file that fails anywhere leaves *Out as it was. A board file layers
  // its keys over what *Out already holds.
  Board B = *Out;
  // Only this file's keys are tracked, so a key set in a layer below may be given again here.
  std::map<std::string, int> Seen; // key -> line it was first given on
  int RamLine = 0;
  // Items before this index came from layers below and are not resolved again here.
  size_t FirstNewVolume = B.FirmwareVolumes.size(); // this file's volumes start here
  auto Fail = [&](int Line, const std::string &Message) {
    *Error = host::Printable(Name) + ":" + std::to_string(Line) + ": " + Message;
    return false;
  };
  if (Text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
    Text.remove_prefix(kByteOrderMark.size());
  int LineNumber = 0;
  // `<=` reads a last line that has no newline; text ending in a newline yields one more, empty
  // line.
  for (size_t Pos = 0; Pos <= Text.size();) {
    size_t End = Text.find('\n', Pos);
    if (End == std::string_view::npos)
      End = Text.size();
    std::string_view Raw = Text.substr(Pos, End - Pos);
    Pos = End + 1;
    ++LineNumber;
    // Lines may end in CR LF; any other control byte, and any byte that is
    // not UTF-8, means this is no board file.
    if (!Raw.empty() && Raw.back() == '\r')
      Raw.remove_suffix(1);
    // The column counts bytes from 1, after any CR has been removed.
    if (size_t Bad = host::FindBadByte(Raw); Bad != Raw.size())
      return Fail(LineNumber, "byte " + host::Printable(Raw.substr(Bad, 1)) + " at column " +
                                  std::to_string(Bad + 1) +
                                  " is not text (a board file is UTF-8 text)");
    std::string Line = Trim(Raw);
    // Only lines whose first non-blank character is '#' are skipped here; a '#' after a value is
    // left to ParseValue.
    if (Line.empty() || Line[0] == '#')
      continue;
    // Split at the first '=', so the value may itself hold '='.
    size_t Equals = Line.find('=');
    if (Equals == std::string::npos)
      return Fail(LineNumber, "expected 'key = value', found " + Quote(Line));
    std::string KeyName = Trim(std::string_view(Line).substr(0, Equals));
    if (KeyName.empty())
      return Fail(LineNumber, "a key is missing before '='");
    const Key *K = FindKey(KeyName);
    if (K == nullptr)
      return Fail(LineNumber, UnknownKey(KeyName));
    if (!K->Repeatable) {
      // Records the line a key was first given on, for the duplicate's message.
      auto [It, New] = Seen.emplace(KeyName, LineNumber);
      if (!New)
        return Fail(LineNumber, "'" + KeyName + "' is given twice (first on line " +
                                    std::to_string(It->second) + ")");
    }
    std::string Value, Why;
    std::string Origin = host::Printable(Name) + ":" + std::to_string(LineNumber);
    // Named before Set adds the item, so the slot carries this item's own index.
    std::string Slot = K->Repeatable ? ItemName(B, KeyName) : KeyName;
    if (!ParseValue(std::string_view(Line).substr(Equals + 1), &Value, &Why) ||
        !K->Set(B, Value, &Why))
      return Fail(LineNumber, KeyName + ": " + Why);
    // Recorded only after the value was accepted.
    B.Origins[Slot] = Origin;
    // Lines are read in order, so this keeps the later line of the two.
    if (KeyName == "RamBase" || KeyName == "RamSize")
      RamLine = LineNumber;
    // `none` dropped the volumes of the layers below: every one left is
    // this file's.
    if (KeyName == "FirmwareVolumes" && B.FirmwareVolumes.empty())
      FirstNewVolume = 0;
  }
  // The error names the later of the two lines.
  if (std::string Why; !CheckRamRange(B, &Why))
    return Fail(RamLine, Why);
  // The PCI window's error names the latest line of the three.
  if (std::string Why; !CheckPciWindow(B, &Why))
    return Fail(std::max({Seen.count("PciMmioBase") ? Seen["PciMmioBase"] : 0,
                          Seen.count("PciMmioSize") ? Seen["PciMmioSize"] : 0, RamLine}),
                Why);
  // A relative, non-empty path is joined to the board file's folder; absolute paths, and boards
  // parsed without a folder, are left alone.
  auto Resolve = [&](std::string &Path) {
    if (!Folder.empty() && !Path.empty() && std::filesystem::path(Path).is_relative())
      Path = (Folder / Path).string();
  };
  // Only paths this file set are resolved; a path from a layer below is not resolved again.
  if (Seen.count("FlashImage"))
    Resolve(B.FlashImage);
  if (Seen.count("VariableStore"))
    Resolve(B.VariableStore);
  for (size_t I = 0; I < B.TrustedKeys.size(); ++I) {
    if (Seen.count("TrustedKey" + std::to_string(I)))
      Resolve(B.TrustedKeys[I]);
  }
  if (Seen.count("FileSystemFolder"))
    Resolve(B.FileSystemFolder);
  if (Seen.count("RecoveryFolder"))
    Resolve(B.RecoveryFolder);
  for (size_t I = FirstNewVolume; I < B.FirmwareVolumes.size(); ++I)
    Resolve(B.FirmwareVolumes[I]);
  // This file's list items start after the sizes *Out had on entry.
  for (size_t I = Out->PlatformData.size(); I < B.PlatformData.size(); ++I)
    Resolve(B.PlatformData[I].second);
  for (size_t I = Out->AcpiTables.size(); I < B.AcpiTables.size(); ++I)
    Resolve(B.AcpiTables[I]);
  *Out = std::move(B);
  return true;
}

} // namespace

// The names ParsePlatformDataKey accepts in place of a GUID, and the list its error message gives.
const PlatformDataKeyName kPlatformDataKeyNames[6] = {
    {"SataPortList", SATA_PORT_LIST_KEY_GUID},
    {"PcieTopology", PCIE_TOPOLOGY_KEY_GUID},
    {"DisplayRootPorts", DISPLAY_ROOT_PORTS_KEY_GUID},
    {"DisplayRootPort", DISPLAY_ROOT_PORT_KEY_GUID},
    {"PciConfigWriteList", PCI_CONFIG_WRITE_LIST_KEY_GUID},
    {"PciConfigPatchList", PCI_CONFIG_PATCH_LIST_KEY_GUID},
};

std::string Board::OriginOf(const std::string &Key) const {
  auto It = Origins.find(Key);
  // A key no layer set reports "default board".
  return It != Origins.end() ? It->second : "default board";
}

uint64_t HandOffAreaSize(uint64_t VolumeBytes) {
  // HOBs and the earlier phase's allocations, the stack, the volumes; whole MiB.
  constexpr uint64_t kFixedBytes = 16ULL << 20;
  constexpr uint64_t kMiB = 1ULL << 20;
  // Rounds up to whole MiB by adding kMiB - 1 and clearing the low 20 bits. If the stack and
  // volumes came to 1 MiB and one byte, Area is 17 MiB plus a byte and the result is 18 MiB.
  uint64_t Area = kFixedBytes + kStackPages * kBoardPageSize + VolumeBytes;
  return (Area + kMiB - 1) & ~(kMiB - 1);
}

uint64_t MaxVolumeBytes(uint64_t RamSize) {
  // The area is made of whole MiB, so the room is what half of RAM leaves
  // in whole MiB once the rest of the area is taken.
  constexpr uint64_t kMiB = 1ULL << 20;
  // Half of RAM, rounded down to whole MiB. Rest is whole MiB too, so volumes totalling exactly
  // Half - Rest make HandOffAreaSize return Half. With 100 MiB of RAM and Rest at 17 MiB, volumes
  // may take 33 MiB; RAM too small for the rest gives 0.
  uint64_t Half = RamSize / 2 / kMiB * kMiB;
  uint64_t Rest = HandOffAreaSize(0);
  return Half > Rest ? Half - Rest : 0;
}

bool ParseBoard(std::string_view Text, const std::string &Name, Board *Out, std::string *Error) {
  // No folder, so relative paths stay as written.
  return ParseBoardIn(Text, Name, {}, Out, Error);
}

bool LoadBoardFile(const std::string &Path, Board *Out, std::string *Error,
                   const std::string &Origin) {
  // Read through ReadInputFile under the board-file rule and bounded by kBoardFileMaxBytes. Only a
  // read failure is named by Origin; parse errors are named by Path.
  static const InputFileRule kRule = {"board file", kBoardFileMaxBytes, true};
  std::vector<uint8_t> Bytes;
  std::string Why;
  if (!ReadInputFile(Path, kRule, &Bytes, &Why)) {
    *Error = Origin + ": " + Why;
    return false;
  }
  std::string_view Text((const char *)Bytes.data(), Bytes.size());
  // Relative paths in the file resolve against the file's own folder. A bare file name has an
  // empty parent, which leaves them as written.
  return ParseBoardIn(Text, Path, std::filesystem::path(Path).parent_path(), Out, Error);
}

bool ApplyBoardKey(Board *Out, const std::string &KeyName, const std::string &Value,
                   const std::string &Origin, std::string *Error) {
  const Key *K = FindKey(KeyName);
  if (K == nullptr) {
    *Error = Origin + ": " + UnknownKey(KeyName);
    return false;
  }
  // Applies one key on top of a copy of *Out. The value goes to Set as it is: no quotes, escapes
  // or comment are taken off, nothing is checked for duplicates and no path is resolved.
  Board B = *Out;
  std::string Slot = K->Repeatable ? ItemName(B, KeyName) : KeyName;
  std::string Why;
  // The RAM and PCI checks run after this single key, whereas a board file runs them once at its
  // end.
  if (!K->Set(B, Value, &Why) || !CheckRamRange(B, &Why) || !CheckPciWindow(B, &Why)) {
    *Error = Origin + ": " + Why;
    return false;
  }
  // The origin is recorded, and *Out replaced, only when everything passed.
  B.Origins[Slot] = Origin;
  *Out = std::move(B);
  return true;
}

} // namespace emu
