// Board files: the value syntax that keys of every area share.
#include <cctype>
#include <sstream>

#include "emu/board/KeyTable.h"
#include "tools/common/Hex.h"
#include "tools/common/Text.h"

namespace emu::board {

std::string Quote(const std::string &Text) {
  return "'" + host::Printable(Text) + "'";
}

// A count or a TCP port, whose bounds a person reads in decimal.
bool ParseCountIn(const std::string &Text, uint64_t Min, uint64_t Max, uint64_t *Value,
                  std::string *Why) {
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
  if (!host::ParseNumber(Text, NumberKind::Plain, &N, &BareWhy)) {
    // Not a bare number: a duration with its unit, or the reason it is none.
    std::string UnitWhy;
    if (BareWhy.find("unknown suffix") == std::string::npos) {
      *Why = BareWhy;
      return false;
    }
    if (!host::ParseNumber(Text, NumberKind::Duration, &N, &UnitWhy)) {
      *Why =
          UnitWhy.find("unknown suffix") == std::string::npos
              ? UnitWhy
              : Quote(Text) + " has no unit of time (us, ms, s or min; microseconds without one)";
      return false;
    }
  }
  if (N > Max) {
    *Why = Quote(Text) + " is above " + host::FormatNumber(Max, NumberKind::Duration);
    return false;
  }
  *Us = N;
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
  *Why = Quote(Text) + " is not a boolean (true/false, yes/no, on/off, 1/0)";
  return false;
}

// Splits a value into whitespace-separated words.
std::vector<std::string> Words(const std::string &Text) {
  std::istringstream In(Text);
  std::vector<std::string> Result;
  for (std::string W; In >> W;)
    Result.push_back(W);
  return Result;
}

// Hex digits in pairs, 1 to Max bytes.
bool ParseHexBytes(const std::string &Hex, size_t Max, std::vector<uint8_t> *Out,
                   std::string *Why) {
  if (Hex.size() % 2 != 0 || Hex.empty() || Hex.size() / 2 > Max) {
    *Why = "the value " + Quote(Hex) + " must be 1 to " + std::to_string(Max) +
           " bytes as pairs of hex digits";
    return false;
  }
  // The length is even by now: only a character that is no hex digit is
  // left to refuse.
  if (!host::ParseHexBytes(Hex, Out)) {
    *Why = "the value " + Quote(Hex) + " is not hex digits";
    return false;
  }
  return true;
}

// A path is handed to the host as it is: an escape may not smuggle a
// control byte (a line break, say) into it.
bool CheckPath(const std::string &V, std::string *Why) {
  if (host::FindBadByte(V) != V.size()) {
    *Why = "the path " + Quote(V) + " holds a byte that is not text";
    return false;
  }
  return true;
}

bool ParsePath(const std::string &V, std::string *Path, std::string *Why) {
  if (!CheckPath(V, Why))
    return false;
  *Path = V;
  return true;
}

std::string Trim(std::string_view S) {
  size_t First = S.find_first_not_of(" \t\r");
  if (First == std::string_view::npos)
    return {};
  size_t Last = S.find_last_not_of(" \t\r");
  return std::string(S.substr(First, Last - First + 1));
}

} // namespace emu::board
