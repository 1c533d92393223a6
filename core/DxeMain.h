// The DXE core's entry point.
#pragma once
#include "uefi/UefiBaseType.h"

// Entered once by the earlier boot phase with the HOB list; never returns.
[[noreturn]] void EFIAPI DxeMain(void *HobStart);
