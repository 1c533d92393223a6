// Reset architectural protocol: no interface. Its producer fills the
// runtime-services ResetSystem slot, then installs the GUID with a NULL
// interface; the core recomputes the table CRC when the GUID appears.
#pragma once
#include "uefi/UefiServices.h"
#include "uefi/Guids.h"
