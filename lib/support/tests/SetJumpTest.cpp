// SetJump/LongJump: both returns, and every register the UEFI x64
// convention makes callee-saved, checked from assembly so that the
// compiler cannot hide a missed register.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "lib/support/Debug.h"
#include "lib/support/SetJump.h"

namespace {

// The assembly probe reads and writes this record only by the byte offsets checked below, so
// reordering or resizing a field also means changing the matching offset in the probe.
struct ProbeState {
  BASE_LIBRARY_JUMP_BUFFER Jump;
  UINT64 Value;    // passed to LongJump
  UINT64 Returned; // SetJump's second return value
  UINT64 Gpr[7];   // RBX RDI RSI R12 R13 R14 R15 after the jump
  // Stored by the probe right after its prologue, while RbpAfter is stored after the second return
  // from SetJump.
  UINT64 RbpBefore;
  UINT64 RbpAfter;
  // RSP as it is just before the 32-byte home space is reserved, so it should match RspAfter,
  // which is read after that space is released.
  UINT64 RspBefore;
  UINT64 RspAfter;
  UINT32 MxCsrAfter;
  UINT16 FpuControlWordAfter;
  // Brings the end of FpuControlWordAfter (0x16E) up to 0x170, where the probe stores XMM6.
  UINT16 Pad;
  // Ten registers of 16 bytes, filling 0x170 to 0x20F, stored in order from XMM6 to XMM15.
  alignas(16) UINT8 Xmm[10][16]; // XMM6-XMM15 after the jump
};
// Offsets used by the assembly below.
static_assert(offsetof(ProbeState, Value) == 0x100);
static_assert(offsetof(ProbeState, Returned) == 0x108);
static_assert(offsetof(ProbeState, Gpr) == 0x110);
static_assert(offsetof(ProbeState, RbpBefore) == 0x148);
// RbpAfter (0x150) and RspBefore (0x158) are not checked on their own, but they fall in the 8-byte
// slots between RbpBefore and RspAfter.
static_assert(offsetof(ProbeState, RspAfter) == 0x160);
static_assert(offsetof(ProbeState, MxCsrAfter) == 0x168);
// FpuControlWordAfter sits at 0x16C, which is MxCsrAfter plus 4, where the probe's fnstcw writes.
static_assert(offsetof(ProbeState, Xmm) == 0x170);

// These must equal the movabsq immediates in the probe, in the Gpr order. The assembly never reads
// this array, so changing a value here alone would fail the test.
const UINT64 kGprPatterns[7] = {0x1111111111111111ULL, 0x2222222222222222ULL, 0x3333333333333333ULL,
                                0x4444444444444444ULL, 0x5555555555555555ULL, 0x6666666666666666ULL,
                                0x7777777777777777ULL};
// Not the defaults: round toward zero in both units.
constexpr UINT32 kProbeMxCsr = 0x7F80;
// The probe loads 0x7F80 and 0x0F7F as literals, not from these constants, so the two places must
// be kept equal by hand.
constexpr UINT16 kProbeFpuControlWord = 0x0F7F;

} // namespace

