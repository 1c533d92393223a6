// The start-up steps the core carries out itself: the core image record,
// the debug mask, the stack-top record, the configuration tables and the
// entry code, the debug-image-info table, the vector hand-off table, the
// report of missing protocols and the hand-off to the boot-device
// selection; and a boot of the default board from its entry.
#include <cstring>
#include <string>
#include <vector>

#include "SectionDecoders.h"
#include "TscFrequencyTable.h"
#include "core/ArchProtocols.h"
#include "core/DxeMain.h"
#include "core/Event.h"
#include "core/Gcd.h"
#include "core/Image.h"
#include "SignedImage.h"
#include "core/ServiceTables.h"
#include "core/diag/Diagnostics.h"
#include "core/diag/ImageUuidTable.h"
#include "core/diag/tests/DiagTestSupport.h"
#include "core/tests/CoreTestFixture.h"
#include "core/tests/ServiceTestSupport.h"
#include "emu/board/BoardDevices.h"
#include "emu/prephase/Prephase.h"
#include "emu/standins/StandIns.h"
#include "lib/debugsvc/DebugPrint.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"
#include "uefi/Protocol/DebugMask.h"

namespace {

using namespace servicetest;

constexpr uint32_t kProgress = 0x00000001;
constexpr uint32_t kErrorMajor = 0x80000002;
constexpr uint32_t kDxeEntry = 0x03041000;
constexpr uint32_t kNoArchProtocol = 0x03041000;
constexpr uint32_t kHandOff = 0x03041001;

std::vector<std::pair<uint32_t, uint32_t>> StatusCodes() {
  std::vector<std::pair<uint32_t, uint32_t>> Out;
  for (const emu::StatusCodeRecord &C : emu::Machine::Current().StatusCodes())
    Out.push_back({C.Type, C.Value});
  return Out;
}

// Outside the test RAM: nothing of the core's own memory lies there.
constexpr uint64_t kModuleBase = 0x00200000;
constexpr uint64_t kModuleLength = 0x12345;
constexpr uint64_t kModuleEntry = 0x00201230;
constexpr EFI_GUID kCoreFile = {
    0xD6A2CB7F, 0x6A18, 0x4E2F, {0xB4, 0x3B, 0x99, 0x20, 0xA7, 0x33, 0x70, 0x0A}};

int gLoadedImageNotifications = 0;
void EFIAPI CountLoadedImages(EFI_EVENT, VOID *) {
  ++gLoadedImageNotifications;
}

class StartupStepsTest : public coretest::CoreTest {};

TEST_F(StartupStepsTest, TheCoreImageRecordComesFromTheModuleHob) {
  Board.ExtraHobs = [](emu::HobBuilder &B) {
    B.AddModule(kCoreFile, kModuleBase, kModuleLength, kModuleEntry);
    B.AddModule(gEfiGlobalVariableGuid, 0x300000, 0x1000, 0x300000); // a later one is not looked at
  };
  StartCore(STARTUP_STEP_SERVICE_TABLES);
  // Listeners of loaded-image installs hear of the core image.
  EFI_EVENT Event;
  VOID *Registration;
  ASSERT_EQ(CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountLoadedImages, nullptr, &Event),
            EFI_SUCCESS);
  ASSERT_EQ(RegisterProtocolNotify(&gEfiLoadedImageProtocolGuid, Event, &Registration),
            EFI_SUCCESS);
  RunStartupSteps(HobList, STARTUP_STEP_DEBUG_MASK);

  const LoadedImageRecord &Image = gDxeCoreImage;
  EXPECT_EQ(Image.Signature, (UINT64)SIGNATURE_32('l', 'd', 'r', 'i'));
  EXPECT_EQ(Image.Type, 11u);
  EXPECT_TRUE(Image.Started);
  EXPECT_EQ((UINT64)(UINTN)Image.EntryPoint, kModuleEntry);
  EXPECT_EQ(Image.ImageBasePage, kModuleBase);
  EXPECT_EQ(Image.NumberOfPages, 0x13u);
  EXPECT_EQ(Image.Tpl, (EFI_TPL)TPL_APPLICATION);
  EXPECT_EQ(Image.Info.Revision, 0x1000u);
  EXPECT_EQ((UINT64)(UINTN)Image.Info.ImageBase, kModuleBase);
  EXPECT_EQ(Image.Info.ImageSize, kModuleLength);
  EXPECT_EQ(Image.Info.ImageCodeType, EfiBootServicesCode);
  EXPECT_EQ(Image.Info.ImageDataType, EfiBootServicesData);
  EXPECT_EQ(Image.Info.SystemTable, gDxeCoreST);
  EXPECT_EQ(std::memcmp(&gDxeCoreFileName, &kCoreFile, sizeof kCoreFile), 0);
  EXPECT_EQ(gCurrentImage, &gDxeCoreImage);

