// Table-driven CRC-32; the table is computed by the compiler and lives in
// read-only data, so it is valid before any code has run.
#include "lib/support/Crc32.h"

namespace {

struct Crc32Table {
  UINT32 Entry[256];
};

constexpr Crc32Table MakeTable() {
  Crc32Table Table = {};
  for (UINT32 Index = 0; Index < 256; ++Index) {
    UINT32 Value = Index;
    for (int Bit = 0; Bit < 8; ++Bit)
      Value = (Value & 1) ? (Value >> 1) ^ 0xEDB88320U : Value >> 1;
    Table.Entry[Index] = Value;
  }
  return Table;
}

constexpr Crc32Table kCrc32Table = MakeTable();
static_assert(kCrc32Table.Entry[1] == 0x77073096U && kCrc32Table.Entry[255] == 0x2D02EF8DU);

} // namespace

UINT32 CalculateCrc32Continue(UINT32 PreviousCrc, const void *Data, UINTN Length) {
  const UINT8 *Byte = (const UINT8 *)Data;
  UINT32 Crc = ~PreviousCrc;
  for (UINTN Index = 0; Index < Length; ++Index)
    Crc = kCrc32Table.Entry[(Crc ^ Byte[Index]) & 0xFF] ^ (Crc >> 8);
  return ~Crc;
}

UINT32 CalculateCrc32(const void *Data, UINTN Length) {
  return CalculateCrc32Continue(0, Data, Length);
}
