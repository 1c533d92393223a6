// The service tables: their layout, revisions and home, the slot of every
// service, the runtime placeholders, the header CRCs, and
// InstallConfigurationTable.
#include <vector>

#include "core/DriverModel.h"
#include "core/DxeMain.h"
#include "core/Event.h"
#include "core/FwVolBlock.h"
#include "core/Gcd.h"
#include "core/Image.h"
#include "core/Dispatcher.h"
#include "core/ServiceTables.h"
#include "core/tests/CoreTestFixture.h"
#include "core/tests/ServiceTestSupport.h"
#include "emu/standins/StandIns.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace {

using namespace servicetest;

// Each test starts from a core that StartCore has brought up to STARTUP_STEP_ARCH_WATCH, so the
// tables hold whatever the core has put in them up to that step.
class ServiceTablesTest : public coretest::CoreTest {
protected:
  void SetUp() override { StartCore(STARTUP_STEP_ARCH_WATCH); }
};

// The slots viewed as the array of pointers they are.
template <class Table> std::vector<const void *> Slots(const Table &T) {
  // Skips the 24-byte EFI_TABLE_HEADER and reads the rest of the table as an array of pointers,
  // each of which is one service slot.
  const void *const *First = (const void *const *)((const UINT8 *)&T + sizeof(EFI_TABLE_HEADER));
  // The slot count is (sizeof(Table) - 24) / 8, which takes every pointer to be 8 bytes. A
  // 376-byte boot-services table gives (376 - 24) / 8 = 44 slots, the length of the Boot list
  // below.
  return std::vector<const void *>(First, First + (sizeof(Table) - sizeof(EFI_TABLE_HEADER)) / 8);
}

TEST_F(ServiceTablesTest, TablesHaveTheirHeadersAndLiveWhereTheyShould) {
  // One expected header per table, with the values its header must hold exactly.
  struct Row {
    const char *Name;
    const EFI_TABLE_HEADER *Header;
    UINT64 Signature;
    UINT32 Revision;
    UINT32 Size;
  } const Rows[] = {
      {"system", &gST->Hdr, 0x5453595320494249ULL, 0x00020028, 120},
      {"boot services", &gBS->Hdr, 0x56524553544F4F42ULL, 0x0002000A, 376},
      {"runtime services", &gRT->Hdr, 0x56524553544E5552ULL, 0x0002000A, 136},
      {"DXE services", &gDxeServices.Hdr, 0x565245535F455844ULL, 0x0001001E, 168},
  };
  for (const Row &R : Rows) {
    // Puts the table's name into any failure message, because the four rows share the same
    // assertions.
    SCOPED_TRACE(R.Name);
    EXPECT_EQ(R.Header->Signature, R.Signature);
    EXPECT_EQ(R.Header->Revision, R.Revision);
    // HeaderSize is compared with the whole table size. Each size below matches 24 header bytes
    // plus 8 per slot: for runtime services that is 24 + 14 * 8 = 136, and for DXE services 24 +
    // 18 * 8 = 168.
    EXPECT_EQ(R.Header->HeaderSize, R.Size);
    EXPECT_EQ(R.Header->Reserved, 0u);
  }

  // The library globals name the tables of record; the system and runtime
  // tables are runtime pool copies, the others the core's static tables.
  EXPECT_EQ(gST, gDxeCoreST);
  // gRT is the same table as gDxeCoreRT, so a driver using the library global sees the table the
  // core keeps up to date.
  EXPECT_EQ(gRT, gDxeCoreRT);
  // Boot services are not copied; the global points at the core's static table itself.
  EXPECT_EQ(gBS, &gBootServices);
  EXPECT_EQ(gImageHandle, gDxeCoreImageHandle);
  EXPECT_EQ(gST->RuntimeServices, gRT);
  EXPECT_EQ(gST->BootServices, gBS);
  // The system and runtime tables must be copies and not the templates, so writing to them leaves
  // the templates as they were.
  EXPECT_NE((const void *)gST, (const void *)&gSystemTableTemplate);
  EXPECT_NE((const void *)gRT, (const void *)&gRuntimeServicesTemplate);
  // PoolTypeOf reads the pool header just before the block, so this holds only for pointers that
  // came from the core's pool.
  EXPECT_EQ(PoolTypeOf(gST), (uint32_t)EfiRuntimeServicesData);
  EXPECT_EQ(PoolTypeOf(gRT), (uint32_t)EfiRuntimeServicesData);
  // The configuration-table array is runtime data too, like the tables that point to it.
  EXPECT_EQ(PoolTypeOf(gST->ConfigurationTable), (uint32_t)EfiRuntimeServicesData);
  // Nothing outside the core has filled the consoles or the vendor.
  EXPECT_EQ(gST->FirmwareVendor, nullptr);
  // The console fields stay null until a console driver fills them, and this core brings up none.
  EXPECT_EQ(gST->ConIn, nullptr);
  EXPECT_EQ(gST->ConOut, nullptr);
  EXPECT_EQ(gST->StdErr, nullptr);
  VOID *Dxe = nullptr;
  // The DXE services table is not a field of the system table; it is reached only through a
  // configuration-table entry under its GUID.
  ASSERT_EQ(EfiGetSystemConfigurationTable(&gEfiDxeServicesTableGuid, &Dxe), EFI_SUCCESS);
  EXPECT_EQ(Dxe, &gDxeServices);
}

