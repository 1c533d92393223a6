// The architectural-protocol watches: one install notification per
// protocol fills the module pointer the rest of the core reads, the timer
// protocol gets the core's tick handler, the runtime protocol takes over
// the runtime images and events recorded so far, and every arrival leaves
// the four table CRCs current.
#include "core/ArchProtocols.h"

#include "core/Event.h"
#include "core/Handle.h"
#include "core/Image.h"
#include "core/ServiceTables.h"
#include "core/StatusCode.h"
#include "lib/debugsvc/DebugPrint.h"
#include "lib/support/List.h"
#include "lib/support/Memory.h"

constinit EFI_SECURITY_ARCH_PROTOCOL *gSecurity = nullptr;
constinit EFI_CPU_ARCH_PROTOCOL *gCpu = nullptr;
constinit EFI_METRONOME_ARCH_PROTOCOL *gMetronome = nullptr;
constinit EFI_TIMER_ARCH_PROTOCOL *gTimer = nullptr;
constinit EFI_BDS_ARCH_PROTOCOL *gBds = nullptr;
constinit EFI_WATCHDOG_TIMER_ARCH_PROTOCOL *gWatchdog = nullptr;
constinit EFI_SECURITY2_ARCH_PROTOCOL *gSecurity2 = nullptr;
constinit EFI_SMM_BASE2_PROTOCOL *gSmmBase2 = nullptr;

// Constant-initialised: events created before the runtime driver starts
// are linked here, whenever that is.
constinit EFI_RUNTIME_ARCH_PROTOCOL gRuntimeTemplate = {
    INITIALIZE_LIST_HEAD_VARIABLE(gRuntimeTemplate.ImageHead),
    INITIALIZE_LIST_HEAD_VARIABLE(gRuntimeTemplate.EventHead),
    EFI_MEMORY_DESCRIPTOR_SIZE,
    EFI_MEMORY_DESCRIPTOR_VERSION,
    0,
    nullptr,
    nullptr,
    FALSE,
    FALSE,
};

constinit EFI_RUNTIME_ARCH_PROTOCOL *gRuntime = &gRuntimeTemplate;

#define ARCH_ROW(Guid, Pointer, Name)                                                              \
  { &(Guid), (Pointer), nullptr, nullptr, FALSE, (Name) }
#define ARCH_TABLE_END                                                                             \
  { nullptr, nullptr, nullptr, nullptr, FALSE, nullptr }

constinit ArchProtocolEntry gArchProtocolTable[ARCH_PROTOCOL_COUNT + 1] = {
    ARCH_ROW(gEfiSecurityArchProtocolGuid, &gSecurity, "security"),
    ARCH_ROW(gEfiCpuArchProtocolGuid, &gCpu, "cpu"),
    ARCH_ROW(gEfiMetronomeArchProtocolGuid, &gMetronome, "metronome"),
    ARCH_ROW(gEfiTimerArchProtocolGuid, &gTimer, "timer"),
    ARCH_ROW(gEfiBdsArchProtocolGuid, &gBds, "bds"),
    ARCH_ROW(gEfiWatchdogTimerArchProtocolGuid, &gWatchdog, "watchdog"),
    ARCH_ROW(gEfiRuntimeArchProtocolGuid, &gRuntime, "runtime"),
    ARCH_ROW(gEfiVariableArchProtocolGuid, nullptr, "variable"),
    ARCH_ROW(gEfiVariableWriteArchProtocolGuid, nullptr, "variable write"),
    ARCH_ROW(gEfiCapsuleArchProtocolGuid, nullptr, "capsule"),
    ARCH_ROW(gEfiMonotonicCounterArchProtocolGuid, nullptr, "monotonic counter"),
    ARCH_ROW(gEfiResetArchProtocolGuid, nullptr, "reset"),
    ARCH_ROW(gEfiRealTimeClockArchProtocolGuid, nullptr, "real-time clock"),
    ARCH_TABLE_END,
};

constinit ArchProtocolEntry gOptionalArchProtocolTable[OPTIONAL_ARCH_PROTOCOL_COUNT + 1] = {
    ARCH_ROW(gEfiSecurity2ArchProtocolGuid, &gSecurity2, "security2"),
    ARCH_ROW(gEfiSmmBase2ProtocolGuid, &gSmmBase2, "SMM base 2"),
    ARCH_TABLE_END,
};

