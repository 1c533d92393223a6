// The chipset HOBs the earlier phase hands the chipset driver, built from
// the board's chipset part: configuration, NVS records, a pending reset and
// the management-engine bypass. The data goes in as the board gives it,
// padded to the HOB list's eight-byte steps: a short HOB is the driver's
// to refuse.
//
//   emu::HobBuilder B(...);
//   emu::AddChipsetHobs(B, Board.Chipset.Hobs);
#pragma once
#include "emu/devices/ChipsetBoard.h"
#include "emu/prephase/HobBuilder.h"

namespace emu {

void AddChipsetHobs(HobBuilder &B, const ChipsetHobsConfig &Hobs);

} // namespace emu
