// The machine core: processor state, PCIe configuration space, the port
// watch, time, safe points and interrupt delivery, halting.
#include <gtest/gtest.h>

#include <vector>

#include "emu/machine/Machine.h"
#include "lib/hal/Hal.h"

namespace {

class MachineTest : public ::testing::Test {
protected:
  void SetUp() override { HalSetMachineTable(emu::Machine::Create().HalTable()); }
  emu::Machine &M() { return emu::Machine::Current(); }
};

TEST_F(MachineTest, CpuidFollowsCr4AndXcr0) {
  UINT32 A, B, C, D;
  AsmCpuid(1, &A, &B, &C, &D);
  EXPECT_EQ(A, 0x000906ECu);
  EXPECT_EQ(C & (1u << 27), 0u); // OSXSAVE clear until CR4 says so
  AsmWriteCr4(AsmReadCr4() | (1ULL << 18));
  AsmCpuid(1, &A, &B, &C, &D);
  EXPECT_NE(C & (1u << 27), 0u);

  AsmCpuidEx(0xD, 0, &A, &B, &C, &D);
  EXPECT_EQ(B, 0x240u); // x87 and SSE areas only
  AsmWriteXcr0(7);
  AsmCpuidEx(0xD, 0, &A, &B, &C, &D);
  EXPECT_EQ(B, 0x340u); // with the AVX area
  EXPECT_EQ(C, 0x440u);
  // XSETBV refuses AVX without SSE and bits the processor lacks.
  AsmWriteXcr0(5);
  AsmWriteXcr0(0x101);
  EXPECT_EQ(AsmReadXcr0(), 7u);
  // TSC leaves describe the board's TSC rate.
  AsmCpuid(0x15, &A, &B, &C, &D);
  EXPECT_EQ(24'000'000ULL * B / A, M().Time().TscHz());
}

TEST_F(MachineTest, MsrsReadAsStoredAndTscFollowsTheClock) {
  EXPECT_EQ(AsmReadMsr64(0x1B), 0xFEE00900u);
  AsmWriteMsr64(0x199, 0x2A00);
  EXPECT_EQ(AsmReadMsr64(0x199), 0x2A00u);
  uint64_t Before = AsmReadMsr64(0x10);
  M().Tick(emu::kPsPerUs); // one microsecond: 3600 ticks, plus the read itself
  uint64_t After = AsmReadMsr64(0x10);
  EXPECT_GE(After - Before, 3600u);
  EXPECT_LT(After - Before, 3600u + 1000u);
  M().Cpu().SetMsr(0x123, 5, true);
  uint64_t V;
  EXPECT_FALSE(M().Cpu().WriteMsr(0x123, 6)); // read-only refuses
  EXPECT_TRUE(M().Cpu().ReadMsr(0x123, &V));
  EXPECT_EQ(V, 5u);
  EXPECT_FALSE(M().Cpu().ReadMsr(0xDEAD, &V));
}

class TestFunction : public emu::PciFunction {
public:
  TestFunction() : PciFunction(0x8086, 0x1234, 0x020000, 3) {
    DefineBar(0, 0x10000, false, true);
    DefineBar(2, 0x20, true);
  }
};

TEST_F(MachineTest, PciConfigurationSpace) {
  TestFunction F;
  M().Pci().Add(0, 3, 0, &F);
  uint64_t Cfg = emu::PciExpressAddress(0, 3, 0, 0);
  EXPECT_EQ(MmioRead32(Cfg), 0x12348086u);
  EXPECT_EQ(MmioRead8(Cfg + 8), 3u);
  EXPECT_EQ(MmioRead32(Cfg + 8) >> 8, 0x020000u);
  // Absent functions read all ones at every width and drop writes.
  uint64_t Absent = emu::PciExpressAddress(0, 3, 1, 0);
  EXPECT_EQ(MmioRead8(Absent), 0xFFu);
  EXPECT_EQ(MmioRead16(Absent), 0xFFFFu);
  EXPECT_EQ(MmioRead32(Absent), 0xFFFFFFFFu);
  EXPECT_EQ(MmioRead64(Absent), ~0ULL);
  MmioWrite32(Absent + 4, 7);
  EXPECT_EQ(MmioRead32(Absent + 4), 0xFFFFFFFFu);
  // BAR sizing: all ones in, the size mask with the type bits out.
  MmioWrite32(Cfg + 0x10, 0xFFFFFFFF);
  EXPECT_EQ(MmioRead32(Cfg + 0x10), 0xFFFF0004u); // 64 KiB, 64-bit memory
  MmioWrite32(Cfg + 0x18, 0xFFFFFFFF);
  EXPECT_EQ(MmioRead32(Cfg + 0x18), 0xFFFFFFE1u); // 32 bytes of I/O
  MmioWrite32(Cfg + 0x10, 0xF7D00000);
  MmioWrite32(Cfg + 0x14, 0x1);
  EXPECT_EQ(F.BarAddress(0), 0x1F7D00000ULL);
  // Read-only registers keep their value.
  MmioWrite16(Cfg, 0x1111);
  EXPECT_EQ(MmioRead16(Cfg), 0x8086u);
}

TEST_F(MachineTest, IoWatchMatchesOnlyEnabledIoSlotsCoveringTheAccess) {
  struct Case {
    const char *Name;
    uint64_t Cr4De, Dr0, Dr7;
    uint16_t Port;
    uint8_t Width;
    uint32_t Hits;
  };
  const uint64_t IoSlot0 = 0x400 | 0x1 | (2u << 16); // L0, RW0 = I/O, LEN0 = 1 byte
  const Case Cases[] = {
      {"byte watch hit", 1, 0x80, IoSlot0, 0x80, 1, 1},
      {"neighbour port", 1, 0x80, IoSlot0, 0x81, 1, 0},
      {"wider access covers it", 1, 0x80, IoSlot0, 0x80, 4, 1},
      {"CR4.DE clear", 0, 0x80, IoSlot0, 0x80, 1, 0},
      {"slot disabled", 1, 0x80, 0x400 | (2u << 16), 0x80, 1, 0},
      {"global enable", 1, 0x80, 0x400 | 0x2 | (2u << 16), 0x80, 1, 1},
      {"data write slot", 1, 0x80, 0x400 | 0x1 | (1u << 16), 0x80, 1, 0},
      {"dword watch", 1, 0xCF8, 0x400 | 0x1 | (2u << 16) | (3u << 18), 0xCFA, 1, 1},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    M().Cpu().Cr4 = C.Cr4De ? (M().Cpu().Cr4 | CR4_DE) : (M().Cpu().Cr4 & ~CR4_DE);
    M().Cpu().Dr[0] = C.Dr0;
    M().Cpu().Dr[7] = C.Dr7;
    EXPECT_EQ(M().IoWatchHits(C.Port, C.Width), C.Hits);
  }
}

// A port or MMIO device that answers its own tag at every address.
class Tagged : public emu::PortDevice, public emu::MmioDevice {
public:
  explicit Tagged(uint8_t Tag) : Tag_(Tag) {}
  uint32_t IoRead(uint16_t, uint8_t) override { return Tag_; }
  void IoWrite(uint16_t, uint8_t, uint32_t) override {}
  uint64_t MmioRead(uint64_t, uint8_t) override { return Tag_; }
  void MmioWrite(uint64_t, uint8_t, uint64_t) override {}

private:
  uint8_t Tag_;
};

// Each step claims or gives up ports, then every port of the case is read
// through lib/hal: a device that gave its ports up, or whose claim a later
// one replaced, must not answer any more (0xFF: nobody).
TEST_F(MachineTest, EachPortIsAnsweredByTheClaimInForce) {
  Tagged A(0xA), B(0xB), C(0xC);
  struct Step {
    uint16_t First, Last; // a claim of [First, Last]; Last < First: Unmap
    Tagged *Device;
  };
  struct Case {
    const char *What;
    std::vector<Step> Steps;
    std::vector<std::pair<uint16_t, uint8_t>> Reads; // port, the tag that answers
  } const Cases[] = {
      {"two claims side by side",
       {{0x100, 0x103, &A}, {0x104, 0x107, &B}},
       {{0xFF, 0xFF}, {0x100, 0xA}, {0x103, 0xA}, {0x104, 0xB}, {0x107, 0xB}, {0x108, 0xFF}}},
      {"a later claim over part of an older one replaces all of it",
       {{0x100, 0x107, &A}, {0x104, 0x105, &B}},
       {{0x100, 0xFF}, {0x103, 0xFF}, {0x104, 0xB}, {0x105, 0xB}, {0x106, 0xFF}}},
      {"given up, then claimed by another",
       {{0x100, 0x103, &A}, {1, 0, &A}, {0x102, 0x102, &C}},
       {{0x100, 0xFF}, {0x101, 0xFF}, {0x102, 0xC}, {0x103, 0xFF}}},
      {"given up: every range of the device",
       {{0x100, 0x101, &A}, {0x200, 0x201, &A}, {0x300, 0x300, &B}, {1, 0, &A}},
       {{0x100, 0xFF}, {0x201, 0xFF}, {0x300, 0xB}}},
      {"the last port of the space", {{0xFFFE, 0xFFFF, &C}}, {{0xFFFD, 0xFF}, {0xFFFF, 0xC}}},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.What);
    for (const Step &S : K.Steps) {
      if (S.Last < S.First)
        M().Ports().Unmap(S.Device);
      else
        M().Ports().Map(S.First, S.Last, S.Device);
    }
    for (auto [Port, Tag] : K.Reads)
      EXPECT_EQ(+IoRead8(Port), +Tag) << "port 0x" << std::hex << Port;
    for (Tagged *D : {&A, &B, &C})
      M().Ports().Unmap(D);
  }
}

