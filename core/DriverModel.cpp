// ConnectController and DisconnectController: the driver model carried out
// on the handle database. The database lock is taken only for the direct
// walks of the open records; every driver, override protocol and nested
// connect is called with it released.
#include "core/DriverModel.h"

#include "core/Handle.h"
#include "core/Memory.h"
#include "core/Performance.h"
#include "lib/support/DevicePath.h"
#include "lib/support/Memory.h"
#include "lib/support/SafeInt.h"
#include "uefi/Protocol/DriverOverride.h"
#include "uefi/Protocol/Security2.h"

namespace {

BOOLEAN IsLiveHandle(EFI_HANDLE Handle) {
  AcquireCoreLock(&gProtocolDatabaseLock);
  BOOLEAN Live = LookupHandle(Handle) != nullptr ? TRUE : FALSE;
  ReleaseCoreLock(&gProtocolDatabaseLock);
  return Live;
}

EFI_DRIVER_BINDING_PROTOCOL *BindingOn(EFI_HANDLE Handle) {
  EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
  if (HandleProtocol(Handle, &gEfiDriverBindingProtocolGuid, (VOID **)&Binding) != EFI_SUCCESS)
    return nullptr;
  return Binding;
}

// Calls Visit for every open record on every interface of the handle, in
// the order of the handle's interfaces and their open lists. Lock held.
template <typename VisitFn> void ForEachOpen(HandleRecord *Handle, VisitFn Visit) {
  for (LIST_ENTRY *Node = GetFirstNode(&Handle->Protocols); !IsNull(&Handle->Protocols, Node);
       Node = GetNextNode(&Handle->Protocols, Node)) {
    ProtocolInterfaceRecord *Record =
        CR(Node, ProtocolInterfaceRecord, Link, PROTOCOL_INTERFACE_SIGNATURE);
    for (LIST_ENTRY *OpenNode = GetFirstNode(&Record->OpenList);
         !IsNull(&Record->OpenList, OpenNode); OpenNode = GetNextNode(&Record->OpenList, OpenNode))
      Visit(CR(OpenNode, OpenProtocolRecord, Link, OPEN_PROTOCOL_SIGNATURE));
  }
}

// Appends Handle to List[0..*Count) unless it is there already.
void AddDistinct(EFI_HANDLE *List, UINTN *Count, EFI_HANDLE Handle) {
  for (UINTN I = 0; I < *Count; ++I) {
    if (List[I] == Handle)
      return;
  }
  List[(*Count)++] = Handle;
}

// The handles of the open records that Pick selects on Handle, each once,
// in a pool array (NULL with *Count 0 when there are none). Counted,
// allocated and filled in one hold of the lock, so the array always fits.
// FALSE when the array cannot be allocated or the handle is gone.
template <typename PickFn>
BOOLEAN CollectOpenHandles(EFI_HANDLE Controller, PickFn Pick, EFI_HANDLE **List, UINTN *Count) {
  *List = nullptr;
  *Count = 0;
  AcquireCoreLock(&gProtocolDatabaseLock);
  HandleRecord *Handle = LookupHandle(Controller);
  if (Handle == nullptr) {
    ReleaseCoreLock(&gProtocolDatabaseLock);
    return FALSE;
  }
  UINTN Records = 0;
  ForEachOpen(Handle, [&](OpenProtocolRecord *Open) { Records += Pick(Open) != nullptr ? 1 : 0; });
  if (Records != 0) {
    *List = (EFI_HANDLE *)AllocateZeroPool(Records * sizeof(EFI_HANDLE));
    if (*List == nullptr) {
      ReleaseCoreLock(&gProtocolDatabaseLock);
      return FALSE;
    }
    ForEachOpen(Handle, [&](OpenProtocolRecord *Open) {
      if (EFI_HANDLE Picked = Pick(Open))
        AddDistinct(*List, Count, Picked);
    });
  }
  ReleaseCoreLock(&gProtocolDatabaseLock);
  return TRUE;
}

// Asks the Security2 protocol, while one is installed, whether the
// controller's device path (with the remaining path, for a connect of one
// child) may be connected. A controller without a device path is not
// checked.
EFI_STATUS AuthenticateController(EFI_HANDLE Controller, const EFI_DEVICE_PATH_PROTOCOL *Remaining,
                                  UINTN RemainingSize, BOOLEAN Recursive) {
  EFI_SECURITY2_ARCH_PROTOCOL *Security2 = nullptr;
  if (LocateProtocol(&gEfiSecurity2ArchProtocolGuid, nullptr, (VOID **)&Security2) != EFI_SUCCESS ||
      Security2 == nullptr)
    return EFI_SUCCESS;
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  if (HandleProtocol(Controller, &gEfiDevicePathProtocolGuid, (VOID **)&Path) != EFI_SUCCESS ||
      Path == nullptr)
    return EFI_SUCCESS;

  const EFI_DEVICE_PATH_PROTOCOL *File = Path;
  UINT8 *Joined = nullptr;
  if (Remaining != nullptr && !Recursive) {
    // The controller's path without its end node, then the remaining path
    // with its end: the one child this connect is about.
    UINTN PathSize = GetDevicePathSize(Path);
    UINTN Total;
    if (PathSize == 0 || !SafeAdd(PathSize - END_DEVICE_PATH_LENGTH, RemainingSize, &Total))
      return EFI_INVALID_PARAMETER;
    Joined = (UINT8 *)AllocateZeroPool(Total);
    if (Joined == nullptr)
      return EFI_OUT_OF_RESOURCES;
    CopyMem(Joined, Path, PathSize - END_DEVICE_PATH_LENGTH);
    CopyMem(Joined + PathSize - END_DEVICE_PATH_LENGTH, Remaining, RemainingSize);
    File = (const EFI_DEVICE_PATH_PROTOCOL *)Joined;
  }
  EFI_STATUS Status = Security2->FileAuthentication(Security2, File, nullptr, 0, FALSE);
  if (Joined != nullptr)
    FreePool(Joined);
  return EFI_ERROR(Status) ? Status : EFI_SUCCESS;
}

// Collects the image handles an override's GetDriver hands out, first to
// last. An answer that makes no progress (NULL, or the handle it was
// given) ends the list: asking again would return the same for ever.
template <typename GetDriverFn>
void CollectOverrideImages(GetDriverFn GetDriver, UINTN *SortedCount,
                           EFI_DRIVER_BINDING_PROTOCOL **Sorted, UINTN HandleCount,
                           EFI_HANDLE *BindingHandles) {
  EFI_HANDLE Image = nullptr;
  for (;;) {
    EFI_HANDLE Previous = Image;
    if (GetDriver(&Image) != EFI_SUCCESS || Image == nullptr || Image == Previous)
      return;
    CollectManagingBindings(Image, SortedCount, Sorted, HandleCount, BindingHandles, TRUE);
  }
}

// The bindings of one connect attempt, in the order they are offered.
// Sorted has room for HandleCount bindings; SortedCount counts every
// binding collected, those that found no room included.
struct BindingOrder {
  EFI_DRIVER_BINDING_PROTOCOL **Sorted;
  UINTN SortedCount;
  UINTN HandleCount;
  // Bindings from here on are ordered by version; those before keep the
  // order their override gave them.
  UINTN SortIndex;
};

// The driver families, highest family version first (the first of equal
// versions wins), each taken out of the candidates once collected.
void CollectFamilyBindings(BindingOrder *Order, EFI_HANDLE *BindingHandles) {
  for (;;) {
    EFI_HANDLE Chosen = nullptr;
    UINT32 ChosenVersion = 0;
    for (UINTN I = 0; I < Order->HandleCount; ++I) {
      EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL *Family = nullptr;
      if (BindingHandles[I] == nullptr ||
          HandleProtocol(BindingHandles[I], &gEfiDriverFamilyOverrideProtocolGuid,
                         (VOID **)&Family) != EFI_SUCCESS ||
          Family == nullptr)
        continue;
      UINT32 Version = Family->GetVersion(Family);
      if (Chosen == nullptr || Version > ChosenVersion) {
        Chosen = BindingHandles[I];
        ChosenVersion = Version;
      }
    }
    if (Chosen == nullptr)
      return;
    CollectManagingBindings(Chosen, &Order->SortedCount, Order->Sorted, Order->HandleCount,
                            BindingHandles, FALSE);
    // Out of the candidates also when its binding was collected before.
    for (UINTN I = 0; I < Order->HandleCount; ++I) {
      if (BindingHandles[I] == Chosen)
        BindingHandles[I] = nullptr;
    }
  }
}

// Collects the bindings in the order of precedence: the caller's choice,
// the platform's override, the driver families, the drivers the
// controller's bus names, then everyone else (to be ordered by version).
// EFI_NOT_FOUND when there is no binding at all.
EFI_STATUS CollectBindings(EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandle,
                           BindingOrder *Order) {
  EFI_HANDLE *BindingHandles = nullptr;
  *Order = {};
  if (LocateHandleBuffer(ByProtocol, &gEfiDriverBindingProtocolGuid, nullptr, &Order->HandleCount,
                         &BindingHandles) != EFI_SUCCESS)
    return EFI_NOT_FOUND;
  Order->Sorted = (EFI_DRIVER_BINDING_PROTOCOL **)AllocateZeroPool(
      Order->HandleCount * sizeof(EFI_DRIVER_BINDING_PROTOCOL *));
  if (Order->Sorted == nullptr) {
    FreePool(BindingHandles);
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN HandleCount = Order->HandleCount;

  for (UINTN I = 0; DriverImageHandle != nullptr && DriverImageHandle[I] != nullptr; ++I)
    CollectManagingBindings(DriverImageHandle[I], &Order->SortedCount, Order->Sorted, HandleCount,
                            BindingHandles, FALSE);

  EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL *Platform = nullptr;
  if (LocateProtocol(&gEfiPlatformDriverOverrideProtocolGuid, nullptr, (VOID **)&Platform) ==
          EFI_SUCCESS &&
      Platform != nullptr) {
    CollectOverrideImages(
        [&](EFI_HANDLE *Image) { return Platform->GetDriver(Platform, Controller, Image); },
        &Order->SortedCount, Order->Sorted, HandleCount, BindingHandles);
  }

  CollectFamilyBindings(Order, BindingHandles);

  EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL *Bus = nullptr;
  if (HandleProtocol(Controller, &gEfiBusSpecificDriverOverrideProtocolGuid, (VOID **)&Bus) ==
          EFI_SUCCESS &&
      Bus != nullptr) {
    CollectOverrideImages([&](EFI_HANDLE *Image) { return Bus->GetDriver(Bus, Image); },
                          &Order->SortedCount, Order->Sorted, HandleCount, BindingHandles);
  }

  Order->SortIndex = Order->SortedCount;
  for (UINTN I = 0; I < HandleCount; ++I) {
    if (BindingHandles[I] != nullptr)
      CollectManagingBindings(BindingHandles[I], &Order->SortedCount, Order->Sorted, HandleCount,
                              BindingHandles, FALSE);
  }
  FreePool(BindingHandles);
  return EFI_SUCCESS;
}

// TRUE when an override or family protocol installed bindings while the
// list was collected: they are missing from it.
BOOLEAN BindingsAppeared(UINTN HandleCount) {
  UINTN NewCount = 0;
  EFI_HANDLE *NewHandles = nullptr;
  if (LocateHandleBuffer(ByProtocol, &gEfiDriverBindingProtocolGuid, nullptr, &NewCount,
                         &NewHandles) != EFI_SUCCESS)
    return FALSE;
  FreePool(NewHandles);
  return NewCount > HandleCount;
}

// Highest version first from From on: the first of the greatest is
// swapped into place (equal versions do not keep their order).
void OrderByVersion(EFI_DRIVER_BINDING_PROTOCOL **Sorted, UINTN From, UINTN Count) {
  for (UINTN I = From; I < Count; ++I) {
    UINTN Greatest = I;
    for (UINTN J = I + 1; J < Count; ++J) {
      if (Sorted[J]->Version > Sorted[Greatest]->Version)
        Greatest = J;
    }
    if (Greatest != I) {
      EFI_DRIVER_BINDING_PROTOCOL *Swap = Sorted[I];
      Sorted[I] = Sorted[Greatest];
      Sorted[Greatest] = Swap;
    }
  }
}

// Offers the controller from the top each time a driver took it; a driver
// is offered it at most once (its place is cleared). TRUE when a Start
// succeeded.
BOOLEAN OfferController(EFI_DRIVER_BINDING_PROTOCOL **Sorted, UINTN Count, EFI_HANDLE Controller,
                        EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  BOOLEAN Started = FALSE;
  for (BOOLEAN Again = Count != 0; Again;) {
    Again = FALSE;
    for (UINTN I = 0; I < Count; ++I) {
      EFI_DRIVER_BINDING_PROTOCOL *Binding = Sorted[I];
      if (Binding == nullptr || EFI_ERROR(Binding->Supported(Binding, Controller, Remaining)))
        continue;
      Sorted[I] = nullptr;
      StartGaugeEx(Binding->DriverBindingHandle, "DB:Start:", nullptr, 0, 0);
      EFI_STATUS Status = Binding->Start(Binding, Controller, Remaining);
      EndGaugeEx(Binding->DriverBindingHandle, "DB:Start:", nullptr, 0, 0);
      if (!EFI_ERROR(Status))
        Started = TRUE;
      Again = TRUE;
      break;
    }
  }
  return Started;
}

// One connect attempt: collect the bindings, order them, offer the
// controller. EFI_NOT_READY when binding handles appeared while the list
// was being collected (the caller tries again).
EFI_STATUS ConnectAttempt(EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandle,
                          EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  BindingOrder Order;
  EFI_STATUS Status = CollectBindings(Controller, DriverImageHandle, &Order);
  if (EFI_ERROR(Status))
    return Status;
  if (BindingsAppeared(Order.HandleCount)) {
    FreePool(Order.Sorted);
    return EFI_NOT_READY;
  }
  UINTN Count = MIN(Order.SortedCount, Order.HandleCount);
  OrderByVersion(Order.Sorted, Order.SortIndex, Count);
  BOOLEAN Started = OfferController(Order.Sorted, Count, Controller, Remaining);
  FreePool(Order.Sorted);

  if (Started)
    return EFI_SUCCESS;
  // Nothing started, but the caller asked for no child at all.
  return Remaining != nullptr && IsDevicePathEnd(Remaining) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

} // namespace

void CollectManagingBindings(EFI_HANDLE Handle, UINTN *SortedCount,
                             EFI_DRIVER_BINDING_PROTOCOL **Sorted, UINTN HandleCount,
                             EFI_HANDLE *BindingHandles, BOOLEAN IsImageHandle) {
  if (!IsLiveHandle(Handle))
    return;
  if (IsImageHandle) {
    // Every binding that the image installed.
    for (UINTN I = 0; I < HandleCount; ++I) {
      EFI_DRIVER_BINDING_PROTOCOL *Binding = BindingOn(BindingHandles[I]);
      if (Binding != nullptr && Binding->ImageHandle == Handle)
        CollectManagingBindings(BindingHandles[I], SortedCount, Sorted, HandleCount, BindingHandles,
                                FALSE);
    }
    return;
  }
  EFI_DRIVER_BINDING_PROTOCOL *Binding = BindingOn(Handle);
  if (Binding == nullptr)
    return;
  UINTN Stored = MIN(*SortedCount, HandleCount);
  for (UINTN I = 0; I < Stored; ++I) {
    if (Sorted[I] == Binding)
      return;
  }
  // A binding that finds no room (handles added meanwhile) is counted
  // only: the attempt starts over once the new handles are seen.
  if (*SortedCount < HandleCount)
    Sorted[*SortedCount] = Binding;
  ++*SortedCount;
  for (UINTN I = 0; I < HandleCount; ++I) {
    if (BindingHandles[I] == Handle)
      BindingHandles[I] = nullptr;
  }
}

EFI_STATUS EFIAPI ConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                    EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                                    BOOLEAN Recursive) {
  if (!IsLiveHandle(ControllerHandle))
    return EFI_INVALID_PARAMETER;
  // The remaining path is copied and handed to drivers: a malformed one is
  // refused before anything is asked or started.
  UINTN RemainingSize = 0;
  if (RemainingDevicePath != nullptr) {
    RemainingSize = GetDevicePathSize(RemainingDevicePath);
    if (RemainingSize == 0)
      return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status =
      AuthenticateController(ControllerHandle, RemainingDevicePath, RemainingSize, Recursive);
  if (EFI_ERROR(Status))
    return Status;

  EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  if (RemainingDevicePath != nullptr) {
    Remaining = (EFI_DEVICE_PATH_PROTOCOL *)AllocateCopyPool(RemainingSize, RemainingDevicePath);
    if (Remaining == nullptr)
      return EFI_OUT_OF_RESOURCES;
  }
  do {
    Status = ConnectAttempt(ControllerHandle, DriverImageHandle, Remaining);
  } while (Status == EFI_NOT_READY);
  if (Remaining != nullptr)
    FreePool(Remaining);

  if (Recursive) {
    // The children the bus drivers made, whatever became of the controller
    // itself; their own results do not matter here.
    EFI_HANDLE *Children;
    UINTN ChildCount;
    if (!CollectOpenHandles(
            ControllerHandle,
            [](OpenProtocolRecord *Open) -> EFI_HANDLE {
              return (Open->Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0
                         ? Open->ControllerHandle
                         : nullptr;
            },
            &Children, &ChildCount))
      return IsLiveHandle(ControllerHandle) ? EFI_OUT_OF_RESOURCES : Status;
    for (UINTN I = 0; I < ChildCount; ++I)
      ConnectController(Children[I], nullptr, nullptr, TRUE);
    if (Children != nullptr)
      FreePool(Children);
  }
  return Status;
}

EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                       EFI_HANDLE ChildHandle) {
  if (!IsLiveHandle(ControllerHandle) || (ChildHandle != nullptr && !IsLiveHandle(ChildHandle)))
    return EFI_INVALID_PARAMETER;

  // The drivers to stop: the one named, or every driver managing the
  // controller.
  EFI_HANDLE *Drivers = &DriverImageHandle;
  UINTN DriverCount = 1;
  if (DriverImageHandle == nullptr) {
    if (!CollectOpenHandles(
            ControllerHandle,
            [](OpenProtocolRecord *Open) -> EFI_HANDLE {
              return (Open->Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 ? Open->AgentHandle
                                                                           : nullptr;
            },
            &Drivers, &DriverCount))
      return IsLiveHandle(ControllerHandle) ? EFI_OUT_OF_RESOURCES : EFI_INVALID_PARAMETER;
    if (DriverCount == 0)
      return EFI_SUCCESS; // nothing manages it
  }

  EFI_STATUS Status = EFI_SUCCESS;
  UINTN StopCount = 0;
  for (UINTN D = 0; D < DriverCount; ++D) {
    EFI_HANDLE Driver = Drivers[D];
    EFI_DRIVER_BINDING_PROTOCOL *Binding = BindingOn(Driver);
    if (Binding == nullptr) {
      Status = EFI_INVALID_PARAMETER;
      break;
    }

    // Does the driver manage the controller, and with which children?
    BOOLEAN Manages = FALSE;
    EFI_HANDLE *Children = nullptr;
    UINTN ChildCount = 0;
    if (!CollectOpenHandles(
            ControllerHandle,
            [&](OpenProtocolRecord *Open) -> EFI_HANDLE {
              if (Open->AgentHandle != Driver)
                return nullptr;
              if ((Open->Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0)
                Manages = TRUE;
              return (Open->Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0
                         ? Open->ControllerHandle
                         : nullptr;
            },
            &Children, &ChildCount)) {
      // A controller that an earlier Stop took away is managed by no one.
      if (!IsLiveHandle(ControllerHandle))
        continue;
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }

    BOOLEAN ChildIsTheDrivers = FALSE;
    for (UINTN I = 0; I < ChildCount; ++I)
      ChildIsTheDrivers = ChildIsTheDrivers || Children[I] == ChildHandle;
    if (Manages && (ChildHandle == nullptr || ChildIsTheDrivers)) {
      EFI_STATUS StopStatus = EFI_SUCCESS;
      if (ChildCount != 0) {
        StopStatus = ChildHandle != nullptr
                         ? Binding->Stop(Binding, ControllerHandle, 1, &ChildHandle)
                         : Binding->Stop(Binding, ControllerHandle, ChildCount, Children);
      }
      // The driver lets go of the controller itself once it has no child
      // left.
      if (!EFI_ERROR(StopStatus) && (ChildHandle == nullptr || ChildCount == 1))
        StopStatus = Binding->Stop(Binding, ControllerHandle, 0, nullptr);
      if (!EFI_ERROR(StopStatus))
        ++StopCount;
    }
    if (Children != nullptr)
      FreePool(Children);
  }
  if (Drivers != &DriverImageHandle)
    FreePool(Drivers);

  if (EFI_ERROR(Status))
    return Status;
  return StopCount > 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

void ConnectHandlesChangedSince(UINT64 Key) {
  // Chosen in one hold of the lock, connected with it released.
  AcquireCoreLock(&gProtocolDatabaseLock);
  UINTN Count = 0;
  for (LIST_ENTRY *Node = GetFirstNode(&gHandleList); !IsNull(&gHandleList, Node);
       Node = GetNextNode(&gHandleList, Node))
    Count += CR(Node, HandleRecord, AllHandles, HANDLE_RECORD_SIGNATURE)->Key > Key ? 1 : 0;
  EFI_HANDLE *Handles =
      Count != 0 ? (EFI_HANDLE *)AllocateZeroPool(Count * sizeof(EFI_HANDLE)) : nullptr;
  if (Handles == nullptr) {
    ReleaseCoreLock(&gProtocolDatabaseLock);
    return;
  }
  UINTN Filled = 0;
  for (LIST_ENTRY *Node = GetFirstNode(&gHandleList); !IsNull(&gHandleList, Node);
       Node = GetNextNode(&gHandleList, Node)) {
    HandleRecord *Handle = CR(Node, HandleRecord, AllHandles, HANDLE_RECORD_SIGNATURE);
    if (Handle->Key > Key)
      Handles[Filled++] = Handle;
  }
  ReleaseCoreLock(&gProtocolDatabaseLock);

  for (UINTN I = 0; I < Filled; ++I)
    ConnectController(Handles[I], nullptr, nullptr, TRUE);
  FreePool(Handles);
}
