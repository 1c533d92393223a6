// ChipsetDxe's entry: the eMMC tuning protocol by mode, the NVS area and
// its records from the earlier phase, the Serial-IO handles and their
// paths, short HOBs, what a failed EndOfDxe event or NVS allocation leaves
// behind, and the policy config-block lookup.
#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/tests/CoreTestFixture.h"
#include "drivers/chipset/tests/ChipsetTestSupport.h"
#include "emu/standins/ChipsetStandIns.h"
#include "lib/debugsvc/DebugPrint.h"
#include "lib/support/DevicePath.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace {

using chipsettest::ChipsetTest;

std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &Guid) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  std::vector<EFI_HANDLE> Out;
  if (gBS->LocateHandleBuffer(ByProtocol, &Guid, nullptr, &Count, &Handles) != EFI_SUCCESS)
    return Out;
  Out.assign(Handles, Handles + Count);
  gBS->FreePool(Handles);
  return Out;
}

bool HasProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  return gBS->HandleProtocol(Handle, &Guid, &Interface) == EFI_SUCCESS;
}

// ---- eMMC ------------------------------------------------------------------------------

class EmmcModeTest : public ChipsetTest, public ::testing::WithParamInterface<uint32_t> {};

// Only HS400 (mode 5) gets the tuning protocol, on a handle of its own.
TEST_P(EmmcModeTest, OnlyHs400InstallsTheTuningProtocol) {
  uint32_t Mode = GetParam();
  // The mode is bits 0-2; the bits above must not make another mode one.
  emu::PutChipsetConfig(*Chipset.Hobs.Config, CHIPSET_CONFIG_EMMC, 4, 0x3F8 | Mode);
  StartBoard();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  std::vector<EFI_HANDLE> Handles = HandlesWith(gEmmcTuningProtocolGuid);
  ASSERT_EQ(Handles.size(), Mode == 5 ? 1u : 0u);
  if (Mode == 5) {
    EXPECT_NE(Handles[0], DriverImage);
    EMMC_TUNING_PROTOCOL *Tuning = nullptr;
    ASSERT_EQ(gBS->HandleProtocol(Handles[0], &gEmmcTuningProtocolGuid, (VOID **)&Tuning),
              EFI_SUCCESS);
    EXPECT_NE(Tuning->RunEmmcHs400Tuning, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, EmmcModeTest, ::testing::Range(0u, 8u));

// ---- The NVS area at entry ----------------------------------------------------------------

std::vector<uint8_t> RecordsHob() {
  std::vector<uint8_t> Data(sizeof(NVS_RECORDS_HOB_DATA));
  for (size_t I = 0; I < Data.size(); ++I)
    Data[I] = (uint8_t)(0x11 + 3 * I);
  return Data;
}

uint64_t Field(const std::vector<uint8_t> &Data, size_t Offset, size_t Width) {
  uint64_t V = 0;
  std::memcpy(&V, Data.data() + Offset, Width);
  return V;
}

uint64_t NvsField(const CHIPSET_NVS_AREA *Nvs, size_t Offset, size_t Width) {
  uint64_t V = 0;
  std::memcpy(&V, (const uint8_t *)Nvs + Offset, Width);
  return V;
}

// Where each record field goes: (NVS offset, width, HOB offset, width) for
// record k, from the layout the chipset's ACPI code reads.
struct RecordField {
  size_t Nvs, NvsWidth, Hob, HobWidth;
};
std::vector<RecordField> RecordFields(size_t K) {
  size_t A = 20 * K, B = 0x3C + 28 * K;
  return {
      {0x1CB + K, 1, A + 1, 1},        {0x1CE + K, 1, B + 0, 1},
      {0x1D1 + K, 1, B + 1, 1},        {0x1D4 + 2 * K, 2, B + 2, 2},
      {0x1DA + K, 1, B + 4, 1},        {0x1DD + 4 * K, 4, B + 8, 4},
      {0x1E9 + 2 * K, 2, B + 0xC, 2},  {0x1EF + 4 * K, 4, B + 0x10, 4},
      {0x1FB + 2 * K, 2, B + 0x14, 2}, {0x201 + 2 * K, 2, B + 0x16, 2},
      {0x207 + 2 * K, 2, B + 0x18, 2}, {0x20D + 2 * K, 2, B + 0x1A, 2},
      {0x213 + 4 * K, 4, A + 4, 4},    {0x21F + 4 * K, 4, A + 8, 4},
      {0x22B + 4 * K, 4, A + 0xC, 4},  {0x237 + 4 * K, 4, A + 0x10, 4},
      {0x243 + 4 * K, 4, A + 0, 1},
  };
}

TEST_F(ChipsetTest, TheEntryPublishesAZeroedNvsAreaWithTheEarlierPhasesRecords) {
  Chipset.Hobs.NvsRecords = RecordsHob();
  StartBoard();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  CHIPSET_NVS_AREA_PROTOCOL *Protocol = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(DriverImage, &gChipsetNvsAreaProtocolGuid, (VOID **)&Protocol),
            EFI_SUCCESS);
  CHIPSET_NVS_AREA *Nvs = Protocol->Area;
  ASSERT_NE(Nvs, nullptr);
  // ACPI NVS memory, which the operating system keeps.
  bool InNvsMemory = false;
  for (const EFI_MEMORY_DESCRIPTOR &D : coretest::ReadMemoryMap().Descriptors)
    InNvsMemory |= D.Type == EfiACPIMemoryNVS && (uint64_t)Nvs >= D.PhysicalStart &&
                   (uint64_t)Nvs + sizeof *Nvs <= D.PhysicalStart + D.NumberOfPages * 4096;
  EXPECT_TRUE(InNvsMemory);

  std::vector<uint8_t> Expected(sizeof(CHIPSET_NVS_AREA), 0);
  const std::vector<uint8_t> Hob = RecordsHob();
  for (size_t K = 0; K < 3; ++K)
    for (const RecordField &F : RecordFields(K))
      std::memcpy(&Expected[F.Nvs], &Hob[F.Hob], F.HobWidth);
  std::vector<uint8_t> Actual((const uint8_t *)Nvs, (const uint8_t *)Nvs + sizeof *Nvs);
  EXPECT_EQ(Actual, Expected);
  EXPECT_EQ(NvsField(Nvs, 0x243, 4), Field(Hob, 0, 1)); // the byte, zero-extended
}

// ---- Short HOBs ---------------------------------------------------------------------------

struct ShortHobCase {
  const char *Name;
  size_t ConfigSize;  // the configuration's data
  size_t RecordsSize; // the NVS records' data (0: no HOB)
  bool Emmc;          // the eMMC bits (0x55C) are among the bytes there
  size_t SerialIo;    // Serial-IO handles: the modes (0x128) are there
  bool RecordsUsed;
};

void PrintTo(const ShortHobCase &C, std::ostream *Os) {
  *Os << C.Name;
}

class ShortHobTest : public ChipsetTest, public ::testing::WithParamInterface<ShortHobCase> {};

// A configuration short of 0x6FC bytes keeps what it holds: the driver
// reads the bytes that are there and zeros in place of the missing tail
// (here: the Serial-IO handles and the eMMC protocol stay while their
// fields are there). NVS records short of 0x90 bytes are not copied at all.
TEST_P(ShortHobTest, AShortConfigurationKeepsTheFieldsItHolds) {
  const ShortHobCase &C = GetParam();
  emu::PutChipsetConfig(*Chipset.Hobs.Config, CHIPSET_CONFIG_EMMC, 4, 5);
  std::vector<uint8_t> Expected = *Chipset.Hobs.Config;
  Chipset.Hobs.Config->resize(C.ConfigSize);
  std::fill(Expected.begin() + C.ConfigSize, Expected.end(), 0);
  if (C.RecordsSize != 0) {
    Chipset.Hobs.NvsRecords = RecordsHob();
    Chipset.Hobs.NvsRecords->resize(C.RecordsSize);
  }
  StartBoard();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  ASSERT_NE(gChipset.Config, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(gChipset.Config, gChipset.Config + CHIPSET_CONFIG_SIZE), Expected);
  EXPECT_EQ(HandlesWith(gEmmcTuningProtocolGuid).size(), C.Emmc ? 1u : 0u);
  // The default board has two controllers in ACPI mode.
  EXPECT_EQ(HandlesWith(gEfiDevicePathProtocolGuid).size() -
                emu::Machine::Current().Pci().Present().size(),
            C.SerialIo);
  ASSERT_NE(Nvs(), nullptr);
  EXPECT_EQ(NvsField(Nvs(), 0x1CB, 1), C.RecordsUsed ? RecordsHob()[1] : 0u);
  EXPECT_EQ(NvsField(Nvs(), 0x20D + 4, 2),
            C.RecordsUsed ? Field(RecordsHob(), 0x3C + 56 + 0x1A, 2) : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ShortHobTest,
    ::testing::Values(
        ShortHobCase{"Whole", CHIPSET_CONFIG_SIZE, 0x90, true, 2, true},
        // HOB data comes in steps of eight bytes: 0x6F8 is the
        // longest that is still short.
        ShortHobCase{"ConfigurationShort", 0x6F8, 0x90, true, 2, true},
        ShortHobCase{"ConfigurationEndsBeforeTheEmmcBits", 0x138, 0x90, false, 2, true},
        ShortHobCase{"ConfigurationEndsBeforeTheSerialIoModes", 0x120, 0x90, false, 0, true},
        ShortHobCase{"RecordsShort", CHIPSET_CONFIG_SIZE, 0x88, true, 2, false},
        ShortHobCase{"RecordsLonger", CHIPSET_CONFIG_SIZE, 0x98, true, 2, true}),
    [](const ::testing::TestParamInfo<ShortHobCase> &I) { return std::string(I.param.Name); });

TEST_F(ChipsetTest, WithoutAConfigurationHobTheDriverRunsOnZeros) {
  Chipset.Hobs.Config.reset();
  StartBoard();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(gChipset.Config, gZeroChipsetConfig);
  EXPECT_NE(Nvs(), nullptr);
}

// ---- Serial-IO handles ------------------------------------------------------------------------

// The device path of a controller in ACPI mode: PciRoot(0), then an ACPI
// extended node with the HID string, then the end node; 42 bytes.
std::vector<uint8_t> SerialIoPath(const char *Hid) {
  std::vector<uint8_t> P = {2, 1, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, // PciRoot(0x0)
                            2, 2, 26, 0, 0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0};
  char Slot[8] = {};
  std::strncpy(Slot, Hid, sizeof Slot);
  P.insert(P.end(), Slot, Slot + 8);
  P.insert(P.end(), {0, 0, 0x7F, 0xFF, 4, 0});
  return P;
}

TEST_F(ChipsetTest, EachControllerInAcpiModeGetsAHandleWithItsPath) {
  // I2C0 and UART0 in ACPI mode, I2C3 on PCI, the rest disabled.
  for (uint32_t I = 0; I < 12; ++I)
    emu::PutChipsetConfig(*Chipset.Hobs.Config, CHIPSET_CONFIG_SERIAL_IO_MODES + I, 1, 0);
  emu::PutChipsetConfig(*Chipset.Hobs.Config, CHIPSET_CONFIG_SERIAL_IO_MODES + 0, 1, 2);
  emu::PutChipsetConfig(*Chipset.Hobs.Config, CHIPSET_CONFIG_SERIAL_IO_MODES + 9, 1, 2);
  emu::PutChipsetConfig(*Chipset.Hobs.Config, CHIPSET_CONFIG_SERIAL_IO_MODES + 3, 1, 1);
  StartBoard();
  std::vector<EFI_HANDLE> Before = HandlesWith(gEfiDevicePathProtocolGuid);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  std::vector<EFI_HANDLE> After = HandlesWith(gEfiDevicePathProtocolGuid);

  std::vector<std::vector<uint8_t>> Paths;
  for (EFI_HANDLE H : After) {
    if (std::find(Before.begin(), Before.end(), H) != Before.end())
      continue;
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    ASSERT_EQ(gBS->HandleProtocol(H, &gEfiDevicePathProtocolGuid, (VOID **)&Path), EFI_SUCCESS);
    UINTN Size = GetDevicePathSize(Path);
    ASSERT_EQ(Size, 42u);
    Paths.emplace_back((const uint8_t *)Path, (const uint8_t *)Path + Size);
    EXPECT_FALSE(HasProtocol(H, gEfiPciIoProtocolGuid));
  }
  ASSERT_EQ(Paths.size(), 2u);
  // In index order: I2C0, then UART0; each path its own copy.
  EXPECT_EQ(Paths[0], SerialIoPath("INT34B2"));
  EXPECT_EQ(Paths[1], SerialIoPath("INT34B8"));
}

// ---- A failed EndOfDxe event
// ---------------------------------------------------------------------

EFI_CREATE_EVENT_EX gRealCreateEventEx = nullptr;

EFI_STATUS EFIAPI CreateEventExRefusingEndOfDxe(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify,
                                                const VOID *Context, const EFI_GUID *Group,
                                                EFI_EVENT *Event) {
  if (Group != nullptr && std::memcmp(Group, &gEfiEndOfDxeEventGroupGuid, sizeof *Group) == 0)
    return EFI_OUT_OF_RESOURCES;
  return gRealCreateEventEx(Type, Tpl, Notify, Context, Group, Event);
}

// The core frees a driver whose entry fails: every protocol, table and
// allocation the entry made is gone again, and the entry reports the
// event's error at once.
TEST_F(ChipsetTest, AFailedEndOfDxeEventLeavesNothingBehind) {
  emu::PutChipsetConfig(*Chipset.Hobs.Config, CHIPSET_CONFIG_EMMC, 4, 5);
  Chipset.Hobs.NvsRecords = RecordsHob();
  StartBoard();
  size_t HandlesBefore = HandlesWith(gEfiDevicePathProtocolGuid).size();
  uint64_t NvsPagesBefore = coretest::PagesOfType(coretest::ReadMemoryMap(), EfiACPIMemoryNVS);
  gRealCreateEventEx = gBS->CreateEventEx;
  gBS->CreateEventEx = CreateEventExRefusingEndOfDxe;
  EFI_STATUS Status = StartDriver();
  gBS->CreateEventEx = gRealCreateEventEx;

  EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(HasProtocol(DriverImage, gChipsetNvsAreaProtocolGuid));
  EXPECT_FALSE(HasProtocol(DriverImage, gEfiDebugMaskProtocolGuid));
  EXPECT_TRUE(HandlesWith(gEmmcTuningProtocolGuid).empty());
  EXPECT_EQ(HandlesWith(gEfiDevicePathProtocolGuid).size(), HandlesBefore); // no Serial-IO handle
  void *Table = nullptr;
  EXPECT_EQ(EfiGetSystemConfigurationTable(&gS3BootScriptTableGuid, &Table), EFI_NOT_FOUND);
  EXPECT_EQ(coretest::PagesOfType(coretest::ReadMemoryMap(), EfiACPIMemoryNVS), NvsPagesBefore);
  EXPECT_EQ(gChipset.NvsProtocol.Area, nullptr);
  // Nothing else was registered: enumeration-complete runs nothing.
  CompletePciEnumeration();
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(Pch().Pwrm(PWRM_1E20), 0u);
}

// ---- A failed NVS allocation ------------------------------------------------------------------

EFI_ALLOCATE_POOL gRealAllocatePool = nullptr;

EFI_STATUS EFIAPI AllocatePoolRefusingNvs(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  if (Type == EfiACPIMemoryNVS)
    return EFI_OUT_OF_RESOURCES;
  return gRealAllocatePool(Type, Size, Buffer);
}

TEST_F(ChipsetTest, WithoutNvsMemoryNoAreaIsPublishedOrWritten) {
  Chipset.Hobs.NvsRecords = RecordsHob();
  StartBoard();
  gRealAllocatePool = gBS->AllocatePool;
  gBS->AllocatePool = AllocatePoolRefusingNvs;
  EXPECT_EQ(StartDriver(), EFI_SUCCESS);
  Signal(gEfiEndOfDxeEventGroupGuid);
  gBS->AllocatePool = gRealAllocatePool;
  EXPECT_TRUE(HandlesWith(gChipsetNvsAreaProtocolGuid).empty());
  EXPECT_EQ(gChipset.NvsProtocol.Area, nullptr);
  // The driver goes on: its debug mask stays, the lock-down still runs.
  EXPECT_TRUE(HasProtocol(DriverImage, gEfiDebugMaskProtocolGuid));
  CompletePciEnumeration();
  EXPECT_FALSE(Records().empty());
}

// ---- Policy config blocks ----------------------------------------------------------------------

constexpr EFI_GUID kBlockA = {0xA, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
constexpr EFI_GUID kBlockB = {0xB, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
constexpr EFI_GUID kBlockC = {0xC, 0, 0, {0, 0, 0, 0, 0, 0, 0, 3}};

struct LookupCase {
  const char *Name;
  std::vector<emu::standins::ConfigBlock> Blocks;
  EFI_GUID Wanted;
  int Found; // the index of the block returned, -1: EFI_NOT_FOUND
  void (*Damage)(std::vector<uint8_t> &Table) = nullptr;
};

void PrintTo(const LookupCase &C, std::ostream *Os) {
  *Os << C.Name;
}

class PolicyLookupTest : public ::testing::TestWithParam<LookupCase> {};

void SetU16(std::vector<uint8_t> &T, size_t Offset, uint16_t V) {
  std::memcpy(&T[Offset], &V, 2);
}

TEST_P(PolicyLookupTest, FindsOnlyWholeBlocksWithinTheTable) {
  const LookupCase &C = GetParam();
  std::vector<uint8_t> Table = emu::standins::BuildConfigBlockTable(C.Blocks);
  if (C.Damage != nullptr)
    C.Damage(Table);
  // Room behind the table, so that a reader going past it is seen by the
  // sanitizers only when the table itself was overread.
  std::vector<uint8_t> Buffer = Table;
  VOID *Block = (VOID *)0x1234;
  EFI_STATUS Status = FindPolicyConfigBlock(Buffer.data(), &C.Wanted, &Block);
  if (C.Found < 0) {
    EXPECT_EQ(Status, EFI_NOT_FOUND);
    EXPECT_EQ(Block, (VOID *)0x1234);
    return;
  }
  ASSERT_EQ(Status, EFI_SUCCESS);
  size_t Offset = sizeof(CONFIG_BLOCK_TABLE_HEADER);
  for (int I = 0; I < C.Found; ++I)
    Offset += C.Blocks[I].Size;
  EXPECT_EQ(Block, Buffer.data() + Offset);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyLookupTest,
    ::testing::Values(LookupCase{"First", {{kBlockA, 0x20, {}}, {kBlockB, 0x18, {}}}, kBlockA, 0},
                      LookupCase{"Third",
                                 {{kBlockA, 0x20, {}}, {kBlockB, 0x18, {}}, {kBlockC, 0x30, {}}},
                                 kBlockC,
                                 2},
                      LookupCase{"Absent", {{kBlockA, 0x20, {}}, {kBlockB, 0x18, {}}}, kBlockC, -1},
                      LookupCase{"CountZero",
                                 {{kBlockA, 0x20, {}}},
                                 kBlockA,
                                 -1,
                                 [](std::vector<uint8_t> &T) { SetU16(T, 0x1E, 0); }},
                      // The total size ends inside the second block's header: the walk
                      // stops there.
                      LookupCase{"StoppedBySize",
                                 {{kBlockA, 0x20, {}}, {kBlockB, 0x18, {}}},
                                 kBlockB,
                                 -1,
                                 [](std::vector<uint8_t> &T) { SetU16(T, 2, 0x24 + 0x20 + 0x10); }},
                      // The block's header fits but its size runs past the table.
                      LookupCase{"StraddlingTheEnd",
                                 {{kBlockA, 0x20, {}}, {kBlockB, 0x18, {}}},
                                 kBlockB,
                                 -1,
                                 [](std::vector<uint8_t> &T) { SetU16(T, 0x24 + 0x20 + 2, 0x40); }},
                      // A block shorter than its header ends the walk instead of looping.
                      LookupCase{"AZeroSizedBlock",
                                 {{kBlockA, 0x20, {}}, {kBlockB, 0x18, {}}},
                                 kBlockB,
                                 -1,
                                 [](std::vector<uint8_t> &T) { SetU16(T, 0x24 + 2, 0); }},
                      // More blocks counted than the table holds.
                      LookupCase{"CountPastTheTable",
                                 {{kBlockA, 0x20, {}}},
                                 kBlockB,
                                 -1,
                                 [](std::vector<uint8_t> &T) { SetU16(T, 0x1E, 500); }}),
    [](const ::testing::TestParamInfo<LookupCase> &I) { return std::string(I.param.Name); });

TEST(PolicyBlockField, AFieldIsReadOnlyWhenTheBlockCoversIt) {
  std::vector<uint8_t> Table = emu::standins::BuildConfigBlockTable(
      {{kBlockA, 0x1D, {0, 0, 0, 0, 0x5A}}, {kBlockB, 0x1C, {0, 0, 0, 0, 0x77}}});
  VOID *A = nullptr, *B = nullptr;
  ASSERT_EQ(FindPolicyConfigBlock(Table.data(), &kBlockA, &A), EFI_SUCCESS);
  ASSERT_EQ(FindPolicyConfigBlock(Table.data(), &kBlockB, &B), EFI_SUCCESS);
  uint8_t Byte = 0xEE;
  EXPECT_TRUE(ReadPolicyBlockField(A, 0x1C, 1, &Byte));
  EXPECT_EQ(Byte, 0x5A);
  Byte = 0xEE;
  EXPECT_FALSE(ReadPolicyBlockField(B, 0x1C, 1, &Byte)); // 0x1C bytes: field +0x1C is not its
  EXPECT_EQ(Byte, 0xEE);
  uint32_t Dword = 0;
  EXPECT_FALSE(ReadPolicyBlockField(A, 0x1C, 4, &Dword));
  EXPECT_FALSE(ReadPolicyBlockField(nullptr, 0, 1, &Byte));
}

} // namespace
