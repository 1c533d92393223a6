// The module's system-table globals, as every firmware module keeps them,
// and lookups in the system table's configuration tables.
//
//   EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
//     SetSystemTableGlobals(ImageHandle, SystemTable);
//     UINT64 *Rate;
//     if (!EFI_ERROR(EfiGetSystemConfigurationTable(&gTscFrequencyTableGuid, (void **)&Rate)))
//       ...
//   }
#pragma once
#include "uefi/UefiServices.h"

// NULL until the module's entry (or, in the core, its start-up) sets them.
extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;

// Sets all four from the image handle and the system table.
void SetSystemTableGlobals(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The VendorTable of the first configuration table named Guid.
// EFI_INVALID_PARAMETER for NULL arguments or no system table; EFI_NOT_FOUND
// when no table has that name (*Table is then NULL).
EFI_STATUS EfiGetSystemConfigurationTable(const EFI_GUID *Guid, void **Table);
