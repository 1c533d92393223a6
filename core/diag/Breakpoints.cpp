// Breakpoint slots: hardware slots in DR0-DR3 of the saved context, software
// slots as a breakpoint byte over code.
#include "core/diag/Breakpoints.h"

namespace {

constexpr UINT8 kBreakpointOpcode = 0xCC;

BOOLEAN IsHardware(UINT32 Slot) {
  return Slot < DEBUG_STUB_FIRST_SOFTWARE_SLOT;
}
BOOLEAN IsSoftware(UINT32 Slot) {
  return Slot >= DEBUG_STUB_FIRST_SOFTWARE_SLOT && Slot < DEBUG_STUB_SLOT_COUNT;
}

} // namespace

BOOLEAN FindBreakpointSlot(DIAG_BREAKPOINT_SLOT *Slots, UINT64 Address, UINT32 Type,
                           UINT32 LengthCode, UINT32 *Slot) {
  for (UINT32 N = 0; N < DEBUG_STUB_FIRST_SOFTWARE_SLOT; ++N) {
    const HARDWARE_BREAKPOINT_SLOT &S = Slots[N].Slot;
    if (S.Used && S.Armed && S.Type == Type && S.LengthCode == LengthCode && S.Address == Address) {
      *Slot = N;
      return TRUE;
    }
  }
  // Software slots take execution breakpoints only: a watch of the same
  // address must not find (and then remove) one.
  if (Type == DIAG_BREAKPOINT_TYPE_EXECUTE) {
    for (UINT32 I = 0; I < DEBUG_STUB_SOFTWARE_SLOTS; ++I) {
      if (Address != 0 && gDebugStubState.SoftwareBreakpointAddresses[I] == Address) {
        *Slot = DEBUG_STUB_FIRST_SOFTWARE_SLOT + I;
        return TRUE;
      }
    }
  }
  return FALSE;
}

BOOLEAN SetBreakpointSlot(DIAG_BREAKPOINT_SLOT *Slots, UINT32 Slot, UINT64 Address, UINT32 Type,
                          UINT32 LengthCode) {
  if (IsHardware(Slot)) {
    // Programmed first: a refused type or length leaves the slot as it was.
    if (!ProgramBreakpoint(&gDebugStubState, Slot, (UINT32)Address, Type, LengthCode))
      return FALSE;
    HARDWARE_BREAKPOINT_SLOT &S = Slots[Slot].Slot;
    S.Address = Address;
    S.Armed = 0;
    S.Used = 1;
    S.Type = Type;
    S.LengthCode = LengthCode;
    return TRUE;
  }
  if (IsSoftware(Slot))
    return ProgramBreakpoint(&gDebugStubState, Slot, (UINT32)Address, Type, LengthCode);
  return FALSE;
}

void ClearBreakpointSlot(DIAG_BREAKPOINT_SLOT *Slots, UINT32 Slot) {
  if (IsHardware(Slot)) {
    HARDWARE_BREAKPOINT_SLOT &S = Slots[Slot].Slot;
    if (S.Armed)
      DisarmBreakpoint(&gDebugStubState, Slot);
    S.Address = 0;
    S.Armed = 0;
    S.Used = 0;
    S.Type = DIAG_BREAKPOINT_TYPE_FREE; // the length code keeps its value
  } else if (IsSoftware(Slot)) {
    DisarmBreakpoint(&gDebugStubState, Slot);
  }
}

BOOLEAN ProgramBreakpoint(DEBUG_STUB_STATE *State, UINT32 Slot, UINT32 Address, UINT32 Type,
                          UINT32 LengthCode) {
  if (IsHardware(Slot)) {
    // Each code has two bits in DR7: a larger value would spill into the
    // neighbouring slot's field (or, for slot 3, into reserved bits).
    if (Type > 3 || LengthCode > 3 || State->CurrentContext == nullptr)
      return FALSE;
    EFI_SYSTEM_CONTEXT_X64 *Context = State->CurrentContext;
    UINT64 *Dr[4] = {&Context->Dr0, &Context->Dr1, &Context->Dr2, &Context->Dr3};
    *Dr[Slot] = Address;
    Context->Dr7 = Dr7WithSlotField(Context->Dr7, Slot, Type, LengthCode);
    return TRUE;
  }
  if (!IsSoftware(Slot))
    return FALSE;
  // A software breakpoint replaces a byte of code with 0xCC: it can only
  // stop execution. As a data or I/O watch it would corrupt the watched
  // byte when armed.
  if (Address == 0 || Type != DIAG_BREAKPOINT_TYPE_EXECUTE)
    return FALSE;
  // The interrupt entry runs before the breakpoints are taken out of the
  // code: one there would break into itself without end.
  if (Address >= (UINTN)InterruptVectorStubs && Address < (UINTN)InterruptEntryCodeEnd)
    return FALSE;
  // The byte must be readable and writable before the slot holds it: a
  // fault here is a refusal, not a slot whose byte was never read.
  UINT8 Replaced;
  if (!ProbeAnyByte(Address, &Replaced))
    return FALSE;
  UINT32 Index = Slot - DEBUG_STUB_FIRST_SOFTWARE_SLOT;
  State->SoftwareBreakpointAddresses[Index] = Address;
  State->SoftwareBreakpointBytes[Index] = Replaced;
  return TRUE;
}

void ArmBreakpoint(DEBUG_STUB_STATE *State, UINT32 Slot) {
  if (IsHardware(Slot)) {
    if (State->CurrentContext != nullptr)
      State->CurrentContext->Dr7 |= Dr7EnableBits(Slot);
  } else if (IsSoftware(Slot)) {
    UINT32 Index = Slot - DEBUG_STUB_FIRST_SOFTWARE_SLOT;
    UINT64 Address = State->SoftwareBreakpointAddresses[Index];
    if (Address == 0)
      return;
    // Inside a handler the breakpoints are out of the code: this one goes
    // in with them when the handler returns.
    if (State->LiftDepth != 0)
      State->LiftedSlots |= 1ULL << Index;
    else
      WriteAnyByte(Address, kBreakpointOpcode);
  }
}

void DisarmBreakpoint(DEBUG_STUB_STATE *State, UINT32 Slot) {
  if (IsHardware(Slot)) {
    if (State->CurrentContext != nullptr)
      State->CurrentContext->Dr7 &= ~Dr7EnableBits(Slot);
  } else if (IsSoftware(Slot)) {
    UINT32 Index = Slot - DEBUG_STUB_FIRST_SOFTWARE_SLOT;
    UINT64 Address = State->SoftwareBreakpointAddresses[Index];
    if (Address == 0)
      return;
    // Taken out while the handler runs: the replaced byte stands there
    // already, and the breakpoint must not go back in.
    UINT64 Lifted = 1ULL << Index;
    if ((State->LiftedSlots & Lifted) != 0) {
      State->LiftedSlots &= ~Lifted;
      State->SoftwareBreakpointAddresses[Index] = 0;
      return;
    }
    // Someone else wrote here since: their byte stays, and so does the slot.
    if (ReadAnyByte(Address) != kBreakpointOpcode)
      return;
    WriteAnyByte(Address, State->SoftwareBreakpointBytes[Index]);
    State->SoftwareBreakpointAddresses[Index] = 0;
  }
}
