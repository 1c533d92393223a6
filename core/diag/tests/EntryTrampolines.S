// Native trampolines of the interrupt-entry tests, in the firmware section
// so that the bridge treats their exceptions as firmware's.
        .section fwtext, "ax", @progbits

// uint64_t WriteBackProbe(void): a breakpoint; returns RAX as it comes back.
// A handler that moves RIP to WriteBackAlternate makes it return 2.
        .globl  WriteBackProbe, WriteBackAfterInt3, WriteBackAlternate
WriteBackProbe:
        xorl    %eax, %eax
        int3
WriteBackAfterInt3:
        ret
WriteBackAlternate:
        movl    $2, %eax
        ret

// uint64_t StepProbe(void): a breakpoint, then one instruction to step.
        .globl  StepProbe, StepAfterInt3, StepAfterMov
StepProbe:
        xorl    %eax, %eax
        int3
StepAfterInt3:
        movl    $0x1234, %eax
StepAfterMov:
        nop
        ret

// void ServiceProbe(SERVICE_PROBE_BLOCK *Block): loads every general
// register, RFLAGS and YMM0-15 from the block, executes int $0x21, and
// stores them all back into the block.
//   0x000 In[16]   RAX RBX RCX RDX RSI RDI RBP (RSP unused) R8-R15
//   0x080 InFlags
//   0x090 Out[16]
//   0x110 OutFlags
//   0x140 InYmm[16][32]
//   0x340 OutYmm[16][32]
        .globl  ServiceProbe
ServiceProbe:
        pushq   %rbp
        pushq   %rbx
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        pushq   %rdi
        .irp    n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
        vmovdqu 0x140 + 32 * \n(%rdi), %ymm\n
        .endr
        pushq   0x80(%rdi)
        popfq
        movq    0x00(%rdi), %rax
        movq    0x08(%rdi), %rbx
        movq    0x10(%rdi), %rcx
        movq    0x18(%rdi), %rdx
        movq    0x20(%rdi), %rsi
        movq    0x30(%rdi), %rbp
        movq    0x40(%rdi), %r8
        movq    0x48(%rdi), %r9
        movq    0x50(%rdi), %r10
        movq    0x58(%rdi), %r11
        movq    0x60(%rdi), %r12
        movq    0x68(%rdi), %r13
        movq    0x70(%rdi), %r14
        movq    0x78(%rdi), %r15
        movq    0x28(%rdi), %rdi
        int     $0x21
        pushfq
        pushq   %rdi
        movq    16(%rsp), %rdi
        movq    %rax, 0x90(%rdi)
        movq    %rbx, 0x98(%rdi)
        movq    %rcx, 0xA0(%rdi)
        movq    %rdx, 0xA8(%rdi)
        movq    %rsi, 0xB0(%rdi)
        movq    %rbp, 0xC0(%rdi)
        movq    %r8, 0xD0(%rdi)
        movq    %r9, 0xD8(%rdi)
        movq    %r10, 0xE0(%rdi)
        movq    %r11, 0xE8(%rdi)
        movq    %r12, 0xF0(%rdi)
        movq    %r13, 0xF8(%rdi)
        movq    %r14, 0x100(%rdi)
        movq    %r15, 0x108(%rdi)
        popq    %rax
        movq    %rax, 0xB8(%rdi)
        popq    %rax
        movq    %rax, 0x110(%rdi)
        cld
        .irp    n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
        vmovdqu %ymm\n, 0x340 + 32 * \n(%rdi)
        .endr
        vzeroupper
        popq    %rdi
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbx
        popq    %rbp
        ret

// uint64_t LoadFrom(uint64_t Address): a plain load, to fault on purpose.
        .globl  LoadFrom
LoadFrom:
        movq    (%rdi), %rax
        ret

        .section .note.GNU-stack, "", @progbits
