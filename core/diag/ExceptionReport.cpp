// The exception handler. This build handles what needs neither the
// debugger link nor the panic hand-over: with exception handling switched
// off in the diagnostics record a trap returns at once; the port-0x80 watch
// is filtered and traced; anything else is reported into the boot log
// (the vector and the saved context) and the machine stops.
#include "core/diag/DebugStub.h"
#include "lib/hal/Hal.h"

namespace {

constexpr UINT64 kDr6Slot3 = 1ULL << 3; // hardware breakpoint 3: the port-0x80 watch

// Port instructions (opcodes) and the operand-size prefix.
constexpr UINT8 kInImmediateByte = 0xE4, kInImmediateWide = 0xE5;
constexpr UINT8 kOutImmediateByte = 0xE6, kOutImmediateWide = 0xE7;
constexpr UINT8 kInDxByte = 0xEC, kInDxWide = 0xED;
constexpr UINT8 kOutDxByte = 0xEE, kOutDxWide = 0xEF;
constexpr UINT8 kOperandSizePrefix = 0x66;

struct FlagName {
  UINT64 Mask;
  const CHAR8 *Set;
  const CHAR8 *Clear;
};

const FlagName kFlagNames[] = {
    {0x200000, "ID", "id"}, {0x100000, "VIP", "vip"}, {0x80000, "VIF", "vif"},
    {0x40000, "AC", "ac"},  {0x20000, "VM", "vm"},    {0x10000, "RF", "rf"},
    {0x4000, "NT", "nt"},   {0x800, "O", "o"},        {0x400, "D", "d"},
    {0x200, "I", "i"},      {0x100, "T", "t"},        {0x80, "S", "s"},
    {0x40, "Z", "z"},       {0x10, "A", "a"},         {0x4, "P", "p"},
    {0x1, "C", "c"},
};

// Faults: returning resumes at the faulting instruction, which faults
// again. With handling switched off they would loop for ever, so they stop
// the machine like any other unhandled exception.
BOOLEAN IsFault(UINT64 Vector) {
  switch (Vector) {
  case 0:  // divide error
  case 5:  // bound range
  case 6:  // invalid opcode
  case 7:  // device not available
  case 10: // invalid TSS
  case 11: // segment not present
  case 12: // stack fault
  case 13: // general protection
  case 14: // page fault
  case 16: // x87 floating point
  case 17: // alignment check
  case 18: // machine check
  case 19: // SIMD floating point
  case 20: // virtualisation
  case 21: // control protection
    return TRUE;
  default:
    return FALSE;
  }
}

// The port-0x80 watch fired after a port instruction: follow the POST code
// and trace it. TRUE when that is all there is to do.
BOOLEAN FilterPostCodeWatch(DIAG_RECORD *Record, const EFI_SYSTEM_CONTEXT_X64 *Context) {
  const volatile UINT8 *Rip = (const volatile UINT8 *)(UINTN)Context->Rip;
  // The immediate forms end with the port byte (0x80); the DX forms end
  // with the opcode.
  UINTN OpcodeBack = Rip[-1] == 0x80 ? 2 : 1;
  UINT8 Opcode = Rip[-(INTN)OpcodeBack];
  switch (Opcode) {
  case kInImmediateByte:
  case kInImmediateWide:
  case kInDxByte:
  case kInDxWide:
    return TRUE;
  case kOutImmediateByte:
  case kOutDxByte:
    Record->LastPostCode = (Record->LastPostCode & ~0xFFu) | (UINT32)(Context->Rax & 0xFF);
    break;
  case kOutImmediateWide:
  case kOutDxWide:
    if (Rip[-(INTN)OpcodeBack - 1] == kOperandSizePrefix)
      Record->LastPostCode = (Record->LastPostCode & ~0xFFFFu) | (UINT32)(Context->Rax & 0xFFFF);
    else
      Record->LastPostCode = (UINT32)Context->Rax;
    break;
  default:
    break;
  }
  if ((Record->StubFlags & DIAG_STUB_POST_CODE_TRACE) == 0)
    return FALSE;
  DiagPrint("!0x%08x\n", Record->LastPostCode);
  return !((Record->StubFlags & DIAG_STUB_STOP_AT_POST_CODE) != 0 &&
           Record->LastPostCode == Record->PostCodeStopValue);
}

[[noreturn]] void StopAfterReport(DIAG_RECORD *Record, UINT64 Vector,
                                  const EFI_SYSTEM_CONTEXT_X64 *Context) {
  if (Record->PanicKind != DEBUG_PANIC_KIND_EXCEPTION)
    DiagPrint("\n%s\n", Record->PanicMessage);
  DiagPrint("\nException %u occurred\n", (UINT32)Vector);
  PrintSavedContext(Context);
  DiagPrint("System halted\n");
  // A dead stop: halted with interrupts off, nothing wakes the processor.
  DisableInterrupts();
  for (;;)
    CpuSleep();
}

} // namespace

