// libFuzzer target: the entry HOB's rows as any bytes. The input's first
// 16 bytes name the group looked for, the rest is the HOB's data, in an
// exact-size heap copy (a read past it is caught). The answer must be the
// first whole row that names the group.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "emu/standins/shim/StandInEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  EFI_GUID Group;
  if (Size < sizeof Group)
    return 0;
  memcpy(&Group, Data, sizeof Group);
  size_t RowsSize = Size - sizeof Group;
  uint8_t *Rows = (uint8_t *)malloc(RowsSize == 0 ? 1 : RowsSize);
  memcpy(Rows, Data + sizeof Group, RowsSize);

  uint64_t Expected = 0;
  for (size_t At = 0; At + sizeof(STAND_IN_ENTRY) <= RowsSize; At += sizeof(STAND_IN_ENTRY)) {
    if (memcmp(Rows + At, &Group, sizeof Group) == 0) {
      memcpy(&Expected, Rows + At + sizeof Group, sizeof Expected);
      break;
    }
  }
  EFI_IMAGE_ENTRY_POINT Found = FindStandInEntry(Rows, RowsSize, &Group);
  if ((uint64_t)(uintptr_t)Found != Expected)
    abort();
  free(Rows);
  return 0;
}
