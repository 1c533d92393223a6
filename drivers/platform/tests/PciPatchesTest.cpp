// PCI configuration patches: which items of a list are applied (widths,
// counts bounded by the list and the blob, registers inside the
// configuration space), and their effect on the registers each time the
// group is signalled.
#include <cstring>

#include "PlatformData.h"
#include "PlatformPolicy.h"
#include "VendorVariable.h"
#include "drivers/platform/PciPatches.h"
#include "drivers/platform/tests/PlatformTestSupport.h"
#include "emu/standins/PlatformDataStandIn.h"
#include "emu/standins/PlatformPolicyStandIns.h"
#include "emu/standins/StandIns.h"
#include "hw/PchRegisters.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace platformtest {
namespace {

using emu::standins::BuildPciPatchList;
using emu::standins::PciPatchEntrySpec;

// Callback for ForEachPciPatch: Context is the vector that Visit passes in, and each patch handed
// on is copied onto its end in the order of the walk.
void Record(const PCI_PATCH *Patch, VOID *Context) {
  ((std::vector<PCI_PATCH> *)Context)->push_back(*Patch);
}

// Walks a private copy of the blob and collects every patch handed to the callback, failing the
// test when the walker's returned count differs from the number of callbacks.
std::vector<PCI_PATCH> Visit(const Bytes &Blob) {
  std::vector<PCI_PATCH> Seen;
  // A copy of exactly the blob's size, so that a read past it is seen.
  Bytes Copy(Blob);
  Copy.shrink_to_fit();
  UINTN Count = ForEachPciPatch(Copy.data(), Copy.size(), Record, &Seen);
  EXPECT_EQ(Count, Seen.size());
  return Seen;
}

// Bus 2 shifted left by 20, the bus field of a PCIe configuration address, so PCI_EXPRESS_BASE +
// kFunction + register addresses 02:00.0, where the event tests place the drive.
constexpr uint64_t kFunction = 0x00200000; // 02:00.0

// Of widths 1, 3, 2, 4, 0 and 8 only 1, 2 and 4 survive, and mask and value are cut to the width:
// ~0 << 4 at width 1 becomes 0xF0 and 0x1234 becomes 0x34, while the 4-byte mask keeps its low
// half 0xFFFF0000.
TEST(PciPatchList, ItemsOfTheHardwaresWidthsAreHandedOnWithTheirLowBytes) {
  std::vector<PCI_PATCH> Seen = Visit(BuildPciPatchList({{kFunction,
                                                          {{0x40, 1, ~0ULL << 4, 0x1234},
                                                           {0x44, 3, 0, 0xFF},
                                                           {0x48, 2, 0xFFFF00FF, 0x5A00},
                                                           {0x4C, 4, 0xFFFF0000FFFF0000ULL, 7},
                                                           {0x50, 0, 0, 1},
                                                           {0x54, 8, 0, 1}}}}));
  ASSERT_EQ(Seen.size(), 3u);
  EXPECT_EQ(Seen[0].Address, PCI_EXPRESS_BASE + kFunction + 0x40);
  EXPECT_EQ(Seen[0].Width, 1);
  EXPECT_EQ(Seen[0].AndMask, 0xF0u);
  EXPECT_EQ(Seen[0].OrValue, 0x34u);
  EXPECT_EQ(Seen[1].Address, PCI_EXPRESS_BASE + kFunction + 0x48);
  EXPECT_EQ(Seen[1].AndMask, 0x00FFu);
  EXPECT_EQ(Seen[1].OrValue, 0x5A00u);
  EXPECT_EQ(Seen[2].Width, 4);
  EXPECT_EQ(Seen[2].AndMask, 0xFFFF0000u);
}

// Each case counts the items handed on. At most eight entries and eight items per entry are taken,
// and an entry that does not fit whole in the blob is dropped.
TEST(PciPatchList, CountsAreBoundedByTheBlobAndTheLayout) {
  auto Items = [](size_t N) {
    std::vector<emu::standins::PciPatchItemSpec> I;
    for (size_t K = 0; K < N; ++K)
      I.push_back({(uint16_t)(0x40 + 4 * K), 4, 0, K});
    return I;
  };
  struct Case {
    const char *Name;
    Bytes Blob;
    size_t Expected;
  };
  Bytes TwoClaimedOneHeld = BuildPciPatchList({{kFunction, Items(2)}});
  // Byte 0 is the entry count; it now claims two entries while the blob holds one, and that one
  // entry's two items still come through.
  TwoClaimedOneHeld[0] = 2;
  Bytes CutEntry = BuildPciPatchList({{kFunction, Items(2)}, {kFunction, Items(2)}});
  CutEntry.pop_back(); // the second entry is no longer whole
  Bytes NineEntries = BuildPciPatchList(std::vector<PciPatchEntrySpec>(9, {kFunction, Items(1)}));
  Bytes ItemCountAboveEight = BuildPciPatchList({{kFunction, Items(8)}});
  // The entry begins after the one-byte count, so this overwrites the first entry's item count
  // with 200; only its eight items are read.
  ItemCountAboveEight[1 + PCI_PATCH_ENTRY_ITEM_COUNT] = 200;
  const Case Cases[] = {
      {"empty blob", {}, 0},
      {"count only", {3}, 0},
      {"count past the blob", TwoClaimedOneHeld, 2},
      {"last entry cut", CutEntry, 2},
      {"nine entries", NineEntries, 8},
      {"item count above eight", ItemCountAboveEight, 8},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Visit(C.Blob).size(), C.Expected);
  }
}

