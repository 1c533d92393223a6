// The core's state as the host reads it from outside (core/HostView.h).
#include "core/HostView.h"

#include "core/ArchProtocols.h"
#include "core/Dispatcher.h"
#include "core/DriverEntry.h"
#include "core/DxeMain.h"
#include "core/FwVolBlock.h"
#include "core/Handle.h"
#include "core/Image.h"
#include "core/MemoryInternal.h"
#include "core/PeDebugRecord.h"
#include "core/ServiceTables.h"
#include "core/diag/Breakpoints.h"
#include "core/diag/DebugStub.h"
#include "lib/hal/DebugRegisters.h"

// Reads the lock's state without taking it: TRUE only when no one holds gMemoryLock, so a run
// stopped inside a memory-map or pool edit reports FALSE.
BOOLEAN InspectMemoryReadable(void) {
  return gMemoryLock.State == CORE_LOCK_RELEASED;
}

// Reads the lock's state the same way: FALSE when the run stopped while gProtocolDatabaseLock was
// held.
BOOLEAN InspectProtocolDatabaseReadable(void) {
  return gProtocolDatabaseLock.State == CORE_LOCK_RELEASED;
}

// Filled by position, so the order here must match the fields of CORE_INSPECT_SERVICES:
// GetMemoryMap, FreePool, HandleProtocol, LocateHandleBuffer, LocateProtocol.
const CORE_INSPECT_SERVICES gInspectServices = {
    GetMemoryMap, FreePool, HandleProtocol, LocateHandleBuffer, LocateProtocol,
};

// Each memory type below EfiMaxMemoryType adds its pool head's Used count; a type with no pool
// head adds nothing.
UINT64 InspectPoolBytesInUse(void) {
  UINT64 Bytes = 0;
  for (UINT32 Type = 0; Type < EfiMaxMemoryType; ++Type)
    if (const PoolHead *Head = LookupPoolHead((EFI_MEMORY_TYPE)Type))
      Bytes += Head->Used;
  return Bytes;
}

BOOLEAN InspectPoolBlock(UINT64 Buffer, UINT64 RangeStart, UINT64 RangeEnd, UINT64 *Size) {
  // The header lies just before the buffer: there must be room for it in
  // the range before anything is read.
  if (Buffer < RangeStart || Buffer >= RangeEnd || Buffer - RangeStart < sizeof(PoolBlockHeader))
    return FALSE;
  // HeadAt lies below Buffer and so below RangeEnd, which keeps RangeEnd - HeadAt in the size
  // check from wrapping.
  UINT64 HeadAt = Buffer - sizeof(PoolBlockHeader);
  const auto *Head = (const PoolBlockHeader *)(UINTN)HeadAt;
  UINT64 Block = Head->Size;
  // The block, tail included, must end inside the range.
  if (Head->Signature != POOL_HEADER_SIGNATURE || Block < POOL_OVERHEAD ||
      Block > RangeEnd - HeadAt)
    return FALSE;
  const auto *Tail = (const PoolBlockTail *)(UINTN)(HeadAt + Block - sizeof(PoolBlockTail));
  // The tail must repeat the header's size, so a header signature matched by chance with the wrong
  // size fails here.
  if (Tail->Signature != POOL_TAIL_SIGNATURE || Tail->Size != Block)
    return FALSE;
  *Size = Block - POOL_OVERHEAD;
  return TRUE;
}

EFI_SYSTEM_TABLE *InspectSystemTable(void) {
  return gDxeCoreST;
}

VOID *InspectHobList(void) {
  return gDxeHobList;
}

EFI_HANDLE InspectCoreImageHandle(void) {
  return gDxeCoreImageHandle;
}

EFI_HANDLE InspectImageLoaderHandle(void) {
  return gLoadPeImage.Handle;
}

const DIAG_RECORD *InspectDiagRecord(void) {
  return gDiagRecord;
}

BOOLEAN InspectBdsInstalled(void) {
  return gBds != nullptr;
}

