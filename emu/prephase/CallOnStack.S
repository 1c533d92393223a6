// CallOnStack(Entry, Argument, StackTop, Hooks): on the stack below
// StackTop, calls Hooks->Arrived(Hooks), then the EFIAPI function
// Entry(Argument), then, if it returns, Hooks->Leaving(Hooks), and comes
// back to the caller's stack. System V arguments: RDI = Entry, RSI =
// Argument, RDX = top, RCX = Hooks (two function pointers first). The hooks
// are host code that announces the switches to AddressSanitizer. Entry
// starts with RBP 0, as after the earlier phase: a frame-pointer walk from
// inside it ends at its frame.
        .text
        .globl  CallOnStack
        .type   CallOnStack, @function
CallOnStack:
        push    %rbp
        mov     %rsp, %rbp
        push    %rbx
        push    %r12
        push    %r13
        push    %r14
        mov     %rsp, %rbx
        mov     %rdi, %r12
        mov     %rsi, %r13
        mov     %rcx, %r14
        and     $-16, %rdx
        mov     %rdx, %rsp
        sub     $32, %rsp               // shadow space of the UEFI convention
        mov     %r14, %rdi
        call    *(%r14)                 // Hooks->Arrived(Hooks)
        mov     %r13, %rcx
        xor     %ebp, %ebp
        call    *%r12                   // Entry(Argument)
        mov     %r14, %rdi
        call    *8(%r14)                // Hooks->Leaving(Hooks)
        mov     %rbx, %rsp
        pop     %r14
        pop     %r13
        pop     %r12
        pop     %rbx
        pop     %rbp
        ret
        .size   CallOnStack, .-CallOnStack
        .section .note.GNU-stack,"",@progbits
