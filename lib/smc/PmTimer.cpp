// The microsecond busy wait on the ACPI PM timer: usable before any timer
// calibration and with interrupts disabled.
#include "lib/smc/Smc.h"

#include "hw/AcpiPmRegisters.h"
#include "lib/hal/Hal.h"

void PmTimerStall(UINT32 Microseconds) {
  // 3.579545 ticks per microsecond, rounded up by one tick so that a wait
  // never ends early; 64 bits, since 32 would overflow for long waits.
  UINT64 Ticks = (UINT64)Microseconds * 358 / 100 + 1;
  UINT32 Last = IoRead32(PM_TIMER_PORT) & PM_TIMER_MASK;
  UINT64 Elapsed = 0;
  while (Elapsed < Ticks) {
    UINT32 Now = IoRead32(PM_TIMER_PORT) & PM_TIMER_MASK;
    // Masked difference: a wrap through zero between two reads still
    // counts as the few ticks it was.
    Elapsed += (Now - Last) & PM_TIMER_MASK;
    Last = Now;
  }
}
