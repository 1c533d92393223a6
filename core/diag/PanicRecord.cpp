// The panic record and its hand-over to the security coprocessor: the
// boot-log ring is put in order in place, the headline and header are
// written, the CRC computed, and the record streamed to the SMC through
// LGPB, LGPD and LGPE.
#include "core/diag/DebugStub.h"
#include "lib/smc/Smc.h"
#include "lib/support/Base.h"
#include "lib/support/Crc32.h"
#include "lib/support/Memory.h"
#include "lib/support/Print.h"

namespace {

constexpr UINT64 kPanicRecordVersion = 1;
constexpr UINT32 kPanicRecordHeaderSize = 24;
// The CRC covers everything after the magic and the CRC itself.
constexpr UINTN kCrcStart = OFFSET_OF(PANIC_RECORD_HEADER, Version);
constexpr CHAR8 kHeadlinePrefix[] = "panic(EFI): ";

void Reverse(UINT8 *Bytes, UINT32 Count) {
  for (UINT32 Low = 0, High = Count; Low + 1 < High; ++Low, --High) {
    UINT8 T = Bytes[Low];
    Bytes[Low] = Bytes[High - 1];
    Bytes[High - 1] = T;
  }
}

// Rotates Ring so that the byte at First comes first, in place (three
// reversals: no second buffer of the ring's size is needed).
void RotateToFront(UINT8 *Ring, UINT32 Size, UINT32 First) {
  Reverse(Ring, First);
  Reverse(Ring + First, Size - First);
  Reverse(Ring, Size);
}

void WriteChunk(const UINT8 *Data, UINT32 Count) {
  UINT8 Chunk[SMC_PANIC_CHUNK_SIZE] = {};
  for (UINT32 I = 0; I < Count; ++I)
    Chunk[I] = Data[I];
  Chunk[SMC_PANIC_CHUNK_DATA] = Count == SMC_PANIC_CHUNK_DATA
                                    ? (UINT8)SMC_PANIC_CHUNK_FULL
                                    : (UINT8)(SMC_PANIC_CHUNK_BIAS - Count);
  // The coprocessor takes what it can: a refused chunk is not retried.
  (void)SmcWriteKey(SMC_KEY_LGPD, sizeof Chunk, Chunk);
}

BOOLEAN KeyExists(SmcKey Key) {
  UINT8 Length, Attribute;
  UINT32 Type;
  return SmcGetKeyInfo(Key, &Length, &Type, &Attribute);
}

void WriteOne(SmcKey Key) {
  UINT8 One = 1;
  (void)SmcWriteKey(Key, 1, &One);
}

} // namespace

void BuildPanicRecord(DIAG_RECORD *Record, UINT8 *Ring, UINT32 Size, PANIC_RECORD_HEADER *Header,
                      UINT32 *WriteIndex, UINT32 *ReadIndex) {
  // The indices may come from another phase's record: reduced to the ring
  // before they place anything. (They are fields of packed records: read
  // and written without assuming alignment.)
  UINT32 Write = ReadUnaligned32(WriteIndex) % Size;
  UINT32 Read = ReadUnaligned32(ReadIndex) % Size;
  UINT32 TextLength;
  if (Read > Write) {
    // Wrapped: the oldest byte goes first. The ring's indices follow the
    // move, in the record and in the ring's own fields, so the live log
    // stays in order and later text is appended after what was kept.
    RotateToFront(Ring, Size, Read);
    TextLength = Size + PANIC_RECORD_HEADLINE_SIZE;
    UINT32 Kept = Size - (Read - Write);
    WriteUnaligned32(WriteIndex, Kept);
    WriteUnaligned32(ReadIndex, 0);
    Record->BootLogWriteIndex = Kept;
    Record->BootLogReadIndex = 0;
  } else if (Read == Write) {
    // Empty, wherever the indices stand: the bytes before them are old
    // text the log has given up, not part of the record's.
    TextLength = PANIC_RECORD_HEADLINE_SIZE;
  } else {
    TextLength = Write + PANIC_RECORD_HEADLINE_SIZE;
  }

  if (Header->Headline[0] == '\0') {
    SetMem(Header->Headline, sizeof Header->Headline, ' ');
    AsciiSPrint(Header->Headline, sizeof Header->Headline, "%a%a\n", kHeadlinePrefix,
                Record->PanicMessage);
  }
  Header->Magic = PANIC_RECORD_MAGIC;
  Header->Version = kPanicRecordVersion;
  Header->HeaderSize = kPanicRecordHeaderSize;
  Header->TextLength = TextLength;
  Header->Crc32 =
      CalculateCrc32((const UINT8 *)Header + kCrcStart, sizeof *Header - kCrcStart + Size);
}

void HandOverPanicRecord(DIAG_RECORD *Record) {
  if ((Record->PanicHandoverFlags & DIAG_HANDOVER_TO_COPROCESSOR) == 0 ||
      Record->PanicKind == DEBUG_PANIC_KIND_NO_HANDOVER || !KeyExists(SMC_KEY_LGPB) ||
      !KeyExists(SMC_KEY_LGPE))
    return;
  DiagPrint("Trigger Quillan panic...\n");
  WriteOne(SMC_KEY_LGPB);

  PANIC_RECORD_HEADER *Header;
  UINT32 Size;
  if (Record->PanicRegionPointer != 0) {
    Header = &gPanicRegion.Header;
    Size = PANIC_REGION_RING_SIZE;
    BuildPanicRecord(Record, gPanicRegion.Ring, Size, Header, &gPanicRegion.WriteIndex,
                     &gPanicRegion.ReadIndex);
  } else {
    // The record's early ring, with the live indices that follow it.
    Header = (PANIC_RECORD_HEADER *)(void *)Record->EarlyPanicRecord;
    Size = DIAG_EARLY_RING_SIZE;
    BuildPanicRecord(Record, Record->EarlyRing, Size, Header, &Record->BootLogWriteIndex,
                     &Record->BootLogReadIndex);
  }

  // Header and ring lie back to back: streamed as one block.
  const UINT8 *Bytes = (const UINT8 *)Header;
  UINT32 Total = sizeof *Header + Size;
  for (UINT32 Offset = 0; Offset < Total; Offset += SMC_PANIC_CHUNK_DATA) {
    UINT32 Count = Total - Offset < SMC_PANIC_CHUNK_DATA ? Total - Offset : SMC_PANIC_CHUNK_DATA;
    WriteChunk(Bytes + Offset, Count);
  }
  if ((Record->PanicHandoverFlags & DIAG_HANDOVER_END_MARK) != 0)
    WriteOne(SMC_KEY_LGPE);
}