// The same for memory-mapped claims, read once before each change so that
// the bus has found (and may keep) the range the next read must not reach.
TEST_F(MachineTest, EachAddressIsAnsweredByTheClaimInForce) {
  Tagged A(0xA), B(0xB);
  const uint64_t Base = 0xF0000000;
  // A claimed and read, then given up: nothing answers.
  M().Mmio().Map(Base, 0x1000, &A);
  EXPECT_EQ(+MmioRead8(Base + 0x10), 0xAu);
  M().Mmio().Unmap(&A);
  EXPECT_EQ(+MmioRead8(Base + 0x10), 0xFFu);
  // Moved, as a BAR is: the new place answers, the old one does not.
  M().Mmio().Map(Base, 0x1000, &A);
  EXPECT_EQ(+MmioRead8(Base + 0x10), 0xAu);
  M().Mmio().Unmap(&A);
  M().Mmio().Map(Base + 0x4000, 0x1000, &A);
  EXPECT_EQ(+MmioRead8(Base + 0x4010), 0xAu);
  EXPECT_EQ(+MmioRead8(Base + 0x10), 0xFFu);
  // Another device claims the same base: it answers.
  M().Mmio().Map(Base + 0x4000, 0x1000, &B);
  EXPECT_EQ(+MmioRead8(Base + 0x4010), 0xBu);
  M().Mmio().Unmap(&B);
  // A claim inside another's range (a BAR placed over a window) answers
  // its own addresses, also after the outer range answered the last read.
  M().Mmio().Map(Base, 0x10000, &A);
  M().Mmio().Map(Base + 0x8000, 0x100, &B);
  EXPECT_EQ(+MmioRead8(Base + 0x10), 0xAu);
  EXPECT_EQ(+MmioRead8(Base + 0x8010), 0xBu);
  EXPECT_EQ(+MmioRead8(Base + 0x7FFF), 0xAu);
  EXPECT_EQ(+MmioRead8(Base + 0x80FF), 0xBu);
}

