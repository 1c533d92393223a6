// Exception probes: functions that load a distinct pattern into every
// general register and then raise one vector, built both natively and into
// a PE32+ test image. The image's entry returns the probe table.
#pragma once
#include "uefi/UefiBaseType.h"

#define PROBE_COUNT 6
// Register order of the patterns: RAX RBX RCX RDX RSI RDI RBP (RSP unused)
// R8-R15.
#define PROBE_REGISTERS 16
#define PROBE_UNMAPPED_ADDRESS 0x2000

typedef struct {
  UINT64 Vector;
  UINT64 Raise; // UINT64 (*)(void), saves and restores what it changes
  UINT64 At;    // the raising instruction
  UINT64 After; // the instruction after it
} PROBE;

typedef struct {
  UINT64 Patterns;           // UINT64[PROBE_REGISTERS]
  UINT64 SavedRsp;           // UINT64: RSP at the raising instruction
  UINT64 Print;              // UINTN EFIAPI (*)(const CHAR8 *Format, ...), via DebugServiceCall
  PROBE Probes[PROBE_COUNT]; // vectors 0, 3, 6, 13, 14, 33
} PROBE_TABLE;

extern "C" {
extern const PROBE_TABLE ProbeTable;
UINTN EFIAPI ProbePrint(const CHAR8 *Format, ...);
}
