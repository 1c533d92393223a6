// Host files a board names (board file, flash image, firmware volumes) are
// read with the checked, bounded reader that dxe-emu shares with the host
// tools (tools/common/HostFile.h).
#pragma once
#include "tools/common/HostFile.h"

namespace emu {

using host::CheckInputFile;
using host::FormatBytes;
using host::InputFileRule;
using host::ReadInputFile;

} // namespace emu
