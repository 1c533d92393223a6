// The handle and protocol database: its records and lists, handle lookup,
// the install engine, and the install, reinstall and uninstall services.
#include "core/Handle.h"

#include "core/DriverModel.h"
#include "core/DxeMain.h"
#include "core/Event.h"
#include "core/Memory.h"
#include "core/RecordIndex.h"
#include "lib/support/DevicePath.h"
#include "lib/support/Memory.h"
#include "uefi/Guids.h"

constinit CoreLock gProtocolDatabaseLock = CORE_LOCK_INIT(TPL_NOTIFY);
constinit LIST_ENTRY gHandleList = INITIALIZE_LIST_HEAD_VARIABLE(gHandleList);
constinit LIST_ENTRY gProtocolEntryList = INITIALIZE_LIST_HEAD_VARIABLE(gProtocolEntryList);
constinit UINT64 gHandleDatabaseKey = 0;
constinit UINT64 gLocateRequestCount = 0;

namespace {

// Protocol entries by the GUID they hold.
struct ProtocolGuidKey {
  typedef const EFI_GUID *Key;
  static UINT64 HashKey(Key Guid) {
    UINT64 Half[2];
    __builtin_memcpy(Half, Guid, sizeof Half);
    return Half[0] ^ __builtin_rotateleft64(Half[1], 31);
  }
  static UINT64 HashRecord(const VOID *Record) {
    return HashKey(&((const ProtocolEntry *)Record)->ProtocolID);
  }
  static BOOLEAN Matches(const VOID *Record, Key Guid) {
    return CompareGuid(&((const ProtocolEntry *)Record)->ProtocolID, Guid);
  }
};

// The records of gHandleList and of gProtocolEntryList, kept with them
// under gProtocolDatabaseLock.
constinit RecordIndex<AddressKey> mHandleIndex = {};
constinit RecordIndex<ProtocolGuidKey> mProtocolEntryIndex = {};

} // namespace

// ---- Lookups (lock held) -------------------------------------------------------------

HandleRecord *LookupHandle(EFI_HANDLE Handle) {
  // Membership, not the signature: a freed or made-up value is never read.
  HandleRecord *Record = (HandleRecord *)mHandleIndex.Find(Handle);
  ASSERT(Record == nullptr || Record->Signature == HANDLE_RECORD_SIGNATURE);
  return Record;
}

ProtocolEntry *LookupProtocolEntry(const EFI_GUID *Protocol, BOOLEAN Create) {
  if (ProtocolEntry *Entry = (ProtocolEntry *)mProtocolEntryIndex.Find(Protocol))
    return Entry;
  if (!Create || !mProtocolEntryIndex.Reserve())
    return nullptr;
  ProtocolEntry *Entry = (ProtocolEntry *)AllocateZeroPool(sizeof(ProtocolEntry));
  if (Entry == nullptr)
    return nullptr;
  Entry->Signature = PROTOCOL_ENTRY_SIGNATURE;
  CopyGuid(&Entry->ProtocolID, Protocol);
  InitializeListHead(&Entry->Protocols);
  InitializeListHead(&Entry->Notify);
  InsertTailList(&gProtocolEntryList, &Entry->AllEntries);
  mProtocolEntryIndex.Insert(Entry);
  return Entry;
}

