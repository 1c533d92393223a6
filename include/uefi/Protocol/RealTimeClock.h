// Real-time clock architectural protocol: no interface. Its producer fills
// the GetTime, SetTime, GetWakeupTime and SetWakeupTime slots of the
// runtime services, then installs the GUID with a NULL interface; the core recomputes the
// table CRC when the GUID appears.
#pragma once
#include "uefi/UefiServices.h"
#include "uefi/Guids.h"
