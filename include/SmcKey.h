// SMC keys: the system management controller's settings and mailboxes are
// named by four ASCII characters, kept in one 32-bit value with the first
// character in the most significant byte ("LDKN" is 0x4C444B4E). A key's
// value is a byte string of 1 to 120 bytes with a four-character type
// (also first character first) and an attribute byte.
//
//   UINT8 Console[2];
//   if (SmcReadKey(SMC_KEY_STDK, sizeof Console, Console) && Console[0] != 0) ...
#pragma once
#include "uefi/UefiBaseType.h"

typedef UINT32 SmcKey;

#define SMC_KEY(A, B, C, D)                                                                        \
  ((SmcKey)(((UINT32)(UINT8)(A) << 24) | ((UINT32)(UINT8)(B) << 16) | ((UINT32)(UINT8)(C) << 8) |  \
            (UINT32)(UINT8)(D)))

// The longest value a key holds.
#define SMC_KEY_VALUE_MAX 120

// Keys the core's diagnostics use.
#define SMC_KEY_LDKN SMC_KEY('L', 'D', 'K', 'N') // mailbox generation; above 1: the mailbox works
#define SMC_KEY_STDK                                                                               \
  SMC_KEY('S', 'T', 'D', 'K') // 2 bytes: non-zero, the serial debug console is on
#define SMC_KEY_MOJO SMC_KEY('M', 'O', 'J', 'O') // 1 byte: written 1 and read back by the attach
#define SMC_KEY_ZDBG SMC_KEY('z', 'D', 'B', 'G') // 1 byte: 2 while the debug stub holds COM1
#define SMC_KEY_SCIL SMC_KEY('S', 'C', 'I', 'L') // 1 byte: written with zDBG
#define SMC_KEY_LGPB SMC_KEY('L', 'G', 'P', 'B') // 1 byte: 1 begins a panic-log stream
#define SMC_KEY_LGPD SMC_KEY('L', 'G', 'P', 'D') // 113 bytes: one chunk of the stream
#define SMC_KEY_LGPE SMC_KEY('L', 'G', 'P', 'E') // 1 byte: 1 ends the stream

// Keys the drivers use.
#define SMC_KEY_RMAC SMC_KEY('R', 'M', 'A', 'C') // 6 bytes: the network controller's MAC address
#define SMC_KEY_LDWA SMC_KEY('L', 'D', 'W', 'A') // 8 bytes: written back when a reset is pending
#define SMC_KEY_MSSN SMC_KEY('M', 'S', 'S', 'N') // 1 byte: 8 before a platform-specific reset
#define SMC_KEY_FAC0 SMC_KEY('F', 'A', 'C', '0') // bit 0 of the first byte: a target-mode request
#define SMC_KEY_OSSS SMC_KEY('O', 'S', 'S', 'S') // 32 bytes: the OS's sleep state ("S4:ResumeEnd")
#define SMC_KEY_MSTS SMC_KEY('M', 'S', 'T', 'S') // 1 byte: 1 once the P-state count is reported
#define SMC_KEY_MSPC SMC_KEY('M', 'S', 'P', 'C') // 1 byte: the processor's P-states
#define SMC_KEY_HE0N SMC_KEY('H', 'E', '0', 'N') // 1 byte: 8 with a discrete display present
// The boot-volume policy questions to the security coprocessor: the volume's
// UUID (big-endian) and its coprocessor-OS version go first, EFMS is
// cleared, and the request in EFBS asks; EFMS then reads the answer.
#define SMC_KEY_EFMU SMC_KEY('E', 'F', 'M', 'U') // 16 bytes: the volume UUID
#define SMC_KEY_EFMV SMC_KEY('E', 'F', 'M', 'V') // 32 bytes: the version value
#define SMC_KEY_EFMS SMC_KEY('E', 'F', 'M', 'S') // 1 byte: 0 until the answer
#define SMC_KEY_EFBS SMC_KEY('E', 'F', 'B', 'S') // 1 byte: the request
#define SMC_POLICY_REQUEST_QUERY 0x10
#define SMC_POLICY_REQUEST_BOOT_CHECK 0x11
#define SMC_POLICY_RECOVERY_NOTICE 0x15 // recovery is being entered

// A panic-log chunk: 112 data bytes and a trailing byte that says how many
// of them count: SMC_PANIC_CHUNK_FULL for all 112, else (16 - n) mod 256
// for the n < 112 bytes of a stream's last chunk.
#define SMC_PANIC_CHUNK_DATA 112
#define SMC_PANIC_CHUNK_SIZE (SMC_PANIC_CHUNK_DATA + 1)
#define SMC_PANIC_CHUNK_FULL 0x70
#define SMC_PANIC_CHUNK_BIAS 16
