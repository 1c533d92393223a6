// The performance log: timed intervals ("gauges") that the core and any
// module record through three protocols, and the earlier phase's records
// handed over in GUID HOBs. Each gauge has a handle, a token, a module name,
// start and end time stamps (raw TSC values less the earlier phase's time
// base) and an identifier.
//
//   PERFORMANCE_EX_PROTOCOL *Perf;
//   Bs->LocateProtocol(&gPerformanceExProtocolGuid, NULL, (VOID **)&Perf);
//   Perf->StartGaugeEx(ImageHandle, "Init", "MyDriver", 0, 0);   // 0: now
//   ...
//   Perf->EndGaugeEx(ImageHandle, "Init", "MyDriver", 0, 0);
//
// A gauge started with identifier B (low four bits 0) is ended by any
// identifier from B to B + 15; a gauge whose token and module are both
// empty takes the four hex digits of its ending identifier as its token.
// A gauge of module "PeriodicEvent" stays open: each start and end pair
// adds one measurement to the same record.
#pragma once
#include "uefi/UefiBaseType.h"

// {76B6BDFA-2ACD-4462-9E3F-CB58C969D937}: the ASCII protocol and the
// earlier phase's GUID HOB of gauge records.
#define PERFORMANCE_PROTOCOL_GUID                                                                  \
  {                                                                                                \
    0x76B6BDFA, 0x2ACD, 0x4462, {                                                                  \
      0x9E, 0x3F, 0xCB, 0x58, 0xC9, 0x69, 0xD9, 0x37                                               \
    }                                                                                              \
  }
// {1EA81BEC-F01A-4D98-A201-4A61CE2FC022}: the ASCII protocol with
// identifiers and the earlier phase's GUID HOB of identifiers.
#define PERFORMANCE_EX_PROTOCOL_GUID                                                               \
  {                                                                                                \
    0x1EA81BEC, 0xF01A, 0x4D98, {                                                                  \
      0xA2, 0x01, 0x4A, 0x61, 0xCE, 0x2F, 0xC0, 0x22                                               \
    }                                                                                              \
  }
// {FFECFFFF-923C-14D2-9E3F-22A0C969563B}: the UCS-2 protocol.
#define UNICODE_PERFORMANCE_PROTOCOL_GUID                                                          \
  {                                                                                                \
    0xFFECFFFF, 0x923C, 0x14D2, {                                                                  \
      0x9E, 0x3F, 0x22, 0xA0, 0xC9, 0x69, 0x56, 0x3B                                               \
    }                                                                                              \
  }
// {EF4AE2DD-B736-40E3-8061-A74633347F23}: GUID HOB whose data starts with
// the UINT64 TSC value that every time stamp is measured from.
#define PERF_TIME_BASE_HOB_GUID                                                                    \
  {                                                                                                \
    0xEF4AE2DD, 0xB736, 0x40E3, {                                                                  \
      0x80, 0x61, 0xA7, 0x46, 0x33, 0x34, 0x7F, 0x23                                               \
    }                                                                                              \
  }

inline constexpr EFI_GUID gPerformanceProtocolGuid = PERFORMANCE_PROTOCOL_GUID;
inline constexpr EFI_GUID gPerformanceExProtocolGuid = PERFORMANCE_EX_PROTOCOL_GUID;
inline constexpr EFI_GUID gUnicodePerformanceProtocolGuid = UNICODE_PERFORMANCE_PROTOCOL_GUID;
inline constexpr EFI_GUID gPerfTimeBaseHobGuid = PERF_TIME_BASE_HOB_GUID;

// Token and module fields hold at most 31 characters and a NUL.
#define GAUGE_STRING_SIZE 32

// The gauge table: this header, then NumberOfEntries GaugeRecords.
typedef struct {
  UINT32 NumberOfEntries;
  UINT32 Reserved;
} GAUGE_DATA_HEADER;
static_assert(sizeof(GAUGE_DATA_HEADER) == 8);

// One gauge; callers of GetGauge receive pointers into the table.
typedef struct {
  UINT64 Handle; // the handle or address the caller gave
  CHAR8 Token[GAUGE_STRING_SIZE];
  CHAR8 Module[GAUGE_STRING_SIZE];
  UINT64 StartTimeStamp;
  UINT64 EndTimeStamp; // 0 while the gauge is open
  UINT32 Identifier;
  UINT32 Reserved;
} GaugeRecord;
static_assert(sizeof(GaugeRecord) == 96);
static_assert(OFFSET_OF(GaugeRecord, Token) == 8);
static_assert(OFFSET_OF(GaugeRecord, Module) == 40);
static_assert(OFFSET_OF(GaugeRecord, StartTimeStamp) == 72);
static_assert(OFFSET_OF(GaugeRecord, EndTimeStamp) == 80);
static_assert(OFFSET_OF(GaugeRecord, Identifier) == 88);

// The UCS-2 mirror of GaugeRecord n, with the image's name.
typedef struct {
  UINT64 Handle;
  CHAR16 Token[GAUGE_STRING_SIZE];
  CHAR16 Module[GAUGE_STRING_SIZE];
  UINT64 StartTimeStamp;
  UINT64 EndTimeStamp;
  EFI_GUID ModuleGuid; // only for records of the earlier phase
  CHAR8 ModuleName[28];
  UINT8 IsShell; // 1 when the token is exactly "SHELL"
  UINT8 Reserved[3];
} UnicodeGaugeRecord;
static_assert(sizeof(UnicodeGaugeRecord) == 200);
static_assert(OFFSET_OF(UnicodeGaugeRecord, Token) == 8);
static_assert(OFFSET_OF(UnicodeGaugeRecord, Module) == 72);
static_assert(OFFSET_OF(UnicodeGaugeRecord, StartTimeStamp) == 136);
static_assert(OFFSET_OF(UnicodeGaugeRecord, EndTimeStamp) == 144);
static_assert(OFFSET_OF(UnicodeGaugeRecord, ModuleGuid) == 152);
static_assert(OFFSET_OF(UnicodeGaugeRecord, ModuleName) == 168);
static_assert(OFFSET_OF(UnicodeGaugeRecord, IsShell) == 196);

