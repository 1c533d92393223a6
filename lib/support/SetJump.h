// Non-local return: SetJump records the registers that a function must
// preserve under the UEFI x64 convention; LongJump returns once more from
// that SetJump call, with a non-zero value. Used to abandon a deep call
// chain, for example an image whose entry calls Exit.
//
//   BASE_LIBRARY_JUMP_BUFFER Jump;
//   if (SetJump(&Jump) == 0) {
//     RunImage();            // may call LongJump(&Jump, 1) from any depth
//   } else {
//     // back here, with the stack as it was at SetJump
//   }
//
// The frame that called SetJump must still be live when LongJump runs.
// Locals of that frame changed after SetJump must be volatile to be read
// reliably after the jump.
#pragma once
#include "uefi/UefiBaseType.h"

// Layout shared with SetJump.S.
typedef struct {
  UINT64 Rbx;
  UINT64 Rsp;
  UINT64 Rbp;
  UINT64 Rdi;
  UINT64 Rsi;
  UINT64 R12;
  UINT64 R13;
  UINT64 R14;
  UINT64 R15;
  UINT64 Rip;
  UINT32 MxCsr;
  UINT16 FpuControlWord; // the x87 control word is preserved too
  UINT16 Reserved0;
  UINT64 Reserved1;
  UINT8 XmmBuffer[160]; // XMM6-XMM15
} __attribute__((aligned(16))) BASE_LIBRARY_JUMP_BUFFER;
static_assert(sizeof(BASE_LIBRARY_JUMP_BUFFER) == 0x100);
static_assert(OFFSET_OF(BASE_LIBRARY_JUMP_BUFFER, Rip) == 0x48);
static_assert(OFFSET_OF(BASE_LIBRARY_JUMP_BUFFER, MxCsr) == 0x50);
static_assert(OFFSET_OF(BASE_LIBRARY_JUMP_BUFFER, FpuControlWord) == 0x54);
static_assert(OFFSET_OF(BASE_LIBRARY_JUMP_BUFFER, XmmBuffer) == 0x60);

extern "C" {
// 0 when called; the LongJump value when returning through LongJump.
__attribute__((returns_twice)) UINTN EFIAPI SetJump(BASE_LIBRARY_JUMP_BUFFER *JumpBuffer);
// Value must not be 0: SetJump's caller could not tell the two returns apart.
__attribute__((noreturn)) void EFIAPI LongJump(BASE_LIBRARY_JUMP_BUFFER *JumpBuffer, UINTN Value);
// The register restore itself, without the checks; LongJump's back end.
__attribute__((noreturn)) void EFIAPI InternalLongJump(BASE_LIBRARY_JUMP_BUFFER *JumpBuffer,
                                                       UINTN Value);
}
