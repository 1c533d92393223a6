// The platform driver's SMBIOS records: the complete records the earlier
// phase packed into SmbiosRecordsHob HOBs, one cache record (type 7) per
// CacheInfoHob and one processor record (type 4) per ProcessorInfoHob, the
// processor records naming the cache records of their socket. Every record
// goes to EFI_SMBIOS_PROTOCOL.Add with handle 0xFFFE, so that the producer
// assigns the handle.
//
//   PublishHobSmbiosRecords();   // first, in the entry
//   ...
//   AddCacheInfoRecords();       // fills CacheHandleTable
//   AddProcessorInfoRecords();   // reads it
//
// The HOBs are outside input. Each HOB's data is parsed as (Data, Size) by
// the *FromHob functions, which never read outside it; a HOB that does not
// hold what its kind needs is passed over.
#pragma once
#include "PlatformHobs.h"
#include "uefi/Protocol/Smbios.h"

// The handles of the cache records by socket and level (0 = L1, 1 = L2,
// 2 = L3); SMBIOS_HANDLE_NONE where no record was added.
extern UINT16 CacheHandleTable[PLATFORM_MAX_SOCKETS][PLATFORM_CACHE_LEVELS];

// The longest string a table of the protocol's version takes, plus one:
// 64 below 2.7, 0xFFFF below 3.0, no limit (0xFFFFFFFF) from 3.0 on.
UINTN SmbiosStringLimit(const EFI_SMBIOS_PROTOCOL *Smbios);

// The size of Record (formatted area and string set, both NULs of the end
// included) in *Size, and its number of strings in *StringCount.
// EFI_INVALID_PARAMETER for NULL arguments, a formatted area shorter than
// its header, and a string of SmbiosStringLimit characters or more. The
// scan trusts the record to end; records from outside are measured with
// MeasureSmbiosRecord.
EFI_STATUS GetSmbiosRecordSize(EFI_SMBIOS_PROTOCOL *Smbios, VOID *Record, UINTN *Size,
                               UINTN *StringCount);

// The same measure of a record that must lie in Available bytes:
// EFI_INVALID_PARAMETER as well when its formatted area or any byte of its
// string set up to the closing NUL lies beyond them.
EFI_STATUS MeasureSmbiosRecord(const UINT8 *Record, UINTN Available, UINTN StringLimit, UINTN *Size,
                               UINTN *StringCount);

// Steps of the entry. Each locates EFI_SMBIOS_PROTOCOL and does nothing
// without it; AddCacheInfoRecords sets every CacheHandleTable slot to
// SMBIOS_HANDLE_NONE first, protocol or not.
void PublishHobSmbiosRecords(void);
void AddCacheInfoRecords(void);
void AddProcessorInfoRecords(void);

// One HOB's data each.
// Adds its records in order; a record refused by Add is left out, one that
// cannot be measured within the data ends the HOB.
void AddSmbiosRecordsFromHob(EFI_SMBIOS_PROTOCOL *Smbios, const UINT8 *Data, UINTN Size);
// FALSE when the cache records must end here (Add refused the record, or
// no pool for it); a HOB passed over (short, bad string set, socket above
// 7) returns TRUE.
BOOLEAN AddCacheInfoRecordFromHob(EFI_SMBIOS_PROTOCOL *Smbios, const UINT8 *Data, UINTN Size);
// MaxSpeedMhz: the maximum non-turbo ratio times 100.
void AddProcessorInfoRecordFromHob(EFI_SMBIOS_PROTOCOL *Smbios, const UINT8 *Data, UINTN Size,
                                   UINT16 MaxSpeedMhz);
