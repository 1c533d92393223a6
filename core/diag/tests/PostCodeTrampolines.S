// Port instructions on port 0x80 in every form the POST-code watch decodes,
// executed directly by firmware code (the firmware section).
        .section fwtext, "ax", @progbits

        .globl  PostOutImmediateByte, PostOutImmediateDword, PostOutDxWord
        .globl  PostOutDxDword, PostInDxByte, PostInImmediateByte

// void PostOut...(uint32_t Value)
PostOutImmediateByte:
        movl    %edi, %eax
        outb    %al, $0x80
        ret
PostOutImmediateDword:
        movl    %edi, %eax
        outl    %eax, $0x80
        ret
PostOutDxWord:
        movl    %edi, %eax
        movl    $0x80, %edx
        outw    %ax, %dx
        ret
PostOutDxDword:
        movl    %edi, %eax
        movl    $0x80, %edx
        outl    %eax, %dx
        ret
// uint32_t PostIn...(void)
PostInDxByte:
        movl    $0x80, %edx
        xorl    %eax, %eax
        inb     %dx, %al
        ret
PostInImmediateByte:
        xorl    %eax, %eax
        inb     $0x80, %al
        ret

// void RaiseBreakpoint(void), void RaiseInvalidOpcode(void)
        .globl  RaiseBreakpoint, RaiseInvalidOpcode
RaiseBreakpoint:
        int3
        ret
RaiseInvalidOpcode:
        ud2
        ret

        .section .note.GNU-stack, "", @progbits
