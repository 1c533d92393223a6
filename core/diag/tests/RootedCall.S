// RootedCall(Function, Argument): calls Function(Argument) (System V) with
// RBP 0, as the earlier phase enters the core, so that a frame-pointer walk
// from inside Function ends at Function's own frame instead of running on
// into the test framework and the C library.
        .text
        .globl  RootedCall
        .type   RootedCall, @function
RootedCall:
        push    %rbp
        mov     %rsp, %rbp
        push    %rbx
        sub     $8, %rsp                // 16-byte alignment at the call
        mov     %rdi, %rax
        mov     %rsi, %rdi
        xor     %ebp, %ebp
        call    *%rax
        add     $8, %rsp                // RBP is 0 here: unwind by RSP
        pop     %rbx
        pop     %rbp
        ret
        .size   RootedCall, .-RootedCall
        .section .note.GNU-stack,"",@progbits
