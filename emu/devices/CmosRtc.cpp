// CMOS RAM and real-time clock: index ports, data formats (BCD or binary,
// 12- or 24-hour), setting the time, and the flags computed from the clock.
#include "emu/devices/CmosRtc.h"

#include "emu/machine/Machine.h"

namespace emu {

namespace {

// Days since 1970-01-01 of the first day of a month (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t Year, unsigned Month) {
  // Shifts the year to start in March, so that the leap day ends it; January and February count
  // toward the previous year.
  Year -= Month <= 2;
  int64_t Era = (Year >= 0 ? Year : Year - 399) / 400;
  unsigned YearOfEra = (unsigned)(Year - Era * 400);
  unsigned DayOfYear = (153 * (Month > 2 ? Month - 3 : Month + 9) + 2) / 5;
  unsigned DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
  // Example: 1970, January gives Year 1969, Era 4, YearOfEra 369, DayOfYear 306 and DayOfEra
  // 135080; 4 * 146097 + 135080 - 719468 = 0.
  return Era * 146097 + (int64_t)DayOfEra - 719468;
}

int64_t FloorDiv(int64_t A, int64_t B) {
  // Rounds toward negative infinity: FloorDiv(-1, 86400) is 0 - 1 = -1, so a second before the
  // epoch falls on the day before.
  return A / B - (A % B != 0 && (A < 0) != (B < 0));
}

bool IsLeapYear(int Year) {
  return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
}

// 1 = Sunday; 1970-01-01 was a Thursday.
int DayOfWeekOf(int64_t Seconds) {
  int64_t Days = FloorDiv(Seconds, 86400);
  // Day 0 gives (0 + 4) % 7 + 1 = 5, Thursday; the second modulo keeps the result in range for
  // days before the epoch.
  return (int)(((Days + 4) % 7 + 7) % 7) + 1;
}

} // namespace

bool IsValidCivilTime(const CivilTime &T) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (T.Month < 1 || T.Month > 12 || T.Day < 1)
    return false;
  int Days = kDays[T.Month - 1] + (T.Month == 2 && IsLeapYear(T.Year));
  return T.Day <= Days && T.Hour >= 0 && T.Hour < 24 && T.Minute >= 0 && T.Minute < 60 &&
         T.Second >= 0 && T.Second < 60;
}

int64_t CivilToSeconds(const CivilTime &T) {
  // Only the month is clamped, since DaysFromCivil needs 1-12; the other fields are added as
  // offsets.
  unsigned Month = (unsigned)(T.Month < 1 ? 1 : T.Month > 12 ? 12 : T.Month);
  int64_t Days = DaysFromCivil(T.Year, Month) + (T.Day - 1);
  return Days * 86400 + (int64_t)T.Hour * 3600 + (int64_t)T.Minute * 60 + T.Second;
}

CivilTime SecondsToCivil(int64_t Seconds) {
  int64_t Days = FloorDiv(Seconds, 86400);
  int64_t Rest = Seconds - Days * 86400;
  Days += 719468;
  int64_t Era = (Days >= 0 ? Days : Days - 146096) / 146097;
  unsigned DayOfEra = (unsigned)(Days - Era * 146097);
  unsigned YearOfEra = (DayOfEra - DayOfEra / 1460 + DayOfEra / 36524 - DayOfEra / 146096) / 365;
  unsigned DayOfYear = DayOfEra - (365 * YearOfEra + YearOfEra / 4 - YearOfEra / 100);
  unsigned Mp = (5 * DayOfYear + 2) / 153;
  CivilTime T;
  T.Day = (int)(DayOfYear - (153 * Mp + 2) / 5 + 1);
  T.Month = (int)(Mp < 10 ? Mp + 3 : Mp - 9);
  // January and February belong to the next civil year: Seconds 0 gives Era 4, YearOfEra 369 and
  // Mp 10, so January of 369 + 1600 + 1 = 1970.
  T.Year = (int)(YearOfEra + Era * 400 + (T.Month <= 2));
  T.Hour = (int)(Rest / 3600);
  T.Minute = (int)(Rest / 60 % 60);
  T.Second = (int)(Rest % 60);
  return T;
}

// The clock reads Start at construction, on a second's boundary.
CmosRtc::CmosRtc(Machine &M, const CivilTime &Start)
    : M_(M), BaseSeconds_(CivilToSeconds(Start)), BasePs_(M.Time().NowPs()) {}

void CmosRtc::Install(PortBus &Ports) {
  Ports.Map(CMOS_INDEX, CMOS_HIGH_DATA, this);
}

uint64_t CmosRtc::SinceBasePs() const {
  return M_.Time().NowPs() - BasePs_;
}

int64_t CmosRtc::NowSeconds() const {
  if (RegB_ & RTC_B_SET)
    return CivilToSeconds(SetFields_);
  // Whole seconds only: 2.9 s after the base reads BaseSeconds_ + 2.
  return BaseSeconds_ + (int64_t)(SinceBasePs() / kPsPerSecond);
}

