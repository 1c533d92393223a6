// ACPI PM block: the PM timer on the virtual clock, TMR_STS, sleep
// requests and power-off, and register access at any width and offset.
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "emu/devices/AcpiPm.h"
#include "emu/tests/DeviceTestSupport.h"

namespace emu {
namespace {

using namespace emu::test;

// The block at 0x1800: PM1 status and control, the PM timer, SMI enable.
constexpr uint16_t kPm1StsPort = 0x1800;
constexpr uint16_t kPm1CntPort = 0x1804;
constexpr uint16_t kPmTmrPort = 0x1808;
constexpr uint16_t kSmiEnPort = 0x1830;

TEST(AcpiPmTimer, CountsAt3579545HzOnTheVirtualClock) {
  PowerOn();
  uint32_t First = In(kPmTmrPort, 4);
  Wait(kPsPerSecond);
  uint32_t Second = In(kPmTmrPort, 4);
  // One second plus the cost of one port access (about 4 ticks).
  EXPECT_GE(Second - First, kPmTimerHz);
  EXPECT_LE(Second - First, kPmTimerHz + 8);
}

TEST(AcpiPmTimer, WrapsAt24BitsAndReadsByteWise) {
  Board B;
  B.PmTimerStart = 0xFFFFF0;
  BoardDevices &D = PowerOn(B);
  uint32_t BeforeWrap = In(kPmTmrPort, 4);
  EXPECT_GE(BeforeWrap, 0xFFFFF0u);
  Wait(10 * kPsPerUs); // about 36 ticks: past the wrap
  uint32_t AfterWrap = In(kPmTmrPort, 4);
  EXPECT_LT(AfterWrap, 0x40u);
  // 11 microseconds passed between the reads: about 39 ticks across the wrap.
  EXPECT_GE((AfterWrap - BeforeWrap) & PM_TIMER_MASK, 36u);
  EXPECT_LE((AfterWrap - BeforeWrap) & PM_TIMER_MASK, 41u);

  // Each byte of the register is the timer's byte at the moment of the read;
  // the top byte is always zero.
  for (uint8_t Offset = 0; Offset < 4; ++Offset) {
    uint32_t Byte = In(kPmTmrPort + Offset, 1);
    EXPECT_EQ(Byte, (D.Pm->TimerValue() >> (8 * Offset)) & 0xFF) << "byte " << +Offset;
  }
  EXPECT_EQ(In(kPmTmrPort + 1, 2), (D.Pm->TimerValue() >> 8) & 0xFFFF);
  // The timer cannot be written.
  Out(kPmTmrPort, 0, 4);
  EXPECT_GT(D.Pm->TimerValue(), AfterWrap);
}

TEST(AcpiPmStatus, TimerStatusFollowsBit23AndClearsByWritingOne) {
  Board B;
  B.PmTimerStart = 0x7FFFF0; // 16 ticks before bit 23 first toggles
  PowerOn(B);
  EXPECT_EQ(In(kPm1StsPort, 2) & ACPI_PM1_STS_TMR, 0u);
  Wait(10 * kPsPerUs);
  EXPECT_EQ(In(kPm1StsPort, 2) & ACPI_PM1_STS_TMR, ACPI_PM1_STS_TMR);
  Out(kPm1StsPort, 0, 2); // writing zero keeps it
  EXPECT_EQ(In(kPm1StsPort, 2) & ACPI_PM1_STS_TMR, ACPI_PM1_STS_TMR);
  Out(kPm1StsPort, ACPI_PM1_STS_TMR, 2);
  EXPECT_EQ(In(kPm1StsPort, 2) & ACPI_PM1_STS_TMR, 0u);
  // The next toggle of bit 23 comes 2^23 ticks (about 2.34 s) later.
  Wait(2 * kPsPerSecond);
  EXPECT_EQ(In(kPm1StsPort, 2) & ACPI_PM1_STS_TMR, 0u);
  Wait(kPsPerSecond / 2);
  EXPECT_EQ(In(kPm1StsPort, 2) & ACPI_PM1_STS_TMR, ACPI_PM1_STS_TMR);
}

TEST(AcpiPmStatus, OtherStatusBitsClearOnlyWhereOnesAreWritten) {
  BoardDevices &D = PowerOn();
  D.Pm->RaisePm1Status(ACPI_PM1_STS_PWRBTN | ACPI_PM1_STS_WAK);
  Out(kPm1StsPort + 1, ACPI_PM1_STS_PWRBTN >> 8, 1); // byte write to the high half
  EXPECT_EQ(D.Pm->Pm1Status(), ACPI_PM1_STS_WAK);
  D.Pm->RaiseGpe(97);
  Out(PCH_ACPI_IO_BASE + ACPI_GPE0_STS + 12, 0xFFFFFFFD, 4); // every bit but GPE 97
  EXPECT_EQ(D.Pm->Gpe0Status(3), 2u);
  Out(PCH_ACPI_IO_BASE + ACPI_GPE0_STS + 12, 2, 4);
  EXPECT_EQ(D.Pm->Gpe0Status(3), 0u);
}

TEST(AcpiPmControl, SleepRequestsAndPowerOff) {
  struct Case {
    const char *What;
    uint16_t Port;
    uint8_t Width;
    uint32_t Value;
    bool PowersOff;
  };
  const Case Cases[] = {
      {"SLP_TYP S5 without SLP_EN only records the type", kPm1CntPort, 4, 0x1C00, false},
      {"S3 with SLP_EN is recorded", kPm1CntPort, 4, 0x3400, false},
      {"S5 with SLP_EN, dword", kPm1CntPort, 4, 0x3C01, true},
      {"S5 with SLP_EN, byte write to bits 8-15", kPm1CntPort + 1, 1, 0x3C, true},
      {"S5 with SLP_EN, word write", kPm1CntPort, 2, 0x3C00, true},
  };
  BoardDevices &D = PowerOn();
  for (const Case &C : Cases) {
    RunResult R = RunFirmware([&] { Out(C.Port, C.Value, C.Width); });
    EXPECT_EQ(R.Kind, C.PowersOff ? Outcome::ResetShutdown : Outcome::Halt) << C.What;
    // SLP_EN is write-only: it never reads back.
    EXPECT_EQ(In(kPm1CntPort, 4) & ACPI_PM1_CNT_SLP_EN, 0u) << C.What;
  }
  EXPECT_EQ(D.Pm->SleepRequests(), std::vector<uint8_t>{5});
}

TEST(AcpiPmControl, ChipsetShutdownSequenceEndsTheRunAsPowerOff) {
  BoardDevices &D = PowerOn();
  Out(PCH_ACPI_IO_BASE + ACPI_GPE0_EN + 4, 0xFFFF, 4);
  RunResult R = RunFirmware([] {
    Out(0x187C, 0, 4);
    Out(0x1800, 0x0100, 2);
    uint32_t V = In(0x1804, 4);
    Out(0x1804, (V & 0xFFFFC3FF) | 0x1C00, 4);
    Out(0x1804, V | 0x3C00, 4);
  });
  EXPECT_EQ(R.Kind, Outcome::ResetShutdown);
  EXPECT_NE(R.Message.find("S5"), std::string::npos);
  EXPECT_EQ(D.Pm->Gpe0Enable(1), 0xFFFFu); // the other GPE0 enables are kept
}

TEST(AcpiPmRegisters, StoredRegistersAndPartialAccess) {
  BoardDevices &D = PowerOn();
  Out(kSmiEnPort, 0x12345678, 4);
  Out(kSmiEnPort + 1, 0xAB, 1);
  EXPECT_EQ(D.Pm->SmiEnable(), 0x1234AB78u);
  EXPECT_EQ(In(kSmiEnPort + 2, 2), 0x1234u);
  Out(PCH_ACPI_IO_BASE + ACPI_PM1_EN, 0x0121, 2);
  EXPECT_EQ(In(PCH_ACPI_IO_BASE + ACPI_PM1_EN, 2), 0x0121u);
  // A dword read across PM1_STS and PM1_EN returns both.
  EXPECT_EQ(In(kPm1StsPort, 4) >> 16, 0x0121u);
  // Bytes past the timer lie in a gap nobody decodes: all ones.
  EXPECT_EQ(In(kPmTmrPort + 2, 4) >> 16, 0xFFFFu);
  EXPECT_EQ(In(PCH_ACPI_IO_BASE + 0x10, 4), 0xFFFFFFFFu);
}

// One run of bytes of an access that a register holds: the register, then
// the access's bytes from First on, Count of them.
struct Piece {
  uint16_t Register;
  uint8_t Size;
  unsigned First, Count;
  bool operator==(const Piece &) const = default;
};

std::ostream &operator<<(std::ostream &Out, const Piece &P) {
  return Out << "[register " << P.Register << "/" << +P.Size << ": bytes " << P.First << "+"
             << P.Count << "]";
}

// The split of an access over a register table whose entries are given
// byte by byte (bytes past them lie in a gap). Each byte is looked up at
// most once: a split that asks for a byte again has not got past it, and
// would ask for ever.
bool Split(const std::vector<AcpiPmRegister> &Table, uint16_t Offset, uint8_t Width,
           std::vector<Piece> *Pieces) {
  std::vector<int> Lookups(Table.size() + 8, 0);
  auto RegisterAt = [&](uint16_t At) {
    if (At < Lookups.size() && ++Lookups[At] > 1)
      throw std::runtime_error("byte " + std::to_string(At) +
                               " looked up again: the split does not get past it");
    return At < Table.size() ? Table[At] : AcpiPmRegister{At, 0};
  };
  return SplitRegisterAccess(Offset, Width, RegisterAt,
                             [&](AcpiPmRegister R, unsigned First, unsigned Count) {
                               Pieces->push_back({R.Offset, R.Size, First, Count});
                             });
}

// An access falls on the registers that hold its bytes, a byte that none
// holds on its own. A table entry that does not hold the byte it is looked
// up for -- a wrong offset or size in the register header -- stops the
// access, said so, instead of spinning on that byte or reading below the
// register.
TEST(AcpiPmRegisters, AnAccessStopsAtAnEntryThatDoesNotHoldItsByte) {
  // Two words, then a dword, as PM1 status, enable and control lie.
  const std::vector<AcpiPmRegister> Pm1 = {{0, 2}, {0, 2}, {2, 2}, {2, 2},
                                           {4, 4}, {4, 4}, {4, 4}, {4, 4}};
  // The enable register's bytes given to nobody.
  const std::vector<AcpiPmRegister> Gap = {{0, 2}, {0, 2}, {2, 0}, {3, 0}, {4, 4}};
  // The enable register set one byte late (at 3): byte 2 is left with the
  // status register, which ends before it.
  const std::vector<AcpiPmRegister> EndsBefore = {{0, 2}, {0, 2}, {0, 2}, {3, 2}, {3, 2}};
  // The status register set one byte late (at 1) while byte 0 still looks
  // it up: the register starts after the byte.
  const std::vector<AcpiPmRegister> StartsAfter = {{1, 2}, {1, 2}, {1, 2}, {3, 1}};
  struct Case {
    const char *What;
    const std::vector<AcpiPmRegister> &Table;
    uint16_t Offset;
    uint8_t Width;
    bool Whole;
    std::vector<Piece> Pieces;
  };
  const Case Cases[] = {
      {"a dword over two words", Pm1, 0, 4, true, {{0, 2, 0, 2}, {2, 2, 2, 2}}},
      {"a word inside a dword", Pm1, 5, 2, true, {{4, 4, 0, 2}}},
      {"a word across two registers", Pm1, 3, 2, true, {{2, 2, 0, 1}, {4, 4, 1, 1}}},
      {"a dword that runs past the last register",
       Pm1,
       6,
       4,
       true,
       {{4, 4, 0, 2}, {8, 0, 2, 1}, {9, 0, 3, 1}}},
      {"a dword over a gap", Gap, 0, 4, true, {{0, 2, 0, 2}, {2, 0, 2, 1}, {3, 0, 3, 1}}},
      {"a register that ends before the byte", EndsBefore, 0, 4, false, {{0, 2, 0, 2}}},
      {"the same byte alone", EndsBefore, 2, 1, false, {}},
      {"a register that starts after the byte", StartsAfter, 0, 2, false, {}},
  };
  for (const Case &C : Cases) {
    std::vector<Piece> Pieces;
    bool Whole = false;
    try {
      Whole = Split(C.Table, C.Offset, C.Width, &Pieces);
    } catch (const std::exception &E) {
      ADD_FAILURE() << C.What << ": " << E.what();
      continue;
    }
    EXPECT_EQ(Whole, C.Whole) << C.What << (C.Whole ? ": refused" : ": accepted");
    EXPECT_EQ(Pieces, C.Pieces) << C.What;
  }
}

// The block's own table, from the register header: every access of 1, 2
// or 4 bytes in the block splits whole, each byte once, in a register that
// holds it.
TEST(AcpiPmRegisters, TheBlocksTableHoldsEveryByteItNames) {
  for (unsigned Offset = 0; Offset < ACPI_GPE0_EN + 4 * ACPI_GPE0_DWORDS; ++Offset) {
    for (uint8_t Width : {1, 2, 4}) {
      unsigned Next = 0;
      bool Whole = SplitRegisterAccess(
          (uint16_t)Offset, Width, AcpiPmBlock::RegisterAt,
          [&](AcpiPmRegister R, unsigned First, unsigned Count) {
            EXPECT_EQ(First, Next) << Offset << "+" << +Width;
            unsigned At = Offset + First;
            if (R.Size != 0)
              EXPECT_TRUE(R.Offset <= At && At + Count <= (unsigned)R.Offset + R.Size)
                  << "offset " << At << ": register " << R.Offset << "/" << +R.Size;
            Next = First + Count;
          });
      EXPECT_TRUE(Whole) << "offset " << Offset << ", " << +Width << " bytes";
      EXPECT_EQ(Next, Width) << "offset " << Offset << ", " << +Width << " bytes";
    }
  }
}

} // namespace
} // namespace emu
