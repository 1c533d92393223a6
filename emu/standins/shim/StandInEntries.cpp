// The entry HOB's rows, read from bytes the earlier phase wrote.
#include "emu/standins/shim/StandInEntries.h"

#include "lib/support/Memory.h"

EFI_IMAGE_ENTRY_POINT FindStandInEntry(const UINT8 *Data, UINTN Size, const EFI_GUID *Group) {
  if (Data == nullptr || Group == nullptr)
    return nullptr;
  // Whole rows only: the count comes from the size, so no row is read past
  // the data.
  UINTN Rows = Size / sizeof(STAND_IN_ENTRY);
  for (UINTN I = 0; I < Rows; ++I) {
    STAND_IN_ENTRY Row;
    CopyMem(&Row, Data + I * sizeof Row, sizeof Row);
    if (CompareGuid(&Row.Group, Group))
      return (EFI_IMAGE_ENTRY_POINT)(UINTN)Row.Entry;
  }
  return nullptr;
}
