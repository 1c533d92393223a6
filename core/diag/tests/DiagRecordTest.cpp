// The diagnostics record at start-up (adoption of the earlier phase's
// record, the early ring's move into the PanicRegion, the firmware
// identity, the debug-region table) and the boot log itself (ring, COM1
// echo, formatter).
#include <gtest/gtest.h>

#include <string>

#include "core/MemoryInternal.h"
#include "core/diag/tests/DiagTestSupport.h"
#include "emu/devices/SerialPeers.h"

namespace {

using namespace diagtest;

TEST(DiagRecordAdoption, TakesTheEarlierRecordOnlyWhenItIsOneToTake) {
  struct Case {
    const char *Name;
    bool HandOver, NamesAddress, NamesCore;
    uint32_t Version;
    bool Copied;
    // Without a record handed over, start-up breaks into the debugger and
    // waits for one that nobody brings.
    emu::Outcome Ends;
  } const Cases[] = {
      {"no HOB", false, true, false, 13, false, emu::Outcome::TimeLimit},
      {"HOB naming address 0", true, false, false, 13, false, emu::Outcome::TimeLimit},
      {"version 12", true, true, false, 12, false, kReturned},
      {"valid record", true, true, false, 13, true, kReturned},
      {"the core's own record", true, true, true, 13, false, kReturned},
  };
  DiagBoard Board;
  Board.Config.TimeLimitPs = kTestTimeLimitPs;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Board.HandOver = C.HandOver;
    Board.HobNamesAddress = C.NamesAddress;
    Board.HobNamesCore = C.NamesCore;
    Board.Early.Version = C.Version;
    Board.Early.DumpSuppress = 7;
    Board.Early.MemOptions = 0x1234;
    Board.Early.StubFlags = DIAG_STUB_STOP_AT_POST_CODE;
    Board.Early.PostCodeStopValue = 0x55;
    Board.Early.DebugPrintMask = 0x40;
    emu::RunResult R = Board.Start();
    EXPECT_EQ(R.Kind, C.Ends) << R.Message;

    const DIAG_RECORD *Rec = gDiagRecord;
    EXPECT_EQ(+Rec->Signature, (uint32_t)DIAG_RECORD_SIGNATURE);
    EXPECT_EQ(+Rec->Version, 13u);
    if (C.HandOver)
      EXPECT_EQ(Board.HobAddress(), (uint32_t)(uintptr_t)gDiagRecord);
    EXPECT_EQ(+Rec->DumpSuppress, C.Copied ? 7 : 0);
    EXPECT_EQ(+Rec->MemOptions, C.Copied ? 0x1234 : 0);
    EXPECT_EQ(+Rec->PostCodeStopValue, C.Copied ? 0x55u : 0u);
    EXPECT_EQ(+Rec->DebugPrintMask, C.Copied ? 0x40u : 0x80000000u);
    // Service 12 at the end of start-up adds the trace bit.
    EXPECT_EQ(+Rec->StubFlags, C.Copied ? 3u : 2u);
    // Set after the copy in every case.
    EXPECT_EQ(+Rec->ReadWindowLow, 0x4000u);
    EXPECT_EQ(+Rec->ReadWindowHigh, ~0ULL);
    EXPECT_EQ(+Rec->PanicRegionPointer, (uint64_t)(uintptr_t)&gPanicRegion);
    EXPECT_EQ(+Rec->PanicHandoverFlags, 1u);
    // Nothing is reported before a debugger is there.
    EXPECT_EQ(BootLogText().find("Exception 3 occurred"), std::string::npos);
  }
}

TEST(DiagRecordAdoption, EarlyRingMovesToTheStartOfThePanicRegion) {
  struct Case {
    const char *Name;
    uint32_t Read, Write; // as handed over
    uint32_t Count;       // characters that move
    uint32_t First;       // early-ring index of the first one
  } const Cases[] = {
      {"empty", 0, 0, 0, 0},
      {"partial", 0, 53, 53, 0},
      {"full, write one behind read", 10, 9, 4095, 10},
      {"indices beyond the ring", 4096 + 3, 2 * 4096 + 8, 5, 3},
  };
  DiagBoard Board;
  for (size_t I = 0; I < DIAG_EARLY_RING_SIZE; ++I)
    Board.Early.EarlyRing[I] = (uint8_t)('a' + I % 26);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    memset(&gPanicRegion, 0, sizeof gPanicRegion); // zero at load, as on the board
    Board.Early.BootLogReadIndex = C.Read;
    Board.Early.BootLogWriteIndex = C.Write;
    ASSERT_EQ(Board.Start().Kind, kReturned);
    std::string Expected;
    for (uint32_t K = 0; K < C.Count; ++K)
      Expected += (char)Board.Early.EarlyRing[(C.First + K) % DIAG_EARLY_RING_SIZE];
    EXPECT_EQ(BootLogText(), Expected);
    EXPECT_EQ(+gDiagRecord->BootLogWriteIndex, C.Count);
    EXPECT_EQ(+gDiagRecord->BootLogReadIndex, 0u);
    EXPECT_EQ(+gPanicRegion.WriteIndex, C.Count);
    EXPECT_EQ(memcmp(gPanicRegion.Ring, Expected.data(), C.Count), 0);
  }
}

class BootLogTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(Board.Start().Kind, kReturned); }
  // What one DiagPrint call adds to the boot log.
  template <typename... Args> std::string Printed(const char *Format, Args... A) {
    size_t Before = BootLogText().size();
    UINTN Written = DiagPrint(Format, A...);
    std::string Added = BootLogText().substr(Before);
    EXPECT_EQ(Written, Added.size());
    return Added;
  }
  DiagBoard Board;
};

TEST_F(BootLogTest, FullRingDropsItsOldestCharacter) {
  for (uint32_t I = 0; I < PANIC_REGION_RING_SIZE - 1; ++I)
    BootLogPutChar('x');
  EXPECT_EQ(+gDiagRecord->BootLogWriteIndex, PANIC_REGION_RING_SIZE - 1);
  EXPECT_EQ(+gDiagRecord->BootLogReadIndex, 0u);
  BootLogPutChar('y'); // the 0x13FEF8th
  EXPECT_EQ(+gDiagRecord->BootLogWriteIndex, 0u);
  EXPECT_EQ(+gDiagRecord->BootLogReadIndex, 1u);
  EXPECT_EQ(+gPanicRegion.WriteIndex, 0u);
  EXPECT_EQ(+gPanicRegion.ReadIndex, 1u);
  EXPECT_EQ(+gPanicRegion.Ring[PANIC_REGION_RING_SIZE - 1], 'y');
}

TEST_F(BootLogTest, EchoesToCom1OnlyWhileATerminalIsAttached) {
  auto Peer = std::make_unique<emu::ScriptedPeer>();
  emu::ScriptedPeer *Terminal = Peer.get();
  Board.Devices->Com1->SetPeer(std::move(Peer));
  BootLogPutChar('a');
  BootLogPutChar('\n');
  EXPECT_EQ(Terminal->Sent(), "");
  gDiagRecord->SerialAttached = 1;
  BootLogPutChar('a');
  BootLogPutChar('\n');
  EXPECT_EQ(Terminal->Sent(), std::string("\x61\x0A\x0D", 3));
  EXPECT_EQ(BootLogText(), "a\na\n");
}

TEST_F(BootLogTest, FormatterConversions) {
  EXPECT_EQ(Printed("%08x", 0x1234), "00001234");
  EXPECT_EQ(Printed("%4x", 0x123456), "123456");
  EXPECT_EQ(Printed("%llx", 0x123456789ULL), "123456789");
  EXPECT_EQ(Printed("%lx", 0x123456789ULL), "123456789");
  EXPECT_EQ(Printed("%x", 0x123456789ULL), "23456789");
  EXPECT_EQ(Printed("%5s|", "ab"), "ab|");
  EXPECT_EQ(Printed("%u %llu", ~0ULL, ~0ULL), "4294967295 18446744073709551615");
  EXPECT_EQ(Printed("%6u|%-3u", 42, 7), "    42|3u");
  EXPECT_EQ(Printed("[%c%c]", 'Z', 0), "[Z]");
  EXPECT_EQ(Printed("[%s]", (const char *)nullptr), "[]");
  EXPECT_EQ(Printed("100%%"), "100%");
  // Unknown conversions print nothing and take no argument.
  EXPECT_EQ(Printed("%d%u", 7), "7");
  // Widths are capped at the 31 places of the field.
  EXPECT_EQ(Printed("%040x", 1), std::string(30, '0') + "1");
  EXPECT_EQ(Printed("%99999999999999x", 2), std::string(30, ' ') + "2");
  EXPECT_EQ(Printed("end%"), "end");
}