TEST_F(MachineTest, InterruptsAreDeliveredAtSafePointsOnlyWithIfSet) {
  std::vector<bool> IfInHandler;
  int Source = M().AddInterruptSource("test", [&] { IfInHandler.push_back(GetInterruptState()); });
  M().AssertInterrupt(Source);
  AsmReadTsc(); // a safe point, but interrupts are off
  EXPECT_TRUE(IfInHandler.empty());
  EnableInterrupts(); // taken at the next safe point, not inside STI itself
  EXPECT_TRUE(IfInHandler.empty());
  AsmReadTsc();
  ASSERT_EQ(IfInHandler.size(), 1u);
  EXPECT_FALSE(IfInHandler[0]); // as through an interrupt gate
  EXPECT_TRUE(GetInterruptState());
  AsmReadTsc();
  EXPECT_EQ(IfInHandler.size(), 1u); // delivered once
  // Asserted twice before it is taken: still one interrupt, and nothing is
  // left pending after it (a halt would not wait otherwise).
  M().AssertInterrupt(Source);
  M().AssertInterrupt(Source);
  EXPECT_TRUE(M().InterruptPending());
  AsmReadTsc();
  EXPECT_EQ(IfInHandler.size(), 2u);
  EXPECT_FALSE(M().InterruptPending());
}

