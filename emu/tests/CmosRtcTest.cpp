// CMOS RAM banks and index rules; the RTC's data formats, running time,
// update-in-progress window, setting the time, and register C's flags.
#include <gtest/gtest.h>

#include "emu/tests/DeviceTestSupport.h"

namespace emu {
namespace {

using namespace emu::test;

uint8_t CmosRead(uint8_t Index) {
  if (Index < 0x80) {
    Out(0x70, Index);
    return (uint8_t)In(0x71);
  }
  Out(0x72, Index);
  return (uint8_t)In(0x73);
}

void CmosWrite(uint8_t Index, uint8_t Value) {
  Out(Index < 0x80 ? 0x70 : 0x72, Index);
  Out(Index < 0x80 ? 0x71 : 0x73, Value);
}

Board BoardStartingAt(CivilTime T) {
  Board B;
  B.RtcStart = T;
  return B;
}

TEST(Cmos, BothBanksAndTheirIndexRules) {
  Board B;
  B.Cmos = {{0x40, 0x11}, {0xAC, 0x22}};
  BoardDevices &D = PowerOn(B);
  EXPECT_EQ(CmosRead(0x40), 0x11);
  EXPECT_EQ(CmosRead(0xAC), 0x22);
  EXPECT_EQ(CmosRead(0x41), 0x00); // RAM starts cleared

  // An index written through 0x72 always addresses the upper bank.
  Out(0x72, 0x2C);
  Out(0x73, 0x5A);
  EXPECT_EQ(D.Cmos->Peek(0xAC), 0x5A);
  EXPECT_EQ(D.Cmos->Peek(0x2C), 0x00);
  EXPECT_EQ(In(0x72), 0xACu);

  // Bit 7 of port 0x70 masks NMI and is not part of the index.
  Out(0x70, 0x80 | 0x40);
  EXPECT_TRUE(D.Cmos->NmiMasked());
  EXPECT_EQ(In(0x71), 0x11u);
  Out(0x70, 0x40);
  EXPECT_FALSE(D.Cmos->NmiMasked());

  // A word write to 0x70 is the index cycle and then the data cycle.
  Out(0x70, 0x7742, 2);
  EXPECT_EQ(D.Cmos->Peek(0x42), 0x77);
  EXPECT_EQ(CmosRead(RTC_REGISTER_D), RTC_D_VRT);
}

TEST(Rtc, DataFormatsFollowRegisterB) {
  struct Case {
    CivilTime Start;
    uint8_t RegisterB;
    // seconds, minutes, hours, day of week, date, month, year, century
    uint8_t Expected[8];
  };
  const CivilTime Evening{2026, 12, 14, 22, 45, 37}; // a Monday
  const CivilTime Midnight{2027, 1, 1, 0, 0, 5};     // a Friday
  const Case Cases[] = {
      {Evening, 0x02, {0x37, 0x45, 0x22, 2, 0x14, 0x12, 0x26, 0x20}},
      {Evening, 0x06, {37, 45, 22, 2, 14, 12, 26, 20}},
      {Evening, 0x00, {0x37, 0x45, 0x90, 2, 0x14, 0x12, 0x26, 0x20}}, // 10 PM
      {Evening, 0x04, {37, 45, 0x8A, 2, 14, 12, 26, 20}},
      {Midnight, 0x00, {0x05, 0x00, 0x12, 6, 0x01, 0x01, 0x27, 0x20}}, // 12 AM
      {Midnight, 0x04, {5, 0, 12, 6, 1, 1, 27, 20}},
  };
  const uint8_t Registers[8] = {RTC_SECONDS,      RTC_MINUTES, RTC_HOURS, RTC_DAY_OF_WEEK,
                                RTC_DAY_OF_MONTH, RTC_MONTH,   RTC_YEAR,  CMOS_CENTURY};
  BoardDevices &D = PowerOn();
  for (const Case &C : Cases) {
    // Set the start as firmware would, in binary 24-hour mode, then switch.
    CmosWrite(RTC_REGISTER_B, RTC_B_SET | RTC_B_DM | RTC_B_24H);
    CmosWrite(RTC_SECONDS, (uint8_t)C.Start.Second);
    CmosWrite(RTC_MINUTES, (uint8_t)C.Start.Minute);
    CmosWrite(RTC_HOURS, (uint8_t)C.Start.Hour);
    CmosWrite(RTC_DAY_OF_MONTH, (uint8_t)C.Start.Day);
    CmosWrite(RTC_MONTH, (uint8_t)C.Start.Month);
    CmosWrite(RTC_YEAR, (uint8_t)(C.Start.Year % 100));
    CmosWrite(CMOS_CENTURY, (uint8_t)(C.Start.Year / 100));
    CmosWrite(RTC_REGISTER_B, C.RegisterB);
    EXPECT_EQ(D.Cmos->Now(), C.Start);
    for (int I = 0; I < 8; ++I)
      EXPECT_EQ(CmosRead(Registers[I]), C.Expected[I])
          << "register " << +Registers[I] << " with B = " << +C.RegisterB;
  }
}

TEST(Rtc, RunsFromTheBoardsStartTimeOnVirtualTime) {
  BoardDevices &D = PowerOn(BoardStartingAt({2026, 12, 31, 23, 59, 59}));
  EXPECT_EQ(CmosRead(RTC_YEAR), 0x26);
  Wait(kPsPerSecond);
  EXPECT_EQ(D.Cmos->Now(), (CivilTime{2027, 1, 1, 0, 0, 0}));
  EXPECT_EQ(CmosRead(RTC_DAY_OF_WEEK), 6); // Friday
  Wait(3600 * kPsPerSecond);
  EXPECT_EQ(CmosRead(RTC_HOURS), 0x01);
  // The default board starts at 2026-12-14 12:00:00.
  EXPECT_EQ(Board{}.RtcStart, (CivilTime{2026, 12, 14, 12, 0, 0}));
}

TEST(Rtc, UpdateInProgressDuringTheLast244MicrosecondsOfEachSecond) {
  BoardDevices &D = PowerOn();
  struct Case {
    uint64_t AtPs;
    bool Uip;
    uint8_t Seconds; // what the seconds register reads at that moment
  };
  constexpr uint64_t S = kPsPerSecond, Us = kPsPerUs;
  const Case Cases[] = {
      {S - 245 * Us, false, 0x00},    {S - 244 * Us, true, 0x00},
      {S - 1 * Us, true, 0x00},       {S, false, 0x01},
      {S + 10 * Us, false, 0x01},     {2 * S - 244 * Us, true, 0x01},
      {7 * S - 100 * Us, true, 0x06},
  };
  Out(0x70, RTC_REGISTER_A);
  for (const Case &C : Cases) {
    WaitForPortAccessAt(C.AtPs);
    uint8_t A = (uint8_t)In(0x71);
    EXPECT_EQ((A & RTC_A_UIP) != 0, C.Uip) << "at " << C.AtPs << " ps";
    EXPECT_EQ(A & 0x7F, 0x26) << "rate bits";
    EXPECT_EQ(D.Cmos->Peek(RTC_SECONDS), C.Seconds) << "at " << C.AtPs << " ps";
  }
}

TEST(Rtc, SettingTheTime) {
  BoardDevices &D = PowerOn();
  // With SET the clock stands; clearing it restarts a full second.
  Wait(kPsPerSecond / 2);
  CmosWrite(RTC_REGISTER_B, RTC_B_SET | RTC_B_24H);
  CmosWrite(RTC_HOURS, 0x08);
  CmosWrite(RTC_MINUTES, 0x30);
  CmosWrite(RTC_SECONDS, 0x15);
  CmosWrite(RTC_DAY_OF_MONTH, 0x29);
  CmosWrite(RTC_MONTH, 0x02);
  CmosWrite(RTC_YEAR, 0x28);
  Wait(5 * kPsPerSecond);
  EXPECT_EQ(D.Cmos->Now(), (CivilTime{2028, 2, 29, 8, 30, 15}));
  EXPECT_EQ(CmosRead(RTC_REGISTER_A) & RTC_A_UIP, 0); // no updates while SET
  CmosWrite(RTC_REGISTER_B, RTC_B_24H);
  uint64_t Restarted = NowPs();
  Out(0x70, RTC_SECONDS);
  // Two reads in a row, one port access apart, straddle the update.
  WaitForPortAccessAt(Restarted + kPsPerSecond - Machine::Current().Costs().PortIoPs / 2);
  EXPECT_EQ(In(0x71), 0x15u);
  EXPECT_EQ(In(0x71), 0x16u);

  // Written while running, in 12-hour mode: the written field takes, the
  // others run on, and so does the phase of the second.
  CmosWrite(RTC_REGISTER_B, 0x00);
  CmosWrite(RTC_HOURS, 0x87); // 7 PM
  EXPECT_EQ(D.Cmos->Now().Hour, 19);
  EXPECT_EQ(D.Cmos->Now().Minute, 30);
  CmosWrite(RTC_DAY_OF_WEEK, 0x03);
  Wait(86400 * kPsPerSecond);
  EXPECT_EQ(CmosRead(RTC_DAY_OF_WEEK), 0x04); // the written weekday runs on
  EXPECT_EQ(D.Cmos->Now().Day, 1);
  EXPECT_EQ(D.Cmos->Now().Month, 3);
}

TEST(Rtc, RegisterCFlagsAreRaisedByTimeAndClearedByReading) {
  PowerOn();
  CmosWrite(RTC_REGISTER_A, 0x26); // periodic rate 1024 Hz
  CmosWrite(RTC_REGISTER_B, RTC_B_24H | RTC_B_UIE);
  Out(0x70, RTC_REGISTER_C);
  EXPECT_EQ(In(0x71), 0u);
  Wait(kPsPerMs);
  EXPECT_EQ(In(0x71), (uint32_t)RTC_C_PF); // PIE off: no IRQF
  Wait(kPsPerSecond);
  EXPECT_EQ(In(0x71), (uint32_t)(RTC_C_IRQF | RTC_C_PF | RTC_C_UF));
  EXPECT_EQ(In(0x71), 0u);
}

} // namespace
} // namespace emu
