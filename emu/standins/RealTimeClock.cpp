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
#include "lib/hal/Hal.h"

namespace emu::standins {

namespace {

constexpr UINT16 kCmosIndexPort = 0x70; // bit 7: NMI mask
constexpr UINT16 kCmosDataPort = 0x71;
constexpr UINT8 kNmiMask = 0x80;

// Registers (datasheet names).
constexpr UINT8 kSeconds = 0x00, kSecondsAlarm = 0x01, kMinutes = 0x02, kMinutesAlarm = 0x03;
constexpr UINT8 kHours = 0x04, kHoursAlarm = 0x05, kDayOfMonth = 0x07, kMonth = 0x08;
constexpr UINT8 kYear = 0x09, kRegisterA = 0x0A, kRegisterB = 0x0B, kRegisterC = 0x0C;
constexpr UINT8 kRegisterD = 0x0D, kCentury = 0x32;
constexpr UINT8 kAUip = 0x80; // update in progress
constexpr UINT8 kBSet = 0x80; // updates halted
constexpr UINT8 kBAie = 0x20; // alarm interrupt enable
constexpr UINT8 kBDm = 0x04;  // binary (else BCD)
constexpr UINT8 kB24 = 0x02;  // 24-hour (else 12 with bit 7 of the hours for PM)
constexpr UINT8 kCAf = 0x20;  // alarm flag
constexpr UINT8 kDVrt = 0x80; // valid RAM and time: the battery is good
constexpr UINT8 kHourPm = 0x80;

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
  UINT8 Nmi = IoRead8(kCmosIndexPort) & kNmiMask; // the NMI mask stays as it is
  IoWrite8(kCmosIndexPort, (UINT8)(Nmi | Index));
  return IoRead8(kCmosDataPort);
}

void CmosWrite(UINT8 Index, UINT8 Value) {
  UINT8 Nmi = IoRead8(kCmosIndexPort) & kNmiMask;
  IoWrite8(kCmosIndexPort, (UINT8)(Nmi | Index));
  IoWrite8(kCmosDataPort, Value);
}

// Once UIP reads clear, the registers hold still for at least 244 us.
bool WaitForUpdateToEnd() {
  for (int I = 0; I < kUipPolls; ++I) {
    if ((CmosRead(kRegisterA) & kAUip) == 0)
      return true;
  }
  return false;
}

// -1 for a byte that is not a value in the format of register B.
int Decode(UINT8 Value, UINT8 B) {
  if (B & kBDm)
    return Value;
  if ((Value & 0x0F) > 9 || (Value >> 4) > 9)
    return -1;
  return (Value >> 4) * 10 + (Value & 0x0F);
}

UINT8 Encode(int Value, UINT8 B) {
  if (B & kBDm)
    return (UINT8)Value;
  return (UINT8)((Value / 10 % 10) << 4 | Value % 10);
}

int DecodeHour(UINT8 Value, UINT8 B) {
  if (B & kB24)
    return Decode(Value, B);
  int Hour12 = Decode(Value & (UINT8)~kHourPm, B);
  if (Hour12 < 1 || Hour12 > 12)
    return -1;
  return Hour12 % 12 + ((Value & kHourPm) ? 12 : 0);
}

UINT8 EncodeHour(int Hour, UINT8 B) {
  if (B & kB24)
    return Encode(Hour, B);
  int Hour12 = Hour % 12 == 0 ? 12 : Hour % 12;
  return (UINT8)(Encode(Hour12, B) | (Hour >= 12 ? kHourPm : 0));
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
  if ((CmosRead(kRegisterD) & kDVrt) == 0 || !WaitForUpdateToEnd())
    return false;
  UINT8 B = CmosRead(kRegisterB);
  int Second = Decode(CmosRead(kSeconds), B);
  int Minute = Decode(CmosRead(kMinutes), B);
  int Hour = DecodeHour(CmosRead(kHours), B);
  int Day = Decode(CmosRead(kDayOfMonth), B);
  int Month = Decode(CmosRead(kMonth), B);
  int Year = Decode(CmosRead(kYear), B);
  int Century = Decode(CmosRead(kCentury), B);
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
  UINT8 B = CmosRead(kRegisterB) & (UINT8)~kBSet;
  CmosWrite(kRegisterB, B | kBSet);
  CmosWrite(kSeconds, Encode(Time->Second, B));
  CmosWrite(kMinutes, Encode(Time->Minute, B));
  CmosWrite(kHours, EncodeHour(Time->Hour, B));
  CmosWrite(kDayOfMonth, Encode(Time->Day, B));
  CmosWrite(kMonth, Encode(Time->Month, B));
  CmosWrite(kYear, Encode(Time->Year % 100, B));
  CmosWrite(kCentury, Encode(Time->Year / 100, B));
  CmosWrite(kRegisterB, B);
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
  UINT8 B = CmosRead(kRegisterB);
  int Second = Decode(CmosRead(kSecondsAlarm), B);
  int Minute = Decode(CmosRead(kMinutesAlarm), B);
  int Hour = DecodeHour(CmosRead(kHoursAlarm), B);
  if (!ValidTimeOfDay(Hour, Minute, Second))
    return EFI_DEVICE_ERROR;
  UINT8 C = CmosRead(kRegisterC);
  EFI_TIME T = Now;
  if (Rtc().WakeupDateSet) {
    T.Year = Rtc().WakeupYear;
    T.Month = Rtc().WakeupMonth;
    T.Day = Rtc().WakeupDay;
  }
  T.Hour = (UINT8)Hour;
  T.Minute = (UINT8)Minute;
  T.Second = (UINT8)Second;
  *Enabled = (B & kBAie) != 0;
  *Pending = (C & kCAf) != 0;
  *Time = T;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RtcSetWakeupTime(BOOLEAN Enable, const EFI_TIME *Time) {
  if (Enable && (Time == nullptr || !ValidTime(*Time)))
    return EFI_INVALID_PARAMETER;
  InterruptsOff Guard;
  if (!WaitForUpdateToEnd())
    return EFI_DEVICE_ERROR;
  UINT8 B = CmosRead(kRegisterB);
  if (!Enable) {
    CmosWrite(kRegisterB, B & (UINT8)~kBAie);
    return EFI_SUCCESS;
  }
  CmosWrite(kSecondsAlarm, Encode(Time->Second, B));
  CmosWrite(kMinutesAlarm, Encode(Time->Minute, B));
  CmosWrite(kHoursAlarm, EncodeHour(Time->Hour, B));
  CmosWrite(kRegisterB, B | kBAie);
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
