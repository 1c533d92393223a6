/* Offsets of DEBUG_STUB_STATE fields that the interrupt entry's assembly
   reads and writes (the software breakpoints it takes out of the code
   while a handler runs); Dispatch.cpp checks every one against the C
   layout. Plain defines only: this file is also read by the assembler. */
#pragma once

#define STUB_SOFTWARE_BYTES 4208
#define STUB_SOFTWARE_ADDRESSES 4272
#define STUB_LIFTED_SLOTS 4800
#define STUB_LIFT_DEPTH 4808
#define STUB_SOFTWARE_SLOTS 64
#define STUB_BREAKPOINT_OPCODE 0xCC
