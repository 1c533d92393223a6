// Inside the exception and debug stub: its static state, the interrupt
// entry and dispatch, the recovery point, and the pieces the debug services,
// the exception report and the breakpoint code share. Not for the rest of
// the core (see Diagnostics.h).
#pragma once
#include "DebugService.h"
#include "DiagRecord.h"
#include "core/diag/Diagnostics.h"
#include "uefi/DebugSupport.h"

#define DEBUG_STUB_VECTOR_COUNT 256
#define DEBUG_STUB_STUB_SIZE 9 // prefix (2), call (5), vector word (2)
#define DEBUG_STUB_CODE_SELECTOR 0x38
#define DEBUG_STUB_GATE_TYPE 0x8E // present, DPL 0, 64-bit interrupt gate
#define DEBUG_STUB_IDT_LIMIT 0xFFF
#define DEBUG_STUB_CONTEXT_X64 1
#define DEBUG_STUB_SOFTWARE_SLOTS 64
#define DEBUG_STUB_FIRST_SOFTWARE_SLOT 4
#define DEBUG_STUB_SLOT_COUNT (DEBUG_STUB_FIRST_SOFTWARE_SLOT + DEBUG_STUB_SOFTWARE_SLOTS)

// Recovery buffer: RBX, RBP, RDI, RSI, R12-R15, the caller's stack pointer
// after the return, the return address.
#define DEBUG_STUB_RECOVERY_WORDS 10

typedef struct {
  UINT32 ContextFlavour; // DEBUG_STUB_CONTEXT_X64
  UINT64 CurrentVector;
  // The saved context being handled; NULL when no exception or service is
  // in progress.
  EFI_SYSTEM_CONTEXT_X64 *CurrentContext;
  DEBUG_REGION_TABLE *RegionTable;
  alignas(16) UINT8 Idt[DEBUG_STUB_VECTOR_COUNT * 16];
  UINT64 RecoveryBuffer[DEBUG_STUB_RECOVERY_WORDS];
  UINT8 SoftwareBreakpointBytes[DEBUG_STUB_SOFTWARE_SLOTS];
  UINT64 SoftwareBreakpointAddresses[DEBUG_STUB_SOFTWARE_SLOTS]; // 0: free
  // The exception whose handler holds a live recovery point (NULL: none),
  // and its vector. Set by ArmRecoveryPoint, cleared when that handler
  // returns, so a fault can never resume at a point whose frames are gone.
  EFI_SYSTEM_CONTEXT_X64 *RecoveryOwner;
  UINT64 RecoveryVector;
  // While any handler runs (an exception or a debug service), the software
  // breakpoints are out of the code, so that the stub never runs into one
  // of its own: the interrupt entry takes them out when it is entered from
  // outside a handler and puts them back when that entry returns.
  // LiftedSlots: bit n for software slot 4 + n, whose breakpoint byte goes
  // in again then (also one armed while the handler runs); LiftDepth: the
  // entries in progress; RecoveryLiftDepth: theirs when the recovery point
  // was armed, since a resume there abandons the entries made since.
  UINT64 LiftedSlots;
  UINT64 LiftDepth;
  UINT64 RecoveryLiftDepth;
} DEBUG_STUB_STATE;

// Zero at load; DiagnosticsStartup clears it again and sets the flavour.
extern DEBUG_STUB_STATE gDebugStubState;

// The PanicRegion: a panic record whose ring holds the boot log once
// start-up has moved it out of the record's early ring.
#pragma pack(push, 1)
typedef struct {
  PANIC_RECORD_HEADER Header;
  UINT8 Ring[PANIC_REGION_RING_SIZE];
  UINT32 WriteIndex;
  UINT32 ReadIndex;
} PANIC_REGION;
#pragma pack(pop)
static_assert(sizeof(PANIC_REGION) == 0x13FF88);
static_assert(OFFSET_OF(PANIC_REGION, Ring) == 0x88);

extern PANIC_REGION gPanicRegion;

