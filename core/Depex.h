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
// Whether an expression is well-formed is one rule, WalkDepex: it reads
// the opcodes and counts the values on the stack without asking after any
// protocol, so its verdict is the same whatever is installed. The
// evaluator follows it (a malformed expression evaluates to FALSE), the
// dispatcher reads a file's expression by it, and the host's dispatch
// report judges files by it:
//
//   DEPEX_WALK Walk;
//   WalkDepex(Bytes, Size, &Walk);
//   if (DepexNeverHolds(&Walk)) ... Walk.Shape says why, Walk.Stop where
//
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

// Evaluates the dispatcher's copy of an expression, Size bytes at Depex,
// which may be rewritten (see above): a DEPEX_SATISFIED_PUSH in it stands
// for the PUSH it replaced. FALSE unless the walk finds it well-formed. A
// NULL Depex stands for a driver without an expression: TRUE exactly when
// every required architectural protocol is installed.
BOOLEAN EvaluateDepex(UINT8 *Depex, UINTN Size, DepexProtocolLookup Lookup, VOID *Context,
                      DepexStack *Stack);

// How the walk of an expression ended.
typedef enum {
  DepexWellFormed,         // at an END, with a value to pop
  DepexScheduledAround,    // BEFORE or AFTER first, with its whole file name: the
                           // dispatcher runs the file around that one and never
                           // evaluates the expression, whatever follows the name
  DepexNotAnOpcode,        // a byte that is no opcode (DEPEX_SATISFIED_PUSH included:
                           // it is the dispatcher's own mark, no file's)
  DepexSchedulingNotFirst, // BEFORE, AFTER or SOR past the first byte
  DepexUnderflow,          // a pop from an empty stack
  DepexGuidCutOff,         // a GUID operand cut off by the expression's end
  DepexNoEnd,              // the expression ended before an END
} DEPEX_SHAPE;

typedef struct {
  DEPEX_SHAPE Shape;
  UINTN Stop; // the byte the walk ended at: the END, or the fault; the
              // expression's size when it ran out (DepexNoEnd)
  UINT8 Byte; // the byte at Stop; 0 when the walk ran out
} DEPEX_WALK;

// Walks the expression of Size bytes at Depex as a file holds it, from its
// first byte to its END or to the first fault.
void WalkDepex(const UINT8 *Depex, UINTN Size, DEPEX_WALK *Walk);

// TRUE when the walk found the expression malformed: it never holds,
// whatever is installed.
BOOLEAN DepexNeverHolds(const DEPEX_WALK *Walk);

// Grows the stack by DEPEX_STACK_GROWTH entries, keeping what it holds.
// EFI_OUT_OF_RESOURCES leaves it as it was.
EFI_STATUS ExtendDepexStack(DepexStack *Stack);

// Frees the stack's storage (tests and fuzzing; the dispatcher keeps its own).
void FreeDepexStack(DepexStack *Stack);
