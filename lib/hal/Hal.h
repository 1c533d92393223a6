// Hardware operations of the firmware. Every port, MMIO register, MSR,
// control or debug register, CPUID leaf, TSC read and interrupt-flag change
// goes through these functions; nothing touches hardware through a pointer.
//
//   UINT8 Lsr = IoRead8(0x3FD);            // COM1 line status
//   MmioWrite32(0xE00F8000 + 0x10, Bar);   // PCIe configuration space
//   UINT64 Tsc = AsmReadTsc();
//
// Before the first call the machine table must be set: natively by whoever
// enters the firmware, in a PE image by ImageEntryStub (lib/entry) from the
// HOB list; both through HalSetMachineTable.
#pragma once
#include "lib/hal/HalMachine.h"

extern const HAL_MACHINE_TABLE *gHalMachine;

void HalSetMachineTable(const HAL_MACHINE_TABLE *Table);

UINT8 IoRead8(UINT16 Port);
UINT16 IoRead16(UINT16 Port);
UINT32 IoRead32(UINT16 Port);
UINT8 IoWrite8(UINT16 Port, UINT8 Value);
UINT16 IoWrite16(UINT16 Port, UINT16 Value);
UINT32 IoWrite32(UINT16 Port, UINT32 Value);

UINT8 MmioRead8(UINTN Address);
UINT16 MmioRead16(UINTN Address);
UINT32 MmioRead32(UINTN Address);
UINT64 MmioRead64(UINTN Address);
UINT8 MmioWrite8(UINTN Address, UINT8 Value);
UINT16 MmioWrite16(UINTN Address, UINT16 Value);
UINT32 MmioWrite32(UINTN Address, UINT32 Value);
UINT64 MmioWrite64(UINTN Address, UINT64 Value);

// A byte at any address, as the processor's load reads it: RAM, a
// device's register or ROM (the flash), or a page fault where nothing is
// mapped. On the machine this is one load instruction, as MmioRead8 is;
// the debug stub reads the memory its host names through it.
UINT8 MemoryRead8(UINTN Address);
// The same for a store: RAM, a device's register (the flash drops it, as
// a ROM does), or a page fault where nothing is mapped. The debug stub
// writes the memory its host names through it.
UINT8 MemoryWrite8(UINTN Address, UINT8 Value);

// A missing MSR raises #GP, as on the processor.
UINT64 AsmReadMsr64(UINT32 Index);
UINT64 AsmWriteMsr64(UINT32 Index, UINT64 Value);

void AsmCpuidEx(UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);
inline void AsmCpuid(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  AsmCpuidEx(Leaf, 0, Eax, Ebx, Ecx, Edx);
}

UINT64 AsmReadCr0(void);
UINT64 AsmReadCr2(void);
UINT64 AsmReadCr3(void);
UINT64 AsmReadCr4(void);
UINT64 AsmReadCr8(void);
UINT64 AsmWriteCr0(UINT64 Value);
UINT64 AsmWriteCr2(UINT64 Value);
UINT64 AsmWriteCr3(UINT64 Value);
UINT64 AsmWriteCr4(UINT64 Value);
UINT64 AsmWriteCr8(UINT64 Value);

// DR4 and DR5 are the processor's aliases of DR6 and DR7 while CR4.DE is
// clear; with CR4.DE set an access raises #UD. The machine decides.
UINT64 AsmReadDr0(void);
UINT64 AsmReadDr1(void);
UINT64 AsmReadDr2(void);
UINT64 AsmReadDr3(void);
UINT64 AsmReadDr4(void);
UINT64 AsmReadDr5(void);
UINT64 AsmReadDr6(void);
UINT64 AsmReadDr7(void);
UINT64 AsmWriteDr0(UINT64 Value);
UINT64 AsmWriteDr1(UINT64 Value);
UINT64 AsmWriteDr2(UINT64 Value);
UINT64 AsmWriteDr3(UINT64 Value);
UINT64 AsmWriteDr4(UINT64 Value);
UINT64 AsmWriteDr5(UINT64 Value);
UINT64 AsmWriteDr6(UINT64 Value);
UINT64 AsmWriteDr7(UINT64 Value);

UINT64 AsmReadXcr0(void);
UINT64 AsmWriteXcr0(UINT64 Value);

void AsmReadIdtr(IA32_DESCRIPTOR *Idtr);
void AsmWriteIdtr(const IA32_DESCRIPTOR *Idtr);
void AsmReadGdtr(IA32_DESCRIPTOR *Gdtr);
void AsmWriteGdtr(const IA32_DESCRIPTOR *Gdtr);
UINT16 AsmReadLdtr(void);
UINT16 AsmReadTr(void);

// FALSE when the processor had no random number ready.
BOOLEAN AsmRdRand64(UINT64 *Value);
UINT64 AsmReadTsc(void);
void CpuPause(void);
// HLT: waits for the next interrupt.
void CpuSleep(void);
void AsmWbinvd(void);

void EnableInterrupts(void);
void DisableInterrupts(void);
BOOLEAN GetInterruptState(void);
// Disables interrupts and returns the previous state.
BOOLEAN SaveAndDisableInterrupts(void);
BOOLEAN SetInterruptState(BOOLEAN Enabled);
// STI followed by HLT: wake on the next interrupt.
void EnableInterruptsAndSleep(void);

// Hands a status code to the board's status-code sink.
void HalReportStatusCode(UINT32 Type, UINT32 Value, UINT32 Instance, const EFI_GUID *CallerId,
                         const void *Data, UINTN DataSize);
