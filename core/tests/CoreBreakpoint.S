// A breakpoint in firmware code (the firmware section), for the tests that
// need the debug stub to take an exception.
        .section fwtext, "ax", @progbits

// void CoreTestBreakpoint(void)
        .globl  CoreTestBreakpoint
CoreTestBreakpoint:
        int3
        ret

        .section .note.GNU-stack, "", @progbits
