// ExitBootServices: the end of the boot-services phase. The caller proves
// with its map key that it holds the current memory map; the exit
// notifications then run, and the core takes the boot services, the timer
// tick, interrupts and its breakpoints away.
#include "DebugService.h"
#include "core/ArchProtocols.h"
#include "core/Event.h"
#include "core/MemoryInternal.h"
#include "core/ServiceTables.h"
#include "core/StatusCode.h"
#include "lib/hal/Hal.h"
#include "lib/support/List.h"
#include "lib/support/Memory.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace {

// Runtime memory must be whole pages (the OS maps it page by page) and
// must not be ACPI memory (the OS takes that over itself). The caller
// holds gMemoryLock.
BOOLEAN RuntimeRangesCanBeHandedOver(void) {
  for (LIST_ENTRY *Node = GetFirstNode(&gMemoryMap); !IsNull(&gMemoryMap, Node);
       Node = GetNextNode(&gMemoryMap, Node)) {
    const MemoryMapEntry *Entry = BASE_CR(Node, MemoryMapEntry, Link);
    if ((Entry->Attribute & EFI_MEMORY_RUNTIME) == 0)
      continue;
    if (Entry->Type == EfiACPIReclaimMemory || Entry->Type == EfiACPIMemoryNVS)
      return FALSE;
    if ((Entry->Start & EFI_PAGE_MASK) != 0 || ((Entry->End + 1) & EFI_PAGE_MASK) != 0)
      return FALSE;
  }
  return TRUE;
}

} // namespace

EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey) {
  (void)ImageHandle;
  // No more ticks: timers stop here whatever the outcome.
  if (gTimer != nullptr)
    gTimer->SetTimerPeriod(gTimer, 0);

  AcquireCoreLock(&gMemoryLock);
  BOOLEAN Accepted = MapKey == gMemoryMapKey && RuntimeRangesCanBeHandedOver();
  // Released before any notification runs: the exit and failure
  // notifications may allocate and free memory (and could not even run
  // while the lock held the TPL at TPL_NOTIFY).
  ReleaseCoreLock(&gMemoryLock);
  if (!Accepted) {
    SignalEventGroup(&gExitBootServicesFailedEventGroupGuid);
    return EFI_INVALID_PARAMETER;
  }

  // At TPL_APPLICATION the members run inside this call.
  SignalEventGroup(&gEfiEventExitBootServicesGuid);
  ReportCoreStatusCode(EFI_PROGRESS_CODE, CORE_CODE_EXIT_BOOT_SERVICES);
  DebugServiceCall(DebugServiceDisarmBreakpoints, 0, 0, 0, 0, 0);
  // Without a CPU protocol nobody turned interrupts on through one; they
  // are turned off directly so that the OS starts with them off either way.
  if (gCpu != nullptr)
    gCpu->DisableInterrupt(gCpu);
  else
    DisableInterrupts();

  EFI_SYSTEM_TABLE *St = gDxeCoreST;
  if (St != nullptr) {
    St->BootServices = nullptr;
    St->ConsoleInHandle = nullptr;
    St->ConIn = nullptr;
    St->ConsoleOutHandle = nullptr;
    St->ConOut = nullptr;
    St->StandardErrorHandle = nullptr;
    St->StdErr = nullptr;
    // Through the CalculateCrc32 slot: the table is still whole here.
    UpdateTableCrc(&St->Hdr);
  }
  ZeroMem(&gBootServices, sizeof(gBootServices));
  gBS = nullptr;

  gRuntime->AtRuntime = TRUE;
  return EFI_SUCCESS;
}