extern "C" {
// 160 bytes, which is 10 registers of 16, loaded into XMM6 to XMM15 by the probe. It is extern "C"
// so the assembly can name it, and the test fills it before calling the probe.
UINT8 gProbeXmmPatterns[160];
// Defined by the top-level assembly below, with State passed in RDI.
void JumpProbe(ProbeState *State);

// Called by the probe after the first return: wrecks every callee-saved
// register (the compiler saves them in the prologue, but LongJump never
// comes back to the epilogue) and jumps.
[[noreturn]] void ClobberAndJump(ProbeState *State) {
  // Static so each one has a memory address for the "m" operands that ldmxcsr and fldcw need.
  // These are the usual reset values, so a control state that LongJump did not restore shows up as
  // a difference.
  static const UINT32 DefaultMxCsr = 0x1F80;
  static const UINT16 DefaultFpu = 0x037F;
  // Sets every checked register to a value other than its pattern. The clobber list makes the
  // compiler save them in the prologue, but since the function never returns, only LongJump can
  // bring back the probe's values.
  __asm__ volatile("movq $-1, %%rbx\n\t"
                   "movq $-1, %%rdi\n\t"
                   "movq $-1, %%rsi\n\t"
                   "movq $-1, %%r12\n\t"
                   "movq $-1, %%r13\n\t"
                   "movq $-1, %%r14\n\t"
                   "movq $-1, %%r15\n\t"
                   "pxor %%xmm6, %%xmm6\n\t"
                   "pxor %%xmm7, %%xmm7\n\t"
                   "pxor %%xmm8, %%xmm8\n\t"
                   "pxor %%xmm9, %%xmm9\n\t"
                   "pxor %%xmm10, %%xmm10\n\t"
                   "pxor %%xmm11, %%xmm11\n\t"
                   "pxor %%xmm12, %%xmm12\n\t"
                   "pxor %%xmm13, %%xmm13\n\t"
                   "pxor %%xmm14, %%xmm14\n\t"
                   "pxor %%xmm15, %%xmm15\n\t"
                   "ldmxcsr %0\n\t"
                   "fldcw %1"
                   :
                   : "m"(DefaultMxCsr), "m"(DefaultFpu)
                   : "rbx", "rdi", "rsi", "r12", "r13", "r14", "r15", "xmm6", "xmm7", "xmm8",
                     "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "memory");
  // Resumes inside the probe at SetJump's return, with RAX equal to State->Value (0x5A5A in the
  // test).
  LongJump(&State->Jump, State->Value);
}
}

// void JumpProbe(ProbeState *State), System V: loads known values into the
// callee-saved registers, calls SetJump (EFIAPI: buffer in RCX, 32 bytes of
// home space), lets ClobberAndJump jump back, and stores what arrived.
__asm__(R"(
        .text
        .globl  JumpProbe
        .type   JumpProbe, @function
JumpProbe:
        pushq   %rbp
        movq    %rsp, %rbp
        pushq   %rbx
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        subq    $24, %rsp
        movq    %rdi, -48(%rbp)
        stmxcsr -56(%rbp)
        fnstcw  -52(%rbp)
        movq    %rbp, 0x148(%rdi)
        movl    $0x7F80, -64(%rbp)
        ldmxcsr -64(%rbp)
        movw    $0x0F7F, -64(%rbp)
        fldcw   -64(%rbp)
        leaq    gProbeXmmPatterns(%rip), %rax
        movdqu  0x00(%rax), %xmm6
        movdqu  0x10(%rax), %xmm7
        movdqu  0x20(%rax), %xmm8
        movdqu  0x30(%rax), %xmm9
        movdqu  0x40(%rax), %xmm10
        movdqu  0x50(%rax), %xmm11
        movdqu  0x60(%rax), %xmm12
        movdqu  0x70(%rax), %xmm13
        movdqu  0x80(%rax), %xmm14
        movdqu  0x90(%rax), %xmm15
        movq    %rdi, %rcx
        movq    %rsp, 0x158(%rcx)
        movabsq $0x1111111111111111, %rbx
        movabsq $0x2222222222222222, %rdi
        movabsq $0x3333333333333333, %rsi
        movabsq $0x4444444444444444, %r12
        movabsq $0x5555555555555555, %r13
        movabsq $0x6666666666666666, %r14
        movabsq $0x7777777777777777, %r15
        subq    $32, %rsp
        call    SetJump
        addq    $32, %rsp
        testq   %rax, %rax
        jnz     1f
        movq    -48(%rbp), %rdi
        call    ClobberAndJump
        ud2
1:
        movq    -48(%rbp), %rcx
        movq    %rax, 0x108(%rcx)
        movq    %rbx, 0x110(%rcx)
        movq    %rdi, 0x118(%rcx)
        movq    %rsi, 0x120(%rcx)
        movq    %r12, 0x128(%rcx)
        movq    %r13, 0x130(%rcx)
        movq    %r14, 0x138(%rcx)
        movq    %r15, 0x140(%rcx)
        movq    %rbp, 0x150(%rcx)
        movq    %rsp, 0x160(%rcx)
        stmxcsr 0x168(%rcx)
        fnstcw  0x16C(%rcx)
        movdqu  %xmm6, 0x170(%rcx)
        movdqu  %xmm7, 0x180(%rcx)
        movdqu  %xmm8, 0x190(%rcx)
        movdqu  %xmm9, 0x1A0(%rcx)
        movdqu  %xmm10, 0x1B0(%rcx)
        movdqu  %xmm11, 0x1C0(%rcx)
        movdqu  %xmm12, 0x1D0(%rcx)
        movdqu  %xmm13, 0x1E0(%rcx)
        movdqu  %xmm14, 0x1F0(%rcx)
        movdqu  %xmm15, 0x200(%rcx)
        ldmxcsr -56(%rbp)
        fldcw   -52(%rbp)
        addq    $24, %rsp
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbx
        popq    %rbp
        ret
        .size   JumpProbe, . - JumpProbe
)");

namespace {

TEST(SetJumpTest, LongJumpRestoresEveryCalleeSavedRegister) {
  for (UINTN I = 0; I < sizeof(gProbeXmmPatterns); ++I)
    gProbeXmmPatterns[I] = (UINT8)(I * 13 + 5);
  // Zeroed so that any field the probe fails to write reads as 0 and does not match.
  ProbeState State = {};
  State.Value = 0x5A5A;
  JumpProbe(&State);
  // Returned is RAX after the second return from SetJump.
  EXPECT_EQ(0x5A5Au, State.Returned);
  for (int I = 0; I < 7; ++I)
    EXPECT_EQ(kGprPatterns[I], State.Gpr[I]) << "register " << I;
  EXPECT_EQ(State.RbpBefore, State.RbpAfter);
  EXPECT_EQ(State.RspBefore, State.RspAfter);
  EXPECT_EQ(kProbeMxCsr, State.MxCsrAfter & 0xFFC0); // control bits; flags may differ
  EXPECT_EQ(kProbeFpuControlWord, State.FpuControlWordAfter);
  // Compares all 160 bytes at once, so a register restored into the wrong slot fails.
  EXPECT_EQ(0, memcmp(State.Xmm, gProbeXmmPatterns, sizeof(State.Xmm)));
}

// Shared by the two tests below, and global so JumpFromDeeper can reach it without a parameter.
BASE_LIBRARY_JUMP_BUFFER gJump;

// noinline and recursion put Depth+1 real frames between SetJump and LongJump. For example, Depth
// 3 jumps from the fourth nested call. Only the innermost call reaches LongJump, and the outer
// calls never resume.
__attribute__((noinline)) void JumpFromDeeper(UINTN Depth, UINTN Value) {
  if (Depth != 0)
    JumpFromDeeper(Depth - 1, Value);
  LongJump(&gJump, Value);
}

TEST(SetJumpTest, ReturnsOnceThenEachLongJumpValue) {
  // Both are changed after SetJump and read after a LongJump, so they must be volatile to keep
  // their values across the jump.
  volatile UINTN Seen[6] = {};
  volatile UINTN Count = 0;
  UINTN Value = SetJump(&gJump);
  Seen[Count] = Value;
  Count = Count + 1;
  // Count is 1 after the first return, giving a jump with 1, and so on up to 5, which jumps with
  // ~0. At 6 the loop stops, leaving Seen as {0,1,2,3,4,~0}.
  if (Count < 6)
    JumpFromDeeper(Count, Count == 5 ? ~(UINTN)0 : Count); // any non-zero value
  const UINTN Expected[6] = {0, 1, 2, 3, 4, ~(UINTN)0};
  for (int I = 0; I < 6; ++I)
    EXPECT_EQ(Expected[I], Seen[I]) << "return " << I;
}

TEST(SetJumpDeathTest, LongJumpWithZeroAsserts) {
  // The death expectation depends on LongJump asserting on 0, so without assertions the test is
  // skipped. The empty pattern accepts any output.
  if (!FW_ASSERTS_ENABLED)
    GTEST_SKIP() << "assertions are compiled out";
  EXPECT_DEATH(
      {
        if (SetJump(&gJump) == 0)
          LongJump(&gJump, 0);
      },
      "");
}

} // namespace
