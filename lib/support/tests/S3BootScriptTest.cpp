// The S3 boot-script library against the real core: the table's
// reservation and publication, the records of each kind, a full table, the
// undo; and the host's replay of a table onto the machine.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/tests/CoreTestFixture.h"
#include "emu/devices/S3Resume.h"
#include "lib/support/S3BootScript.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace {

class S3BootScriptTest : public coretest::CoreTest {
protected:
  // The core starts for each test, but no table exists until a test runs
  // S3BootScriptLibConstructor.
  void SetUp() override { StartCore(); }

  static S3_BOOT_SCRIPT_TABLE *Published() {
    void *Table = nullptr;
    // The table is looked up by gS3BootScriptTableGuid in the system configuration table. The
    // result is nullptr when nothing is installed under it.
    if (EFI_ERROR(EfiGetSystemConfigurationTable(&gS3BootScriptTableGuid, &Table)))
      return nullptr;
    return (S3_BOOT_SCRIPT_TABLE *)Table;
  }

  static std::vector<S3_BOOT_SCRIPT_RECORD> Records(const S3_BOOT_SCRIPT_TABLE *Table) {
    // The records are read as fixed-size entries starting HeaderLength bytes into the table. They
    // are returned by value, so later appends do not change them.
    std::vector<S3_BOOT_SCRIPT_RECORD> Out(Table->RecordCount);
    std::memcpy(Out.data(), (const uint8_t *)Table + Table->HeaderLength,
                Out.size() * sizeof(S3_BOOT_SCRIPT_RECORD));
    return Out;
  }

  // The memory-map type of the page at Address.
  static uint32_t TypeOfPage(uint64_t Address) {
    for (const EFI_MEMORY_DESCRIPTOR &D : coretest::ReadMemoryMap().Descriptors) {
      // Testing Address >= PhysicalStart first keeps the subtraction from wrapping. NumberOfPages
      // times 4096 gives the descriptor's size in bytes.
      if (Address >= D.PhysicalStart && Address - D.PhysicalStart < D.NumberOfPages * 4096)
        return D.Type;
    }
    // EfiMaxMemoryType is the "no descriptor" answer, since it is not a real memory type.
    return EfiMaxMemoryType;
  }
};

TEST_F(S3BootScriptTest, TheConstructorPublishesAnEmptyTableInNvsMemoryBelow4GiB) {
  // Before the constructor runs, every save fails with EFI_NOT_STARTED.
  EXPECT_EQ(S3BootScriptSaveIoWrite(S3_BOOT_SCRIPT_WIDTH_UINT8, 0x80, 1), EFI_NOT_STARTED);
  ASSERT_EQ(S3BootScriptLibConstructor(), EFI_SUCCESS);
  S3_BOOT_SCRIPT_TABLE *Table = Published();
  ASSERT_NE(Table, nullptr);
  EXPECT_EQ(Table, S3BootScriptTable());
  // The whole table, not just its start, must end below 4 GiB, on a page boundary and in ACPI NVS
  // memory.
  EXPECT_LT((uint64_t)Table + Table->Capacity, 1ULL << 32);
  EXPECT_EQ((uint64_t)Table % 4096, 0u);
  EXPECT_EQ(TypeOfPage((uint64_t)Table), (uint32_t)EfiACPIMemoryNVS);
  EXPECT_EQ(Table->Signature, (uint32_t)S3_BOOT_SCRIPT_TABLE_SIGNATURE);
  EXPECT_EQ(Table->Version, S3_BOOT_SCRIPT_TABLE_VERSION);
  EXPECT_EQ(Table->HeaderLength, sizeof(S3_BOOT_SCRIPT_TABLE));
  // An empty table uses exactly its header.
  EXPECT_EQ(Table->UsedLength, sizeof(S3_BOOT_SCRIPT_TABLE));
  EXPECT_EQ(Table->Capacity, S3_BOOT_SCRIPT_TABLE_PAGES * 4096u);
  EXPECT_EQ(Table->RecordCount, 0u);
}

