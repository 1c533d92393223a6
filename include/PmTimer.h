// The ACPI PM timer of the chipset's power-management I/O block: a free
// running 24-bit counter at 3.579545 MHz, read as a dword at one port. The
// SMC library's busy wait, the TSC calibration and the board's device all
// take the timer's facts from here.
//
//   UINT32 Ticks = (IoRead32(PM_TIMER_PORT) - Start) & PM_TIMER_MASK;   // across a wrap
#pragma once

#define PM_TIMER_PORT 0x1808
// The counter's width: 24 bits, so elapsed ticks are a difference masked
// to it.
#define PM_TIMER_MASK 0xFFFFFFu
#define PM_TIMER_FREQUENCY 3579545u
