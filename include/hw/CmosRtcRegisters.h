// The CMOS RAM and its MC146818-style real-time clock behind I/O ports
// 0x70-0x73: an index port and a data port for each bank of 128 bytes,
// the clock's registers at indices 0x00-0x0D and the century at 0x32. The
// debug stub's text commands, the real-time clock stand-in and the board's
// model of the part (emu/devices/CmosRtc.h) read them from here.
//
//   IoWrite8(CMOS_INDEX, RTC_REGISTER_A);
//   if ((IoRead8(CMOS_DATA) & RTC_A_UIP) == 0) ...       // the time holds still now
//   IoWrite8(CMOS_HIGH_INDEX, 0xAC);                      // a byte of the upper bank
//   IoWrite8(CMOS_HIGH_DATA, Value);
#pragma once

// ---- Ports ----------------------------------------------------------------------------------

// The lower bank (indices 0x00-0x7F). Bit 7 of a byte written to the index
// port masks NMI and is no part of the index.
#define CMOS_INDEX 0x70
#define CMOS_DATA 0x71
#define CMOS_INDEX_NMI_MASK 0x80
// The upper bank (indices 0x80-0xFF): an index written here always
// addresses 0x80 | index.
#define CMOS_HIGH_INDEX 0x72
#define CMOS_HIGH_DATA 0x73
#define CMOS_HIGH_BANK 0x80 // its first index

// ---- The clock's registers (indices) ---------------------------------------------------------

// The time and date fields read in the format register B selects: BCD or
// binary, 12-hour (RTC_HOURS_PM marks the afternoon) or 24-hour.
#define RTC_SECONDS 0x00
#define RTC_SECONDS_ALARM 0x01
#define RTC_MINUTES 0x02
#define RTC_MINUTES_ALARM 0x03
#define RTC_HOURS 0x04
#define RTC_HOURS_ALARM 0x05
#define RTC_DAY_OF_WEEK 0x06 // 1 = Sunday
#define RTC_DAY_OF_MONTH 0x07
#define RTC_MONTH 0x08
#define RTC_YEAR 0x09
#define RTC_REGISTER_A 0x0A
#define RTC_REGISTER_B 0x0B
#define RTC_REGISTER_C 0x0C // read to clear
#define RTC_REGISTER_D 0x0D
#define CMOS_CENTURY 0x32

#define RTC_HOURS_PM 0x80

// ---- Bits -------------------------------------------------------------------------------------

// Update in progress: set for the last 244 microseconds before each
// second's update. Once it reads clear the time registers hold still for
// at least that long.
#define RTC_A_UIP 0x80

#define RTC_B_SET 0x80 // updates halted while the time is set
#define RTC_B_PIE 0x40 // periodic interrupt enable
#define RTC_B_AIE 0x20 // alarm interrupt enable
#define RTC_B_UIE 0x10 // update-ended interrupt enable
#define RTC_B_DM 0x04  // binary data (else BCD)
#define RTC_B_24H 0x02 // 24-hour (else 12-hour)

#define RTC_C_IRQF 0x80 // an enabled flag is set
#define RTC_C_PF 0x40   // periodic
#define RTC_C_AF 0x20   // alarm
#define RTC_C_UF 0x10   // update ended

#define RTC_D_VRT 0x80 // valid RAM and time: the battery is good