// An item is kept only if its whole width ends at or before the end of the space without wrapping.
// 0xFFC+4 ends exactly at End and is kept, 0xFFD+4 runs past it, 0x1000 starts at it, ~0-1+2
// wraps, and 0+0xFFFF+1 fits.
TEST(PciPatchList, ARegisterOutsideTheConfigurationSpaceIsPassedOver) {
  const uint64_t End = PCI_EXPRESS_SIZE;
  std::vector<PCI_PATCH> Seen = Visit(BuildPciPatchList({
      {End - 0x1000, {{0xFFC, 4, 0, 1}, {0xFFD, 4, 0, 2}, {0xFFF, 1, 0, 3}, {0x1000, 1, 0, 4}}},
      {End, {{0, 1, 0, 5}}},
      {~0ULL - 1, {{2, 1, 0, 6}}}, // the sum would wrap to the start
      {0, {{0xFFFF, 1, 0, 7}}},
  }));
  std::vector<uint32_t> Values;
  for (const PCI_PATCH &P : Seen)
    Values.push_back(P.OrValue);
  EXPECT_EQ(Values, (std::vector<uint32_t>{1, 3, 7}));
}

// ---- Through the event ------------------------------------------------------------

class PciPatchEventTest : public PlatformTest {
protected:
  // Places an NVMe-class drive at 2:0.0. Start is left to each test, so a test can change Platform
  // before the machine is built.
  void SetUp() override { Platform.MassStorage = {{2, 0, 0, 0x144D, 0xA808, 0x010802}}; }
  emu::PciFunction &Drive() { return *emu::Machine::Current().Pci().Get(2, 0, 0); }
  void SetList(const Bytes &Blob) {
    emu::standins::PlatformDataStore().Blobs[gPciConfigPatchListKeyGuid] = Blob;
  }
};

// Worked values: 0x11 & 0x0F | 0xA0 = 0xA1; at 0x46, 0x2222 & 0x00FF | 0xBE00 = 0xBE22, giving
// dword 0xBE222222 with the skipped width-3 item's bytes unchanged; 0x33333333 & 0xFFFF0000 |
// 0x1234 = 0x33331234.
TEST_F(PciPatchEventTest, EachSignalAppliesTheListAtEachItemsWidth) {
  Start();
  RunEntry();
  SetList(BuildPciPatchList({{kFunction,
                              {{0x40, 1, 0x0F, 0xA0},
                               {0x44, 3, 0, 0xFFFFFF}, // no such width: passed over
                               {0x46, 2, 0x00FF, 0xBE00},
                               {0x48, 4, 0xFFFF0000, 0x1234}}}}));
  Drive().Set(0x40, 4, 0x11111111);
  Drive().Set(0x44, 4, 0x22222222);
  Drive().Set(0x48, 4, 0x33333333);
  SignalGroup(gPciPatchEventGroupGuid);
  EXPECT_EQ(Drive().Get(0x40, 4), 0x111111A1u);
  EXPECT_EQ(Drive().Get(0x44, 4), 0xBE222222u);
  EXPECT_EQ(Drive().Get(0x48, 4), 0x33331234u);

  // The registers change again; the next signal patches them again.
  Drive().Set(0x40, 4, 0x55555555);
  Drive().Set(0x48, 4, 0x66666666);
  SignalGroup(gPciPatchEventGroupGuid);
  // 0x55 & 0x0F | 0xA0 = 0xA5, showing the mask is applied to the current value, not the one seen
  // at the first signal.
  EXPECT_EQ(Drive().Get(0x40, 4), 0x555555A5u);
  EXPECT_EQ(Drive().Get(0x48, 4), 0x66661234u);
}

