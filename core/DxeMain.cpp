// Entry of the DXE core from the earlier boot phase.
#include "core/DxeMain.h"

#include "lib/hal/Hal.h"

[[noreturn]] void EFIAPI DxeMain(void *HobStart) {
  (void)HobStart;
  // Nothing is built yet: wait for an interrupt that never comes.
  for (;;)
    CpuSleep();
}
