// The core's TSC rate: start-up step STARTUP_STEP_TSC runs lib/timer's
// SetUpTscFrequencyTable (after STARTUP_STEP_LIBRARY_GLOBALS has set the system-table globals it
// uses), with a failed measurement logged into the boot log through the
// debug services.
//
//   SetUpCoreTscFrequencyTable();   // gTscFrequency set, the table published
#pragma once

void SetUpCoreTscFrequencyTable(void);
