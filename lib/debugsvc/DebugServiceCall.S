// The debug-service call stub: software interrupt 0x21 with the UEFI x64
// calling convention, for the native core and for PE images alike. Code and
// the three arguments already sit in RCX, RDX, R8 and R9 where the service
// gate reads them; the result comes back in RAX.

#ifdef __ELF__
// Native firmware code lives in its own section (see cmake/fwtext.h), so
// that the exception bridge treats the software interrupt as firmware's.
        .section fwtext, "ax", @progbits
#define FUNCTION(Name) .globl Name; .type Name, @function; Name:
#define END(Name) .size Name, . - Name
#else
        .text
#define FUNCTION(Name) .globl Name; .def Name; .scl 2; .type 32; .endef; Name:
#define END(Name)
#endif

        .p2align 4
FUNCTION(DebugServiceCall)
        // A frame of our own: the backtrace service walks RBP from the
        // saved context into our callers.
        pushq   %rbp
        movq    %rsp, %rbp
        int     $0x21
        popq    %rbp
        ret
END(DebugServiceCall)

#ifdef __ELF__
        .section .note.GNU-stack, "", @progbits
#endif