#undef ARCH_ROW
#undef ARCH_TABLE_END

namespace {

// Moves every entry of From to the tail of To, in order.
void MoveListEntries(LIST_ENTRY *From, LIST_ENTRY *To) {
  while (!IsListEmpty(From)) {
    LIST_ENTRY *Node = GetFirstNode(From);
    RemoveEntryList(Node);
    InsertTailList(To, Node);
  }
}

// The real runtime protocol takes over what the template collected: the
// runtime driver relocates those images and signals those events when the
// OS sets its virtual address map.
void AdoptRuntimeProtocol(EFI_RUNTIME_ARCH_PROTOCOL *Runtime) {
  if (gSystemTablePointer != nullptr) {
    gSystemTablePointer->Crc32 = 0;
    UINT32 Crc = 0;
    if (gBootServices.CalculateCrc32 != nullptr)
      gBootServices.CalculateCrc32(gSystemTablePointer, sizeof(*gSystemTablePointer), &Crc);
    gSystemTablePointer->Crc32 = Crc;
  }
  // EVT_RUNTIME events are linked under the event queue lock.
  AcquireCoreLock(&gEventQueueLock);
  MoveListEntries(&gRuntimeTemplate.ImageHead, &Runtime->ImageHead);
  MoveListEntries(&gRuntimeTemplate.EventHead, &Runtime->EventHead);
  ReleaseCoreLock(&gEventQueueLock);
}

} // namespace

void WatchArchProtocols(ArchProtocolEntry *Table) {
  for (ArchProtocolEntry *Row = Table; Row->ProtocolGuid != nullptr; ++Row) {
    // A row whose watch cannot be set up is simply never seen present.
    if (EFI_ERROR(CreateEventRecord(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnArchProtocolInstalled, Row,
                                    nullptr, &Row->Event)))
      continue;
    RegisterProtocolNotify(Row->ProtocolGuid, Row->Event, &Row->Registration);
  }
}

void EFIAPI OnArchProtocolInstalled(EFI_EVENT Event, VOID *Context) {
  (void)Event;
  ArchProtocolEntry *Row = (ArchProtocolEntry *)Context;
  VOID *Interface = nullptr;
  if (EFI_ERROR(LocateProtocol(Row->ProtocolGuid, Row->Registration, &Interface)))
    return;
  Row->Present = TRUE;
  // A NULL interface marks presence only: the core dereferences these
  // pointers (the runtime one without a test), so it keeps what it had.
  if (Row->Interface != nullptr && Interface != nullptr) {
    // The module pointer is a typed T *: written as its bytes.
    CopyMem(Row->Interface, &Interface, sizeof(Interface));
    if (Row->Interface == &gTimer)
      gTimer->RegisterHandler(gTimer, OnTimerTick);
    else if (Row->Interface == &gRuntime)
      AdoptRuntimeProtocol(gRuntime);
  }
  // A producer may have written its services into the tables.
  UpdateTableCrc(gDxeCoreRT != nullptr ? &gDxeCoreRT->Hdr : nullptr);
  UpdateTableCrc(&gBootServices.Hdr);
  UpdateTableCrc(gDxeCoreST != nullptr ? &gDxeCoreST->Hdr : nullptr);
  UpdateTableCrc(&gDxeServices.Hdr);
}

BOOLEAN ReportMissingArchProtocols(void) {
  BOOLEAN AllPresent = TRUE;
  for (ArchProtocolEntry *Row = gArchProtocolTable; Row->ProtocolGuid != nullptr; ++Row) {
    if (Row->Present)
      continue;
    if (AllPresent) {
      ReportCoreStatusCode(EFI_ERROR_CODE | EFI_ERROR_MAJOR, CORE_CODE_NO_ARCH_PROTOCOL);
      DebugPrint(DEBUG_ERROR, "DXE core: architectural protocols missing: %a", Row->Name);
    } else {
      DebugPrint(DEBUG_ERROR, ", %a", Row->Name);
    }
    AllPresent = FALSE;
  }
  if (!AllPresent)
    DebugPrint(DEBUG_ERROR, "\n");
  return AllPresent;
}
