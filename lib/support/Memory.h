// Memory copy, fill, compare and scan, and GUID helpers. The same code runs
// in both builds; PE images also get memcpy/memset/memmove/memcmp from it,
// since the compiler emits calls to those for struct copies and large
// initialisers and an image links no C library.
//
//   CopyMem(&Header, Buffer, sizeof(Header));     // regions may overlap
//   SetMem32(Table, sizeof(Table), 0xAFAFAFAF);   // length in bytes
//   if (CompareGuid(&Hob->Name, &gEfiHobListGuid)) ...
#pragma once
#include "uefi/UefiBaseType.h"
#include "lib/support/Base.h"

// Copies Length bytes; overlapping regions are copied as if through a
// temporary buffer. Returns Destination.
void *CopyMem(void *Destination, const void *Source, UINTN Length);

// Fill Length bytes. The 16/32/64 forms take the length in bytes and
// write whole elements only; Buffer need not be aligned. Return Buffer.
void *SetMem(void *Buffer, UINTN Length, UINT8 Value);
void *SetMem16(void *Buffer, UINTN Length, UINT16 Value);
void *SetMem32(void *Buffer, UINTN Length, UINT32 Value);
void *SetMem64(void *Buffer, UINTN Length, UINT64 Value);
void *ZeroMem(void *Buffer, UINTN Length);

// 0 when equal; otherwise the difference of the first differing bytes
// (as unsigned values), First minus Second.
INTN CompareMem(const void *First, const void *Second, UINTN Length);

// The first byte equal to Value, or NULL.
void *ScanMem8(const void *Buffer, UINTN Length, UINT8 Value);

BOOLEAN CompareGuid(const EFI_GUID *First, const EFI_GUID *Second);
EFI_GUID *CopyGuid(EFI_GUID *Destination, const EFI_GUID *Source);
BOOLEAN IsZeroGuid(const EFI_GUID *Guid);
