// System-table globals and configuration-table lookup.
#include "lib/support/SystemTable.h"

#include "lib/support/Memory.h"

EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE *gST = nullptr;
EFI_BOOT_SERVICES *gBS = nullptr;
EFI_RUNTIME_SERVICES *gRT = nullptr;

void SetSystemTableGlobals(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  gST = SystemTable;
  // With a NULL SystemTable, gBS and gRT become NULL too, so their users must test for NULL.
  gBS = SystemTable != nullptr ? SystemTable->BootServices : nullptr;
  gRT = SystemTable != nullptr ? SystemTable->RuntimeServices : nullptr;
}

// Searches the table in order, so the first entry with the GUID wins. Once the arguments pass,
// *Table is cleared, so every failure leaves NULL. A missing gST gives EFI_INVALID_PARAMETER and a
// missing array gives EFI_NOT_FOUND.
EFI_STATUS EfiGetSystemConfigurationTable(const EFI_GUID *Guid, void **Table) {
  if (Guid == nullptr || Table == nullptr)
    return EFI_INVALID_PARAMETER;
  *Table = nullptr;
  if (gST == nullptr || gST->ConfigurationTable == nullptr)
    return gST == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
  for (UINTN I = 0; I < gST->NumberOfTableEntries; ++I) {
    if (CompareGuid(&gST->ConfigurationTable[I].VendorGuid, Guid)) {
      *Table = gST->ConfigurationTable[I].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
