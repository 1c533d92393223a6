// The S3 boot script: register writes recorded during the boot for the
// resume path to replay, so that a chipset locked at boot is locked again
// after a sleep. Modules append records through lib/support's
// S3BootScript.h; the table lives below 4 GiB in ACPI NVS memory, where
// the resume path finds it through the configuration table named here.
//
// The layout is the interface between the modules that record and the
// code that replays (on this board, the host's replayer of the resume):
//
//   const S3_BOOT_SCRIPT_TABLE *Table = ...;       // the configuration table
//   const UINT8 *Next = (const UINT8 *)Table + Table->HeaderLength;
//   const UINT8 *End = (const UINT8 *)Table + Table->UsedLength;
//   while (Next < End) { const S3_BOOT_SCRIPT_RECORD *R = ...; Next += R->Length; }
//
// The opcodes and widths carry the values of the platform initialisation
// standard's boot script, so a record reads the same to anyone who knows
// those; the record layout is this firmware's own.
#pragma once
#include "uefi/UefiBaseType.h"

#define S3_BOOT_SCRIPT_TABLE_GUID                                                                  \
  {                                                                                                \
    0x5D4B06C5, 0x1BCC, 0x4D19, {                                                                  \
      0xBC, 0xF2, 0xFB, 0xEA, 0x2F, 0xDD, 0x8A, 0x5B                                               \
    }                                                                                              \
  }
inline constexpr EFI_GUID gS3BootScriptTableGuid = S3_BOOT_SCRIPT_TABLE_GUID;

#define S3_BOOT_SCRIPT_TABLE_SIGNATURE SIGNATURE_32('S', '3', 'B', 'S')
#define S3_BOOT_SCRIPT_TABLE_VERSION 1

// Record kinds.
#define S3_BOOT_SCRIPT_IO_WRITE_OPCODE 0x00       // write Data to the port
#define S3_BOOT_SCRIPT_IO_READ_WRITE_OPCODE 0x01  // port = (port AND Mask) OR Data
#define S3_BOOT_SCRIPT_MEM_WRITE_OPCODE 0x02      // write Data to the address
#define S3_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE 0x03 // address = (address AND Mask) OR Data
// Reads the address until (value AND Mask) equals Data: LoopTimes reads at
// most, Delay microseconds after each read that does not match.
#define S3_BOOT_SCRIPT_MEM_POLL_OPCODE 0x0E

// Access widths.
#define S3_BOOT_SCRIPT_WIDTH_UINT8 0
#define S3_BOOT_SCRIPT_WIDTH_UINT16 1
#define S3_BOOT_SCRIPT_WIDTH_UINT32 2

// The table: this header, then the records one after the other.
struct S3_BOOT_SCRIPT_TABLE {
  UINT32 Signature;    // S3_BOOT_SCRIPT_TABLE_SIGNATURE
  UINT16 Version;      // S3_BOOT_SCRIPT_TABLE_VERSION
  UINT16 HeaderLength; // sizeof(S3_BOOT_SCRIPT_TABLE): the first record's offset
  UINT32 UsedLength;   // header and records so far
  UINT32 Capacity;     // bytes reserved for the table, header included
  UINT32 RecordCount;
  UINT32 Reserved;
};
static_assert(sizeof(S3_BOOT_SCRIPT_TABLE) == 24);
static_assert(OFFSET_OF(S3_BOOT_SCRIPT_TABLE, UsedLength) == 8);
static_assert(OFFSET_OF(S3_BOOT_SCRIPT_TABLE, RecordCount) == 16);

struct S3_BOOT_SCRIPT_RECORD {
  UINT8 OpCode;
  UINT8 Width;   // S3_BOOT_SCRIPT_WIDTH_*
  UINT16 Length; // sizeof(S3_BOOT_SCRIPT_RECORD)
  UINT32 Reserved;
  UINT64 Address; // I/O port or memory address
  UINT64 Data;    // the value written, the OR data or the value polled for
  UINT64 Mask;    // the AND mask of a read-write, the mask of a poll
  UINT64 Delay;   // poll: microseconds between reads
  UINT64 LoopTimes;
};
static_assert(sizeof(S3_BOOT_SCRIPT_RECORD) == 48);
static_assert(OFFSET_OF(S3_BOOT_SCRIPT_RECORD, Address) == 8);
static_assert(OFFSET_OF(S3_BOOT_SCRIPT_RECORD, Data) == 16);
static_assert(OFFSET_OF(S3_BOOT_SCRIPT_RECORD, Mask) == 24);
static_assert(OFFSET_OF(S3_BOOT_SCRIPT_RECORD, Delay) == 32);
static_assert(OFFSET_OF(S3_BOOT_SCRIPT_RECORD, LoopTimes) == 40);
