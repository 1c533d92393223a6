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