// One byte over PCI_PATCH_LIST_BUFFER_SIZE leaves the register alone; exactly the buffer size is
// applied, giving 0x77 with an all-zero mask.
TEST_F(PciPatchEventTest, AListLongerThanTheBufferOrAbsentIsNothingToApply) {
  Start();
  RunEntry();
  Bytes Long = BuildPciPatchList({{kFunction, {{0x40, 1, 0, 0x77}}}});
  Long.resize(PCI_PATCH_LIST_BUFFER_SIZE + 1, 0);
  SetList(Long);
  Drive().Set(0x40, 1, 0x11);
  SignalGroup(gPciPatchEventGroupGuid);
  EXPECT_EQ(Drive().Get(0x40, 1), 0x11u);
  Long.resize(PCI_PATCH_LIST_BUFFER_SIZE);
  SetList(Long);
  SignalGroup(gPciPatchEventGroupGuid);
  EXPECT_EQ(Drive().Get(0x40, 1), 0x77u);

  emu::standins::PlatformDataStore().Blobs.clear();
  Drive().Set(0x40, 1, 0x11);
  SignalGroup(gPciPatchEventGroupGuid);
  EXPECT_EQ(Drive().Get(0x40, 1), 0x11u);
}

// The boot-device selection asks for the patches after connecting the
// controllers, as often as the board says, and only then signals
// ReadyToBoot.
size_t gPatchReadsAtReadyToBoot = 0;
size_t PatchReads() {
  size_t Reads = 0;
  for (const emu::standins::PlatformDataCall &C : emu::standins::PlatformDataStore().Calls)
    Reads += C.GetData && memcmp(&C.Key, &gPciConfigPatchListKeyGuid, sizeof C.Key) == 0;
  return Reads;
}
// Snapshots the read count when ReadyToBoot is signalled, so later reads cannot change what the
// test checks.
void EFIAPI CountPatchReads(EFI_EVENT, VOID *) {
  gPatchReadsAtReadyToBoot = PatchReads();
}

TEST_F(PciPatchEventTest, TheBootDeviceSelectionAsksForThePatchesBeforeReadyToBoot) {
  Platform.PciPatchSignals = 2;
  Start();
  ASSERT_EQ(emu::standins::InstallBdsStandIn(gImageHandle, gST), EFI_SUCCESS);
  RunEntry();
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountPatchReads, nullptr,
                               &gEfiEventReadyToBootGuid, &Event),
            EFI_SUCCESS);
  EFI_BDS_ARCH_PROTOCOL *Bds = &emu::standins::StandIns().Bds.Protocol;
  emu::RunResult R = coretest::RunFirmware([&] { Bds->Entry(Bds); });
  EXPECT_EQ(R.Kind, emu::Outcome::BdsReport);
  EXPECT_EQ(emu::standins::StandIns().Bds.PciPatchSignalled, 2u);
  // Two reads already done when ReadyToBoot fires puts both patch signals before it.
  EXPECT_EQ(gPatchReadsAtReadyToBoot, 2u);
  EXPECT_EQ(Drive().Get(0x0D, 1), 0x20u); // the default list's latency timer
  EXPECT_TRUE(Variable(u"NvmeDetected", gVendorVariableGuid).has_value());
}

} // namespace
} // namespace platformtest
