// lib/smc against the board's SMC: which path a call takes, the three key
// functions on both paths, the mailbox's waits timed on the virtual clock,
// and the PM-timer wait across the timer's wrap.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "emu/board/BoardDevices.h"
#include "emu/machine/Machine.h"
#include "lib/hal/Hal.h"
#include "lib/smc/SmcInternal.h"

namespace {

constexpr SmcKey kTest = SMC_KEY('T', 'E', 'S', 'T');

emu::BoardDevices &PowerOn(const emu::Board &B = emu::Board{}) {
  emu::Machine &M = emu::Machine::Create(B.TscHz);
  emu::BoardDevices &D = emu::InstallBoardDevices(M, B);
  HalSetMachineTable(M.HalTable());
  return D;
}

uint64_t NowPs() {
  return emu::Machine::Current().Time().NowPs();
}

enum class Path { Mailbox, Legacy };

struct PathCase {
  const char *What;
  uint64_t Selector;  // flash byte at 0xFFFFFF90
  bool NoMailbox;     // status reads 0xFF
  uint8_t Generation; // LDKN
  uint64_t MailboxAt; // where the mailbox answers
  Path Expected;
  uint64_t MailboxCommands; // the LDKN probe and the read itself
};

TEST(SmcPath, SelectorStatusAndGenerationChooseThePath) {
  const PathCase Cases[] = {
      {"alternate base", 1, false, 2, 0xFE0B0000, Path::Mailbox, 2},
      {"default base", 0, false, 2, 0xFEF00000, Path::Mailbox, 2},
      {"alternate, absent", 1, true, 2, 0xFE0B0000, Path::Legacy, 0},
      {"default, absent", 0, true, 2, 0xFEF00000, Path::Legacy, 0},
      {"alternate, LDKN 1", 1, false, 1, 0xFE0B0000, Path::Legacy, 1},
      {"default, LDKN 1", 0, false, 1, 0xFEF00000, Path::Legacy, 1},
  };
  emu::BoardDevices &D = PowerOn();
  for (const PathCase &C : Cases) {
    SCOPED_TRACE(C.What);
    D.Flash->ProgramQword(0xFFFFFF90, C.Selector);
    D.Smc->Faults().NoMailbox = C.NoMailbox;
    D.SmcKeys->Define(emu::SmcKeyName("LDKN"), emu::SmcKeyName("ui8 "), {C.Generation});
    EXPECT_EQ(SmcMailboxBase(), C.MailboxAt);
    uint64_t Mailbox = D.Smc->MailboxCommands(), Legacy = D.Smc->LegacyCommands();
    // The mailbox's key registers are not touched on the legacy path.
    for (int I = 0; I < 4; ++I)
      MmioWrite8((UINTN)(C.MailboxAt + 0x78 + I), 0);
    UINT8 Value[2] = {0xAA, 0xAA};
    ASSERT_TRUE(SmcReadKey(SMC_KEY_STDK, sizeof Value, Value));
    EXPECT_EQ(Value[0], 0);
    EXPECT_EQ(D.Smc->MailboxCommands() - Mailbox, C.MailboxCommands);
    EXPECT_EQ(D.Smc->LegacyCommands() - Legacy, C.Expected == Path::Legacy ? 1u : 0u);
    if (C.Expected == Path::Legacy && !C.NoMailbox)
      EXPECT_EQ(MmioRead8((UINTN)(C.MailboxAt + 0x78)), 'L'); // LDKN, not STDK
  }
}

// ---- The three functions on both paths -------------------------------------------

class SmcPaths : public ::testing::TestWithParam<Path> {
protected:
  void SetUp() override {
    emu::Board B;
    B.SmcMailbox = GetParam() == Path::Mailbox;
    D = &PowerOn(B);
    std::vector<uint8_t> Long(32);
    for (size_t I = 0; I < Long.size(); ++I)
      Long[I] = (uint8_t)(0x40 + I);
    D->SmcKeys->Define(kTest, emu::SmcKeyName("ch8*"), Long);
  }
  uint64_t Commands() { return D->Smc->MailboxCommands() + D->Smc->LegacyCommands(); }
  emu::BoardDevices *D = nullptr;
};

TEST_P(SmcPaths, ReadCutsALongValueToTheBuffer) {
  UINT8 Buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  ASSERT_TRUE(SmcReadKey(kTest, 2, Buffer));
  EXPECT_EQ(Buffer[0], 0x40);
  EXPECT_EQ(Buffer[1], 0x41);
  EXPECT_EQ(Buffer[2], 0xEE);
  if (GetParam() == Path::Mailbox) {
    // The internal reader reports the key's own length.
    UINT8 Length = 2;
    EXPECT_EQ(SmcMailboxReadKey(0xFE0B0000, kTest, &Length, Buffer), 0u);
    EXPECT_EQ(Length, 32);
    Length = 2;
    EXPECT_EQ(SmcMailboxReadKey(0xFE0B0000, SMC_KEY_MOJO, &Length, Buffer),
              SMC_READ_REFUSED | 0x84);
  }
}

TEST_P(SmcPaths, RefusedKeysFail) {
  UINT8 Byte = 0;
  uint64_t Start = NowPs();
  EXPECT_FALSE(SmcReadKey(SMC_KEY_MOJO, 1, &Byte)); // no such key (0x84)
  EXPECT_FALSE(SmcWriteKey(SMC_KEY_MOJO, 1, &Byte));
  UINT8 Length;
  UINT32 Type;
  UINT8 Attribute;
  EXPECT_FALSE(SmcGetKeyInfo(SMC_KEY_MOJO, &Length, &Type, &Attribute));
  // A read-only key and a wrong length answer 0x85 on the mailbox; the
  // legacy SMC drops them silently.
  UINT8 Two[2] = {1, 2};
  EXPECT_EQ(SmcWriteKey(SMC_KEY_STDK, 2, Two), GetParam() == Path::Legacy);
  EXPECT_EQ(SmcWriteKey(SMC_KEY_ZDBG, 2, Two), GetParam() == Path::Legacy);
  EXPECT_EQ(D->SmcKeys->Value(SMC_KEY_ZDBG), (std::vector<uint8_t>{0}));
  if (GetParam() == Path::Legacy)
    EXPECT_GE(NowPs() - Start, 3 * 100 * emu::kPsPerMs); // each refusal costs a whole wait
}

// A write goes where the SMC listens: on the mailbox at 0xFE0B0000 the
// data from 0x00, the key at 0x78-0x7B, 0 to 0x7E, the length to 0x7D and
// the write command 0x11 to 0x7F (after the generation probe's read of
// LDKN, command 0x10); on the legacy ports the command to 0x304, then key,
// length and data to 0x300.
TEST_P(SmcPaths, WriteReadBackAndInfo) {
  std::vector<uint8_t> Data(32);
  for (size_t I = 0; I < Data.size(); ++I)
    Data[I] = (uint8_t)(0xF0 - I);
  emu::Machine &M = emu::Machine::Current();
  M.WriteLog().clear();
  M.SetWriteLogging(true);
  ASSERT_TRUE(SmcWriteKey(kTest, (UINT8)Data.size(), Data.data()));
  M.SetWriteLogging(false);
  EXPECT_EQ(D->SmcKeys->Value(kTest), Data);
  // One line per write, "address=value", so that a failure shows the lines that differ.
  std::vector<std::pair<uint64_t, uint64_t>> Writes, Expected;
  for (const emu::BusWrite &W : M.WriteLog())
    Writes.push_back({W.Address, W.Value});
  auto Text = [](const std::vector<std::pair<uint64_t, uint64_t>> &List) {
    std::string Out;
    char Line[40];
    for (const auto &[Address, Value] : List) {
      snprintf(Line, sizeof Line, "%llx=%llx\n", (unsigned long long)Address,
               (unsigned long long)Value);
      Out += Line;
    }
    return Out;
  };
  // The key's four bytes, first character first: to four registers, or
  // all through one port.
  auto Key = [&](uint64_t At, uint64_t Step, const char *Name) {
    for (uint64_t I = 0; I < 4; ++I)
      Expected.push_back({At + Step * I, (uint8_t)Name[I]});
  };
  if (GetParam() == Path::Mailbox) {
    Key(0xFE0B0078, 1, "LDKN");
    Expected.insert(Expected.end(), {{0xFE0B007E, 0}, {0xFE0B007F, 0x10}});
    for (uint64_t I = 0; I < Data.size(); ++I)
      Expected.push_back({0xFE0B0000 + I, Data[I]});
    Key(0xFE0B0078, 1, "TEST");
    Expected.insert(Expected.end(),
                    {{0xFE0B007E, 0}, {0xFE0B007D, Data.size()}, {0xFE0B007F, 0x11}});
  } else {
    Expected.push_back({0x304, 0x11});
    Key(0x300, 0, "TEST");
    Expected.push_back({0x300, Data.size()});
    for (uint8_t B : Data)
      Expected.push_back({0x300, B});
  }
  EXPECT_EQ(Text(Writes), Text(Expected));
  UINT8 Back[32] = {};
  ASSERT_TRUE(SmcReadKey(kTest, sizeof Back, Back));
  EXPECT_EQ(memcmp(Back, Data.data(), sizeof Back), 0);

  UINT8 Length = 0, Attribute = 0;
  UINT32 Type = 0;
  ASSERT_TRUE(SmcGetKeyInfo(SMC_KEY_LGPD, &Length, &Type, &Attribute));
  EXPECT_EQ(Length, 113);
  EXPECT_EQ(Type, SMC_KEY('c', 'h', '8', '*'));
  EXPECT_EQ(Attribute, 0xC0);
}

TEST_P(SmcPaths, BadArgumentsAreRefusedBeforeTheSmcIsTouched) {
  UINT8 Data[121] = {};
  UINT8 Length;
  UINT32 Type;
  UINT8 Attribute;
  uint64_t Before = Commands();
  EXPECT_FALSE(SmcWriteKey(kTest, 0, Data));
  EXPECT_FALSE(SmcWriteKey(kTest, 121, Data));
  EXPECT_FALSE(SmcWriteKey(kTest, 1, nullptr));
  EXPECT_FALSE(SmcReadKey(kTest, 1, nullptr));
  EXPECT_FALSE(SmcGetKeyInfo(kTest, nullptr, &Type, &Attribute));
  EXPECT_FALSE(SmcGetKeyInfo(kTest, &Length, nullptr, &Attribute));
  EXPECT_FALSE(SmcGetKeyInfo(kTest, &Length, &Type, nullptr));
  EXPECT_EQ(Commands(), Before);
  // 120 bytes is the most a key holds.
  D->SmcKeys->Define(kTest, emu::SmcKeyName("ch8*"), std::vector<uint8_t>(120));
  EXPECT_TRUE(SmcWriteKey(kTest, 120, Data));
}

INSTANTIATE_TEST_SUITE_P(BothPaths, SmcPaths, ::testing::Values(Path::Mailbox, Path::Legacy),
                         [](const ::testing::TestParamInfo<Path> &I) {
                           return std::string(I.param == Path::Mailbox ? "Mailbox" : "Legacy");
                         });

// ---- Waits on the virtual clock ------------------------------------------------------

TEST(SmcMailboxWaits, StuckStatusIsAbortedThenTimesOut) {
  emu::Board B;
  B.SmcStuckStatus = 0x50;
  emu::BoardDevices &D = PowerOn(B);
  SmcStall100us(); // the TSC rate is measured on first use, not inside the waits
  uint64_t Start = NowPs();
  EXPECT_EQ(SmcMailboxPrepare(0xFE0B0000), EFI_TIMEOUT);
  uint64_t Elapsed = NowPs() - Start;
  // Idle never comes (1000 tries), the abort is written, bit 5 never comes
  // (1000 more): about 200 ms.
  EXPECT_GE(Elapsed, 2000 * 100 * emu::kPsPerUs);
  EXPECT_LT(Elapsed, 2000 * 105 * emu::kPsPerUs);
  EXPECT_EQ(D.Smc->MailboxCommands(), 1u); // the abort
  // A stuck mailbox fails its generation probe: calls go to the legacy ports.
  UINT8 Value[2];
  EXPECT_TRUE(SmcReadKey(SMC_KEY_STDK, 2, Value));
  EXPECT_EQ(D.Smc->LegacyCommands(), 1u);
}

TEST(SmcMailboxWaits, AnUncollectedResultIsReadBeforeTheNextCommand) {
  emu::Board B;
  B.SmcCommandDelayUs = 450;
  emu::BoardDevices &D = PowerOn(B);
  // A command whose result nobody read leaves the mailbox done.
  MmioWrite8((UINTN)(0xFE0B0000 + 0x7F), SMC_COMMAND_READ);
  emu::Machine::Current().Tick(emu::kPsPerMs);
  EXPECT_EQ(MmioRead8((UINTN)(0xFE0B0000 + 0x4005)), 0x20); // done
  uint64_t Start = NowPs();
  UINT8 Value = 0;
  EXPECT_TRUE(SmcReadKey(SMC_KEY_ZDBG, 1, &Value));
  EXPECT_EQ(D.Smc->LegacyCommands(), 0u);
  // The first idle wait runs out before the result is collected.
  EXPECT_GE(NowPs() - Start, 1000 * 100 * emu::kPsPerUs);
}

TEST(PmTimerStall, WaitsAcrossTheTimersWrap) {
  emu::Board B;
  B.PmTimerStart = 0xFFFFFF - 100; // wraps a few microseconds in
  PowerOn(B);
  for (uint32_t Microseconds : {1u, 100u, 10000u}) {
    SCOPED_TRACE(Microseconds);
    uint64_t Start = NowPs();
    PmTimerStall(Microseconds);
    uint64_t Elapsed = NowPs() - Start;
    uint64_t Ticks = (uint64_t)Microseconds * 358 / 100 + 1;
    EXPECT_GE(Elapsed, emu::Clock::TimeOfTick(Ticks - 1, emu::kPmTimerHz));
    // One port read late at most, and the partial tick at the start.
    EXPECT_LE(Elapsed, emu::Clock::TimeOfTick(Ticks + 1, emu::kPmTimerHz) +
                           2 * emu::Machine::Current().Costs().PortIoPs);
  }
}

} // namespace