// ---- The earlier phase's HOBs --------------------------------------------------------

// Data of the PERFORMANCE_PROTOCOL_GUID HOB: this header, then
// NumberOfEntries records. The PERFORMANCE_EX_PROTOCOL_GUID HOB holds one
// UINT32 identifier per record, in the same order.
typedef struct {
  UINT32 NumberOfEntries;
  UINT32 Reserved;
} PEI_PERFORMANCE_LOG_HEADER;
static_assert(sizeof(PEI_PERFORMANCE_LOG_HEADER) == 8);

#define PEI_GAUGE_STRING_SIZE 8

typedef struct {
  UINT64 Handle; // the address of the module's file GUID, or 0
  CHAR8 Token[PEI_GAUGE_STRING_SIZE];
  CHAR8 Module[PEI_GAUGE_STRING_SIZE];
  UINT64 StartTimeStamp;
  UINT64 EndTimeStamp;
} PEI_PERFORMANCE_LOG_ENTRY;
static_assert(sizeof(PEI_PERFORMANCE_LOG_ENTRY) == 40);
static_assert(OFFSET_OF(PEI_PERFORMANCE_LOG_ENTRY, Module) == 16);
static_assert(OFFSET_OF(PEI_PERFORMANCE_LOG_ENTRY, StartTimeStamp) == 24);

// ---- The protocols -------------------------------------------------------------------

// TimeStamp 0 means now. Token and Module may be NULL (empty).
typedef EFI_STATUS(EFIAPI *PERFORMANCE_START_GAUGE)(const VOID *Handle, const CHAR8 *Token,
                                                    const CHAR8 *Module, UINT64 TimeStamp);
typedef EFI_STATUS(EFIAPI *PERFORMANCE_END_GAUGE)(const VOID *Handle, const CHAR8 *Token,
                                                  const CHAR8 *Module, UINT64 TimeStamp);
// EFI_NOT_FOUND when LogEntryKey is the number of records (the end of the
// walk), EFI_INVALID_PARAMETER above it or for a NULL Entry.
typedef EFI_STATUS(EFIAPI *PERFORMANCE_GET_GAUGE)(UINTN LogEntryKey, GaugeRecord **Entry);

typedef struct {
  PERFORMANCE_START_GAUGE StartGauge;
  PERFORMANCE_END_GAUGE EndGauge;
  PERFORMANCE_GET_GAUGE GetGauge;
} PERFORMANCE_PROTOCOL;

typedef EFI_STATUS(EFIAPI *PERFORMANCE_START_GAUGE_EX)(const VOID *Handle, const CHAR8 *Token,
                                                       const CHAR8 *Module, UINT64 TimeStamp,
                                                       UINT32 Identifier);
typedef EFI_STATUS(EFIAPI *PERFORMANCE_END_GAUGE_EX)(const VOID *Handle, const CHAR8 *Token,
                                                     const CHAR8 *Module, UINT64 TimeStamp,
                                                     UINT32 Identifier);

typedef struct {
  PERFORMANCE_START_GAUGE_EX StartGaugeEx;
  PERFORMANCE_END_GAUGE_EX EndGaugeEx;
  PERFORMANCE_GET_GAUGE GetGaugeEx;
} PERFORMANCE_EX_PROTOCOL;

// Token and Module of the UCS-2 members hold at most 15 characters
// (EFI_INVALID_PARAMETER otherwise); each character keeps its low byte.
typedef struct UNICODE_PERFORMANCE_PROTOCOL UNICODE_PERFORMANCE_PROTOCOL;
typedef EFI_STATUS(EFIAPI *UNICODE_PERFORMANCE_START_GAUGE)(UNICODE_PERFORMANCE_PROTOCOL *This,
                                                            const VOID *Handle, const CHAR16 *Token,
                                                            const CHAR16 *Module, UINT64 TimeStamp);
typedef EFI_STATUS(EFIAPI *UNICODE_PERFORMANCE_END_GAUGE)(UNICODE_PERFORMANCE_PROTOCOL *This,
                                                          const VOID *Handle, const CHAR16 *Token,
                                                          const CHAR16 *Module, UINT64 TimeStamp);
// The next record after Previous (NULL: the first) that matches Handle,
// Token and Module (a NULL string matches only an empty one; all three
// NULL match any record), or NULL. Its ModuleName is filled in.
//
//   for (UnicodeGaugeRecord *R = P->GetUnicodeGauge(P, NULL, NULL, NULL, NULL); R != NULL;
//        R = P->GetUnicodeGauge(P, NULL, NULL, NULL, R)) ...
typedef UnicodeGaugeRecord *(EFIAPI *UNICODE_PERFORMANCE_GET_GAUGE)(
    UNICODE_PERFORMANCE_PROTOCOL *This, const VOID *Handle, const CHAR16 *Token,
    const CHAR16 *Module, UnicodeGaugeRecord *Previous);

struct UNICODE_PERFORMANCE_PROTOCOL {
  UNICODE_PERFORMANCE_START_GAUGE StartUnicodeGauge;
  UNICODE_PERFORMANCE_END_GAUGE EndUnicodeGauge;
  UNICODE_PERFORMANCE_GET_GAUGE GetUnicodeGauge;
};
