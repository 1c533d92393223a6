// Where the board's RAM may go in this process: each refusal names the
// ranges involved in words, before anything is mapped.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdio>
#include <vector>

#include "emu/machine/Ram.h"
#include "tools/common/Build.h"

extern "C" char __executable_start[];

namespace emu {
namespace {

TEST(RamPlacement, RefusalsNameTheRangesInvolved) {
  // Something the process already holds, in the middle of the RAM window.
  constexpr uint64_t kTaken = 0x31000000;
  ASSERT_EQ((uint64_t)mmap((void *)kTaken, 0x2000, PROT_READ,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0),
            kTaken);
  uint64_t Image = (uint64_t)__executable_start & ~0xFFFULL;
  char ImageRam[64];
  snprintf(ImageRam, sizeof ImageRam, "RAM 0x%llx-0x%llx overlaps the program's own code",
           (unsigned long long)Image, (unsigned long long)Image + 0xFFFF);
  struct Case {
    uint64_t Base, Size;
    std::string Expected; // the start of the message
  };
  const Case Cases[] = {
      {0x30000800, 0x1000, "RAM 0x30000800-0x300017ff must be page aligned"},
      {0x30000000, 0, "RAM must be page aligned, not empty and below 4 GiB"},
      {0xFFFFF000, 0x2000, "RAM 0xfffff000-0x100000fff must be page aligned, not empty and below"},
      {0, 0x100000, "RAM 0x0-0xfffff starts below 0x"},
      {Image, 0x10000, ImageRam},
      {0x30000000, 0x2000000,
       "RAM 0x30000000-0x31ffffff overlaps memory the program already uses at "
       "0x31000000-0x31001fff (anonymous memory)"},
  };
  for (const Case &C : Cases) {
    std::string Error;
    EXPECT_FALSE(CheckRamPlacement(C.Base, C.Size, &Error));
    EXPECT_EQ(Error.rfind(C.Expected, 0), 0u) << Error;
    EXPECT_FALSE(MapRam(C.Base, C.Size, &Error));
    EXPECT_EQ(Error.rfind(C.Expected, 0), 0u) << Error;
  }

  // The sanitized build keeps its shadow from 0x7fff8000; the plain build
  // may map RAM there.
  std::string Error;
  bool High = CheckRamPlacement(0x80000000, 0x1000000, &Error);
  if (host::kAddressSanitizerBuild) {
    EXPECT_FALSE(High);
    EXPECT_EQ(Error, "RAM 0x80000000-0x80ffffff overlaps AddressSanitizer's shadow memory, which "
                     "starts at 0x7fff8000 in this sanitized build (the plain build leaves that "
                     "range free): keep RAM below it");
  } else {
    EXPECT_TRUE(High) << Error;
  }
  ASSERT_TRUE(MapRam(0x32000000, 0x100000, &Error)) << Error;
  EXPECT_FALSE(CheckRamPlacement(0x32000000, 0x1000, &Error)) << "mapped RAM is taken";
  UnmapRam(0x32000000, 0x100000);
}

// The host backs a page of RAM only once the firmware touches it: mapping a
// board's RAM costs nothing per page, whatever its size.
TEST(RamPlacement, PagesAreBackedOnlyOnceTouched) {
  constexpr uint64_t kBase = 0x34000000, kSize = 64ULL << 20, kPage = 0x1000;
  std::string Error;
  ASSERT_TRUE(MapRam(kBase, kSize, &Error)) << Error;
  auto Resident = [&] {
    std::vector<unsigned char> Pages(kSize / kPage);
    EXPECT_EQ(mincore((void *)kBase, kSize, Pages.data()), 0);
    size_t Count = 0;
    for (unsigned char P : Pages)
      Count += P & 1;
    return Count;
  };
  EXPECT_EQ(Resident(), 0u);
  ((volatile uint8_t *)kBase)[0x123456] = 1;
  ((volatile uint8_t *)kBase)[kSize - 1] = 2;
  EXPECT_EQ(Resident(), 2u);
  UnmapRam(kBase, kSize);
}

} // namespace
} // namespace emu
