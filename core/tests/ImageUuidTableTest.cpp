// The image-UUID table and the debugger's image hooks against the real
// core and real images: the core as entry 0, images with a KVXB, an RSDS
// or no debug record and a TE image, the TE adjustment, growth past 512
// entries, compaction on unload, dxe-emu's summary of the table, and a
// host debugger whose breakpoint at ImageDebugBreakpoint stops the next
// load.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/Image.h"
#include "core/Memory.h"
#include "core/ServiceTables.h"
#include "core/diag/Diagnostics.h"
#include "core/diag/DebugStub.h"
#include "core/diag/ImageUuidTable.h"
#include "core/diag/tests/DebugLinkRequests.h"
#include "core/tests/ImageTestSupport.h"
#include "SmcKey.h"
#include "emu/ImageReport.h"
#include "emu/board/BoardDevices.h"
#include "uefi/PeImage.h"

extern "C" void CoreTestBreakpoint();

namespace {

using namespace imagetest;

const EFI_GUID kZeroGuid = {};

size_t Count(const std::string &Text, const std::string &What) {
  size_t N = 0;
  for (size_t At = 0; (At = Text.find(What, At)) != std::string::npos; At += What.size())
    ++N;
  return N;
}

// The table as a host debugger finds it: through the configuration table.
const IMAGE_UUID_ENTRY *PublishedTable() {
  for (UINTN I = 0; I < gDxeCoreST->NumberOfTableEntries; ++I) {
    const EFI_CONFIGURATION_TABLE &T = gDxeCoreST->ConfigurationTable[I];
    if (memcmp(&T.VendorGuid, &gImageUuidTableGuid, sizeof(EFI_GUID)) == 0)
      return (const IMAGE_UUID_ENTRY *)T.VendorTable;
  }
  return nullptr;
}

// The memory type of the page at Address in the memory map.
uint32_t TypeAt(uint64_t Address) {
  for (const EFI_MEMORY_DESCRIPTOR &D : coretest::ReadMemoryMap().Descriptors)
    if (Address >= D.PhysicalStart && Address - D.PhysicalStart < D.NumberOfPages * EFI_PAGE_SIZE)
      return D.Type;
  return EfiMaxMemoryType;
}

std::vector<uint8_t> DriverFile() {
  return ImageFile(IMAGE_PROBE_DRIVER_IMAGE);
}

// The probe driver with its KVXB record turned into an RSDS one whose GUID
// begins with the bytes "KVXB": only the record's own signature decides.
std::vector<uint8_t> RsdsFile() {
  ImageBytes I(DriverFile());
  uint64_t Entry = I.CodeViewEntryOffset();
  uint32_t Record;
  memcpy(&Record, &I.Bytes()[Entry + OFFSET_OF(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, FileOffset)], 4);
  memcpy(&I.Bytes()[Record], "RSDSKVXB", 8);
  return I.Bytes();
}

// The probe driver without a debug directory.
std::vector<uint8_t> NoRecordFile() {
  ImageBytes I(DriverFile());
  I.SetDirectory(EFI_IMAGE_DIRECTORY_ENTRY_DEBUG, 0, 0);
  return I.Bytes();
}

class ImageUuidTableTest : public ImageTest {
protected:
  ImageUuidTableTest() {
    // The earlier phase names the native core's module.
    Board.ExtraHobs = [](emu::HobBuilder &B) {
      static const EFI_GUID kCoreFile = {
          0x5aed3f1c, 0x3c1e, 0x4d2f, {0x9a, 0x61, 0x0e, 0x7c, 0x14, 0xb2, 0x58, 0x3d}};
      coretest::AddCoreModule(B, kCoreFile);
    };
  }
};

TEST_F(ImageUuidTableTest, AfterStartUpTheCoreIsEntryZero) {
  const IMAGE_UUID_ENTRY *T = PublishedTable();
  ASSERT_NE(T, nullptr);
  EXPECT_EQ(T, gImageUuidTable.Entries);
  EXPECT_EQ(gImageUuidTable.Capacity, 512u);
  EXPECT_EQ(gImageUuidTable.Count, 1u);
  // The native core carries no debug record: its base, no UUID, no name.
  EXPECT_EQ(T[0].ImageBase, coretest::CoreModuleBase());
  EXPECT_EQ(memcmp(&T[0].ImageUuid, &kZeroGuid, sizeof kZeroGuid), 0);
  EXPECT_EQ(T[0].DebugName, 0u);
  EXPECT_EQ(T[1].ImageBase, 0u);
  // Four pages of boot-services data.
  EXPECT_EQ(TypeAt((uint64_t)(uintptr_t)T), (uint32_t)EfiBootServicesData);
  EXPECT_EQ(TypeAt((uint64_t)(uintptr_t)T + 3 * EFI_PAGE_SIZE), (uint32_t)EfiBootServicesData);
}

TEST_F(ImageUuidTableTest, EachImageByItsDebugRecord) {
  std::vector<uint8_t> Te = ImageFile(IMAGE_PROBE_TE_IMAGE);
  uint16_t Stripped;
  memcpy(&Stripped, &Te[OFFSET_OF(EFI_TE_IMAGE_HEADER, StrippedSize)], 2);
  const struct {
    const char *What;
    std::vector<uint8_t> File;
    bool Uuid;
    const char *Name; // as the record's own layout places it
    uint32_t Adjustment;
  } Cases[] = {
      {"KVXB", DriverFile(), true, "image_probe_driver.pdb", 0},
      // The name 24 bytes in, past the 4 bytes of age an RSDS record has.
      {"RSDS", RsdsFile(), false, "e_probe_driver.pdb", 0},
      {"no record", NoRecordFile(), false, nullptr, 0},
      {"TE", Te, true, "image_probe_driver.pdb", (uint32_t)(0x28 - Stripped)},
  };
  for (auto C : Cases) {
    SCOPED_TRACE(C.What);
    size_t Calls = gImageDebugCalls.size();
    UINTN Count = gImageUuidTable.Count;
    EFI_HANDLE Handle = Load(C.File);
    ASSERT_NE(Handle, nullptr);
    const ImageLoadContext &Context = RecordOf(Handle)->ImageContext;
    ASSERT_EQ(gImageUuidTable.Count, Count + 1);
    const IMAGE_UUID_ENTRY &E = gImageUuidTable.Entries[Count];
    EXPECT_EQ(E.ImageBase, Context.ImageAddress);
    const EFI_GUID *Uuid =
        C.Uuid ? (const EFI_GUID *)((const UINT8 *)Context.CodeView + 4) : &kZeroGuid;
    EXPECT_EQ(memcmp(&E.ImageUuid, Uuid, sizeof(EFI_GUID)), 0);
    if (C.Uuid)
      EXPECT_NE(memcmp(Uuid, &kZeroGuid, sizeof kZeroGuid), 0);
    EXPECT_EQ(E.DebugName, (UINT64)(UINTN)Context.PdbPointer);
    if (C.Name != nullptr)
      EXPECT_STREQ((const char *)(UINTN)E.DebugName, C.Name);
    else
      EXPECT_EQ(E.DebugName, 0u);
    // The debugger is told: loaded, where, the UUID in the image, and the
    // TE adjustment.
    ASSERT_EQ(gImageDebugCalls.size(), Calls + 1);
    const ImageDebugCall &Call = gImageDebugCalls.back();
    EXPECT_EQ(Call.Action, (UINT32)IMAGE_DEBUG_ACTION_LOADED);
    EXPECT_EQ(Call.ImageBase, Context.ImageAddress);
    EXPECT_EQ(Call.Uuid, C.Uuid ? Uuid : nullptr);
    EXPECT_EQ(Call.Adjustment, C.Adjustment);
  }
}

TEST_F(ImageUuidTableTest, TheTeAdjustmentIsTheHeadersSizeLessItsStrippedSize) {
  EFI_PHYSICAL_ADDRESS Page = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Page), EFI_SUCCESS);
  EFI_TE_IMAGE_HEADER *Te = (EFI_TE_IMAGE_HEADER *)(UINTN)Page;
  memset(Te, 0, sizeof *Te);
  Te->Signature = EFI_TE_IMAGE_HEADER_SIGNATURE;
  Te->StrippedSize = 0x1C2;
  ImageLoadContext Context = {};
  Context.IsTeImage = TRUE;
  Context.ImageAddress = Page;
  size_t Calls = gImageDebugCalls.size();
  ImageDebugHookLoaded(&Context);
  ASSERT_EQ(gImageDebugCalls.size(), Calls + 1);
  EXPECT_EQ(gImageDebugCalls.back().Adjustment, 0xFFFFFE66u);
  EXPECT_EQ(gImageDebugCalls.back().Uuid, nullptr);
  // A TE image that has no address yet is not reported; nor is no image.
  Context.ImageAddress = 0;
  ImageDebugHookUnloaded(&Context);
  ImageDebugHook(nullptr, IMAGE_DEBUG_ACTION_LOADED);
  EXPECT_EQ(gImageDebugCalls.size(), Calls + 1);
}