// Order matters here: a service moved by one slot fails just as a missing one does.
TEST_F(ServiceTablesTest, EveryServiceSitsInItsSlot) {
  const std::vector<const void *> Boot = {
      (void *)RaiseTPL,
      (void *)RestoreTPL,
      (void *)AllocatePages,
      (void *)FreePages,
      (void *)GetMemoryMap,
      (void *)AllocatePool,
      (void *)FreePool,
      (void *)CreateEvent,
      (void *)SetTimer,
      (void *)WaitForEvent,
      (void *)SignalEvent,
      (void *)CloseEvent,
      (void *)CheckEvent,
      (void *)InstallProtocolInterface,
      (void *)ReinstallProtocolInterface,
      (void *)UninstallProtocolInterface,
      (void *)HandleProtocol,
      nullptr,
      (void *)RegisterProtocolNotify,
      (void *)LocateHandle,
      (void *)LocateDevicePath,
      (void *)InstallConfigurationTable,
      (void *)LoadImage,
      (void *)StartImage,
      (void *)Exit,
      (void *)UnloadImage,
      (void *)ExitBootServices,
      (void *)ServiceNotReady1,
      (void *)Stall,
      (void *)SetWatchdogTimer,
      (void *)ConnectController,
      (void *)DisconnectController,
      (void *)OpenProtocol,
      (void *)CloseProtocol,
      (void *)OpenProtocolInformation,
      (void *)ProtocolsPerHandle,
      (void *)LocateHandleBuffer,
      (void *)LocateProtocol,
      (void *)InstallMultipleProtocolInterfaces,
      (void *)UninstallMultipleProtocolInterfaces,
      (void *)ServiceNotReady3,
      (void *)CoreCopyMem,
      (void *)CoreSetMem,
      (void *)CreateEventEx,
  };
  // Vector equality checks both the length and every pointer, so an extra slot, a shorter table or
  // two swapped services all fail. The null in the eighteenth place is the one slot left empty.
  // ServiceNotReady1 at index 27 and ServiceNotReady3 at index 40 hold the places of services that
  // a later producer writes in.
  EXPECT_EQ(Slots(*gBS), Boot);

  const std::vector<const void *> Dxe = {
      (void *)AddMemorySpace,
      (void *)AllocateMemorySpace,
      (void *)FreeMemorySpace,
      (void *)RemoveMemorySpace,
      (void *)GetMemorySpaceDescriptor,
      (void *)SetMemorySpaceAttributes,
      (void *)GetMemorySpaceMap,
      (void *)AddIoSpace,
      (void *)AllocateIoSpace,
      (void *)FreeIoSpace,
      (void *)RemoveIoSpace,
      (void *)GetIoSpaceDescriptor,
      (void *)GetIoSpaceMap,
      (void *)CoreDispatcher,
      (void *)Schedule,
      (void *)Trust,
      (void *)ProcessFirmwareVolume,
      (void *)SetMemorySpaceCapabilities,
  };
  // The 18 DXE services are all real routines, with no placeholders.
  EXPECT_EQ(Slots(gDxeServices), Dxe);

  // One placeholder per argument count.
  const std::vector<const void *> Runtime = {
      (void *)ServiceNotReady2, (void *)ServiceNotReady1, (void *)ServiceNotReady3,
      (void *)ServiceNotReady2, (void *)ServiceNotReady4, (void *)ServiceNotReady2,
      (void *)ServiceNotReady5, (void *)ServiceNotReady3, (void *)ServiceNotReady5,
      (void *)ServiceNotReady1, (void *)ServiceNotReady4, (void *)ServiceNotReady3,
      (void *)ServiceNotReady4, (void *)ServiceNotReady4,
  };
  // Each placeholder matches its slot's argument count. GetVariable takes five arguments, so its
  // slot, the seventh, holds ServiceNotReady5, and SetTime takes one, so it holds
  // ServiceNotReady1.
  EXPECT_EQ(Slots(*gRT), Runtime);
}

