// ASCII and UCS-2 string routines. Most tables run through both character
// types: one algorithm serves both, and a slip in either instantiation
// (signedness of CHAR8, sizes in bytes vs characters) shows up here.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>

#include "lib/support/String.h"

namespace {

// Widens each byte through UINT8, so "\xE9" becomes 0xE9 in both types and not a sign-extended
// 0xFFE9 in CHAR16. It stops at the first NUL, so a case cannot embed one.
template <typename C> std::basic_string<C> Make(const char *Text) {
  std::basic_string<C> Result;
  for (const char *P = Text; *P != 0; ++P)
    Result.push_back((C)(UINT8)*P);
  return Result;
}

// The routines under test, by character type.
template <typename C> struct Ops;
// Maps the shared names to the Ascii routines so one typed test body drives either family.
template <> struct Ops<CHAR8> {
  static EFI_STATUS Cpy(CHAR8 *D, UINTN M, const CHAR8 *S) { return AsciiStrCpyS(D, M, S); }
  static EFI_STATUS NCpy(CHAR8 *D, UINTN M, const CHAR8 *S, UINTN L) {
    return AsciiStrnCpyS(D, M, S, L);
  }
  static EFI_STATUS Cat(CHAR8 *D, UINTN M, const CHAR8 *S) { return AsciiStrCatS(D, M, S); }
  static EFI_STATUS Dec(const CHAR8 *S, CHAR8 **E, UINT64 *V) {
    return AsciiStrDecimalToUint64S(S, E, V);
  }
  static EFI_STATUS Hex(const CHAR8 *S, CHAR8 **E, UINT64 *V) {
    return AsciiStrHexToUint64S(S, E, V);
  }
  static UINT64 PlainDec(const CHAR8 *S) { return AsciiStrDecimalToUint64(S); }
  static UINT64 PlainHex(const CHAR8 *S) { return AsciiStrHexToUint64(S); }
  static CHAR8 *Find(const CHAR8 *S, const CHAR8 *T) { return AsciiStrStr(S, T); }
};
template <> struct Ops<CHAR16> {
  static EFI_STATUS Cpy(CHAR16 *D, UINTN M, const CHAR16 *S) { return StrCpyS(D, M, S); }
  static EFI_STATUS NCpy(CHAR16 *D, UINTN M, const CHAR16 *S, UINTN L) {
    return StrnCpyS(D, M, S, L);
  }
  static EFI_STATUS Cat(CHAR16 *D, UINTN M, const CHAR16 *S) { return StrCatS(D, M, S); }
  static EFI_STATUS Dec(const CHAR16 *S, CHAR16 **E, UINT64 *V) {
    return StrDecimalToUint64S(S, E, V);
  }
  static EFI_STATUS Hex(const CHAR16 *S, CHAR16 **E, UINT64 *V) { return StrHexToUint64S(S, E, V); }
  static UINT64 PlainDec(const CHAR16 *S) { return StrDecimalToUint64(S); }
  static UINT64 PlainHex(const CHAR16 *S) { return StrHexToUint64(S); }
  static CHAR16 *Find(const CHAR16 *S, const CHAR16 *T) { return StrStr(S, T); }
};

// An empty fixture: TYPED_TEST_SUITE runs each TYPED_TEST below once for CHAR8 and once for
// CHAR16.
template <typename C> class StringTest : public testing::Test {};
using CharTypes = testing::Types<CHAR8, CHAR16>;
TYPED_TEST_SUITE(StringTest, CharTypes);

enum class Op { Cpy, NCpy, Cat };
// All ones, which is what a negative length becomes when converted to UINTN.
constexpr UINTN kAll = ~(UINTN)0;

struct CopyCase {
  const char *Name;
  Op Operation;
  const char *Initial; // destination contents before the call
  // Counted in characters, not bytes: "fits" needs 5 characters plus a terminator, which is 6, in
  // both types.
  UINTN DestMax;
  const char *Source; // nullptr: a NULL source
  UINTN Length;       // NCpy only
  EFI_STATUS Status;
  // The expected buffer up to its first terminator. Most refusals leave "", but the case with
  // DestMax 0 keeps "old".
  const char *Result;
};

// Worked sizes: "ab"+"cde" is 5 characters plus NUL, exactly 6, while "cdef" needs 7. "abcdef" has
// no terminator within its first 4 characters, which gives EFI_BAD_BUFFER_SIZE.
const CopyCase kCopyCases[] = {
    {"fits", Op::Cpy, "", 6, "hello", 0, EFI_SUCCESS, "hello"},
    {"no room for the terminator", Op::Cpy, "old", 5, "hello", 0, EFI_BUFFER_TOO_SMALL, ""},
    {"empty into one", Op::Cpy, "old", 1, "", 0, EFI_SUCCESS, ""},
    {"DestMax 0 leaves the buffer", Op::Cpy, "old", 0, "a", 0, EFI_INVALID_PARAMETER, "old"},
    {"NULL source", Op::Cpy, "old", 8, nullptr, 0, EFI_INVALID_PARAMETER, ""},
    {"DestMax from a negative length", Op::Cpy, "old", kAll, "a", 0, EFI_INVALID_PARAMETER, ""},
    {"DestMax just above the limit", Op::Cpy, "old", MAX_SAFE_STRING_LENGTH + 1, "a", 0,
     EFI_INVALID_PARAMETER, ""},
    {"n: prefix", Op::NCpy, "", 4, "hello", 3, EFI_SUCCESS, "hel"},
    {"n: prefix without room", Op::NCpy, "old", 3, "hello", 3, EFI_BUFFER_TOO_SMALL, ""},
    {"n: shorter source", Op::NCpy, "", 6, "hello", 10, EFI_SUCCESS, "hello"},
    {"n: zero length", Op::NCpy, "old", 4, "hello", 0, EFI_SUCCESS, ""},
    {"cat: fits exactly", Op::Cat, "ab", 6, "cde", 0, EFI_SUCCESS, "abcde"},
    {"cat: one too many", Op::Cat, "ab", 6, "cdef", 0, EFI_BUFFER_TOO_SMALL, ""},
    {"cat: onto empty", Op::Cat, "", 3, "xy", 0, EFI_SUCCESS, "xy"},
    {"cat: unterminated destination", Op::Cat, "abcdef", 4, "x", 0, EFI_BAD_BUFFER_SIZE, ""},
    {"cat: NULL source", Op::Cat, "ab", 6, nullptr, 0, EFI_INVALID_PARAMETER, ""},
};

TYPED_TEST(StringTest, SafeCopyAndConcatenateFollowTheErrorRules) {
  using C = TypeParam;
  for (const CopyCase &Case : kCopyCases) {
    SCOPED_TRACE(Case.Name);
    C Buffer[32];
    std::basic_string<C> Initial = Make<C>(Case.Initial);
    // Filled with '#' rather than zeros, so the string read back ends only at a terminator written
    // by Initial or by the routine.
    std::fill(std::begin(Buffer), std::end(Buffer), (C)'#');
    // Copies Initial together with its terminator, which is why the range is size()+1.
    std::copy(Initial.c_str(), Initial.c_str() + Initial.size() + 1, Buffer);
    std::basic_string<C> Source =
        Case.Source != nullptr ? Make<C>(Case.Source) : std::basic_string<C>();
    // Source stays alive through the call, and S is null only when the case names a NULL source.
    const C *S = Case.Source != nullptr ? Source.c_str() : nullptr;
    EFI_STATUS Status = EFI_SUCCESS;
    switch (Case.Operation) {
    case Op::Cpy:
      Status = Ops<C>::Cpy(Buffer, Case.DestMax, S);
      break;
    case Op::NCpy:
      Status = Ops<C>::NCpy(Buffer, Case.DestMax, S, Case.Length);
      break;
    case Op::Cat:
      Status = Ops<C>::Cat(Buffer, Case.DestMax, S);
      break;
    }
    EXPECT_EQ(Case.Status, Status);
    EXPECT_EQ(Make<C>(Case.Result), std::basic_string<C>(Buffer));
  }
  // A NULL destination is refused and nothing is written anywhere.
  EXPECT_EQ(EFI_INVALID_PARAMETER, Ops<C>::Cpy(nullptr, 4, Make<C>("a").c_str()));
  EXPECT_EQ(EFI_INVALID_PARAMETER, Ops<C>::Cat(nullptr, 4, Make<C>("a").c_str()));
}

TYPED_TEST(StringTest, CopiesBetweenOverlappingRegionsAreRefused) {
  using C = TypeParam;
  C Buffer[16] = {'a', 'b', 'c', 0};
  // The source lies inside the destination's capacity.
  EXPECT_EQ(EFI_ACCESS_DENIED, Ops<C>::Cpy(Buffer, 10, Buffer + 1));
  // A refused call may empty the destination, so its characters are restored before the next
  // overlap check.
  Buffer[0] = 'a';
  // The destination starts inside the source string.
  EXPECT_EQ(EFI_ACCESS_DENIED, Ops<C>::Cpy(Buffer + 2, 4, Buffer));
  Buffer[0] = 'a';
  Buffer[1] = 'b';
  Buffer[2] = 'c';
  // The destination "abc" with capacity 16 holds the source "bc" at Buffer+1.
  EXPECT_EQ(EFI_ACCESS_DENIED, Ops<C>::Cat(Buffer, 16, Buffer + 1));
  // Adjacent but disjoint: allowed.
  C Pair[8] = {'x', 'y', 0};
  // The source "xy" plus NUL fills Pair[0..2], and the destination covers Pair[3..7]: the two
  // regions touch without overlapping.
  EXPECT_EQ(EFI_SUCCESS, Ops<C>::Cpy(Pair + 3, 5, Pair));
  EXPECT_EQ(Make<C>("xy"), std::basic_string<C>(Pair + 3));
}

TYPED_TEST(StringTest, BoundedCopyReadsNoFurtherThanLength) {
  using C = TypeParam;
  // Heap block without a terminator: the sanitizer build flags any read
  // past its end.
  std::unique_ptr<C[]> Source(new C[3]{'a', 'b', 'c'});
  C Destination[4];
  // Copies 3 characters plus a terminator into 4 slots and must not read Source[3].
  EXPECT_EQ(EFI_SUCCESS, Ops<C>::NCpy(Destination, 4, Source.get(), 3));
  EXPECT_EQ(Make<C>("abc"), std::basic_string<C>(Destination));
  // DestMax 3 leaves no slot for the terminator after 3 characters.
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, Ops<C>::NCpy(Destination, 3, Source.get(), 3));
}