TEST_F(S3BootScriptTest, EachKindOfRecordKeepsItsValuesCutToItsWidth) {
  ASSERT_EQ(S3BootScriptLibConstructor(), EFI_SUCCESS);
  EXPECT_EQ(S3BootScriptSaveIoWrite(S3_BOOT_SCRIPT_WIDTH_UINT32, 0xB2, 0x12345678), EFI_SUCCESS);
  EXPECT_EQ(S3BootScriptSaveIoReadWrite(S3_BOOT_SCRIPT_WIDTH_UINT16, 0x408, 0xABCD1000, 0xFFFF),
            EFI_SUCCESS);
  EXPECT_EQ(S3BootScriptSaveMemWrite(S3_BOOT_SCRIPT_WIDTH_UINT8, 0xFE001024, 0x1F0), EFI_SUCCESS);
  EXPECT_EQ(S3BootScriptSaveMemReadWrite(S3_BOOT_SCRIPT_WIDTH_UINT32, 0xFDC33438, 0, 0xFFFFFFFE),
            EFI_SUCCESS);
  // For the poll, the third argument lands in Mask and the fourth in Data, as the last row below
  // shows.
  EXPECT_EQ(S3BootScriptSaveMemPoll(S3_BOOT_SCRIPT_WIDTH_UINT16, 0xFE010004, 0x20, 0, 10, 600000),
            EFI_SUCCESS);
  // Only 8, 16 and 32 bits: nothing is appended for another width.
  EXPECT_EQ(S3BootScriptSaveMemWrite(3, 0xFE001024, 1), EFI_INVALID_PARAMETER);

  const S3_BOOT_SCRIPT_TABLE *Table = Published();
  ASSERT_NE(Table, nullptr);
  ASSERT_EQ(Table->RecordCount, 5u);
  EXPECT_EQ(Table->UsedLength, sizeof(S3_BOOT_SCRIPT_TABLE) + 5 * sizeof(S3_BOOT_SCRIPT_RECORD));
  struct Expected {
    uint8_t OpCode, Width;
    uint64_t Address, Data, Mask, Delay, LoopTimes;
  };
  // Width 0, 1 and 2 stand for 8, 16 and 32 bits. Data is cut to that width: 0xABCD1000 at 16 bits
  // is kept as 0x1000, and 0x1F0 at 8 bits as 0xF0.
  const Expected Rows[] = {
      {S3_BOOT_SCRIPT_IO_WRITE_OPCODE, 2, 0xB2, 0x12345678, 0, 0, 0},
      {S3_BOOT_SCRIPT_IO_READ_WRITE_OPCODE, 1, 0x408, 0x1000, 0xFFFF, 0, 0},
      {S3_BOOT_SCRIPT_MEM_WRITE_OPCODE, 0, 0xFE001024, 0xF0, 0, 0, 0},
      {S3_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE, 2, 0xFDC33438, 0, 0xFFFFFFFE, 0, 0},
      {S3_BOOT_SCRIPT_MEM_POLL_OPCODE, 1, 0xFE010004, 0, 0x20, 10, 600000},
  };
  std::vector<S3_BOOT_SCRIPT_RECORD> R = Records(Table);
  for (size_t I = 0; I < R.size(); ++I) {
    SCOPED_TRACE(I);
    EXPECT_EQ(R[I].OpCode, Rows[I].OpCode);
    EXPECT_EQ(R[I].Width, Rows[I].Width);
    EXPECT_EQ(R[I].Length, sizeof(S3_BOOT_SCRIPT_RECORD));
    EXPECT_EQ(R[I].Address, Rows[I].Address);
    EXPECT_EQ(R[I].Data, Rows[I].Data);
    EXPECT_EQ(R[I].Mask, Rows[I].Mask);
    EXPECT_EQ(R[I].Delay, Rows[I].Delay);
    EXPECT_EQ(R[I].LoopTimes, Rows[I].LoopTimes);
  }
}

TEST_F(S3BootScriptTest, AFullTableRefusesTheAppendAndStaysWhole) {
  ASSERT_EQ(S3BootScriptLibConstructor(), EFI_SUCCESS);
  const S3_BOOT_SCRIPT_TABLE *Table = Published();
  ASSERT_NE(Table, nullptr);
  // Room is the number of whole records that fit after the header.
  const uint32_t Room = (Table->Capacity - Table->HeaderLength) / sizeof(S3_BOOT_SCRIPT_RECORD);
  for (uint32_t I = 0; I < Room; ++I)
    ASSERT_EQ(S3BootScriptSaveMemWrite(S3_BOOT_SCRIPT_WIDTH_UINT32, 0xFE000000 + 4 * I, I),
              EFI_SUCCESS);
  // The whole capacity is snapshotted, so the check covers the bytes past UsedLength too.
  std::vector<uint8_t> Before((const uint8_t *)Table, (const uint8_t *)Table + Table->Capacity);
  EXPECT_EQ(S3BootScriptSaveMemWrite(S3_BOOT_SCRIPT_WIDTH_UINT32, 0xFE100000, 7),
            EFI_OUT_OF_RESOURCES);
  // Both kinds of append are refused, and the table stays byte-for-byte unchanged.
  EXPECT_EQ(S3BootScriptSaveIoWrite(S3_BOOT_SCRIPT_WIDTH_UINT8, 0x80, 7), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Table->RecordCount, Room);
  EXPECT_LE(Table->UsedLength, Table->Capacity);
  EXPECT_EQ(std::memcmp(Before.data(), Table, Before.size()), 0);
}