namespace {

ProtocolInterfaceRecord *InterfaceOf(LIST_ENTRY *HandleLink) {
  return CR(HandleLink, ProtocolInterfaceRecord, Link, PROTOCOL_INTERFACE_SIGNATURE);
}

ProtocolInterfaceRecord *FindEntryInterface(HandleRecord *Handle, const ProtocolEntry *Entry,
                                            VOID *Interface) {
  for (LIST_ENTRY *Node = GetFirstNode(&Handle->Protocols); !IsNull(&Handle->Protocols, Node);
       Node = GetNextNode(&Handle->Protocols, Node)) {
    ProtocolInterfaceRecord *Record = InterfaceOf(Node);
    if (Record->Protocol == Entry && Record->Interface == Interface)
      return Record;
  }
  return nullptr;
}

// The interface again after a call out: the handle may be gone, or the
// interface uninstalled or replaced.
ProtocolInterfaceRecord *FindAgain(EFI_HANDLE Handle, const ProtocolEntry *Entry, VOID *Interface) {
  HandleRecord *Record = LookupHandle(Handle);
  return Record != nullptr ? FindEntryInterface(Record, Entry, Interface) : nullptr;
}

OpenProtocolRecord *FirstByDriverOpen(ProtocolInterfaceRecord *Record, EFI_HANDLE Agent) {
  for (LIST_ENTRY *Node = GetFirstNode(&Record->OpenList); !IsNull(&Record->OpenList, Node);
       Node = GetNextNode(&Record->OpenList, Node)) {
    OpenProtocolRecord *Open = CR(Node, OpenProtocolRecord, Link, OPEN_PROTOCOL_SIGNATURE);
    if ((Open->Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 &&
        (Agent == nullptr || Open->AgentHandle == Agent))
      return Open;
  }
  return nullptr;
}

} // namespace

ProtocolInterfaceRecord *FindHandleInterface(HandleRecord *Handle, const EFI_GUID *Protocol,
                                             VOID *Interface) {
  ProtocolEntry *Entry = LookupProtocolEntry(Protocol, FALSE);
  return Entry != nullptr ? FindEntryInterface(Handle, Entry, Interface) : nullptr;
}

ProtocolInterfaceRecord *GetHandleInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol) {
  HandleRecord *Record = LookupHandle(Handle);
  if (Record == nullptr)
    return nullptr;
  for (LIST_ENTRY *Node = GetFirstNode(&Record->Protocols); !IsNull(&Record->Protocols, Node);
       Node = GetNextNode(&Record->Protocols, Node)) {
    ProtocolInterfaceRecord *Interface = InterfaceOf(Node);
    if (CompareGuid(&Interface->Protocol->ProtocolID, Protocol))
      return Interface;
  }
  return nullptr;
}

ProtocolInterfaceRecord *UnlinkInterfaceFromProtocol(HandleRecord *Handle, const EFI_GUID *Protocol,
                                                     VOID *Interface) {
  ProtocolInterfaceRecord *Record = FindHandleInterface(Handle, Protocol, Interface);
  if (Record == nullptr)
    return nullptr;
  // A registration whose last answer leaves the list keeps its place: it
  // steps back to the link before, so the next locate by it returns the
  // interface that followed.
  ProtocolEntry *Entry = Record->Protocol;
  for (LIST_ENTRY *Node = GetFirstNode(&Entry->Notify); !IsNull(&Entry->Notify, Node);
       Node = GetNextNode(&Entry->Notify, Node)) {
    ProtocolNotifyRecord *Notify = CR(Node, ProtocolNotifyRecord, Link, PROTOCOL_NOTIFY_SIGNATURE);
    if (Notify->Position == &Record->ByProtocol)
      Notify->Position = Record->ByProtocol.BackLink;
  }
  RemoveEntryList(&Record->ByProtocol);
  return Record;
}

EFI_STATUS DisconnectInterfaceUsers(EFI_HANDLE Handle, ProtocolInterfaceRecord **RecordInOut) {
  ProtocolInterfaceRecord *Record = *RecordInOut;
  const ProtocolEntry *Entry = Record->Protocol;
  VOID *Interface = Record->Interface;
  BOOLEAN Refused = FALSE;

  // Stop each driver that manages the controller through this interface.
  for (OpenProtocolRecord *Open = FirstByDriverOpen(Record, nullptr); Open != nullptr;
       Open = FirstByDriverOpen(Record, nullptr)) {
    EFI_HANDLE Agent = Open->AgentHandle;
    ReleaseCoreLock(&gProtocolDatabaseLock);
    EFI_STATUS Status = DisconnectController(Handle, Agent, nullptr);
    AcquireCoreLock(&gProtocolDatabaseLock);
    // The driver's Stop may have uninstalled the interface itself.
    Record = FindAgain(Handle, Entry, Interface);
    if (Record == nullptr) {
      *RecordInOut = nullptr;
      return EFI_NOT_FOUND;
    }
    // A Stop that reports success but keeps its open would be asked again
    // for ever: count it as a refusal.
    if (EFI_ERROR(Status) || FirstByDriverOpen(Record, Agent) != nullptr) {
      Refused = TRUE;
      break;
    }
  }

  if (!Refused) {
    // Plain users hold nothing that needs stopping: drop their opens.
    LIST_ENTRY *Node = GetFirstNode(&Record->OpenList);
    while (!IsNull(&Record->OpenList, Node)) {
      OpenProtocolRecord *Open = CR(Node, OpenProtocolRecord, Link, OPEN_PROTOCOL_SIGNATURE);
      Node = GetNextNode(&Record->OpenList, Node);
      if ((Open->Attributes & (EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL |
                               EFI_OPEN_PROTOCOL_GET_PROTOCOL | EFI_OPEN_PROTOCOL_TEST_PROTOCOL)) !=
          0)
        FreeOpenRecord(Record, Open);
    }
    if (Record->OpenListCount == 0) {
      *RecordInOut = Record;
      return EFI_SUCCESS;
    }
  }

  // Someone would not let go (a child or an exclusive user, or a driver
  // that refused to stop): put back what was stopped.
  *RecordInOut = nullptr;
  ReleaseCoreLock(&gProtocolDatabaseLock);
  ConnectController(Handle, nullptr, nullptr, TRUE);
  AcquireCoreLock(&gProtocolDatabaseLock);
  return EFI_ACCESS_DENIED;
}