struct ParseCase {
  const char *Text;
  bool Hex;
  EFI_STATUS Status;
  UINT64 Value;
  // The number of characters from the start of the text to the End pointer the parser returns.
  UINTN Consumed;
};

// Traces: "  42abc" skips two spaces, reads "42" and stops at 'a', which is 4.
// "18446744073709551616" is 2^64, so it saturates to all ones with End after its 20 digits. "0xg"
// stops after the '0', which is 1. " FFFF..." is 1 space plus 16 digits, which is 17.
const ParseCase kParseCases[] = {
    {"  42abc", false, EFI_SUCCESS, 42, 4},
    {"\t007", false, EFI_SUCCESS, 7, 4},
    {"", false, EFI_SUCCESS, 0, 0},
    {"x1", false, EFI_SUCCESS, 0, 0},
    {"18446744073709551615", false, EFI_SUCCESS, 0xFFFFFFFFFFFFFFFFULL, 20},
    {"18446744073709551616 rest", false, EFI_UNSUPPORTED, 0xFFFFFFFFFFFFFFFFULL, 20},
    {"99999999999999999999999", false, EFI_UNSUPPORTED, 0xFFFFFFFFFFFFFFFFULL, 23},
    {"0x1F", true, EFI_SUCCESS, 0x1F, 4},
    {"1fZ", true, EFI_SUCCESS, 0x1F, 2},
    {"0XaBc", true, EFI_SUCCESS, 0xABC, 5},
    {"0xg", true, EFI_SUCCESS, 0, 1},
    {" FFFFFFFFFFFFFFFF", true, EFI_SUCCESS, 0xFFFFFFFFFFFFFFFFULL, 17},
    {"10000000000000000", true, EFI_UNSUPPORTED, 0xFFFFFFFFFFFFFFFFULL, 17},
};

