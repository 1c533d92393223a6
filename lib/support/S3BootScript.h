// The S3 boot-script library: appends register writes to the boot script
// that the resume path replays (layout in include/S3BootScriptTable.h).
//
// A module runs the constructor once at entry; it reserves the table below
// 4 GiB in ACPI NVS memory (which the operating system keeps across a
// sleep) and publishes it as a configuration table, or, when an earlier
// module published one, appends to that one.
//
//   S3BootScriptLibConstructor();
//   MmioOr32(Address, Bit);
//   UINT32 Now = MmioRead32(Address);
//   S3BootScriptSaveMemWrite(S3_BOOT_SCRIPT_WIDTH_UINT32, Address, Now);
//
// A record the table has no room for is refused (EFI_OUT_OF_RESOURCES) and
// nothing is appended; callers that can do nothing about it go on.
#pragma once
#include "S3BootScriptTable.h"
#include "uefi/UefiServices.h"

// Pages reserved for a new table: room for 340 records.
#define S3_BOOT_SCRIPT_TABLE_PAGES 4

// Finds the published table or reserves and publishes a new one, through
// gBS. EFI_SUCCESS when the module can append; otherwise the error of the
// allocation or of the publication (nothing is kept then).
EFI_STATUS S3BootScriptLibConstructor(void);
// Undoes the constructor: a table this module created is unpublished and
// freed; one it found is left to its owner. Appends then fail again.
void S3BootScriptLibDestructor(void);

// Each appends one record. Values are cut to the width. EFI_SUCCESS;
// EFI_INVALID_PARAMETER for a width other than 8, 16 or 32 bits;
// EFI_NOT_STARTED before the constructor; EFI_OUT_OF_RESOURCES when the
// table is full.
EFI_STATUS S3BootScriptSaveIoWrite(UINT8 Width, UINT16 Port, UINT32 Value);
EFI_STATUS S3BootScriptSaveIoReadWrite(UINT8 Width, UINT16 Port, UINT32 Data, UINT32 DataMask);
EFI_STATUS S3BootScriptSaveMemWrite(UINT8 Width, UINT64 Address, UINT32 Value);
EFI_STATUS S3BootScriptSaveMemReadWrite(UINT8 Width, UINT64 Address, UINT32 Data, UINT32 DataMask);
// Replay reads Address until (value AND BitMask) equals BitValue, at most
// LoopTimes reads, waiting Delay microseconds after each that does not.
EFI_STATUS S3BootScriptSaveMemPoll(UINT8 Width, UINT64 Address, UINT32 BitMask, UINT32 BitValue,
                                   UINT64 Delay, UINT64 LoopTimes);

// The table this module appends to, or NULL before the constructor.
S3_BOOT_SCRIPT_TABLE *S3BootScriptTable(void);
