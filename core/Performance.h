// The core's performance log: the gauge tables, the three performance
// protocols over them, and the import of the earlier phase's gauges.
//
// Start-up step STARTUP_STEP_PERFORMANCE_LOG (SetUpPerformanceLog) installs the protocols and
// builds the tables; from then on the core times its own work through the same members that the
// protocols carry:
//
//   StartGaugeEx(Binding->DriverBindingHandle, "DB:Start:", NULL, 0, 0);
//   Status = Binding->Start(Binding, Controller, Remaining);
//   EndGaugeEx(Binding->DriverBindingHandle, "DB:Start:", NULL, 0, 0);
//
// Before the tables exist (or when they could not be allocated) a start
// returns EFI_OUT_OF_RESOURCES and an end EFI_NOT_FOUND; nothing else
// changes. No lock: the members run at the caller's TPL, from start-up,
// image and driver-model code at TPL_APPLICATION or TPL_CALLBACK. They
// may be entered again from a notification that runs inside one of them
// (a timer tick, a memory-map change while the tables grow); each keeps
// the log whole across every call that can run one.
#pragma once
#include "uefi/Protocol/Performance.h"

// The first capacity of the tables; each growth doubles it.
#define GAUGE_LOG_INITIAL_CAPACITY 864U

// Repeated measurements of one record (periodic events).
typedef struct {
  UINT64 MaxDuration;
  UINT64 TotalDuration;
  UINT32 Count;
} GaugeDurationStats;
static_assert(sizeof(GaugeDurationStats) == 24);

// The three tables, indexed alike, each with room for Capacity records
// (EfiBootServicesData pool, zero beyond the records in use).
typedef struct {
  GAUGE_DATA_HEADER *Table; // the header, then the GaugeRecords
  UnicodeGaugeRecord *UnicodeRecords;
  GaugeDurationStats *Stats;
  UINT32 Capacity; // 0 while there are no tables
  UINT64 TimeBase; // subtracted from every time stamp
} GaugeLog;

// The core's log and the handle that carries its three protocols.
extern GaugeLog gGaugeLog;
extern EFI_HANDLE gPerformanceHandle;

// The records of a log (NULL while it has no tables).
inline GaugeRecord *GaugeRecords(const GaugeLog *Log) {
  return Log->Table == nullptr ? nullptr : (GaugeRecord *)(Log->Table + 1);
}
inline UINT32 GaugeCount(const GaugeLog *Log) {
  return Log->Table == nullptr ? 0 : Log->Table->NumberOfEntries;
}

// ---- Protocol members ------------------------------------------------------------------

EFI_STATUS EFIAPI StartGauge(const VOID *Handle, const CHAR8 *Token, const CHAR8 *Module,
                             UINT64 TimeStamp);
EFI_STATUS EFIAPI EndGauge(const VOID *Handle, const CHAR8 *Token, const CHAR8 *Module,
                           UINT64 TimeStamp);
EFI_STATUS EFIAPI GetGauge(UINTN LogEntryKey, GaugeRecord **Entry);

EFI_STATUS EFIAPI StartGaugeEx(const VOID *Handle, const CHAR8 *Token, const CHAR8 *Module,
                               UINT64 TimeStamp, UINT32 Identifier);
EFI_STATUS EFIAPI EndGaugeEx(const VOID *Handle, const CHAR8 *Token, const CHAR8 *Module,
                             UINT64 TimeStamp, UINT32 Identifier);
EFI_STATUS EFIAPI GetGaugeEx(UINTN LogEntryKey, GaugeRecord **Entry);

EFI_STATUS EFIAPI StartUnicodeGauge(UNICODE_PERFORMANCE_PROTOCOL *This, const VOID *Handle,
                                    const CHAR16 *Token, const CHAR16 *Module, UINT64 TimeStamp);
EFI_STATUS EFIAPI EndUnicodeGauge(UNICODE_PERFORMANCE_PROTOCOL *This, const VOID *Handle,
                                  const CHAR16 *Token, const CHAR16 *Module, UINT64 TimeStamp);
UnicodeGaugeRecord *EFIAPI GetUnicodeGauge(UNICODE_PERFORMANCE_PROTOCOL *This, const VOID *Handle,
                                           const CHAR16 *Token, const CHAR16 *Module,
                                           UnicodeGaugeRecord *Previous);

// ---- Core-internal ---------------------------------------------------------------------

// Start-up step STARTUP_STEP_PERFORMANCE_LOG: the protocols on a new handle, the tables, the time
// base and the earlier phase's gauges (from the module's HOB list).
void SetUpPerformanceLog(void);

// The newest open record of Handle, Token and Module (NULL strings count as
// empty; at most 31 characters compared) whose identifier is Identifier
// with its low four bits cleared; the record count when none matches.
UINTN FindGaugeRecord(const VOID *Handle, const CHAR8 *Token, const CHAR8 *Module,
                      UINT32 Identifier);

// Tables of the first capacity, zero-filled. FALSE (and no tables) when
// any of the three cannot be allocated.
BOOLEAN CreateGaugeLog(GaugeLog *Log);
// Doubles the capacity of all three tables, the new halves zero-filled:
// new tables are allocated, filled and put in place together, then the old
// ones are freed. EFI_OUT_OF_RESOURCES when one cannot be allocated: the
// log is then as it was. A log grown meanwhile by a start inside one of
// the allocations is left as that start made it (EFI_SUCCESS).
EFI_STATUS GrowGaugeLog(GaugeLog *Log);
// Frees the tables (the log is empty afterwards).
void FreeGaugeLog(GaugeLog *Log);

// Imports the earlier phase's gauges into an empty log: Gauges is the data
// of its PERFORMANCE_PROTOCOL_GUID HOB, Identifiers (may be NULL) that of
// its PERFORMANCE_EX_PROTOCOL_GUID HOB. A record's module GUID is read only
// when its 16 bytes lie in system memory or a firmware volume that HobList
// describes. The tables grow first when more records come than fit.
// Every whole record is imported even when the data disagree with
// themselves; the status then says so:
//   EFI_VOLUME_CORRUPTED  the count claims more records (or identifiers)
//                         than the HOB holds, a header is cut short, or a
//                         module GUID lies outside the memory described
//   EFI_OUT_OF_RESOURCES  the tables could not grow (what fits is kept)
//   EFI_NOT_READY         the log has no tables
EFI_STATUS PeiPerformanceImport(GaugeLog *Log, const UINT8 *Gauges, UINTN GaugesSize,
                                const UINT8 *Identifiers, UINTN IdentifiersSize,
                                const VOID *HobList);

// The module name of an image from the name in its debug record: the part
// after the last backslash and before the last dot, at most 27 characters;
// empty when the last dot does not follow the last backslash.
void ModuleNameFromDebugName(const CHAR8 *DebugName, CHAR8 ModuleName[28]);
