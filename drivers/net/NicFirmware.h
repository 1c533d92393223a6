// The firmware sections carried in the driver image, as raw data embedded
// at build time (see hw/NicFirmwareLayout.h for their sizes and addresses).
#pragma once
#include "hw/NicFirmwareLayout.h"

extern "C" const UINT8 gNicFirmwareControllerA[];
extern "C" const UINT8 gNicFirmwareControllerB[];
extern "C" const UINT8 gNicFirmwarePhy1[]; // 16-byte aligned, like every section
extern "C" const UINT8 gNicFirmwarePhy2[];
