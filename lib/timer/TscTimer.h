// The module's TSC rate: measured against the ACPI PM timer, or taken from
// the TscFrequencyTable configuration table or the earlier phase's HOB of
// that name. Every module that times delays with the TSC keeps its own copy
// of the rate; the first module to need it (the core, at start-up) measures
// and publishes the table, and the others read it.
//
//   SetSystemTableGlobals(ImageHandle, SystemTable);   // gST and gBS first
//   SetUpTscFrequencyTable();
//   UINT64 Ticks = gTscFrequency / 1000000 * Microseconds;
//
// A measurement that cannot be made (a PM timer that does not advance)
// falls back to the rate the processor reports, or to a nominal rate; the
// module learns of it through gTscCalibrationLog when it sets one (the
// core logs into its boot log; drivers print nothing).
#pragma once
#include "TscFrequencyTable.h"
#include "uefi/UefiBaseType.h"

// Ticks per second; 0 until SetUpTscFrequencyTable runs.
extern UINT64 gTscFrequency;

// Called when CalibrateTsc falls back: why, and the rate it returns.
typedef void (*TSC_CALIBRATION_LOG)(const CHAR8 *Reason, UINT64 FallbackRate);
// NULL by default: nothing is logged.
extern TSC_CALIBRATION_LOG gTscCalibrationLog;

// Measures the TSC over 3580 ticks of the PM timer (about 1 ms) and returns
// ticks per second. Neither raises the TPL nor turns interrupts off: an
// interruption lengthens both counts alike. The wait ends after a bounded
// number of PM-timer reads; then, and when the TSC does not advance, the
// result is the fallback rate.
UINT64 CalibrateTsc(void);

// The rate a failed measurement falls back to: the TSC rate of CPUID leaf
// 0x15 when the processor reports its crystal, else the base clock of leaf
// 0x16, else TSC_NOMINAL_FALLBACK_RATE.
UINT64 FallbackTscRate(void);

// Above the base clock of every processor this chipset takes: a delay timed
// with it is never shorter than asked for.
#define TSC_NOMINAL_FALLBACK_RATE 4000000000ULL

// Sets gTscFrequency: from an existing TscFrequencyTable (nothing else is
// done then), else from the first TscFrequencyTable HOB of the module's HOB
// list, else by CalibrateTsc; and installs the rate as the table, through
// gBS. A table or HOB holding 0, and a HOB shorter than eight bytes of data,
// are passed over. Uses the system-table globals and the module HOB list.
void SetUpTscFrequencyTable(void);
