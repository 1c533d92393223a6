// Diagnostics start-up. Nothing is set up yet: the interrupt descriptor
// table, the diagnostics record and the boot log come with the diagnostics
// subsystem.
#include "core/diag/Diagnostics.h"

void DiagnosticsStartup(void *HobStart) { (void)HobStart; }
