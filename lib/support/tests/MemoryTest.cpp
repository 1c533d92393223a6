// Memory routines, GUID helpers and the small arithmetic helpers.
#include <gtest/gtest.h>

#include <cstring>

#include "lib/support/Memory.h"
#include "lib/support/SafeInt.h"

namespace {

// Every copy direction, overlap distance and chunk boundary, against memmove.
TEST(MemoryTest, CopyMemMatchesMemmoveForEveryOverlap) {
  // The lengths straddle the 8-byte chunk size (7, 8, 9) and include zero.
  const UINTN Lengths[] = {0, 1, 7, 8, 9, 16, 31, 64};
  // A negative shift puts the destination before the source, a positive one after it. Any
  // magnitude below Length overlaps. With Source 40 the destination runs from 23 to 57, and 57 +
  // 64 = 121 still fits in 128 bytes.
  const INTN Shifts[] = {-17, -9, -8, -1, 0, 1, 7, 8, 9, 17};
  for (UINTN Length : Lengths) {
    for (INTN Shift : Shifts) {
      SCOPED_TRACE(testing::Message() << "length " << Length << " shift " << Shift);
      UINT8 Actual[128];
      UINT8 Expected[128];
      // 37 is odd, so the 128 pattern bytes are all distinct. A byte copied from the wrong offset
      // therefore shows up in the memcmp.
      for (UINTN I = 0; I < sizeof(Actual); ++I)
        Actual[I] = Expected[I] = (UINT8)(I * 37 + 11);
      const UINTN Source = 40;
      const UINTN Destination = (UINTN)((INTN)Source + Shift);
      // CopyMem must return its destination, and it must match memmove byte for byte across the
      // whole buffer.
      EXPECT_EQ(CopyMem(Actual + Destination, Actual + Source, Length), Actual + Destination);
      memmove(Expected + Destination, Expected + Source, Length);
      EXPECT_EQ(0, memcmp(Actual, Expected, sizeof(Actual)));
    }
  }
}

// Fills at odd addresses and lengths: whole elements only, in memory order,
// and never a byte past the end.
TEST(MemoryTest, SetMemFormsWriteWholeElementsOnly) {
  // Written is Length cut down to whole elements. SetMem16 with 19 bytes writes 18, SetMem32 with
  // 19 writes 16, and SetMem64 with 23 writes two elements, 16 bytes.
  struct Case {
    const char *Name;
    void (*Fill)(UINT8 *Start, UINTN Length);
    UINTN Length;
    UINTN Written;
    // The bytes are listed in memory order, low byte first: 0x1234 is stored as 0x34, 0x12.
    UINT8 Pattern[8]; // the bytes of one element
    UINTN PatternSize;
  };
  const Case Cases[] = {
      {"SetMem", [](UINT8 *P, UINTN N) { SetMem(P, N, 0xA5); }, 19, 19, {0xA5}, 1},
      {"SetMem16", [](UINT8 *P, UINTN N) { SetMem16(P, N, 0x1234); }, 19, 18, {0x34, 0x12}, 2},
      {"SetMem32",
       [](UINT8 *P, UINTN N) { SetMem32(P, N, 0x12345678); },
       19,
       16,
       {0x78, 0x56, 0x34, 0x12},
       4},
      {"SetMem64",
       [](UINT8 *P, UINTN N) { SetMem64(P, N, 0x0123456789ABCDEFULL); },
       23,
       16,
       {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01},
       8},
      {"ZeroMem", [](UINT8 *P, UINTN N) { ZeroMem(P, N); }, 13, 13, {0}, 1},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    UINT8 Buffer[40];
    memset(Buffer, 0xEE, sizeof(Buffer));
    C.Fill(Buffer + 3, C.Length); // unaligned on purpose
    for (UINTN I = 0; I < sizeof(Buffer); ++I) {
      // Bytes 3 up to 3 + Written - 1 must repeat the pattern. The three bytes before and every
      // byte after must keep 0xEE.
      bool Inside = I >= 3 && I < 3 + C.Written;
      UINT8 Want = Inside ? C.Pattern[(I - 3) % C.PatternSize] : 0xEE;
      EXPECT_EQ(Want, Buffer[I]) << "byte " << I;
    }
  }
}

TEST(MemoryTest, CompareMemReportsFirstDifferenceAsUnsigned) {
  UINT8 A[32];
  UINT8 B[32];
  for (UINTN I = 0; I < sizeof(A); ++I)
    A[I] = B[I] = (UINT8)I;
  EXPECT_EQ(0, CompareMem(A, B, sizeof(A)));
  EXPECT_EQ(0, CompareMem(A, B, 0));
  // A difference inside an equal-looking 8-byte chunk, then a later one
  // that must not be the one reported.
  A[13] = 0x90;
  A[20] = 0x00;
  // The result is the difference of the first unequal bytes, taken as unsigned: 0x90 - 13 = 131.
  // The later byte 20 would have given 0 - 20, which is negative.
  EXPECT_EQ(0x90 - 13, CompareMem(A, B, sizeof(A)));
  EXPECT_EQ(13 - 0x90, CompareMem(B, A, sizeof(A)));
  // Thirteen bytes stop just before the first difference, so they compare equal.
  EXPECT_EQ(0, CompareMem(A, B, 13));
}

TEST(MemoryTest, ScanMem8FindsFirstMatchWithinLength) {
  const UINT8 Data[] = {1, 2, 3, 2, 1};
  EXPECT_EQ(&Data[1], ScanMem8(Data, sizeof(Data), 2));
  // A length of 2 covers only 1 and 2, so 3 is not found. A length of 0 finds nothing.
  EXPECT_EQ(nullptr, ScanMem8(Data, 2, 3));
  EXPECT_EQ(nullptr, ScanMem8(Data, 0, 1));
}

TEST(MemoryTest, GuidHelpers) {
  const EFI_GUID A = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  EFI_GUID B = A;
  EXPECT_TRUE(CompareGuid(&A, &B));
  B.Data4[7] ^= 1;
  EXPECT_FALSE(CompareGuid(&A, &B));
  B.Data4[7] ^= 1;
  // Flipping the top bit of Data1 shows that the comparison covers the leading fields, not only
  // Data4.
  B.Data1 ^= 0x80000000;
  EXPECT_FALSE(CompareGuid(&A, &B));

  // Unaligned storage, as GUIDs inside packed records are.
  alignas(8) UINT8 Storage[17] = {};
  // Storage + 1 is misaligned for the 32-bit Data1. The zero-initialized storage makes IsZeroGuid
  // true before the copy.
  EFI_GUID *Unaligned = (EFI_GUID *)(Storage + 1);
  EXPECT_TRUE(IsZeroGuid(Unaligned));
  EXPECT_EQ(Unaligned, CopyGuid(Unaligned, &A));
  EXPECT_EQ(0, memcmp(Storage + 1, &A, sizeof(A)));
  EXPECT_FALSE(IsZeroGuid(Unaligned));
}

TEST(MemoryTest, UnalignedAccessKeepsByteOrder) {
  UINT8 Buffer[11] = {};
  // The write returns its value. The bytes go low first: 0x88 at Buffer[3] and 0x11 at Buffer[10].
  EXPECT_EQ(0x1122334455667788ULL, WriteUnaligned64(Buffer + 3, 0x1122334455667788ULL));
  EXPECT_EQ(0x88, Buffer[3]);
  EXPECT_EQ(0x11, Buffer[10]);
  // A 32-bit read at the same address yields the low half.
  EXPECT_EQ(0x55667788U, ReadUnaligned32(Buffer + 3));
  // Bytes 1 and 2 lie outside 3 to 10, so the 64-bit read afterwards still sees the first write.
  WriteUnaligned16(Buffer + 1, 0xBEEF);
  EXPECT_EQ(0xEF, Buffer[1]);
  EXPECT_EQ(0xBEEF, ReadUnaligned16(Buffer + 1));
  EXPECT_EQ(0x1122334455667788ULL, ReadUnaligned64(Buffer + 3));
}

TEST(SafeIntTest, DetectsOverflowAtTheBoundary) {
  UINTN Sum = 0;
  // MAX_UINTN - 1 + 1 lands exactly on the maximum and succeeds; one more fails.
  EXPECT_TRUE(SafeAdd((UINTN)MAX_UINTN - 1, (UINTN)1, &Sum));
  EXPECT_EQ(MAX_UINTN, Sum);
  EXPECT_FALSE(SafeAdd((UINTN)MAX_UINTN, (UINTN)1, &Sum));
  // The result type decides: the sum fits UINT64 but not UINT32.
  UINT32 Narrow = 0;
  // 0xFFFFFFFF + 1 = 0x100000000, which has no UINT32 form.
  EXPECT_FALSE(SafeAdd(0xFFFFFFFFULL, 1ULL, &Narrow));
  UINTN Product = 0;
  // 2^32 times 0xFFFFFFFF is 0xFFFFFFFF00000000, which fits in 64 bits, while 2^32 times 2^32 =
  // 2^64 does not.
  EXPECT_TRUE(SafeMul((UINTN)0x100000000ULL, (UINTN)0xFFFFFFFFULL, &Product));
  EXPECT_FALSE(SafeMul((UINTN)0x100000000ULL, (UINTN)0x100000000ULL, &Product));
  UINTN Difference = 0;
  EXPECT_FALSE(SafeSub((UINTN)1, (UINTN)2, &Difference));
  // MIN and MAX work in constant expressions and with mixed operand types.
  static_assert(MIN(3U, 5ULL) == 3 && MAX((INT8)-3, 7) == 7);
}

} // namespace