UINT64 GetHandleDatabaseKey(void) {
  AcquireCoreLock(&gProtocolDatabaseLock);
  UINT64 Key = gHandleDatabaseKey;
  ReleaseCoreLock(&gProtocolDatabaseLock);
  return Key;
}

// ---- Install ------------------------------------------------------------------------

EFI_STATUS InstallInterfaceWithNotify(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                      EFI_INTERFACE_TYPE InterfaceType, VOID *Interface,
                                      BOOLEAN Notify) {
  if (Handle == nullptr || Protocol == nullptr ||
      RawEnumValue(InterfaceType) != EFI_NATIVE_INTERFACE)
    return EFI_INVALID_PARAMETER;

  // One hold of the lock from the duplicate check to the insert, so that a
  // notification cannot install the same GUID in between.
  AcquireCoreLock(&gProtocolDatabaseLock);
  HandleRecord *Target = nullptr;
  if (*Handle != nullptr) {
    Target = LookupHandle(*Handle);
    if (Target == nullptr) {
      ReleaseCoreLock(&gProtocolDatabaseLock);
      return EFI_INVALID_PARAMETER;
    }
    ProtocolInterfaceRecord *Existing = GetHandleInterface(*Handle, Protocol);
    if (Existing != nullptr) {
      // The duplicate check is a HandleProtocol by the core image, and is
      // counted as one.
      AddOpenRecord(Existing, gDxeCoreImageHandle, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
      ReleaseCoreLock(&gProtocolDatabaseLock);
      return EFI_INVALID_PARAMETER;
    }
  }

  ProtocolEntry *Entry = LookupProtocolEntry(Protocol, TRUE);
  ProtocolInterfaceRecord *Record =
      Entry != nullptr
          ? (ProtocolInterfaceRecord *)AllocateZeroPool(sizeof(ProtocolInterfaceRecord))
          : nullptr;
  if (Record == nullptr) {
    ReleaseCoreLock(&gProtocolDatabaseLock);
    return EFI_OUT_OF_RESOURCES;
  }
  if (Target == nullptr) {
    Target =
        mHandleIndex.Reserve() ? (HandleRecord *)AllocateZeroPool(sizeof(HandleRecord)) : nullptr;
    if (Target == nullptr) {
      FreePool(Record);
      ReleaseCoreLock(&gProtocolDatabaseLock);
      return EFI_OUT_OF_RESOURCES;
    }
    Target->Signature = HANDLE_RECORD_SIGNATURE;
    InitializeListHead(&Target->Protocols);
    Target->Key = ++gHandleDatabaseKey;
    InsertTailList(&gHandleList, &Target->AllHandles);
    mHandleIndex.Insert(Target);
  }

  Record->Signature = PROTOCOL_INTERFACE_SIGNATURE;
  Record->Handle = Target;
  Record->Protocol = Entry;
  Record->Interface = Interface;
  InitializeListHead(&Record->OpenList);
  InsertHeadList(&Target->Protocols, &Record->Link);
  InsertTailList(&Entry->Protocols, &Record->ByProtocol);

  if (Notify)
    SignalProtocolListeners(Entry);
  // Stored before the release: a listener that runs on the release may
  // look for the caller's handle.
  *Handle = Target;
  ReleaseCoreLock(&gProtocolDatabaseLock);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                           EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  if (RawEnumValue(InterfaceType) != EFI_NATIVE_INTERFACE)
    return EFI_INVALID_PARAMETER;
  return InstallInterfaceWithNotify(Handle, Protocol, EFI_NATIVE_INTERFACE, Interface, TRUE);
}

namespace {

// TRUE when some handle carries exactly the device path Interface (all of
// its first instance), as LocateDevicePath finds it.
BOOLEAN DevicePathAlreadyInstalled(VOID *Interface) {
  EFI_DEVICE_PATH_PROTOCOL *Remaining = (EFI_DEVICE_PATH_PROTOCOL *)Interface;
  EFI_HANDLE Device = nullptr;
  if (LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Device) != EFI_SUCCESS)
    return FALSE;
  return Device != nullptr && IsDevicePathEnd(Remaining);
}

} // namespace

EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...) {
  if (Handle == nullptr)
    return EFI_INVALID_PARAMETER;

  // Listeners at TPL_NOTIFY or below hear of the new interfaces only once
  // all of them are in place.
  EFI_TPL OldTpl = RaiseTPL(TPL_NOTIFY);
  EFI_HANDLE Before = *Handle;
  EFI_STATUS Status = EFI_SUCCESS;
  UINTN Installed = 0;
  VA_LIST Args;
  VA_START(Args, Handle);
  for (;;) {
    const EFI_GUID *Protocol = VA_ARG(Args, const EFI_GUID *);
    if (Protocol == nullptr)
      break;
    VOID *Interface = VA_ARG(Args, VOID *);
    if (CompareGuid(Protocol, &gEfiDevicePathProtocolGuid) && DevicePathAlreadyInstalled(Interface))
      Status = EFI_ALREADY_STARTED;
    else
      Status = InstallInterfaceWithNotify(Handle, Protocol, EFI_NATIVE_INTERFACE, Interface, TRUE);
    if (EFI_ERROR(Status))
      break;
    ++Installed;
  }
  VA_END(Args);

  if (EFI_ERROR(Status)) {
    VA_START(Args, Handle);
    for (UINTN I = 0; I < Installed; ++I) {
      const EFI_GUID *Protocol = VA_ARG(Args, const EFI_GUID *);
      VOID *Interface = VA_ARG(Args, VOID *);
      UninstallProtocolInterface(*Handle, Protocol, Interface);
    }
    VA_END(Args);
    *Handle = Before;
  }
  RestoreTPL(OldTpl);
  return Status;
}

// ---- Reinstall and uninstall --------------------------------------------------------------

// Reinstall and uninstall first find the interface and have every driver
// that holds it open let go. On success the database lock is held and
// *Record is the interface's record as found again after the drivers ran.
static EFI_STATUS TakeInterfaceFromUsers(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                         VOID *Interface, ProtocolInterfaceRecord **Record) {
  if (Handle == nullptr || Protocol == nullptr)
    return EFI_INVALID_PARAMETER;

  AcquireCoreLock(&gProtocolDatabaseLock);
  HandleRecord *Target = LookupHandle(Handle);
  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  if (Target != nullptr) {
    *Record = FindHandleInterface(Target, Protocol, Interface);
    Status = *Record == nullptr ? EFI_NOT_FOUND : DisconnectInterfaceUsers(Handle, Record);
  }
  if (EFI_ERROR(Status))
    ReleaseCoreLock(&gProtocolDatabaseLock);
  return Status;
}

EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                             VOID *OldInterface, VOID *NewInterface) {
  ProtocolInterfaceRecord *Record;
  EFI_STATUS Status = TakeInterfaceFromUsers(Handle, Protocol, OldInterface, &Record);
  if (EFI_ERROR(Status))
    return Status;

  // The record was found again under the lock now held.
  HandleRecord *Target = Record->Handle;
  ProtocolEntry *Entry = Record->Protocol;
  UnlinkInterfaceFromProtocol(Target, Protocol, OldInterface);
  Record->Interface = NewInterface;
  // Keeps its place on the handle and its open list; becomes the newest of
  // its GUID.
  InsertTailList(&Entry->Protocols, &Record->ByProtocol);
  Target->Key = ++gHandleDatabaseKey;
  ReleaseCoreLock(&gProtocolDatabaseLock);

  ConnectController(Handle, nullptr, nullptr, TRUE);

  AcquireCoreLock(&gProtocolDatabaseLock);
  SignalProtocolListeners(Entry);
  ReleaseCoreLock(&gProtocolDatabaseLock);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                             VOID *Interface) {
  ProtocolInterfaceRecord *Record;
  EFI_STATUS Status = TakeInterfaceFromUsers(Handle, Protocol, Interface, &Record);
  if (EFI_ERROR(Status))
    return Status;

  // Nothing has the interface open any more (DisconnectInterfaceUsers left
  // no open record behind), so freeing it strands no open.
  HandleRecord *Target = Record->Handle;
  UnlinkInterfaceFromProtocol(Target, Protocol, Interface);
  Target->Key = ++gHandleDatabaseKey;
  RemoveEntryList(&Record->Link);
  Record->Signature = 0;
  FreePool(Record);

  // A handle exists only while it carries an interface.
  if (IsListEmpty(&Target->Protocols)) {
    mHandleIndex.Remove(Target);
    Target->Signature = 0;
    RemoveEntryList(&Target->AllHandles);
    FreePool(Target);
  }
  ReleaseCoreLock(&gProtocolDatabaseLock);
  return EFI_SUCCESS;
}

