// Memory routines of the firmware. They move eight bytes at a time through
// unaligned accesses (cheap on x86) and finish byte by byte.
//
// These bodies must never turn into calls to memcpy/memset: in a PE image
// those are implemented on top of them. The firmware builds are
// freestanding (no builtin idiom recognition) and the no_builtin attribute
// keeps it so should a build ever drop that flag.
#include "lib/support/Memory.h"

#define FW_NO_BUILTIN __attribute__((no_builtin))

FW_NO_BUILTIN static void CopyForward(UINT8 *Destination, const UINT8 *Source, UINTN Length) {
  // Safe for Destination below Source even when the regions overlap: each
  // chunk is read completely before it is written, and writes stay below
  // the bytes still to be read.
  while (Length >= 8) {
    WriteUnaligned64(Destination, ReadUnaligned64(Source));
    Destination += 8;
    Source += 8;
    Length -= 8;
  }
  while (Length != 0) {
    *Destination++ = *Source++;
    --Length;
  }
}

FW_NO_BUILTIN static void CopyBackward(UINT8 *Destination, const UINT8 *Source, UINTN Length) {
  // Mirror image of CopyForward, for Destination above Source.
  Destination += Length;
  Source += Length;
  while (Length >= 8) {
    Destination -= 8;
    Source -= 8;
    WriteUnaligned64(Destination, ReadUnaligned64(Source));
    Length -= 8;
  }
  while (Length != 0) {
    *--Destination = *--Source;
    --Length;
  }
}

FW_NO_BUILTIN void *CopyMem(void *Destination, const void *Source, UINTN Length) {
  UINT8 *D = (UINT8 *)Destination;
  const UINT8 *S = (const UINT8 *)Source;
  if (Length == 0 || D == S)
    return Destination;
  // Compare as integers: the regions need not belong to one object.
  if ((UINTN)D < (UINTN)S || (UINTN)D - (UINTN)S >= Length)
    CopyForward(D, S, Length);
  else
    CopyBackward(D, S, Length);
  return Destination;
}

FW_NO_BUILTIN static void FillPattern(UINT8 *Buffer, UINTN Length, UINT64 Pattern) {
  while (Length >= 8) {
    WriteUnaligned64(Buffer, Pattern);
    Buffer += 8;
    Length -= 8;
  }
  // The tail continues the pattern in memory order.
  for (UINTN Index = 0; Index < Length; ++Index)
    Buffer[Index] = (UINT8)(Pattern >> (8 * Index));
}

void *SetMem(void *Buffer, UINTN Length, UINT8 Value) {
  FillPattern((UINT8 *)Buffer, Length, Value * 0x0101010101010101ULL);
  return Buffer;
}

void *SetMem16(void *Buffer, UINTN Length, UINT16 Value) {
  FillPattern((UINT8 *)Buffer, Length & ~(UINTN)1, Value * 0x0001000100010001ULL);
  return Buffer;
}

void *SetMem32(void *Buffer, UINTN Length, UINT32 Value) {
  FillPattern((UINT8 *)Buffer, Length & ~(UINTN)3, Value * 0x0000000100000001ULL);
  return Buffer;
}

void *SetMem64(void *Buffer, UINTN Length, UINT64 Value) {
  FillPattern((UINT8 *)Buffer, Length & ~(UINTN)7, Value);
  return Buffer;
}

void *ZeroMem(void *Buffer, UINTN Length) {
  FillPattern((UINT8 *)Buffer, Length, 0);
  return Buffer;
}

FW_NO_BUILTIN INTN CompareMem(const void *First, const void *Second, UINTN Length) {
  const UINT8 *A = (const UINT8 *)First;
  const UINT8 *B = (const UINT8 *)Second;
  // Skip equal chunks quickly; the differing chunk is then scanned by bytes.
  while (Length >= 8 && ReadUnaligned64(A) == ReadUnaligned64(B)) {
    A += 8;
    B += 8;
    Length -= 8;
  }
  for (; Length != 0; ++A, ++B, --Length) {
    if (*A != *B)
      return (INTN)*A - (INTN)*B;
  }
  return 0;
}

FW_NO_BUILTIN void *ScanMem8(const void *Buffer, UINTN Length, UINT8 Value) {
  const UINT8 *P = (const UINT8 *)Buffer;
  for (; Length != 0; ++P, --Length) {
    if (*P == Value)
      return (void *)P;
  }
  return nullptr;
}

BOOLEAN CompareGuid(const EFI_GUID *First, const EFI_GUID *Second) {
  const UINT8 *A = (const UINT8 *)First;
  const UINT8 *B = (const UINT8 *)Second;
  return ReadUnaligned64(A) == ReadUnaligned64(B) &&
                 ReadUnaligned64(A + 8) == ReadUnaligned64(B + 8)
             ? TRUE
             : FALSE;
}

EFI_GUID *CopyGuid(EFI_GUID *Destination, const EFI_GUID *Source) {
  // Both halves are read before either is written: the two may overlap.
  UINT64 Low = ReadUnaligned64(Source);
  UINT64 High = ReadUnaligned64((const UINT8 *)Source + 8);
  WriteUnaligned64(Destination, Low);
  WriteUnaligned64((UINT8 *)Destination + 8, High);
  return Destination;
}

BOOLEAN IsZeroGuid(const EFI_GUID *Guid) {
  return (ReadUnaligned64(Guid) | ReadUnaligned64((const UINT8 *)Guid + 8)) == 0 ? TRUE : FALSE;
}
