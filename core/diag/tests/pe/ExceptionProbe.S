// Exception probes, assembled for the native build (ELF, in the firmware
// section) and for the PE32+ test image (COFF). Each probe saves every
// register either calling convention wants preserved, records its stack
// pointer, loads the patterns into all general registers and raises its
// vector. The faults also set TF just before the faulting instruction, so
// that the saved flags must come with TF cleared.

#ifdef __ELF__
        .section fwtext, "ax", @progbits
#define FUNCTION(Name) .globl Name; .type Name, @function; Name:
#define DATA .data
#else
        .text
#define FUNCTION(Name) .globl Name; .def Name; .scl 2; .type 32; .endef; Name:
#define DATA .data
#endif

.macro SAVE
        pushq   %rbx
        pushq   %rbp
        pushq   %rdi
        pushq   %rsi
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        movq    %rsp, ProbeSavedRsp(%rip)
.endm

.macro RESTORE
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rsi
        popq    %rdi
        popq    %rbp
        popq    %rbx
        ret
.endm

.macro PATTERNS
        movq    ProbePatterns+0(%rip), %rax
        movq    ProbePatterns+8(%rip), %rbx
        movq    ProbePatterns+16(%rip), %rcx
        movq    ProbePatterns+24(%rip), %rdx
        movq    ProbePatterns+32(%rip), %rsi
        movq    ProbePatterns+40(%rip), %rdi
        movq    ProbePatterns+48(%rip), %rbp
        movq    ProbePatterns+64(%rip), %r8
        movq    ProbePatterns+72(%rip), %r9
        movq    ProbePatterns+80(%rip), %r10
        movq    ProbePatterns+88(%rip), %r11
        movq    ProbePatterns+96(%rip), %r12
        movq    ProbePatterns+104(%rip), %r13
        movq    ProbePatterns+112(%rip), %r14
        movq    ProbePatterns+120(%rip), %r15
.endm

// Single-step armed: it would trap after the next instruction, which faults
// first.
.macro TRAP_FLAG
        pushfq
        orq     $0x100, (%rsp)
        popfq
.endm

        .p2align 4
FUNCTION(ProbeDivide)
        SAVE
        PATTERNS
        TRAP_FLAG
ProbeDivideAt:
        divq    ProbeZero(%rip)
ProbeDivideAfter:
        RESTORE

        .p2align 4
FUNCTION(ProbeBreakpoint)
        SAVE
        PATTERNS
ProbeBreakpointAt:
        int3
ProbeBreakpointAfter:
        RESTORE

        .p2align 4
FUNCTION(ProbeInvalidOpcode)
        SAVE
        PATTERNS
        TRAP_FLAG
ProbeInvalidOpcodeAt:
        ud2
ProbeInvalidOpcodeAfter:
        RESTORE

        .p2align 4
FUNCTION(ProbeGeneralProtection)
        SAVE
        PATTERNS
        TRAP_FLAG
ProbeGeneralProtectionAt:
        hlt                                     // privileged: #GP(0)
ProbeGeneralProtectionAfter:
        RESTORE

        .p2align 4
FUNCTION(ProbePageFault)
        SAVE
        PATTERNS
        TRAP_FLAG
ProbePageFaultAt:
        movq    %r11, 0x2000                    // a write to an unmapped page
ProbePageFaultAfter:
        RESTORE

        .p2align 4
FUNCTION(ProbeServiceGate)
        SAVE
        PATTERNS
ProbeServiceGateAt:
        int     $0x21
ProbeServiceGateAfter:
        RESTORE

        DATA
        .p2align 3
        .globl  ProbeTable
ProbeTable:
        .quad   ProbePatterns, ProbeSavedRsp, DebugPrint
        .quad   0, ProbeDivide, ProbeDivideAt, ProbeDivideAfter
        .quad   3, ProbeBreakpoint, ProbeBreakpointAt, ProbeBreakpointAfter
        .quad   6, ProbeInvalidOpcode, ProbeInvalidOpcodeAt, ProbeInvalidOpcodeAfter
        .quad   13, ProbeGeneralProtection, ProbeGeneralProtectionAt, ProbeGeneralProtectionAfter
        .quad   14, ProbePageFault, ProbePageFaultAt, ProbePageFaultAfter
        .quad   33, ProbeServiceGate, ProbeServiceGateAt, ProbeServiceGateAfter

// RCX's low 16 bits (0x7733) name no debug service.
ProbePatterns:
        .quad   0x1111A0A0A0A00000, 0x2222B1B1B1B10001, 0x3333C2C2C2C27733
        .quad   0x4444D3D3D3D30003, 0x5555E4E4E4E40004, 0x6666F5F5F5F50005
        .quad   0x7777060606060006, 0
        .quad   0x8888171717170008, 0x9999282828280009, 0xAAAA39393939000A
        .quad   0xBBBB4A4A4A4A000B, 0xCCCC5B5B5B5B000C, 0xDDDD6C6C6C6C000D
        .quad   0xEEEE7D7D7D7D000E, 0xFFFF8E8E8E8E000F
ProbeSavedRsp:
        .quad   0
ProbeZero:
        .quad   0

#ifdef __ELF__
        .section .note.GNU-stack, "", @progbits
#endif
