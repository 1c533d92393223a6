// The process's stand-in state and the install entries of the groups: each
// fills the table slots it owns, then installs its protocols on a new
// handle, as the producers do on a real board.
#include <cstdio>
#include <cstring>

#include "emu/standins/Internal.h"
#include "lib/support/Print.h"
#include "tools/common/Hex.h"
#include "uefi/Guids.h"

namespace emu::standins {

StandInState &StandIns() {
  // Made once and never destroyed: a run that ends by EndRun or exit may
  // still be inside a member.
  static StandInState *State = [] {
    auto *S = new StandInState;
    // The Init calls only fill records and defaults. Nothing reaches the boot services until an
    // Install function runs.
    internal::InitCpu(S->Cpu);
    internal::InitTimers(*S);
    internal::InitBds(S->Bds);
    internal::InitRuntime(S->Runtime);
    internal::InitSecurity(S->Security);
    return S;
  }();
  return *State;
}

namespace internal {

EFI_STATUS BindSystemTable(EFI_SYSTEM_TABLE *SystemTable, bool NeedsRuntimeServices) {
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr)
    return EFI_INVALID_PARAMETER;
  if (NeedsRuntimeServices && SystemTable->RuntimeServices == nullptr)
    return EFI_INVALID_PARAMETER;
  // Each call overwrites the binding, so members use the tables from the most recent install.
  StandInState &S = StandIns();
  S.SystemTable = SystemTable;
  S.BootServices = SystemTable->BootServices;
  S.RuntimeServices = SystemTable->RuntimeServices;
  return EFI_SUCCESS;
}

std::string StatusText(EFI_STATUS Status) {
  const CHAR8 *Name = StatusName(Status);
  // Falls back to the hexadecimal number when StatusName has no name for the status.
  return Name != nullptr ? Name : host::Hex(Status);
}

EFI_STATUS InstallOnNewHandle(EFI_HANDLE *Handle, const EFI_GUID *Guid1, void *Interface1,
                              const EFI_GUID *Guid2, void *Interface2) {
  // New starts null so that a fresh handle is made. *Handle is set only on success, so after a
  // failure it stays null and the install can be retried.
  EFI_HANDLE New = nullptr;
  EFI_STATUS Status = StandIns().BootServices->InstallMultipleProtocolInterfaces(
      &New, Guid1, Interface1, Guid2, Interface2, nullptr);
  if (Status == EFI_SUCCESS)
    *Handle = New;
  return Status;
}

EFI_STATUS InstallOnce(EFI_SYSTEM_TABLE *SystemTable, EFI_HANDLE *Handle, const EFI_GUID *Guid,
                       void *Interface) {
  EFI_STATUS Status = BindSystemTable(SystemTable, false);
  if (Status != EFI_SUCCESS)
    return Status;
  // A set handle means the group is already installed. The repeat is refused before any install.
  if (*Handle != nullptr)
    return EFI_ALREADY_STARTED;
  return InstallOnNewHandle(Handle, Guid, Interface);
}

} // namespace internal

namespace {

// Puts back the slots that Produce changed and nobody changed since, so a
// failed install leaves the tables as they were.
template <class Table> void PutBackSlots(Table *T, const Table &Before, const Table &After) {
  // The loop walks the table in pointer-sized slots, so the table must be a whole number of them.
  static_assert(sizeof(Table) % sizeof(void *) == 0);
  // Starts after the header, so Hdr is never restored. Example: Produce changed a slot from X to
  // Y. If it still holds Y, X is put back; if it has since become Z, Z stays.
  for (size_t Offset = sizeof(EFI_TABLE_HEADER); Offset < sizeof(Table); Offset += sizeof(void *)) {
    uint8_t *Now = (uint8_t *)T + Offset;
    const uint8_t *B = (const uint8_t *)&Before + Offset;
    const uint8_t *A = (const uint8_t *)&After + Offset;
    if (memcmp(A, B, sizeof(void *)) != 0 && memcmp(Now, A, sizeof(void *)) == 0)
      memcpy(Now, B, sizeof(void *));
  }
}

struct Group {
  bool NeedsRuntimeServices = false;
  EFI_HANDLE *Handle;
  const EFI_GUID *Guid1;
  void *Interface1;
  const EFI_GUID *Guid2 = nullptr;
  void *Interface2 = nullptr;
  // Optional: groups without it install only their interfaces.
  void (*Produce)() = nullptr; // fills slots, starts the device
  void (*Undo)() = nullptr;    // what Produce started besides slots
};

EFI_STATUS InstallGroup(EFI_SYSTEM_TABLE *SystemTable, const Group &G) {
  EFI_STATUS Status = internal::BindSystemTable(SystemTable, G.NeedsRuntimeServices);
  if (Status != EFI_SUCCESS)
    return Status;
  if (*G.Handle != nullptr)
    return EFI_ALREADY_STARTED;
  EFI_BOOT_SERVICES *Bs = SystemTable->BootServices;
  EFI_RUNTIME_SERVICES *Rt = SystemTable->RuntimeServices;
  // Snapshots are taken just around Produce, so PutBackSlots can tell Produce's changes from
  // anything changed before it.
  EFI_BOOT_SERVICES BsBefore = *Bs;
  // Zero-filled when there is no runtime table. It is then never compared, because PutBackSlots is
  // skipped for Rt.
  EFI_RUNTIME_SERVICES RtBefore{};
  if (Rt != nullptr)
    RtBefore = *Rt;
  if (G.Produce != nullptr)
    G.Produce();
  EFI_BOOT_SERVICES BsAfter = *Bs;
  EFI_RUNTIME_SERVICES RtAfter{};
  if (Rt != nullptr)
    RtAfter = *Rt;
  Status = internal::InstallOnNewHandle(G.Handle, G.Guid1, G.Interface1, G.Guid2, G.Interface2);
  if (Status != EFI_SUCCESS) {
    // Undo stops what Produce started before the table slots are put back.
    if (G.Undo != nullptr)
      G.Undo();
    PutBackSlots(Bs, BsBefore, BsAfter);
    if (Rt != nullptr)
      PutBackSlots(Rt, RtBefore, RtAfter);
  }
  return Status;
}

StandInState &S() {
  return StandIns();
}
EFI_BOOT_SERVICES *Bs() {
  return StandIns().BootServices;
}
EFI_RUNTIME_SERVICES *Rt() {
  return StandIns().RuntimeServices;
}

} // namespace

