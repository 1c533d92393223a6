// ImageDebugBreakpoint(UINT32 Action, UINT64 ImageBase, EFI_GUID *Uuid,
// UINT32 Adjustment): the core calls it whenever an image is loaded or
// unloaded, and it does nothing. A host debugger sets a breakpoint here and
// reads the four arguments in RCX, RDX, R8 and R9, where the UEFI calling
// convention puts them. Written in assembly so that no compiler can inline
// it, drop it or fold it with another function that does nothing: its
// address must be its own.
        .section fwtext, "ax", @progbits

        .globl  ImageDebugBreakpoint
        .type   ImageDebugBreakpoint, @function
        .p2align 4
ImageDebugBreakpoint:
        pushq   %rbp
        movq    %rsp, %rbp
        popq    %rbp
        ret
        .size   ImageDebugBreakpoint, . - ImageDebugBreakpoint

        .section .note.GNU-stack, "", @progbits
