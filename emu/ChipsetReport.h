// The chipset report of dxe-emu: what the chipset driver left, read after
// the run from the core's state and the board's chipset.
#pragma once

namespace emu {

// The NVS area (published or not), the lock-down with its count of S3
// boot-script records, and each Serial-IO controller's power state.
void PrintChipsetReport();

} // namespace emu
