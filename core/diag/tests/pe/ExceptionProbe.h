// Exception probes: functions that load a distinct pattern into every
// general register and then raise one vector, built both natively and into
// a PE32+ test image. The image's module entry hands the probe table to the
// test through PROBE_REPORT_PROTOCOL.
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
  UINT64 Print;              // DebugPrint of the module (lib/debugsvc)
  PROBE Probes[PROBE_COUNT]; // vectors 0, 3, 6, 13, 14, 33
} PROBE_TABLE;

// {3C5E7A91-2B4D-4F60-8A1C-9E0D2F3B4C5D}: located by the image's entry.
#define PROBE_REPORT_PROTOCOL_GUID                                                                 \
  {                                                                                                \
    0x3c5e7a91, 0x2b4d, 0x4f60, {                                                                  \
      0x8a, 0x1c, 0x9e, 0x0d, 0x2f, 0x3b, 0x4c, 0x5d                                               \
    }                                                                                              \
  }

typedef struct {
  void(EFIAPI *Probes)(const PROBE_TABLE *Table);
} PROBE_REPORT_PROTOCOL;

extern "C" {
extern const PROBE_TABLE ProbeTable;
}