// A clock's count is Ps x Hz / 10^12 rounded down, exactly, for the PM
// timer and for clocks up to the TSC's rates, from the first second to
// the last picosecond the clock can hold, and at the instant of a tick
// that is no whole second (the PM timer's 715,909th, at 200 ms).
TEST(Clock, CountsAreExactForEveryRateAndTime) {
  const uint64_t Rates[] = {emu::kPmTimerHz, 18'446'744,       18'446'745,
                            24'000'000,      3'600'000'000ULL, 5'000'000'000ULL};
  const uint64_t Times[] = {0,
                            1,
                            emu::kPsPerSecond - 1,
                            emu::kPsPerSecond,
                            200'000'000'000ULL,
                            7 * emu::kPsPerSecond + 999'999'999'999ULL,
                            86'400 * emu::kPsPerSecond + 123'456'789,
                            UINT64_MAX};
  for (uint64_t Hz : Rates) {
    for (uint64_t Ps : Times) {
      SCOPED_TRACE(testing::Message() << Hz << " Hz at " << Ps << " ps");
      emu::Clock C(Hz);
      C.Advance(Ps);
      uint64_t Exact = (uint64_t)((unsigned __int128)Ps * Hz / emu::kPsPerSecond);
      EXPECT_EQ(C.Ticks(Hz), Exact);
      EXPECT_EQ(C.Tsc(), Exact);
    }
  }
}

TEST_F(MachineTest, HaltJumpsToTheNextEventAndScheduledOrderHolds) {
  std::vector<int> Order;
  int Source = M().AddInterruptSource("timer", [&] { Order.push_back(0); });
  uint64_t Start = M().Time().NowPs();
  M().Events().ScheduleAt(Start + 5 * emu::kPsPerMs, [&] { Order.push_back(2); });
  M().Events().ScheduleAt(Start + 3 * emu::kPsPerMs, [&] { Order.push_back(1); });
  M().Events().ScheduleAt(Start + 5 * emu::kPsPerMs, [&] {
    Order.push_back(3);
    M().AssertInterrupt(Source);
  });
  EnableInterruptsAndSleep();
  EXPECT_EQ(Order, (std::vector<int>{1, 2, 3, 0}));
  EXPECT_EQ(M().Time().NowPs(), Start + 5 * emu::kPsPerMs);
}

