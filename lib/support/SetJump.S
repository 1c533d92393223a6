// SetJump and the register restore of LongJump, for both the ELF (native)
// and the COFF (PE image) builds. Both functions are EFIAPI in both builds:
// the buffer arrives in RCX, the value in RDX. The offsets are those of
// BASE_LIBRARY_JUMP_BUFFER in SetJump.h.

#ifdef __ELF__
// Native firmware code lives in its own section (see cmake/fwtext.h).
        .section fwtext, "ax", @progbits
#define FUNCTION(Name) .globl Name; .type Name, @function; Name:
#define END(Name) .size Name, . - Name
#else
        .text
#define FUNCTION(Name) .globl Name; .def Name; .scl 2; .type 32; .endef; Name:
#define END(Name)
#endif

        .p2align 4
FUNCTION(SetJump)
        movq    %rbx, 0x00(%rcx)
        leaq    8(%rsp), %rax           // the stack pointer after our return
        movq    %rax, 0x08(%rcx)
        movq    %rbp, 0x10(%rcx)
        movq    %rdi, 0x18(%rcx)
        movq    %rsi, 0x20(%rcx)
        movq    %r12, 0x28(%rcx)
        movq    %r13, 0x30(%rcx)
        movq    %r14, 0x38(%rcx)
        movq    %r15, 0x40(%rcx)
        movq    (%rsp), %rax            // our return address
        movq    %rax, 0x48(%rcx)
        stmxcsr 0x50(%rcx)
        fnstcw  0x54(%rcx)
        // Unaligned stores: a buffer in pool memory may be only 8-aligned.
        movdqu  %xmm6, 0x60(%rcx)
        movdqu  %xmm7, 0x70(%rcx)
        movdqu  %xmm8, 0x80(%rcx)
        movdqu  %xmm9, 0x90(%rcx)
        movdqu  %xmm10, 0xA0(%rcx)
        movdqu  %xmm11, 0xB0(%rcx)
        movdqu  %xmm12, 0xC0(%rcx)
        movdqu  %xmm13, 0xD0(%rcx)
        movdqu  %xmm14, 0xE0(%rcx)
        movdqu  %xmm15, 0xF0(%rcx)
        xorl    %eax, %eax
        ret
END(SetJump)

        .p2align 4
FUNCTION(InternalLongJump)
        movq    0x00(%rcx), %rbx
        movq    0x10(%rcx), %rbp
        movq    0x18(%rcx), %rdi
        movq    0x20(%rcx), %rsi
        movq    0x28(%rcx), %r12
        movq    0x30(%rcx), %r13
        movq    0x38(%rcx), %r14
        movq    0x40(%rcx), %r15
        ldmxcsr 0x50(%rcx)
        fldcw   0x54(%rcx)
        movdqu  0x60(%rcx), %xmm6
        movdqu  0x70(%rcx), %xmm7
        movdqu  0x80(%rcx), %xmm8
        movdqu  0x90(%rcx), %xmm9
        movdqu  0xA0(%rcx), %xmm10
        movdqu  0xB0(%rcx), %xmm11
        movdqu  0xC0(%rcx), %xmm12
        movdqu  0xD0(%rcx), %xmm13
        movdqu  0xE0(%rcx), %xmm14
        movdqu  0xF0(%rcx), %xmm15
        movq    %rdx, %rax
        movq    0x08(%rcx), %rsp
        jmpq    *0x48(%rcx)
END(InternalLongJump)

#ifdef __ELF__
        .section .note.GNU-stack, "", @progbits
#endif
