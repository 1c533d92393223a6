// Dependency expressions: the stack programs in a driver file's DXE_DEPEX
// section that say when the dispatcher may start the driver.
//
// The evaluator reads one driver's own copy of its expression and asks a
// look-up callback whether a protocol is installed; it touches nothing
// else but the stack it is given. A PUSH whose protocol was found is
// rewritten in the copy to DEPEX_SATISFIED_PUSH, so each GUID is looked up
// only until it is first found:
//
//   BOOLEAN Installed(const EFI_GUID *Protocol, VOID *) {
//     VOID *Interface;
//     return LocateProtocol(Protocol, NULL, &Interface) == EFI_SUCCESS;
//   }
//   DepexStack Stack = {};
//   if (EvaluateDepex(Entry->Depex, Entry->DepexSize, Installed, NULL, &Stack)) ...
//
// A malformed expression (an unknown opcode, a stack underflow, BEFORE,
// AFTER or SOR after the first byte, a GUID operand cut short, no END
// before the last byte) evaluates to FALSE. DEPEX_SATISFIED_PUSH is no
// opcode a file may carry: the dispatcher refuses a file's expression that
// holds it (DepexCarriesSatisfiedPush) before evaluating its copy.
#pragma once
#include "uefi/PiFirmwareFile.h"
#include "uefi/UefiBaseType.h"

// A PUSH whose protocol has been found once: pushes TRUE without a look-up.
#define DEPEX_SATISFIED_PUSH 0xFF
// An opcode byte followed by its 16-byte GUID operand.
#define DEPEX_GUID_OPCODE_SIZE (1 + sizeof(EFI_GUID))
// How much the evaluation stack grows at a time (entries).
#define DEPEX_STACK_GROWTH 4096U

// TRUE when a protocol of that GUID is installed.
typedef BOOLEAN (*DepexProtocolLookup)(const EFI_GUID *Protocol, VOID *Context);

// The evaluation stack: boot-services pool, grown as pushes need it and
// kept for the next evaluation. Zero-initialised: empty, no storage.
typedef struct {
  BOOLEAN *Base;
  UINTN Capacity; // entries
  UINTN Top;      // entries in use
} DepexStack;

// Evaluates the expression of Size bytes at Depex (which may be rewritten,
// see above). A NULL Depex stands for a driver without an expression: TRUE
// exactly when every required architectural protocol is installed.
BOOLEAN EvaluateDepex(UINT8 *Depex, UINTN Size, DepexProtocolLookup Lookup, VOID *Context,
                      DepexStack *Stack);

// TRUE when one of the opcodes of the expression as the file holds it, up
// to its END or its first unknown byte, is DEPEX_SATISFIED_PUSH: the mark
// would let the file pass for one whose protocol was found.
BOOLEAN DepexCarriesSatisfiedPush(const UINT8 *Depex, UINTN Size);

// Grows the stack by DEPEX_STACK_GROWTH entries, keeping what it holds.
// EFI_OUT_OF_RESOURCES leaves it as it was.
EFI_STATUS ExtendDepexStack(DepexStack *Stack);

// Frees the stack's storage (tests and fuzzing; the dispatcher keeps its own).
void FreeDepexStack(DepexStack *Stack);
