// Firmware-side code for the exception-bridge tests: a minimal test IDT
// entry and trampolines that raise each kind of exception. It lives in the
// firmware code section, so the bridge treats its faults as firmware faults.
        .section fwtext,"ax",@progbits

.macro STUB vec, haserr
        .globl  TestStub\vec
TestStub\vec:
        .if \haserr == 0
        push    $0
        .endif
        push    $\vec
        jmp     TestCommonEntry
.endm

        STUB 0, 0
        STUB 1, 0
        STUB 3, 0
        STUB 6, 0
        STUB 13, 1
        STUB 14, 1
        STUB 33, 0

// Stack on entry: vector, error, rip, cs, rflags, rsp, ss. Saves the general
// registers (TestFrame), keeps the interrupted SSE state, calls the test's
// handler with the frame, and returns from the interrupt.
TestCommonEntry:
        push    %rax
        push    %rbx
        push    %rcx
        push    %rdx
        push    %rsi
        push    %rdi
        push    %rbp
        push    %r8
        push    %r9
        push    %r10
        push    %r11
        push    %r12
        push    %r13
        push    %r14
        push    %r15
        mov     %rsp, %rdi
        mov     %rsp, %rbx
        and     $-16, %rsp
        sub     $512, %rsp
        fxsave64 (%rsp)
        call    TestExceptionHandler
        fxrstor64 (%rsp)
        mov     %rbx, %rsp
        pop     %r15
        pop     %r14
        pop     %r13
        pop     %r12
        pop     %r11
        pop     %r10
        pop     %r9
        pop     %r8
        pop     %rbp
        pop     %rdi
        pop     %rsi
        pop     %rdx
        pop     %rcx
        pop     %rbx
        pop     %rax
        add     $16, %rsp
        iretq

// uint64_t TrapInt3(void): returns RAX as the handler left it.
        .globl  TrapInt3, TrapInt3After
TrapInt3:
        xor     %eax, %eax
        int3
TrapInt3After:
        ret

// uint64_t TrapInt21(Rcx, Rdx, R8, R9): the debug-service gate.
        .globl  TrapInt21, TrapInt21After
TrapInt21:
        mov     %rcx, %r9
        mov     %rdx, %r8
        mov     %rsi, %rdx
        mov     %rdi, %rcx
        xor     %eax, %eax
        int     $0x21
TrapInt21After:
        ret

// uint64_t TrapLoad(Address)
        .globl  TrapLoad, TrapLoadEnd
TrapLoad:
        mov     (%rdi), %rax
TrapLoadEnd:
        ret

// void TrapStore(Address)
        .globl  TrapStore, TrapStoreEnd
TrapStore:
        movq    $1, (%rdi)
TrapStoreEnd:
        ret

// uint64_t TrapDivide(void): divides 7 by zero.
        .globl  TrapDivide, TrapDivideAt, TrapDivideEnd
TrapDivide:
        xor     %ecx, %ecx
        mov     $7, %eax
        xor     %edx, %edx
TrapDivideAt:
        div     %ecx
TrapDivideEnd:
        ret

// void TrapUd2(void)
        .globl  TrapUd2, TrapUd2End
TrapUd2:
        ud2
TrapUd2End:
        ret

// uint64_t TrapStep(void): a breakpoint, then one instruction to step.
        .globl  TrapStep, TrapStepAfterInt3, TrapStepAfterMov
TrapStep:
        xor     %eax, %eax
        int3
TrapStepAfterInt3:
        mov     $0x1234, %eax
TrapStepAfterMov:
        nop
        ret

// uint32_t TrapPortIn(Port): a port read executed directly by firmware code.
        .globl  TrapPortIn
TrapPortIn:
        mov     %edi, %edx
        mov     $0xAAAAAAAA, %eax
        inb     %dx, %al
        ret

// void SpinInFirmware(volatile uint64_t *Running): says it runs, then
// spins in firmware code until something ends the process.
        .globl  SpinInFirmware
SpinInFirmware:
        movq    $1, (%rdi)
1:      pause
        jmp     1b

        .section .note.GNU-stack,"",@progbits
