// Diagnostics start-up: the first work of DxeMain, before anything that can
// fault (diagnostics record, interrupt descriptor table, boot log).
#pragma once
#include "uefi/UefiBaseType.h"

void DiagnosticsStartup(void *HobStart);
