// The start-up steps that DxeMain carries out itself, beside those whose
// owners export them (memory, GCD maps, events, the core image, the
// architectural-protocol watches). DxeMain.cpp keeps their order.
#pragma once
#include "uefi/UefiBaseType.h"

// STARTUP_STEP_LIBRARY_GLOBALS: lib/support's globals (gImageHandle, gST, gBS, gRT).
void SetLibraryGlobals(void);
// STARTUP_STEP_DEBUG_MASK: the core's debug-mask protocol on the core image handle, its mask
// from the first EFI_GENERIC_VARIABLE_GUID HOB when that is 0x1C bytes.
void SetUpCoreDebugMask(void *HobStart);
// STARTUP_STEP_STACK_TOP: the system table's address in the top quadword of the stack
// named by the stack memory-allocation HOB.
void RecordStackTop(void *HobStart);
// STARTUP_STEP_CONFIGURATION_TABLES: the DXE-services, HOB-list and memory-type-information tables.
void InstallCoreConfigurationTables(void *HobList);
// STARTUP_STEP_ENTRY_CODE: the progress code of the core's entry.
void ReportDxeCoreEntry(void);
// STARTUP_STEP_VECTOR_HANDOFF: the vector hand-off entries of the earlier phase, as a table.
void InstallVectorHandoffTable(void *HobStart);
// STARTUP_STEP_BDS: the progress code, then the BDS protocol's Entry (returns only
// when Entry returns or there is no BDS protocol).
void HandOffToBds(void);