// Called through the tables as a driver calls them: every placeholder
// answers EFI_NOT_AVAILABLE_YET and writes nothing back.
TEST_F(ServiceTablesTest, RuntimePlaceholdersAnswerNotAvailableYet) {
  EFI_TIME Time;
  // Filling Time with 0xAB bytes means a write of any field by any call shows up in the memcmp
  // below.
  std::memset(&Time, 0xAB, sizeof Time);
  const EFI_TIME Untouched = Time;
  EFI_TIME_CAPABILITIES Capabilities{};
  // 7 is neither TRUE nor FALSE, so a placeholder that stored a flag would change it.
  BOOLEAN Enabled = 7, Pending = 7;
  VOID *Pointer = &Time;
  UINT32 Attributes = 0xABABABAB, High = 0xABABABAB;
  UINTN Size = 123;
  CHAR16 Name[4] = {u'x'};
  EFI_GUID Guid = gEfiGlobalVariableGuid;
  UINT64 Max = 5, Remaining = 6, Largest = 7, Count = 8;
  EFI_RESET_TYPE ResetType = EfiResetWarm;
  EFI_CAPSULE_HEADER *Capsules[1] = {};
  UINT32 Crc = 0xABABABAB;
  // ResetSystem's slot returns nothing; the routine behind it still
  // answers in RAX.
  using ResetAnswer = EFI_STATUS(EFIAPI *)(EFI_RESET_TYPE, EFI_STATUS, UINTN, const VOID *);

  const EFI_STATUS Answers[] = {
      gRT->GetTime(&Time, &Capabilities),
      gRT->SetTime(&Time),
      gRT->GetWakeupTime(&Enabled, &Pending, &Time),
      gRT->SetWakeupTime(TRUE, &Time),
      gRT->SetVirtualAddressMap(0, EFI_MEMORY_DESCRIPTOR_SIZE, 1, nullptr),
      gRT->ConvertPointer(0, &Pointer),
      gRT->GetVariable(u"x", &Guid, &Attributes, &Size, &Time),
      gRT->GetNextVariableName(&Size, Name, &Guid),
      gRT->SetVariable(u"x", &Guid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &Time),
      gRT->GetNextHighMonotonicCount(&High),
      ((ResetAnswer)(void *)gRT->ResetSystem)(EfiResetCold, EFI_SUCCESS, 0, nullptr),
      gRT->UpdateCapsule(Capsules, 1, 0),
      gRT->QueryCapsuleCapabilities(Capsules, 1, &Max, &ResetType),
      gRT->QueryVariableInfo(EFI_VARIABLE_NON_VOLATILE, &Max, &Remaining, &Largest),
      gBS->GetNextMonotonicCount(&Count),
      gBS->CalculateCrc32("123456789", 9, &Crc),
  };
  // Every one of the 16 calls is checked, including the two boot-services slots,
  // GetNextMonotonicCount and CalculateCrc32, which hold placeholders until a producer fills them.
  for (size_t I = 0; I < sizeof Answers / sizeof Answers[0]; ++I)
    EXPECT_EQ(Answers[I], EFI_NOT_AVAILABLE_YET) << "call " << I;
  // Time was passed as an output to GetTime, GetWakeupTime and GetVariable, so it must still be
  // byte for byte as it was set.
  EXPECT_EQ(std::memcmp(&Time, &Untouched, sizeof Time), 0);
  EXPECT_EQ(Enabled, 7);
  // ConvertPointer must leave the pointer it was given unconverted.
  EXPECT_EQ(Pointer, &Time);
  EXPECT_EQ(Attributes, 0xABABABABu);
  EXPECT_EQ(Size, 123u);
  EXPECT_EQ(High, 0xABABABABu);
  EXPECT_EQ(Count, 8u);
  // A CRC written back by the placeholder would replace the 0xAB pattern.
  EXPECT_EQ(Crc, 0xABABABABu);
  EXPECT_EQ(ResetType, EfiResetWarm);
}