// Undoing the constructor of the module that created the table takes the
// table away again: unpublished, its pages free.
TEST_F(S3BootScriptTest, UndoingTheCreatorUnpublishesAndFreesTheTable) {
  ASSERT_EQ(S3BootScriptLibConstructor(), EFI_SUCCESS);
  uint64_t Address = (uint64_t)Published();
  ASSERT_EQ(S3BootScriptSaveIoWrite(S3_BOOT_SCRIPT_WIDTH_UINT8, 0x80, 1), EFI_SUCCESS);
  // The module that created the table unpublishes it and frees its pages.
  S3BootScriptLibDestructor();
  EXPECT_EQ(Published(), nullptr);
  EXPECT_EQ(S3BootScriptTable(), nullptr);
  // The freed page goes back to EfiConventionalMemory.
  EXPECT_EQ(TypeOfPage(Address), (uint32_t)EfiConventionalMemory);
  // After the undo, saves fail just as they did before the constructor ran.
  EXPECT_EQ(S3BootScriptSaveIoWrite(S3_BOOT_SCRIPT_WIDTH_UINT8, 0x80, 1), EFI_NOT_STARTED);
}

// A module started after the one that published the table appends to that
// table; undoing the later module leaves the table to its owner.
TEST_F(S3BootScriptTest, ALaterModuleAppendsToThePublishedTableAndLeavesItOnUndo) {
  EFI_PHYSICAL_ADDRESS Address = 0xFFFFFFFF;
  // AllocateMaxAddress with 0xFFFFFFFF keeps the page below 4 GiB in NVS memory, the same kind of
  // memory as the library's own table.
  ASSERT_EQ(gBS->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &Address), EFI_SUCCESS);
  auto *Earlier = (S3_BOOT_SCRIPT_TABLE *)Address;
  std::memset(Earlier, 0, 4096);
  *Earlier = {
      S3_BOOT_SCRIPT_TABLE_SIGNATURE, S3_BOOT_SCRIPT_TABLE_VERSION, 24, 24 + 48, 4096, 1, 0};
  // The hand-made header claims one 48-byte record after a 24-byte header in a 4096-byte page.
  // Publishing it first makes the constructor adopt it instead of allocating a table.
  ASSERT_EQ(gBS->InstallConfigurationTable(&gS3BootScriptTableGuid, Earlier), EFI_SUCCESS);

  ASSERT_EQ(S3BootScriptLibConstructor(), EFI_SUCCESS);
  EXPECT_EQ(S3BootScriptTable(), Earlier);
  ASSERT_EQ(S3BootScriptSaveMemWrite(S3_BOOT_SCRIPT_WIDTH_UINT8, 0xFE001026, 4), EFI_SUCCESS);
  EXPECT_EQ(Earlier->RecordCount, 2u);
  // The new record follows the existing one: 24 + 2 * 48 = 120 bytes used.
  EXPECT_EQ(Earlier->UsedLength, 24u + 2 * 48);
  EXPECT_EQ(Records(Earlier)[1].Address, 0xFE001026u);

  // A module that did not create the table leaves it published and its page NVS, but its own saves
  // now fail.
  S3BootScriptLibDestructor();
  EXPECT_EQ(Published(), Earlier);
  EXPECT_EQ(TypeOfPage(Address), (uint32_t)EfiACPIMemoryNVS);
  EXPECT_EQ(S3BootScriptSaveIoWrite(S3_BOOT_SCRIPT_WIDTH_UINT8, 0x80, 1), EFI_NOT_STARTED);
}

