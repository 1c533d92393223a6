// Exception dispatch: every vector enters here from CommonInterruptEntry
// with the saved context. Vector 33 is the debug-service gate; every other
// vector goes to the exception handler. A fault inside a handler that holds
// a live recovery point goes back to that point instead of nesting.
#include "core/diag/ContextOffsets.h"
#include "core/diag/DebugStub.h"
#include "core/diag/StubStateOffsets.h"
#include "lib/support/Memory.h"

// The assembly addresses the record by these offsets.
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, ExceptionData) == CTX_EXCEPTION_DATA);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, FxSaveState) == CTX_FX_SAVE_STATE);
static_assert(sizeof(EFI_FX_SAVE_STATE_X64) == CTX_FX_SAVE_QWORDS * 8);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Dr0) == CTX_DR0);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Cr1) == CTX_CR1);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Rflags) == CTX_RFLAGS);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Rip) == CTX_RIP);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Gs) == CTX_GS);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Fs) == CTX_FS);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Es) == CTX_ES);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Ds) == CTX_DS);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Cs) == CTX_CS);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Ss) == CTX_SS);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Rdi) == CTX_RDI);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Rsi) == CTX_RSI);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Rbp) == CTX_RBP);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Rsp) == CTX_RSP);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Rbx) == CTX_RBX);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Rdx) == CTX_RDX);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Rcx) == CTX_RCX);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Rax) == CTX_RAX);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, R8) == CTX_R8);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, R9) == CTX_R9);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, R10) == CTX_R10);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, R11) == CTX_R11);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, R12) == CTX_R12);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, R13) == CTX_R13);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, R14) == CTX_R14);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, R15) == CTX_R15);
static_assert(sizeof(EFI_SYSTEM_CONTEXT_X64) == CTX_SIZE);
static_assert(OFFSET_OF(DEBUG_STUB_STATE, SoftwareBreakpointBytes) == STUB_SOFTWARE_BYTES);
static_assert(OFFSET_OF(DEBUG_STUB_STATE, SoftwareBreakpointAddresses) == STUB_SOFTWARE_ADDRESSES);
static_assert(OFFSET_OF(DEBUG_STUB_STATE, LiftedSlots) == STUB_LIFTED_SLOTS);
static_assert(OFFSET_OF(DEBUG_STUB_STATE, LiftDepth) == STUB_LIFT_DEPTH);
static_assert(DEBUG_STUB_SOFTWARE_SLOTS == STUB_SOFTWARE_SLOTS);

// Zero at load (never handed between phases); constant-initialised, so a
// fault before start-up finds no current context.
DEBUG_STUB_STATE gDebugStubState = {};

void BuildInterruptDescriptorTable(UINT8 *Idt) {
  for (UINT32 Vector = 0; Vector < DEBUG_STUB_VECTOR_COUNT; ++Vector) {
    UINT64 Stub = (UINT64)(UINTN)InterruptVectorStubs + (UINT64)Vector * DEBUG_STUB_STUB_SIZE;
    UINT8 *Gate = Idt + Vector * 16;
    ZeroMem(Gate, 16);
    Gate[0] = (UINT8)Stub;
    Gate[1] = (UINT8)(Stub >> 8);
    Gate[2] = (UINT8)DEBUG_STUB_CODE_SELECTOR;
    Gate[3] = (UINT8)(DEBUG_STUB_CODE_SELECTOR >> 8);
    Gate[4] = 0; // IST: no stack switch
    Gate[5] = DEBUG_STUB_GATE_TYPE;
    Gate[6] = (UINT8)(Stub >> 16);
    Gate[7] = (UINT8)(Stub >> 24);
    for (UINT32 I = 0; I < 4; ++I)
      Gate[8 + I] = (UINT8)(Stub >> (32 + 8 * I));
  }
}

void ArmRecoveryPoint(void) {
  gDebugStubState.RecoveryOwner = gDebugStubState.CurrentContext;
  gDebugStubState.RecoveryVector = gDebugStubState.CurrentVector;
  gDebugStubState.RecoveryLiftDepth = gDebugStubState.LiftDepth;
}

extern "C" void EFIAPI DispatchException(EFI_SYSTEM_CONTEXT_X64 *Context, UINT64 Vector) {
  DEBUG_STUB_STATE *State = &gDebugStubState;

  // A fault while a handler holds a live recovery point: back into that
  // handler. A debug service in between (a print from the handler that
  // faulted) is abandoned with its frames, so the handler's own context
  // becomes current again here; its dispatch can no longer restore it.
  if (Vector != DEBUG_SERVICE_VECTOR && State->CurrentContext != nullptr &&
      State->RecoveryOwner != nullptr) {
    State->CurrentContext = State->RecoveryOwner;
    State->CurrentVector = State->RecoveryVector;
    // The entries made since never return: the count goes back to the
    // handler's, so its own return puts the breakpoints back.
    State->LiftDepth = State->RecoveryLiftDepth;
    ResumeAtRecoveryPoint(State->RecoveryBuffer, 1);
  }

  // Anything else nests: a debug service called from a handler, or a fault
  // where no recovery point is live (inside a service called from normal
  // code, or in a handler before it set its point), which is reported as an
  // exception of its own.
  UINT64 PreviousVector = State->CurrentVector;
  EFI_SYSTEM_CONTEXT_X64 *PreviousContext = State->CurrentContext;
  State->CurrentVector = Vector;
  State->CurrentContext = Context;

  if (Vector == DEBUG_SERVICE_VECTOR) {
    Context->Rax = DebugService(Context->Rcx, Context->Rdx, Context->R8, Context->R9);
  } else {
    HandleException(gDiagRecord, Vector);
    // The handler's frames are gone: its recovery point must not outlive it.
    if (State->RecoveryOwner == Context)
      State->RecoveryOwner = nullptr;
  }

  State->CurrentVector = PreviousVector;
  State->CurrentContext = PreviousContext;
}
