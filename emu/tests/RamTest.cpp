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

// A window of Size bytes below 2 GiB that nothing in this process holds
// now: the kernel's own choice, given back at once. A fixed address could
// meet the heap, which the kernel places at random above the program.
uint64_t FreeWindow(uint64_t Size) {
  void *P = mmap(nullptr, Size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  EXPECT_NE(P, MAP_FAILED);
  munmap(P, Size);
  return (uint64_t)P;
}

std::string Hex(uint64_t Value) {
  char Text[24];
  snprintf(Text, sizeof Text, "0x%llx", (unsigned long long)Value);
  return Text;
}

TEST(RamPlacement, RefusalsNameTheRangesInvolved) {
  const uint64_t Window = FreeWindow(0x3000000);
  // Something the process already holds, in the middle of the RAM window.
  const uint64_t Taken = Window + 0x1000000;
  ASSERT_EQ((uint64_t)mmap((void *)Taken, 0x2000, PROT_READ,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0),
            Taken);
  uint64_t Image = (uint64_t)__executable_start & ~0xFFFULL;
  char ImageRam[64];
  snprintf(ImageRam, sizeof ImageRam, "RAM 0x%llx-0x%llx overlaps the program's own code",
           (unsigned long long)Image, (unsigned long long)Image + 0xFFFF);
  struct Case {
    uint64_t Base, Size;
    std::string Expected; // the start of the message
  };
  const Case Cases[] = {
      {Window + 0x800, 0x1000,
       "RAM " + Hex(Window + 0x800) + "-" + Hex(Window + 0x17ff) + " must be page aligned"},
      {Window, 0, "RAM must be page aligned, not empty and below 4 GiB"},
      {0xFFFFF000, 0x2000, "RAM 0xfffff000-0x100000fff must be page aligned, not empty and below"},
      {0, 0x100000, "RAM 0x0-0xfffff starts below 0x"},
      {Image, 0x10000, ImageRam},
      {Window, 0x2000000,
       "RAM " + Hex(Window) + "-" + Hex(Window + 0x1ffffff) +
           " overlaps memory the program already uses at " + Hex(Taken) + "-" +
           Hex(Taken + 0x1fff) + " (anonymous memory)"},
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
  const uint64_t Mapped = Window + 0x2000000;
  ASSERT_TRUE(MapRam(Mapped, 0x100000, &Error)) << Error;
  EXPECT_FALSE(CheckRamPlacement(Mapped, 0x1000, &Error)) << "mapped RAM is taken";
  UnmapRam(Mapped, 0x100000);
  munmap((void *)Taken, 0x2000);
}

// The host backs a page of RAM only once the firmware touches it: mapping a
// board's RAM costs nothing per page, whatever its size.
TEST(RamPlacement, PagesAreBackedOnlyOnceTouched) {
  constexpr uint64_t kSize = 64ULL << 20, kPage = 0x1000;
  const uint64_t kBase = FreeWindow(kSize);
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