// Events run at their time, never before: also when the first one is
// cancelled, or when an action schedules another ahead of those waiting.
TEST_F(MachineTest, EventsRunAtTheirTimeAfterCancelsAndLateSchedules) {
  std::vector<std::pair<int, uint64_t>> Ran; // which, and when
  uint64_t T0 = M().Time().NowPs();
  auto Note = [&](int Which) { return [&, Which] { Ran.push_back({Which, M().Time().NowPs()}); }; };
  emu::Scheduler &E = M().Events();
  emu::Scheduler::EventId First = E.ScheduleAt(T0 + 1 * emu::kPsPerMs, Note(1));
  E.ScheduleAt(T0 + 5 * emu::kPsPerMs, [&] {
    Ran.push_back({2, M().Time().NowPs()});
    // Due at once, and one ahead of event 4.
    E.ScheduleAt(M().Time().NowPs(), Note(3));
    E.ScheduleAt(T0 + 6 * emu::kPsPerMs, Note(5));
  });
  E.ScheduleAt(T0 + 8 * emu::kPsPerMs, Note(4));
  E.Cancel(First);
  ASSERT_EQ(E.NextDue(), T0 + 5 * emu::kPsPerMs);
  M().Tick(2 * emu::kPsPerMs);
  EXPECT_TRUE(Ran.empty()); // the cancelled event's time has passed: nothing due
  M().Tick(3 * emu::kPsPerMs);
  EXPECT_EQ(Ran, (std::vector<std::pair<int, uint64_t>>{{2, T0 + 5 * emu::kPsPerMs},
                                                        {3, T0 + 5 * emu::kPsPerMs}}));
  ASSERT_EQ(E.NextDue(), T0 + 6 * emu::kPsPerMs);
  M().Tick(emu::kPsPerMs / 2);
  EXPECT_EQ(Ran.size(), 2u);
  M().Tick(3 * emu::kPsPerMs);
  ASSERT_EQ(Ran.size(), 4u);
  EXPECT_EQ(Ran[2].first, 5);
  EXPECT_EQ(Ran[3].first, 4);
  EXPECT_FALSE(E.NextDue().has_value());
  EXPECT_TRUE(E.Empty());
}

TEST_F(MachineTest, HaltWithNothingToWakeItEndsTheRun) {
  emu::RunResult R = M().EnterRun([] { EnableInterruptsAndSleep(); }, emu::RunResult{});
  EXPECT_EQ(R.Kind, emu::Outcome::Halt);
  M().Events().ScheduleAt(M().Time().NowPs() + 1000, [] {});
  R = M().EnterRun(
      [] {
        DisableInterrupts();
        CpuSleep();
      },
      emu::RunResult{});
  EXPECT_EQ(R.Kind, emu::Outcome::Halt);
  EXPECT_NE(R.Message.find("disabled"), std::string::npos);
}

TEST_F(MachineTest, ATimeLimitEndsTheRunOnceTheClockReachesIt) {
  uint64_t Limit = M().Time().NowPs() + 5 * emu::kPsPerMs;
  M().SetTimeLimit(Limit);
  uint64_t Last = 0;
  emu::RunResult R = M().EnterRun(
      [&] {
        for (;;) {
          Last = M().Time().NowPs();
          M().Tick(emu::kPsPerUs);
        }
      },
      emu::RunResult{});
  EXPECT_EQ(R.Kind, emu::Outcome::TimeLimit);
  EXPECT_NE(R.Message.find("5 ms"), std::string::npos) << R.Message;
  EXPECT_LT(Last, Limit);
  EXPECT_GE(M().Time().NowPs(), Limit);
  // A halt that jumps past the limit ends there too.
  M().SetTimeLimit(M().Time().NowPs() + emu::kPsPerMs);
  M().Events().ScheduleAt(M().Time().NowPs() + emu::kPsPerSecond, [] {});
  R = M().EnterRun([] { EnableInterruptsAndSleep(); }, emu::RunResult{});
  EXPECT_EQ(R.Kind, emu::Outcome::TimeLimit);
  // Off (0): nothing ends.
  M().SetTimeLimit(0);
  M().Tick(10 * emu::kPsPerSecond);
}

TEST_F(MachineTest, StatusCodesAreRecordedInOrder) {
  const uint32_t Data = 0xABCD;
  HalReportStatusCode(1, 0x03041000, 0, nullptr, nullptr, 0);
  HalReportStatusCode(0x80000002, 0x03041000, 2, nullptr, &Data, sizeof Data);
  ASSERT_EQ(M().StatusCodes().size(), 2u);
  EXPECT_EQ(M().StatusCodes()[0].Value, 0x03041000u);
  EXPECT_EQ(M().StatusCodes()[1].Type, 0x80000002u);
  EXPECT_EQ(M().StatusCodes()[1].Instance, 2u);
  EXPECT_EQ(M().StatusCodes()[1].Data.size(), sizeof Data);
}

} // namespace