TYPED_TEST(StringTest, NumberParsing) {
  using C = TypeParam;
  for (const ParseCase &Case : kParseCases) {
    SCOPED_TRACE(Case.Text);
    std::basic_string<C> Text = Make<C>(Case.Text);
    // 12345 appears in no case, so a routine that leaves Value untouched fails.
    UINT64 Value = 12345;
    C *End = nullptr;
    EFI_STATUS Status = Case.Hex ? Ops<C>::Hex(Text.c_str(), &End, &Value)
                                 : Ops<C>::Dec(Text.c_str(), &End, &Value);
    EXPECT_EQ(Case.Status, Status);
    EXPECT_EQ(Case.Value, Value);
    EXPECT_EQ(Case.Consumed, (UINTN)(End - Text.c_str()));
    // The variants without status must give the same value, including the all-ones result on
    // overflow.
    UINT64 Plain = Case.Hex ? Ops<C>::PlainHex(Text.c_str()) : Ops<C>::PlainDec(Text.c_str());
    EXPECT_EQ(Case.Value, Plain);
  }
  UINT64 Value = 0;
  EXPECT_EQ(EFI_INVALID_PARAMETER, Ops<C>::Dec(nullptr, nullptr, &Value));
  // A NULL output pointer is refused even though the text is valid.
  EXPECT_EQ(EFI_INVALID_PARAMETER, Ops<C>::Hex(Make<C>("1").c_str(), nullptr, nullptr));
  // The variant without status gives 0 for a NULL string.
  EXPECT_EQ(0u, Ops<C>::PlainDec(nullptr));
}

