// The four tables through which the core publishes its services: the
// system table, the boot-services table, the runtime-services table and
// the DXE-services table; the services that live only in them
// (InstallConfigurationTable, Stall, SetWatchdogTimer, CopyMem, SetMem,
// ExitBootServices); the placeholders that hold the runtime slots until
// their producers fill them; and the upkeep of the header CRCs.
//
// The system and runtime-services tables are pool copies that start-up
// step STARTUP_STEP_SERVICE_TABLES makes of templates in the core image; the boot-services and
// DXE-services tables are the static tables themselves.
//
//   CreateServiceTables();                       // STARTUP_STEP_SERVICE_TABLES
//   gDxeCoreST->BootServices->Stall(10);         // anyone, from then on
//   UpdateTableCrc(&gDxeCoreST->Hdr);            // after changing a table
#pragma once
#include "uefi/PiDxe.h"

// Revisions the tables report.
#define CORE_SYSTEM_TABLE_REVISION EFI_2_40_SYSTEM_TABLE_REVISION
#define CORE_BOOT_SERVICES_REVISION EFI_2_10_SYSTEM_TABLE_REVISION
#define CORE_RUNTIME_SERVICES_REVISION EFI_2_10_SYSTEM_TABLE_REVISION
#define CORE_DXE_SERVICES_REVISION ((1 << 16) | 30)

// The tables of record. gDxeCoreST and gDxeCoreRT are NULL until
// STARTUP_STEP_SERVICE_TABLES.
extern EFI_SYSTEM_TABLE *gDxeCoreST;
extern EFI_RUNTIME_SERVICES *gDxeCoreRT;
extern EFI_BOOT_SERVICES gBootServices;
extern DXE_SERVICES gDxeServices;

// The templates that STARTUP_STEP_SERVICE_TABLES copies.
extern const EFI_SYSTEM_TABLE gSystemTableTemplate;
extern const EFI_RUNTIME_SERVICES gRuntimeServicesTemplate;

// Start-up step STARTUP_STEP_SERVICE_TABLES: the runtime-pool copies of both templates, the system
// table pointing at the runtime-services copy. Should the pool fail this
// early, the templates' own storage serves instead (in the core's data,
// so not kept past ExitBootServices), and start-up goes on.
void CreateServiceTables(void);

// Recomputes a table header's CRC32 through the boot-services
// CalculateCrc32 slot over HeaderSize bytes. While that slot holds its
// placeholder (or is gone after ExitBootServices) the CRC stays 0.
void UpdateTableCrc(EFI_TABLE_HEADER *Header);

// ---- Services that only the tables hold ----------------------------------------

EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *Guid, VOID *Table);
EFI_STATUS EFIAPI Stall(UINTN Microseconds);
EFI_STATUS EFIAPI SetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                   const CHAR16 *WatchdogData);
// The boot services CopyMem and SetMem (lib/support's CopyMem and SetMem
// are the core's own routines with the library's signatures).
void EFIAPI CoreCopyMem(VOID *Destination, const VOID *Source, UINTN Length);
void EFIAPI CoreSetMem(VOID *Buffer, UINTN Size, UINT8 Value);
EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey);

// Waits Ticks metronome ticks, in calls of at most 0xFFFFFFFF ticks and
// always at least one call. The caller has checked the metronome exists.
void WaitMetronomeTicks(UINT64 Ticks);

// ---- Placeholders ------------------------------------------------------------------

// One routine per argument count, each returning EFI_NOT_AVAILABLE_YET
// without touching its arguments. They hold every runtime-services slot
// and boot-services slots 27 (GetNextMonotonicCount) and 40
// (CalculateCrc32) until the producers of those services write their own
// functions into the tables; the core never writes those slots again.
extern "C" {
EFI_STATUS EFIAPI ServiceNotReady1(UINTN);
EFI_STATUS EFIAPI ServiceNotReady2(UINTN, UINTN);
EFI_STATUS EFIAPI ServiceNotReady3(UINTN, UINTN, UINTN);
EFI_STATUS EFIAPI ServiceNotReady4(UINTN, UINTN, UINTN, UINTN);
EFI_STATUS EFIAPI ServiceNotReady5(UINTN, UINTN, UINTN, UINTN, UINTN);
}
