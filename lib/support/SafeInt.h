// Checked arithmetic for sizes and offsets taken from outside input. Each
// helper stores the exact result and returns TRUE, or returns FALSE when the
// result does not fit the destination type (and leaves *Result unspecified).
//
//   UINTN End;
//   if (!SafeAdd(Offset, Length, &End) || End > BufferSize)
//     return EFI_INVALID_PARAMETER;
#pragma once
#include "uefi/UefiBaseType.h"

template <typename A, typename B, typename R>
constexpr BOOLEAN SafeAdd(A Left, B Right, R *Result) {
  return __builtin_add_overflow(Left, Right, Result) ? FALSE : TRUE;
}

template <typename A, typename B, typename R>
constexpr BOOLEAN SafeSub(A Left, B Right, R *Result) {
  return __builtin_sub_overflow(Left, Right, Result) ? FALSE : TRUE;
}

template <typename A, typename B, typename R>
constexpr BOOLEAN SafeMul(A Left, B Right, R *Result) {
  return __builtin_mul_overflow(Left, Right, Result) ? FALSE : TRUE;
}
