// CMOS RAM and the MC146818-style real-time clock behind ports 0x70-0x73
// (ports, registers and bits in hw/CmosRtcRegisters.h): an index and a
// data port for each bank of 128 bytes; the clock's registers and the
// century byte answer from the clock, the rest is plain RAM.
//
// The clock is a start time plus virtual time, computed on every read: no
// periodic events. Register A's update-in-progress bit is set during the
// last 244 microseconds of each second; register C's update-ended and
// periodic flags are derived from the time of its previous read.
#pragma once
#include <cstdint>

#include "emu/machine/Bus.h"
#include "hw/CmosRtcRegisters.h"

namespace emu {

class Machine;

// A calendar date and time of day (proleptic Gregorian, no time zone).
struct CivilTime {
  int Year = 2026, Month = 12, Day = 14;
  int Hour = 12, Minute = 0, Second = 0;
  bool operator==(const CivilTime &) const = default;
};

bool IsValidCivilTime(const CivilTime &T);
// Seconds since 1970-01-01 00:00:00. Fields past their range carry over
// (day 32 is the first of the next month); the month is clamped to 1-12.
int64_t CivilToSeconds(const CivilTime &T);
CivilTime SecondsToCivil(int64_t Seconds);

// Length of the window, before each second's update, in which UIP reads set.
constexpr uint64_t kRtcUipWindowPs = 244 * 1'000'000ULL;

class CmosRtc : public PortDevice {
public:
  CmosRtc(Machine &M, const CivilTime &Start);

  void Install(PortBus &Ports); // 0x70-0x73

  uint32_t IoRead(uint16_t Port, uint8_t Width) override;
  void IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) override;

  // Host side. Peek reads a byte as the firmware would through the data
  // port, without register C's read-to-clear; Poke writes RAM bytes and
  // goes through the clock's register rules for 0x00-0x0D and 0x32.
  uint8_t Peek(uint8_t Index) const;
  void Poke(uint8_t Index, uint8_t Value);
  CivilTime Now() const;
  bool NmiMasked() const { return NmiMask_; }

private:
  int64_t NowSeconds() const;
  CivilTime Fields() const;
  uint64_t SinceBasePs() const;
  uint8_t Encode(int Value) const;
  int Decode(uint8_t Value) const;
  uint8_t EncodeHour(int Hour) const;
  int DecodeHour(uint8_t Value) const;
  uint8_t RegisterC() const;
  uint8_t Read(uint8_t Index);
  void Write(uint8_t Index, uint8_t Value);
  void SetTime(const CivilTime &T);
  uint8_t ReadPort(uint16_t Port);
  void WritePort(uint16_t Port, uint8_t Value);

  Machine &M_;
  uint8_t Ram_[256] = {};
  uint8_t LowIndex_ = 0;
  uint8_t HighIndex_ = CMOS_HIGH_BANK;
  bool NmiMask_ = false;
  uint8_t RegA_ = 0x26; // 32.768 kHz time base, 1024 Hz periodic rate
  uint8_t RegB_ = RTC_B_24H;
  // At virtual time BasePs_ the clock read BaseSeconds_, exactly on a
  // second's boundary. While SET is on it stands at SetFields_, whose
  // fields are written one by one as into the chip's separate registers
  // (so that day 29 and then February is February 29 of the year written
  // next); they are combined when SET is cleared.
  int64_t BaseSeconds_;
  uint64_t BasePs_ = 0;
  CivilTime SetFields_;
  int DayOfWeekAdjust_ = 0; // a written day of week runs on from the value written
  uint64_t LastCReadPs_ = 0;
};

} // namespace emu