// "aaab"/"aab" needs the search to restart at offset 1 after the match at 0 fails on the third
// character. An empty pattern matches at the start, and a pattern longer than the text gives null.
TYPED_TEST(StringTest, Search) {
  using C = TypeParam;
  struct {
    const char *Text;
    const char *Pattern;
    INTN Offset; // -1: not found
  } const Cases[] = {
      {"hello world", "o w", 4}, {"aaab", "aab", 1}, {"abc", "", 0},
      {"abc", "abcd", -1},       {"", "a", -1},      {"abcabc", "cab", 2},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Pattern);
    std::basic_string<C> Text = Make<C>(Case.Text);
    C *Found = Ops<C>::Find(Text.c_str(), Make<C>(Case.Pattern).c_str());
    if (Case.Offset < 0)
      EXPECT_EQ(nullptr, Found);
    else
      EXPECT_EQ(Text.c_str() + Case.Offset, Found);
  }
}

// Sizes count bytes including the terminator: "abc" is 4 in ASCII and (3+1)*2=8 in UCS-2, and u""
// is 2. The lengths stop at their bound, and a NULL string counts 0.
TEST(StringLengthTest, LengthsAndSizes) {
  EXPECT_EQ(3u, AsciiStrLen("abc"));
  EXPECT_EQ(2u, AsciiStrnLenS("abc", 2));
  EXPECT_EQ(0u, AsciiStrnLenS(nullptr, 5));
  EXPECT_EQ(4u, AsciiStrSize("abc"));
  EXPECT_EQ(3u, StrLen(u"abc"));
  EXPECT_EQ(3u, StrnLenS(u"abc", 10));
  EXPECT_EQ(0u, StrnLenS(u"abc", 0));
  EXPECT_EQ(8u, StrSize(u"abc"));
  EXPECT_EQ(2u, StrSize(u""));
}

