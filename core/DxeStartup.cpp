// The start-up steps DxeMain carries out itself: library globals, the
// debug mask, the stack-top record, the core's configuration tables, the
// vector hand-off table and the hand-off to the boot-device selection.
// None of them stops the start-up: a step that cannot do its work leaves
// the core running without it.
#include "core/ArchProtocols.h"
#include "core/DxeMain.h"
#include "core/Handle.h"
#include "core/Memory.h"
#include "core/ServiceTables.h"
#include "core/StartupSteps.h"
#include "core/StatusCode.h"
#include "core/diag/Diagnostics.h"
#include "lib/debugsvc/DebugPrint.h"
#include "lib/support/Hob.h"
#include "lib/support/Memory.h"
#include "lib/support/SafeInt.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace {

// The debug-mask HOB is looked for once.
constinit BOOLEAN mDebugMaskSearched = FALSE;

// One entry of the earlier phase's vector hand-off list.
typedef struct {
  UINT32 VectorNumber;
  UINT32 Attribute;
  EFI_GUID Owner;
} VectorHandoffInfo;
static_assert(sizeof(VectorHandoffInfo) == 24);
static_assert(OFFSET_OF(VectorHandoffInfo, Owner) == 8);

// Attribute of the entry that ends the list.
constexpr UINT32 kVectorHandoffLastEntry = 0x80000000;

} // namespace

void SetLibraryGlobals(void) {
  SetSystemTableGlobals(gDxeCoreImageHandle, gDxeCoreST);
}

void SetUpCoreDebugMask(void *HobStart) {
  // The core's mask is the one its DebugPrint filters by (lib/debugsvc),
  // the same as any module's.
  EFI_DEBUG_MASK_PROTOCOL *Mask = &gDebugMaskProtocol;
  Mask->SetDebugMask(Mask, DEBUG_MASK_DEFAULT);
  // A copy: should there be no core image handle, the install makes a new
  // handle, which must not take the core image's place.
  EFI_HANDLE Handle = gDxeCoreImageHandle;
  InstallMultipleProtocolInterfaces(&Handle, &gEfiDebugMaskProtocolGuid, Mask, nullptr);
  if (mDebugMaskSearched)
    return;
  mDebugMaskSearched = TRUE;
  UINT32 Value;
  if (FindDebugMaskHob(HobStart, &Value))
    Mask->SetDebugMask(Mask, Value);
}

void RecordStackTop(void *HobStart) {
  if (gDxeCoreST == nullptr)
    return;
  for (void *Hob = GetNextHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, HobStart); Hob != nullptr;
       Hob = GetNextHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, GET_NEXT_HOB(Hob))) {
    if (GET_HOB_LENGTH(Hob) < sizeof(EFI_HOB_MEMORY_ALLOCATION_STACK))
      continue;
    const EFI_HOB_MEMORY_ALLOCATION_HEADER *A =
        &((const EFI_HOB_MEMORY_ALLOCATION_STACK *)Hob)->AllocDescriptor;
    if (!CompareGuid(&A->Name, &gEfiHobMemoryAllocStackGuid))
      continue;
    // The quadword must lie inside the stack: a stack shorter than it, or
    // one whose end would pass 2^64, gets nothing written.
    UINT64 End;
    if (A->MemoryLength < sizeof(UINT64) || !SafeAdd(A->MemoryBaseAddress, A->MemoryLength, &End))
      return;
    WriteUnaligned64((VOID *)(UINTN)(End - sizeof(UINT64)), (UINT64)(UINTN)gDxeCoreST);
    return;
  }
}

void InstallCoreConfigurationTables(void *HobList) {
  InstallConfigurationTable(&gEfiDxeServicesTableGuid, &gDxeServices);
  InstallConfigurationTable(&gEfiHobListGuid, HobList);
  InstallConfigurationTable(&gEfiMemoryTypeInformationGuid, gMemoryTypeInformation);
}

void ReportDxeCoreEntry(void) {
  ReportCoreStatusCode(EFI_PROGRESS_CODE, CORE_CODE_DXE_ENTRY);
}

void InstallVectorHandoffTable(void *HobStart) {
  void *Hob = GetNextGuidHob(&gEfiVectorHandoffInfoPpiGuid, HobStart);
  if (Hob == nullptr)
    return;
  const UINT8 *Data = (const UINT8 *)GET_GUID_HOB_DATA(Hob);
  UINTN Available = GET_GUID_HOB_DATA_SIZE(Hob) / sizeof(VectorHandoffInfo);
  // Up to and including the last-entry mark, and never past the HOB: a
  // list without its mark would send every reader of the table past the
  // end of the copy, so it is not published at all.
  UINTN Count = 0;
  BOOLEAN Ended = FALSE;
  while (Count < Available && !Ended) {
    VectorHandoffInfo Entry;
    CopyMem(&Entry, Data + Count * sizeof(Entry), sizeof(Entry));
    Ended = Entry.Attribute == kVectorHandoffLastEntry;
    ++Count;
  }
  if (!Ended) {
    DebugPrint(DEBUG_ERROR,
               "DXE core: the vector hand-off list has no last entry: not published\n");
    return;
  }
  VOID *Copy = AllocateCopyPool(Count * sizeof(VectorHandoffInfo), Data);
  if (Copy != nullptr)
    InstallConfigurationTable(&gEfiVectorHandoffTableGuid, Copy);
}

void HandOffToBds(void) {
  ReportCoreStatusCode(EFI_PROGRESS_CODE, CORE_CODE_HANDOFF_TO_NEXT);
  // The missing protocol was reported at STARTUP_STEP_MISSING_ARCH; there is nothing to call.
  if (gBds != nullptr)
    gBds->Entry(gBds);
}