extern "C" {
// 256 entry stubs, DEBUG_STUB_STUB_SIZE bytes apart (InterruptEntry.S).
extern const UINT8 InterruptVectorStubs[];
// The end of the interrupt entry's code, which begins with the stubs: the
// code an exception runs before the software breakpoints are out of the
// way, so none may be set in it.
extern const UINT8 InterruptEntryCodeEnd[];
// Reached only through a stub; never called.
void CommonInterruptEntry(void);

// Called by CommonInterruptEntry with the saved context and the vector.
void EFIAPI DispatchException(EFI_SYSTEM_CONTEXT_X64 *Context, UINT64 Vector);

// The privileged part of the entry and exit, through lib/hal: the entry
// reads the control, debug and descriptor-table registers into the record
// and clears DR7 so that nothing fires while the handler runs; the exit
// writes them back from the record, clears DR6 and, last, puts the
// record's IF into the machine's interrupt flag.
void EFIAPI SaveProcessorRegisters(EFI_SYSTEM_CONTEXT_X64 *Context);
void EFIAPI RestoreProcessorRegisters(const EFI_SYSTEM_CONTEXT_X64 *Context);

// Records the callee-saved registers, the stack pointer and the return
// address in Buffer and returns 0; returns again, with a non-zero value,
// when ResumeAtRecoveryPoint is called with the same Buffer.
__attribute__((returns_twice)) UINT64 SetRecoveryPoint(UINT64 *Buffer);
// The register restore of ResumeAtRecoveryPoint (InterruptEntry.S).
[[noreturn]] void RecoveryPointJump(UINT64 *Buffer, UINT64 Value);

// The exception handler (ExceptionReport.cpp): every vector but 33.
void HandleException(DIAG_RECORD *Record, UINT64 Vector);
// The debug service selected by Code (bits 0-15 used), run for vector 33
// with the saved context current; the result goes into the saved RAX.
UINT64 DebugService(UINT64 Code, UINT64 Argument1, UINT64 Argument2, UINT64 Argument3);
}

// Resumes at the recorded point, where SetRecoveryPoint returns Value (1
// when Value is 0), abandoning every frame built since.
[[noreturn]] void ResumeAtRecoveryPoint(UINT64 *Buffer, UINT64 Value);

// Called by the exception handler right after SetRecoveryPoint on
// gDebugStubState.RecoveryBuffer returned 0: from then until the handler
// returns, a fault (not a debug service) resumes there with 1 instead of
// nesting.
void ArmRecoveryPoint(void);

// A byte at any address a host debugger names for a software breakpoint:
// read or written by one instruction, out of the sanitizers' sight, since
// the address belongs to anyone. An unmapped address faults as on the
// processor. (Its memory requests go through lib/hal's MemoryRead8 and
// MemoryWrite8.)
UINT8 ReadAnyByte(UINT64 Address);
void WriteAnyByte(UINT64 Address, UINT8 Value);
// Reads the byte at Address into *Byte and writes it back unchanged:
// FALSE, with nothing recorded, when either access faults (inside a
// handler, the fault comes back here instead of going to the handler's
// recovery point). Outside a handler it cannot catch a fault.
BOOLEAN ProbeAnyByte(UINT64 Address, UINT8 *Byte);

// Fills the 256 gates of Idt with the addresses of the vector stubs.
void BuildInterruptDescriptorTable(UINT8 *Idt);

// A rule of the reports: 70 "=" and a line feed.
void DiagPrintRule(void);

// The register report of an exception: the lines of the crash report for
// the code position, flags, general, debug, control and descriptor-table
// registers of Context (ExceptionReport.cpp).
void PrintSavedContext(const EFI_SYSTEM_CONTEXT_X64 *Context);

// The frame-pointer backtrace of the current saved context: a line per
// frame, its address and the module it lies in; at most 40 lines.
void PrintBacktrace(DEBUG_STUB_STATE *State);
// The module part of a backtrace line: the CodeView record's name (and a
// "KVXB" record's image UUID), or "Unknown", then the image base and the
// address's offset from it. DebugRecord may be NULL.
void DescribeAddress(const UINT8 *DebugRecord, UINT64 ImageBase, UINT64 Address);

// Finishes the panic record whose header is Header and whose ring (Size
// bytes) is the live boot log: a wrapped ring is rotated in place so that
// its oldest byte comes first (and the indices, here and the diagnostics
// record's live ones, follow it), the headline is written unless the record
// already has one, then the header and the CRC-32.
void BuildPanicRecord(DIAG_RECORD *Record, UINT8 *Ring, UINT32 Size, PANIC_RECORD_HEADER *Header,
                      UINT32 *WriteIndex, UINT32 *ReadIndex);
// Hands the panic record to the security coprocessor through the SMC
// (LGPB, the LGPD stream, LGPE), when its keys exist and the record's
// hand-over flags and panic kind allow it.
void HandOverPanicRecord(DIAG_RECORD *Record);

// The remote debugger's attach: 1 when a debugger is attached, else 0.
// Result (optional) receives the attach result bits.
UINT64 AttachDebugger(UINT8 *Result, UINT32 Flags);
