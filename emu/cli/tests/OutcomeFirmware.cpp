// A firmware for the tests of dxe-emu's outcomes: the real core, which
// after its diagnostics start-up does what the board's CMOS byte 0x40
// asks, so that a small board file chooses how the run ends.
#include "core/DxeMain.h"
#include "emu/cli/tests/OutcomeFirmware.h"
#include "hw/CmosRtcRegisters.h"
#include "hw/PchRegisters.h"
#include "lib/hal/Hal.h"

namespace {

UINT8 ReadCmos(UINT8 Index) {
  IoWrite8(CMOS_INDEX, Index);
  return IoRead8(CMOS_DATA);
}

} // namespace

EFIAPI void OutcomeFirmwareEntry(void *HobStart) {
  // From here on the core's own exception handler takes every fault.
  RunStartupSteps(HobStart, STARTUP_STEP_DIAGNOSTICS);
  switch (ReadCmos(kOutcomeFirmwareCmosIndex)) {
  case kOutcomeFirmwareInvalidOpcode:
    __asm__ volatile("ud2");
    break;
  case kOutcomeFirmwareBreakpoint:
    __asm__ volatile("int3");
    break;
  case kOutcomeFirmwarePageFault:
    // Nothing is mapped at the bottom of the address space.
    *(volatile UINT64 *)(UINTN)0x10 = 1;
    break;
  case kOutcomeFirmwareColdReset:
    IoWrite8(PCH_RESET_CONTROL_PORT, PCH_RESET_COLD);
    break;
  default:
    break;
  }
  DxeMain(HobStart);
}