TEST(StringCompareTest, SignsAndBounds) {
  EXPECT_EQ(0, AsciiStrCmp("abc", "abc"));
  EXPECT_LT(AsciiStrCmp("abc", "abd"), 0);
  EXPECT_GT(AsciiStrCmp("abc", "ab"), 0);
  // Bytes compare unsigned: 0x80 sorts after 'A', not before.
  EXPECT_GT(AsciiStrCmp("\x80", "A"), 0);
  EXPECT_EQ(0, AsciiStrnCmp("abcX", "abcY", 3));
  EXPECT_LT(AsciiStrnCmp("abcX", "abcY", 4), 0);
  // A bound of 0 compares nothing, so even "a" and "b" count as equal.
  EXPECT_EQ(0, AsciiStrnCmp("a", "b", 0));
  EXPECT_EQ(0, AsciiStriCmp("HeLLo", "hello"));
  EXPECT_NE(0, AsciiStriCmp("hello", "hellp"));
  // Only letters fold: '[' and '{' differ by the case bit but are not letters.
  EXPECT_NE(0, AsciiStriCmp("[", "{"));
  EXPECT_EQ(0, StrCmp(u"abc", u"abc"));
  // U+20AC (0x20AC) is above 'z' (0x7A), so UCS-2 characters are compared as unsigned 16-bit
  // values.
  EXPECT_GT(StrCmp(u"\u20AC", u"z"), 0);
  // Within 3 characters, the terminator of "ab" meets 'c', which gives a negative result.
  EXPECT_LT(StrnCmp(u"ab", u"abc", 3), 0);
  EXPECT_EQ(0, StrnCmp(u"abX", u"abY", 2));
}

TEST(StringConvertTest, BetweenAsciiAndUcs2) {
  CHAR16 Wide[8];
  EXPECT_EQ(EFI_SUCCESS, AsciiStrToUnicodeStrS("h\xE9!", Wide, 8));
  EXPECT_EQ(std::u16string(u"h\u00E9!"), std::u16string(Wide)); // bytes widen unsigned
  // "abc" needs 4 slots but has 3; the check after it expects the destination to be emptied.
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, AsciiStrToUnicodeStrS("abc", Wide, 3));
  EXPECT_EQ(0, Wide[0]);

  CHAR8 Narrow[8];
  // U+20AC has no single-byte form and becomes '?', while U+00FF is kept as the byte 0xFF.
  EXPECT_EQ(EFI_SUCCESS, UnicodeStrToAsciiStrS(u"a\u20ACb\u00FF", Narrow, 8));
  EXPECT_STREQ("a?b\xFF", Narrow);
  EXPECT_EQ(EFI_INVALID_PARAMETER, UnicodeStrToAsciiStrS(nullptr, Narrow, 8));
  EXPECT_EQ(0, Narrow[0]);
  // Overlap is judged in bytes: the 8-byte source region holds the
  // destination's first byte.
  CHAR16 Shared[8] = {u'a', u'b', u'c', 0};
  // The source "abc" plus NUL fills bytes 0 to 7, and the destination with 4 characters spans
  // bytes 7 to 10, sharing byte 7.
  EXPECT_EQ(EFI_ACCESS_DENIED, UnicodeStrToAsciiStrS(Shared, (CHAR8 *)Shared + 7, 4));
  // Bytes 8 to 11 begin just after the source's terminator, so the conversion goes ahead.
  EXPECT_EQ(EFI_SUCCESS, UnicodeStrToAsciiStrS(Shared, (CHAR8 *)Shared + 8, 4));
  EXPECT_STREQ("abc", (CHAR8 *)Shared + 8);
}

} // namespace
