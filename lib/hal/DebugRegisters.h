// The debug registers' fields: DR7's enable bits and the type and length
// field of each of the four breakpoint slots (DR0-DR3), DR6's status bits,
// and CR4.DE. The breakpoint code, the debug services and the machine all
// read and build DR7 through these helpers.
//
//   Dr7 = Dr7WithSlotField(Dr7, 3, DR7_TYPE_IO, DR7_LENGTH_1);   // DR3 watches a port byte
//   Dr7 |= Dr7EnableBits(3);
//   if (Dr7SlotEnabled(Dr7, Slot) && Dr7SlotType(Dr7, Slot) == DR7_TYPE_IO) ...
#pragma once
#include "uefi/UefiBaseType.h"

// CR4.DE: I/O breakpoints exist, and DR4/DR5 no longer alias DR6/DR7.
#define CR4_DE (1ULL << 3)

#define DR7_SLOT_COUNT 4
// Bit 10 of DR7 is reserved and reads as one.
#define DR7_RESERVED_ONE 0x400ULL

// Breakpoint types (DR7 R/W codes).
#define DR7_TYPE_EXECUTE 0
#define DR7_TYPE_WRITE 1
#define DR7_TYPE_IO 2 // with CR4.DE set
#define DR7_TYPE_ACCESS 3
// Length codes (DR7 LEN codes) and the bytes they cover.
#define DR7_LENGTH_1 0
#define DR7_LENGTH_2 1
#define DR7_LENGTH_8 2
#define DR7_LENGTH_4 3

// The local and global enable bits of a slot.
constexpr UINT64 Dr7EnableBits(UINT32 Slot) {
  return 3ULL << (2 * Slot);
}

// The slot's four-bit type-and-length field: R/W in its low two bits, LEN
// in its high two, at bit 16 + 4 x slot.
constexpr UINT32 Dr7FieldShift(UINT32 Slot) {
  return 16 + 4 * Slot;
}
constexpr UINT64 Dr7FieldMask(UINT32 Slot) {
  return 0xFULL << Dr7FieldShift(Slot);
}

// Dr7 with the slot's field set to Type and LengthCode (each 0-3); the
// enable bits and the other slots are left as they were.
constexpr UINT64 Dr7WithSlotField(UINT64 Dr7, UINT32 Slot, UINT32 Type, UINT32 LengthCode) {
  return (Dr7 & ~Dr7FieldMask(Slot)) |
         ((UINT64)((LengthCode & 3) << 2 | (Type & 3)) << Dr7FieldShift(Slot));
}

constexpr BOOLEAN Dr7SlotEnabled(UINT64 Dr7, UINT32 Slot) {
  return (Dr7 & Dr7EnableBits(Slot)) != 0;
}
constexpr UINT32 Dr7SlotType(UINT64 Dr7, UINT32 Slot) {
  return (UINT32)(Dr7 >> Dr7FieldShift(Slot)) & 3;
}
constexpr UINT32 Dr7SlotLengthCode(UINT64 Dr7, UINT32 Slot) {
  return (UINT32)(Dr7 >> (Dr7FieldShift(Slot) + 2)) & 3;
}

// Bytes a length code covers (the code for 8 bytes is 2, not 3).
constexpr UINT32 Dr7LengthBytes(UINT32 LengthCode) {
  return LengthCode == DR7_LENGTH_1   ? 1
         : LengthCode == DR7_LENGTH_2 ? 2
         : LengthCode == DR7_LENGTH_4 ? 4
                                      : 8;
}

static_assert(Dr7WithSlotField(0, 3, DR7_TYPE_IO, DR7_LENGTH_1) == 0x20000000ULL);
static_assert(Dr7EnableBits(3) == 0xC0);
