// The handle and protocol database: handles, the protocol entry of every
// GUID, the interfaces installed on handles, who has each interface open,
// and the registrations that wait for new interfaces of a GUID.
//
// An EFI_HANDLE is the address of a HandleRecord; it exists while at least
// one interface is installed on it. Callers' handles are looked up in an
// index of the live handles (core/RecordIndex.h) before any record behind
// them is read, so a stale or made-up handle value is refused instead of
// being dereferenced; registrations and protocol entries are found the same
// way, and open records by who opened what:
//
//   AcquireCoreLock(&gProtocolDatabaseLock);
//   ProtocolInterfaceRecord *Record = GetHandleInterface(Handle, &gSomeProtocolGuid);
//   if (Record != NULL) ... Record->Interface ...
//   ReleaseCoreLock(&gProtocolDatabaseLock);
//
// The core installs its own interfaces through the engine; Notify FALSE
// keeps listeners quiet until a later reinstall tells them:
//
//   EFI_HANDLE Handle = NULL;
//   Status = InstallInterfaceWithNotify(&Handle, &gEfiLoadedImageProtocolGuid,
//                                       EFI_NATIVE_INTERFACE, &Image->Info, FALSE);
//
// Lock discipline: every walk and change holds gProtocolDatabaseLock, and
// nothing calls out of the database (DisconnectController, ConnectController
// and through them a driver's Supported, Start and Stop) with it held. After
// such a call every record pointer taken before it may be stale: the code
// looks the handle and its interface up again from the list heads.
#pragma once
#include "core/Lock.h"
#include "lib/support/List.h"

#define HANDLE_RECORD_SIGNATURE ((UINT64)SIGNATURE_32('h', 'n', 'd', 'l'))
#define PROTOCOL_ENTRY_SIGNATURE ((UINT64)SIGNATURE_32('p', 'r', 't', 'e'))
#define PROTOCOL_INTERFACE_SIGNATURE ((UINT64)SIGNATURE_32('p', 'i', 'f', 'c'))
#define OPEN_PROTOCOL_SIGNATURE ((UINT64)SIGNATURE_32('p', 'o', 'd', 'l'))
#define PROTOCOL_NOTIFY_SIGNATURE ((UINT64)SIGNATURE_32('p', 'r', 't', 'n'))

typedef struct ProtocolEntry ProtocolEntry;

// The record behind every EFI_HANDLE.
typedef struct {
  UINT64 Signature;
  LIST_ENTRY AllHandles; // on gHandleList, in order of creation
  LIST_ENTRY Protocols;  // ProtocolInterfaceRecord.Link, newest first
  UINT64 LocateRequest;  // gLocateRequestCount of the last locate that returned it
  UINT64 Key;            // gHandleDatabaseKey when created or last changed
} HandleRecord;

// One per protocol GUID ever used; never freed.
struct ProtocolEntry {
  UINT64 Signature;
  LIST_ENTRY AllEntries; // on gProtocolEntryList
  EFI_GUID ProtocolID;
  LIST_ENTRY Protocols; // ProtocolInterfaceRecord.ByProtocol, in order of installation
  LIST_ENTRY Notify;    // ProtocolNotifyRecord.Link, in order of registration
};

// One installed interface.
typedef struct {
  UINT64 Signature;
  LIST_ENTRY Link; // on the handle's Protocols list
  HandleRecord *Handle;
  LIST_ENTRY ByProtocol; // on the entry's Protocols list
  ProtocolEntry *Protocol;
  VOID *Interface;      // as installed; NULL is allowed
  LIST_ENTRY OpenList;  // OpenProtocolRecord.Link, oldest first
  UINT64 OpenListCount; // records on OpenList
  // Records on OpenList with the BY_DRIVER bit and with the EXCLUSIVE bit:
  // an open learns whether a driver or an exclusive user holds the
  // interface without walking the list.
  UINT32 ByDriverOpens;
  UINT32 ExclusiveOpens;
} ProtocolInterfaceRecord;

// One distinct open of an interface.
typedef struct {
  UINT64 Signature;
  LIST_ENTRY Link; // on the interface's OpenList
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle; // NULL allowed
  UINT32 Attributes;           // EFI_OPEN_PROTOCOL_* (BY_DRIVER | EXCLUSIVE the one combination)
  UINT32 OpenCount;            // identical opens this record stands for
  ProtocolInterfaceRecord *Interface; // the interface whose OpenList holds it
} OpenProtocolRecord;

// One RegisterProtocolNotify registration; lives until its event is closed.
typedef struct {
  UINT64 Signature;
  ProtocolEntry *Protocol;
  LIST_ENTRY Link; // on the entry's Notify list
  EFI_EVENT Event;
  // The link of the entry's Protocols list that a locate by this
  // registration returned last. It starts at the list head: the first
  // locates also report the interfaces installed before the registration
  // (its owner signals the event once after registering to collect them).
  LIST_ENTRY *Position;
} ProtocolNotifyRecord;

// Guards every record above, the lists and both counters (TPL_NOTIFY).
extern CoreLock gProtocolDatabaseLock;
// Every live handle, in order of creation.
extern LIST_ENTRY gHandleList;
// Every protocol entry, in order of creation.
extern LIST_ENTRY gProtocolEntryList;
// Raised when a handle is created and when an interface on it is
// reinstalled or uninstalled; the handle's Key takes the new value.
extern UINT64 gHandleDatabaseKey;
// Raised by every LocateHandle and LocateProtocol.
extern UINT64 gLocateRequestCount;

