// Processor context at an exception or interrupt, as the interrupt entry
// saves it and handlers (the CPU protocol's, the debug-support protocol's)
// receive it; plus the debug-support protocol itself. The x64 context is
// written and read by assembly, so its offsets are fixed here once.
#pragma once
#include "uefi/UefiBaseType.h"

typedef INTN EFI_EXCEPTION_TYPE;

// x64 exception vectors.
#define EXCEPT_X64_DIVIDE_ERROR 0
#define EXCEPT_X64_DEBUG 1
#define EXCEPT_X64_NMI 2
#define EXCEPT_X64_BREAKPOINT 3
#define EXCEPT_X64_OVERFLOW 4
#define EXCEPT_X64_BOUND 5
#define EXCEPT_X64_INVALID_OPCODE 6
#define EXCEPT_X64_DOUBLE_FAULT 8
#define EXCEPT_X64_INVALID_TSS 10
#define EXCEPT_X64_SEG_NOT_PRESENT 11
#define EXCEPT_X64_STACK_FAULT 12
#define EXCEPT_X64_GP_FAULT 13
#define EXCEPT_X64_PAGE_FAULT 14
#define EXCEPT_X64_FP_ERROR 16
#define EXCEPT_X64_ALIGNMENT_CHECK 17
#define EXCEPT_X64_MACHINE_CHECK 18
#define EXCEPT_X64_SIMD 19

// The FXSAVE image of the x87, MMX and SSE state (the 64-bit form, with
// 16 XMM registers). Reserved1 holds MXCSR and its mask.
typedef struct {
  UINT16 Fcw;
  UINT16 Fsw;
  UINT16 Ftw;
  UINT16 Opcode;
  UINT64 Rip;
  UINT64 DataOffset;
  UINT8 Reserved1[8];
  UINT8 St0Mm0[10], Reserved2[6];
  UINT8 St1Mm1[10], Reserved3[6];
  UINT8 St2Mm2[10], Reserved4[6];
  UINT8 St3Mm3[10], Reserved5[6];
  UINT8 St4Mm4[10], Reserved6[6];
  UINT8 St5Mm5[10], Reserved7[6];
  UINT8 St6Mm6[10], Reserved8[6];
  UINT8 St7Mm7[10], Reserved9[6];
  UINT8 Xmm0[16];
  UINT8 Xmm1[16];
  UINT8 Xmm2[16];
  UINT8 Xmm3[16];
  UINT8 Xmm4[16];
  UINT8 Xmm5[16];
  UINT8 Xmm6[16];
  UINT8 Xmm7[16];
  UINT8 Xmm8[16];
  UINT8 Xmm9[16];
  UINT8 Xmm10[16];
  UINT8 Xmm11[16];
  UINT8 Xmm12[16];
  UINT8 Xmm13[16];
  UINT8 Xmm14[16];
  UINT8 Xmm15[16];
  UINT8 Reserved11[6 * 16];
} EFI_FX_SAVE_STATE_X64;
static_assert(sizeof(EFI_FX_SAVE_STATE_X64) == 512);
static_assert(OFFSET_OF(EFI_FX_SAVE_STATE_X64, Rip) == 8);
static_assert(OFFSET_OF(EFI_FX_SAVE_STATE_X64, Reserved1) == 24);
static_assert(OFFSET_OF(EFI_FX_SAVE_STATE_X64, St0Mm0) == 32);
static_assert(OFFSET_OF(EFI_FX_SAVE_STATE_X64, Xmm0) == 160);
static_assert(OFFSET_OF(EFI_FX_SAVE_STATE_X64, Reserved11) == 416);

// Segment registers, LDTR and TR hold the selector in the low 16 bits.
// Gdtr and Idtr hold the table limit, zero-extended (element 0), and the
// table base (element 1).
typedef struct EFI_SYSTEM_CONTEXT_X64 EFI_SYSTEM_CONTEXT_X64;
struct EFI_SYSTEM_CONTEXT_X64 {
  UINT64 ExceptionData; // the error code, for vectors that push one
  EFI_FX_SAVE_STATE_X64 FxSaveState;
  UINT64 Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  UINT64 Cr0, Cr1 /* reserved */, Cr2, Cr3, Cr4, Cr8;
  UINT64 Rflags;
  UINT64 Ldtr, Tr;
  UINT64 Gdtr[2], Idtr[2];
  UINT64 Rip;
  UINT64 Gs, Fs, Es, Ds, Cs, Ss;
  UINT64 Rdi, Rsi, Rbp, Rsp, Rbx, Rdx, Rcx, Rax;
  UINT64 R8, R9, R10, R11, R12, R13, R14, R15;
};
static_assert(sizeof(EFI_SYSTEM_CONTEXT_X64) == 856);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, ExceptionData) == 0);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, FxSaveState) == 8);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Dr0) == 520);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Dr3) == 544);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Dr6) == 552);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Dr7) == 560);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Cr0) == 568);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Cr1) == 576);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Cr2) == 584);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Cr3) == 592);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Cr4) == 600);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Cr8) == 608);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Rflags) == 616);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Ldtr) == 624);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Tr) == 632);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Gdtr) == 640);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Idtr) == 656);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Rip) == 672);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Gs) == 680);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Cs) == 712);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Ss) == 720);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Rdi) == 728);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Rsp) == 752);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, Rax) == 784);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, R8) == 792);
static_assert(OFFSET_OF(EFI_SYSTEM_CONTEXT_X64, R15) == 848);

