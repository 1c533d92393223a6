// The ACPI root-table walk's rules on tables built here: which root table
// each rule reads, XSDT entries that name tables above 4 GiB, a filter that
// turns tables down, and root lengths that end before an entry.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "lib/support/AcpiRootWalk.h"

namespace {

constexpr size_t kPage = 0x1000;

// One page of memory: below 4 GiB (so that an RSDT's 32-bit entries can
// name what it holds) or wherever the host puts it, above 4 GiB.
uint8_t *MapPage(bool Below4GiB) {
  void *P = mmap(nullptr, kPage, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | (Below4GiB ? MAP_32BIT : 0), -1, 0);
  EXPECT_NE(P, MAP_FAILED);
  return (uint8_t *)P;
}

// A table of Length bytes at Offset of a page, with its OEM table ID's
// first byte set to Mark.
uint8_t *Table(uint8_t *Page, size_t Offset, const char *Signature, uint32_t Length,
               char Mark = 0) {
  uint8_t *T = Page + Offset;
  std::memset(T, 0, 0x40);
  std::memcpy(T, Signature, 4);
  std::memcpy(T + 4, &Length, 4);
  T[OFFSET_OF(EFI_ACPI_DESCRIPTION_HEADER, OemTableId)] = (uint8_t)Mark;
  return T;
}

void PutEntry(uint8_t *Root, size_t Index, size_t EntrySize, const void *Table) {
  uint64_t Address = (uint64_t)(uintptr_t)Table;
  std::memcpy(Root + EFI_ACPI_ROOT_ENTRIES_OFFSET + EntrySize * Index, &Address, EntrySize);
}

// Accepts the table whose OEM table ID begins with the character Context
// points to.
BOOLEAN MarkedWith(const EFI_ACPI_DESCRIPTION_HEADER *Table, VOID *Context) {
  return ((const uint8_t *)Table)[OFFSET_OF(EFI_ACPI_DESCRIPTION_HEADER, OemTableId)] ==
                 *(const char *)Context
             ? TRUE
             : FALSE;
}

TEST(AcpiRootWalkTest, EachRuleReadsItsRootTableWithinItsLength) {
  uint8_t *Low = MapPage(true);
  uint8_t *High = MapPage(false);
  ASSERT_GT((uint64_t)(uintptr_t)High, 0xFFFFFFFFull);
  ASSERT_LE((uint64_t)(uintptr_t)Low, 0xFFFFFFFFull - kPage);

  // The RSDT names A, nothing, B; the XSDT names H (above 4 GiB), then A.
  uint8_t *A = Table(Low, 0x000, "SSDT", 0x24, 'A');
  uint8_t *B = Table(Low, 0x100, "SSDT", 0x24, 'B');
  uint8_t *Rsdt = Table(Low, 0x200, "RSDT", 0x24 + 3 * 4);
  PutEntry(Rsdt, 0, 4, A);
  PutEntry(Rsdt, 2, 4, B);
  uint8_t *ShortRsdt = Table(Low, 0x300, "RSDT", 0x24 + 2 * 4 + 3);
  PutEntry(ShortRsdt, 0, 4, A);
  PutEntry(ShortRsdt, 2, 4, B);
  uint8_t *H = Table(High, 0x000, "SSDT", 0x24, 'H');
  uint8_t *Xsdt = Table(High, 0x100, "XSDT", 0x24 + 2 * 8);
  PutEntry(Xsdt, 0, 8, H);
  PutEntry(Xsdt, 1, 8, A);
  // An XSDT without room for one entry.
  uint8_t *EmptyXsdt = Table(High, 0x200, "XSDT", 0x24 + 7);
  PutEntry(EmptyXsdt, 0, 8, H);

  struct Case {
    const char *Name;
    ACPI_ROOT_RULE Rule;
    uint8_t Revision;
    const void *Rsdt, *Xsdt;
    char Mark; // 0: no filter
    const void *Found;
  } Cases[] = {
      {"XSDT first, above 4 GiB", AcpiRootXsdtFirst, 2, Rsdt, Xsdt, 0, H},
      {"XSDT first, filtered", AcpiRootXsdtFirst, 2, Rsdt, Xsdt, 'A', A},
      {"XSDT first, nothing accepted", AcpiRootXsdtFirst, 2, Rsdt, Xsdt, 'B', nullptr},
      {"XSDT first, revision 0", AcpiRootXsdtFirst, 0, Rsdt, Xsdt, 0, A},
      {"XSDT first, no XSDT", AcpiRootXsdtFirst, 2, Rsdt, nullptr, 'B', B},
      // A root table that is there but has no entry ends the walk.
      {"XSDT first, XSDT of no entries", AcpiRootXsdtFirst, 2, Rsdt, EmptyXsdt, 0, nullptr},
      {"RSDT only, XSDT there", AcpiRootRsdtOnly, 2, Rsdt, Xsdt, 0, A},
      {"RSDT only, past the 0 entry", AcpiRootRsdtOnly, 2, Rsdt, Xsdt, 'B', B},
      {"RSDT only, B past the length", AcpiRootRsdtOnly, 2, ShortRsdt, Xsdt, 'B', nullptr},
      {"RSDT only, no RSDT", AcpiRootRsdtOnly, 2, nullptr, Xsdt, 0, nullptr},
      {"RSDT only, an SSDT as RSDT", AcpiRootRsdtOnly, 2, A, nullptr, 0, nullptr},
  };
  for (const Case &C : Cases) {
    EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER Rsdp = {};
    Rsdp.Signature = EFI_ACPI_RSDP_SIGNATURE;
    Rsdp.Revision = C.Revision;
    Rsdp.RsdtAddress = (uint32_t)(uintptr_t)C.Rsdt;
    Rsdp.XsdtAddress = (uint64_t)(uintptr_t)C.Xsdt;
    char Mark = C.Mark;
    const EFI_ACPI_DESCRIPTION_HEADER *Found =
        Mark == 0 ? FindAcpiTableInRoot(&Rsdp, C.Rule, EFI_ACPI_SSDT_SIGNATURE)
                  : FindAcpiTableInRoot(&Rsdp, C.Rule, EFI_ACPI_SSDT_SIGNATURE, MarkedWith, &Mark);
    EXPECT_EQ((const void *)Found, C.Found) << C.Name;
  }
  EXPECT_EQ(FindAcpiTableInRoot(nullptr, AcpiRootRsdtOnly, EFI_ACPI_SSDT_SIGNATURE), nullptr);
  munmap(Low, kPage);
  munmap(High, kPage);
}

} // namespace
