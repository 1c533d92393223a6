// InstallConfigurationTable: the system table's array of (GUID, table)
// entries, kept in runtime pool because an OS reads it after boot
// services end. Every change signals the event group named by the GUID.
#include "core/Event.h"
#include "core/Memory.h"
#include "core/ServiceTables.h"
#include "lib/support/Memory.h"
#include "lib/support/SafeInt.h"

namespace {

// The array grows by this many entries at a time.
constexpr UINTN kTableGrowth = 16;

// Bytes the current array holds (0 until the first table arrives).
constinit UINTN mTableCapacity = 0;

} // namespace

EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *Guid, VOID *Table) {
  if (Guid == nullptr)
    return EFI_INVALID_PARAMETER;
  // The caller's GUID may lie in the array itself (a delete while walking
  // it): moving the entries down would change it under us, so the group
  // signalled is named by a copy.
  EFI_GUID Group;
  CopyGuid(&Group, Guid);
  Guid = &Group;
  EFI_SYSTEM_TABLE *St = gDxeCoreST;
  // Before start-up has made the system table there is no array to change.
  if (St == nullptr)
    return EFI_NOT_AVAILABLE_YET;

  EFI_CONFIGURATION_TABLE *Entries = St->ConfigurationTable;
  UINTN Count = St->NumberOfTableEntries;
  UINTN Index = 0;
  while (Index < Count && !CompareGuid(&Entries[Index].VendorGuid, Guid))
    ++Index;

  if (Index < Count) {
    if (Table != nullptr) {
      // Same name, new table: the system table itself is unchanged, so
      // its CRC stays as it is.
      Entries[Index].VendorTable = Table;
      SignalEventGroup(Guid);
      return EFI_SUCCESS;
    }
    CopyMem(&Entries[Index], &Entries[Index + 1], (Count - Index - 1) * sizeof(*Entries));
    St->NumberOfTableEntries = Count - 1;
  } else {
    if (Table == nullptr)
      return EFI_NOT_FOUND;
    if (Count * sizeof(*Entries) >= mTableCapacity) {
      UINTN NewCapacity;
      EFI_CONFIGURATION_TABLE *Grown = nullptr;
      if (!SafeAdd(mTableCapacity, kTableGrowth * sizeof(*Entries), &NewCapacity) ||
          EFI_ERROR(AllocatePool(EfiRuntimeServicesData, NewCapacity, (VOID **)&Grown)))
        return EFI_OUT_OF_RESOURCES;
      if (Entries != nullptr) {
        CopyMem(Grown, Entries, Count * sizeof(*Entries));
        FreePool(Entries);
      }
      Entries = Grown;
      St->ConfigurationTable = Grown;
      mTableCapacity = NewCapacity;
    }
    CopyGuid(&Entries[Count].VendorGuid, Guid);
    Entries[Count].VendorTable = Table;
    St->NumberOfTableEntries = Count + 1;
  }

  UpdateTableCrc(&St->Hdr);
  SignalEventGroup(Guid);
  return EFI_SUCCESS;
}
