// Board-file keys of COM1 and time: the serial line's far end, the clocks
// (PM timer, RTC, the run's limit) and the CMOS RAM beside the RTC.
#include <cstdlib>

#include "emu/board/KeyTable.h"
#include "emu/devices/AcpiPm.h"

namespace emu::board {

namespace {

// `YYYY-MM-DD hh:mm:ss`, every field with its exact number of digits.
bool ParseCivilTime(const std::string &Text, CivilTime *Value, std::string *Why) {
  static const char kPattern[] = "dddd-dd-dd dd:dd:dd";
  bool Shape = Text.size() == sizeof kPattern - 1;
  for (size_t I = 0; Shape && I < Text.size(); ++I)
    Shape = kPattern[I] == 'd' ? isdigit((unsigned char)Text[I]) != 0 : Text[I] == kPattern[I];
  if (!Shape) {
    *Why = Quote(Text) + " is not a time of the form YYYY-MM-DD hh:mm:ss";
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
    *Why = Quote(Text) + " is not a valid date and time (years from 1900)";
    return false;
  }
  *Value = T;
  return true;
}

// `none`, `stdio` or `tcp:PORT` (0: an ephemeral port).
bool SetCom1(Board &B, const std::string &V, std::string *Why) {
  if (V == "none" || V == "stdio") {
    B.Com1 = V == "none" ? Com1Peer::None : Com1Peer::Stdio;
    return true;
  }
  if (V.rfind("tcp:", 0) != 0) {
    *Why = Quote(V) + " is not none, stdio or tcp:PORT";
    return false;
  }
  uint64_t Port;
  if (!ParseCountIn(V.substr(4), 0, 65535, &Port, Why))
    return false;
  B.Com1 = Com1Peer::Tcp;
  B.Com1TcpPort = (uint16_t)Port;
  return true;
}

// `INDEX BYTE`: a byte of CMOS RAM outside the clock's registers.
bool AddCmos(Board &B, const std::string &V, std::string *Why) {
  std::vector<std::string> W = Words(V);
  uint64_t Index, Byte;
  if (W.size() != 2) {
    *Why = "expected a CMOS index and a byte, as in '0x40 0x12'";
    return false;
  }
  if (!host::ParseNumberIn(W[0], NumberKind::Plain, 0, 0xFF, &Index, Why) ||
      !host::ParseNumberIn(W[1], NumberKind::Plain, 0, 0xFF, &Byte, Why))
    return false;
  if (Index <= RTC_REGISTER_D || Index == CMOS_CENTURY) {
    *Why = "CMOS index " + Quote(W[0]) + " is a clock register; set the clock with RtcStart";
    return false;
  }
  B.Cmos.emplace_back((uint8_t)Index, (uint8_t)Byte);
  return true;
}

} // namespace

const std::vector<KeyRow> &Com1AndTimeKeys() {
  static const std::vector<KeyRow> kKeys = {
      {kKeyPmTimerStart, false, Field(UpTo(PM_TIMER_MASK), At<&Board::PmTimerStart>)},
      {kKeyCom1, false, SetCom1},
      {kKeyCom1Uart, false, Field(ParseBool, At<&Board::Com1Uart>)},
      // Virtual time, at most a day: far beyond any wait the firmware makes.
      // A limit of nothing is no limit anyone means: it is refused.
      {kKeyTimeLimit, false,
       Field(Number{NumberKind::Duration, 1, 86'400'000'000ULL, kPsPerUs},
             At<&Board::TimeLimitPs>)},
      {kKeyRtcStart, false, Field(ParseCivilTime, At<&Board::RtcStart>)},
      {kKeyCmos, true, AddCmos, ItemsIn<&Board::Cmos>},
  };
  return kKeys;
}

} // namespace emu::board
