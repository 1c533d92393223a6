// Monotonic counter architectural protocol: no interface. Its producer
// fills the boot-services GetNextMonotonicCount slot and the runtime-services
// GetNextHighMonotonicCount slot, then installs the GUID with a NULL
// interface; the core recomputes the table CRCs when the GUID appears.
#pragma once
#include "uefi/UefiServices.h"
#include "uefi/Guids.h"
