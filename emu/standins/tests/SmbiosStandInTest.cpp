// The SMBIOS and turbo-ratio stand-ins through the real core: handles from
// the board's first one, what Add refuses, GetNext and Remove, the table
// and entry point published for each version, and the dump's layout.
#include <cstring>
#include <vector>

#include "core/tests/CoreTestFixture.h"
#include "emu/prephase/BoardHobs.h"
#include "emu/standins/CpuTurboRatioStandIn.h"
#include "emu/standins/PlatformPolicyStandIns.h"
#include "emu/standins/SmbiosStandIn.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace emu::standins {
namespace {

using Bytes = std::vector<uint8_t>;

class SmbiosStandInTest : public coretest::CoreTest {
protected:
  void Install(uint8_t Major, uint8_t Minor, uint16_t FirstHandle) {
    StartCore(STARTUP_STEP_ARCH_WATCH);
    emu::Board B;
    B.SmbiosMajor = Major;
    B.SmbiosMinor = Minor;
    B.SmbiosFirstHandle = FirstHandle;
    ConfigurePlatformPolicyStandIns(B);
    ASSERT_EQ(InstallPlatformPolicyStandIns(gImageHandle, gST), EFI_SUCCESS);
    ASSERT_EQ(gBS->LocateProtocol(&gEfiSmbiosProtocolGuid, nullptr, (VOID **)&Smbios), EFI_SUCCESS);
  }
  EFI_STATUS Add(Bytes Record, uint16_t *Handle, uint16_t Wanted = SMBIOS_HANDLE_PI_RESERVED) {
    *Handle = Wanted;
    return Smbios->Add(Smbios, nullptr, Handle, (EFI_SMBIOS_TABLE_HEADER *)Record.data());
  }
  EFI_SMBIOS_PROTOCOL *Smbios = nullptr;
};

Bytes Record(uint8_t Type, const char *Text = "text") {
  return SmbiosRecord(Type, 6).String(4, Text).Bytes();
}

TEST_F(SmbiosStandInTest, HandlesAreGivenFromTheBoardsFirstOneAndKeptInTheCopies) {
  // The first handle 0xFFFC lets three Adds step past the top of the range: 0xFFFC, then 0xFFFD,
  // then a wrap to 0x0000.
  Install(3, 0, 0xFFFC);
  uint16_t Handle;
  ASSERT_EQ(Add(Record(1), &Handle), EFI_SUCCESS);
  EXPECT_EQ(Handle, 0xFFFC);
  ASSERT_EQ(Add(Record(2), &Handle), EFI_SUCCESS);
  EXPECT_EQ(Handle, 0xFFFD);
  // 0xFFFE and 0xFFFF are no handles; the count wraps to 0.
  ASSERT_EQ(Add(Record(3), &Handle), EFI_SUCCESS);
  EXPECT_EQ(Handle, 0x0000);
  // A handle asked for by value is given as asked. Asking for a taken handle gives
  // EFI_ALREADY_STARTED, and so does asking for SMBIOS_HANDLE_RESERVED_OS.
  ASSERT_EQ(Add(Record(4), &Handle, 0x0040), EFI_SUCCESS);
  EXPECT_EQ(Handle, 0x0040);
  EXPECT_EQ(Add(Record(5), &Handle, 0x0040), EFI_ALREADY_STARTED);
  EXPECT_EQ(Add(Record(5), &Handle, SMBIOS_HANDLE_RESERVED_OS), EFI_ALREADY_STARTED);
  // The copy carries its handle; the caller's record is left as it was.
  Bytes Mine = Record(6);
  Handle = SMBIOS_HANDLE_PI_RESERVED;
  // The call goes straight to the protocol, so Mine itself is the buffer passed in. Comparing it
  // with a fresh Record(6) shows that nothing was written back into it.
  ASSERT_EQ(Smbios->Add(Smbios, nullptr, &Handle, (EFI_SMBIOS_TABLE_HEADER *)Mine.data()),
            EFI_SUCCESS);
  EXPECT_EQ(Mine, Record(6));
  uint16_t Stored;
  // Bytes 2-3 of a stored record are its header's 16-bit Handle, after the type and length bytes.
  // They are read with memcpy because the vector gives no alignment for a uint16_t.
  memcpy(&Stored, &SmbiosStore().Records.back().Bytes[2], 2);
  EXPECT_EQ(Stored, Handle);
}

TEST_F(SmbiosStandInTest, AddChecksTheFormattedLengthAndTheStringSet) {
  Install(2, 6, 0);
  struct Case {
    const char *Name;
    Bytes Record;
    EFI_STATUS Status;
  };
  // Each case runs on the same store, one after another. A formatted length of 3 is shorter than
  // the 4-byte header. In the case with a zero first, that zero opens the string set with an empty
  // string, which is refused. In the case with 'b', the string set ends at the first double NUL,
  // so 'b' lies outside the record. Under 2.6, 63 characters pass and 64 are refused.
  const Case Cases[] = {
      {"no strings", {0x20, 4, 0, 0, 0, 0}, EFI_SUCCESS},
      {"one string", Record(1), EFI_SUCCESS},
      {"header too short", {0x20, 3, 0, 0, 0, 0}, EFI_INVALID_PARAMETER},
      {"empty string first", {0x20, 4, 0, 0, 0, 'a', 0, 0}, EFI_INVALID_PARAMETER},
      {"ends at the first double NUL", {0x20, 4, 0, 0, 'a', 0, 0, 'b', 0, 0}, EFI_SUCCESS},
      {"63 characters", Record(1, std::string(63, 'x').c_str()), EFI_SUCCESS},
      {"64 characters under 2.6", Record(1, std::string(64, 'x').c_str()), EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    uint16_t Handle;
    EXPECT_EQ(Add(C.Record, &Handle), C.Status);
    // Adds.back() is the store's log entry for this call, so refusals are logged with their status
    // as well as successes.
    EXPECT_EQ(SmbiosStore().Adds.back().Status, C.Status);
  }
  uint16_t Handle = SMBIOS_HANDLE_PI_RESERVED;
  EXPECT_EQ(Smbios->Add(Smbios, nullptr, &Handle, nullptr), EFI_INVALID_PARAMETER);
  // A refusal the test asks for: the next Add is refused as told.
  SmbiosStore().RefusedAdds = {(uint32_t)SmbiosStore().Adds.size() + 1};
  EXPECT_EQ(Add(Record(1), &Handle), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Add(Record(1), &Handle), EFI_SUCCESS);
}

TEST_F(SmbiosStandInTest, GetNextWalksTheRecordsByTypeAndRemoveTakesOne) {
  // Handles are given from 0x10, so H1, H2 and H3 are 0x10, 0x11 and 0x12.
  Install(3, 0, 0x10);
  uint16_t H1, H2, H3;
  ASSERT_EQ(Add(Record(7, "a"), &H1), EFI_SUCCESS);
  ASSERT_EQ(Add(Record(4, "b"), &H2), EFI_SUCCESS);
  ASSERT_EQ(Add(Record(7, "c"), &H3), EFI_SUCCESS);
  // Walk starts from SMBIOS_HANDLE_PI_RESERVED and feeds each handle returned back into GetNext. A
  // null Type visits every record, and a type visits only that type. The walk has ended properly
  // when the handle has come back to PI_RESERVED.
  auto Walk = [&](EFI_SMBIOS_TYPE *Type) {
    std::vector<uint16_t> Seen;
    EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
    EFI_SMBIOS_TABLE_HEADER *R = nullptr;
    while (Smbios->GetNext(Smbios, &Handle, Type, &R, nullptr) == EFI_SUCCESS) {
      EXPECT_EQ(R->Handle, Handle);
      Seen.push_back(Handle);
    }
    EXPECT_EQ(Handle, SMBIOS_HANDLE_PI_RESERVED);
    return Seen;
  };
  EXPECT_EQ(Walk(nullptr), (std::vector<uint16_t>{H1, H2, H3}));
  EFI_SMBIOS_TYPE Cache = 7;
  EXPECT_EQ(Walk(&Cache), (std::vector<uint16_t>{H1, H3}));
  EXPECT_EQ(Smbios->Remove(Smbios, H2), EFI_SUCCESS);
  // Removing a handle that is already gone is refused with EFI_INVALID_PARAMETER, not ignored.
  EXPECT_EQ(Smbios->Remove(Smbios, H2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Walk(nullptr), (std::vector<uint16_t>{H1, H3}));
  // A freed handle is given again.
  uint16_t Again;
  ASSERT_EQ(Add(Record(1), &Again), EFI_SUCCESS);
  EXPECT_EQ(Again, H2);
}

// Sums the bytes modulo 256. A structure with a correct checksum byte sums to 0 over the length it
// names.
uint8_t Sum(const uint8_t *Bytes, size_t Length) {
  uint8_t S = 0;
  for (size_t I = 0; I < Length; ++I)
    S = (uint8_t)(S + Bytes[I]);
  return S;
}

// Each parameter is an SMBIOS version as (major, minor). Major 3 and above is checked against the
// 64-bit entry point, and the rest against the 32-bit one.
class SmbiosTableTest : public SmbiosStandInTest,
                        public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(SmbiosTableTest, TheEntryPointNamesTheTableBelow4GiBAfterEachChange) {
  auto [Major, Minor] = GetParam();
  Install((uint8_t)Major, (uint8_t)Minor, 0);
  uint16_t Handle;
  ASSERT_EQ(Add(Record(1, "first"), &Handle), EFI_SUCCESS);
  // The second record's 60-character string makes it the larger one. Removing handle 0, the first
  // record, leaves only this record, so Records[0] is now it.
  ASSERT_EQ(Add(Record(2, std::string(60, 'x').c_str()), &Handle), EFI_SUCCESS);
  ASSERT_EQ(Smbios->Remove(Smbios, 0), EFI_SUCCESS);
  Bytes Table = SmbiosStructureTable();
  // The record left, then the end-of-table record with a free handle.
  ASSERT_EQ(Table.size(), SmbiosStore().Records[0].Bytes.size() + 6);
  // The end record is type 127 with length 4. Its handle is 0, the handle just freed, and it has
  // an empty string set of two NULs.
  EXPECT_EQ(Bytes(Table.end() - 6, Table.end()), (Bytes{127, 4, 0, 0, 0, 0}));

  bool Is64 = Major >= 3;
  void *Entry = nullptr;
  // The lookups check that this version's GUID is published and the other one is not. The third
  // lookup loads Entry again, so the failed lookup between them cannot leave it unset.
  ASSERT_EQ(
      EfiGetSystemConfigurationTable(Is64 ? &gEfiSmbios3TableGuid : &gEfiSmbiosTableGuid, &Entry),
      EFI_SUCCESS);
  EXPECT_NE(
      EfiGetSystemConfigurationTable(Is64 ? &gEfiSmbiosTableGuid : &gEfiSmbios3TableGuid, &Entry),
      EFI_SUCCESS);
  ASSERT_EQ(
      EfiGetSystemConfigurationTable(Is64 ? &gEfiSmbios3TableGuid : &gEfiSmbiosTableGuid, &Entry),
      EFI_SUCCESS);
  uint64_t Address;
  if (Is64) {
    auto *E = (const SMBIOS_TABLE_3_0_ENTRY_POINT *)Entry;
    EXPECT_EQ(memcmp(E->AnchorString, "_SM3_", 5), 0);
    EXPECT_EQ(Sum((const uint8_t *)E, E->EntryPointLength), 0);
    EXPECT_EQ(E->TableMaximumSize, Table.size());
    Address = E->TableAddress;
  } else {
    auto *E = (const SMBIOS_TABLE_ENTRY_POINT *)Entry;
    EXPECT_EQ(memcmp(E->AnchorString, "_SM_", 4), 0);
    EXPECT_EQ(Sum((const uint8_t *)E, E->EntryPointLength), 0);
    EXPECT_EQ(Sum(E->IntermediateAnchorString, SMBIOS_INTERMEDIATE_CHECKSUM_LENGTH), 0);
    EXPECT_EQ(E->MinorVersion, Minor);
    EXPECT_EQ(E->TableLength, Table.size());
    // The count of 2 takes in the end-of-table record as well as the one record left.
    EXPECT_EQ(E->NumberOfSmbiosStructures, 2);
    EXPECT_EQ(E->MaxStructureSize, SmbiosStore().Records[0].Bytes.size());
    Address = E->TableAddress;
  }
  // The table has to end below 4 GiB even when the 64-bit entry point names it.
  EXPECT_LT(Address + Table.size(), 1ULL << 32);
  EXPECT_EQ(memcmp((const void *)Address, Table.data(), Table.size()), 0);

  // The dump: the same entry point, naming the table right after it.
  Bytes Dump = SmbiosDump();
  // The dump is a 0x20-byte area for the entry point followed by the table. Its TableAddress holds
  // 0x20, the table's offset in the dump, rather than a memory address.
  ASSERT_EQ(Dump.size(), 0x20 + Table.size());
  EXPECT_EQ(Bytes(Dump.begin() + 0x20, Dump.end()), Table);
  uint64_t Named = 0;
  if (Is64)
    memcpy(&Named, &Dump[OFFSET_OF(SMBIOS_TABLE_3_0_ENTRY_POINT, TableAddress)], 8);
  else
    memcpy(&Named, &Dump[OFFSET_OF(SMBIOS_TABLE_ENTRY_POINT, TableAddress)], 4);
  EXPECT_EQ(Named, 0x20u);
  // EntryPointLength sits at byte 6 in the 3.0 entry point and at byte 5 in the 2.x one, right
  // after the anchor and the checksum byte.
  EXPECT_EQ(Sum(Dump.data(), Dump[Is64 ? 6 : 5]), 0);
}

INSTANTIATE_TEST_SUITE_P(Versions, SmbiosTableTest,
                         ::testing::Values(std::pair{2, 6}, std::pair{2, 7}, std::pair{3, 0}));

TEST_F(SmbiosStandInTest, TheTurboControlReportsTheBoardsRangeAndLogsEachRatio) {
  StartCore(STARTUP_STEP_ARCH_WATCH);
  emu::Board B;
  B.CpuTurboMinRatio = 12;
  B.CpuTurboMaxRatio = 44;
  ConfigurePlatformPolicyStandIns(B);
  ASSERT_EQ(InstallPlatformPolicyStandIns(gImageHandle, gST), EFI_SUCCESS);
  // A second install over the same core is refused with EFI_ALREADY_STARTED.
  EXPECT_EQ(InstallPlatformPolicyStandIns(gImageHandle, gST), EFI_ALREADY_STARTED);
  CPU_TURBO_RATIO_PROTOCOL *Turbo = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&gCpuTurboRatioProtocolGuid, nullptr, (VOID **)&Turbo),
            EFI_SUCCESS);
  EXPECT_EQ(Turbo->MinimumRatio, 12);
  EXPECT_EQ(Turbo->MaximumRatio, 44);
  EXPECT_EQ(Turbo->SetRatio(0, 30), EFI_SUCCESS);
  ASSERT_EQ(CpuTurboRatio().Calls.size(), 1u);
  EXPECT_EQ(CpuTurboRatio().Calls[0].Ratio, 30);
  EXPECT_EQ(CpuTurboRatio().Ratio, 30);
}

} // namespace
} // namespace emu::standins
