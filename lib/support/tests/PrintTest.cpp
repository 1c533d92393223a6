// The print formatter, called as firmware calls it: through the EFIAPI
// variadic entry points, every argument in an 8-byte slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "lib/support/Print.h"

namespace {

// The %g checks compare against this GUID's text form in the upper-case, hyphenated layout.
const EFI_GUID kGuid = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

// Every case passes all four slots as UINT64. The formatter reads only what Format names, so
// unused slots do not matter.
struct PrintCase {
  const char *Format;
  UINT64 Args[4];
  const char *Expected;
};

// High halves of 32-bit slots are deliberately dirty where it matters: a
// caller passing an int leaves whatever was in the register.
const PrintCase kCases[] = {
    {"plain text", {}, "plain text"},
    {"%%", {}, "%"},
    {"%d|%d|%d", {0, 0xFFFFFFFBULL, 0x7FFFFFFF}, "0|-5|2147483647"},
    {"%d", {0xDEADBEEF80000000ULL}, "-2147483648"},
    {"%ld", {0x8000000000000000ULL}, "-9223372036854775808"},
    {"%lld", {(UINT64)-42}, "-42"},
    {"%u|%lu", {0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL}, "4294967295|18446744073709551615"},
    {"%x|%X", {0x123456789ABCULL, 0xabcdefULL}, "56789abc|ABCDEF"},
    {"%lx|%LX", {0x123456789ABCULL, 0xDEADBEEFCAFEULL}, "123456789abc|DEADBEEFCAFE"},
    {"%llx", {0x123456789ULL}, "123456789"},
    {"%08x|%016x", {0x1234, 0x123456789ULL}, "00001234|0000000023456789"},
    {"%4x|%-4x|%04x", {0x123456, 0xA, 0xA}, "123456|a   |000a"},
    {"[%5d][%-5d][%05d]", {42, 42, (UINT64)-42}, "[   42][42   ][-0042]"},
    {"[%-05d]", {7}, "[7    ]"},
    {"[%*d][%-*x]", {6, 42, 4, 0xF}, "[    42][f   ]"},
    {"[%*d]", {(UINT64)-4, 9}, "[9   ]"},
    {"[%.3d][%5.3x]", {7, 0xA}, "[007][  00a]"},
    {"%016lx", {0x0000000000ABCDEFULL}, "0000000000abcdef"},
    {"%p", {0x1234ABCDULL}, "000000001234ABCD"},
    {"%c%c%c", {'o', 0x10000 + 'k', 0}, "ok"},
    {"%r|%r", {EFI_SUCCESS, EFI_NOT_FOUND}, "Success|Not Found"},
    {"[%12r]", {EFI_ABORTED}, "[     Aborted]"},
    {"%r", {0xA000000000000002ULL}, "0xA000000000000002"},
    {"%r", {0x8000000000000000ULL | 29}, "0x800000000000001D"},
    {"%r", {0x20}, "0x20"},
    {"%w|%5q|%lz", {}, "%w|%5q|%lz"},
    {"tail %", {}, "tail %"},
    {"tail %-0", {}, "tail %-0"},
};

TEST(PrintTest, ConversionTable) {
  for (const PrintCase &Case : kCases) {
    SCOPED_TRACE(Case.Format);
    CHAR8 Buffer[128];
    // Without l, a conversion takes only the low 32 bits of its slot: %d of 0xDEADBEEF80000000
    // reads 0x80000000 and prints -2147483648, and %x of 0x123456789ABC prints 56789abc. A
    // negative * width, as -4 in [%*d], left-justifies in 4 columns. Unknown conversions and a
    // trailing % are copied as they are.
    UINTN Length = AsciiSPrint(Buffer, sizeof(Buffer), Case.Format, Case.Args[0], Case.Args[1],
                               Case.Args[2], Case.Args[3]);
    EXPECT_STREQ(Case.Expected, Buffer);
    // The returned length counts the characters written, without the terminator.
    EXPECT_EQ(strlen(Case.Expected), Length);
  }
}

TEST(PrintTest, StringsGuidsAndNullPointers) {
  CHAR8 Buffer[128];
  // %6a pads on the left to six, %-6a pads on the right, and %.2a keeps two characters.
  AsciiSPrint(Buffer, sizeof(Buffer), "[%a][%6a][%-6a][%.2a]", "abc", "abc", "abc", "abc");
  EXPECT_STREQ("[abc][   abc][abc   ][ab]", Buffer);
  // U+00E9 has a CHAR8 form and is written as byte 0xE9. U+20AC does not, and its '?' is still
  // padded to width 4.
  AsciiSPrint(Buffer, sizeof(Buffer), "[%s][%4s]", u"wide\u00E9", u"\u20AC");
  EXPECT_STREQ("[wide\xE9][   ?]", Buffer); // no CHAR8 form: '?'
  AsciiSPrint(Buffer, sizeof(Buffer), "%g", &kGuid);
  EXPECT_STREQ("8BE4DF61-93CA-11D2-AA0D-00E098032B8C", Buffer);
  // Null pointers print placeholder text instead of being read.
  AsciiSPrint(Buffer, sizeof(Buffer), "%a|%s|%g", (const CHAR8 *)nullptr, (const CHAR16 *)nullptr,
              (const EFI_GUID *)nullptr);
  EXPECT_STREQ("<null string>|<null string>|<null guid>", Buffer);
}

TEST(PrintTest, StatusNames) {
  struct {
    EFI_STATUS Status;
    const char *Name;
  } const Names[] = {
      {EFI_SUCCESS, "Success"},
      {EFI_LOAD_ERROR, "Load Error"},
      {EFI_INVALID_PARAMETER, "Invalid Parameter"},
      {EFI_UNSUPPORTED, "Unsupported"},
      {EFI_BAD_BUFFER_SIZE, "Bad Buffer Size"},
      {EFI_BUFFER_TOO_SMALL, "Buffer Too Small"},
      {EFI_NOT_READY, "Not Ready"},
      {EFI_DEVICE_ERROR, "Device Error"},
      {EFI_WRITE_PROTECTED, "Write Protected"},
      {EFI_OUT_OF_RESOURCES, "Out of Resources"},
      {EFI_VOLUME_CORRUPTED, "Volume Corrupt"},
      {EFI_VOLUME_FULL, "Volume Full"},
      {EFI_NO_MEDIA, "No Media"},
      {EFI_MEDIA_CHANGED, "Media changed"},
      {EFI_NOT_FOUND, "Not Found"},
      {EFI_ACCESS_DENIED, "Access Denied"},
      {EFI_NO_RESPONSE, "No Response"},
      {EFI_NO_MAPPING, "No mapping"},
      {EFI_TIMEOUT, "Time out"},
      {EFI_NOT_STARTED, "Not started"},
      {EFI_ALREADY_STARTED, "Already started"},
      {EFI_ABORTED, "Aborted"},
      {EFI_ICMP_ERROR, "ICMP Error"},
      {EFI_TFTP_ERROR, "TFTP Error"},
      {EFI_PROTOCOL_ERROR, "Protocol Error"},
      {EFI_INCOMPATIBLE_VERSION, "Incompatible Version"},
      {EFI_SECURITY_VIOLATION, "Security Violation"},
      {EFI_CRC_ERROR, "CRC Error"},
      {EFI_END_OF_MEDIA, "End of Media"},
      {EFI_END_OF_FILE, "End of File"},
      {EFI_INVALID_LANGUAGE, "Invalid Language"},
      {EFI_COMPROMISED_DATA, "Compromised Data"},
      {EFI_IP_ADDRESS_CONFLICT, "IP Address Conflict"},
      {EFI_HTTP_ERROR, "HTTP Error"},
      {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
      {EFI_WARN_DELETE_FAILURE, "Warning Delete Failure"},
      {EFI_WARN_WRITE_FAILURE, "Warning Write Failure"},
      {EFI_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small"},
      {EFI_WARN_STALE_DATA, "Warning Stale Data"},
      {EFI_WARN_FILE_SYSTEM, "Warning File System"},
      {EFI_WARN_RESET_REQUIRED, "Warning Reset Required"},
  };
  for (const auto &Entry : Names) {
    SCOPED_TRACE(Entry.Name);
    // ASSERT stops this entry before EXPECT_STREQ could be handed a null name.
    ASSERT_NE(nullptr, StatusName(Entry.Status));
    EXPECT_STREQ(Entry.Name, StatusName(Entry.Status));
    CHAR8 Buffer[64];
    AsciiSPrint(Buffer, sizeof(Buffer), "%r", Entry.Status);
    // %r must print the same text that StatusName returns.
    EXPECT_STREQ(Entry.Name, Buffer);
  }
  // These codes have no name. Per the kCases rows, %r prints such codes in hex.
  const EFI_STATUS Unnamed[] = {ENCODE_ERROR(0),  ENCODE_ERROR(29),  ENCODE_ERROR(30),
                                ENCODE_ERROR(36), ENCODE_WARNING(8), EFI_NOT_AVAILABLE_YET};
  for (EFI_STATUS Status : Unnamed)
    EXPECT_EQ(nullptr, StatusName(Status)) << std::hex << Status;
}

// The cut falls exactly at BufferSize: BufferSize - 1 characters and the
// terminator, in the middle of a literal, a padded number or a string.
TEST(PrintTest, TruncatesAtExactlyBufferSize) {
  struct {
    UINTN Size;
    const char *Expected;
  } const Cases[] = {{0, nullptr},        {1, ""},        {2, "a"},
                     {5, "ab  "},         {8, "ab   42"}, {12, "ab   42 xyz"},
                     {64, "ab   42 xyz!"}};
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Size);
    CHAR8 Buffer[64];
    memset(Buffer, '#', sizeof(Buffer));
    // "ab%5d" of 42 gives "ab   42". Size 5 holds four characters, "ab" and two of the spaces.
    // Size 8 holds all seven, and size 12 stops before the '!'.
    UINTN Length = AsciiSPrint(Buffer, Case.Size, "ab%5d %a!", 42, "xyz");
    if (Case.Expected == nullptr) {
      // A zero size returns 0 and leaves even the first byte untouched.
      EXPECT_EQ(0u, Length);
      EXPECT_EQ('#', Buffer[0]); // nothing written at all
      continue;
    }
    EXPECT_STREQ(Case.Expected, Buffer);
    EXPECT_EQ(strlen(Case.Expected), Length);
    // The byte at index Size must still be '#', so nothing is written past the given size.
    if (Case.Size < sizeof(Buffer))
      EXPECT_EQ('#', Buffer[Case.Size]);
  }
  // A width far larger than the buffer costs only the buffer.
  CHAR8 Small[4];
  // The return is what fit, three spaces, not the requested width.
  EXPECT_EQ(3u, AsciiSPrint(Small, sizeof(Small), "%*d", 0x7FFFFFFF, 1));
  EXPECT_STREQ("   ", Small);
}

TEST(PrintTest, Ucs2OutputCountsBytes) {
  CHAR16 Buffer[32];
  // Size is in bytes: 64 bytes is 32 CHAR16. %a widens "n\xE9" to U+00E9, and the returned 21
  // counts characters, not bytes.
  UINTN Length = UnicodeSPrint(Buffer, sizeof(Buffer), u"%s-%a-%04X-%c-%r", u"w\u20AC", "n\xE9",
                               0xBEEF, u'\u00DF', EFI_NO_MEDIA);
  EXPECT_EQ(std::u16string(u"w\u20AC-n\u00E9-BEEF-\u00DF-No Media"), std::u16string(Buffer));
  EXPECT_EQ(21u, Length);
  // 7 bytes hold three characters and the terminator; the odd byte is unused.
  std::fill(std::begin(Buffer), std::end(Buffer), u'#');
  // Seven bytes make three CHAR16 slots. "ab" and the terminator fill them, so Buffer[3] keeps
  // '#'.
  EXPECT_EQ(2u, UnicodeSPrint(Buffer, 7, u"abcdef"));
  EXPECT_EQ(std::u16string(u"ab"), std::u16string(Buffer));
  EXPECT_EQ(u'#', Buffer[3]);
  // One byte holds no CHAR16 at all, so nothing is written and the result is 0.
  EXPECT_EQ(0u, UnicodeSPrint(Buffer, 1, u"abc"));
}

TEST(PrintTest, MixedFormatAndOutputForms) {
  CHAR16 Wide[32];
  // The format is ASCII and the output wide; "key=123456" is 10 characters.
  EXPECT_EQ(10u, UnicodeSPrintAsciiFormat(Wide, sizeof(Wide), "%a=%lu", "key", 123456ULL));
  EXPECT_EQ(std::u16string(u"key=123456"), std::u16string(Wide));
  CHAR8 Narrow[32];
  // The wide format's U+00E9 becomes byte 0xE9 in the narrow output; the count is again 10.
  EXPECT_EQ(10u, AsciiSPrintUnicodeFormat(Narrow, sizeof(Narrow), u"%s:%x\u00E9", u"id", 0xABCDEF));
  EXPECT_STREQ("id:abcdef\xE9", Narrow);
}

// A variadic EFIAPI wrapper passing its list on, as a debug-print routine
// hands its arguments to the formatter.
UINTN EFIAPI Forward(CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  // The list is handed on between VA_START and VA_END, the only span in which it is valid.
  UINTN Length = AsciiVSPrint(Buffer, Size, Format, Marker);
  VA_END(Marker);
  return Length;
}

UINTN EFIAPI ForwardWide(CHAR16 *Buffer, UINTN Size, const CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Length = UnicodeVSPrint(Buffer, Size, Format, Marker);
  VA_END(Marker);
  return Length;
}

TEST(PrintTest, ArgumentListsPassThroughVForms) {
  CHAR8 Buffer[96];
  // More arguments than registers: the later ones come from the stack.
  Forward(Buffer, sizeof(Buffer), "%d %d %d %d %d %a %lx %g", 1, 2, 3, 4, -5, "six", 0x700000000ULL,
          &kGuid);
  // -5 goes in as an int and still prints as -5. %lx needs all 64 bits of 0x700000000.
  EXPECT_STREQ("1 2 3 4 -5 six 700000000 8BE4DF61-93CA-11D2-AA0D-00E098032B8C", Buffer);
  CHAR16 Wide[32];
  ForwardWide(Wide, sizeof(Wide), u"%d/%s/%c", 12, u"x", u'y');
  EXPECT_EQ(std::u16string(u"12/x/y"), std::u16string(Wide));
}

} // namespace