  ASSERT_NE(gDxeCoreImageHandle, nullptr);
  EXPECT_EQ(Image.Handle, gDxeCoreImageHandle);
  EXPECT_EQ(GcdCoreOwner(), gDxeCoreImageHandle);
  EXPECT_EQ(gLoadedImageNotifications, 1);
  VOID *Interface = nullptr;
  ASSERT_EQ(HandleProtocol(gDxeCoreImageHandle, &gEfiLoadedImageProtocolGuid, &Interface),
            EFI_SUCCESS);
  EXPECT_EQ(Interface, &gDxeCoreImage.Info);
  EXPECT_EQ(LookupImageRecord(gDxeCoreImageHandle), &gDxeCoreImage);
  // The debug mask sits on the same handle.
  ASSERT_EQ(HandleProtocol(gDxeCoreImageHandle, &gEfiDebugMaskProtocolGuid, &Interface),
            EFI_SUCCESS);
  EXPECT_EQ(Interface, &gDebugMaskProtocol);
}

// The core's image protocols: the loader on a handle of its own, the
// verification and image-load-policy protocols beside the core's loaded
// image; and the core image first in the debug-image-info table.
TEST_F(StartupStepsTest, TheCoreImageProtocolsAndItsDebugEntry) {
  StartCore(STARTUP_STEP_CORE_IMAGE_DEBUG_INFO);
  EFI_HANDLE Loaders[2] = {};
  UINTN Size = sizeof(Loaders);
  ASSERT_EQ(LocateHandle(ByProtocol, &gEfiLoadPeImageProtocolGuid, nullptr, &Size, Loaders),
            EFI_SUCCESS);
  ASSERT_EQ(Size, sizeof(EFI_HANDLE));
  EXPECT_EQ(Loaders[0], gLoadPeImage.Handle);
  EXPECT_NE(Loaders[0], gDxeCoreImageHandle);
  VOID *Interface = nullptr;
  EXPECT_EQ(HandleProtocol(gDxeCoreImageHandle, &gImageVerificationProtocolGuid, &Interface),
            EFI_SUCCESS);
  EXPECT_EQ(HandleProtocol(gDxeCoreImageHandle, &gImageLoadPolicyProtocolGuid, &Interface),
            EFI_SUCCESS);

  const EFI_DEBUG_IMAGE_INFO_TABLE_HEADER &Table = gDebugImageInfoTableHeader;
  ASSERT_EQ(Table.TableSize, 1u);
  const EFI_DEBUG_IMAGE_INFO_NORMAL *Entry = Table.EfiDebugImageInfoTable[0].NormalImage;
  EXPECT_EQ(Entry->ImageInfoType, (UINT32)EFI_DEBUG_IMAGE_INFO_TYPE_NORMAL);
  EXPECT_EQ(Entry->LoadedImageProtocolInstance, &gDxeCoreImage.Info);
  EXPECT_EQ(Entry->ImageHandle, gDxeCoreImageHandle);
}

// Without a module HOB the record has no place or size, but the core still
// has its image handle to install on and to own memory by.
TEST_F(StartupStepsTest, WithoutAModuleHobTheCoreStillHasItsImageHandle) {
  StartCore(STARTUP_STEP_DEBUG_MASK);
  ASSERT_NE(gDxeCoreImageHandle, nullptr);
  EXPECT_EQ(gDxeCoreImage.Info.ImageBase, nullptr);
  EXPECT_EQ(gDxeCoreImage.Info.ImageSize, 0u);
  EXPECT_EQ(gDxeCoreImage.EntryPoint, nullptr);
  EXPECT_EQ(gDxeCoreImage.Info.SystemTable, gDxeCoreST);
  VOID *Interface = nullptr;
  EXPECT_EQ(HandleProtocol(gDxeCoreImageHandle, &gEfiDebugMaskProtocolGuid, &Interface),
            EFI_SUCCESS);
  EXPECT_NE(diagtest::BootLogText().find("no module HOB names the core"), std::string::npos);
}

