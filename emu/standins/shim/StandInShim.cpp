// The PE shim of one stand-in group: built once per group (see
// emu/standins/StandInGroups.def) with STAND_IN_GROUP_FILE, the group's
// file name, as a define. The dispatcher loads and starts it like any
// driver; its entry hands the image handle and the system table to the
// group's native entry, which the earlier-phase stand-in lists in the
// entry HOB, and returns that entry's status.
#include "emu/standins/shim/StandInEntries.h"
#include "lib/support/Hob.h"

#ifndef STAND_IN_GROUP_FILE
#error "STAND_IN_GROUP_FILE names the group's file (an EFI_GUID initializer)"
#endif

EFI_STATUS EFIAPI StandInShimEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  static const EFI_GUID Group = STAND_IN_GROUP_FILE;
  // The entry stub found the HOB list through the system table's
  // EFI_HOB_LIST_GUID table.
  const VOID *Hob = GetFirstGuidHob(&gStandInEntriesHobGuid);
  if (Hob == nullptr)
    return EFI_NOT_FOUND;
  EFI_IMAGE_ENTRY_POINT Entry =
      FindStandInEntry((const UINT8 *)GET_GUID_HOB_DATA(Hob), GET_GUID_HOB_DATA_SIZE(Hob), &Group);
  if (Entry == nullptr)
    return EFI_NOT_FOUND;
  return Entry(ImageHandle, SystemTable);
}