namespace {

// TRUE when one of the Count pairs at the start of Earlier is the same
// protocol and interface.
BOOLEAN RepeatsEarlierPair(VA_LIST Earlier, UINTN Count, const EFI_GUID *Protocol,
                           VOID *Interface) {
  for (UINTN Index = 0; Index < Count; ++Index) {
    const EFI_GUID *EarlierProtocol = VA_ARG(Earlier, const EFI_GUID *);
    VOID *EarlierInterface = VA_ARG(Earlier, VOID *);
    if (EarlierInterface == Interface && CompareGuid(EarlierProtocol, Protocol))
      return TRUE;
  }
  return FALSE;
}

// Every pair is on the handle, and none repeats an earlier one (whose
// interface the earlier pair would already have taken): EFI_SUCCESS, or
// what the uninstall of the first pair that fails this would return.
EFI_STATUS CheckPairsOnHandle(EFI_HANDLE Handle, VA_LIST Pairs) {
  AcquireCoreLock(&gProtocolDatabaseLock);
  HandleRecord *Target = LookupHandle(Handle);
  EFI_STATUS Status = Target != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  VA_LIST Start;
  VA_COPY(Start, Pairs);
  for (UINTN Index = 0; Status == EFI_SUCCESS; ++Index) {
    const EFI_GUID *Protocol = VA_ARG(Pairs, const EFI_GUID *);
    if (Protocol == nullptr)
      break;
    VOID *Interface = VA_ARG(Pairs, VOID *);
    if (FindHandleInterface(Target, Protocol, Interface) == nullptr ||
        RepeatsEarlierPair(Start, Index, Protocol, Interface))
      Status = EFI_NOT_FOUND;
  }
  VA_END(Start);
  ReleaseCoreLock(&gProtocolDatabaseLock);
  return Status;
}

} // namespace

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  VA_LIST Args;
  // Nothing is removed unless every pair is there to remove: taking the
  // handle's last interfaces before a refused pair would free the handle,
  // and with it every interface the call was to leave in place.
  VA_START(Args, Handle);
  const EFI_GUID *First = VA_ARG(Args, const EFI_GUID *);
  VA_END(Args);
  if (First != nullptr) {
    VA_START(Args, Handle);
    EFI_STATUS Checked = CheckPairsOnHandle(Handle, Args);
    VA_END(Args);
    if (EFI_ERROR(Checked))
      return Checked;
  }

  EFI_STATUS Status = EFI_SUCCESS;
  UINTN Removed = 0;
  VA_START(Args, Handle);
  for (;;) {
    const EFI_GUID *Protocol = VA_ARG(Args, const EFI_GUID *);
    if (Protocol == nullptr)
      break;
    VOID *Interface = VA_ARG(Args, VOID *);
    Status = UninstallProtocolInterface(Handle, Protocol, Interface);
    if (EFI_ERROR(Status))
      break;
    ++Removed;
  }
  VA_END(Args);

  if (EFI_ERROR(Status)) {
    // Put back what this call took off. A pair refused here is one whose
    // users would not let go, so it is still on the handle, and the handle
    // still exists to take the others back.
    VA_START(Args, Handle);
    for (UINTN I = 0; I < Removed; ++I) {
      const EFI_GUID *Protocol = VA_ARG(Args, const EFI_GUID *);
      VOID *Interface = VA_ARG(Args, VOID *);
      EFI_HANDLE Same = Handle;
      InstallInterfaceWithNotify(&Same, Protocol, EFI_NATIVE_INTERFACE, Interface, TRUE);
    }
    VA_END(Args);
  }
  return Status;
}
