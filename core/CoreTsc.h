// The core's TSC rate: start-up step 8 runs lib/timer's
// SetUpTscFrequencyTable (after step 7 has set the system-table globals it
// uses), with a failed measurement logged into the boot log through the
// debug services.
//
//   SetUpCoreTscFrequencyTable();   // gTscFrequency set, the table published
#pragma once

void SetUpCoreTscFrequencyTable(void);
