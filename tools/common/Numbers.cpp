// The number syntax of board files and command lines.
#include "tools/common/Numbers.h"

#include <cstdio>
#include <cstring>

#include "tools/common/Text.h"

namespace host {

namespace {

struct Suffix {
  const char *Text;
  uint64_t Multiplier;
};

// One row per suffix a kind takes; an empty text is the bare number.
const Suffix kPlainSuffixes[] = {{"", 1}};
const Suffix kSizeSuffixes[] = {{"", 1},           {"K", 1ULL << 10}, {"k", 1ULL << 10},
                                {"M", 1ULL << 20}, {"m", 1ULL << 20}, {"G", 1ULL << 30},
                                {"g", 1ULL << 30}};
const Suffix kRateSuffixes[] = {{"", 1},
                                {"Hz", 1},
                                {"k", 1'000},
                                {"K", 1'000},
                                {"kHz", 1'000},
                                {"KHz", 1'000},
                                {"M", 1'000'000},
                                {"MHz", 1'000'000},
                                {"G", 1'000'000'000},
                                {"GHz", 1'000'000'000}};
const Suffix kDurationSuffixes[] = {
    {"", 1'000'000}, {"us", 1}, {"ms", 1'000}, {"s", 1'000'000}, {"min", 60'000'000}};

// What a kind takes and how its messages name it.
struct KindRules {
  const Suffix *Suffixes;
  size_t SuffixCount;
  const char *SuffixList; // for messages
  const char *Unit;       // what the value counts
};

template <size_t N>
constexpr KindRules Rules(const Suffix (&Table)[N], const char *List, const char *Unit) {
  return {Table, N, List, Unit};
}

KindRules RulesOf(NumberKind Kind) {
  switch (Kind) {
  case NumberKind::Size:
    return Rules(kSizeSuffixes, "K, M or G", "bytes");
  case NumberKind::Rate:
    return Rules(kRateSuffixes, "k, M or G, optionally followed by Hz", "hertz");
  case NumberKind::Duration:
    return Rules(kDurationSuffixes, "us, ms, s or min (seconds without one)", "microseconds");
  case NumberKind::Plain:
    break;
  }
  return Rules(kPlainSuffixes, "no suffix", "units");
}

std::string Quote(const std::string &Text) {
  return "'" + Printable(Text) + "'";
}

bool IsDigit(char C) {
  return C >= '0' && C <= '9';
}

// V * Base + Digit, FALSE when it does not fit.
bool Accumulate(uint64_t *V, unsigned Base, unsigned Digit) {
  if (*V > (UINT64_MAX - Digit) / Base)
    return false;
  *V = *V * Base + Digit;
  return true;
}

} // namespace

int HexDigitValue(char C) {
  if (IsDigit(C))
    return C - '0';
  if (C >= 'a' && C <= 'f')
    return C - 'a' + 10;
  if (C >= 'A' && C <= 'F')
    return C - 'A' + 10;
  return -1;
}

const char *SuffixesOf(NumberKind Kind) {
  return RulesOf(Kind).SuffixList;
}

bool ParseNumber(const std::string &Text, NumberKind Kind, uint64_t *Value, std::string *Why) {
  auto NotANumber = [&] {
    *Why = Quote(Text) + " is not a number";
    return false;
  };
  auto TooLarge = [&] {
    *Why = Quote(Text) + " does not fit in 64 bits";
    return false;
  };
  bool Hex = Text.size() >= 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  size_t I = Hex ? 2 : 0;
  uint64_t Whole = 0;
  size_t DigitsStart = I;
  for (; I < Text.size(); ++I) {
    int Digit = Hex ? HexDigitValue(Text[I]) : IsDigit(Text[I]) ? Text[I] - '0' : -1;
    if (Digit < 0)
      break;
    if (!Accumulate(&Whole, Hex ? 16 : 10, (unsigned)Digit))
      return TooLarge();
  }
  if (I == DigitsStart)
    return NotANumber();
  // The fraction's digits, kept as a numerator over 10^FractionDigits.
  uint64_t Fraction = 0, Denominator = 1;
  if (!Hex && I < Text.size() && Text[I] == '.') {
    size_t FractionStart = ++I;
    for (; I < Text.size() && IsDigit(Text[I]); ++I) {
      // Eighteen places are more than any unit here can divide.
      if (I - FractionStart >= 18) {
        *Why = Quote(Text) + " has more decimal places than it can use";
        return false;
      }
      Fraction = Fraction * 10 + (uint64_t)(Text[I] - '0');
      Denominator *= 10;
    }
    if (I == FractionStart)
      return NotANumber();
  }
  std::string SuffixText = Text.substr(I);
  const KindRules Kinds = RulesOf(Kind);
  const Suffix *Unit = nullptr;
  for (size_t R = 0; R < Kinds.SuffixCount; ++R)
    if (SuffixText == Kinds.Suffixes[R].Text)
      Unit = &Kinds.Suffixes[R];
  if (Unit == nullptr) {
    // A suffix made of letters is a unit this kind does not take; anything
    // else makes the text no number at all.
    for (char C : SuffixText)
      if (!((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z')))
        return NotANumber();
    *Why = Quote(Text) + ": unknown suffix " + Quote(SuffixText) + " (this value takes " +
           SuffixesOf(Kind) + ")";
    return false;
  }
  if (Whole > UINT64_MAX / Unit->Multiplier)
    return TooLarge();
  uint64_t Result = Whole * Unit->Multiplier;
  if (Fraction != 0) {
    // Fraction < Denominator <= 10^18, and Multiplier <= 2^30 or 6 * 10^7:
    // the product is computed in 128 bits.
    unsigned __int128 Scaled = (unsigned __int128)Fraction * Unit->Multiplier;
    if (Scaled % Denominator != 0) {
      *Why = Quote(Text) + " is not a whole number of " + Kinds.Unit;
      return false;
    }
    uint64_t Part = (uint64_t)(Scaled / Denominator);
    if (Result > UINT64_MAX - Part)
      return TooLarge();
    Result += Part;
  }
  *Value = Result;
  return true;
}

std::string FormatNumber(uint64_t Value, NumberKind Kind) {
  char Text[48];
  switch (Kind) {
  case NumberKind::Rate:
    snprintf(Text, sizeof Text, "%llu Hz", (unsigned long long)Value);
    break;
  case NumberKind::Duration:
    if (Value % 1'000'000 == 0)
      snprintf(Text, sizeof Text, "%llu s", (unsigned long long)(Value / 1'000'000));
    else if (Value % 1'000 == 0)
      snprintf(Text, sizeof Text, "%llu ms", (unsigned long long)(Value / 1'000));
    else
      snprintf(Text, sizeof Text, "%llu us", (unsigned long long)Value);
    break;
  case NumberKind::Size:
  case NumberKind::Plain:
    snprintf(Text, sizeof Text, "%#llx", (unsigned long long)Value);
    break;
  }
  return Text;
}

bool ParseNumberIn(const std::string &Text, NumberKind Kind, uint64_t Min, uint64_t Max,
                   uint64_t *Value, std::string *Why) {
  uint64_t V;
  if (!ParseNumber(Text, Kind, &V, Why))
    return false;
  // A count, a port or an index written in decimal is told its bounds in
  // decimal; one written in hexadecimal (a mask, a register value) in
  // hexadecimal.
  const bool Hex = Text.size() >= 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  auto Bound = [&](uint64_t B) {
    return Kind == NumberKind::Plain && !Hex ? std::to_string(B) : FormatNumber(B, Kind);
  };
  if (V > Max && Min == 0) {
    *Why = Quote(Text) + " is above " + Bound(Max);
    return false;
  }
  if (V < Min || V > Max) {
    *Why = Quote(Text) + " is out of range (" + Bound(Min) + " to " + Bound(Max) + ")";
    return false;
  }
  *Value = V;
  return true;
}

} // namespace host