// While slot 40 holds its placeholder every CRC is 0; once the runtime
// driver has written its routine there and installed its protocol, the
// four headers and the debugger's system-table pointer carry true CRCs,
// and the system table's stays true across configuration-table changes.
TEST_F(ServiceTablesTest, HeaderCrcsAreTrueOnceTheCrcSlotIsFilled) {
  // The DXE services header is checked with the other three; it holds 0 as well while slot 40
  // holds its placeholder.
  const EFI_TABLE_HEADER *Headers[] = {&gST->Hdr, &gBS->Hdr, &gRT->Hdr, &gDxeServices.Hdr};
  for (const EFI_TABLE_HEADER *H : Headers)
    EXPECT_EQ(H->CRC32, 0u);
  // The debugger's system-table pointer must exist before the runtime driver runs, even though its
  // CRC is still 0.
  ASSERT_NE(gSystemTablePointer, nullptr);
  EXPECT_EQ(gSystemTablePointer->Crc32, 0u);

  ASSERT_EQ(emu::standins::InstallRuntimeStandIn(gImageHandle, gST), EFI_SUCCESS);
  for (const EFI_TABLE_HEADER *H : Headers) {
    EXPECT_NE(H->CRC32, 0u);
    // ExpectedHeaderCrc uses the bitwise reference CRC, so a wrong table-driven CRC in the core
    // cannot also make the expected value wrong. Printing the signature in hex names the failing
    // table.
    EXPECT_EQ(H->CRC32, ExpectedHeaderCrc(H)) << std::hex << H->Signature;
  }
  EFI_SYSTEM_TABLE_POINTER Pointer = *gSystemTablePointer;
  // The pointer's CRC covers the whole structure with its own CRC field zeroed, so the copy is
  // zeroed before it is summed.
  Pointer.Crc32 = 0;
  EXPECT_EQ(gSystemTablePointer->Crc32, ReferenceCrc32(&Pointer, sizeof Pointer));

  // Static, so the address stored in the configuration table does not point into a finished stack
  // frame.
  static int Table;
  const EFI_GUID Guid = {0x1234, 0x5678, 0x9ABC, {1, 2, 3, 4, 5, 6, 7, 8}};
  UINT32 Before = gST->Hdr.CRC32;
  ASSERT_EQ(gBS->InstallConfigurationTable(&Guid, &Table), EFI_SUCCESS);
  // Adding an entry changes NumberOfTableEntries, which the system-table header CRC covers, so the
  // CRC must change with it.
  EXPECT_NE(gST->Hdr.CRC32, Before);
  EXPECT_EQ(gST->Hdr.CRC32, ExpectedHeaderCrc(&gST->Hdr));
  ASSERT_EQ(gBS->InstallConfigurationTable(&Guid, nullptr), EFI_SUCCESS);
  // Deleting the entry puts the count and array back as they were, so the CRC returns to its
  // earlier value.
  EXPECT_EQ(gST->Hdr.CRC32, Before);
}

