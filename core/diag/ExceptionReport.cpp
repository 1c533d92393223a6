// The exception handler: the port-0x80 watch, the notice to a connected
// host debugger, the wait for a debugger, the exception message and (for
// the first exception) the crash report, the panic record's hand-over to
// the security coprocessor, and the debugger's requests until it lets the
// interrupted code resume.
#include "core/diag/DebugLinkTransport.h"
#include "core/diag/DebugStub.h"
#include "hw/GraphicsRegisters.h"
#include "hw/Msr.h"
#include "hw/PchRegisters.h"
#include "lib/hal/Hal.h"
#include "lib/support/Print.h"

namespace {

constexpr UINT64 kDr6Slot3 = 1ULL << 3;       // hardware breakpoint 3: the port-0x80 watch
constexpr UINT64 kDr6SingleStep = 1ULL << 14; // BS

constexpr UINT64 kVectorDebug = 1, kVectorBreakpoint = 3, kVectorInvalidOpcode = 6;

// Port instructions (opcodes) and the operand-size prefix.
constexpr UINT8 kInImmediateByte = 0xE4, kInImmediateWide = 0xE5;
constexpr UINT8 kOutImmediateByte = 0xE6, kOutImmediateWide = 0xE7;
constexpr UINT8 kInDxByte = 0xEC, kInDxWide = 0xED;
constexpr UINT8 kOutDxByte = 0xEE, kOutDxWide = 0xEF;
constexpr UINT8 kOperandSizePrefix = 0x66;

// The exception notice: request header length (header and five UINT32)
// and the host's acknowledgement code; three tries.
constexpr UINT16 kNoticeLength = sizeof(DEBUG_REQUEST_HEADER) + 5 * sizeof(UINT32);
constexpr UINT8 kNoticeAcknowledged = DEBUG_REQUEST_EXCEPTION_NOTICE | DEBUG_REQUEST_REPLY;
constexpr UINT32 kNoticeTries = 3;
// Notice kinds and codes.
constexpr UINT32 kNoticeBadAccess = 1, kNoticeBadInstruction = 2, kNoticeBreak = 6;
constexpr UINT32 kNoticeSingleStep = 1, kNoticeBreakpoint = 2;

constexpr UINT32 kAttachEverything = ATTACH_ASK_SMC | ATTACH_TRY_TERMINAL;
constexpr UINTN kPanicMessageSize = sizeof(((DIAG_RECORD *)nullptr)->PanicMessage);

const CHAR8 *const kExceptionNames[] = {
    "Division by zero",
    "Debugger",
    "NMI",
    "Breakpoint",
    "Overflow",
    "Bounds",
    "Invalid Opcode",
    "Coprocessor no available",
    "Double fault",
    "coprocessor",
    "Invalid Task State segment",
    "Segment not present",
    "Stack Fault",
    "General protection fault",
    "Page Fault",
    "Unknown Exception Type",
    "Math Fault",
    "Alignment Check",
    "Machine Check",
    "SIMD Floating-Point Exception",
};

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

// Hardware facts of the crash report: the configuration spaces of the host bridge (0:0.0), the
// graphics device (0:2.0) and the LPC bridge (0:1F.0).
constexpr UINT32 kCpuidVersion = 1;
constexpr UINTN kPciSystemAgent =
    PciEcamAddress(0, PCH_HOST_BRIDGE_DEVICE, PCH_HOST_BRIDGE_FUNCTION, 0);
constexpr UINTN kPciGraphics = PciEcamAddress(0, GRAPHICS_DEVICE, GRAPHICS_FUNCTION, 0);
constexpr UINTN kPciPch = PciEcamAddress(0, PCH_LPC_DEVICE, PCH_LPC_FUNCTION, 0);

const CHAR8 *ExceptionName(UINT64 Vector) {
  return Vector < sizeof kExceptionNames / sizeof kExceptionNames[0] ? kExceptionNames[Vector] : "";
}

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

// Reads bytes until Wanted; FALSE when a second passes without one.
BOOLEAN SkipTo(UINT8 Wanted) {
  UINT8 Byte;
  do {
    if (!SerialGetByte(&Byte, DEBUGLINK_POLL_US, DEBUGLINK_POLLS))
      return FALSE;
  } while (Byte != Wanted);
  return TRUE;
}

// Tells a connected host about the exception and waits for its
// acknowledgement, at most three times.
void SendExceptionNotice(DIAG_RECORD *Record, UINT64 Vector, EFI_SYSTEM_CONTEXT_X64 *Context) {
  UINT32 Kind = kNoticeBadAccess, Code = 0;
  if (Vector == kVectorInvalidOpcode) {
    Kind = kNoticeBadInstruction;
  } else if (Vector == kVectorBreakpoint) {
    Kind = kNoticeBreak;
    Code = kNoticeBreakpoint;
  } else if (Vector == kVectorDebug) {
    Kind = kNoticeBreak;
    if ((Context->Dr6 & kDr6SingleStep) != 0) {
      Code = kNoticeSingleStep;
    } else {
      // Reported as a breakpoint: the host expects the address one byte
      // past the break, as after a breakpoint instruction.
      Code = kNoticeBreakpoint;
      Context->Rip += 1;
    }
  }
  DEBUGLINK_PACKET *Packet = &Record->DebugLinkPacket;
  for (UINT32 Try = 0; Try < kNoticeTries; ++Try) {
    Packet->Request.Code = DEBUG_REQUEST_EXCEPTION_NOTICE;
    Packet->Request.Sequence = Record->ExceptionSequence;
    Packet->Request.Length = kNoticeLength;
    Packet->Request.Key = 0;
    DbgSendReplyHeader(Packet);
    DbgPutU32(1);
    DbgPutU32(0);
    DbgPutU32(Kind);
    DbgPutU32(Code);
    DbgPutU32(0);
    DbgEndReply();
    if (!SkipTo(DEBUGLINK_START) || !DbgReceivePacket(Packet) ||
        Packet->Request.Code != kNoticeAcknowledged)
      continue;
    if (Packet->Request.Sequence == Record->ExceptionSequence)
      ++Record->ExceptionSequence;
    (void)SkipTo(DEBUGLINK_END);
    return;
  }
}

// The ROM-info text lives in flash: read through lib/hal up to its zero or
// the end of the searchable text.
void PrintRomInfo(void) {
  if (MmioRead64(ROM_INFO_BLOCK_ADDRESS) != ROM_INFO_SIGNATURE_0 ||
      MmioRead64(ROM_INFO_BLOCK_ADDRESS + 8) != ROM_INFO_SIGNATURE_1) {
    DiagPrint("ROM Info not found\n");
    return;
  }
  for (UINT64 Address = ROM_INFO_TEXT_ADDRESS; Address < ROM_INFO_TEXT_END; ++Address) {
    CHAR8 Character = (CHAR8)MmioRead8(Address);
    if (Character == '\0')
      break;
    BootLogPutChar(Character);
  }
}

void PrintPciIdentity(const CHAR8 *Format, UINTN Function) {
  DiagPrint(Format, (UINT32)MmioRead16(Function + PCI_DEVICE_ID),
            (UINT32)MmioRead8(Function + PCI_REVISION_ID));
}

void PrintCrashReport(DIAG_RECORD *Record, const EFI_SYSTEM_CONTEXT_X64 *Context) {
  PrintSavedContext(Context);
  PrintBacktrace(&gDebugStubState);
  DiagPrintRule();
  PrintRomInfo();
  DiagPrintRule();
  DiagPrint("Hardware Info\n");
  UINT32 Signature, Ebx, Ecx, Edx;
  AsmCpuid(kCpuidVersion, &Signature, &Ebx, &Ecx, &Edx);
  // A missing MSR faults: the report ends at the recovery point.
  DiagPrint("  CPUID 0x%x [MCU 0x%0llx]\n", Signature, AsmReadMsr64(IA32_BIOS_SIGN_ID));
  PrintPciIdentity("   SA DID/RID 0x%04x/0x%02x\n", kPciSystemAgent);
  PrintPciIdentity("   GT DID/RID 0x%04x/0x%02x\n", kPciGraphics);
  PrintPciIdentity("  PCH DID/RID 0x%04x/0x%02x\n", kPciPch);
  DiagPrintRule();
  DiagPrint("DebugFeatureFlags: 0x%x\n", Record->DebugFeatureFlags);
  DiagPrintRule();
}

// The panic record that a hand-over will build: the PanicRegion once
// start-up has switched the log there, the record's early one before.
PANIC_RECORD_HEADER *LivePanicRecord(DIAG_RECORD *Record) {
  return Record->PanicRegionPointer != 0 ? &gPanicRegion.Header
                                         : (PANIC_RECORD_HEADER *)(void *)Record->EarlyPanicRecord;
}

// The message of this exception: the panic message set by a service, or
// "Exception N occurred: name" formatted into it. Printed only when no
// host debugger is connected (a host has been told through the notice).
void ReportMessage(DIAG_RECORD *Record, UINT64 Vector) {
  // The message may come from another phase's record: it ends in the field.
  Record->PanicMessage[kPanicMessageSize - 1] = '\0';
  if (Record->PanicKind == DEBUG_PANIC_KIND_EXCEPTION)
    AsciiSPrint(Record->PanicMessage, kPanicMessageSize, "Exception %d occurred: %a",
                (UINT32)Vector, ExceptionName(Vector));
  if (Record->HostConnected == 0)
    DiagPrint("\n%s\n", Record->PanicMessage);
}

[[noreturn]] void StopAfterReport(DIAG_RECORD *Record, UINT64 Vector,
                                  const EFI_SYSTEM_CONTEXT_X64 *Context) {
  ReportMessage(Record, Vector);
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
  DEBUG_STUB_STATE *State = &gDebugStubState;
  EFI_SYSTEM_CONTEXT_X64 *Context = State->CurrentContext;

  if ((Record->StubFlags & DIAG_STUB_HANDLING_MASK) == 0) {
    // Switched off: the interrupted code resumes unchanged.
    if (!IsFault(Vector))
      return;
    StopAfterReport(Record, Vector, Context);
  }
  if ((Context->Dr6 & kDr6Slot3) != 0 && FilterPostCodeWatch(Record, Context))
    return;

  if (Record->HostConnected == 1)
    SendExceptionNotice(Record, Vector, Context);

  // Nothing goes on until a debugger is attached: the SMC's debug console
  // or a terminal on COM1.
  while (Record->SerialAttached == 0) {
    UINT8 Result = 0;
    Record->SerialAttached = (UINT8)AttachDebugger(&Result, kAttachEverything);
  }

  if (SetRecoveryPoint(State->RecoveryBuffer) == 0) {
    ArmRecoveryPoint();
    // A new exception gets a headline of its own in the panic record.
    LivePanicRecord(Record)->Headline[0] = '\0';
    ReportMessage(Record, Vector);
  } else {
    // A fault inside the steps below lands here, once per fault; the
    // frames it abandoned are gone. An open reply is ended first, so that
    // the host sees a whole packet.
    if (Record->ReplyOpen != 0)
      DbgEndReply();
    DiagPrint(DEBUGLINK_RECOVERY_LINE "\n");
  }
  Context = State->CurrentContext;

  UINT32 Earlier = Record->ExceptionCount++;
  if (Record->HostConnected == 0 && Earlier == 0 && Record->DumpSuppress == 0)
    PrintCrashReport(Record, Context);

  HandOverPanicRecord(Record);

  DiagPrint("Waiting for debugger...\n");
  ServeDebugger(Record);
}