CivilTime CmosRtc::Fields() const {
  return (RegB_ & RTC_B_SET) ? SetFields_ : SecondsToCivil(NowSeconds());
}

CivilTime CmosRtc::Now() const {
  return Fields();
}

uint8_t CmosRtc::Encode(int Value) const {
  if (RegB_ & RTC_B_DM)
    return (uint8_t)Value;
  // BCD keeps only two decimal digits: 59 becomes 0x59, and 2026 would become 0x26.
  return (uint8_t)((Value / 10 % 10) << 4 | Value % 10);
}

int CmosRtc::Decode(uint8_t Value) const {
  if (RegB_ & RTC_B_DM)
    return Value;
  return (Value >> 4) * 10 + (Value & 0x0F);
}

uint8_t CmosRtc::EncodeHour(int Hour) const {
  if (RegB_ & RTC_B_24H)
    return Encode(Hour);
  // Midnight and noon read 12: hour 0 gives 12 without PM, hour 12 gives 12 with PM, hour 15 gives
  // 3 with PM.
  int Hour12 = Hour % 12 == 0 ? 12 : Hour % 12;
  return (uint8_t)(Encode(Hour12) | (Hour >= 12 ? RTC_HOURS_PM : 0));
}

int CmosRtc::DecodeHour(uint8_t Value) const {
  if (RegB_ & RTC_B_24H)
    return Decode(Value);
  return Decode(Value & ~RTC_HOURS_PM) % 12 + ((Value & RTC_HOURS_PM) ? 12 : 0);
}

// Flags raised since register C was last read: an update ended when a
// second's boundary of the running clock lies after that read; a periodic
// tick when the divider's rate-select output ticked since.
uint8_t CmosRtc::RegisterC() const {
  uint64_t Now = M_.Time().NowPs();
  uint8_t C = 0;
  // No update flag while SET stands or before the first full second, the base itself being a
  // boundary.
  if ((RegB_ & RTC_B_SET) == 0 && SinceBasePs() >= kPsPerSecond) {
    // The latest second's boundary: with the base at 0 and now at 2.3 s it is 2.0 s, which is
    // after a read at 1.5 s, so UF is set.
    uint64_t LastUpdate = Now - SinceBasePs() % kPsPerSecond;
    if (LastUpdate > LastCReadPs_)
      C |= RTC_C_UF;
  }
  unsigned Rs = RegA_ & 0x0F;
  if (Rs != 0) {
    // Rate select 1 and 2 give 256 and 128 Hz, and 3-15 give 32768 >> (Rs - 1): the default 6
    // gives 1024 Hz.
    uint64_t Hz = Rs <= 2 ? 256u >> (Rs - 1) : 32768u >> (Rs - 1);
    // Ticks counted since time 0; the 128-bit product keeps Ps * Hz from overflowing 64 bits on
    // long runs.
    auto Ticks = [Hz](uint64_t Ps) { return (unsigned __int128)Ps * Hz / kPsPerSecond; };
    if (Ticks(Now) > Ticks(LastCReadPs_))
      C |= RTC_C_PF;
  }
  if (((C & RTC_C_PF) && (RegB_ & RTC_B_PIE)) || ((C & RTC_C_UF) && (RegB_ & RTC_B_UIE)))
    C |= RTC_C_IRQF;
  return C;
}

uint8_t CmosRtc::Peek(uint8_t Index) const {
  CivilTime T = Fields();
  switch (Index) {
  case RTC_SECONDS:
    return Encode(T.Second);
  case RTC_MINUTES:
    return Encode(T.Minute);
  case RTC_HOURS:
    return EncodeHour(T.Hour);
  case RTC_DAY_OF_WEEK:
    // A Thursday (5) with adjustment 3 reads (5 - 1 + 3) % 7 + 1 = 1, so a written day advances
    // with the clock.
    return Encode((DayOfWeekOf(NowSeconds()) - 1 + DayOfWeekAdjust_) % 7 + 1);
  case RTC_DAY_OF_MONTH:
    return Encode(T.Day);
  case RTC_MONTH:
    return Encode(T.Month);
  case RTC_YEAR:
    return Encode(T.Year % 100);
  case CMOS_CENTURY:
    return Encode(T.Year / 100);
  case RTC_REGISTER_A: {
    bool Uip =
        (RegB_ & RTC_B_SET) == 0 && SinceBasePs() % kPsPerSecond >= kPsPerSecond - kRtcUipWindowPs;
    return (uint8_t)(RegA_ | (Uip ? RTC_A_UIP : 0));
  }
  case RTC_REGISTER_B:
    return RegB_;
  case RTC_REGISTER_C:
    return RegisterC();
  case RTC_REGISTER_D:
    return RTC_D_VRT;
  }
  return Ram_[Index]; // alarms included: they are stored, never matched
}

uint8_t CmosRtc::Read(uint8_t Index) {
  uint8_t Value = Peek(Index);
  // Only port reads move register C's reference, and only after the value is taken, so Peek leaves
  // the flags standing.
  if (Index == RTC_REGISTER_C)
    LastCReadPs_ = M_.Time().NowPs();
  return Value;
}