const CHAR8 *InspectArchProtocol(UINTN Index, BOOLEAN *Present) {
  // Both a past-the-end Index and an entry without a GUID return NULL, and *Present is then left
  // unwritten.
  if (Index >= ARCH_PROTOCOL_COUNT || gArchProtocolTable[Index].ProtocolGuid == nullptr)
    return nullptr;
  *Present = gArchProtocolTable[Index].Present;
  return gArchProtocolTable[Index].Name;
}

BOOLEAN InspectDiscoveredFile(UINTN Index, CORE_INSPECT_DISCOVERED_FILE *File) {
  const LIST_ENTRY *List = DiscoveredDriverList();
  UINTN At = 0;
  // The walk restarts from the list head on every call, so reading all N files steps O(N²) links.
  // At counts positions from 0.
  for (const LIST_ENTRY *Link = List->ForwardLink; Link != List; Link = Link->ForwardLink, ++At) {
    const DriverEntry *Entry = BASE_CR(Link, DriverEntry, Link);
    // The first record without the dispatcher's signature ends the walk, so every later Index also
    // returns FALSE.
    if (Entry->Signature != DRIVER_ENTRY_SIGNATURE)
      return FALSE;
    if (At != Index)
      continue;
    File->FileName = Entry->FileName;
    File->Fv = Entry->Fv;
    File->ImageHandle = Entry->ImageHandle;
    File->IsFvImage = Entry->IsFvImage;
    File->Unrequested = Entry->Unrequested;
    File->Scheduled = Entry->Scheduled;
    File->Untrusted = Entry->Untrusted;
    File->Initialized = Entry->Initialized;
    File->DepexProtocolError = Entry->DepexProtocolError;
    File->LoadStatus = Entry->Report.LoadStatus;
    File->Started = Entry->Report.Started;
    File->StartStatus = Entry->Report.StartStatus;
    File->VolumeProcessed = Entry->Report.VolumeProcessed;
    File->VolumeStatus = Entry->Report.VolumeStatus;
    File->DepexRead = Entry->Report.DepexRead;
    File->DepexWalk = Entry->Report.DepexWalk;
    return TRUE;
  }
  return FALSE;
}

BOOLEAN InspectDispatchFinished(void) {
  return DispatcherFinished();
}

// The header's address is returned even when no image is recorded; the capacity comes back
// separately.
const EFI_DEBUG_IMAGE_INFO_TABLE_HEADER *InspectDebugImageInfoTable(UINT32 *Capacity) {
  *Capacity = gDebugImageInfoTableCapacity;
  return &gDebugImageInfoTableHeader;
}

const CHAR8 *InspectImageDebugName(const VOID *ImageBase) {
  return FindDebugRecord(ImageBase);
}

BOOLEAN InspectVolumeBlockBase(const VOID *Fvb, UINT64 *Base) {
  const BufferFvbInstance *Instance =
      BufferFvbFromProtocol((const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *)Fvb);
  // NULL means Fvb is not one of the core's buffer instances, and *Base is then left unwritten.
  if (Instance == nullptr)
    return FALSE;
  *Base = (UINT64)(UINTN)Instance->BaseAddress;
  return TRUE;
}

EFI_SYSTEM_CONTEXT_X64 *InspectStoppedContext(UINT64 *Vector) {
  const DEBUG_STUB_STATE &State = gDebugStubState;
  // A stop in the debug-service vector reports no context even though one is saved.
  if (State.CurrentContext == nullptr || State.CurrentVector == DEBUG_SERVICE_VECTOR)
    return nullptr;
  *Vector = State.CurrentVector;
  return State.CurrentContext;
}

BOOLEAN InspectPostCodeWatchArmed(const DIAG_RECORD *Record, UINT64 Dr7) {
  HARDWARE_BREAKPOINT_SLOT Watch = Record->HardwareBreakpointSlots[DEBUG_STUB_POST_CODE_SLOT].Slot;
  // Both the recorded slot (armed, I/O type, post-code port) and that slot's enable bit in Dr7
  // must agree; a slot marked armed but disabled in Dr7 gives FALSE.
  return Watch.Armed && Watch.Type == DIAG_BREAKPOINT_TYPE_IO &&
         Watch.Address == DEBUG_STUB_POST_CODE_PORT &&
         Dr7SlotEnabled(Dr7, DEBUG_STUB_POST_CODE_SLOT);
}
