// The start-up steps that DxeMain carries out itself, beside those whose
// owners export them (memory, GCD maps, events, the core image, the
// architectural-protocol watches). DxeMain.cpp keeps their order.
#pragma once
#include "uefi/UefiBaseType.h"

// Step 7: lib/support's globals (gImageHandle, gST, gBS, gRT).
void SetLibraryGlobals(void);
// Step 9: the core's debug-mask protocol on the core image handle, its mask
// from the first EFI_GENERIC_VARIABLE_GUID HOB when that is 0x1C bytes.
void SetUpCoreDebugMask(void *HobStart);
// Step 12: the system table's address in the top quadword of the stack
// named by the stack memory-allocation HOB.
void RecordStackTop(void *HobStart);
// Step 18: the DXE-services, HOB-list and memory-type-information tables.
void InstallCoreConfigurationTables(void *HobList);
// Step 19.
void ReportDxeCoreEntry(void);
// Step 23: the vector hand-off entries of the earlier phase, as a table.
void InstallVectorHandoffTable(void *HobStart);
// Step 32: the progress code, then the BDS protocol's Entry (returns only
// when Entry returns or there is no BDS protocol).
void HandOffToBds(void);
