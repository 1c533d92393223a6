// lib/hal on the virtual board: each operation is one call through the
// machine table, except where the processor's own behaviour matters (a
// watched port, a missing MSR, a load or store at an address no device
// answers at): there the real instruction is executed, and the trap it
// raises is taken as on the processor.
#include "lib/hal/Hal.h"

// Every operation below calls through this pointer without checking it. It stays null until
// HalSetMachineTable runs, so that call has to come before any port, MMIO, register or interrupt
// operation.
const HAL_MACHINE_TABLE *gHalMachine = nullptr;

void HalSetMachineTable(const HAL_MACHINE_TABLE *Table) {
  // Only the pointer is stored. Checking the table's signature, revision and size is left to the
  // caller, as RunImageEntry's FindMachineTable does before it calls this.
  gHalMachine = Table;
}

// ---- Ports ------------------------------------------------------------------

static UINT32 RealPortIn(UINT16 Port, UINT8 Width) {
  // Width 1 runs inb and width 2 runs inw; any other width, 4 included, runs inl. The result is
  // zero-extended, so a word read of 0xABCD returns 0x0000ABCD.
  UINT32 V = 0;
  if (Width == 1) {
    UINT8 B;
    __asm__ volatile("inb %w1, %b0" : "=a"(B) : "Nd"(Port) : "memory");
    V = B;
  } else if (Width == 2) {
    UINT16 W;
    __asm__ volatile("inw %w1, %w0" : "=a"(W) : "Nd"(Port) : "memory");
    V = W;
  } else {
    __asm__ volatile("inl %w1, %0" : "=a"(V) : "Nd"(Port) : "memory");
  }
  return V;
}