void CmosRtc::SetTime(const CivilTime &T) {
  if (RegB_ & RTC_B_SET) {
    SetFields_ = T;
    return;
  }
  // Written while running: the divider chain keeps its phase.
  BasePs_ = M_.Time().NowPs() - SinceBasePs() % kPsPerSecond;
  BaseSeconds_ = CivilToSeconds(T);
}

void CmosRtc::Write(uint8_t Index, uint8_t Value) {
  // Each field write starts from the current fields, so only that field changes and the rest keep
  // the running time.
  CivilTime T = Fields();
  switch (Index) {
  case RTC_SECONDS:
    T.Second = Decode(Value);
    break;
  case RTC_MINUTES:
    T.Minute = Decode(Value);
    break;
  case RTC_HOURS:
    T.Hour = DecodeHour(Value);
    break;
  case RTC_DAY_OF_MONTH:
    T.Day = Decode(Value);
    break;
  case RTC_MONTH:
    T.Month = Decode(Value);
    break;
  case RTC_YEAR:
    // Keeps the century: writing 0x99 in BCD to 2026 gives 2099.
    T.Year = T.Year / 100 * 100 + Decode(Value) % 100;
    break;
  case CMOS_CENTURY:
    T.Year = Decode(Value) * 100 + T.Year % 100;
    break;
  case RTC_DAY_OF_WEEK:
    // Writing 1 on a Thursday (5) stores ((1 - 5) % 7 + 7) % 7 = 3.
    DayOfWeekAdjust_ = ((Decode(Value) - DayOfWeekOf(NowSeconds())) % 7 + 7) % 7;
    return;
  case RTC_REGISTER_A:
    RegA_ = Value & 0x7F;
    return; // UIP is read only
  case RTC_REGISTER_B:
    // Fields() is read before RegB_ changes, so entering SET freezes the running time; UIE is
    // dropped only on this transition.
    if ((Value & RTC_B_SET) && !(RegB_ & RTC_B_SET)) {
      SetFields_ = Fields(); // the clock stands while it is being set
      Value &= (uint8_t)~RTC_B_UIE;
    } else if (!(Value & RTC_B_SET) && (RegB_ & RTC_B_SET)) {
      BaseSeconds_ = CivilToSeconds(SetFields_); // and restarts a full second from now
      BasePs_ = M_.Time().NowPs();
    }
    // DM and 24H take effect on the next access; SetFields_ holds plain integers, so a format
    // change leaves the time as it is.
    RegB_ = Value;
    return;
  case RTC_REGISTER_C:
  case RTC_REGISTER_D:
    if (M_.Tracing())
      M_.TraceLine("RTC: write %#x to read-only register %#x dropped", Value, Index);
    return;
  default:
    Ram_[Index] = Value;
    return;
  }
  SetTime(T);
}

void CmosRtc::Poke(uint8_t Index, uint8_t Value) {
  Write(Index, Value);
}

uint8_t CmosRtc::ReadPort(uint16_t Port) {
  switch (Port) {
  case CMOS_INDEX:
    // Reads back the low index together with the NMI mask as last written.
    return (uint8_t)(LowIndex_ | (NmiMask_ ? CMOS_INDEX_NMI_MASK : 0));
  case CMOS_DATA:
    return Read(LowIndex_);
  case CMOS_HIGH_INDEX:
    return HighIndex_;
  default:
    return Read(HighIndex_);
  }
}

void CmosRtc::WritePort(uint16_t Port, uint8_t Value) {
  switch (Port) {
  case CMOS_INDEX:
    LowIndex_ = Value & ~CMOS_INDEX_NMI_MASK;
    NmiMask_ = (Value & CMOS_INDEX_NMI_MASK) != 0;
    return;
  case CMOS_DATA:
    Write(LowIndex_, Value);
    return;
  case CMOS_HIGH_INDEX:
    // The bank bit is forced on, so the high data port reaches only the second bank.
    HighIndex_ = Value | CMOS_HIGH_BANK;
    return;
  default:
    Write(HighIndex_, Value);
    return;
  }
}

// Byte-wide ports: a wider access is a run of byte cycles (a word write to
// 0x70 sets the index and then writes the data).
uint32_t CmosRtc::IoRead(uint16_t Port, uint8_t Width) {
  uint32_t Result = 0;
  for (unsigned I = 0; I < Width; ++I) {
    unsigned P = Port + I;
    // Each byte is a full port read, register C's side effect included; bytes past the last CMOS
    // port read 0xFF.
    uint32_t Byte = P <= CMOS_HIGH_DATA ? ReadPort((uint16_t)P) : 0xFF;
    Result |= Byte << (8 * I);
  }
  return Result;
}

void CmosRtc::IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) {
  for (unsigned I = 0; I < Width; ++I) {
    unsigned P = Port + I;
    if (P <= CMOS_HIGH_DATA)
      WritePort((uint16_t)P, (uint8_t)(Value >> (8 * I)));
  }
}

} // namespace emu
