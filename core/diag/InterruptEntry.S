// Interrupt entry of the core: the 256 vector stubs, CommonInterruptEntry
// and the recovery point.
//
// The firmware runs at user privilege on the virtual board: the exception
// bridge pushes the processor's interrupt frame and resumes at the stub the
// IDT names, and iretq returns as on the machine. What user mode cannot do
// is left to lib/hal (control, debug and descriptor-table registers, the
// interrupt flag, through SaveProcessorRegisters and
// RestoreProcessorRegisters); segment registers are read but never loaded
// (FS holds the host's thread data); and the interrupted code's SSE/AVX
// state is saved around the handler, which is compiled code that uses
// those registers.
#include "core/diag/ContextOffsets.h"
#include "core/diag/StubStateOffsets.h"

        .section fwtext, "ax", @progbits

#define RFLAGS_TF 0x100
#define RFLAGS_RF 0x10000
#define MXCSR_DEFAULT 0x1F80

// ---- Vector stubs --------------------------------------------------------------------
// Stub n sits at InterruptVectorStubs + 9 n: a 2-byte prefix, a 5-byte near
// call to CommonInterruptEntry, and the vector as a 16-bit word, so that the
// return address pushed by the call points at the vector word. The prefix
// pushes a zero error code where the processor pushes none, is two no-ops
// where it pushes one (10-14, 17), and spins in place for a double fault (8),
// which is never reported.
        .globl  InterruptVectorStubs
        .type   InterruptVectorStubs, @object
InterruptVectorStubs:
        .set    vector, 0
        .rept   256
        .if     vector == 8
        .byte   0xEB, 0xFE                      // jmp .
        .elseif (vector >= 10 && vector <= 14) || vector == 17
        .byte   0x90, 0x90                      // nop; nop
        .else
        .byte   0x6A, 0x00                      // push $0
        .endif
        .byte   0xE8                            // call CommonInterruptEntry
        .long   CommonInterruptEntry - (. + 4)
        .word   vector
        .set    vector, vector + 1
        .endr
        .size   InterruptVectorStubs, . - InterruptVectorStubs

// ---- CommonInterruptEntry ---------------------------------------------------------------
// On entry, with the machine's interrupt flag cleared by the gate:
//   0(%rsp) address of the stub's vector word   8(%rsp) error code
//   16 RIP   24 CS   32 RFLAGS   40 RSP   48 SS
// Register use across the calls (callee-saved in every convention used):
//   %rbp  the frame above (0 interrupted RBP, 8 vector word address,
//         16 error code, 24 RIP, 32 CS, 40 RFLAGS, 48 RSP, 56 SS)
//   %r12  the saved context (EFI_SYSTEM_CONTEXT_X64)
//   %r13  the XSAVE area of the interrupted code's extended state
        .p2align 4
        .globl  CommonInterruptEntry
        .type   CommonInterruptEntry, @function
