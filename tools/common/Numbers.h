// Numbers as people write them in board files and on command lines: decimal
// (with an optional fraction) or 0x hexadecimal, followed by a unit suffix of
// the value's kind. Every host tool reads numbers through here, so that a
// suffix means the same thing everywhere.
//
//   uint64_t V;
//   std::string Why;
//   ParseNumber("512M", NumberKind::Size, &V, &Why);        // 536870912 (binary multiples)
//   ParseNumber("3.6GHz", NumberKind::Rate, &V, &Why);      // 3600000000 (decimal multiples)
//   ParseNumber("250ms", NumberKind::Duration, &V, &Why);   // 250000 (microseconds)
//   ParseNumberIn("0x1000001", NumberKind::Plain, 0, 0xFFFFFF, &V, &Why);  // fails: "above
//   0xffffff"
//
// A fraction must give a whole number of the unit (1.5K is 1536; 0.3 bytes
// is refused). Hexadecimal numbers take no fraction.
#pragma once
#include <cstdint>
#include <string>

namespace host {

enum class NumberKind {
  Plain,    // a count, an index, a bit mask, a port: no suffix
  Size,     // bytes or addresses: K, M, G (1024-based, either case)
  Rate,     // hertz: k, M, G (1000-based), optionally followed by Hz
  Duration, // microseconds: us, ms, s, min; a bare number is in seconds
};

// What a kind's suffixes are, for messages ("K, M or G").
const char *SuffixesOf(NumberKind Kind);

// The value of a hexadecimal digit, or -1.
int HexDigitValue(char C);

bool ParseNumber(const std::string &Text, NumberKind Kind, uint64_t *Value, std::string *Why);

// The same, within [Min, Max]; the bounds are printed in the kind's own
// terms (hexadecimal for sizes, hertz for rates, seconds and their parts
// for durations), a plain value's in the base the value was written in
// ("'70000' is above 65535", "'0x10000' is above 0xffff").
bool ParseNumberIn(const std::string &Text, NumberKind Kind, uint64_t Min, uint64_t Max,
                   uint64_t *Value, std::string *Why);

// A value in the kind's own terms, for messages: 0x1000 for a size or a
// plain value, 3600000000 Hz for a rate, 1.5 s for a duration.
std::string FormatNumber(uint64_t Value, NumberKind Kind);

} // namespace host
