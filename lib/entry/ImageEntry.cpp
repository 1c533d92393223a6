// What every image does before its module entry: globals, the machine
// table, the stack cookie, the register state and the debug mask.
#include "lib/entry/ImageEntry.h"

#include "lib/debugsvc/DebugPrint.h"
#include "lib/hal/Hal.h"
#include "lib/hal/Xsave.h"
#include "lib/support/Hob.h"
#include "lib/support/Memory.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

UINT64 StackCookie = 0;

namespace {

const EFI_GUID kMachineTableHobGuid = HAL_MACHINE_TABLE_HOB_GUID;

// The machine table named by the HOB list, checked before any of its
// functions is called: a table from another build would send lib/hal's
// calls to the wrong members.
EFI_STATUS FindMachineTable(const HAL_MACHINE_TABLE **Table) {
  const void *Hob = GetFirstGuidHob(&kMachineTableHobGuid);
  // The HOB's data is the table's address: a HOB too short to hold it
  // would have us read past its end.
  if (Hob == nullptr || GET_HOB_LENGTH(Hob) < sizeof(EFI_HOB_GUID_TYPE) + sizeof(UINT64))
    return EFI_NOT_FOUND;
  UINT64 Address = ReadUnaligned64(GET_GUID_HOB_DATA(Hob));
  const HAL_MACHINE_TABLE *Candidate = (const HAL_MACHINE_TABLE *)(UINTN)Address;
  if (Candidate == nullptr)
    return EFI_NOT_FOUND;
  if (Candidate->Signature != HAL_MACHINE_TABLE_SIGNATURE ||
      Candidate->Revision != HAL_MACHINE_TABLE_REVISION ||
      Candidate->Size != sizeof(HAL_MACHINE_TABLE))
    return EFI_INCOMPATIBLE_VERSION;
  *Table = Candidate;
  return EFI_SUCCESS;
}

void SeedStackCookie(void) {
  UINT64 Random = 0;
  // RDRAND may have no number ready: ask again a few times, as the
  // processor's guide recommends, before settling for what we have.
  for (UINTN Attempt = 0; Attempt < 10 && !AsmRdRand64(&Random); ++Attempt) {
  }
  StackCookie = Random & ~STACK_COOKIE_CLEAR_BITS;
}

} // namespace

EFI_STATUS RunImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                         EFI_IMAGE_ENTRY_POINT ModuleEntry, BOOLEAN Application) {
  if (SystemTable == nullptr || ModuleEntry == nullptr)
    return EFI_INVALID_PARAMETER;
  SetSystemTableGlobals(ImageHandle, SystemTable);
  void *HobList = nullptr;
  if (EFI_ERROR(EfiGetSystemConfigurationTable(&gEfiHobListGuid, &HobList)) || HobList == nullptr)
    return EFI_NOT_FOUND;
  SetHobList(HobList);
  const HAL_MACHINE_TABLE *Table = nullptr;
  EFI_STATUS Status = FindMachineTable(&Table);
  if (EFI_ERROR(Status))
    return Status;
  HalSetMachineTable(Table);

  SeedStackCookie();
  EnableXsaveState();
  InstallModuleDebugMask(ImageHandle);
  Status = ModuleEntry(ImageHandle, SystemTable);
  // The core unloads a driver whose entry failed and every application
  // once it returns: nothing installed from the image's pages may stay.
  // An application that left the boot services (ExitBootServices clears
  // the table's pointer) has no boot services to call any more.
  if ((EFI_ERROR(Status) || Application) && SystemTable->BootServices != nullptr)
    UninstallModuleDebugMask(ImageHandle);
  return Status;
}