CommonInterruptEntry:
        // The handler is compiled code and assumes DF clear; the interrupted
        // DF comes back with RFLAGS at iretq.
        cld
        pushq   %rbp
        movq    %rsp, %rbp
        subq    $CTX_SIZE, %rsp
        andq    $-16, %rsp

        // General registers.
        movq    %rax, CTX_RAX(%rsp)
        movq    %rbx, CTX_RBX(%rsp)
        movq    %rcx, CTX_RCX(%rsp)
        movq    %rdx, CTX_RDX(%rsp)
        movq    %rsi, CTX_RSI(%rsp)
        movq    %rdi, CTX_RDI(%rsp)
        movq    %r8, CTX_R8(%rsp)
        movq    %r9, CTX_R9(%rsp)
        movq    %r10, CTX_R10(%rsp)
        movq    %r11, CTX_R11(%rsp)
        movq    %r12, CTX_R12(%rsp)
        movq    %r13, CTX_R13(%rsp)
        movq    %r14, CTX_R14(%rsp)
        movq    %r15, CTX_R15(%rsp)
        movq    0(%rbp), %rax
        movq    %rax, CTX_RBP(%rsp)
        movq    %rsp, %r12
        // Before any compiled code runs: the software breakpoints out of the
        // code (the handler's print, port and SMC routines may carry one).
        call    LiftSoftwareBreakpoints

        // Data selectors as they are; they are never reloaded.
        xorl    %eax, %eax
        movw    %gs, %ax
        movq    %rax, CTX_GS(%r12)
        movw    %fs, %ax
        movq    %rax, CTX_FS(%r12)
        movw    %es, %ax
        movq    %rax, CTX_ES(%r12)
        movw    %ds, %ax
        movq    %rax, CTX_DS(%r12)

        // The interrupt frame; the saved flags have TF clear, so that a
        // handler that leaves the record alone does not single-step.
        movq    16(%rbp), %rax
        movq    %rax, CTX_EXCEPTION_DATA(%r12)
        movq    24(%rbp), %rax
        movq    %rax, CTX_RIP(%r12)
        movq    32(%rbp), %rax
        movq    %rax, CTX_CS(%r12)
        movq    40(%rbp), %rax
        andq    $~RFLAGS_TF, %rax
        movq    %rax, CTX_RFLAGS(%r12)
        movq    48(%rbp), %rax
        movq    %rax, CTX_RSP(%r12)
        movq    56(%rbp), %rax
        movq    %rax, CTX_SS(%r12)
        movq    $0, CTX_CR1(%r12)

        // The FX area of the record is reserved, not filled: zero it so
        // that nobody reads stale stack as register state.
        leaq    CTX_FX_SAVE_STATE(%r12), %rdi
        movl    $CTX_FX_SAVE_QWORDS, %ecx
        xorl    %eax, %eax
        rep stosq

        // The interrupted code's x87/SSE/AVX state, every component the
        // host enables in XCR0, in an area sized by CPUID leaf 0xD
        // (unprivileged) and aligned as XSAVE requires.
        movl    $0xD, %eax
        xorl    %ecx, %ecx
        cpuid
        movl    %ebx, %ebx
        subq    %rbx, %rsp
        andq    $-64, %rsp
        // XRSTOR faults on a header with reserved bits set: clear it.
        xorl    %eax, %eax
        movq    %rax, 512(%rsp)
        movq    %rax, 520(%rsp)
        movq    %rax, 528(%rsp)
        movq    %rax, 536(%rsp)
        movq    %rax, 544(%rsp)
        movq    %rax, 552(%rsp)
        movq    %rax, 560(%rsp)
        movq    %rax, 568(%rsp)
        movl    $-1, %eax
        movl    $-1, %edx
        xsave64 (%rsp)
        movq    %rsp, %r13

        // A known floating-point environment for the handler, and the
        // 32-byte home area of the EFIAPI calls below (RSP stays 16-aligned).
        subq    $48, %rsp
        fninit
        movl    $MXCSR_DEFAULT, 32(%rsp)
        ldmxcsr 32(%rsp)

        movq    %r12, %rcx
        call    SaveProcessorRegisters

        movq    %r12, %rcx
        movq    8(%rbp), %rax
        movzwl  (%rax), %edx
        call    DispatchException

        // Last hardware-layer work: after this no hal call may run, so no
        // timer tick can be taken between restoring IF and the iretq.
        movq    %r12, %rcx
        call    RestoreProcessorRegisters
        // After the last compiled code: the breakpoints back in.
        call    PlaceSoftwareBreakpoints

        movq    %r13, %rsp
        movl    $-1, %eax
        movl    $-1, %edx
        xrstor64 (%rsp)
        movq    %r12, %rsp

        // The interrupt frame takes RIP, RFLAGS (RF set, so that an
        // instruction breakpoint at the resume address does not fire again at
        // once) and RBP from the record. CS, SS and RSP stay as the frame has
        // them: changes of those in the record have no effect.
        movq    CTX_RIP(%rsp), %rax
        movq    %rax, 24(%rbp)
        movq    CTX_RFLAGS(%rsp), %rax
        orq     $RFLAGS_RF, %rax
        movq    %rax, 40(%rbp)
        movq    CTX_RBP(%rsp), %rax
        movq    %rax, 0(%rbp)

        movq    CTX_RAX(%rsp), %rax
        movq    CTX_RBX(%rsp), %rbx
        movq    CTX_RCX(%rsp), %rcx
        movq    CTX_RDX(%rsp), %rdx
        movq    CTX_RSI(%rsp), %rsi
        movq    CTX_RDI(%rsp), %rdi
        movq    CTX_R8(%rsp), %r8
        movq    CTX_R9(%rsp), %r9
        movq    CTX_R10(%rsp), %r10
        movq    CTX_R11(%rsp), %r11
        movq    CTX_R12(%rsp), %r12
        movq    CTX_R13(%rsp), %r13
        movq    CTX_R14(%rsp), %r14
        movq    CTX_R15(%rsp), %r15
        movq    %rbp, %rsp
        popq    %rbp
        addq    $16, %rsp                       // vector word address, error code
        iretq
        .size   CommonInterruptEntry, . - CommonInterruptEntry

// ---- Recovery point ------------------------------------------------------------------
// Buffer: RBX, RBP, RDI, RSI, R12, R13, R14, R15, the stack pointer after
// our return, our return address. These eight registers are every
// general register a caller may keep live across a call in either calling
// convention of the firmware; the native convention keeps no vector
// register across a call, so none needs saving.

