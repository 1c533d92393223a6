// The service tables: the static boot-services and DXE-services tables,
// the system-table and runtime-services templates and their pool copies,
// the placeholders of the runtime slots, and the header CRC upkeep.
#include "core/ServiceTables.h"

#include "core/DriverModel.h"
#include "core/Event.h"
#include "core/FwVolBlock.h"
#include "core/Gcd.h"
#include "core/Handle.h"
#include "core/Image.h"
#include "core/Lock.h"
#include "core/Memory.h"
#include "core/Dispatcher.h"
#include "lib/support/Memory.h"

// ---- Placeholders ------------------------------------------------------------------

extern "C" {
EFI_STATUS EFIAPI ServiceNotReady1(UINTN) {
  return EFI_NOT_AVAILABLE_YET;
}
EFI_STATUS EFIAPI ServiceNotReady2(UINTN, UINTN) {
  return EFI_NOT_AVAILABLE_YET;
}
EFI_STATUS EFIAPI ServiceNotReady3(UINTN, UINTN, UINTN) {
  return EFI_NOT_AVAILABLE_YET;
}
EFI_STATUS EFIAPI ServiceNotReady4(UINTN, UINTN, UINTN, UINTN) {
  return EFI_NOT_AVAILABLE_YET;
}
EFI_STATUS EFIAPI ServiceNotReady5(UINTN, UINTN, UINTN, UINTN, UINTN) {
  return EFI_NOT_AVAILABLE_YET;
}
}