TEST_F(S3BootScriptTest, ATablePublishedUnderTheNameButNotOursIsNotWrittenInto) {
  uint8_t Foreign[64];
  std::memset(Foreign, 0x5A, sizeof Foreign);
  ASSERT_EQ(gBS->InstallConfigurationTable(&gS3BootScriptTableGuid, Foreign), EFI_SUCCESS);
  // A table with the wrong signature is rejected, the library stays not started, and every byte
  // keeps 0x5A.
  EXPECT_EQ(S3BootScriptLibConstructor(), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(S3BootScriptSaveIoWrite(S3_BOOT_SCRIPT_WIDTH_UINT8, 0x80, 1), EFI_NOT_STARTED);
  for (uint8_t B : Foreign)
    EXPECT_EQ(B, 0x5A);
}

// ---- Replay --------------------------------------------------------------------

// A register block on the MMIO bus and a port: what the replay writes and
// reads, and a status bit that clears after a number of reads.
struct Registers : emu::MmioDevice, emu::PortDevice {
  // Mem is four 32-bit registers at 0xFED40000 to 0xFED4000F. Mem[3] starts with bit 5 (0x20) set,
  // which is the bit the poll waits on.
  uint32_t Mem[4] = {0x11111111, 0x22222222, 0x33333333, 0x00000020};
  uint32_t Port = 0x0000F00F;
  int BusyReads = 0; // reads of Mem[3] before its bit 5 clears; -1: never
  uint64_t MmioRead(uint64_t Address, uint8_t Width) override {
    size_t I = (Address - 0xFED40000) / 4;
    // The post-decrement clears the bit on the read where the counter hits zero. With 2, reads one
    // and two see 0x20 set and read three sees it clear. After that the counter is -1 and nothing
    // changes.
    if (I == 3 && BusyReads >= 0 && BusyReads-- == 0)
      Mem[3] &= ~0x20u;
    // The mask keeps only Width bytes: 0xFF for 1, 0xFFFF for 2. Width 4 takes a separate branch
    // because 1u << 32 is undefined.
    return Mem[I] & (Width == 4 ? ~0u : (1u << (8 * Width)) - 1);
  }
  void MmioWrite(uint64_t Address, uint8_t Width, uint64_t Value) override {
    size_t I = (Address - 0xFED40000) / 4;
    uint32_t M = Width == 4 ? ~0u : (1u << (8 * Width)) - 1;
    // Only the low Width bytes change, so an 8-bit write to Mem[2] keeps its upper 24 bits.
    Mem[I] = (Mem[I] & ~M) | ((uint32_t)Value & M);
  }
  uint32_t IoRead(uint16_t, uint8_t) override { return Port; }
  void IoWrite(uint16_t, uint8_t Width, uint32_t Value) override {
    uint32_t M = Width == 4 ? ~0u : (1u << (8 * Width)) - 1;
    Port = (Port & ~M) | (Value & M);
  }
};

TEST_F(S3BootScriptTest, TheReplayAppliesEachRecordInOrder) {
  emu::Machine &M = emu::Machine::Current();
  Registers R;
  R.BusyReads = 2;
  // Both handlers are mapped to R: 16 bytes of MMIO and ports 0x1A0 to 0x1A3.
  M.Mmio().Map(0xFED40000, 16, &R);
  M.Ports().Map(0x1A0, 0x1A3, &R);
  ASSERT_EQ(S3BootScriptLibConstructor(), EFI_SUCCESS);
  S3BootScriptSaveIoWrite(S3_BOOT_SCRIPT_WIDTH_UINT8, 0x1A0, 0x42);
  S3BootScriptSaveIoReadWrite(S3_BOOT_SCRIPT_WIDTH_UINT16, 0x1A0, 0x1000, 0x00FF);
  S3BootScriptSaveMemWrite(S3_BOOT_SCRIPT_WIDTH_UINT32, 0xFED40000, 0xCAFEF00D);
  // Here the third argument is data and the fourth mask: (0x22222222 AND 0x0000FFFF) OR 0x80000000
  // = 0x80002222.
  S3BootScriptSaveMemReadWrite(S3_BOOT_SCRIPT_WIDTH_UINT32, 0xFED40004, 0x80000000, 0x0000FFFF);
  S3BootScriptSaveMemReadWrite(S3_BOOT_SCRIPT_WIDTH_UINT8, 0xFED40008, 0x01, 0xF0);
  // The poll waits for bit 5 to read as zero, pausing 10 us between reads, for at most 5 reads.
  S3BootScriptSaveMemPoll(S3_BOOT_SCRIPT_WIDTH_UINT32, 0xFED4000C, 0x20, 0, 10, 5);

  const S3_BOOT_SCRIPT_TABLE *Table = Published();
  uint64_t Before = M.Time().NowPs();
  // The table's full capacity is given as the buffer size, and the replay reads only within it.
  emu::S3Replay Replay = emu::ReplayS3BootScript(M, Table, Table->Capacity);
  ASSERT_TRUE(Replay.Error.empty()) << Replay.Error;
  // There is one step per record, six in all.
  ASSERT_EQ(Replay.Steps.size(), 6u);
  // 0xF00F, byte 0x42 written, then (0xF042 AND 0x00FF) OR 0x1000.
  EXPECT_EQ(R.Port, 0x1042u);
  EXPECT_EQ(R.Mem[0], 0xCAFEF00Du);
  EXPECT_EQ(R.Mem[1], 0x80002222u);
  EXPECT_EQ(R.Mem[2], 0x33333331u); // the low byte only: (0x33 AND 0xF0) OR 1
  // Two reads saw the bit, the third did not; two waits of 10 us between.
  EXPECT_EQ(Replay.Steps[5].Reads, 3u);
  EXPECT_TRUE(Replay.Steps[5].Matched);
  EXPECT_GE(M.Time().NowPs() - Before, 20 * emu::kPsPerUs);
}

TEST_F(S3BootScriptTest, APollThatNeverMatchesGivesUpAfterItsLoopCount) {
  emu::Machine &M = emu::Machine::Current();
  Registers R;
  R.BusyReads = -1;
  M.Mmio().Map(0xFED40000, 16, &R);
  ASSERT_EQ(S3BootScriptLibConstructor(), EFI_SUCCESS);
  // 600000 reads with 10 us between them come to 6 s of emulated time, the check below.
  S3BootScriptSaveMemPoll(S3_BOOT_SCRIPT_WIDTH_UINT16, 0xFED4000C, 0x20, 0, 10, 600000);
  S3BootScriptSaveMemWrite(S3_BOOT_SCRIPT_WIDTH_UINT32, 0xFED40000, 1);
  const S3_BOOT_SCRIPT_TABLE *Table = Published();
  uint64_t Before = M.Time().NowPs();
  emu::S3Replay Replay = emu::ReplayS3BootScript(M, Table, Table->Capacity);
  ASSERT_TRUE(Replay.Error.empty()) << Replay.Error;
  EXPECT_FALSE(Replay.Steps[0].Matched);
  EXPECT_EQ(Replay.Steps[0].Reads, 600000u);
  EXPECT_GE(M.Time().NowPs() - Before, 6 * emu::kPsPerSecond);
  // A failed poll does not stop the replay; the next record still writes Mem[0].
  EXPECT_EQ(R.Mem[0], 1u); // the records after it still run
}

// The replay reads what a table says about itself only within the bytes it
// was given.
TEST(S3Replay, AMalformedTableStopsTheReplayWithAReason) {
  // No core is started here. Each case builds a raw 200-byte table holding one 48-byte I/O-write
  // record after a 24-byte header.
  emu::Machine &M = emu::Machine::Create();
  struct Case {
    const char *Name;
    void (*Damage)(std::vector<uint8_t> &);
    size_t Size;
    size_t Applied = 0; // whole records before the fault still run
  };
  const Case Cases[] = {
      {"signature", [](std::vector<uint8_t> &T) { T[0] ^= 1; }, 200},
      {"used length past the buffer", [](std::vector<uint8_t> &T) { T[8] = 0xF0; }, 200},
      {"used length inside the header", [](std::vector<uint8_t> &T) { T[8] = 8; }, 200},
      {"record length", [](std::vector<uint8_t> &T) { T[24 + 2] = 47; }, 200},
      {"width", [](std::vector<uint8_t> &T) { T[24 + 1] = 3; }, 200},
      {"opcode", [](std::vector<uint8_t> &T) { T[24] = 0x07; }, 200},
      {"a partial record", [](std::vector<uint8_t> &T) { T[8] = 24 + 48 + 8; }, 200, 1},
      {"a buffer shorter than the header", [](std::vector<uint8_t> &) {}, 20},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Every case starts from a fresh, valid table, so each one carries only its own damage.
    std::vector<uint8_t> T(200, 0);
    S3_BOOT_SCRIPT_TABLE H = {
        S3_BOOT_SCRIPT_TABLE_SIGNATURE, S3_BOOT_SCRIPT_TABLE_VERSION, 24, 24 + 48, 200, 1, 0};
    std::memcpy(T.data(), &H, sizeof H);
    S3_BOOT_SCRIPT_RECORD R = {S3_BOOT_SCRIPT_IO_WRITE_OPCODE, 0, 48, 0, 0x80, 1, 0, 0, 0};
    std::memcpy(T.data() + 24, &R, sizeof R);
    C.Damage(T);
    // C.Size bounds what the replay may read. The used-length cases write byte 8: 0xF0 points past
    // 200 bytes, 8 falls inside the header, and 80 leaves one whole record plus 8 stray bytes. In
    // that last case the record still runs, so Applied is 1.
    emu::S3Replay Replay = emu::ReplayS3BootScript(M, T.data(), C.Size);
    EXPECT_FALSE(Replay.Error.empty());
    EXPECT_EQ(Replay.Steps.size(), C.Applied);
  }
}

} // namespace
