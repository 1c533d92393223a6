// The real-time clock services of the runtime table, over the board's
// MC146818-style clock through CMOS ports 0x70/0x71, as a PC's RTC driver
// reaches it: the data format (BCD or binary, 12- or 24-hour) follows
// register B, reads wait out the update-in-progress window, and the time
// is written with updates halted (SET).
//
// The chip keeps local time only: the zone and daylight flags given to
// SetTime, and the date of a wake-up time (the alarm has only a time of
// day), are kept by the driver.
#include "emu/standins/Internal.h"
#include "hw/CmosRtcRegisters.h"
#include "lib/hal/Hal.h"

namespace emu::standins {

namespace {

// UIP reads set for the last 244 us of each second; a poll (three port
// cycles) takes under a microsecond, so this bound is several windows long.
constexpr int kUipPolls = 2000;

constexpr UINT32 kAccuracy = 50'000'000; // 50 ppm, in units of 1e-6 ppm

RtcStandIn &Rtc() {
  return StandIns().Rtc;
}

// Interrupts stay off from the update check to the last register access:
// an interrupt taken in between could outlast the 244 us in which the
// registers hold still, and tear the time read or written.
class InterruptsOff {
public:
  InterruptsOff() : Was_(SaveAndDisableInterrupts()) {}
  ~InterruptsOff() { SetInterruptState(Was_); }
  InterruptsOff(const InterruptsOff &) = delete;
  InterruptsOff &operator=(const InterruptsOff &) = delete;

private:
  BOOLEAN Was_;
};

UINT8 CmosRead(UINT8 Index) {
  UINT8 Nmi = IoRead8(CMOS_INDEX) & CMOS_INDEX_NMI_MASK; // the NMI mask stays as it is
  IoWrite8(CMOS_INDEX, (UINT8)(Nmi | Index));
  return IoRead8(CMOS_DATA);
}

void CmosWrite(UINT8 Index, UINT8 Value) {
  UINT8 Nmi = IoRead8(CMOS_INDEX) & CMOS_INDEX_NMI_MASK;
  IoWrite8(CMOS_INDEX, (UINT8)(Nmi | Index));
  IoWrite8(CMOS_DATA, Value);
}

// Once UIP reads clear, the registers hold still for at least 244 us.
bool WaitForUpdateToEnd() {
  for (int I = 0; I < kUipPolls; ++I) {
    if ((CmosRead(RTC_REGISTER_A) & RTC_A_UIP) == 0)
      return true;
  }
  return false;
}

// -1 for a byte that is not a value in the format of register B.
int Decode(UINT8 Value, UINT8 B) {
  if (B & RTC_B_DM)
    return Value;
  if ((Value & 0x0F) > 9 || (Value >> 4) > 9)
    return -1;
  return (Value >> 4) * 10 + (Value & 0x0F);
}

UINT8 Encode(int Value, UINT8 B) {
  if (B & RTC_B_DM)
    return (UINT8)Value;
  return (UINT8)((Value / 10 % 10) << 4 | Value % 10);
}

int DecodeHour(UINT8 Value, UINT8 B) {
  if (B & RTC_B_24H)
    return Decode(Value, B);
  int Hour12 = Decode(Value & (UINT8)~RTC_HOURS_PM, B);
  if (Hour12 < 1 || Hour12 > 12)
    return -1;
  return Hour12 % 12 + ((Value & RTC_HOURS_PM) ? 12 : 0);
}

UINT8 EncodeHour(int Hour, UINT8 B) {
  if (B & RTC_B_24H)
    return Encode(Hour, B);
  int Hour12 = Hour % 12 == 0 ? 12 : Hour % 12;
  return (UINT8)(Encode(Hour12, B) | (Hour >= 12 ? RTC_HOURS_PM : 0));
}

bool IsLeapYear(int Year) {
  return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
}

bool ValidDate(int Year, int Month, int Day) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (Year < 1900 || Year > 9999 || Month < 1 || Month > 12 || Day < 1)
    return false;
  return Day <= kDays[Month - 1] + (Month == 2 && IsLeapYear(Year));
}

bool ValidTimeOfDay(int Hour, int Minute, int Second) {
  return Hour >= 0 && Hour < 24 && Minute >= 0 && Minute < 60 && Second >= 0 && Second < 60;
}

bool ValidTime(const EFI_TIME &T) {
  if (!ValidDate(T.Year, T.Month, T.Day) || !ValidTimeOfDay(T.Hour, T.Minute, T.Second))
    return false;
  if (T.Nanosecond > 999'999'999)
    return false;
  if (T.TimeZone != EFI_UNSPECIFIED_TIMEZONE && (T.TimeZone < -1440 || T.TimeZone > 1440))
    return false;
  return (T.Daylight & ~(EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT)) == 0;
}

// Reads the clock once the update has ended. FALSE: the clock is not
// readable (no battery, stuck in update, or bytes that are no time).
bool ReadClock(EFI_TIME *Out) {
  InterruptsOff Guard;
  if ((CmosRead(RTC_REGISTER_D) & RTC_D_VRT) == 0 || !WaitForUpdateToEnd())
    return false;
  UINT8 B = CmosRead(RTC_REGISTER_B);
  int Second = Decode(CmosRead(RTC_SECONDS), B);
  int Minute = Decode(CmosRead(RTC_MINUTES), B);
  int Hour = DecodeHour(CmosRead(RTC_HOURS), B);
  int Day = Decode(CmosRead(RTC_DAY_OF_MONTH), B);
  int Month = Decode(CmosRead(RTC_MONTH), B);
  int Year = Decode(CmosRead(RTC_YEAR), B);
  int Century = Decode(CmosRead(CMOS_CENTURY), B);
  if (Year < 0 || Year > 99 || Century < 0 || Century > 99)
    return false;
  Year += Century * 100;
  if (!ValidDate(Year, Month, Day) || !ValidTimeOfDay(Hour, Minute, Second))
    return false;
  *Out = EFI_TIME{};
  Out->Year = (UINT16)Year;
  Out->Month = (UINT8)Month;
  Out->Day = (UINT8)Day;
  Out->Hour = (UINT8)Hour;
  Out->Minute = (UINT8)Minute;
  Out->Second = (UINT8)Second;
  Out->TimeZone = Rtc().TimeZone;
  Out->Daylight = Rtc().Daylight;
  return true;
}

EFI_STATUS EFIAPI RtcGetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
  if (Time == nullptr)
    return EFI_INVALID_PARAMETER;
  EFI_TIME T;
  if (!ReadClock(&T))
    return EFI_DEVICE_ERROR;
  *Time = T;
  if (Capabilities != nullptr)
    *Capabilities = {1, kAccuracy, FALSE};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RtcSetTime(const EFI_TIME *Time) {
  if (Time == nullptr || !ValidTime(*Time))
    return EFI_INVALID_PARAMETER;
  InterruptsOff Guard;
  if (!WaitForUpdateToEnd())
    return EFI_DEVICE_ERROR;
  // Halt updates so the fields are taken together; the other bits of
  // register B (format, interrupt enables) stay as they are.
  UINT8 B = CmosRead(RTC_REGISTER_B) & (UINT8)~RTC_B_SET;
  CmosWrite(RTC_REGISTER_B, B | RTC_B_SET);
  CmosWrite(RTC_SECONDS, Encode(Time->Second, B));
  CmosWrite(RTC_MINUTES, Encode(Time->Minute, B));
  CmosWrite(RTC_HOURS, EncodeHour(Time->Hour, B));
  CmosWrite(RTC_DAY_OF_MONTH, Encode(Time->Day, B));
  CmosWrite(RTC_MONTH, Encode(Time->Month, B));
  CmosWrite(RTC_YEAR, Encode(Time->Year % 100, B));
  CmosWrite(CMOS_CENTURY, Encode(Time->Year / 100, B));
  CmosWrite(RTC_REGISTER_B, B);
  Rtc().TimeZone = Time->TimeZone;
  Rtc().Daylight = Time->Daylight;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RtcGetWakeupTime(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time) {
  if (Enabled == nullptr || Pending == nullptr || Time == nullptr)
    return EFI_INVALID_PARAMETER;
  EFI_TIME Now;
  if (!ReadClock(&Now))
    return EFI_DEVICE_ERROR;
  UINT8 B = CmosRead(RTC_REGISTER_B);
  int Second = Decode(CmosRead(RTC_SECONDS_ALARM), B);
  int Minute = Decode(CmosRead(RTC_MINUTES_ALARM), B);
  int Hour = DecodeHour(CmosRead(RTC_HOURS_ALARM), B);
  if (!ValidTimeOfDay(Hour, Minute, Second))
    return EFI_DEVICE_ERROR;
  UINT8 C = CmosRead(RTC_REGISTER_C);
  EFI_TIME T = Now;
  if (Rtc().WakeupDateSet) {
    T.Year = Rtc().WakeupYear;
    T.Month = Rtc().WakeupMonth;
    T.Day = Rtc().WakeupDay;
  }
  T.Hour = (UINT8)Hour;
  T.Minute = (UINT8)Minute;
  T.Second = (UINT8)Second;
  *Enabled = (B & RTC_B_AIE) != 0;
  *Pending = (C & RTC_C_AF) != 0;
  *Time = T;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RtcSetWakeupTime(BOOLEAN Enable, const EFI_TIME *Time) {
  if (Enable && (Time == nullptr || !ValidTime(*Time)))
    return EFI_INVALID_PARAMETER;
  InterruptsOff Guard;
  if (!WaitForUpdateToEnd())
    return EFI_DEVICE_ERROR;
  UINT8 B = CmosRead(RTC_REGISTER_B);
  if (!Enable) {
    CmosWrite(RTC_REGISTER_B, B & (UINT8)~RTC_B_AIE);
    return EFI_SUCCESS;
  }
  CmosWrite(RTC_SECONDS_ALARM, Encode(Time->Second, B));
  CmosWrite(RTC_MINUTES_ALARM, Encode(Time->Minute, B));
  CmosWrite(RTC_HOURS_ALARM, EncodeHour(Time->Hour, B));
  CmosWrite(RTC_REGISTER_B, B | RTC_B_AIE);
  Rtc().WakeupDateSet = true;
  Rtc().WakeupYear = Time->Year;
  Rtc().WakeupMonth = Time->Month;
  Rtc().WakeupDay = Time->Day;
  return EFI_SUCCESS;
}

} // namespace

void StartRealTimeClock(EFI_RUNTIME_SERVICES *Rt) {
  Rt->GetTime = RtcGetTime;
  Rt->SetTime = RtcSetTime;
  Rt->GetWakeupTime = RtcGetWakeupTime;
  Rt->SetWakeupTime = RtcSetWakeupTime;
}

} // namespace emu::standins