void PrintSavedContext(const EFI_SYSTEM_CONTEXT_X64 *C) {
  DiagPrintRule();
  DiagPrint("CS  =             0x%04x RIP = 0x%016llx\n", C->Cs, C->Rip);
  DiagPrint("EC  = 0x%016llx\n", C->ExceptionData & 0xFFFF);
  DiagPrint("RFL = 0x%016llx ", C->Rflags);
  for (const FlagName &F : kFlagNames)
    DiagPrint("%s ", (C->Rflags & F.Mask) != 0 ? F.Set : F.Clear);
  DiagPrint("\n");
  DiagPrint("RAX = 0x%016llx R8  = 0x%016llx DS = 0x%04x\n", C->Rax, C->R8, C->Ds);
  DiagPrint("RBX = 0x%016llx R9  = 0x%016llx ES = 0x%04x\n", C->Rbx, C->R9, C->Es);
  DiagPrint("RCX = 0x%016llx R10 = 0x%016llx FS = 0x%04x\n", C->Rcx, C->R10, C->Fs);
  DiagPrint("RDX = 0x%016llx R11 = 0x%016llx GS = 0x%04x\n", C->Rdx, C->R11, C->Gs);
  DiagPrint("RSI = 0x%016llx R12 = 0x%016llx SS = 0x%04x\n", C->Rsi, C->R12, C->Ss);
  DiagPrint("RDI = 0x%016llx R13 = 0x%016llx\n", C->Rdi, C->R13);
  DiagPrint("RBP = 0x%016llx R14 = 0x%016llx\n", C->Rbp, C->R14);
  DiagPrint("RSP = 0x%016llx R15 = 0x%016llx\n", C->Rsp, C->R15);
  DiagPrint("DR0 = 0x%016llx CR0 = 0x%016llx\n", C->Dr0, C->Cr0);
  DiagPrint("DR1 = 0x%016llx CR1 = 0x%016llx\n", C->Dr1, C->Cr1);
  DiagPrint("DR2 = 0x%016llx CR2 = 0x%016llx\n", C->Dr2, C->Cr2);
  DiagPrint("DR3 = 0x%016llx CR3 = 0x%016llx\n", C->Dr3, C->Cr3);
  DiagPrint("DR6 = 0x%016llx CR4 = 0x%016llx\n", C->Dr6, C->Cr4);
  DiagPrint("DR7 = 0x%016llx CR8 = 0x%016llx\n", C->Dr7, C->Cr8);
  DiagPrint("IDT = 0x%016llx/0x%04x\n", C->Idtr[1], C->Idtr[0]);
  DiagPrint("GDT = 0x%016llx/0x%04x\n", C->Gdtr[1], C->Gdtr[0]);
  DiagPrintRule();
}

extern "C" void HandleException(DIAG_RECORD *Record, UINT64 Vector) {
  const EFI_SYSTEM_CONTEXT_X64 *Context = gDebugStubState.CurrentContext;
  if ((Record->StubFlags & DIAG_STUB_HANDLING_MASK) == 0) {
    // Switched off: the interrupted code resumes unchanged.
    if (!IsFault(Vector))
      return;
  } else if ((Context->Dr6 & kDr6Slot3) != 0) {
    if (FilterPostCodeWatch(Record, Context))
      return;
  }
  StopAfterReport(Record, Vector, Context);
}
