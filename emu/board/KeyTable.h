// The board file's key table: one row per key, one table per area, and the
// value parsers the rows share. A row binds a parser to the field it fills
// through an accessor, so that a new key is one row in its area's file (and
// its name in BoardKeys.h):
//
//   {kKeyTrace, false, Field(ParseBool, At<&Board::Trace>)},
//   {kKeyNicMacFeed, false, Field(UpTo(0xFFFF), At<&Board::Nic, &NetControllerConfig::MacFeed>)},
//
// Keys whose value does more than fill one field have a function of their
// own with the signature of Apply.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "emu/board/Board.h"
#include "tools/common/Numbers.h"

namespace emu::board {

using host::NumberKind;

// Sets the board from a key's value, or says why the value is wrong.
using Apply = std::function<bool(Board &, const std::string &, std::string *)>;

struct KeyRow {
  BoardKey Key;
  bool Repeatable;
  Apply Set;
  // For a repeatable key whose items the board keeps in a list: how many
  // it holds, which numbers the next item ("Key#N"). Without one, the
  // items are numbered by how many of them were given.
  size_t (*Items)(const Board &) = nullptr;

  bool Is(BoardKey Other) const { return Key.Name() == Other.Name(); }
};

// The tables, by area, in the order they are searched (of two keys equally
// near a misspelt one, the first found is suggested).
const std::vector<KeyRow> &MachineKeys();
const std::vector<KeyRow> &Com1AndTimeKeys();
const std::vector<KeyRow> &NetworkKeys();
const std::vector<KeyRow> &ChipsetKeys();
const std::vector<KeyRow> &PlatformKeys();
const std::vector<KeyRow> &RecoveryKeys();
// Every key, the areas' tables in turn: the list a board file's key is
// looked up in.
const std::vector<const KeyRow *> &AllKeys();

// ---- Accessors ------------------------------------------------------------------

// The field a chain of members reaches from an object: Member<&A::B, &B::C>(X) is X.B.C.
template <auto First, auto... Rest, typename T> auto &Member(T &Object) {
  if constexpr (sizeof...(Rest) == 0)
    return Object.*First;
  else
    return Member<Rest...>(Object.*First);
}

// The board's field at the end of a chain of members.
template <auto... Path> auto &At(Board &B) {
  return Member<Path...>(B);
}

// The number of items in the list at the end of a chain of members.
template <auto... Path> size_t ItemsIn(const Board &B) {
  return Member<Path...>(B).size();
}

template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};

// The one binder: a row's value, read by Parse (a function of the value
// text, a pointer to the field and the reason it fails), into the field
// that Access picks out of the board. An optional field is set when the
// value parses.
template <typename Parser, typename Accessor> Apply Field(Parser Parse, Accessor Access) {
  return [=](Board &B, const std::string &V, std::string *Why) {
    auto &Target = Access(B);
    using T = std::remove_reference_t<decltype(Target)>;
    if constexpr (IsOptional<T>::value) {
      typename T::value_type Value{};
      if (!Parse(V, &Value, Why))
        return false;
      Target = Value;
      return true;
    } else {
      return Parse(V, &Target, Why);
    }
  };
}

// ---- Values ---------------------------------------------------------------------

// Text for a message, quoted and with its control bytes escaped.
std::string Quote(const std::string &Text);
// Splits a value into whitespace-separated words.
std::vector<std::string> Words(const std::string &Text);
// Leading and trailing blanks, tabs and CRs removed.
std::string Trim(std::string_view S);

bool ParseBool(const std::string &Text, bool *Value, std::string *Why);
// A count or a TCP port, whose bounds a person reads in decimal.
bool ParseCountIn(const std::string &Text, uint64_t Min, uint64_t Max, uint64_t *Value,
                  std::string *Why);
// A time in microseconds, at most Max: a bare number counts microseconds
// (as these keys always have), a suffix gives the unit (us, ms, s, min).
bool ParseMicroseconds(const std::string &Text, uint64_t Max, uint64_t *Us, std::string *Why);
// Hex digits in pairs, 1 to Max bytes.
bool ParseHexBytes(const std::string &Hex, size_t Max, std::vector<uint8_t> *Out, std::string *Why);
// A path is handed to the host as it is: an escape may not smuggle a
// control byte (a line break, say) into it.
bool CheckPath(const std::string &V, std::string *Why);
bool ParsePath(const std::string &V, std::string *Path, std::string *Why);

// A number of the given kind within [Min, Max], stored times Scale (a
// time given in microseconds kept in picoseconds, say).
struct Number {
  NumberKind Kind;
  uint64_t Min, Max;
  uint64_t Scale = 1;
  template <typename T> bool operator()(const std::string &V, T *Out, std::string *Why) const {
    uint64_t N;
    if (!host::ParseNumberIn(V, Kind, Min, Max, &N, Why))
      return false;
    *Out = (T)(N * Scale);
    return true;
  }
};

// A plain number from 0 to Max.
inline Number UpTo(uint64_t Max) {
  return Number{NumberKind::Plain, 0, Max};
}

// A count within [Min, Max], its bounds told in decimal.
struct Count {
  uint64_t Min, Max;
  template <typename T> bool operator()(const std::string &V, T *Out, std::string *Why) const {
    uint64_t N;
    if (!ParseCountIn(V, Min, Max, &N, Why))
      return false;
    *Out = (T)N;
    return true;
  }
};

// A time in microseconds (or with its unit) up to MaxUs, stored times Scale.
struct Microseconds {
  uint64_t MaxUs;
  uint64_t Scale = 1;
  bool operator()(const std::string &V, uint64_t *Out, std::string *Why) const {
    uint64_t Us;
    if (!ParseMicroseconds(V, MaxUs, &Us, Why))
      return false;
    *Out = Us * Scale;
    return true;
  }
};

// `BB:DD.F` in hex: bus 0-FF, device 0-1F, function 0-7, into the Bus,
// Device and Function of a device's configuration.
template <class C> bool ParsePciLocation(const std::string &Text, C *Config, std::string *Why) {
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

} // namespace emu::board