// Contexts of the other processor types, named only so that the union
// below has its full shape.
typedef struct EFI_SYSTEM_CONTEXT_EBC EFI_SYSTEM_CONTEXT_EBC;
typedef struct EFI_SYSTEM_CONTEXT_IA32 EFI_SYSTEM_CONTEXT_IA32;
typedef struct EFI_SYSTEM_CONTEXT_IPF EFI_SYSTEM_CONTEXT_IPF;
typedef struct EFI_SYSTEM_CONTEXT_ARM EFI_SYSTEM_CONTEXT_ARM;
typedef struct EFI_SYSTEM_CONTEXT_AARCH64 EFI_SYSTEM_CONTEXT_AARCH64;
typedef struct EFI_SYSTEM_CONTEXT_RISCV64 EFI_SYSTEM_CONTEXT_RISCV64;

// Passed by value to handlers: one pointer, to the context of the
// processor the firmware runs on.
typedef union {
  EFI_SYSTEM_CONTEXT_EBC *SystemContextEbc;
  EFI_SYSTEM_CONTEXT_IA32 *SystemContextIa32;
  EFI_SYSTEM_CONTEXT_X64 *SystemContextX64;
  EFI_SYSTEM_CONTEXT_IPF *SystemContextIpf;
  EFI_SYSTEM_CONTEXT_ARM *SystemContextArm;
  EFI_SYSTEM_CONTEXT_AARCH64 *SystemContextAArch64;
  EFI_SYSTEM_CONTEXT_RISCV64 *SystemContextRiscV64;
} EFI_SYSTEM_CONTEXT;
static_assert(sizeof(EFI_SYSTEM_CONTEXT) == 8);

// ---- Debug-support protocol -------------------------------------------------------

typedef enum : UINT32 {
  IsaIa32 = 0x014C,
  IsaX64 = 0x8664,
  IsaIpf = 0x0200,
  IsaEbc = 0x0EBC,
  IsaArm = 0x01C2,
  IsaAArch64 = 0xAA64,
  IsaRiscV32 = 0x5032,
  IsaRiscV64 = 0x5064,
  IsaRiscV128 = 0x5128,
} EFI_INSTRUCTION_SET_ARCHITECTURE;
static_assert(sizeof(EFI_INSTRUCTION_SET_ARCHITECTURE) == 4);

typedef struct EFI_DEBUG_SUPPORT_PROTOCOL EFI_DEBUG_SUPPORT_PROTOCOL;

// Called from the timer interrupt, so that a debugger can poll its line.
typedef void(EFIAPI *EFI_PERIODIC_CALLBACK)(EFI_SYSTEM_CONTEXT SystemContext);
// Called on the exception; changes to the context take effect on return.
typedef void(EFIAPI *EFI_EXCEPTION_CALLBACK)(EFI_EXCEPTION_TYPE ExceptionType,
                                             EFI_SYSTEM_CONTEXT SystemContext);

typedef EFI_STATUS(EFIAPI *EFI_GET_MAXIMUM_PROCESSOR_INDEX)(EFI_DEBUG_SUPPORT_PROTOCOL *This,
                                                            UINTN *MaxProcessorIndex);
// A NULL callback unregisters; registering over an existing one is refused.
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_PERIODIC_CALLBACK)(EFI_DEBUG_SUPPORT_PROTOCOL *This,
                                                           UINTN ProcessorIndex,
                                                           EFI_PERIODIC_CALLBACK PeriodicCallback);
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_EXCEPTION_CALLBACK)(
    EFI_DEBUG_SUPPORT_PROTOCOL *This, UINTN ProcessorIndex,
    EFI_EXCEPTION_CALLBACK ExceptionCallback, EFI_EXCEPTION_TYPE ExceptionType);
typedef EFI_STATUS(EFIAPI *EFI_INVALIDATE_INSTRUCTION_CACHE)(EFI_DEBUG_SUPPORT_PROTOCOL *This,
                                                             UINTN ProcessorIndex, VOID *Start,
                                                             UINT64 Length);

struct EFI_DEBUG_SUPPORT_PROTOCOL {
  EFI_INSTRUCTION_SET_ARCHITECTURE Isa;
  EFI_GET_MAXIMUM_PROCESSOR_INDEX GetMaximumProcessorIndex;
  EFI_REGISTER_PERIODIC_CALLBACK RegisterPeriodicCallback;
  EFI_REGISTER_EXCEPTION_CALLBACK RegisterExceptionCallback;
  EFI_INVALIDATE_INSTRUCTION_CACHE InvalidateInstructionCache;
};
static_assert(sizeof(EFI_DEBUG_SUPPORT_PROTOCOL) == 40);
static_assert(OFFSET_OF(EFI_DEBUG_SUPPORT_PROTOCOL, GetMaximumProcessorIndex) == 8);
static_assert(OFFSET_OF(EFI_DEBUG_SUPPORT_PROTOCOL, InvalidateInstructionCache) == 32);