namespace {

template <class Pointer> struct FunctionOf;
template <class Function> struct FunctionOf<Function *> { using Type = Function; };

// Each slot gets the placeholder of its argument count under the slot's
// own type: a second name for the same routine (same address), so the
// tables stay constant-initialised without a cast between function types.
// A caller passes at most that many arguments in registers and stack
// slots it owns, and the routine reads none of them; for ResetSystem,
// whose slot returns nothing, the status in RAX is simply not looked at.
#define SLOT_PLACEHOLDER(Name, SlotType, Routine)                                                  \
  FunctionOf<SlotType>::Type Name __attribute__((alias(#Routine)))

SLOT_PLACEHOLDER(NotReadyGetTime, EFI_GET_TIME, ServiceNotReady2);
SLOT_PLACEHOLDER(NotReadySetTime, EFI_SET_TIME, ServiceNotReady1);
SLOT_PLACEHOLDER(NotReadyGetWakeupTime, EFI_GET_WAKEUP_TIME, ServiceNotReady3);
SLOT_PLACEHOLDER(NotReadySetWakeupTime, EFI_SET_WAKEUP_TIME, ServiceNotReady2);
SLOT_PLACEHOLDER(NotReadySetVirtualAddressMap, EFI_SET_VIRTUAL_ADDRESS_MAP, ServiceNotReady4);
SLOT_PLACEHOLDER(NotReadyConvertPointer, EFI_CONVERT_POINTER, ServiceNotReady2);
SLOT_PLACEHOLDER(NotReadyGetVariable, EFI_GET_VARIABLE, ServiceNotReady5);
SLOT_PLACEHOLDER(NotReadyGetNextVariableName, EFI_GET_NEXT_VARIABLE_NAME, ServiceNotReady3);
SLOT_PLACEHOLDER(NotReadySetVariable, EFI_SET_VARIABLE, ServiceNotReady5);
SLOT_PLACEHOLDER(NotReadyGetNextHighMonotonicCount, EFI_GET_NEXT_HIGH_MONO_COUNT, ServiceNotReady1);
SLOT_PLACEHOLDER(NotReadyResetSystem, EFI_RESET_SYSTEM, ServiceNotReady4);
SLOT_PLACEHOLDER(NotReadyUpdateCapsule, EFI_UPDATE_CAPSULE, ServiceNotReady3);
SLOT_PLACEHOLDER(NotReadyQueryCapsuleCapabilities, EFI_QUERY_CAPSULE_CAPABILITIES,
                 ServiceNotReady4);
SLOT_PLACEHOLDER(NotReadyQueryVariableInfo, EFI_QUERY_VARIABLE_INFO, ServiceNotReady4);
SLOT_PLACEHOLDER(NotReadyGetNextMonotonicCount, EFI_GET_NEXT_MONOTONIC_COUNT, ServiceNotReady1);
SLOT_PLACEHOLDER(NotReadyCalculateCrc32, EFI_CALCULATE_CRC32, ServiceNotReady3);

#undef SLOT_PLACEHOLDER

// Where the tables live should the pool fail at STARTUP_STEP_SERVICE_TABLES.
constinit EFI_SYSTEM_TABLE mFallbackSystemTable = {};
constinit EFI_RUNTIME_SERVICES mFallbackRuntimeServices = {};

} // namespace

// ---- The tables ---------------------------------------------------------------------

constinit EFI_BOOT_SERVICES gBootServices = {
    .Hdr = {EFI_BOOT_SERVICES_SIGNATURE, CORE_BOOT_SERVICES_REVISION, sizeof(EFI_BOOT_SERVICES), 0,
            0},
    .RaiseTPL = RaiseTPL,
    .RestoreTPL = RestoreTPL,
    .AllocatePages = AllocatePages,
    .FreePages = FreePages,
    .GetMemoryMap = GetMemoryMap,
    .AllocatePool = AllocatePool,
    .FreePool = FreePool,
    .CreateEvent = CreateEvent,
    .SetTimer = SetTimer,
    .WaitForEvent = WaitForEvent,
    .SignalEvent = SignalEvent,
    .CloseEvent = CloseEvent,
    .CheckEvent = CheckEvent,
    .InstallProtocolInterface = InstallProtocolInterface,
    .ReinstallProtocolInterface = ReinstallProtocolInterface,
    .UninstallProtocolInterface = UninstallProtocolInterface,
    .HandleProtocol = HandleProtocol,
    .Reserved = nullptr,
    .RegisterProtocolNotify = RegisterProtocolNotify,
    .LocateHandle = LocateHandle,
    .LocateDevicePath = LocateDevicePath,
    .InstallConfigurationTable = InstallConfigurationTable,
    .LoadImage = LoadImage,
    .StartImage = StartImage,
    .Exit = Exit,
    .UnloadImage = UnloadImage,
    .ExitBootServices = ExitBootServices,
    .GetNextMonotonicCount = NotReadyGetNextMonotonicCount,
    .Stall = Stall,
    .SetWatchdogTimer = SetWatchdogTimer,
    .ConnectController = ConnectController,
    .DisconnectController = DisconnectController,
    .OpenProtocol = OpenProtocol,
    .CloseProtocol = CloseProtocol,
    .OpenProtocolInformation = OpenProtocolInformation,
    .ProtocolsPerHandle = ProtocolsPerHandle,
    .LocateHandleBuffer = LocateHandleBuffer,
    .LocateProtocol = LocateProtocol,
    .InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces,
    .UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces,
    .CalculateCrc32 = NotReadyCalculateCrc32,
    .CopyMem = CoreCopyMem,
    .SetMem = CoreSetMem,
    .CreateEventEx = CreateEventEx,
};

constinit DXE_SERVICES gDxeServices = {
    .Hdr = {DXE_SERVICES_SIGNATURE, CORE_DXE_SERVICES_REVISION, sizeof(DXE_SERVICES), 0, 0},
    .AddMemorySpace = AddMemorySpace,
    .AllocateMemorySpace = AllocateMemorySpace,
    .FreeMemorySpace = FreeMemorySpace,
    .RemoveMemorySpace = RemoveMemorySpace,
    .GetMemorySpaceDescriptor = GetMemorySpaceDescriptor,
    .SetMemorySpaceAttributes = SetMemorySpaceAttributes,
    .GetMemorySpaceMap = GetMemorySpaceMap,
    .AddIoSpace = AddIoSpace,
    .AllocateIoSpace = AllocateIoSpace,
    .FreeIoSpace = FreeIoSpace,
    .RemoveIoSpace = RemoveIoSpace,
    .GetIoSpaceDescriptor = GetIoSpaceDescriptor,
    .GetIoSpaceMap = GetIoSpaceMap,
    .Dispatch = CoreDispatcher,
    .Schedule = Schedule,
    .Trust = Trust,
    .ProcessFirmwareVolume = ProcessFirmwareVolume,
    .SetMemorySpaceCapabilities = SetMemorySpaceCapabilities,
};

// Only the header and the boot services: the runtime services, the
// configuration tables and the consoles are filled in as they come.
constinit const EFI_SYSTEM_TABLE gSystemTableTemplate = {
    .Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, CORE_SYSTEM_TABLE_REVISION, sizeof(EFI_SYSTEM_TABLE), 0, 0},
    .FirmwareVendor = nullptr,
    .FirmwareRevision = 0,
    .ConsoleInHandle = nullptr,
    .ConIn = nullptr,
    .ConsoleOutHandle = nullptr,
    .ConOut = nullptr,
    .StandardErrorHandle = nullptr,
    .StdErr = nullptr,
    .RuntimeServices = nullptr,
    .BootServices = &gBootServices,
    .NumberOfTableEntries = 0,
    .ConfigurationTable = nullptr,
};

constinit const EFI_RUNTIME_SERVICES gRuntimeServicesTemplate = {
    .Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, CORE_RUNTIME_SERVICES_REVISION,
            sizeof(EFI_RUNTIME_SERVICES), 0, 0},
    .GetTime = NotReadyGetTime,
    .SetTime = NotReadySetTime,
    .GetWakeupTime = NotReadyGetWakeupTime,
    .SetWakeupTime = NotReadySetWakeupTime,
    .SetVirtualAddressMap = NotReadySetVirtualAddressMap,
    .ConvertPointer = NotReadyConvertPointer,
    .GetVariable = NotReadyGetVariable,
    .GetNextVariableName = NotReadyGetNextVariableName,
    .SetVariable = NotReadySetVariable,
    .GetNextHighMonotonicCount = NotReadyGetNextHighMonotonicCount,
    .ResetSystem = NotReadyResetSystem,
    .UpdateCapsule = NotReadyUpdateCapsule,
    .QueryCapsuleCapabilities = NotReadyQueryCapsuleCapabilities,
    .QueryVariableInfo = NotReadyQueryVariableInfo,
};

constinit EFI_SYSTEM_TABLE *gDxeCoreST = nullptr;
constinit EFI_RUNTIME_SERVICES *gDxeCoreRT = nullptr;

void CreateServiceTables(void) {
  // Runtime memory: both tables outlive the boot services.
  EFI_SYSTEM_TABLE *St = nullptr;
  if (EFI_ERROR(AllocatePool(EfiRuntimeServicesData, sizeof(*St), (VOID **)&St)))
    St = &mFallbackSystemTable;
  EFI_RUNTIME_SERVICES *Rt = nullptr;
  if (EFI_ERROR(AllocatePool(EfiRuntimeServicesData, sizeof(*Rt), (VOID **)&Rt)))
    Rt = &mFallbackRuntimeServices;
  CopyMem(St, &gSystemTableTemplate, sizeof(*St));
  CopyMem(Rt, &gRuntimeServicesTemplate, sizeof(*Rt));
  St->RuntimeServices = Rt;
  gDxeCoreRT = Rt;
  gDxeCoreST = St;
}

void UpdateTableCrc(EFI_TABLE_HEADER *Header) {
  if (Header == nullptr)
    return;
  Header->CRC32 = 0;
  UINT32 Crc = 0;
  // Read at each call: the runtime driver writes its routine into the slot.
  EFI_CALCULATE_CRC32 Calculate = gBootServices.CalculateCrc32;
  if (Calculate != nullptr)
    Calculate(Header, Header->HeaderSize, &Crc);
  Header->CRC32 = Crc;
}
