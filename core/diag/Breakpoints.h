// Breakpoint slots of the debug stub: four hardware slots (DR0-DR3, kept
// in the diagnostics record) and 64 software slots (a 0xCC byte over the
// code, kept in DebugStubState), numbered 0-67.
//
// Every debug-register change is made in the saved context of the
// exception or debug service being handled (State->CurrentContext), so it
// takes effect when that handler returns; with no context current, a
// hardware slot cannot be programmed or armed.
//
// Setting a breakpoint, as the debugger requests do it:
//   UINT32 Slot = ...;   // a free slot
//   if (SetBreakpointSlot(Slots, Slot, Address, Type, LengthCode)) {
//     if (Slot < DEBUG_STUB_FIRST_SOFTWARE_SLOT)
//       Slots[Slot].Slot.Armed = 1;
//     ArmBreakpoint(&gDebugStubState, Slot);
//   }
#pragma once
#include "core/diag/DebugStub.h"

// Breakpoints and watchpoints keep 32-bit addresses in their slots (the
// debug registers are programmed with them): one above this is refused,
// never cut.
#define DEBUG_BREAKPOINT_ADDRESS_MAX 0xFFFFFFFFULL

// The port-0x80 watch lives in hardware slot 3.
#define DEBUG_STUB_POST_CODE_SLOT 3
#define DEBUG_STUB_POST_CODE_PORT 0x80

// A hardware slot used and armed with the same type, length code and
// address; otherwise, for an execution breakpoint (type 0), the first
// software slot holding the address. Software slots hold only execution
// breakpoints, so a data or I/O lookup never finds one.
BOOLEAN FindBreakpointSlot(DIAG_BREAKPOINT_SLOT *Slots, UINT64 Address, UINT32 Type,
                           UINT32 LengthCode, UINT32 *Slot);

// Records and programs a slot (not armed). FALSE when the slot, its type or
// its length code is refused; a refused slot is left as it was.
BOOLEAN SetBreakpointSlot(DIAG_BREAKPOINT_SLOT *Slots, UINT32 Slot, UINT64 Address, UINT32 Type,
                          UINT32 LengthCode);

// Frees a slot, disarming it first.
void ClearBreakpointSlot(DIAG_BREAKPOINT_SLOT *Slots, UINT32 Slot);

// Hardware slot n: DRn := Address and DR7's type and length field of slot n
// := LengthCode x 4 + Type (enable bits untouched); type and length code
// must be 0-3. Software slot: records Address and the byte found there
// (not replaced yet); refused for address 0, for any type but execution,
// inside the interrupt entry, and for a byte that cannot be read and
// written.
BOOLEAN ProgramBreakpoint(DEBUG_STUB_STATE *State, UINT32 Slot, UINT32 Address, UINT32 Type,
                          UINT32 LengthCode);

// Hardware: sets or clears the slot's two DR7 enable bits. Software: writes
// 0xCC at the address; disarming puts the replaced byte back and frees the
// slot, but only where the 0xCC still stands (other code may have written
// there since). While a handler runs the software breakpoints are out of
// the code (see DEBUG_STUB_STATE): arming then leaves the 0xCC to the
// handler's return, and disarming one taken out only frees its slot.
void ArmBreakpoint(DEBUG_STUB_STATE *State, UINT32 Slot);
void DisarmBreakpoint(DEBUG_STUB_STATE *State, UINT32 Slot);