TEST_F(ImageUuidTableTest, The513thImageMovesTheTableToEightPages) {
  IMAGE_UUID_ENTRY *Old = gImageUuidTable.Entries;
  // 511 more images fill the 512 entries (recorded as the loader does).
  ImageLoadContext Context = {};
  for (UINT64 I = 1; I < 512; ++I) {
    Context.ImageAddress = 0x10000000 + I * 0x1000;
    RecordImageUuid(&Context);
  }
  ASSERT_EQ(gImageUuidTable.Count, 512u);
  ASSERT_EQ(gImageUuidTable.Entries, Old);
  std::vector<IMAGE_UUID_ENTRY> Before(Old, Old + 512);

  Context.ImageAddress = 0x20000000;
  RecordImageUuid(&Context);
  IMAGE_UUID_ENTRY *New = gImageUuidTable.Entries;
  ASSERT_NE(New, Old);
  EXPECT_EQ(gImageUuidTable.Capacity, 1024u);
  EXPECT_EQ(gImageUuidTable.Count, 513u);
  EXPECT_EQ(memcmp(New, Before.data(), 512 * sizeof(IMAGE_UUID_ENTRY)), 0);
  EXPECT_EQ(New[512].ImageBase, 0x20000000u);
  EXPECT_EQ(New[513].ImageBase, 0u);
  // Re-installed at its new address; the old four pages are free again.
  EXPECT_EQ(PublishedTable(), New);
  EXPECT_EQ(TypeAt((uint64_t)(uintptr_t)New + 7 * EFI_PAGE_SIZE), (uint32_t)EfiBootServicesData);
  for (int Page = 0; Page < 4; ++Page)
    EXPECT_EQ(TypeAt((uint64_t)(uintptr_t)Old + Page * EFI_PAGE_SIZE),
              (uint32_t)EfiConventionalMemory);

  // Pages that cannot be had, or a table smaller than the one in force:
  // nothing changes.
  GrowImageUuidTable((UINTN)1 << 40, New);
  GrowImageUuidTable(256, New);
  EXPECT_EQ(gImageUuidTable.Entries, New);
  EXPECT_EQ(gImageUuidTable.Capacity, 1024u);
  EXPECT_EQ(PublishedTable(), New);
}