// ---- Debug mask ---------------------------------------------------------------------

// Debug-mask HOBs: (HOB length, mask) in list order. A length of 0x1C is
// made by cutting the last HOB short and ending the list behind it (the
// builder rounds every HOB up to 8 bytes).
struct MaskCase {
  const char *Name;
  std::vector<std::pair<uint16_t, uint32_t>> Hobs;
  uint32_t Mask;
};
const MaskCase kMaskCases[] = {
    {"NoHob", {}, 0x80000000},
    {"ExactLength", {{0x1C, 0x00400042}}, 0x00400042},
    {"OtherLength", {{0x20, 0x00400042}}, 0x80000000},
    {"OnlyTheFirstCounts", {{0x20, 0x11}, {0x1C, 0x22}}, 0x80000000},
};

class DebugMaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(DebugMaskTest, TheMaskComesFromTheFirstHobOfExactLength) {
  coretest::TestBoard Board;
  const MaskCase &C = GetParam();
  Board.ExtraHobs = [&C](emu::HobBuilder &B) {
    for (const auto &[Length, Mask] : C.Hobs) {
      const uint32_t Data[2] = {Mask, 0};
      B.AddGuid(gEfiGenericVariableGuid, Data, 8);
    }
  };
  coretest::PowerOn(Board);
  void *List = coretest::BuildHobList(Board);
  if (!C.Hobs.empty() && C.Hobs.back().first == 0x1C) {
    // The last HOB before the end: cut to 0x1C and end the list there.
    uint8_t *Hob = (uint8_t *)List;
    while (((EFI_HOB_GENERIC_HEADER *)(Hob + GET_HOB_LENGTH(Hob)))->HobType !=
           EFI_HOB_TYPE_END_OF_HOB_LIST)
      Hob += GET_HOB_LENGTH(Hob);
    ((EFI_HOB_GENERIC_HEADER *)Hob)->HobLength = 0x1C;
    *(EFI_HOB_GENERIC_HEADER *)(Hob + 0x1C) = {EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
  }
  RunStartupSteps(List, STARTUP_STEP_DEBUG_MASK);
  EFI_DEBUG_MASK_PROTOCOL *Protocol = nullptr;
  ASSERT_EQ(HandleProtocol(gDxeCoreImageHandle, &gEfiDebugMaskProtocolGuid, (VOID **)&Protocol),
            EFI_SUCCESS);
  UINTN Mask = 0;
  ASSERT_EQ(Protocol->GetDebugMask(Protocol, &Mask), EFI_SUCCESS);
  EXPECT_EQ(Mask, C.Mask);
}

INSTANTIATE_TEST_SUITE_P(Hobs, DebugMaskTest, ::testing::ValuesIn(kMaskCases),
                         [](const ::testing::TestParamInfo<MaskCase> &Info) {
                           return std::string(Info.param.Name);
                         });

// ---- Stack top ----------------------------------------------------------------------

// A range of test RAM the earlier phase names in allocation HOBs; its last
// quadword starts as a pattern.
constexpr uint64_t kStackBase = coretest::kTestRamBase + 0x80000;
constexpr uint64_t kStackLength = 0x4000;
constexpr uint64_t kPattern = 0x5A5A5A5A5A5A5A5AULL;

struct StackCase {
  const char *Name;
  const EFI_GUID *Name1; // the allocation's name
  uint64_t Length;
  bool Written;
};
const StackCase kStackCases[] = {
    {"StackHob", &gEfiHobMemoryAllocStackGuid, kStackLength, true},
    {"NoStackHob", &gEfiHobMemoryAllocModuleGuid, kStackLength, false},
    {"StackShorterThanAQuadword", &gEfiHobMemoryAllocStackGuid, 4, false},
};

class StackTopTest : public ::testing::TestWithParam<StackCase> {};

TEST_P(StackTopTest, TheSystemTableAddressEndsTheStack) {
  const StackCase &C = GetParam();
  coretest::TestBoard Board;
  Board.ExtraHobs = [&C](emu::HobBuilder &B) {
    B.AddAllocation(C.Name1, kStackBase, C.Length, EfiBootServicesData);
  };
  coretest::PowerOn(Board);
  uint64_t *Top = (uint64_t *)(kStackBase + C.Length - 8);
  uint64_t *FullTop = (uint64_t *)(kStackBase + kStackLength - 8);
  *FullTop = kPattern;
  if (C.Length >= 8)
    *Top = kPattern;
  RunStartupSteps(coretest::BuildHobList(Board), STARTUP_STEP_STACK_TOP);
  if (C.Written)
    EXPECT_EQ(*Top, (uint64_t)(UINTN)gDxeCoreST);
  else
    EXPECT_EQ(*FullTop, kPattern);
}

INSTANTIATE_TEST_SUITE_P(Hobs, StackTopTest, ::testing::ValuesIn(kStackCases),
                         [](const ::testing::TestParamInfo<StackCase> &Info) {
                           return std::string(Info.param.Name);
                         });

// ---- Configuration tables, entry code, debug-image-info table --------------------------

TEST_F(StartupStepsTest, TheCoreInstallsItsConfigurationTablesInOrder) {
  StartCore(STARTUP_STEP_VECTOR_HANDOFF);
  struct Expected {
    const EFI_GUID *Guid;
    const void *Table; // NULL: any
  } const Tables[] = {
      {&gTscFrequencyTableGuid, nullptr},
      {&gImageUuidTableGuid, gImageUuidTable.Entries},
      {&gTianoCustomDecompressGuid, nullptr},
      {&gLzmaCustomDecompressGuid, nullptr},
      {&gEfiDxeServicesTableGuid, &gDxeServices},
      {&gEfiHobListGuid, gDxeHobList},
      {&gEfiMemoryTypeInformationGuid, gMemoryTypeInformation},
      {&gEfiDebugImageInfoTableGuid, &gDebugImageInfoTableHeader},
  };
  ASSERT_EQ(gST->NumberOfTableEntries, sizeof Tables / sizeof Tables[0]);
  for (size_t I = 0; I < sizeof Tables / sizeof Tables[0]; ++I) {
    EXPECT_EQ(std::memcmp(&gST->ConfigurationTable[I].VendorGuid, Tables[I].Guid, sizeof(EFI_GUID)),
              0)
        << "entry " << I;
    if (Tables[I].Table != nullptr)
      EXPECT_EQ(gST->ConfigurationTable[I].VendorTable, Tables[I].Table) << "entry " << I;
  }
  // Each section decoder's table holds its own GUID.
  EXPECT_EQ(std::memcmp(gST->ConfigurationTable[2].VendorTable, &gTianoCustomDecompressGuid, 16),
            0);
  EXPECT_EQ(std::memcmp(gST->ConfigurationTable[3].VendorTable, &gLzmaCustomDecompressGuid, 16), 0);
  // The HOB list published is the core's pool copy.
  EXPECT_NE(gDxeHobList, HobList);
  EXPECT_EQ(StatusCodes(), (std::vector<std::pair<uint32_t, uint32_t>>{{kProgress, kDxeEntry}}));
}

uint64_t BootServicesDataPages() {
  return coretest::PagesOfType(coretest::ReadMemoryMap(), EfiBootServicesData);
}

// One page of the 4 MiB and one page allocated is kept: the record a
// debugger finds on a 4 MiB boundary.
TEST_F(StartupStepsTest, TheSystemTablePointerIsKeptAloneOnA4MiBBoundary) {
  StartCore(STARTUP_STEP_ENTRY_CODE);
  uint64_t Before = BootServicesDataPages();
  RunStartupSteps(HobList, STARTUP_STEP_DEBUG_IMAGE_INFO);
  EXPECT_EQ(BootServicesDataPages(), Before + 1);
  ASSERT_NE(gSystemTablePointer, nullptr);
  EXPECT_EQ((UINTN)gSystemTablePointer % (4 << 20), 0u);
  EXPECT_EQ(gSystemTablePointer->Signature, 0x5453595320494249ULL);
  EXPECT_EQ(gSystemTablePointer->EfiSystemTableBase, (EFI_PHYSICAL_ADDRESS)(UINTN)gDxeCoreST);
  EXPECT_EQ(gSystemTablePointer->Crc32, 0u);
  EXPECT_EQ(gDebugImageInfoTableHeader.TableSize, 0u);
  VOID *Table = nullptr;
  ASSERT_EQ(EfiGetSystemConfigurationTable(&gEfiDebugImageInfoTableGuid, &Table), EFI_SUCCESS);
  EXPECT_EQ(Table, &gDebugImageInfoTableHeader);
}

// Both allocations failing: no record, no table, and start-up goes on.
TEST_F(StartupStepsTest, WithoutMemoryForTheRecordStartupGoesOn) {
  StartCore(STARTUP_STEP_ENTRY_CODE);
  MemoryHog Hog;
  Hog.TakeAll(EfiBootServicesData, 1);
  RunStartupSteps(HobList, STARTUP_STEP_DEBUG_IMAGE_INFO);
  Hog.Release();
  EXPECT_EQ(gSystemTablePointer, nullptr);
  VOID *Table = nullptr;
  EXPECT_EQ(EfiGetSystemConfigurationTable(&gEfiDebugImageInfoTableGuid, &Table), EFI_NOT_FOUND);
  RunStartupSteps(HobList, STARTUP_STEP_ARCH_WATCH);
  EXPECT_NE(EventFromHandle(gTimerCheckEvent), nullptr);
}

// ---- Vector hand-off table -------------------------------------------------------------

struct VectorEntry {
  UINT32 VectorNumber;
  UINT32 Attribute;
  EFI_GUID Owner;
};
static_assert(sizeof(VectorEntry) == 24);

constexpr UINT32 kLast = 0x80000000;

// An entry's owner, told apart by its first field.
constexpr EFI_GUID OwnerGuid(UINT32 N) {
  return {N, 0, 0, {}};
}

struct VectorCase {
  const char *Name;
  bool Hob;
  std::vector<VectorEntry> Entries;
  size_t Published; // entries in the table; 0: no table
};
const VectorCase kVectorCases[] = {
    {"NoHob", false, {}, 0},
    {"FirstEntryIsTheLast", true, {{14, kLast, OwnerGuid(1)}, {15, 0, OwnerGuid(2)}}, 1},
    {"UpToAndIncludingTheMark",
     true,
     {{2, 0, OwnerGuid(1)}, {3, kLast, OwnerGuid(2)}, {4, 0, OwnerGuid(3)}},
     2},
    // Without its mark a reader of the table would run past its end.
    {"NoMark", true, {{2, 0, OwnerGuid(1)}, {3, 0, OwnerGuid(2)}}, 0},
};

class VectorHandoffTest : public ::testing::TestWithParam<VectorCase> {};

TEST_P(VectorHandoffTest, EntriesAreCopiedThroughTheLastMark) {
  const VectorCase &C = GetParam();
  coretest::TestBoard Board;
  Board.ExtraHobs = [&C](emu::HobBuilder &B) {
    if (C.Hob)
      B.AddGuid(gEfiVectorHandoffInfoPpiGuid, C.Entries.data(),
                (uint16_t)(C.Entries.size() * sizeof(VectorEntry)));
  };
  coretest::PowerOn(Board);
  RunStartupSteps(coretest::BuildHobList(Board), STARTUP_STEP_VECTOR_HANDOFF);
  VOID *Table = nullptr;
  EFI_STATUS Status = EfiGetSystemConfigurationTable(&gEfiVectorHandoffTableGuid, &Table);
  if (C.Published == 0) {
    EXPECT_EQ(Status, EFI_NOT_FOUND);
    return;
  }
  ASSERT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(PoolTypeOf(Table), (uint32_t)EfiBootServicesData);
  EXPECT_EQ(PoolBlockSizeOf(Table), C.Published * sizeof(VectorEntry) + POOL_OVERHEAD);
  EXPECT_EQ(std::memcmp(Table, C.Entries.data(), C.Published * sizeof(VectorEntry)), 0);
}

INSTANTIATE_TEST_SUITE_P(Hobs, VectorHandoffTest, ::testing::ValuesIn(kVectorCases),
                         [](const ::testing::TestParamInfo<VectorCase> &Info) {
                           return std::string(Info.param.Name);
                         });

// ---- Missing protocols and the boot-device selection -----------------------------------

// Without any producer: the error code once, the hand-off code, nothing to
// call, and the idle loop ends the run as a halt.
TEST_F(StartupStepsTest, WithoutABdsProtocolTheCoreReportsAndIdles) {
  StartCore(STARTUP_STEP_ENTRY_CODE);
  RunStartupSteps(HobList, STARTUP_STEP_BDS);
  EXPECT_EQ(StatusCodes(), (std::vector<std::pair<uint32_t, uint32_t>>{
                               {kProgress, kDxeEntry},
                               {kErrorMajor, kNoArchProtocol},
                               {kProgress, kHandOff},
                           }));
  emu::RunResult R = coretest::RunFirmware([&] { RunStartupSteps(HobList, STARTUP_STEP_IDLE); });
  EXPECT_EQ(R.Kind, emu::Outcome::Halt) << R.Message;
}

int gBdsEntries = 0;
void EFIAPI ReturningBdsEntry(EFI_BDS_ARCH_PROTOCOL *) {
  ++gBdsEntries;
}

// A BDS Entry that returns leaves the core in its idle loop.
TEST_F(StartupStepsTest, ABdsEntryThatReturnsLeavesTheCoreIdle) {
  StartCore(STARTUP_STEP_ARCH_WATCH);
  EFI_BDS_ARCH_PROTOCOL Bds = {ReturningBdsEntry};
  InstallArchProtocol(gEfiBdsArchProtocolGuid, &Bds);
  emu::RunResult R = coretest::RunFirmware([&] { RunStartupSteps(HobList, STARTUP_STEP_IDLE); });
  EXPECT_EQ(R.Kind, emu::Outcome::Halt) << R.Message;
  EXPECT_EQ(gBdsEntries, 1);
}

// With every producer the board has: nothing is missing, and the stand-in
// BDS ends the boot.
TEST_F(StartupStepsTest, WithTheStandInsBdsEndsTheBoot) {
  StartCore(STARTUP_STEP_ARCH_WATCH);
  ASSERT_EQ(emu::standins::InstallAllStandIns(gImageHandle, gST), EFI_SUCCESS);
  emu::RunResult R = coretest::RunFirmware([&] { RunStartupSteps(HobList, STARTUP_STEP_IDLE); });
  EXPECT_EQ(R.Kind, emu::Outcome::BdsReport) << R.Message;
  EXPECT_TRUE(emu::standins::StandIns().Bds.Entered);
  EXPECT_EQ(StatusCodes(), (std::vector<std::pair<uint32_t, uint32_t>>{{kProgress, kDxeEntry},
                                                                       {kProgress, kHandOff}}));
}

// The default board from its entry, as dxe-emu boots it: the codes of a
// boot without producers, and the system table's address on top of the
// stack the earlier phase handed over.
TEST(StartupStepsBoot, TheDefaultBoardReportsAndEndsAsAHalt) {
  emu::Board B;
  emu::Machine &M = emu::Machine::Create(B.TscHz);
  emu::InstallBoardDevices(M, B);
  emu::HandOff H;
  emu::RunResult R = emu::BootBoard(M, B, DxeMain, &H);
  EXPECT_EQ(R.Kind, emu::Outcome::Halt) << R.Message;
  EXPECT_EQ(StatusCodes(), (std::vector<std::pair<uint32_t, uint32_t>>{
                               {kProgress, kDxeEntry},
                               {kErrorMajor, kNoArchProtocol},
                               {kProgress, kHandOff},
                           }));
  EXPECT_EQ(*(const uint64_t *)(H.StackTop - 8), (uint64_t)(UINTN)gDxeCoreST);
  EXPECT_NE(gDxeCoreImage.Info.ImageBase, nullptr);
  // The core is the one image a debugger finds.
  ASSERT_EQ(gDebugImageInfoTableHeader.TableSize, 1u);
  EXPECT_EQ(gDebugImageInfoTableHeader.EfiDebugImageInfoTable[0].NormalImage->ImageHandle,
            gDxeCoreImageHandle);
}

} // namespace