// The 32 bits a caller passed for an enum parameter. EFI_INTERFACE_TYPE
// and EFI_LOCATE_SEARCH_TYPE have no fixed underlying type, so reading an
// out-of-range value through the enum type (even to refuse it) would be
// undefined; the services read the bits and check those.
template <typename Enum> inline UINT32 RawEnumValue(const Enum &Value) {
  static_assert(sizeof(Enum) == sizeof(UINT32));
  UINT32 Raw;
  __builtin_memcpy(&Raw, &Value, sizeof Raw);
  return Raw;
}

// ---- Boot services --------------------------------------------------------------

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                           EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                             VOID *OldInterface, VOID *NewInterface);
EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                             VOID *Interface);
// (const EFI_GUID *, VOID *) pairs, ended by a NULL GUID pointer.
EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...);
EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...);

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface);
EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                               EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
                               UINT32 Attributes);
EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                EFI_HANDLE ControllerHandle);
EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                          UINTN *EntryCount);
EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                     UINTN *ProtocolBufferCount);

EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event,
                                         VOID **Registration);
EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                               VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                     VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                   EFI_HANDLE *Device);
EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);

// ---- The install engine and the key ---------------------------------------------

// InstallProtocolInterface is this engine with Notify TRUE. With Notify
// FALSE the listeners of the GUID are not signalled.
EFI_STATUS InstallInterfaceWithNotify(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                      EFI_INTERFACE_TYPE InterfaceType, VOID *Interface,
                                      BOOLEAN Notify);

// gHandleDatabaseKey, read under the lock. StartImage reads it before an
// image runs and afterwards hands it to ConnectHandlesChangedSince.
UINT64 GetHandleDatabaseKey(void);

// Removes and frees every protocol-notify registration that names Event
// (CloseEvent calls it before the event record is freed, so that no later
// install signals a dead event). Takes gProtocolDatabaseLock itself.
void RemoveEventNotifyRegistrations(EFI_EVENT Event);

// ---- Inside the lock --------------------------------------------------------------

// The caller holds gProtocolDatabaseLock for all of these.

// The record of a live handle, found in the index of live handles; NULL
// for NULL, a freed handle or any other value (which is never
// dereferenced).
HandleRecord *LookupHandle(EFI_HANDLE Handle);

// The entry of the GUID, found by its GUID in an index of the entries;
// with Create, a new one when there is none (NULL when there is no pool for
// it or for the index's growth).
ProtocolEntry *LookupProtocolEntry(const EFI_GUID *Protocol, BOOLEAN Create);

// The interface of that GUID and pointer on the handle, or NULL.
ProtocolInterfaceRecord *FindHandleInterface(HandleRecord *Handle, const EFI_GUID *Protocol,
                                             VOID *Interface);

// The interface of that GUID on the handle; NULL also for an invalid handle.
ProtocolInterfaceRecord *GetHandleInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol);

// Takes the interface off its entry's Protocols list (registrations that
// last returned it step back one link) and returns it; NULL when the
// handle has no such interface.
ProtocolInterfaceRecord *UnlinkInterfaceFromProtocol(HandleRecord *Handle, const EFI_GUID *Protocol,
                                                     VOID *Interface);

// Stops the drivers that have the interface open BY_DRIVER and drops the
// plain opens (BY_HANDLE, GET, TEST). EFI_SUCCESS when nothing has it open
// any more: *Record is then the interface's record, found again after the
// calls out. EFI_ACCESS_DENIED when a user would not let go (the handle has
// been connected again meanwhile); EFI_NOT_FOUND when the interface went
// away during a driver's Stop (*Record NULL). The lock is released around
// each call out and held again on return.
EFI_STATUS DisconnectInterfaceUsers(EFI_HANDLE Handle, ProtocolInterfaceRecord **Record);

// The registration behind a caller's registration value, found in the
// index of live registrations; NULL for any other value (never read).
ProtocolNotifyRecord *LookupRegistration(const VOID *Registration);

// Adds one open (AgentHandle, ControllerHandle, Attributes) to the
// interface: OpenCount + 1 of an identical record, else a new record at
// the tail of its OpenList. FALSE when that record (or the index's room
// for it) cannot be allocated.
BOOLEAN AddOpenRecord(ProtocolInterfaceRecord *Record, EFI_HANDLE AgentHandle,
                      EFI_HANDLE ControllerHandle, UINT32 Attributes);

// Signals the event of every registration of the entry, in order of
// registration; the notification functions run when the lock is released.
void SignalProtocolListeners(ProtocolEntry *Entry);

// The open record of exactly (AgentHandle, ControllerHandle, Attributes)
// on the interface, or NULL; there is at most one.
OpenProtocolRecord *FindOpenRecord(const ProtocolInterfaceRecord *Record, EFI_HANDLE AgentHandle,
                                   EFI_HANDLE ControllerHandle, UINT32 Attributes);

// Unlinks an open record from its interface and frees it.
void FreeOpenRecord(ProtocolInterfaceRecord *Record, OpenProtocolRecord *Open);
