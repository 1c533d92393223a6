// Opening and closing protocol interfaces on behalf of an agent, and the
// services that report the opens and the protocols of a handle. The open
// records are the driver model's bookkeeping: who manages a controller
// (BY_DRIVER), which children a bus driver made (BY_CHILD_CONTROLLER).
#include "core/DriverModel.h"
#include "core/DxeMain.h"
#include "core/Handle.h"
#include "core/Memory.h"
#include "core/RecordIndex.h"

namespace {

// Open records by who opened which interface how.
struct OpenKey {
  const ProtocolInterfaceRecord *Interface;
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
};

struct OpenRecordKey {
  typedef OpenKey Key;
  static UINT64 HashKey(const OpenKey &Value) {
    UINT64 Hash = (UINT64)(UINTN)Value.Interface;
    Hash = Hash * 0x100000001B3ULL ^ (UINT64)(UINTN)Value.AgentHandle;
    Hash = Hash * 0x100000001B3ULL ^ (UINT64)(UINTN)Value.ControllerHandle;
    return Hash * 0x100000001B3ULL ^ Value.Attributes;
  }
  static UINT64 HashRecord(const VOID *Record) {
    const OpenProtocolRecord *Open = (const OpenProtocolRecord *)Record;
    return HashKey({Open->Interface, Open->AgentHandle, Open->ControllerHandle, Open->Attributes});
  }
  static BOOLEAN Matches(const VOID *Record, const OpenKey &Value) {
    const OpenProtocolRecord *Open = (const OpenProtocolRecord *)Record;
    return Open->Interface == Value.Interface && Open->AgentHandle == Value.AgentHandle &&
           Open->ControllerHandle == Value.ControllerHandle && Open->Attributes == Value.Attributes;
  }
};

// Every open record on every interface's OpenList, kept with them under
// gProtocolDatabaseLock.
constinit RecordIndex<OpenRecordKey> mOpenIndex = {};

// Every value OpenProtocol accepts, in the order CloseProtocol looks for
// them.
constexpr UINT32 kOpenAttributes[] = {
    EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL,
    EFI_OPEN_PROTOCOL_GET_PROTOCOL,
    EFI_OPEN_PROTOCOL_TEST_PROTOCOL,
    EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER,
    EFI_OPEN_PROTOCOL_BY_DRIVER,
    EFI_OPEN_PROTOCOL_EXCLUSIVE,
    EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE,
};

constexpr UINT32 kPlainOpens = EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL |
                               EFI_OPEN_PROTOCOL_GET_PROTOCOL | EFI_OPEN_PROTOCOL_TEST_PROTOCOL;

OpenProtocolRecord *OpenOf(LIST_ENTRY *Node) {
  return CR(Node, OpenProtocolRecord, Link, OPEN_PROTOCOL_SIGNATURE);
}

BOOLEAN IsKnownAttributes(UINT32 Attributes) {
  for (UINT32 Known : kOpenAttributes) {
    if (Attributes == Known)
      return TRUE;
  }
  return FALSE;
}

// The handles each kind of open needs (lock held): a child open names a
// live agent and a live child other than the handle itself, a driver open
// a live agent and controller, an exclusive open a live agent. Plain opens
// take any agent and controller, NULL included.
BOOLEAN OpenHandlesValid(EFI_HANDLE Handle, EFI_HANDLE Agent, EFI_HANDLE Controller,
                         UINT32 Attributes) {
  if (LookupHandle(Handle) == nullptr)
    return FALSE;
  if ((Attributes & kPlainOpens) != 0)
    return TRUE;
  if (LookupHandle(Agent) == nullptr)
    return FALSE;
  if (Attributes == EFI_OPEN_PROTOCOL_EXCLUSIVE)
    return TRUE;
  if (LookupHandle(Controller) == nullptr)
    return FALSE;
  return Attributes != EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER || Handle != Controller;
}

BOOLEAN AnyOpenWith(ProtocolInterfaceRecord *Record, UINT32 Bits, EFI_HANDLE Agent) {
  for (LIST_ENTRY *Node = GetFirstNode(&Record->OpenList); !IsNull(&Record->OpenList, Node);
       Node = GetNextNode(&Record->OpenList, Node)) {
    OpenProtocolRecord *Open = OpenOf(Node);
    if ((Open->Attributes & Bits) != 0 && (Agent == nullptr || Open->AgentHandle == Agent))
      return TRUE;
  }
  return FALSE;
}

BOOLEAN NewOpenRecord(ProtocolInterfaceRecord *Record, EFI_HANDLE AgentHandle,
                      EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  if (!mOpenIndex.Reserve())
    return FALSE;
  OpenProtocolRecord *Open = (OpenProtocolRecord *)AllocateZeroPool(sizeof(OpenProtocolRecord));
  if (Open == nullptr)
    return FALSE;
  Open->Signature = OPEN_PROTOCOL_SIGNATURE;
  Open->AgentHandle = AgentHandle;
  Open->ControllerHandle = ControllerHandle;
  Open->Attributes = Attributes;
  Open->OpenCount = 1;
  Open->Interface = Record;
  InsertTailList(&Record->OpenList, &Open->Link);
  ++Record->OpenListCount;
  Record->ByDriverOpens += (Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 ? 1 : 0;
  Record->ExclusiveOpens += (Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0 ? 1 : 0;
  mOpenIndex.Insert(Open);
  return TRUE;
}

// An exclusive open (lock held): stops every driver that has the interface
// open BY_DRIVER, one at a time, with the lock released around each stop.
// On success *Record is the interface found again afterwards.
EFI_STATUS StopDriversForExclusiveOpen(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                       ProtocolInterfaceRecord **Record) {
  for (;;) {
    if ((*Record)->ExclusiveOpens != 0)
      return EFI_ACCESS_DENIED;
    EFI_HANDLE Agent = nullptr;
    for (LIST_ENTRY *Node = GetFirstNode(&(*Record)->OpenList); !IsNull(&(*Record)->OpenList, Node);
         Node = GetNextNode(&(*Record)->OpenList, Node)) {
      if ((OpenOf(Node)->Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
        Agent = OpenOf(Node)->AgentHandle;
        break;
      }
    }
    if (Agent == nullptr)
      return EFI_SUCCESS;

    ReleaseCoreLock(&gProtocolDatabaseLock);
    EFI_STATUS Status = DisconnectController(Handle, Agent, nullptr);
    AcquireCoreLock(&gProtocolDatabaseLock);
    // The driver's Stop may have taken the handle or the interface away.
    *Record = GetHandleInterface(Handle, Protocol);
    if (*Record == nullptr)
      return EFI_UNSUPPORTED;
    // A Stop that reports success but keeps its open would be asked again
    // for ever.
    if (EFI_ERROR(Status) || AnyOpenWith(*Record, EFI_OPEN_PROTOCOL_BY_DRIVER, Agent))
      return EFI_ACCESS_DENIED;
  }
}

} // namespace

OpenProtocolRecord *FindOpenRecord(const ProtocolInterfaceRecord *Record, EFI_HANDLE AgentHandle,
                                   EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  return (OpenProtocolRecord *)mOpenIndex.Find({Record, AgentHandle, ControllerHandle, Attributes});
}

BOOLEAN AddOpenRecord(ProtocolInterfaceRecord *Record, EFI_HANDLE AgentHandle,
                      EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  if (AgentHandle == nullptr)
    return TRUE; // an anonymous plain open leaves no record
  if (OpenProtocolRecord *Open =
          FindOpenRecord(Record, AgentHandle, ControllerHandle, Attributes)) {
    ++Open->OpenCount;
    return TRUE;
  }
  return NewOpenRecord(Record, AgentHandle, ControllerHandle, Attributes);
}

void FreeOpenRecord(ProtocolInterfaceRecord *Record, OpenProtocolRecord *Open) {
  mOpenIndex.Remove(Open);
  RemoveEntryList(&Open->Link);
  --Record->OpenListCount;
  Record->ByDriverOpens -= (Open->Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 ? 1 : 0;
  Record->ExclusiveOpens -= (Open->Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0 ? 1 : 0;
  Open->Signature = 0;
  FreePool(Open);
}

EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                               EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
                               UINT32 Attributes) {
  if (Protocol == nullptr)
    return EFI_INVALID_PARAMETER;
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (Interface == nullptr)
      return EFI_INVALID_PARAMETER;
    *Interface = nullptr;
  }
  if (!IsKnownAttributes(Attributes))
    return EFI_INVALID_PARAMETER;

  AcquireCoreLock(&gProtocolDatabaseLock);
  EFI_STATUS Status = EFI_SUCCESS;
  ProtocolInterfaceRecord *Record = nullptr;
  OpenProtocolRecord *Same = nullptr;
  if (!OpenHandlesValid(Handle, AgentHandle, ControllerHandle, Attributes)) {
    Status = EFI_INVALID_PARAMETER;
    goto Done;
  }
  Record = GetHandleInterface(Handle, Protocol);
  if (Record == nullptr) {
    Status = EFI_UNSUPPORTED;
    goto Done;
  }
  // Handed back also when the open is refused as already started or denied.
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL)
    *Interface = Record->Interface;

  // The same open again (there is at most one such record): a driver
  // already manages the controller, a plain open is counted once more; an
  // exclusive one is decided below like any other.
  Same = FindOpenRecord(Record, AgentHandle, ControllerHandle, Attributes);
  if (Same != nullptr && (Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
    Status = EFI_ALREADY_STARTED;
    goto Done;
  }
  if (Same != nullptr && (Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) == 0) {
    ++Same->OpenCount;
    goto Done;
  }

  switch (Attributes) {
  case EFI_OPEN_PROTOCOL_BY_DRIVER:
    if (Record->ExclusiveOpens != 0 || Record->ByDriverOpens != 0) {
      Status = EFI_ACCESS_DENIED;
      goto Done;
    }
    break;
  case EFI_OPEN_PROTOCOL_EXCLUSIVE:
  case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
    Status = StopDriversForExclusiveOpen(Handle, Protocol, &Record);
    if (EFI_ERROR(Status))
      goto Done;
    *Interface = Record->Interface;
    // The stopped drivers may have taken the agent or controller away.
    if (!OpenHandlesValid(Handle, AgentHandle, ControllerHandle, Attributes)) {
      Status = EFI_INVALID_PARAMETER;
      goto Done;
    }
    break;
  default:
    break;
  }

  if (AgentHandle != nullptr && !NewOpenRecord(Record, AgentHandle, ControllerHandle, Attributes))
    Status = EFI_OUT_OF_RESOURCES;

Done:
  ReleaseCoreLock(&gProtocolDatabaseLock);
  return Status;
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
  return OpenProtocol(Handle, Protocol, Interface, gDxeCoreImageHandle, nullptr,
                      EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                EFI_HANDLE ControllerHandle) {
  if (Protocol == nullptr)
    return EFI_INVALID_PARAMETER;

  AcquireCoreLock(&gProtocolDatabaseLock);
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (LookupHandle(Handle) == nullptr || LookupHandle(AgentHandle) == nullptr ||
      (ControllerHandle != nullptr && LookupHandle(ControllerHandle) == nullptr)) {
    Status = EFI_INVALID_PARAMETER;
  } else if (ProtocolInterfaceRecord *Record = GetHandleInterface(Handle, Protocol)) {
    // Every open by this agent for this controller goes, whatever its
    // attributes and count (OpenProtocol makes one record of each kind).
    for (UINT32 Attributes : kOpenAttributes) {
      while (OpenProtocolRecord *Open =
                 FindOpenRecord(Record, AgentHandle, ControllerHandle, Attributes)) {
        FreeOpenRecord(Record, Open);
        Status = EFI_SUCCESS;
      }
    }
  }
  ReleaseCoreLock(&gProtocolDatabaseLock);
  return Status;
}

EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                          UINTN *EntryCount) {
  // Both results are written at once: a NULL pointer would be written
  // through.
  if (EntryBuffer == nullptr || EntryCount == nullptr)
    return EFI_INVALID_PARAMETER;
  *EntryBuffer = nullptr;
  *EntryCount = 0;
  if (Protocol == nullptr)
    return EFI_NOT_FOUND;

  AcquireCoreLock(&gProtocolDatabaseLock);
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (ProtocolInterfaceRecord *Record = GetHandleInterface(Handle, Protocol)) {
    UINTN Count = 0;
    for (LIST_ENTRY *Node = GetFirstNode(&Record->OpenList); !IsNull(&Record->OpenList, Node);
         Node = GetNextNode(&Record->OpenList, Node))
      ++Count;
    // A buffer also for no opens: the caller frees what it receives.
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Buffer = nullptr;
    Status = AllocatePool(EfiBootServicesData,
                          (Count != 0 ? Count : 1) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY),
                          (VOID **)&Buffer);
    if (!EFI_ERROR(Status)) {
      UINTN I = 0;
      for (LIST_ENTRY *Node = GetFirstNode(&Record->OpenList); !IsNull(&Record->OpenList, Node);
           Node = GetNextNode(&Record->OpenList, Node), ++I) {
        OpenProtocolRecord *Open = OpenOf(Node);
        Buffer[I] = {Open->AgentHandle, Open->ControllerHandle, Open->Attributes, Open->OpenCount};
      }
      *EntryBuffer = Buffer;
      *EntryCount = Count;
    } else {
      Status = EFI_OUT_OF_RESOURCES;
    }
  }
  ReleaseCoreLock(&gProtocolDatabaseLock);
  return Status;
}

EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                     UINTN *ProtocolBufferCount) {
  if (ProtocolBuffer == nullptr || ProtocolBufferCount == nullptr)
    return EFI_INVALID_PARAMETER;
  *ProtocolBufferCount = 0;

  AcquireCoreLock(&gProtocolDatabaseLock);
  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  HandleRecord *Record = LookupHandle(Handle);
  UINTN Count = 0;
  if (Record != nullptr) {
    for (LIST_ENTRY *Node = GetFirstNode(&Record->Protocols); !IsNull(&Record->Protocols, Node);
         Node = GetNextNode(&Record->Protocols, Node))
      ++Count;
  }
  if (Count != 0) {
    EFI_GUID **Buffer = nullptr;
    Status = AllocatePool(EfiBootServicesData, Count * sizeof(EFI_GUID *), (VOID **)&Buffer);
    if (!EFI_ERROR(Status)) {
      // Pointers into the protocol entries, which live for the whole boot.
      UINTN I = 0;
      for (LIST_ENTRY *Node = GetFirstNode(&Record->Protocols); !IsNull(&Record->Protocols, Node);
           Node = GetNextNode(&Record->Protocols, Node), ++I) {
        ProtocolInterfaceRecord *Interface =
            CR(Node, ProtocolInterfaceRecord, Link, PROTOCOL_INTERFACE_SIGNATURE);
        Buffer[I] = &Interface->Protocol->ProtocolID;
      }
      *ProtocolBuffer = Buffer;
      *ProtocolBufferCount = Count;
    } else {
      Status = EFI_OUT_OF_RESOURCES;
    }
  }
  ReleaseCoreLock(&gProtocolDatabaseLock);
  return Status;
}
