// Variable architectural protocols: no interfaces. The producer fills the
// GetVariable, GetNextVariableName, SetVariable and QueryVariableInfo slots
// of the runtime services and installs EFI_VARIABLE_ARCH_PROTOCOL_GUID
// (reads work) and then EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID (writes work
// too), each with a NULL interface; the core recomputes the table CRC when
// the first appears.
#pragma once
#include "uefi/UefiServices.h"
#include "uefi/Guids.h"
