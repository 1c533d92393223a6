// CallOnStack(Entry, Argument, StackTop): calls the EFIAPI function Entry
// with one argument on another stack, and comes back to the caller's stack
// if it returns. System V arguments: RDI = Entry, RSI = Argument, RDX = top.
// Entry starts with RBP 0, as after the earlier phase: a frame-pointer walk
// from inside it ends at its frame.
        .text
        .globl  CallOnStack
        .type   CallOnStack, @function
CallOnStack:
        push    %rbp
        mov     %rsp, %rbp
        push    %rbx
        push    %r12
        mov     %rsp, %rbx
        and     $-16, %rdx
        mov     %rdx, %rsp
        sub     $32, %rsp               // shadow space of the UEFI convention
        mov     %rsi, %rcx
        xor     %ebp, %ebp
        call    *%rdi
        mov     %rbx, %rsp
        pop     %r12
        pop     %rbx
        pop     %rbp
        ret
        .size   CallOnStack, .-CallOnStack
        .section .note.GNU-stack,"",@progbits
