// Finding handles and interfaces: LocateHandle and LocateHandleBuffer (all
// handles, by protocol, by registration), LocateProtocol and
// LocateDevicePath.
#include "core/Handle.h"
#include "core/Memory.h"
#include "lib/support/DevicePath.h"
#include "lib/support/Memory.h"
#include "uefi/Guids.h"

namespace {

// Where a locate request stands in the list it walks.
struct SearchPosition {
  ProtocolNotifyRecord *Registration; // ByRegisterNotify: cleared once it has answered
  LIST_ENTRY *Position;               // the current link
  ProtocolEntry *Entry;               // ByProtocol: the entry walked
  LIST_ENTRY *Returned;               // ByRegisterNotify: the interface link returned
};

using NextHandleFn = HandleRecord *(*)(SearchPosition *Search, VOID **Interface);

// Every live handle once, in order of creation.
HandleRecord *NextHandleAny(SearchPosition *Search, VOID **Interface) {
  *Interface = nullptr;
  Search->Position = Search->Position->ForwardLink;
  if (IsNull(&gHandleList, Search->Position))
    return nullptr;
  return CR(Search->Position, HandleRecord, AllHandles, HANDLE_RECORD_SIGNATURE);
}

// The handles of the entry's interfaces, in order of installation; a
// handle already returned in this request is passed over.
HandleRecord *NextHandleByProtocol(SearchPosition *Search, VOID **Interface) {
  for (;;) {
    Search->Position = Search->Position->ForwardLink;
    if (IsNull(&Search->Entry->Protocols, Search->Position))
      return nullptr;
    ProtocolInterfaceRecord *Record =
        CR(Search->Position, ProtocolInterfaceRecord, ByProtocol, PROTOCOL_INTERFACE_SIGNATURE);
    *Interface = Record->Interface;
    HandleRecord *Handle = Record->Handle;
    if (Handle->LocateRequest != gLocateRequestCount) {
      Handle->LocateRequest = gLocateRequestCount;
      return Handle;
    }
  }
}

// At most one handle per request: that of the first interface installed
// after the registration's last answer.
HandleRecord *NextHandleByNotify(SearchPosition *Search, VOID **Interface) {
  *Interface = nullptr;
  ProtocolNotifyRecord *Registration = Search->Registration;
  if (Registration == nullptr)
    return nullptr;
  Search->Registration = nullptr;
  LIST_ENTRY *Link = Registration->Position->ForwardLink;
  if (IsNull(&Registration->Protocol->Protocols, Link))
    return nullptr;
  ProtocolInterfaceRecord *Record =
      CR(Link, ProtocolInterfaceRecord, ByProtocol, PROTOCOL_INTERFACE_SIGNATURE);
  Search->Returned = Link;
  *Interface = Record->Interface;
  return Record->Handle;
}

// LocateHandle with the lock held, so that LocateHandleBuffer can size and
// fill its buffer in one hold.
EFI_STATUS LocateHandleLocked(UINT32 SearchType, const EFI_GUID *Protocol, VOID *SearchKey,
                              UINTN *BufferSize, EFI_HANDLE *Buffer) {
  SearchPosition Search = {nullptr, &gHandleList, nullptr, nullptr};
  ProtocolNotifyRecord *Registration = nullptr;
  NextHandleFn Next;
  switch (SearchType) {
  case AllHandles:
    Next = NextHandleAny;
    break;
  case ByRegisterNotify:
    Registration = LookupRegistration(SearchKey);
    if (Registration == nullptr)
      return EFI_INVALID_PARAMETER;
    Search.Registration = Registration;
    Next = NextHandleByNotify;
    break;
  case ByProtocol:
    if (Protocol == nullptr)
      return EFI_INVALID_PARAMETER;
    Search.Entry = LookupProtocolEntry(Protocol, FALSE);
    if (Search.Entry == nullptr)
      return EFI_NOT_FOUND;
    Search.Position = &Search.Entry->Protocols;
    Next = NextHandleByProtocol;
    break;
  default:
    return EFI_INVALID_PARAMETER;
  }

  ++gLocateRequestCount;
  UINTN ResultSize = 0;
  VOID *Interface;
  for (HandleRecord *Handle = Next(&Search, &Interface); Handle != nullptr;
       Handle = Next(&Search, &Interface)) {
    ResultSize += sizeof(EFI_HANDLE);
    if (ResultSize <= *BufferSize)
      Buffer[ResultSize / sizeof(EFI_HANDLE) - 1] = Handle;
  }
  if (ResultSize == 0)
    return EFI_NOT_FOUND;
  EFI_STATUS Status = ResultSize > *BufferSize ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
  *BufferSize = ResultSize;
  // A registration moves on only when its answer was delivered.
  if (Registration != nullptr && Status == EFI_SUCCESS)
    Registration->Position = Search.Returned;
  return Status;
}

} // namespace

EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                               VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer) {
  if (BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0))
    return EFI_INVALID_PARAMETER;
  AcquireCoreLock(&gProtocolDatabaseLock);
  EFI_STATUS Status =
      LocateHandleLocked(RawEnumValue(SearchType), Protocol, SearchKey, BufferSize, Buffer);
  ReleaseCoreLock(&gProtocolDatabaseLock);
  return Status;
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                     VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer) {
  if (NoHandles == nullptr || Buffer == nullptr)
    return EFI_INVALID_PARAMETER;
  *NoHandles = 0;
  *Buffer = nullptr;

  // Sized and filled under one hold of the lock: a handle installed in
  // between cannot make the second pass fail with the buffer allocated.
  UINT32 Type = RawEnumValue(SearchType);
  AcquireCoreLock(&gProtocolDatabaseLock);
  UINTN Size = 0;
  EFI_STATUS Status = LocateHandleLocked(Type, Protocol, SearchKey, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    ReleaseCoreLock(&gProtocolDatabaseLock);
    return Status == EFI_INVALID_PARAMETER ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
  }
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(AllocatePool(EfiBootServicesData, Size, (VOID **)&Handles))) {
    ReleaseCoreLock(&gProtocolDatabaseLock);
    return EFI_OUT_OF_RESOURCES;
  }
  Status = LocateHandleLocked(Type, Protocol, SearchKey, &Size, Handles);
  ReleaseCoreLock(&gProtocolDatabaseLock);

  if (EFI_ERROR(Status)) {
    FreePool(Handles);
    return Status;
  }
  *Buffer = Handles;
  *NoHandles = Size / sizeof(EFI_HANDLE);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  if (Interface == nullptr)
    return EFI_INVALID_PARAMETER;
  if (Protocol == nullptr)
    return EFI_NOT_FOUND;
  *Interface = nullptr;

  AcquireCoreLock(&gProtocolDatabaseLock);
  ++gLocateRequestCount;
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (Registration != nullptr) {
    // The registration's own GUID decides; Protocol is not compared.
    ProtocolNotifyRecord *Notify = LookupRegistration(Registration);
    if (Notify == nullptr) {
      Status = EFI_INVALID_PARAMETER;
    } else {
      LIST_ENTRY *Link = Notify->Position->ForwardLink;
      if (!IsNull(&Notify->Protocol->Protocols, Link)) {
        *Interface =
            CR(Link, ProtocolInterfaceRecord, ByProtocol, PROTOCOL_INTERFACE_SIGNATURE)->Interface;
        Notify->Position = Link;
        Status = EFI_SUCCESS;
      }
    }
  } else if (ProtocolEntry *Entry = LookupProtocolEntry(Protocol, FALSE)) {
    if (!IsListEmpty(&Entry->Protocols)) {
      ProtocolInterfaceRecord *Record = CR(GetFirstNode(&Entry->Protocols), ProtocolInterfaceRecord,
                                           ByProtocol, PROTOCOL_INTERFACE_SIGNATURE);
      *Interface = Record->Interface;
      Record->Handle->LocateRequest = gLocateRequestCount;
      Status = EFI_SUCCESS;
    }
  }
  ReleaseCoreLock(&gProtocolDatabaseLock);
  return Status;
}

EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                   EFI_HANDLE *Device) {
  if (Protocol == nullptr || DevicePath == nullptr || *DevicePath == nullptr)
    return EFI_INVALID_PARAMETER;

  // Only the first instance of the caller's path takes part; a node
  // shorter than its header before its end makes the path unusable.
  EFI_DEVICE_PATH_PROTOCOL *Source = *DevicePath;
  UINTN SourceSize;
  if (!GetDevicePathFirstInstanceSize(Source, &SourceSize))
    return EFI_INVALID_PARAMETER;

  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  if (LocateHandleBuffer(ByProtocol, Protocol, nullptr, &HandleCount, &Handles) != EFI_SUCCESS)
    return EFI_NOT_FOUND;

  // The handle whose whole path (without its end node) is the longest
  // leading part of the source; the earlier handle wins a tie.
  BOOLEAN Found = FALSE;
  UINTN Best = 0;
  EFI_HANDLE BestDevice = nullptr;
  for (UINTN I = 0; I < HandleCount; ++I) {
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    if (HandleProtocol(Handles[I], &gEfiDevicePathProtocolGuid, (VOID **)&Path) != EFI_SUCCESS)
      continue;
    // A handle's path that is NULL or malformed matches nothing.
    UINTN Size = GetDevicePathSize(Path);
    if (Size == 0)
      continue;
    Size -= END_DEVICE_PATH_LENGTH;
    if (Size <= SourceSize && CompareMem(Source, Path, Size) == 0 && (!Found || Size > Best)) {
      Found = TRUE;
      Best = Size;
      BestDevice = Handles[I];
    }
  }
  FreePool(Handles);

  if (!Found)
    return EFI_NOT_FOUND;
  if (Device == nullptr)
    return EFI_INVALID_PARAMETER;
  *Device = BestDevice;
  *DevicePath = (EFI_DEVICE_PATH_PROTOCOL *)((UINT8 *)Source + Best);
  return EFI_SUCCESS;
}
