// Small helpers that every firmware module wants once: MIN/MAX that refuse
// to mix signed and unsigned operands, and unaligned loads and stores for
// fields of packed records (HOBs, device paths, network headers).
//
//   UINTN Take = MIN(Remaining, (UINTN)sizeof(Header));
//   UINT32 Length = ReadUnaligned32(Record + 2);
#pragma once
#include "uefi/UefiBaseType.h"

#define MAX_UINT8 ((UINT8)0xFF)
#define MAX_UINT16 ((UINT16)0xFFFF)
#define MAX_UINT32 ((UINT32)0xFFFFFFFF)
#define MAX_UINT64 ((UINT64)0xFFFFFFFFFFFFFFFFULL)
#define MAX_UINTN MAX_UINT64
#define MAX_INT32 ((INT32)0x7FFFFFFF)
#define MAX_INT64 ((INT64)0x7FFFFFFFFFFFFFFFLL)
#define MAX_INTN MAX_INT64

namespace fw_detail {
template <bool Cond, typename T, typename U> struct Select { using Type = T; };
template <typename T, typename U> struct Select<false, T, U> { using Type = U; };
template <typename T> constexpr bool IsSigned = (T)-1 < (T)0;
// The wider of two integer types; comparisons are done in it.
template <typename T, typename U>
using Wider = typename Select<(sizeof(T) >= sizeof(U)), T, U>::Type;
} // namespace fw_detail

// Mixing signedness would compare a negative value as a huge unsigned one;
// callers cast a literal instead (MIN(Size, 16U)).
template <typename T, typename U> constexpr fw_detail::Wider<T, U> MIN(T A, U B) {
  static_assert(fw_detail::IsSigned<T> == fw_detail::IsSigned<U>, "MIN of signed and unsigned");
  return A < B ? (fw_detail::Wider<T, U>)A : (fw_detail::Wider<T, U>)B;
}

template <typename T, typename U> constexpr fw_detail::Wider<T, U> MAX(T A, U B) {
  static_assert(fw_detail::IsSigned<T> == fw_detail::IsSigned<U>, "MAX of signed and unsigned");
  return A > B ? (fw_detail::Wider<T, U>)A : (fw_detail::Wider<T, U>)B;
}

// Access through a one-byte-aligned type: the compiler emits a plain (x86
// tolerant) unaligned move and makes no alignment assumption it could
// exploit, and the sanitizers do not flag it.
typedef UINT16 __attribute__((aligned(1), may_alias)) UNALIGNED_UINT16;
typedef UINT32 __attribute__((aligned(1), may_alias)) UNALIGNED_UINT32;
typedef UINT64 __attribute__((aligned(1), may_alias)) UNALIGNED_UINT64;

inline UINT16 ReadUnaligned16(const void *Buffer) {
  return *(const UNALIGNED_UINT16 *)Buffer;
}
inline UINT32 ReadUnaligned32(const void *Buffer) {
  return *(const UNALIGNED_UINT32 *)Buffer;
}
inline UINT64 ReadUnaligned64(const void *Buffer) {
  return *(const UNALIGNED_UINT64 *)Buffer;
}

inline UINT16 WriteUnaligned16(void *Buffer, UINT16 Value) {
  *(UNALIGNED_UINT16 *)Buffer = Value;
  return Value;
}
inline UINT32 WriteUnaligned32(void *Buffer, UINT32 Value) {
  *(UNALIGNED_UINT32 *)Buffer = Value;
  return Value;
}
inline UINT64 WriteUnaligned64(void *Buffer, UINT64 Value) {
  *(UNALIGNED_UINT64 *)Buffer = Value;
  return Value;
}