EFI_STATUS EFIAPI InstallCpuStandIn(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  Group G{false, &S().Cpu.Handle, &gEfiCpuArchProtocolGuid, &S().Cpu.Protocol};
  // A failed idle-loop member costs only the halt in WaitForEvent.
  G.Produce = [] { internal::CreateIdleLoopMember(); };
  // Closes the idle event only if Produce made one, then clears it so a retry starts clean.
  G.Undo = [] {
    if (S().Cpu.IdleEvent != nullptr)
      Bs()->CloseEvent(S().Cpu.IdleEvent);
    S().Cpu.IdleEvent = nullptr;
  };
  return InstallGroup(SystemTable, G);
}

EFI_STATUS EFIAPI InstallTimerStandIn(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  Group G{false, &S().Timer.Handle, &gEfiTimerArchProtocolGuid, &S().Timer.Protocol};
  G.Produce = internal::StartTimer;
  // A period of 0 turns the timer off, which undoes StartTimer's default period.
  G.Undo = [] { S().Timer.Protocol.SetTimerPeriod(&S().Timer.Protocol, 0); };
  return InstallGroup(SystemTable, G);
}

EFI_STATUS EFIAPI InstallMetronomeStandIn(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  return InstallGroup(SystemTable, Group{false, &S().Metronome.Handle,
                                         &gEfiMetronomeArchProtocolGuid, &S().Metronome.Protocol});
}

EFI_STATUS EFIAPI InstallWatchdogStandIn(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  return InstallGroup(SystemTable,
                      Group{false, &S().Watchdog.Handle, &gEfiWatchdogTimerArchProtocolGuid,
                            &S().Watchdog.Protocol});
}

EFI_STATUS EFIAPI InstallBdsStandIn(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = InstallGroup(
      SystemTable, Group{false, &S().Bds.Handle, &gEfiBdsArchProtocolGuid, &S().Bds.Protocol});
  // The boot target is the child of the image that installed BDS.
  if (Status == EFI_SUCCESS)
    S().Bds.ImageHandle = ImageHandle;
  return Status;
}

EFI_STATUS EFIAPI InstallRuntimeStandIn(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  Group G{false, &S().Runtime.Handle, &gEfiRuntimeArchProtocolGuid, &S().Runtime.Protocol};
  G.Produce = [] { StartRuntimeServices(Bs()); };
  return InstallGroup(SystemTable, G);
}

EFI_STATUS EFIAPI InstallVariableStandIn(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  // Both variable GUIDs are installed on one handle with null interfaces. Runtime services are
  // required because Produce fills their slots.
  Group G{true,
          &S().Variables.Handle,
          &gEfiVariableArchProtocolGuid,
          nullptr,
          &gEfiVariableWriteArchProtocolGuid,
          nullptr};
  G.Produce = [] { StartVariableServices(Rt()); };
  return InstallGroup(SystemTable, G);
}

EFI_STATUS EFIAPI InstallCapsuleStandIn(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  Group G{true, &S().Capsule.Handle, &gEfiCapsuleArchProtocolGuid, nullptr};
  G.Produce = [] { StartCapsuleServices(Rt()); };
  return InstallGroup(SystemTable, G);
}

EFI_STATUS EFIAPI InstallMonotonicCounterStandIn(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  Group G{true, &S().Monotonic.Handle, &gEfiMonotonicCounterArchProtocolGuid, nullptr};
  G.Produce = [] { StartMonotonicCounter(Bs(), Rt()); };
  return InstallGroup(SystemTable, G);
}

EFI_STATUS EFIAPI InstallResetStandIn(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  Group G{true, &S().Reset.Handle, &gEfiResetArchProtocolGuid, nullptr};
  G.Produce = [] { StartResetServices(Rt()); };
  return InstallGroup(SystemTable, G);
}

EFI_STATUS EFIAPI InstallRealTimeClockStandIn(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  Group G{true, &S().Rtc.Handle, &gEfiRealTimeClockArchProtocolGuid, nullptr};
  G.Produce = [] { StartRealTimeClock(Rt()); };
  return InstallGroup(SystemTable, G);
}

EFI_STATUS EFIAPI InstallSecurityStandIn(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  // Both security protocols are installed together on one handle.
  return InstallGroup(SystemTable, Group{false, &S().Security.Handle, &gEfiSecurityArchProtocolGuid,
                                         &S().Security.Protocol, &gEfiSecurity2ArchProtocolGuid,
                                         &S().Security.Protocol2});
}

} // namespace emu::standins