TEST(FirmwareIdText, IsTheValueOfTheSecondUuidLabel) {
  const std::string Uuid = "5B1C7D2E-0A44-4C1B-9E3F-6D2B8A17C0F4";
  const std::string Short = "1234\nBoard-Rev: C\nMore text that goes on";
  struct Case {
    const char *Name;
    std::string Text; // empty: no ROM-info signature
    std::string Id;
  } const Cases[] = {
      {"the board's text", emu::kDefaultRomInfoText, "EFI UUID=" + Uuid},
      {"blanks before the value", "UUID: 1\nFirmware UUID:     " + Uuid + "\n", "EFI UUID=" + Uuid},
      {"a shorter value", "UUID: 1\nUUID: " + Short, "EFI UUID=" + Short.substr(0, 36)},
      {"one label", "Board-ID: VB-300\nUUID: " + Uuid + "\n", "EFI UUID="},
      {"no signature", "", "EFI UUID="},
  };
  DiagBoard Board;
  Board.PowerOn();
  emu::FlashRom &Flash = *Board.Devices->Flash;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<uint8_t> Erased(emu::kRomInfoTextMax + 16, 0xFF);
    Flash.Program(ROM_INFO_BLOCK_ADDRESS, Erased.data(), 16);
    Flash.Program(ROM_INFO_TEXT_ADDRESS, Erased.data(), emu::kRomInfoTextMax);
    if (!C.Text.empty())
      ASSERT_TRUE(Flash.ProgramRomInfo(C.Text));
    ASSERT_EQ(Board.Start().Kind, kReturned);
    EXPECT_EQ(std::string(gDiagRecord->FirmwareIdText), C.Id);
  }
}

TEST(FindRomUuid, StopsAtTheEndOfTheSearchableText) {
  DiagBoard Board;
  Board.PowerOn();
  emu::FlashRom &Flash = *Board.Devices->Flash;
  // No terminating zero before the end; a label that starts at the end.
  std::string Filler(emu::kRomInfoTextMax, 'x');
  ASSERT_TRUE(Flash.Program(ROM_INFO_TEXT_ADDRESS, Filler.data(), Filler.size()));
  ASSERT_TRUE(Flash.Program(ROM_INFO_TEXT_END, "UUID: 1", 8));
  EXPECT_EQ(FindRomUuid(ROM_INFO_TEXT_ADDRESS), 0u);
  // A label whose value's blanks run to the end.
  std::string Blanks = "UUID:" + std::string(emu::kRomInfoTextMax - 5, ' ');
  ASSERT_TRUE(Flash.Program(ROM_INFO_TEXT_ADDRESS, Blanks.data(), Blanks.size()));
  EXPECT_EQ(FindRomUuid(ROM_INFO_TEXT_ADDRESS), 0u);
  ASSERT_TRUE(Flash.Program(ROM_INFO_TEXT_ADDRESS, "a UUID:  v", 11));
  EXPECT_EQ(FindRomUuid(ROM_INFO_TEXT_ADDRESS), ROM_INFO_TEXT_ADDRESS + 9);
}

TEST(DebugRegionTable, NamesThePanicRingTheConstantsAndTheMemoryMap) {
  DiagBoard Board;
  Board.Config.DevelopmentRom = true;
  Board.Early.Version = 12; // not adopted: the flag comes from the flash, not the copy
  ASSERT_EQ(Board.Start().Kind, kReturned);
  EXPECT_EQ(+gDiagRecord->DevelopmentRom, 1);
  DEBUG_REGION_TABLE T;
  memcpy(&T, gDiagRecord->DebugRegionTable, sizeof T);
  EXPECT_EQ((void *)gDebugStubState.RegionTable, (void *)gDiagRecord->DebugRegionTable);
  EXPECT_EQ(memcmp(&T.Tag, "CORE", 4), 0);
  EXPECT_EQ(+T.Count, 3u);
  EXPECT_EQ(+T.Entries[0].Id, 0x00020005u);
  EXPECT_EQ(+T.Entries[0].Size, 0x13FEFCu);
  EXPECT_EQ(+T.Entries[0].Address, (uint64_t)(uintptr_t)gPanicRegion.Ring);
  EXPECT_EQ(+T.Entries[1].Id, 0x00010004u);
  EXPECT_EQ(+T.Entries[1].Size, 16u);
  const uint32_t *Constants = (const uint32_t *)T.Entries[1].Address;
  EXPECT_EQ(Constants[0], 11u);
  EXPECT_EQ(Constants[1], 0x80u);
  EXPECT_EQ(*(const uint64_t *)(Constants + 2), 0xFFF80000u);
  EXPECT_EQ(+T.Entries[2].Id, 0x00010003u);
  EXPECT_EQ(+T.Entries[2].Size, 8u);
  // From the first fill: a debugger that breaks in at start-up, before the
  // memory is seeded, already reads the list's (still empty) head.
  EXPECT_EQ(+T.Entries[2].Address, (uint64_t)(uintptr_t)&gMemoryMap);
  EXPECT_EQ(gMemoryMap.ForwardLink, &gMemoryMap);
}

} // namespace
