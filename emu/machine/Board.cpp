// Board files and the installation of the board's devices.
#include "emu/machine/Board.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "PlatformData.h"
#include "emu/machine/Machine.h"
#include "uefi/UefiServices.h"

namespace emu {

namespace {

// ---- Values --------------------------------------------------------------------

bool ParseUnsigned(const std::string &Text, uint64_t *Value, bool AllowSizeSuffix,
                   std::string *Why) {
  size_t End = Text.size();
  unsigned Shift = 0;
  if (AllowSizeSuffix && End > 0) {
    char Suffix = (char)toupper((unsigned char)Text[End - 1]);
    Shift = Suffix == 'K' ? 10 : Suffix == 'M' ? 20 : Suffix == 'G' ? 30 : 0;
    if (Shift != 0)
      --End;
  }
  bool Hex = End > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  size_t Start = Hex ? 2 : 0;
  if (Start == End) {
    *Why = "'" + Text + "' is not a number";
    return false;
  }
  uint64_t V = 0;
  for (size_t I = Start; I < End; ++I) {
    char C = Text[I];
    unsigned Digit;
    if (C >= '0' && C <= '9')
      Digit = (unsigned)(C - '0');
    else if (Hex && isxdigit((unsigned char)C))
      Digit = (unsigned)(toupper((unsigned char)C) - 'A' + 10);
    else {
      *Why = "'" + Text + "' is not a number";
      return false;
    }
    unsigned Base = Hex ? 16 : 10;
    if (V > (UINT64_MAX - Digit) / Base) {
      *Why = "'" + Text + "' does not fit in 64 bits";
      return false;
    }
    V = V * Base + Digit;
  }
  if (Shift != 0 && V > (UINT64_MAX >> Shift)) {
    *Why = "'" + Text + "' does not fit in 64 bits";
    return false;
  }
  *Value = V << Shift;
  return true;
}

bool ParseBounded(const std::string &Text, uint64_t Max, uint64_t *Value, std::string *Why) {
  if (!ParseUnsigned(Text, Value, false, Why))
    return false;
  if (*Value > Max) {
    char Limit[32];
    snprintf(Limit, sizeof Limit, "%#llx", (unsigned long long)Max);
    *Why = "'" + Text + "' is above " + Limit;
    return false;
  }
  return true;
}

bool ParseBool(const std::string &Text, bool *Value, std::string *Why) {
  static const char *const kTrue[] = {"true", "yes", "on", "1"};
  static const char *const kFalse[] = {"false", "no", "off", "0"};
  for (const char *T : kTrue)
    if (Text == T)
      return *Value = true, true;
  for (const char *F : kFalse)
    if (Text == F)
      return *Value = false, true;
  *Why = "'" + Text + "' is not a boolean (true/false, yes/no, on/off, 1/0)";
  return false;
}

// `YYYY-MM-DD hh:mm:ss`, every field with its exact number of digits.
bool ParseCivilTime(const std::string &Text, CivilTime *Value, std::string *Why) {
  static const char kPattern[] = "dddd-dd-dd dd:dd:dd";
  bool Shape = Text.size() == sizeof kPattern - 1;
  for (size_t I = 0; Shape && I < Text.size(); ++I)
    Shape = kPattern[I] == 'd' ? isdigit((unsigned char)Text[I]) != 0 : Text[I] == kPattern[I];
  if (!Shape) {
    *Why = "'" + Text + "' is not a time of the form YYYY-MM-DD hh:mm:ss";
    return false;
  }
  CivilTime T;
  T.Year = atoi(Text.substr(0, 4).c_str());
  T.Month = atoi(Text.substr(5, 2).c_str());
  T.Day = atoi(Text.substr(8, 2).c_str());
  T.Hour = atoi(Text.substr(11, 2).c_str());
  T.Minute = atoi(Text.substr(14, 2).c_str());
  T.Second = atoi(Text.substr(17, 2).c_str());
  if (T.Year < 1900 || !IsValidCivilTime(T)) {
    *Why = "'" + Text + "' is not a valid date and time (years from 1900)";
    return false;
  }
  *Value = T;
  return true;
}

// Splits a value into whitespace-separated words.
std::vector<std::string> Words(const std::string &Text) {
  std::istringstream In(Text);
  std::vector<std::string> Result;
  for (std::string W; In >> W;)
    Result.push_back(W);
  return Result;
}

int HexDigit(char C);

// A duration of virtual time: a number of seconds, or a number followed by
// "s" or "ms".
bool ParseDuration(const std::string &Text, uint64_t *Ps, std::string *Why) {
  std::string Number = Text;
  uint64_t Unit = kPsPerSecond;
  if (Number.size() > 2 && Number.compare(Number.size() - 2, 2, "ms") == 0) {
    Number.resize(Number.size() - 2);
    Unit = kPsPerMs;
  } else if (Number.size() > 1 && Number.back() == 's') {
    Number.pop_back();
  }
  uint64_t Value;
  // At most a day: far beyond any wait the firmware makes, and no overflow.
  if (!ParseBounded(Number, 24 * 3600 * (kPsPerSecond / Unit), &Value, Why)) {
    *Why = "'" + Text + "' is not a duration up to a day (as 60, 60s or 500ms)";
    return false;
  }
  *Ps = Value * Unit;
  return true;
}

// A four-character SMC key or type name; a shorter type is padded with
// blanks ("ui8" is "ui8 ").
bool ParseSmcName(const std::string &Text, bool Pad, uint32_t *Name, std::string *Why) {
  bool Printable = !Text.empty() && Text.size() <= 4;
  for (char C : Text)
    Printable = Printable && C > 0x20 && C < 0x7F;
  if (!Printable || (!Pad && Text.size() != 4)) {
    *Why = "'" + Text + "' is not a four-character SMC name";
    return false;
  }
  *Name = SmcKeyName(Text);
  return true;
}

// Hex digits in pairs, 1 to Max bytes.
bool ParseHexBytes(const std::string &Hex, size_t Max, std::vector<uint8_t> *Out,
                   std::string *Why) {
  if (Hex.size() % 2 != 0 || Hex.empty() || Hex.size() / 2 > Max) {
    *Why = "the value '" + Hex + "' must be 1 to " + std::to_string(Max) +
           " bytes as pairs of hex digits";
    return false;
  }
  Out->clear();
  for (size_t I = 0; I < Hex.size(); I += 2) {
    int High = HexDigit(Hex[I]), Low = HexDigit(Hex[I + 1]);
    if (High < 0 || Low < 0) {
      *Why = "the value '" + Hex + "' is not hex digits";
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
  if (W.size() < 3 || W.size() > 4 || (W.size() == 4 && W[3] != "ro")) {
    *Why = "expected 'NAME TYPE HEXBYTES [ro]', as in 'STDK ui16 0100'";
    return false;
  }
  uint32_t Type;
  if (!ParseSmcName(W[0], false, Name, Why) || !ParseSmcName(W[1], true, &Type, Why))
    return false;
  std::vector<uint8_t> Value;
  if (!ParseHexBytes(W[2], kSmcValueMax, &Value, Why))
    return false;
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
    *Why = "'" + Text + "' is not an IPv4 address (as in 10.0.2.2)";
    return false;
  }
  *Ip = {(uint8_t)A[0], (uint8_t)A[1], (uint8_t)A[2], (uint8_t)A[3]};
  return true;
}

// `DELAY_US HEX`: a frame for the controller, due DELAY_US after its
// receive engine is first enabled; at least a header, at most a jumbo frame.
bool ParseLinkFrame(const std::string &Text, NetControllerConfig *C, std::string *Why) {
  std::vector<std::string> W = Words(Text);
  uint64_t DelayUs;
  std::vector<uint8_t> Frame;
  if (W.size() != 2) {
    *Why = "expected 'DELAY_US HEXBYTES', as in '500 ffffffffffff020000000001...'";
    return false;
  }
  if (!ParseBounded(W[0], 60'000'000, &DelayUs, Why) ||
      !ParseHexBytes(W[1], kLinkFrameMax, &Frame, Why))
    return false;
  if (Frame.size() < kEthernetHeaderBytes) {
    *Why = "a frame holds at least the 14-byte Ethernet header";
    return false;
  }
  C->LinkFrames.emplace_back(DelayUs * kPsPerUs, std::move(Frame));
  return true;
}

// `BB:DD.F` in hex: bus 0-FF, device 0-1F, function 0-7.
bool ParsePciLocation(const std::string &Text, NetControllerConfig *C, std::string *Why) {
  unsigned Bus, Dev, Fn;
  char End;
  if (sscanf(Text.c_str(), "%x:%x.%x%c", &Bus, &Dev, &Fn, &End) != 3 || Bus > 0xFF || Dev > 0x1F ||
      Fn > 7 || Text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
    *Why = "'" + Text + "' is not a PCI location bus:device.function (hex, as in 00:1c.0)";
    return false;
  }
  C->Bus = (uint8_t)Bus;
  C->Device = (uint8_t)Dev;
  C->Function = (uint8_t)Fn;
  return true;
}

// Six hex bytes separated by ':' or '-'.
bool ParseMac(const std::string &Text, std::array<uint8_t, 6> *Mac, std::string *Why) {
  std::array<uint8_t, 6> Out{};
  size_t Pos = 0;
  for (size_t I = 0; I < Out.size(); ++I) {
    int High = Pos < Text.size() ? HexDigit(Text[Pos]) : -1;
    int Low = Pos + 1 < Text.size() ? HexDigit(Text[Pos + 1]) : -1;
    bool SeparatorOk = I + 1 == Out.size() ? Pos + 2 == Text.size()
                                           : Pos + 2 < Text.size() &&
                                                 (Text[Pos + 2] == ':' || Text[Pos + 2] == '-');
    if (High < 0 || Low < 0 || !SeparatorOk) {
      *Why = "'" + Text + "' is not a MAC address (six hex bytes, as in 00:1d:6a:4e:31:07)";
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
  for (const PlatformDataKeyName &K : kPlatformDataKeyNames) {
    if (Text == K.Name) {
      *Guid = K.Guid;
      return true;
    }
  }
  static const char kShape[] = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  bool Shape = Text.size() == sizeof kShape - 1;
  for (size_t I = 0; Shape && I < Text.size(); ++I)
    Shape = kShape[I] == 'x' ? HexDigit(Text[I]) >= 0 : Text[I] == '-';
  if (!Shape) {
    std::string Names;
    for (const PlatformDataKeyName &K : kPlatformDataKeyNames)
      Names += std::string(Names.empty() ? "" : ", ") + K.Name;
    *Why = "'" + Text + "' is neither a GUID nor a key name (" + Names + ")";
    return false;
  }
  auto Hex = [&](size_t From, size_t Digits) {
    uint64_t V = 0;
    for (size_t I = 0; I < Digits; ++I)
      V = V << 4 | (uint64_t)HexDigit(Text[From + I]);
    return V;
  };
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

struct Key {
  const char *Name;
  bool Repeatable;
  Apply Set;
};

Apply U64Field(uint64_t Board::*Field, uint64_t Min, uint64_t Max, bool Size) {
  return [=](Board &B, const std::string &V, std::string *Why) {
    uint64_t N;
    if (!ParseUnsigned(V, &N, Size, Why))
      return false;
    if (N < Min || N > Max) {
      *Why = "'" + V + "' is out of range (" + std::to_string(Min) + " to " + std::to_string(Max) +
             ")";
      return false;
    }
    B.*Field = N;
    return true;
  };
}

Apply U32Field(uint32_t Board::*Field, uint32_t Max) {
  return [=](Board &B, const std::string &V, std::string *Why) {
    uint64_t N;
    if (!ParseBounded(V, Max, &N, Why))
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

Apply PathField(std::string Board::*Field) {
  return [=](Board &B, const std::string &V, std::string *Why) {
    (void)Why;
    B.*Field = V;
    return true;
  };
}

template <typename T> Apply NicField(T NetControllerConfig::*Field, uint64_t Max) {
  return [=](Board &B, const std::string &V, std::string *Why) {
    uint64_t N;
    if (!ParseBounded(V, Max, &N, Why))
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
    if (!ParseBounded(V, 60'000'000, &Us, Why)) // a minute at most
      return false;
    B.Nic.*Field = Us * kPsPerUs;
    return true;
  };
}

// One path of an array of them (key slots).
template <size_t N> Apply PathField(std::array<std::string, N> Board::*Field, size_t Index) {
  return [=](Board &B, const std::string &V, std::string *Why) {
    (void)Why;
    (B.*Field)[Index] = V;
    return true;
  };
}

// A field of the chipset's part of the board.
template <typename T, typename Part>
Apply ChipsetField(Part ChipsetBoard::*Section, T Part::*Field, uint64_t Max) {
  return [=](Board &B, const std::string &V, std::string *Why) {
    uint64_t N;
    if (!ParseBounded(V, Max, &N, Why))
      return false;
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
  std::vector<std::string> W = Words(V);
  uint64_t Offset, Width, Value;
  if (W.size() != 3) {
    *Why = "expected an offset, a width (1, 2 or 4) and a value, as in '0x564 4 0xF'";
    return false;
  }
  if (!ParseBounded(W[0], CHIPSET_CONFIG_SIZE - 1, &Offset, Why) ||
      !ParseBounded(W[1], 4, &Width, Why) || !ParseBounded(W[2], 0xFFFFFFFF, &Value, Why))
    return false;
  if (Width != 1 && Width != 2 && Width != 4) {
    *Why = "the width must be 1, 2 or 4";
    return false;
  }
  if (Offset + Width > CHIPSET_CONFIG_SIZE || (Width < 4 && Value >> (8 * Width) != 0)) {
    *Why = "the value does not fit " + W[1] + " bytes at " + W[0] + " of the configuration";
    return false;
  }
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
  if (!ParseBounded(V, 0xFFFFFFFF, &N, Why)) {
    *Why = "'" + V + "' is not none, cold, warm, shutdown, platform, global or a reset type";
    return false;
  }
  B.Chipset.Hobs.PendingReset = PendingResetData((uint32_t)N);
  return true;
}

const std::vector<Key> &Keys() {
  static const std::vector<Key> kKeys = {
      {"RamBase", false, U64Field(&Board::RamBase, 0, kRamLimit, true)},
      {"RamSize", false, U64Field(&Board::RamSize, kBoardPageSize, kRamLimit, true)},
      {"TscHz", false, U64Field(&Board::TscHz, 1'000'000, 100'000'000'000ULL, false)},
      {"PmTimerStart", false, U32Field(&Board::PmTimerStart, kPmTimerMask)},
      {"Com1", false,
       [](Board &B, const std::string &V, std::string *Why) {
         if (V == "none" || V == "stdio") {
           B.Com1 = V == "none" ? Com1Peer::None : Com1Peer::Stdio;
           return true;
         }
         if (V.rfind("tcp:", 0) != 0) {
           *Why = "'" + V + "' is not none, stdio or tcp:PORT";
           return false;
         }
         uint64_t Port;
         if (!ParseBounded(V.substr(4), 65535, &Port, Why))
           return false;
         B.Com1 = Com1Peer::Tcp;
         B.Com1TcpPort = (uint16_t)Port;
         return true;
       }},
      {"Trace", false, BoolField(&Board::Trace)},
      {"Com1Uart", false, BoolField(&Board::Com1Uart)},
      {"TimeLimit", false,
       [](Board &B, const std::string &V, std::string *Why) {
         uint64_t Ps;
         if (!ParseDuration(V, &Ps, Why))
           return false;
         B.TimeLimitPs = Ps;
         return true;
       }},
      {"DevelopmentRom", false, BoolField(&Board::DevelopmentRom)},
      {"SmcMailboxSelector", false,
       [](Board &B, const std::string &V, std::string *Why) {
         uint64_t N;
         if (!ParseUnsigned(V, &N, false, Why))
           return false;
         B.SmcMailboxSelector = N;
         return true;
       }},
      {"RomInfo", false, BoolField(&Board::RomInfo)},
      {"RomInfoText", false,
       [](Board &B, const std::string &V, std::string *Why) {
         if (V.find('\0') != std::string::npos) {
           *Why = "the text is zero-terminated in flash and cannot hold a zero byte";
           return false;
         }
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
         std::vector<std::string> W = Words(V);
         uint64_t Index, Byte;
         if (W.size() != 2) {
           *Why = "expected a CMOS index and a byte, as in '0x40 0x12'";
           return false;
         }
         if (!ParseBounded(W[0], 0xFF, &Index, Why) || !ParseBounded(W[1], 0xFF, &Byte, Why))
           return false;
         if (Index <= kRtcRegisterD || Index == kCmosCentury) {
           *Why = "CMOS index " + W[0] + " is a clock register; set the clock with RtcStart";
           return false;
         }
         B.Cmos.emplace_back((uint8_t)Index, (uint8_t)Byte);
         return true;
       }},
      {"DiagHandOver", false, BoolField(&Board::DiagHandOver)},
      {"DiagStubFlags", false, U32Field(&Board::DiagStubFlags, 0xFFFFFFFF)},
      {"DiagDebugFeatureFlags", false, U32Field(&Board::DiagDebugFeatureFlags, 0xFFFFFFFF)},
      {"DiagSerialAttached", false, BoolField(&Board::DiagSerialAttached)},
      {"FirmwareVolumes", true,
       [](Board &B, const std::string &V, std::string *Why) {
         (void)Why;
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
         B.SmcKeys.emplace_back(Name, std::move(Key));
         return true;
       }},
      {"SmcNoKey", true,
       [](Board &B, const std::string &V, std::string *Why) {
         uint32_t Name;
         if (!ParseSmcName(V, false, &Name, Why))
           return false;
         B.SmcNoKeys.push_back(Name);
         return true;
       }},
      {"SmcMailbox", false, BoolField(&Board::SmcMailbox)},
      {"SmcStuckStatus", false,
       [](Board &B, const std::string &V, std::string *Why) {
         uint64_t N;
         if (!ParseBounded(V, 0xFF, &N, Why))
           return false;
         B.SmcStuckStatus = (uint8_t)N;
         return true;
       }},
      {"SmcLegacy", false, BoolField(&Board::SmcLegacy)},
      {"SmcCommandDelay", false, U64Field(&Board::SmcCommandDelayUs, 0, 10'000'000, false)},
      {"PciMmioBase", false, U64Field(&Board::PciMmioBase, 0, kPciExpressBase, false)},
      {"PciMmioSize", false, U64Field(&Board::PciMmioSize, 0, kPciExpressBase, true)},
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
         if (V == "flash")
           B.Nic.Mode = NicBootMode::Flash;
         else if (V == "bootloader")
           B.Nic.Mode = NicBootMode::BootLoader;
         else if (V == "flashless")
           B.Nic.Mode = NicBootMode::Flashless;
         else
           return *Why = "'" + V + "' is not flash, bootloader or flashless", false;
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
           return *Why = "'" + V + "' is not none, hob or protocol", false;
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
         if (V == "none") {
           B.Chipset.StandIns.BootClearPort.reset();
           return true;
         }
         if (!ParseBounded(V, 0xFFFF, &Port, Why))
           return false;
         B.Chipset.StandIns.BootClearPort = (uint16_t)Port;
         return true;
       }},
      {"LegacyBoot", false,
       ChipsetBool(&ChipsetBoard::StandIns, &ChipsetStandInConfig::LegacyBoot)},
      {"PlatformData", true,
       [](Board &B, const std::string &V, std::string *Why) {
         std::vector<std::string> W = Words(V);
         EFI_GUID Key;
         if (W.size() != 2) {
           *Why = "expected a key (name or GUID) and a file, as in 'PcieTopology topology.bin'";
           return false;
         }
         if (!ParsePlatformDataKey(W[0], &Key, Why))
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
         if (!ParseUnsigned(V, &N, true, Why))
           return false;
         if (N == 0) {
           *Why = "a scatter entry holds at least one byte";
           return false;
         }
         B.RamDiskScatter.push_back(N);
         return true;
       }},
      {"ChunksPerSecond", false, U64Field(&Board::ChunksPerSecond, 0, 1'000'000'000, false)},
      {"RamFsKind", false, U32Field(&Board::RamFsKind, 1)},
  };
  return kKeys;
}

size_t EditDistance(const std::string &A, const std::string &B) {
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
  std::string Message = "unknown key '" + Name + "'";
  const Key *Best = nullptr;
  size_t BestDistance = 3; // suggest only near misses
  for (const Key &K : Keys()) {
    size_t D = EditDistance(Name, K.Name);
    if (D < BestDistance)
      Best = &K, BestDistance = D;
  }
  if (Best != nullptr)
    Message += std::string(" (did you mean '") + Best->Name + "'?)";
  return Message;
}

// ---- Lines ---------------------------------------------------------------------

std::string Trim(std::string_view S) {
  size_t First = S.find_first_not_of(" \t\r");
  if (First == std::string_view::npos)
    return {};
  size_t Last = S.find_last_not_of(" \t\r");
  return std::string(S.substr(First, Last - First + 1));
}

int HexDigit(char C) {
  if (C >= '0' && C <= '9')
    return C - '0';
  if (C >= 'a' && C <= 'f')
    return C - 'a' + 10;
  if (C >= 'A' && C <= 'F')
    return C - 'A' + 10;
  return -1;
}

// Index of the first C in Text at or after From that no backslash escapes.
size_t FindUnescaped(const std::string &Text, char C, size_t From) {
  for (size_t I = From; I < Text.size(); ++I) {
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
    case 'x': {
      // Both digits are looked at only when they are there.
      int High = I + 1 < Text.size() ? HexDigit(Text[I + 1]) : -1;
      int Low = I + 2 < Text.size() ? HexDigit(Text[I + 2]) : -1;
      if (High < 0 || Low < 0) {
        *Why = "\\x needs two hex digits";
        return false;
      }
      Out.push_back((char)(High << 4 | Low));
      I += 2;
      break;
    }
    default:
      *Why = std::string("unknown escape '\\") + Text[I] + "'";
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
  if (!Text.empty() && Text[0] == '"') {
    size_t Close = FindUnescaped(Text, '"', 1);
    if (Close == std::string::npos) {
      *Why = "the quoted string is not closed";
      return false;
    }
    std::string Rest = Trim(std::string_view(Text).substr(Close + 1));
    if (!Rest.empty() && Rest[0] != '#') {
      *Why = "text after the closing quote: '" + Rest + "'";
      return false;
    }
    return Unescape(Text.substr(1, Close - 1), Value, Why);
  }
  size_t Comment = FindUnescaped(Text, '#', 0);
  std::string Bare = Trim(std::string_view(Text).substr(0, Comment));
  if (Bare.empty()) {
    *Why = "the value is missing";
    return false;
  }
  return Unescape(Bare, Value, Why);
}

} // namespace

namespace {

// Paths given in a board file are relative to Folder (when there is one).
bool ParseBoardIn(std::string_view Text, const std::string &Name,
                  const std::filesystem::path &Folder, Board *Out, std::string *Error) {
  Board B = *Out;
  std::map<std::string, int> Seen; // key -> line it was first given on
  int RamLine = 0;
  auto Fail = [&](int Line, const std::string &Message) {
    *Error = Name + ":" + std::to_string(Line) + ": " + Message;
    return false;
  };
  int LineNumber = 0;
  for (size_t Pos = 0; Pos <= Text.size();) {
    size_t End = Text.find('\n', Pos);
    if (End == std::string_view::npos)
      End = Text.size();
    std::string Line = Trim(Text.substr(Pos, End - Pos));
    Pos = End + 1;
    ++LineNumber;
    if (Line.empty() || Line[0] == '#')
      continue;
    size_t Equals = Line.find('=');
    if (Equals == std::string::npos)
      return Fail(LineNumber, "expected 'key = value', found '" + Line + "'");
    std::string KeyName = Trim(std::string_view(Line).substr(0, Equals));
    if (KeyName.empty())
      return Fail(LineNumber, "a key is missing before '='");
    const Key *K = nullptr;
    for (const Key &Candidate : Keys())
      if (KeyName == Candidate.Name)
        K = &Candidate;
    if (K == nullptr)
      return Fail(LineNumber, UnknownKey(KeyName));
    if (!K->Repeatable) {
      auto [It, New] = Seen.emplace(KeyName, LineNumber);
      if (!New)
        return Fail(LineNumber, "'" + KeyName + "' is given twice (first on line " +
                                    std::to_string(It->second) + ")");
    }
    std::string Value, Why;
    if (!ParseValue(std::string_view(Line).substr(Equals + 1), &Value, &Why) ||
        !K->Set(B, Value, &Why))
      return Fail(LineNumber, KeyName + ": " + Why);
    if (KeyName == "RamBase" || KeyName == "RamSize")
      RamLine = LineNumber;
  }
  // The RAM range as a whole, checked once both values are known; the
  // error names the later of the two lines.
  if (B.RamBase % kBoardPageSize != 0 || B.RamSize % kBoardPageSize != 0)
    return Fail(RamLine, "RamBase and RamSize must be multiples of 4 KiB");
  if (B.RamSize > kRamLimit - B.RamBase) {
    char Message[160];
    snprintf(Message, sizeof Message,
             "RAM %#llx-%#llx runs past %#llx, where the MMIO windows begin",
             (unsigned long long)B.RamBase, (unsigned long long)(B.RamBase + B.RamSize - 1),
             (unsigned long long)kRamLimit);
    return Fail(RamLine, Message);
  }
  // The PCI window: clear of RAM, below the PCIe configuration space.
  uint64_t RamEnd = B.RamBase + B.RamSize;
  if (B.PciMmioSize > kPciExpressBase - B.PciMmioBase ||
      (B.PciMmioBase < RamEnd && B.RamBase < B.PciMmioBase + B.PciMmioSize)) {
    char Message[160];
    snprintf(Message, sizeof Message,
             "the PCI window %#llx+%#llx must lie clear of RAM and below %#llx",
             (unsigned long long)B.PciMmioBase, (unsigned long long)B.PciMmioSize,
             (unsigned long long)kPciExpressBase);
    return Fail(std::max(Seen.count("PciMmioBase") ? Seen["PciMmioBase"] : 0,
                         std::max(Seen.count("PciMmioSize") ? Seen["PciMmioSize"] : 0, RamLine)),
                Message);
  }
  auto Resolve = [&](std::string &Path) {
    if (!Folder.empty() && !Path.empty() && std::filesystem::path(Path).is_relative())
      Path = (Folder / Path).string();
  };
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
  for (size_t I = Out->FirmwareVolumes.size(); I < B.FirmwareVolumes.size(); ++I)
    Resolve(B.FirmwareVolumes[I]);
  for (size_t I = Out->PlatformData.size(); I < B.PlatformData.size(); ++I)
    Resolve(B.PlatformData[I].second);
  *Out = std::move(B);
  return true;
}

} // namespace

const PlatformDataKeyName kPlatformDataKeyNames[6] = {
    {"SataPortList", SATA_PORT_LIST_KEY_GUID},
    {"PcieTopology", PCIE_TOPOLOGY_KEY_GUID},
    {"DisplayRootPorts", DISPLAY_ROOT_PORTS_KEY_GUID},
    {"DisplayRootPort", DISPLAY_ROOT_PORT_KEY_GUID},
    {"PciConfigWriteList", PCI_CONFIG_WRITE_LIST_KEY_GUID},
    {"PciConfigPatchList", PCI_CONFIG_PATCH_LIST_KEY_GUID},
};

bool ParseBoard(std::string_view Text, const std::string &Name, Board *Out, std::string *Error) {
  return ParseBoardIn(Text, Name, {}, Out, Error);
}

bool LoadBoardFile(const std::string &Path, Board *Out, std::string *Error) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    *Error = "cannot read board file " + Path + ": " + strerror(errno);
    return false;
  }
  std::stringstream Text;
  Text << In.rdbuf();
  return ParseBoardIn(Text.str(), Path, std::filesystem::path(Path).parent_path(), Out, Error);
}

// ---- Devices -------------------------------------------------------------------

namespace {

std::unique_ptr<BoardDevices> gDevices;

bool ReadFile(const std::string &Path, std::vector<uint8_t> *Bytes, std::string *Error) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    *Error = "cannot read flash image " + Path + ": " + strerror(errno);
    return false;
  }
  Bytes->assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  if (In.bad()) {
    *Error = "error reading flash image " + Path;
    return false;
  }
  return true;
}

bool BuildFlash(FlashRom &Flash, const Board &B, std::string *Error) {
  if (!B.FlashImage.empty()) {
    std::vector<uint8_t> Image;
    if (!ReadFile(B.FlashImage, &Image, Error))
      return false;
    if (Image.empty()) {
      *Error = "flash image " + B.FlashImage + " is empty";
      return false;
    }
    if (!Flash.LoadImage(Image, Error)) {
      *Error = B.FlashImage + ": " + *Error;
      return false;
    }
  }
  if (B.DevelopmentRom)
    Flash.ProgramQword(kDevelopmentRomMarkerAddress, kDevelopmentRomMarker);
  // The board's SMC mailbox sits at its alternate base unless the board
  // (or its flash image) says otherwise.
  if (B.SmcMailboxSelector)
    Flash.ProgramQword(kSmcMailboxSelectorAddress, *B.SmcMailboxSelector);
  else if (B.FlashImage.empty())
    Flash.ProgramQword(kSmcMailboxSelectorAddress, 1);
  if (B.RomInfo && !Flash.ProgramRomInfo(B.RomInfoText)) {
    *Error = "ROM-info text too long for the ROM-info block";
    return false;
  }
  return true;
}

} // namespace

BoardDevices *TryInstallBoardDevices(Machine &M, const Board &B, std::string *Error) {
  if (gDevices) {
    *Error = "the board's devices are already installed";
    return nullptr;
  }
  if (M.Time().TscHz() != B.TscHz) {
    *Error = "the machine was created with a TSC of " + std::to_string(M.Time().TscHz()) +
             " Hz, the board says " + std::to_string(B.TscHz);
    return nullptr;
  }
  // Checked before any device claims a bus range: a failed install leaves
  // the buses as they were.
  if (B.Nic.Present && (M.Pci().Get(B.Nic.Bus, B.Nic.Device, B.Nic.Function) != nullptr ||
                        IsChipsetPciLocation(B.Nic.Bus, B.Nic.Device, B.Nic.Function))) {
    char Message[96];
    snprintf(Message, sizeof Message,
             "PCI %02x:%02x.%x is taken: no room for the network controller", B.Nic.Bus,
             B.Nic.Device, B.Nic.Function);
    *Error = Message;
    return nullptr;
  }
  auto D = std::make_unique<BoardDevices>();
  D->Flash = std::make_unique<FlashRom>(M);
  if (!BuildFlash(*D->Flash, B, Error))
    return nullptr;
  D->Pm = std::make_unique<AcpiPmBlock>(M, B.PmTimerStart);
  D->Com1 = std::make_unique<Uart16550>(M, kCom1Base);
  switch (B.Com1) {
  case Com1Peer::None:
    break;
  case Com1Peer::Stdio:
    D->Com1->SetPeer(std::make_unique<StdioPeer>(0, 1, B.TimeLimitPs.value_or(0)));
    break;
  case Com1Peer::Tcp: {
    std::unique_ptr<TcpPeer> Peer = TcpPeer::Listen(B.Com1TcpPort, Error);
    if (!Peer)
      return nullptr;
    D->Com1Tcp = Peer.get();
    D->Com1->SetPeer(std::move(Peer));
    break;
  }
  }
  D->Cmos = std::make_unique<CmosRtc>(M, B.RtcStart);
  for (auto [Index, Byte] : B.Cmos)
    D->Cmos->Poke(Index, Byte);
  D->ResetPort = std::make_unique<ResetControlPort>(M);
  D->PostCodes = std::make_unique<PostCodeLatch>(M);
  D->SmcKeys = std::make_unique<SmcKeyStore>();
  DefineDefaultSmcKeys(*D->SmcKeys);
  for (uint32_t Name : B.SmcNoKeys)
    D->SmcKeys->Remove(Name);
  for (const auto &[Name, Key] : B.SmcKeys)
    D->SmcKeys->Define(Name, Key);
  D->PanicLog = std::make_unique<PanicLogSink>(*D->SmcKeys);
  D->Smc = std::make_unique<SmcDevice>(M, *D->SmcKeys, *D->Flash);
  D->Smc->Faults().NoMailbox = !B.SmcMailbox;
  D->Smc->Faults().StuckStatus = B.SmcStuckStatus;
  D->Smc->Faults().SilentLegacy = !B.SmcLegacy;
  D->Smc->SetCommandDelay(B.SmcCommandDelayUs * kPsPerUs);

  if (B.Trace)
    M.SetTracing(true);
  M.SetTimeLimit(B.Com1 == Com1Peer::None ? B.TimeLimitPs.value_or(0) : 0);
  D->Pm->Install(M.Ports());
  if (B.Com1Uart)
    D->Com1->Install(M.Ports());
  D->Cmos->Install(M.Ports());
  D->ResetPort->Install(M.Ports());
  D->PostCodes->Install(M.Ports());
  D->Flash->Install(M.Mmio());
  D->Smc->Install(M.Mmio(), M.Ports());
  D->Chipset = std::make_unique<ChipsetModel>(M, B.Chipset.Model, SerialIoModes(B.Chipset.Hobs));
  D->Chipset->Install(*D->ResetPort, *D->Pm);
  if (B.Nic.Present)
    D->Nic = std::make_unique<NetController>(M, B.Nic);
  D->ChipsetPci = std::make_unique<PlatformPci>();
  D->ChipsetPci->Install(M.Pci());
  gDevices = std::move(D);
  return gDevices.get();
}

BoardDevices &InstallBoardDevices(Machine &M, const Board &B) {
  // The message outlives the jump out of EndRun; nothing local may own memory then.
  static std::string Failure;
  {
    std::string Error;
    if (BoardDevices *D = TryInstallBoardDevices(M, B, &Error))
      return *D;
    Failure = std::move(Error);
  }
  M.EndRun(Outcome::Config, 0, Failure.c_str());
}

bool BoardDevicesInstalled() {
  return gDevices != nullptr;
}

BoardDevices &InstalledBoardDevices() {
  if (!gDevices) {
    fprintf(stderr, "dxe-emu: the board's devices are not installed\n");
    abort();
  }
  return *gDevices;
}

} // namespace emu
