// The runtime producers other than variables: ResetSystem ending the run,
// the real-time clock through the board's CMOS clock, capsules, the CRC
// slot, the security verdicts and the end of a boot in BDS.
#include <cstring>
#include <string>
#include <vector>

#include "emu/standins/tests/StandInTestSupport.h"

namespace emu::standins {
namespace {

using namespace emu::standins::test;

// Runs without the core. PowerOn builds the board devices with the clock starting at RtcStart, and
// the Start calls fill the fixture's own Rt and Bs tables, which tests call directly.
class RuntimeTest : public ::testing::Test {
protected:
  void SetUp() override {
    Board B;
    // 22:45:37 on the given date. GetTime tests rely on hour 22, and the update test relies on
    // second 37 turning to 38.
    B.RtcStart = {2026, 12, 14, 22, 45, 37};
    Devices = &PowerOn(B);
    StartResetServices(&Rt);
    StartRealTimeClock(&Rt);
    StartCapsuleServices(&Rt);
    StartRuntimeServices(&Bs);
  }
  BoardDevices *Devices = nullptr;
  EFI_RUNTIME_SERVICES Rt{};
  EFI_BOOT_SERVICES Bs{};
};

TEST_F(RuntimeTest, ResetSystemEndsTheRunAsTheTypeSays) {
  struct Case {
    EFI_RESET_TYPE Type;
    Outcome Expected;
  };
  const Case Cases[] = {
      {EfiResetCold, Outcome::ResetCold},
      {EfiResetWarm, Outcome::ResetWarm},
      {EfiResetShutdown, Outcome::ResetShutdown},
      {EfiResetPlatformSpecific, Outcome::ResetCold},
  };
  // The reset data: a string, then (platform-specific) a GUID.
  struct {
    char16_t Text[7] = u"update";
    EFI_GUID Guid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  } Data;
  for (const Case &C : Cases) {
    // ResetSystem does not return, so it runs under RunFirmware, which reports how the run ended.
    RunResult R = RunFirmware([&] { Rt.ResetSystem(C.Type, EFI_ABORTED, sizeof Data, &Data); });
    EXPECT_EQ(R.Kind, C.Expected) << "type " << C.Type;
    // The run's code is the reset type's number, even where the outcome maps platform-specific to
    // cold.
    EXPECT_EQ(R.Code, (int)C.Type);
  }
  const std::vector<ResetCall> &Calls = StandIns().Reset.Calls;
  ASSERT_EQ(Calls.size(), std::size(Cases));
  EXPECT_EQ(Calls[3].Type, (uint32_t)EfiResetPlatformSpecific);
  EXPECT_EQ(Calls[3].Status, EFI_ABORTED);
  EXPECT_EQ(Calls[3].DataSize, sizeof Data);
  // Text holds the string up to its terminator, not the GUID after it.
  EXPECT_EQ(Calls[3].Text, "update");
  // Reset data that is not a terminated string is read within its size.
  RunResult R = RunFirmware([&] { Rt.ResetSystem(EfiResetWarm, EFI_SUCCESS, 5, u"abcdef"); });
  EXPECT_EQ(R.Kind, Outcome::ResetWarm);
  EXPECT_EQ(StandIns().Reset.Calls.back().Text, "ab");
}

// Register B as firmware writes it, through the CMOS ports.
void WriteRegisterB(uint8_t Value) {
  // Port 0x70 selects the CMOS register and 0x71 carries its data; 0x0B is register B.
  IoWrite8(0x70, 0x0B);
  IoWrite8(0x71, Value);
}

CivilTime Civil(const EFI_TIME &T) {
  return {T.Year, T.Month, T.Day, T.Hour, T.Minute, T.Second};
}

EFI_TIME Efi(CivilTime C, int16_t Zone = EFI_UNSPECIFIED_TIMEZONE, uint8_t Daylight = 0) {
  EFI_TIME T{};
  T.Year = (UINT16)C.Year;
  T.Month = (UINT8)C.Month;
  T.Day = (UINT8)C.Day;
  T.Hour = (UINT8)C.Hour;
  T.Minute = (UINT8)C.Minute;
  T.Second = (UINT8)C.Second;
  T.TimeZone = Zone;
  T.Daylight = Daylight;
  return T;
}

// BCD and binary, 12- and 24-hour: each format of register B.
constexpr uint8_t kFormats[] = {0x02, 0x06, 0x00, 0x04};

TEST_F(RuntimeTest, GetTimeReadsTheClockInEachDataFormat) {
  for (uint8_t B : kFormats) {
    WriteRegisterB(B);
    EFI_TIME T;
    EFI_TIME_CAPABILITIES Caps;
    ASSERT_EQ(Rt.GetTime(&T, &Caps), EFI_SUCCESS);
    EXPECT_EQ(Civil(T), Devices->Cmos->Now()) << "register B " << +B;
    // Hour 22 in every format shows that 12-hour readings are turned back into 24-hour time.
    EXPECT_EQ(T.Hour, 22);
    EXPECT_EQ(T.TimeZone, EFI_UNSPECIFIED_TIMEZONE);
    EXPECT_EQ(T.Nanosecond, 0u);
    EXPECT_EQ(Caps.Resolution, 1u);
    // 50 ppm, expressed in the field's units of 1e-6 ppm.
    EXPECT_EQ(Caps.Accuracy, 50'000'000u);
    EXPECT_FALSE(Caps.SetsToZero);
  }
  EXPECT_EQ(Rt.GetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(RuntimeTest, SetTimeRoundTripsThroughTheClockInEachDataFormat) {
  // Midnight and noon are the 12-hour edge cases. 2028-02-29 is a leap day, and 1999 lies before
  // the century turns.
  const CivilTime Times[] = {
      {2028, 2, 29, 0, 0, 5},   // midnight: 12 AM in 12-hour mode
      {2031, 7, 4, 12, 30, 59}, // noon: 12 PM
      {1999, 12, 31, 23, 59, 58},
  };
  for (uint8_t B : kFormats) {
    for (const CivilTime &C : Times) {
      WriteRegisterB(B);
      // Zone -60 and the daylight flag must come back from GetTime unchanged.
      EFI_TIME Set = Efi(C, -60, EFI_TIME_ADJUST_DAYLIGHT);
      ASSERT_EQ(Rt.SetTime(&Set), EFI_SUCCESS);
      EXPECT_EQ(Devices->Cmos->Now(), C) << "register B " << +B;
      // After SetTime, register B equals what was written: the format bits are kept and the SET
      // bit is cleared.
      EXPECT_EQ(Devices->Cmos->Peek(0x0B), B); // format kept, SET cleared
      EFI_TIME Got;
      ASSERT_EQ(Rt.GetTime(&Got, nullptr), EFI_SUCCESS);
      EXPECT_EQ(Civil(Got), C) << "register B " << +B;
      EXPECT_EQ(Got.TimeZone, -60);
      EXPECT_EQ(Got.Daylight, EFI_TIME_ADJUST_DAYLIGHT);
    }
  }
}

int gTicks = 0;
void EFIAPI CountTick(UINT64) {
  ++gTicks;
}

TEST_F(RuntimeTest, GetTimeWaitsOutTheUpdateInProgressWithInterruptsHeldOff) {
  // Just inside the last 244 us of a second: the time read must be the one
  // after the update. Timer ticks fall due meanwhile; none may cut into the
  // read, and they are taken once it is done.
  EFI_TIMER_ARCH_PROTOCOL *Timer = &StandIns().Timer.Protocol;
  ASSERT_EQ(Timer->RegisterHandler(Timer, CountTick), EFI_SUCCESS);
  // The next whole second, in picoseconds.
  uint64_t NextSecond = (NowPs() / kPsPerSecond + 1) * kPsPerSecond;
  // 200 us before the second boundary lies inside the update window.
  Machine::Current().Time().AdvanceTo(NextSecond - 200 * kPsPerUs);
  // The period is in 100 ns units, so 500 is 50 us, and ticks fall due during the 200 us wait.
  ASSERT_EQ(Timer->SetTimerPeriod(Timer, 500), EFI_SUCCESS); // 50 us
  EnableInterrupts();
  EFI_TIME T;
  ASSERT_EQ(Rt.GetTime(&T, nullptr), EFI_SUCCESS);
  EXPECT_GE(NowPs(), NextSecond);
  EXPECT_EQ(Civil(T), Devices->Cmos->Now());
  // Second 37 has turned to 38, so the read came after the update.
  EXPECT_EQ(T.Second, 38);
  // No tick handler ran during the read, and interrupts are enabled again afterwards.
  EXPECT_EQ(gTicks, 0);
  EXPECT_TRUE(GetInterruptState());
  WaitVirtualTime(0);
  // Letting time run delivers the held-off ticks as one handler call, not one per period missed.
  EXPECT_EQ(gTicks, 1);
}

TEST_F(RuntimeTest, InvalidTimesAreRefusedAndChangeNothing) {
  const CivilTime Good = {2027, 3, 1, 8, 0, 0};
  struct Case {
    const char *What;
    EFI_TIME Time;
  };
  // Each case is Good with a single field changed, so each case breaks exactly one rule.
  auto With = [&](auto Change) {
    EFI_TIME T = Efi(Good);
    Change(T);
    return T;
  };
  // 2027 is not a leap year. Zones run from -1440 to 1440 minutes. Daylight allows only bits 0 and
  // 1, so 4 is refused and 3 is accepted.
  const Case Cases[] = {
      {"month 13", With([](EFI_TIME &T) { T.Month = 13; })},
      {"month 0", With([](EFI_TIME &T) { T.Month = 0; })},
      {"day 0", With([](EFI_TIME &T) { T.Day = 0; })},
      {"February 29 of 2027", With([](EFI_TIME &T) { T.Month = 2, T.Day = 29; })},
      {"April 31", With([](EFI_TIME &T) { T.Month = 4, T.Day = 31; })},
      {"hour 24", With([](EFI_TIME &T) { T.Hour = 24; })},
      {"minute 60", With([](EFI_TIME &T) { T.Minute = 60; })},
      {"second 60", With([](EFI_TIME &T) { T.Second = 60; })},
      {"year 1899", With([](EFI_TIME &T) { T.Year = 1899; })},
      {"year 10000", With([](EFI_TIME &T) { T.Year = 10000; })},
      {"nanosecond 1e9", With([](EFI_TIME &T) { T.Nanosecond = 1'000'000'000; })},
      {"zone 1441", With([](EFI_TIME &T) { T.TimeZone = 1441; })},
      {"zone -1441", With([](EFI_TIME &T) { T.TimeZone = -1441; })},
      {"daylight bit 2", With([](EFI_TIME &T) { T.Daylight = 4; })},
  };
  for (const Case &C : Cases) {
    CivilTime Before = Devices->Cmos->Now();
    EXPECT_EQ(Rt.SetTime(&C.Time), EFI_INVALID_PARAMETER) << C.What;
    EXPECT_EQ(Rt.SetWakeupTime(TRUE, &C.Time), EFI_INVALID_PARAMETER) << C.What;
    // The clock reads the same after each refused call.
    EXPECT_EQ(Devices->Cmos->Now(), Before) << C.What;
  }
  EXPECT_EQ(Rt.SetTime(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt.SetWakeupTime(TRUE, nullptr), EFI_INVALID_PARAMETER);
  // The limits themselves are times.
  EFI_TIME Edge = With([](EFI_TIME &T) { T.TimeZone = -1440, T.Daylight = 3; });
  // Both limits are accepted: zone -1440 and daylight 3.
  EXPECT_EQ(Rt.SetTime(&Edge), EFI_SUCCESS);
}

TEST_F(RuntimeTest, WakeupTimeIsTheClocksAlarm) {
  // The alarm is checked in two formats: hour 18 is BCD 0x18 in the first and 6 plus the PM bit,
  // 0x86, in the second.
  for (uint8_t B : {uint8_t(0x02), uint8_t(0x04)}) {
    WriteRegisterB(B);
    EFI_TIME Wake = Efi({2027, 1, 2, 18, 15, 30});
    ASSERT_EQ(Rt.SetWakeupTime(TRUE, &Wake), EFI_SUCCESS);
    BOOLEAN Enabled = FALSE, Pending = TRUE;
    EFI_TIME Got;
    ASSERT_EQ(Rt.GetWakeupTime(&Enabled, &Pending, &Got), EFI_SUCCESS);
    EXPECT_TRUE(Enabled);
    // Pending was preset TRUE and comes back FALSE, so the service writes it.
    EXPECT_FALSE(Pending);
    EXPECT_EQ(Civil(Got), Civil(Wake)) << "register B " << +B;
    // In the chip: the alarm registers, in the clock's format, and AIE.
    EXPECT_EQ(Devices->Cmos->Peek(0x05), B == 0x02 ? 0x18 : 0x86); // 6 PM, binary 12-hour
    EXPECT_EQ(Devices->Cmos->Peek(0x03), B == 0x02 ? 0x15 : 15);
    // Enabling sets the AIE bit 0x20 in register B; disabling clears only that bit.
    EXPECT_EQ(Devices->Cmos->Peek(0x0B), B | 0x20);

    ASSERT_EQ(Rt.SetWakeupTime(FALSE, nullptr), EFI_SUCCESS);
    ASSERT_EQ(Rt.GetWakeupTime(&Enabled, &Pending, &Got), EFI_SUCCESS);
    EXPECT_FALSE(Enabled);
    EXPECT_EQ(Devices->Cmos->Peek(0x0B), B);
  }
  BOOLEAN Flag;
  EFI_TIME T;
  EXPECT_EQ(Rt.GetWakeupTime(nullptr, &Flag, &T), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt.GetWakeupTime(&Flag, nullptr, &T), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt.GetWakeupTime(&Flag, &Flag, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(RuntimeTest, CapsulesAreRefused) {
  EFI_CAPSULE_HEADER Header{};
  EFI_CAPSULE_HEADER *Array[] = {&Header};
  UINT64 Max = 0;
  EFI_RESET_TYPE Type;
  EXPECT_EQ(Rt.UpdateCapsule(Array, 1, 0), EFI_UNSUPPORTED);
  // A zero count or a null array is refused before the capsule is looked at.
  EXPECT_EQ(Rt.UpdateCapsule(Array, 0, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt.UpdateCapsule(nullptr, 1, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt.QueryCapsuleCapabilities(Array, 1, &Max, &Type), EFI_UNSUPPORTED);
  EXPECT_EQ(Rt.QueryCapsuleCapabilities(Array, 1, nullptr, &Type), EFI_INVALID_PARAMETER);
}

TEST_F(RuntimeTest, CalculateCrc32SlotIsTheTableCrc) {
  UINT32 Crc = 0;
  ASSERT_EQ(Bs.CalculateCrc32("123456789", 9, &Crc), EFI_SUCCESS);
  // 0xCBF43926 is the standard CRC-32 check value for "123456789".
  EXPECT_EQ(Crc, 0xCBF43926u);
  EXPECT_EQ(Bs.CalculateCrc32(nullptr, 9, &Crc), EFI_INVALID_PARAMETER);
  // A zero length is refused, as are null data and a null result pointer.
  EXPECT_EQ(Bs.CalculateCrc32("1", 0, &Crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs.CalculateCrc32("1", 1, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(RuntimeTest, SecurityAllowsByDefaultAndTakesATestsVerdict) {
  EFI_SECURITY_ARCH_PROTOCOL *S1 = &StandIns().Security.Protocol;
  EFI_SECURITY2_ARCH_PROTOCOL *S2 = &StandIns().Security.Protocol2;
  SecurityStandIn &S = StandIns().Security;
  EFI_DEVICE_PATH_PROTOCOL Path{};
  uint8_t Image[16] = {};
  // With no verdict set, both protocols allow, whatever the status or buffer.
  EXPECT_EQ(S1->FileAuthenticationState(S1, 0x02, &Path), EFI_SUCCESS);
  EXPECT_EQ(S2->FileAuthentication(S2, &Path, Image, sizeof Image, TRUE), EFI_SUCCESS);

  S.Result = EFI_SECURITY_VIOLATION;
  S.Result2 = EFI_ACCESS_DENIED;
  // Result and Result2 are returned as given, and null paths are accepted.
  EXPECT_EQ(S1->FileAuthenticationState(S1, 0x08, nullptr), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(S2->FileAuthentication(S2, nullptr, Image, sizeof Image, FALSE), EFI_ACCESS_DENIED);

  // A callback decides per call and wins over the result.
  S.Callback = [](const SecurityCall &C) {
    return (C.AuthenticationStatus & 0x08) ? EFI_ACCESS_DENIED : EFI_SUCCESS;
  };
  S.Callback2 = [&](const SecurityCall &C) {
    return C.FileBuffer == Image ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
  };
  EXPECT_EQ(S1->FileAuthenticationState(S1, 0x08, nullptr), EFI_ACCESS_DENIED);
  EXPECT_EQ(S1->FileAuthenticationState(S1, 0x02, nullptr), EFI_SUCCESS);
  EXPECT_EQ(S2->FileAuthentication(S2, nullptr, Image, 4, FALSE), EFI_SUCCESS);
  // A null buffer is not Image, so Callback2 refuses it.
  EXPECT_EQ(S2->FileAuthentication(S2, nullptr, nullptr, 0, FALSE), EFI_SECURITY_VIOLATION);

  // Every call is recorded, four per protocol, whether a fixed result or a callback decided it.
  ASSERT_EQ(S.Calls.size(), 4u);
  EXPECT_EQ(S.Calls[0].AuthenticationStatus, 0x02u);
  EXPECT_EQ(S.Calls[0].File, &Path);
  ASSERT_EQ(S.Calls2.size(), 4u);
  EXPECT_EQ(S.Calls2[0].File, &Path);
  EXPECT_EQ(S.Calls2[0].FileBuffer, Image);
  EXPECT_EQ(S.Calls2[0].FileSize, sizeof Image);
  EXPECT_TRUE(S.Calls2[0].BootPolicy);
  EXPECT_FALSE(S.Calls2[1].BootPolicy);
}

// The boot itself (actions, boot target) is BootTargetTest's, on the core.
TEST_F(RuntimeTest, BdsEntryWithoutBootServicesReportsTheEnd) {
  std::vector<int> Order;
  StandIns().Bds.BootActions = {[&] { Order.push_back(1); }};
  EFI_BDS_ARCH_PROTOCOL *Bds = &StandIns().Bds.Protocol;
  // Entry does not return, so it runs under RunFirmware. With no boot services it reports and
  // stops before any boot action runs.
  RunResult R = RunFirmware([&] { Bds->Entry(Bds); });
  EXPECT_EQ(R.Kind, Outcome::BdsReport);
  EXPECT_EQ(R.Message, "BDS: no boot services");
  EXPECT_TRUE(Order.empty());
  EXPECT_TRUE(StandIns().Bds.Entered);
}

} // namespace
} // namespace emu::standins
