/* Offsets of EFI_SYSTEM_CONTEXT_X64 fields for the interrupt entry's
   assembly; Dispatch.cpp checks every one against the C layout. Plain
   defines only: this file is also read by the assembler. */
#pragma once

#define CTX_EXCEPTION_DATA 0
#define CTX_FX_SAVE_STATE 8
#define CTX_FX_SAVE_QWORDS 64
#define CTX_DR0 520
#define CTX_CR1 576
#define CTX_RFLAGS 616
#define CTX_RIP 672
#define CTX_GS 680
#define CTX_FS 688
#define CTX_ES 696
#define CTX_DS 704
#define CTX_CS 712
#define CTX_SS 720
#define CTX_RDI 728
#define CTX_RSI 736
#define CTX_RBP 744
#define CTX_RSP 752
#define CTX_RBX 760
#define CTX_RDX 768
#define CTX_RCX 776
#define CTX_RAX 784
#define CTX_R8 792
#define CTX_R9 800
#define CTX_R10 808
#define CTX_R11 816
#define CTX_R12 824
#define CTX_R13 832
#define CTX_R14 840
#define CTX_R15 848
#define CTX_SIZE 856