namespace {

// Formats Format with the variadic arguments in Dialect, through an EFIAPI
// list as the debug services receive it.
std::string EFIAPI InDialect(PRINT_DIALECT Dialect, const CHAR8 *Format, ...) {
  VA_LIST Args;
  VA_START(Args, Format);
  CHAR8 Text[64];
  // FormatAscii gets a pointer to the list, so it advances this caller's list. Text is 64 bytes,
  // so longer output is cut.
  FormatAscii(Dialect, Text, sizeof Text, Format, &Args);
  VA_END(Args);
  // The text is copied into the returned string before Text goes out of scope.
  return Text;
}

// The argument that follows those Format used.
UINT64 EFIAPI NextAfter(PRINT_DIALECT Dialect, const CHAR8 *Format, ...) {
  VA_LIST Args;
  VA_START(Args, Format);
  CHAR8 Text[32];
  FormatAscii(Dialect, Text, sizeof Text, Format, &Args);
  // This returns the argument after the ones Format consumed, and it works only because
  // FormatAscii advanced Args through the pointer.
  UINT64 Next = VA_ARG(Args, UINT64);
  VA_END(Args);
  return Next;
}

// The same format reads differently in the two dialects: each caller names
// the one its format is written for.
TEST(PrintDialectTest, EachDialectReadsItsOwnConversions) {
  const CHAR16 *Wide = u"wide";
  // Printed is computed when the array is built, so every call formats before any check runs.
  struct Case {
    const char *Name;
    std::string Printed, Expected;
  } const Cases[] = {
      {"%s narrow in the boot log's", InDialect(PrintDialectBootLog, "<%s>", "ab"), "<ab>"},
      {"%s wide in the firmware's", InDialect(PrintDialectFirmware, "<%s>", Wide), "<wide>"},
      {"%a is unknown to the boot log's: nothing, no argument",
       InDialect(PrintDialectBootLog, "<%a%u>", 7ULL), "<7>"},
      {"NULL string prints nothing in the boot log's",
       InDialect(PrintDialectBootLog, "<%s>", (const CHAR8 *)nullptr), "<>"},
      {"NULL string in the firmware's",
       InDialect(PrintDialectFirmware, "<%a>", (const CHAR8 *)nullptr), "<<null string>>"},
      {"boot-log width is capped at 31", InDialect(PrintDialectBootLog, "%099u", 5ULL),
       std::string(30, '0') + "5"},
      {"low 32 bits without l",
       InDialect(PrintDialectBootLog, "%x %lx", 0x123456789ULL, 0x123456789ULL),
       "23456789 123456789"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // In the boot-log dialect %a prints nothing and takes no argument, so 7 goes to %u. %099u is
    // cut to width 31: thirty zeros and a 5. Without l, %x keeps the low 32 bits.
    EXPECT_EQ(C.Printed, C.Expected);
  }
}

// The caller's list advances past what a format used, so a caller can go
// on reading its arguments after it.
TEST(PrintDialectTest, TheCallersListAdvancesAndAMissingListPrintsNoArgument) {
  // Each dialect consumes 1 and "x" with its own string conversion, so the next UINT64 read is
  // 0x77 in both.
  EXPECT_EQ(NextAfter(PrintDialectBootLog, "%u %s", 1ULL, "x", 0x77ULL), 0x77u);
  EXPECT_EQ(NextAfter(PrintDialectFirmware, "%d %a", 1ULL, "x", 0x77ULL), 0x77u);

  CHAR8 Text[32];
  // With no list, the boot-log dialect prints nothing for %u but still prints %%, giving "ab%",
  // length 3.
  EXPECT_EQ(FormatAscii(PrintDialectBootLog, Text, sizeof Text, "a%ub%%", nullptr), 3u);
  EXPECT_STREQ(Text, "ab%");
  // The firmware dialect stops at the first conversion that needs an argument, so the 'b' after %u
  // never appears.
  EXPECT_EQ(FormatAscii(PrintDialectFirmware, Text, sizeof Text, "a%ub", nullptr), 1u);
  EXPECT_STREQ(Text, "a");
}

} // namespace