// ---- InstallConfigurationTable ---------------------------------------------------

std::vector<EFI_CONFIGURATION_TABLE> Entries() {
  // Copies the current entries by value, so later installs cannot change a snapshot.
  return std::vector<EFI_CONFIGURATION_TABLE>(gST->ConfigurationTable,
                                              gST->ConfigurationTable + gST->NumberOfTableEntries);
}

bool SameEntries(const std::vector<EFI_CONFIGURATION_TABLE> &A,
                 const std::vector<EFI_CONFIGURATION_TABLE> &B) {
  // Entries are compared byte for byte. Each is a 16-byte GUID followed by an 8-byte pointer, with
  // no padding. The empty check keeps memcmp from being given the data() of an empty vector.
  return A.size() == B.size() &&
         (A.empty() || std::memcmp(A.data(), B.data(), A.size() * sizeof(A[0])) == 0);
}

EFI_GUID TableGuid(uint16_t N) {
  // N appears in both Data1 and the last byte, so each N gives a distinct GUID. For example, N = 2
  // gives Data1 0x7AB1E002.
  return EFI_GUID{0x7AB1E000u + N, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, (UINT8)N}};
}

// Counts the signals sent to the event group that CountNotify is registered in. It is a global
// shared by every test in this file that uses CountNotify.
int gGroupNotifications = 0;
void EFIAPI CountNotify(EFI_EVENT, VOID *) {
  ++gGroupNotifications;
}
// Unlike CountNotify, this adds to the int passed as the context, so one test can count a second
// group on its own.
void EFIAPI CountInto(EFI_EVENT, VOID *Counter) {
  ++*(int *)Counter;
}

