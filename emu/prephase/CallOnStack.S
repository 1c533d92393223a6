// CallOnStack(Entry, Argument, StackTop): calls the EFIAPI function Entry
// with one argument on another stack, and comes back to the caller's stack
// if it returns. System V arguments: RDI = Entry, RSI = Argument, RDX = top.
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
        call    *%rdi
        mov     %rbx, %rsp
        pop     %r12
        pop     %rbx
        pop     %rbp
        ret
        .size   CallOnStack, .-CallOnStack
        .section .note.GNU-stack,"",@progbits
