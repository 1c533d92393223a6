// Protocol-notify registrations: RegisterProtocolNotify, the signal that
// installs and reinstalls send to them, their lookup for the locate
// services, and their removal when their event is closed.
#include "core/Event.h"
#include "core/Handle.h"
#include "core/Memory.h"
#include "core/RecordIndex.h"

namespace {

// The registrations on the entries' notify lists, kept with them under
// gProtocolDatabaseLock.
constinit RecordIndex<AddressKey> mRegistrationIndex = {};

ProtocolNotifyRecord *NotifyOf(LIST_ENTRY *Node) {
  return CR(Node, ProtocolNotifyRecord, Link, PROTOCOL_NOTIFY_SIGNATURE);
}

} // namespace

EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event,
                                         VOID **Registration) {
  if (Protocol == nullptr || Event == nullptr || Registration == nullptr)
    return EFI_INVALID_PARAMETER;

  AcquireCoreLock(&gProtocolDatabaseLock);
  ProtocolEntry *Entry = LookupProtocolEntry(Protocol, TRUE);
  ProtocolNotifyRecord *Notify =
      Entry != nullptr && mRegistrationIndex.Reserve()
          ? (ProtocolNotifyRecord *)AllocateZeroPool(sizeof(ProtocolNotifyRecord))
          : nullptr;
  if (Notify == nullptr) {
    ReleaseCoreLock(&gProtocolDatabaseLock);
    return EFI_OUT_OF_RESOURCES;
  }
  Notify->Signature = PROTOCOL_NOTIFY_SIGNATURE;
  Notify->Protocol = Entry;
  Notify->Event = Event;
  // From the head: the first locates by this registration also report the
  // interfaces installed before it. Registering signals nothing.
  Notify->Position = &Entry->Protocols;
  InsertTailList(&Entry->Notify, &Notify->Link);
  mRegistrationIndex.Insert(Notify);
  ReleaseCoreLock(&gProtocolDatabaseLock);

  *Registration = Notify;
  return EFI_SUCCESS;
}

void SignalProtocolListeners(ProtocolEntry *Entry) {
  for (LIST_ENTRY *Node = GetFirstNode(&Entry->Notify); !IsNull(&Entry->Notify, Node);
       Node = GetNextNode(&Entry->Notify, Node))
    SignalEvent(NotifyOf(Node)->Event);
}

ProtocolNotifyRecord *LookupRegistration(const VOID *Registration) {
  // Membership: a registration value from a caller is never read before it
  // is known to be a live record.
  return (ProtocolNotifyRecord *)mRegistrationIndex.Find(Registration);
}

void RemoveEventNotifyRegistrations(EFI_EVENT Event) {
  AcquireCoreLock(&gProtocolDatabaseLock);
  // Most events never listen for a protocol: with no registration at all
  // there is nothing to look for.
  if (mRegistrationIndex.Count == 0) {
    ReleaseCoreLock(&gProtocolDatabaseLock);
    return;
  }
  for (LIST_ENTRY *EntryNode = GetFirstNode(&gProtocolEntryList);
       !IsNull(&gProtocolEntryList, EntryNode);
       EntryNode = GetNextNode(&gProtocolEntryList, EntryNode)) {
    ProtocolEntry *Entry = CR(EntryNode, ProtocolEntry, AllEntries, PROTOCOL_ENTRY_SIGNATURE);
    LIST_ENTRY *Node = GetFirstNode(&Entry->Notify);
    while (!IsNull(&Entry->Notify, Node)) {
      ProtocolNotifyRecord *Notify = NotifyOf(Node);
      Node = GetNextNode(&Entry->Notify, Node);
      if (Notify->Event == Event) {
        mRegistrationIndex.Remove(Notify);
        RemoveEntryList(&Notify->Link);
        Notify->Signature = 0;
        FreePool(Notify);
      }
    }
  }
  ReleaseCoreLock(&gProtocolDatabaseLock);
}
