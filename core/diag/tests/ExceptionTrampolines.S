// Exceptions raised from firmware code (the firmware section) for the
// exception handler's tests.
        .section fwtext, "ax", @progbits

// void RaiseVector32(void): software interrupt 32, a vector without a name.
        .globl  RaiseVector32
RaiseVector32:
        int     $32
        ret

// void RaiseWithFrame(uint64_t Rbp): a breakpoint with RBP set to Rbp, so
// that the handler's backtrace walks from there.
        .globl  RaiseWithFrame
RaiseWithFrame:
        push    %rbp
        mov     %rdi, %rbp
        int3
        pop     %rbp
        ret

// uint64_t BreakWithRax(uint64_t Rax): a breakpoint with RAX = Rax, then
// RAX = Rax again (a 3-byte move a debugger may step over); returns RAX.
        .globl  BreakWithRax
BreakWithRax:
        mov     %rdi, %rax
        int3
        mov     %rdi, %rax
        ret

        .section .note.GNU-stack, "", @progbits