TEST_F(ImageUuidTableTest, UnloadingAMiddleImageCompactsTheTable) {
  std::vector<uint8_t> File = DriverFile();
  EFI_HANDLE A = Load(File), B = Load(File), C = Load(File);
  UINT64 BaseA = RecordOf(A)->ImageContext.ImageAddress;
  UINT64 BaseB = RecordOf(B)->ImageContext.ImageAddress;
  UINT64 BaseC = RecordOf(C)->ImageContext.ImageAddress;
  ASSERT_EQ(gImageUuidTable.Count, 4u);
  ASSERT_EQ(UnloadImage(B), EFI_SUCCESS);
  const IMAGE_UUID_ENTRY *T = gImageUuidTable.Entries;
  EXPECT_EQ(gImageUuidTable.Count, 3u);
  EXPECT_EQ(T[0].ImageBase, coretest::CoreModuleBase());
  EXPECT_EQ(T[1].ImageBase, BaseA);
  EXPECT_EQ(T[2].ImageBase, BaseC);
  EXPECT_EQ(T[3].ImageBase, 0u);
  EXPECT_EQ(T[3].DebugName, 0u);
  const ImageDebugCall &Call = gImageDebugCalls.back();
  EXPECT_EQ(Call.Action, (UINT32)IMAGE_DEBUG_ACTION_UNLOADED);
  EXPECT_EQ(Call.ImageBase, BaseB);
}

