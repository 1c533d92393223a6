// libFuzzer target: the import of the earlier phase's performance HOBs on
// any bytes. The input is split in two: a little-endian UINT32 whose low 31
// bits give the size of the gauge HOB's data (what follows it) and whose
// top bit says that an identifier HOB follows (the rest of the input).
// Each run imports into the same tables from the core's pool (emptied
// again after each run, grown when a run needed more) and checks what the
// import promises.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Memory.h"
#include "core/Performance.h"
#include "core/tests/FuzzCoreMemory.h"

namespace {

const void *gHobList = nullptr;
GaugeLog gLog = {};

void Check(bool Condition) {
  if (!Condition)
    abort();
}

// A field of the earlier phase's record, as the log must hold it: at most
// its 8 bytes, up to a NUL, and zeros after.
void CheckCopied(const CHAR8 *Field, const CHAR8 *Source) {
  size_t Length = strnlen(Source, PEI_GAUGE_STRING_SIZE);
  Check(memcmp(Field, Source, Length) == 0);
  for (size_t I = Length; I < GAUGE_STRING_SIZE; ++I)
    Check(Field[I] == 0);
}

void ImportAndCheck(const uint8_t *Gauges, size_t GaugesSize, const uint8_t *Identifiers,
                    size_t IdentifiersSize) {
  GaugeLog &Log = gLog;
  EFI_STATUS Status =
      PeiPerformanceImport(&Log, Gauges, GaugesSize, Identifiers, IdentifiersSize, gHobList);
  UINT32 Count = GaugeCount(&Log);
  Check(Count <= Log.Capacity);
  Check(Log.Capacity % GAUGE_LOG_INITIAL_CAPACITY == 0);

  UINT32 Claimed = 0;
  if (GaugesSize >= sizeof(PEI_PERFORMANCE_LOG_HEADER))
    memcpy(&Claimed, Gauges, sizeof Claimed);
  size_t Held =
      GaugesSize < sizeof(PEI_PERFORMANCE_LOG_HEADER)
          ? 0
          : (GaugesSize - sizeof(PEI_PERFORMANCE_LOG_HEADER)) / sizeof(PEI_PERFORMANCE_LOG_ENTRY);
  Check(Count <= Claimed && Count <= Held);
  // Whatever fits is imported, and success means all of it was.
  if (Status != EFI_OUT_OF_RESOURCES)
    Check(Count == (Claimed < Held ? Claimed : Held));
  if (Status == EFI_SUCCESS)
    Check(Count == Claimed);

  const GaugeRecord *Records = GaugeRecords(&Log);
  for (UINT32 I = 0; I < Count; ++I) {
    PEI_PERFORMANCE_LOG_ENTRY Entry;
    memcpy(&Entry, Gauges + sizeof(PEI_PERFORMANCE_LOG_HEADER) + I * sizeof Entry, sizeof Entry);
    Check(Records[I].Handle == Entry.Handle);
    CheckCopied(Records[I].Token, Entry.Token);
    CheckCopied(Records[I].Module, Entry.Module);
    const UnicodeGaugeRecord &Mirror = Log.UnicodeRecords[I];
    Check(Mirror.Handle == 0);
    for (size_t C = 0; C < GAUGE_STRING_SIZE; ++C)
      Check(Mirror.Token[C] == (CHAR16)(UINT8)Records[I].Token[C]);
    UINT32 Identifier = 0;
    if (Identifiers != nullptr && (size_t)(I + 1) * sizeof(UINT32) <= IdentifiersSize)
      memcpy(&Identifier, Identifiers + I * sizeof(UINT32), sizeof Identifier);
    Check(Records[I].Identifier == Identifier);
  }
  // Empty again for the next run.
  memset(GaugeRecords(&Log), 0, Count * sizeof(GaugeRecord));
  memset(Log.UnicodeRecords, 0, Count * sizeof(UnicodeGaugeRecord));
  Log.Table->NumberOfEntries = 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  gHobList = StartFuzzCoreMemory();
  if (!CreateGaugeLog(&gLog))
    abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  uint32_t Split;
  if (Size < sizeof Split)
    return 0;
  memcpy(&Split, Data, sizeof Split);
  Data += sizeof Split, Size -= sizeof Split;
  size_t GaugesSize = Split & 0x7FFFFFFF;
  if (GaugesSize > Size)
    GaugesSize = Size;
  bool WithIdentifiers = (Split & 0x80000000) != 0;
  ImportAndCheck(Data, GaugesSize, WithIdentifiers ? Data + GaugesSize : nullptr,
                 WithIdentifiers ? Size - GaugesSize : 0);
  return 0;
}
