// CRC-32 of the table headers and of data integrity checks: the reflected
// IEEE 802.3 polynomial (0xEDB88320), initial value 0xFFFFFFFF, final
// inversion; the same value as zlib's crc32().
//
//   Header->CRC32 = 0;
//   Header->CRC32 = CalculateCrc32(Header, Header->HeaderSize);
#pragma once
#include "uefi/UefiBaseType.h"

UINT32 CalculateCrc32(const void *Data, UINTN Length);

// Continues a CRC over more data: CalculateCrc32Continue(CalculateCrc32(A),
// B) equals the CRC of A followed by B. Start from 0 for the first block.
UINT32 CalculateCrc32Continue(UINT32 PreviousCrc, const void *Data, UINTN Length);