using coretest::GuidText;

// dxe-emu's summary after a run reads the table as a host debugger finds
// it: the core first, then each image with its UUID and debug name; a name
// outside the board's RAM is never read.
TEST_F(ImageUuidTableTest, TheRunsSummaryListsEachImageWithItsUuidAndName) {
  std::vector<uint8_t> Kvxb = DriverFile(), Bare = NoRecordFile(), Other = DriverFile();
  Load(Kvxb);
  Load(Bare);
  Load(Other);
  ASSERT_EQ(gImageUuidTable.Count, 4u);
  IMAGE_UUID_ENTRY *T = gImageUuidTable.Entries;
  T[3].DebugName = Board.RamBase + Board.RamSize; // just past RAM
  auto Line = [&](int I, const std::string &Name) {
    char Base[32];
    snprintf(Base, sizeof Base, "%#llx", (unsigned long long)T[I].ImageBase);
    return "dxe-emu:   " + std::string(Base) + "  " + GuidText(T[I].ImageUuid) + "  " + Name + "\n";
  };
  const std::string Expected = "dxe-emu: image UUID table: 4 image(s)\n" +
                               Line(0, "(the DXE core)") + Line(1, "image_probe_driver.pdb") +
                               Line(2, "(no name)") + Line(3, "(no name)");
  EXPECT_EQ(GuidText(T[0].ImageUuid), "00000000-0000-0000-0000-000000000000");
  EXPECT_NE(GuidText(T[1].ImageUuid), GuidText(T[0].ImageUuid));

  testing::internal::CaptureStderr();
  emu::PrintImageReport(Board.RamBase, Board.RamSize);
  std::string Report = testing::internal::GetCapturedStderr();
  EXPECT_NE(Report.find(Expected), std::string::npos) << Report;
}

