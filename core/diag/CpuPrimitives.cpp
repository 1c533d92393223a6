// The processor primitives of the diagnostics: CR4.DE and the IDTR, the
// privileged half of the interrupt entry and exit, and the jump back to a
// recovery point.
#include "core/diag/DebugStub.h"

#include "lib/hal/DebugRegisters.h"
#include "lib/hal/Hal.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DIAG_ASAN 1
extern "C" void __asan_handle_no_return(void);
#endif
#endif

namespace {
constexpr UINT64 kRflagsIf = 1ULL << 9;
// Every enable and condition bit of DR7 clear: nothing can fire.
constexpr UINT64 kDr7Quiet = DR7_RESERVED_ONE;
} // namespace

void EnableDebugExtensions(void) {
  AsmWriteCr4(AsmReadCr4() | CR4_DE);
}

void LoadIdt(const IA32_DESCRIPTOR *Descriptor) {
  AsmWriteIdtr(Descriptor);
}

extern "C" void EFIAPI SaveProcessorRegisters(EFI_SYSTEM_CONTEXT_X64 *Context) {
  Context->Dr0 = AsmReadDr0();
  Context->Dr1 = AsmReadDr1();
  Context->Dr2 = AsmReadDr2();
  Context->Dr3 = AsmReadDr3();
  Context->Dr6 = AsmReadDr6();
  Context->Dr7 = AsmReadDr7();
  Context->Cr0 = AsmReadCr0();
  Context->Cr2 = AsmReadCr2();
  Context->Cr3 = AsmReadCr3();
  Context->Cr4 = AsmReadCr4();
  Context->Cr8 = AsmReadCr8();
  IA32_DESCRIPTOR Table;
  AsmReadGdtr(&Table);
  Context->Gdtr[0] = Table.Limit;
  Context->Gdtr[1] = Table.Base;
  AsmReadIdtr(&Table);
  Context->Idtr[0] = Table.Limit;
  Context->Idtr[1] = Table.Base;
  Context->Ldtr = AsmReadLdtr();
  Context->Tr = AsmReadTr();
  // No breakpoint or watchpoint may fire inside the handler: the exit puts
  // the record's DR7 back.
  AsmWriteDr7(kDr7Quiet);
}

extern "C" void EFIAPI RestoreProcessorRegisters(const EFI_SYSTEM_CONTEXT_X64 *Context) {
  AsmWriteDr0(Context->Dr0);
  AsmWriteDr1(Context->Dr1);
  AsmWriteDr2(Context->Dr2);
  AsmWriteDr3(Context->Dr3);
  AsmWriteDr7(Context->Dr7);
  AsmWriteDr6(0);
  AsmWriteCr0(Context->Cr0);
  AsmWriteCr2(Context->Cr2);
  AsmWriteCr3(Context->Cr3);
  AsmWriteCr4(Context->Cr4);
  AsmWriteCr8(Context->Cr8);
  // Last: the machine takes interrupts inside hal calls that advance the
  // clock, and none may come between here and the iretq. Setting the flag
  // itself delivers nothing.
  SetInterruptState((Context->Rflags & kRflagsIf) != 0);
}

void ResumeAtRecoveryPoint(UINT64 *Buffer, UINT64 Value) {
#if defined(DIAG_ASAN)
  // The abandoned frames would keep their poisoned red zones otherwise.
  __asan_handle_no_return();
#endif
  RecoveryPointJump(Buffer, Value);
}

// One instruction each, so that neither the compiler nor a sanitizer sees
// a pointer it could reason about: the address is whatever the debugger
// named.
UINT8 ReadAnyByte(UINT64 Address) {
  UINT8 Value;
  __asm__ volatile("movb (%1), %0" : "=q"(Value) : "r"(Address) : "memory");
  return Value;
}

void WriteAnyByte(UINT64 Address, UINT8 Value) {
  __asm__ volatile("movb %0, (%1)" : : "q"(Value), "r"(Address) : "memory");
}

BOOLEAN ProbeAnyByte(UINT64 Address, UINT8 *Byte) {
  DEBUG_STUB_STATE *State = &gDebugStubState;
  if (State->RecoveryOwner == nullptr || State->CurrentContext == nullptr) {
    UINT8 Value = ReadAnyByte(Address);
    WriteAnyByte(Address, Value);
    *Byte = Value;
    return TRUE;
  }
  // The handler's recovery point is lent to the probe: a fault in the two
  // accesses resumes here, and the handler's point is put back either way.
  UINT64 Saved[DEBUG_STUB_RECOVERY_WORDS];
  for (UINT32 I = 0; I < DEBUG_STUB_RECOVERY_WORDS; ++I)
    Saved[I] = State->RecoveryBuffer[I];
  volatile BOOLEAN Accessible = FALSE;
  if (SetRecoveryPoint(State->RecoveryBuffer) == 0) {
    UINT8 Value = ReadAnyByte(Address);
    WriteAnyByte(Address, Value);
    *Byte = Value;
    Accessible = TRUE;
  }
  for (UINT32 I = 0; I < DEBUG_STUB_RECOVERY_WORDS; ++I)
    State->RecoveryBuffer[I] = Saved[I];
  return Accessible;
}
