// libFuzzer target for the walk over the ACPI root tables: a fuzzed RSDP
// and root table placed in RAM below 4 GiB, each object at the very end of
// its pages with an inaccessible page behind, so that any read past an
// object's bytes faults.
//
// Input: byte 0 says which root addresses the RSDP holds (bit 0 the XSDT's,
// bit 1 the RSDT's, both naming the one root image), which rule the walk
// follows (bit 2 set: the RSDT alone, else the XSDT first) and how many
// matching tables the filter turns down before it accepts one (bits 3-4);
// bytes 1-36 are the RSDP; the rest is the root table. The harness points
// every non-zero entry the root's bytes hold at one of four small tables
// ("NHLT", "SSDT", "NHLX", "XSDT") by its value, and cuts the root's
// length to the bytes given (a root table owns its length's bytes; the
// walk must stay within them). The result must be the entry within that
// length that names the NHLT after as many such entries as were turned
// down, or nothing.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/support/AcpiRootWalk.h"

namespace {

constexpr size_t kPage = 0x1000;
constexpr size_t kRootPages = 4; // the largest root image the harness places
constexpr size_t kTargets = 4;
const char kTargetSignatures[kTargets][5] = {"NHLT", "SSDT", "NHLX", "XSDT"};
const UINT32 kSought = SIGNATURE_32('N', 'H', 'L', 'T');

// Turns down the first Skip tables it is asked about.
struct Filter {
  unsigned Skip, Seen;
};
BOOLEAN AcceptAfterSkipping(const EFI_ACPI_DESCRIPTION_HEADER *, VOID *Context) {
  auto *F = (Filter *)Context;
  return F->Seen++ == F->Skip ? TRUE : FALSE;
}

// One object's pages and the guard page behind them.
struct Slot {
  uint8_t *Pages;
  size_t Size;
  // Where an object of Length bytes ends at the guard page.
  uint8_t *Place(const void *Bytes, size_t Length) {
    uint8_t *At = Pages + Size - Length;
    std::memcpy(At, Bytes, Length);
    return At;
  }
};

struct Arena {
  Slot Rsdp, Root, Targets[kTargets];
};

Arena &Ram() {
  static Arena *A = [] {
    size_t Pages = 2 + (kRootPages + 1) + 2 * kTargets;
    // Below 2 GiB, so that 32-bit entries can name what it holds.
    auto *Base = (uint8_t *)mmap(nullptr, Pages * kPage, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (Base == MAP_FAILED)
      abort();
    auto *Out = new Arena;
    uint8_t *Next = Base;
    auto Take = [&](size_t DataPages) {
      Slot S = {Next, DataPages * kPage};
      mprotect(Next + S.Size, kPage, PROT_NONE);
      Next += S.Size + kPage;
      return S;
    };
    Out->Rsdp = Take(1);
    Out->Root = Take(kRootPages);
    for (Slot &T : Out->Targets)
      T = Take(1);
    return Out;
  }();
  return *A;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1 + sizeof(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER))
    return 0;
  Arena &A = Ram();
  uint8_t Which = Data[0];
  ACPI_ROOT_RULE Rule = (Which & 4) != 0 ? AcpiRootRsdtOnly : AcpiRootXsdtFirst;
  Filter Turned = {(unsigned)(Which >> 3) & 3, 0};
  EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER Rsdp;
  std::memcpy(&Rsdp, Data + 1, sizeof Rsdp);
  const uint8_t *RootBytes = Data + 1 + sizeof Rsdp;
  size_t RootSize = Size - 1 - sizeof Rsdp;
  if (RootSize > kRootPages * kPage)
    RootSize = kRootPages * kPage;

  // The small tables entries may name: only their signature and length.
  uint8_t *Targets[kTargets];
  for (size_t T = 0; T < kTargets; ++T) {
    uint8_t Header[8] = {};
    std::memcpy(Header, kTargetSignatures[T], 4);
    Header[4] = (uint8_t)(0x24 + T);
    Targets[T] = A.Targets[T].Place(Header, sizeof Header);
  }

  // The root: its length cut to what is given, its entries pointed home.
  // A root of fewer than eight bytes is read for its signature and length
  // all the same: it gets zeros up to eight.
  uint8_t Root[kRootPages * kPage] = {};
  std::memcpy(Root, RootBytes, RootSize);
  size_t Placed = RootSize < 8 ? 8 : RootSize;
  uint32_t Signature, Length;
  std::memcpy(&Signature, Root, 4);
  std::memcpy(&Length, Root + 4, 4);
  if (Length > Placed)
    Length = (uint32_t)Placed;
  std::memcpy(Root + 4, &Length, 4);
  size_t EntrySize = Signature == EFI_ACPI_XSDT_SIGNATURE ? 8 : 4;
  for (size_t At = 0x24; At + EntrySize <= Placed; At += EntrySize) {
    uint64_t Value = 0;
    std::memcpy(&Value, Root + At, EntrySize);
    if (Value != 0) {
      uint64_t Address = (uint64_t)(uintptr_t)Targets[Value % kTargets];
      std::memcpy(Root + At, &Address, EntrySize);
    }
  }
  uint8_t *RootAt = A.Root.Place(Root, Placed);

  Rsdp.XsdtAddress = (Which & 1) != 0 ? (uint64_t)(uintptr_t)RootAt : 0;
  Rsdp.RsdtAddress = (Which & 2) != 0 ? (uint32_t)(uintptr_t)RootAt : 0;
  // A revision-0 RSDP ends after its first 20 bytes.
  size_t RsdpSize =
      Rsdp.Revision >= EFI_ACPI_RSDP_REVISION_2 ? sizeof Rsdp : EFI_ACPI_RSDP_REVISION_1_SIZE;
  auto *RsdpAt = (const EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *)A.Rsdp.Place(&Rsdp, RsdpSize);

  const EFI_ACPI_DESCRIPTION_HEADER *Found =
      FindAcpiTableInRoot(RsdpAt, Rule, kSought, AcceptAfterSkipping, &Turned);

  // What the walk must have found: the entry within the length of the root
  // it may use that names the NHLT after the ones turned down.
  bool UsesXsdt = Rule == AcpiRootXsdtFirst && Rsdp.Revision >= EFI_ACPI_RSDP_REVISION_2 &&
                  (Which & 1) != 0 && Signature == EFI_ACPI_XSDT_SIGNATURE;
  bool UsesRsdt = !UsesXsdt && (Which & 2) != 0 && Signature == EFI_ACPI_RSDT_SIGNATURE;
  const void *Expected = nullptr;
  if ((UsesXsdt || UsesRsdt) && Length > 0x24) {
    size_t Size = UsesXsdt ? 8 : 4;
    unsigned Matches = 0;
    for (size_t At = 0x24; At + Size <= Length && Expected == nullptr; At += Size) {
      uint64_t Address = 0;
      std::memcpy(&Address, RootAt + At, Size);
      if (Address == (uint64_t)(uintptr_t)Targets[0] && Matches++ == Turned.Skip)
        Expected = Targets[0];
    }
  }
  if ((const void *)Found != Expected)
    abort();
  return 0;
}