static void RealPortOut(UINT16 Port, UINT8 Width, UINT32 Value) {
  // The value is cut down to the width before the out instruction, and any width other than 1 or 2
  // takes the 32-bit form.
  if (Width == 1)
    __asm__ volatile("outb %b0, %w1" : : "a"((UINT8)Value), "Nd"(Port) : "memory");
  else if (Width == 2)
    __asm__ volatile("outw %w0, %w1" : : "a"((UINT16)Value), "Nd"(Port) : "memory");
  else
    __asm__ volatile("outl %0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
}

static UINT32 PortIn(UINT16 Port, UINT8 Width) {
  // The watch check comes first on every access. A watched port runs the real instruction, so the
  // I/O breakpoint's debug exception follows the access; otherwise the machine's IoRead answers
  // without any trap.
  if (gHalMachine->IoWatched(Port, Width))
    return RealPortIn(Port, Width);
  return gHalMachine->IoRead(Port, Width);
}

static void PortOut(UINT16 Port, UINT8 Width, UINT32 Value) {
  if (gHalMachine->IoWatched(Port, Width))
    RealPortOut(Port, Width, Value);
  else
    gHalMachine->IoWrite(Port, Width, Value);
}

UINT8 IoRead8(UINT16 Port) {
  return (UINT8)PortIn(Port, 1);
}
UINT16 IoRead16(UINT16 Port) {
  return (UINT16)PortIn(Port, 2);
}
UINT32 IoRead32(UINT16 Port) {
  return PortIn(Port, 4);
}

UINT8 IoWrite8(UINT16 Port, UINT8 Value) {
  // The write returns the value it was given, not a value read back from the port.
  PortOut(Port, 1, Value);
  return Value;
}

UINT16 IoWrite16(UINT16 Port, UINT16 Value) {
  PortOut(Port, 2, Value);
  return Value;
}

UINT32 IoWrite32(UINT16 Port, UINT32 Value) {
  PortOut(Port, 4, Value);
  return Value;
}

// ---- MMIO -------------------------------------------------------------------

UINT8 MmioRead8(UINTN Address) {
  // The machine returns 64 bits for every width, and each MmioRead narrows that to its own type.
  // For example, MmioRead16 of a machine result 0x12345678 gives 0x5678.
  return (UINT8)gHalMachine->MmioRead(Address, 1);
}
UINT16 MmioRead16(UINTN Address) {
  return (UINT16)gHalMachine->MmioRead(Address, 2);
}
UINT32 MmioRead32(UINTN Address) {
  return (UINT32)gHalMachine->MmioRead(Address, 4);
}
UINT64 MmioRead64(UINTN Address) {
  return gHalMachine->MmioRead(Address, 8);
}

// One instruction each, so that neither the compiler nor a sanitizer sees
// a pointer it could reason about: the address is anyone's.
static UINT8 RealLoad8(UINTN Address) {
  UINT8 Value;
  __asm__ volatile("movb (%1), %0" : "=q"(Value) : "r"(Address) : "memory");
  return Value;
}

static void RealStore8(UINTN Address, UINT8 Value) {
  __asm__ volatile("movb %0, (%1)" : : "q"(Value), "r"(Address) : "memory");
}

UINT8 MemoryRead8(UINTN Address) {
  UINT8 Value;
  // A device of the board gets the first chance to answer. Only when none does is the real load
  // run, so RAM is read, or an unmapped address faults, just as the processor's load would.
  if (gHalMachine->LoadDeviceByte(Address, &Value))
    return Value;
  return RealLoad8(Address);
}

UINT8 MemoryWrite8(UINTN Address, UINT8 Value) {
  // The real store runs only when no device took the byte. The value is returned in either case,
  // including when the flash drops the write.
  if (!gHalMachine->StoreDeviceByte(Address, Value))
    RealStore8(Address, Value);
  return Value;
}

UINT8 MmioWrite8(UINTN Address, UINT8 Value) {
  gHalMachine->MmioWrite(Address, 1, Value);
  return Value;
}

UINT16 MmioWrite16(UINTN Address, UINT16 Value) {
  gHalMachine->MmioWrite(Address, 2, Value);
  return Value;
}

UINT32 MmioWrite32(UINTN Address, UINT32 Value) {
  gHalMachine->MmioWrite(Address, 4, Value);
  return Value;
}

UINT64 MmioWrite64(UINTN Address, UINT64 Value) {
  gHalMachine->MmioWrite(Address, 8, Value);
  return Value;
}

// ---- MSR and CPUID ------------------------------------------------------------

UINT64 AsmReadMsr64(UINT32 Index) {
  UINT64 Value;
  if (gHalMachine->ReadMsr(Index, &Value))
    return Value;
  // No such MSR: RDMSR raises #GP here, as on the processor.
  UINT32 Lo, Hi;
  __asm__ volatile("rdmsr" : "=a"(Lo), "=d"(Hi) : "c"(Index) : "memory");
  // RDMSR leaves the value split across EDX:EAX. For example, Hi 0x1 and Lo 0x20 combine to
  // 0x100000020.
  return Lo | (UINT64)Hi << 32;
}

UINT64 AsmWriteMsr64(UINT32 Index, UINT64 Value) {
  // When the machine refuses the write, the real WRMSR raises #GP. The value is returned only if
  // that instruction comes back.
  if (!gHalMachine->WriteMsr(Index, Value)) {
    __asm__ volatile("wrmsr"
                     :
                     : "c"(Index), "a"((UINT32)Value), "d"((UINT32)(Value >> 32))
                     : "memory");
  }
  return Value;
}

void AsmCpuidEx(UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  UINT32 A, B, C, D;
  // The machine always writes all four locals, so it never sees a null pointer. Each caller
  // pointer may be null, and only the non-null ones get their register.
  gHalMachine->Cpuid(Leaf, SubLeaf, &A, &B, &C, &D);
  if (Eax)
    *Eax = A;
  if (Ebx)
    *Ebx = B;
  if (Ecx)
    *Ecx = C;
  if (Edx)
    *Edx = D;
}

// ---- Control, debug and extended control registers -----------------------------

// The machine refused the access as undefined: UD2 raises the #UD that the
// processor's own instruction would, at the access.
static void RaiseInvalidOpcode(void) {
  __asm__ volatile("ud2" ::: "memory");
}

static UINT64 ReadReg(HAL_REGISTER R) {
  // Value starts at 0, so the result is defined even if execution continues past the UD2.
  UINT64 Value = 0;
  if (!gHalMachine->ReadRegister(R, &Value))
    RaiseInvalidOpcode();
  return Value;
}

static UINT64 WriteReg(HAL_REGISTER R, UINT64 Value) {
  // On refusal the #UD is raised before the function returns the value it tried to write.
  if (!gHalMachine->WriteRegister(R, Value))
    RaiseInvalidOpcode();
  return Value;
}

// Each accessor maps to one HAL_REGISTER. For DR4 and DR5, the machine decides whether they act as
// aliases of DR6 and DR7 or are refused, which raises #UD.
UINT64 AsmReadCr0(void) {
  return ReadReg(HalRegCr0);
}
UINT64 AsmReadCr2(void) {
  return ReadReg(HalRegCr2);
}
UINT64 AsmReadCr3(void) {
  return ReadReg(HalRegCr3);
}
UINT64 AsmReadCr4(void) {
  return ReadReg(HalRegCr4);
}
UINT64 AsmReadCr8(void) {
  return ReadReg(HalRegCr8);
}
UINT64 AsmWriteCr0(UINT64 Value) {
  return WriteReg(HalRegCr0, Value);
}
UINT64 AsmWriteCr2(UINT64 Value) {
  return WriteReg(HalRegCr2, Value);
}
UINT64 AsmWriteCr3(UINT64 Value) {
  return WriteReg(HalRegCr3, Value);
}
UINT64 AsmWriteCr4(UINT64 Value) {
  return WriteReg(HalRegCr4, Value);
}
UINT64 AsmWriteCr8(UINT64 Value) {
  return WriteReg(HalRegCr8, Value);
}

UINT64 AsmReadDr0(void) {
  return ReadReg(HalRegDr0);
}
UINT64 AsmReadDr1(void) {
  return ReadReg(HalRegDr1);
}
UINT64 AsmReadDr2(void) {
  return ReadReg(HalRegDr2);
}
UINT64 AsmReadDr3(void) {
  return ReadReg(HalRegDr3);
}
UINT64 AsmReadDr4(void) {
  return ReadReg(HalRegDr4);
}
UINT64 AsmReadDr5(void) {
  return ReadReg(HalRegDr5);
}
UINT64 AsmReadDr6(void) {
  return ReadReg(HalRegDr6);
}
UINT64 AsmReadDr7(void) {
  return ReadReg(HalRegDr7);
}
UINT64 AsmWriteDr0(UINT64 Value) {
  return WriteReg(HalRegDr0, Value);
}
UINT64 AsmWriteDr1(UINT64 Value) {
  return WriteReg(HalRegDr1, Value);
}
UINT64 AsmWriteDr2(UINT64 Value) {
  return WriteReg(HalRegDr2, Value);
}
UINT64 AsmWriteDr3(UINT64 Value) {
  return WriteReg(HalRegDr3, Value);
}
UINT64 AsmWriteDr4(UINT64 Value) {
  return WriteReg(HalRegDr4, Value);
}
UINT64 AsmWriteDr5(UINT64 Value) {
  return WriteReg(HalRegDr5, Value);
}
UINT64 AsmWriteDr6(UINT64 Value) {
  return WriteReg(HalRegDr6, Value);
}
UINT64 AsmWriteDr7(UINT64 Value) {
  return WriteReg(HalRegDr7, Value);
}

UINT64 AsmReadXcr0(void) {
  return ReadReg(HalRegXcr0);
}
UINT64 AsmWriteXcr0(UINT64 Value) {
  return WriteReg(HalRegXcr0, Value);
}

void AsmReadIdtr(IA32_DESCRIPTOR *Idtr) {
  // Descriptor-table accesses have no refusal path: the machine's result is taken as it is.
  gHalMachine->ReadDescriptorTable(HalTableIdtr, Idtr);
}
void AsmWriteIdtr(const IA32_DESCRIPTOR *Idtr) {
  gHalMachine->WriteDescriptorTable(HalTableIdtr, Idtr);
}
void AsmReadGdtr(IA32_DESCRIPTOR *Gdtr) {
  gHalMachine->ReadDescriptorTable(HalTableGdtr, Gdtr);
}
void AsmWriteGdtr(const IA32_DESCRIPTOR *Gdtr) {
  gHalMachine->WriteDescriptorTable(HalTableGdtr, Gdtr);
}
UINT16 AsmReadLdtr(void) {
  // The selector comes back as 64 bits through ReadReg and is narrowed to its 16 bits.
  return (UINT16)ReadReg(HalRegLdtr);
}
UINT16 AsmReadTr(void) {
  return (UINT16)ReadReg(HalRegTr);
}

// ---- Miscellaneous ----------------------------------------------------------------

BOOLEAN AsmRdRand64(UINT64 *Value) {
  // FALSE means no number was ready. SeedStackCookie retries on FALSE up to ten times.
  return gHalMachine->RdRand(Value);
}
UINT64 AsmReadTsc(void) {
  return gHalMachine->ReadTsc();
}
void CpuPause(void) {
  gHalMachine->Pause();
}
void CpuSleep(void) {
  gHalMachine->Halt();
}
void AsmWbinvd(void) {
  gHalMachine->Wbinvd();
}

void EnableInterrupts(void) {
  gHalMachine->SetInterruptFlag(TRUE);
}
void DisableInterrupts(void) {
  gHalMachine->SetInterruptFlag(FALSE);
}
BOOLEAN GetInterruptState(void) {
  return gHalMachine->GetInterruptFlag();
}

BOOLEAN SaveAndDisableInterrupts(void) {
  // The previous flag is read before it is cleared. Passing the returned value to
  // SetInterruptState later restores that state.
  BOOLEAN Was = gHalMachine->GetInterruptFlag();
  gHalMachine->SetInterruptFlag(FALSE);
  return Was;
}

BOOLEAN SetInterruptState(BOOLEAN Enabled) {
  // The return value is the state just set, not the previous one; use SaveAndDisableInterrupts to
  // get the earlier state.
  gHalMachine->SetInterruptFlag(Enabled);
  return Enabled;
}

void EnableInterruptsAndSleep(void) {
  // The flag is set before the halt, so a pending interrupt can wake the halt. The reverse order
  // would halt with interrupts off.
  gHalMachine->SetInterruptFlag(TRUE);
  gHalMachine->Halt();
}

void HalReportStatusCode(UINT32 Type, UINT32 Value, UINT32 Instance, const EFI_GUID *CallerId,
                         const void *Data, UINTN DataSize) {
  // All six arguments are passed on unchanged to the board's status-code sink.
  gHalMachine->ReportStatusCode(Type, Value, Instance, CallerId, Data, DataSize);
}