TEST_F(ServiceTablesTest, ConfigurationTablesAreAddedReplacedAndDeletedAsAGroupSignal) {
  const EFI_GUID A = TableGuid(1), B = TableGuid(2), C = TableGuid(3);
  EFI_EVENT Event;
  // Only B's group is watched, so installing A and C must not raise the count.
  ASSERT_EQ(CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, nullptr, &B, &Event),
            EFI_SUCCESS);
  static int TableA, TableB, TableB2, TableC;
  std::vector<EFI_CONFIGURATION_TABLE> Start = Entries();

  EXPECT_EQ(InstallConfigurationTable(nullptr, &TableA), EFI_INVALID_PARAMETER);
  // Deleting a GUID that is not in the table fails, and the check below shows it changes nothing.
  EXPECT_EQ(InstallConfigurationTable(&A, nullptr), EFI_NOT_FOUND);
  EXPECT_TRUE(SameEntries(Entries(), Start));

  ASSERT_EQ(InstallConfigurationTable(&A, &TableA), EFI_SUCCESS);
  ASSERT_EQ(InstallConfigurationTable(&B, &TableB), EFI_SUCCESS);
  // Installing A left the count at 0 and installing B raised it to 1, so only B's install
  // signalled the group.
  EXPECT_EQ(gGroupNotifications, 1);
  ASSERT_EQ(InstallConfigurationTable(&C, &TableC), EFI_SUCCESS);
  std::vector<EFI_CONFIGURATION_TABLE> Expected = Start;
  Expected.push_back({A, &TableA});
  Expected.push_back({B, &TableB});
  Expected.push_back({C, &TableC});
  EXPECT_TRUE(SameEntries(Entries(), Expected));

  // Same name: the table is replaced in place, and the group hears of it.
  ASSERT_EQ(InstallConfigurationTable(&B, &TableB2), EFI_SUCCESS);
  EXPECT_EQ(gGroupNotifications, 2);
  // The entries are appended after the start entries, so B sits at index Start.size() + 1.
  Expected[Start.size() + 1].VendorTable = &TableB2;
  EXPECT_TRUE(SameEntries(Entries(), Expected));

  // Deleting the first of the three keeps the other two in order.
  ASSERT_EQ(InstallConfigurationTable(&A, nullptr), EFI_SUCCESS);
  // A was at Start.size(). Erasing it moves C down into that index, matching the array's order.
  Expected.erase(Expected.begin() + (long)Start.size());
  EXPECT_TRUE(SameEntries(Entries(), Expected));
  ASSERT_EQ(InstallConfigurationTable(&B, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gGroupNotifications, 3);
  // A second delete of B finds nothing and signals no one, so the count stays at 3.
  EXPECT_EQ(InstallConfigurationTable(&B, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(gGroupNotifications, 3);
  Expected.erase(Expected.begin() + (long)Start.size());
  EXPECT_TRUE(SameEntries(Entries(), Expected));

  // Deleting while walking the array names the entry by its own GUID in
  // the array: the group told is the deleted entry's, not that of the
  // entry moved down into its place.
  ASSERT_EQ(InstallConfigurationTable(&B, &TableB), EFI_SUCCESS);
  EXPECT_EQ(gGroupNotifications, 4);
  int HeardC = 0;
  EFI_EVENT EventC;
  ASSERT_EQ(CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountInto, &HeardC, &C, &EventC),
            EFI_SUCCESS);
  UINTN IndexC = Start.size();
  // B was appended after C, so the array now ends C, B, and C sits at Start.size().
  ASSERT_EQ(std::memcmp(&gST->ConfigurationTable[IndexC].VendorGuid, &C, sizeof C), 0);
  // The GUID passed lives in the array entry that is being deleted. Once B moves down, that memory
  // reads B's GUID, yet the signal must still reach C's group.
  ASSERT_EQ(InstallConfigurationTable(&gST->ConfigurationTable[IndexC].VendorGuid, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(HeardC, 1);
  // B's group, whose count stays at 4, did not hear the deletion of C.
  EXPECT_EQ(gGroupNotifications, 4);
  Expected = Start;
  Expected.push_back({B, &TableB});
  EXPECT_TRUE(SameEntries(Entries(), Expected));
}

// The array grows by sixteen entries at a time, keeping what it held.
TEST_F(ServiceTablesTest, TheSeventeenthTableGrowsTheArrayToThirtyTwo) {
  static int Tables[40];
  uint16_t N = 0;
  // The loop counts from however many entries the core already holds, so N ends at 16 minus that
  // number.
  for (; gST->NumberOfTableEntries < 16; ++N) {
    const EFI_GUID Guid = TableGuid(N);
    ASSERT_EQ(InstallConfigurationTable(&Guid, &Tables[N]), EFI_SUCCESS);
  }
  EFI_CONFIGURATION_TABLE *Sixteen = gST->ConfigurationTable;
  // Sixteen 24-byte entries make a 384-byte array, plus the pool header and tail.
  EXPECT_EQ(PoolBlockSizeOf(Sixteen), 16 * 24 + POOL_OVERHEAD);
  std::vector<EFI_CONFIGURATION_TABLE> Before = Entries();

  const EFI_GUID Seventeenth = TableGuid(N);
  ASSERT_EQ(InstallConfigurationTable(&Seventeenth, &Tables[N]), EFI_SUCCESS);
  // A new array is allocated for the seventeenth entry, so the old pointer must no longer be the
  // table's.
  EXPECT_NE(gST->ConfigurationTable, Sixteen);
  // 32 * 24 = 768 bytes: the array grows by 16 entries, not to just what is needed.
  EXPECT_EQ(PoolBlockSizeOf(gST->ConfigurationTable), 32 * 24 + POOL_OVERHEAD);
  EXPECT_EQ(PoolTypeOf(gST->ConfigurationTable), (uint32_t)EfiRuntimeServicesData);
  Before.push_back({Seventeenth, &Tables[N]});
  EXPECT_TRUE(SameEntries(Entries(), Before));
  ++N;

  EFI_CONFIGURATION_TABLE *ThirtyTwo = gST->ConfigurationTable;
  for (; gST->NumberOfTableEntries < 32; ++N) {
    const EFI_GUID Guid = TableGuid(N);
    ASSERT_EQ(InstallConfigurationTable(&Guid, &Tables[N]), EFI_SUCCESS);
    // Entries 18 through 32 fit in the grown array, so its address must not change.
    EXPECT_EQ(gST->ConfigurationTable, ThirtyTwo);
  }
  const EFI_GUID ThirtyThird = TableGuid(N);
  ASSERT_EQ(InstallConfigurationTable(&ThirtyThird, &Tables[N]), EFI_SUCCESS);
  // The thirty-third entry grows it again, to 48 * 24 = 1152 bytes.
  EXPECT_EQ(PoolBlockSizeOf(gST->ConfigurationTable), 48 * 24 + POOL_OVERHEAD);
}

// Without memory for a larger array the install fails and loses nothing;
// with memory back it succeeds.
TEST_F(ServiceTablesTest, AFailedGrowthLeavesTheArrayAsItWas) {
  static int Tables[20];
  uint16_t N = 0;
  for (; gST->NumberOfTableEntries < 16; ++N) {
    const EFI_GUID Guid = TableGuid(N);
    ASSERT_EQ(InstallConfigurationTable(&Guid, &Tables[N]), EFI_SUCCESS);
  }
  const EFI_GUID Next = TableGuid(N);
  EFI_EVENT Event;
  // The next GUID's group is watched, so a failed install that still signalled it would show up.
  ASSERT_EQ(CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, nullptr, &Next, &Event),
            EFI_SUCCESS);
  EFI_CONFIGURATION_TABLE *Array = gST->ConfigurationTable;
  std::vector<EFI_CONFIGURATION_TABLE> Before = Entries();
  UINT32 Crc = gST->Hdr.CRC32;

  MemoryHog Hog;
  // Taking every free page and every 768-byte runtime-data block leaves no room for the 32-entry
  // array that the seventeenth install needs.
  Hog.TakeAll(EfiRuntimeServicesData, 32 * 24);
  EXPECT_EQ(InstallConfigurationTable(&Next, &Tables[N]), EFI_OUT_OF_RESOURCES);
  // After the failure the old array is still in place, and it is neither freed nor replaced.
  EXPECT_EQ(gST->ConfigurationTable, Array);
  EXPECT_TRUE(SameEntries(Entries(), Before));
  // An unchanged CRC shows the header was not rewritten during the failed attempt.
  EXPECT_EQ(gST->Hdr.CRC32, Crc);
  EXPECT_EQ(gGroupNotifications, 0);

  Hog.Release();
  EXPECT_EQ(InstallConfigurationTable(&Next, &Tables[N]), EFI_SUCCESS);
  // The earlier loop stopped at exactly 16 entries, and this install adds the seventeenth.
  EXPECT_EQ(gST->NumberOfTableEntries, 17u);
  EXPECT_EQ(gGroupNotifications, 1);
}

} // namespace
