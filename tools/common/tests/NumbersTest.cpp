// The number syntax of board files and options: each kind's suffixes, the
// fractions that give whole units, and the numbers refused, with why.
#include <gtest/gtest.h>

#include "tools/common/Numbers.h"

namespace host {
namespace {

// Each text must parse to its value. Size multiplies by powers of 1024 and Rate by powers of 1000,
// so "3G" as a size is 3 << 30 while "3.6G" as a rate is 3,600,000,000. A bare Duration is in
// seconds, so "2" gives 2,000,000 microseconds.
TEST(Numbers, SuffixesMeanTheSameForEveryValueOfAKind) {
  struct Case {
    const char *Text;
    NumberKind Kind;
    uint64_t Value;
  };
  // Worked cases: "0x10K" is 16 × 1024 = 16384, "32.768kHz" is 32.768 × 1000 = 32768 hertz, and
  // "1.5min" is 1.5 × 60,000,000 = 90,000,000 microseconds. UINT64_MAX is given in both bases to
  // check that the largest value reads without overflow.
  const Case Cases[] = {
      {"0", NumberKind::Plain, 0},
      {"0x1F", NumberKind::Plain, 0x1F},
      {"18446744073709551615", NumberKind::Plain, UINT64_MAX},
      {"0xFFFFFFFFFFFFFFFF", NumberKind::Plain, UINT64_MAX},
      {"512M", NumberKind::Size, 512ULL << 20},
      {"512m", NumberKind::Size, 512ULL << 20},
      {"4k", NumberKind::Size, 4096},
      {"0x10K", NumberKind::Size, 16ULL << 10},
      {"1.5K", NumberKind::Size, 1536},
      {"3G", NumberKind::Size, 3ULL << 30},
      {"3.6G", NumberKind::Rate, 3'600'000'000ULL},
      {"3.6GHz", NumberKind::Rate, 3'600'000'000ULL},
      {"24M", NumberKind::Rate, 24'000'000},
      {"32.768kHz", NumberKind::Rate, 32'768},
      {"1000000Hz", NumberKind::Rate, 1'000'000},
      {"2", NumberKind::Duration, 2'000'000},
      {"0.25", NumberKind::Duration, 250'000},
      {"250ms", NumberKind::Duration, 250'000},
      {"15us", NumberKind::Duration, 15},
      {"1.5min", NumberKind::Duration, 90'000'000},
  };
  for (const Case &C : Cases) {
    uint64_t V = 0;
    std::string Why;
    // The reason is printed with the text so that a failing case shows why it was refused.
    EXPECT_TRUE(ParseNumber(C.Text, C.Kind, &V, &Why)) << C.Text << ": " << Why;
    EXPECT_EQ(V, C.Value) << C.Text;
  }
}

// A refused text must fail with a reason that contains the expected fragment. The check is a
// substring search, so a message may carry more words than the fragment, such as the quoted text
// or the kind's list of suffixes.
TEST(Numbers, RefusedNumbersSayWhy) {
  struct Case {
    const char *Text;
    NumberKind Kind;
    const char *Expected;
  };
  // "0.3K" is 307.2 bytes, which is not whole. "18446744073709551615.5K" overflows once it is
  // multiplied by 1024. The last case expects the control byte to appear as \x01 in the message.
  const Case Cases[] = {
      {"", NumberKind::Plain, "is not a number"},
      {"x", NumberKind::Plain, "is not a number"},
      {"0x", NumberKind::Plain, "is not a number"},
      {"-1", NumberKind::Plain, "is not a number"},
      {" 1", NumberKind::Plain, "is not a number"},
      {"1 ", NumberKind::Plain, "is not a number"},
      {"1.", NumberKind::Size, "is not a number"},
      {"12abc", NumberKind::Plain, "unknown suffix 'abc'"},
      {"4K", NumberKind::Plain, "unknown suffix 'K'"},
      {"3GHz", NumberKind::Size, "unknown suffix 'GHz' (this value takes K, M or G)"},
      {"5T", NumberKind::Size, "unknown suffix 'T'"},
      {"1mHz", NumberKind::Rate, "unknown suffix 'mHz'"},
      {"0x1.8", NumberKind::Size, "is not a number"},
      {"0x1.8K", NumberKind::Size, "is not a number"},
      {"1.5", NumberKind::Plain, "is not a whole number of units"},
      {"0.3K", NumberKind::Size, "is not a whole number of bytes"},
      {"3.1415926535G", NumberKind::Rate, "is not a whole number of hertz"},
      {"0.0000000000000000001", NumberKind::Duration, "more decimal places"},
      {"18446744073709551616", NumberKind::Plain, "does not fit in 64 bits"},
      {"0x10000000000000000", NumberKind::Plain, "does not fit in 64 bits"},
      {"0x100000000000000G", NumberKind::Size, "does not fit in 64 bits"},
      {"18446744073709551615.5K", NumberKind::Size, "does not fit in 64 bits"},
      {"a\x01"
       "b",
       NumberKind::Plain, "'a\\x01b' is not a number"},
  };
  for (const Case &C : Cases) {
    // V starts at 7 so that any write on a failing path is caught by the last check.
    uint64_t V = 7;
    std::string Why;
    EXPECT_FALSE(ParseNumber(C.Text, C.Kind, &V, &Why)) << C.Text;
    EXPECT_NE(Why.find(C.Expected), std::string::npos) << C.Text << " -> " << Why;
    EXPECT_EQ(V, 7u) << "a refused number leaves the value alone";
  }
}

// Bounds appear in each kind's terms. A plain value uses the base it was written in, a size uses
// hexadecimal and a rate uses Hz. A duration uses its unit: 1,250,000 microseconds prints as "1250
// ms". "2d" expects an unknown-suffix message even with bounds given.
TEST(Numbers, BoundsArePrintedInTheKindsOwnTerms) {
  struct Case {
    const char *Text;
    NumberKind Kind;
    uint64_t Min, Max;
    const char *Expected;
  };
  const Case Cases[] = {
      {"0x1000000", NumberKind::Plain, 0, 0xFFFFFF, "'0x1000000' is above 0xffffff"},
      {"70000", NumberKind::Plain, 0, 0xFFFF, "'70000' is above 65535"},
      {"101", NumberKind::Plain, 1, 100, "'101' is out of range (1 to 100)"},
      {"4G", NumberKind::Size, 0x1000, 0xE0000000, "out of range (0x1000 to 0xe0000000)"},
      {"100", NumberKind::Rate, 1'000'000, 100'000'000'000ULL,
       "out of range (1000000 Hz to 100000000000 Hz)"},
      {"2d", NumberKind::Duration, 0, 10'000'000, "unknown suffix"},
      {"11", NumberKind::Duration, 0, 10'000'000, "is above 10 s"},
      {"1.5", NumberKind::Duration, 0, 1'250'000, "is above 1250 ms"},
  };
  for (const Case &C : Cases) {
    uint64_t V;
    std::string Why;
    EXPECT_FALSE(ParseNumberIn(C.Text, C.Kind, C.Min, C.Max, &V, &Why)) << C.Text;
    EXPECT_NE(Why.find(C.Expected), std::string::npos) << C.Text << " -> " << Why;
  }
  // The upper bound is inclusive: 0xE0000000, equal to Max, is accepted and returned as it is.
  uint64_t V;
  std::string Why;
  EXPECT_TRUE(ParseNumberIn("0xE0000000", NumberKind::Size, 0x1000, 0xE0000000, &V, &Why));
  EXPECT_EQ(V, 0xE0000000u);
}

} // namespace
} // namespace host
