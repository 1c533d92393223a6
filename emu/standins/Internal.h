// What the stand-in modules share among themselves: filling the protocol
// records, the tables given at install, installing on a new handle, status
// words for their reports, and
// the variable store that the monotonic counter also keeps its half in.
#pragma once
#include <string>

#include "emu/standins/StandIns.h"

namespace emu::standins::internal {

// Fill each protocol record with its members (called once, when the
// process's state is made).
void InitCpu(CpuStandIn &S);
void InitTimers(StandInState &S); // timer, metronome, watchdog
void InitBds(BdsStandIn &S);
void InitRuntime(RuntimeStandIn &S);
void InitSecurity(SecurityStandIn &S);

// Keeps the tables of SystemTable for the members that call the core.
// EFI_INVALID_PARAMETER when the table or a table it needs is missing.
EFI_STATUS BindSystemTable(EFI_SYSTEM_TABLE *SystemTable, bool NeedsRuntimeServices);

// InstallMultipleProtocolInterfaces on a new handle, with one or two
// (GUID, interface) pairs. *Handle receives the handle.
EFI_STATUS InstallOnNewHandle(EFI_HANDLE *Handle, const EFI_GUID *Guid1, void *Interface1,
                              const EFI_GUID *Guid2 = nullptr, void *Interface2 = nullptr);

// A group of one protocol on one handle: binds the tables, then installs
// Interface on a new handle kept in *Handle. EFI_ALREADY_STARTED when
// *Handle is set already.
EFI_STATUS InstallOnce(EFI_SYSTEM_TABLE *SystemTable, EFI_HANDLE *Handle, const EFI_GUID *Guid,
                       void *Interface);

// A status in words for the reports ("Success", "Device Error"), its
// number where it has no name.
std::string StatusText(EFI_STATUS Status);

// The timer's start at install: the default period.
void StartTimer();
// The CPU's idle-loop member, created through the boot services at install.
EFI_STATUS CreateIdleLoopMember();

// The variable store: loaded from the configured file on first use; saved
// after each change of what the file keeps. FALSE: not saved (the problem
// is reported and recorded).
void LoadVariableStoreOnce();
bool SaveVariableStore();

} // namespace emu::standins::internal