// A host debugger that wants to hear of images: at a first stop it sets a
// breakpoint at ImageDebugBreakpoint (hardware slots 0-2 taken and slot 3
// the port-0x80 watch, so it becomes a software breakpoint); the next load
// stops there as a breakpoint exception, with the hook's four arguments in
// RCX, RDX, R8 and R9; the host takes its breakpoint out, steps back onto
// the function's first byte and lets the load go on.
TEST_F(ImageUuidTableTest, ABreakpointAtImageDebugBreakpointStopsTheNextLoad) {
  using diagtest::Payload;
  using diagtest::PayloadValue;
  using diagtest::Request;
  DIAG_RECORD *R = gDiagRecord;
  R->DevelopmentRom = 1;
  R->DumpSuppress = 1;
  R->PanicHandoverFlags = 0;
  for (int Slot = 0; Slot < 3; ++Slot)
    R->HardwareBreakpointSlots[Slot].Slot.Used = 1;
  emu::BoardDevices &Devices = emu::InstalledBoardDevices();
  Devices.SmcKeys->Define(SMC_KEY_STDK, emu::SmcKeyName("ui16"), {1, 0}, false);
  auto Peer = std::make_unique<emu::DebugLinkPeer>();
  emu::DebugLinkPeer *Host = Peer.get();
  Devices.Com1->SetPeer(std::move(Peer));
  emu::Machine &M = emu::Machine::Current();
  M.SetTimeLimit(M.Time().NowPs() + 10 * emu::kPsPerSecond);

  // The function itself: these tests wrap it to log its calls.
  const UINT64 Hook = (UINT64)(uintptr_t)&__real_ImageDebugBreakpoint;
  const UINT8 FirstByte = *(const UINT8 *)(uintptr_t)Hook;
  Host->ReplyWhen("Waiting for debugger...",
                  Request(DEBUG_REQUEST_SET_BREAKPOINT, Payload().U64(Hook)) +
                      Request(DEBUG_REQUEST_RESUME, Payload().U32(0)),
                  emu::kPsPerMs);
  ASSERT_EQ(coretest::RunFirmware([] { CoreTestBreakpoint(); }).Kind, emu::Outcome::Halt);
  ASSERT_GE(Host->Packets().size(), 1u);
  EXPECT_EQ(Host->Packets()[0].PayloadU32(0), 0u);
  EXPECT_EQ(gDebugStubState.SoftwareBreakpointAddresses[0], Hook);
  EXPECT_EQ(*(const UINT8 *)(uintptr_t)Hook, 0xCC);

  // The load stops at the hook. The host reads the registers, removes its
  // breakpoint, puts RIP back on the first byte and resumes.
  uint64_t Arguments[4] = {};
  Host->OnPacket([&](const emu::DebugLinkPacket &P) {
    if (P.Code() != (DEBUG_REQUEST_READ_REGISTERS | DEBUG_REQUEST_REPLY) || P.Length() != 180)
      return;
    // Flavour 4 order: RAX RBX RCX RDX RDI RSI RBP RSP R8 R9 ... RIP.
    Arguments[0] = PayloadValue(P, 4 + 2 * 8, 8);
    Arguments[1] = PayloadValue(P, 4 + 3 * 8, 8);
    Arguments[2] = PayloadValue(P, 4 + 8 * 8, 8);
    Arguments[3] = PayloadValue(P, 4 + 9 * 8, 8);
    Payload Write =
        diagtest::X64RegisterWrite(P, [](int I, uint64_t V) { return I == 16 ? V - 1 : V; });
    Host->Deliver(Request(DEBUG_REQUEST_REMOVE_BREAKPOINT, Payload().U64(Hook)) +
                      Request(DEBUG_REQUEST_WRITE_REGISTERS, Write) +
                      Request(DEBUG_REQUEST_RESUME, Payload().U32(0)),
                  emu::kPsPerMs);
  });
  Host->ReplyWhen(
      "Waiting for debugger...",
      Request(DEBUG_REQUEST_READ_REGISTERS, Payload().U32(0).U32(DEBUG_FLAVOUR_X64_REGISTERS)),
      emu::kPsPerMs);
  std::vector<uint8_t> File = DriverFile();
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(coretest::RunFirmware([&] { Handle = Load(File); }).Kind, emu::Outcome::Halt);
  ASSERT_NE(Handle, nullptr);
  const ImageLoadContext &Context = RecordOf(Handle)->ImageContext;
  EXPECT_EQ(Count(Host->Text(), "Exception 3 occurred: Breakpoint"), 2u);
  EXPECT_EQ(Arguments[0], (uint64_t)IMAGE_DEBUG_ACTION_LOADED);
  EXPECT_EQ(Arguments[1], Context.ImageAddress);
  EXPECT_EQ(Arguments[2], (uint64_t)(uintptr_t)Context.CodeView + 4);
  EXPECT_EQ(Arguments[3], 0u);
  // The hook's code is whole again, and the load was recorded.
  EXPECT_EQ(*(const UINT8 *)(uintptr_t)Hook, FirstByte);
  EXPECT_EQ(gImageUuidTable.Entries[gImageUuidTable.Count - 1].ImageBase, Context.ImageAddress);
  M.SetTimeLimit(0);
}

} // namespace
