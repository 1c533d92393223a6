// The panic record: text lengths, headlines and the CRC (against zlib's) on
// a small ring, and a wrapped PanicRegion put in order in place, after
// which the live log goes on in order.
#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

#include "core/diag/tests/DiagTestSupport.h"

namespace {

using namespace diagtest;

constexpr uint32_t kRing = 64;

// A record with a small ring behind its header, as BuildPanicRecord sees it.
struct SmallRecord {
  PANIC_RECORD_HEADER Header;
  uint8_t Ring[kRing];
};

uint32_t ZlibCrc(const void *Data, size_t Size) {
  return (uint32_t)crc32(crc32(0, Z_NULL, 0), (const Bytef *)Data, (uInt)Size);
}

TEST(PanicRecord, TextLengthHeadlineAndCrc) {
  DiagBoard Board;
  ASSERT_EQ(Board.Start().Kind, kReturned);
  strcpy(gDiagRecord->PanicMessage, "it broke");
  struct Case {
    const char *What;
    uint32_t Read, Write;
    const char *Headline; // already there; nullptr: none yet
    uint32_t TextLength;
    std::string FirstBytes; // the ring's start afterwards
    uint32_t WriteAfter;
  } const Cases[] = {
      {"empty", 0, 0, nullptr, 112, "abcd", 0},
      {"partial", 0, 10, nullptr, 122, "abcd", 10},
      // Read has caught up with write away from 0: the ring holds no log.
      {"empty, both indices 10", 10, 10, nullptr, 112, "abcd", 10},
      {"wrapped: read 11, write 10", 11, 10, nullptr, kRing + 112, "lmno", kRing - 1},
      {"full, read just after write", 1, 0, nullptr, kRing + 112, "bcde", kRing - 1},
      {"indices beyond the ring", kRing + 11, 2 * kRing + 10, nullptr, kRing + 112, "lmno",
       kRing - 1},
      {"a headline is kept", 0, 4, "panic(EFI): earlier\n", 116, "abcd", 4},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    SmallRecord R = {};
    for (uint32_t I = 0; I < kRing; ++I)
      R.Ring[I] = (uint8_t)('a' + I % 26);
    if (C.Headline != nullptr)
      strcpy(R.Header.Headline, C.Headline);
    UINT32 Write = C.Write, Read = C.Read;
    BuildPanicRecord(gDiagRecord, R.Ring, kRing, &R.Header, &Write, &Read);
    EXPECT_EQ(R.Header.Magic, PANIC_RECORD_MAGIC);
    EXPECT_EQ(R.Header.Version, 1u);
    EXPECT_EQ(R.Header.HeaderSize, 24u);
    EXPECT_EQ(R.Header.TextLength, C.TextLength);
    EXPECT_EQ(std::string((char *)R.Ring, 4), C.FirstBytes);
    EXPECT_EQ(Write % kRing, C.WriteAfter);
    EXPECT_EQ(Read % kRing, C.WriteAfter == kRing - 1 ? 0u : C.Read);
    // The headline: "panic(EFI): " and the message, a line feed, a zero,
    // blanks to the end.
    std::string Headline(R.Header.Headline, sizeof R.Header.Headline);
    std::string Expected = C.Headline != nullptr ? C.Headline : "panic(EFI): it broke\n";
    EXPECT_EQ(Headline.substr(0, Expected.size() + 1), Expected + '\0');
    if (C.Headline == nullptr)
      EXPECT_EQ(Headline.substr(Expected.size() + 1), std::string(112 - Expected.size() - 1, ' '));
    EXPECT_EQ(R.Header.Crc32, ZlibCrc((uint8_t *)&R + 8, sizeof R - 8));
  }
  // The message fills the headline: it is cut, and still ends in a zero.
  SmallRecord R = {};
  memset(gDiagRecord->PanicMessage, 'm', 99);
  gDiagRecord->PanicMessage[99] = 0;
  UINT32 Write = 0, Read = 0;
  BuildPanicRecord(gDiagRecord, R.Ring, kRing, &R.Header, &Write, &Read);
  EXPECT_EQ(R.Header.Headline[111], '\0');
  EXPECT_EQ(std::string(R.Header.Headline, 12), "panic(EFI): ");
}

TEST(PanicRecord, AWrappedLogIsPutInOrderAndGoesOnInOrder) {
  DiagBoard Board;
  ASSERT_EQ(Board.Start().Kind, kReturned);
  DIAG_RECORD *R = gDiagRecord;
  // A full ring: the oldest byte at 11, the newest at 9, index 10 empty.
  for (uint32_t I = 0; I < PANIC_REGION_RING_SIZE; ++I)
    gPanicRegion.Ring[I] = (uint8_t)('A' + I % 23);
  R->BootLogReadIndex = gPanicRegion.ReadIndex = 11;
  R->BootLogWriteIndex = gPanicRegion.WriteIndex = 10;
  std::string Before = BootLogText();
  ASSERT_EQ(Before.size(), PANIC_REGION_RING_SIZE - 1u);

  BuildPanicRecord(R, gPanicRegion.Ring, PANIC_REGION_RING_SIZE, &gPanicRegion.Header,
                   &gPanicRegion.WriteIndex, &gPanicRegion.ReadIndex);
  EXPECT_EQ(+gPanicRegion.Header.TextLength, PANIC_REGION_RING_SIZE + 112u);
  // The record's log: from the byte that stood at 11 to the one at 10.
  EXPECT_EQ(gPanicRegion.Ring[0], (uint8_t)('A' + 11 % 23));
  EXPECT_EQ(gPanicRegion.Ring[PANIC_REGION_RING_SIZE - 1], (uint8_t)('A' + 10 % 23));
  EXPECT_EQ(+gPanicRegion.Header.Crc32,
            ZlibCrc((uint8_t *)&gPanicRegion + 8, 0x80 + PANIC_REGION_RING_SIZE));
  // The indices followed, in the record and in the region.
  EXPECT_EQ(+R->BootLogReadIndex, 0u);
  EXPECT_EQ(+R->BootLogWriteIndex, PANIC_REGION_RING_SIZE - 1u);
  EXPECT_EQ(+gPanicRegion.ReadIndex, 0u);
  EXPECT_EQ(+gPanicRegion.WriteIndex, PANIC_REGION_RING_SIZE - 1u);
  EXPECT_EQ(BootLogText(), Before);

  // More text: after what was kept, the oldest characters giving way.
  DiagPrint("more text\n");
  std::string After = BootLogText();
  ASSERT_EQ(After.size(), Before.size());
  EXPECT_EQ(After, Before.substr(10) + "more text\n");
}

} // namespace