// UINT64 SetRecoveryPoint(UINT64 *Buffer)
        .p2align 4
        .globl  SetRecoveryPoint
        .type   SetRecoveryPoint, @function
SetRecoveryPoint:
        movq    %rbx, 0(%rdi)
        movq    %rbp, 8(%rdi)
        movq    %rdi, 16(%rdi)
        movq    %rsi, 24(%rdi)
        movq    %r12, 32(%rdi)
        movq    %r13, 40(%rdi)
        movq    %r14, 48(%rdi)
        movq    %r15, 56(%rdi)
        leaq    8(%rsp), %rax
        movq    %rax, 64(%rdi)
        movq    (%rsp), %rax
        movq    %rax, 72(%rdi)
        xorl    %eax, %eax
        ret
        .size   SetRecoveryPoint, . - SetRecoveryPoint

// void RecoveryPointJump(UINT64 *Buffer, UINT64 Value)
        .p2align 4
        .globl  RecoveryPointJump
        .type   RecoveryPointJump, @function
RecoveryPointJump:
        movq    %rsi, %rax
        testq   %rax, %rax
        jnz     1f
        movl    $1, %eax                        // the second return is never 0
1:      movq    0(%rdi), %rbx
        movq    8(%rdi), %rbp
        movq    24(%rdi), %rsi
        movq    32(%rdi), %r12
        movq    40(%rdi), %r13
        movq    48(%rdi), %r14
        movq    56(%rdi), %r15
        movq    72(%rdi), %rcx
        movq    64(%rdi), %rsp
        movq    16(%rdi), %rdi
        jmpq    *%rcx
        .size   RecoveryPointJump, . - RecoveryPointJump

// ---- Software breakpoints while a handler runs ------------------------------------------
// Both are called from CommonInterruptEntry only, run no compiled code and
// use RAX, RCX, RDX and RDI, which the entry has saved. Only the entry that
// comes from outside any handler (LiftDepth 0 to 1) takes the breakpoints
// out, and only its return puts them back; a nested entry (a print from a
// handler, a fault) changes nothing.

// Each software slot whose breakpoint byte stands in the code: the
// replaced byte goes back, and its bit in LiftedSlots is set.
        .p2align 4
        .type   LiftSoftwareBreakpoints, @function
LiftSoftwareBreakpoints:
        leaq    gDebugStubState(%rip), %rdi
        incq    STUB_LIFT_DEPTH(%rdi)
        cmpq    $1, STUB_LIFT_DEPTH(%rdi)
        jne     3f
        xorl    %ecx, %ecx
1:      movq    STUB_SOFTWARE_ADDRESSES(%rdi,%rcx,8), %rdx
        testq   %rdx, %rdx
        jz      2f
        // Another byte there: someone wrote over the breakpoint, theirs stays.
        cmpb    $STUB_BREAKPOINT_OPCODE, (%rdx)
        jne     2f
        movb    STUB_SOFTWARE_BYTES(%rdi,%rcx), %al
        movb    %al, (%rdx)
        btsq    %rcx, STUB_LIFTED_SLOTS(%rdi)
2:      incl    %ecx
        cmpl    $STUB_SOFTWARE_SLOTS, %ecx
        jb      1b
3:      ret
        .size   LiftSoftwareBreakpoints, . - LiftSoftwareBreakpoints

// Each slot of LiftedSlots that still holds an address gets its breakpoint
// byte again, over the byte that stands there now (the debugger may have
// written it), which becomes the replaced byte.
        .p2align 4
        .type   PlaceSoftwareBreakpoints, @function
PlaceSoftwareBreakpoints:
        leaq    gDebugStubState(%rip), %rdi
        cmpq    $0, STUB_LIFT_DEPTH(%rdi)
        je      3f
        decq    STUB_LIFT_DEPTH(%rdi)
        jnz     3f
        xorl    %ecx, %ecx
1:      btq     %rcx, STUB_LIFTED_SLOTS(%rdi)
        jnc     2f
        movq    STUB_SOFTWARE_ADDRESSES(%rdi,%rcx,8), %rdx
        testq   %rdx, %rdx
        jz      2f
        movb    (%rdx), %al
        movb    %al, STUB_SOFTWARE_BYTES(%rdi,%rcx)
        movb    $STUB_BREAKPOINT_OPCODE, (%rdx)
2:      incl    %ecx
        cmpl    $STUB_SOFTWARE_SLOTS, %ecx
        jb      1b
        movq    $0, STUB_LIFTED_SLOTS(%rdi)
3:      ret
        .size   PlaceSoftwareBreakpoints, . - PlaceSoftwareBreakpoints

// Everything above is the entry's code.
        .globl  InterruptEntryCodeEnd
        .type   InterruptEntryCodeEnd, @object
InterruptEntryCodeEnd:

        .section .note.GNU-stack, "", @progbits
