// libFuzzer target: the diagnostics start-up's adoption of the earlier
// phase's record on any bytes. The input, after its first byte, is the
// record the earlier phase hands over (short inputs padded with zeros);
// the start-up copies it, moves its early boot-log ring into the
// PanicRegion, arms its breakpoint slots and its port-0x80 watch. Checked
// after each run: the core's record is its own (signature, version, read
// window, PanicRegion) whatever was adopted, the ring indices lie inside
// the PanicRegion's ring, and the HOB names the core's record.
//
// The first byte chooses: bit 0 mends the record's signature and version
// (so that mutations reach the adoption itself), bit 1 has the HOB name
// the core's own record instead. A record asking for the start-up break
// would wait for a debugger that never comes: those bits are cleared.
// Faults reach the firmware's own exception bridge (run with libFuzzer's
// signal handlers off), and a run that waits for a debugger ends at the
// board's time limit.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/diag/tests/DiagTestSupport.h"

namespace {

using namespace diagtest;

DiagBoard *gBoard = nullptr;

void Check(bool Condition) {
  if (!Condition)
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (gBoard == nullptr) {
    gBoard = new DiagBoard;
    gBoard->Config.TimeLimitPs = kTestTimeLimitPs;
    gBoard->PowerOn();
  }
  if (Size == 0)
    return 0;
  uint8_t Mode = Data[0];
  DIAG_RECORD Early = {};
  memcpy(&Early, Data + 1, Size - 1 < sizeof Early ? Size - 1 : sizeof Early);
  if ((Mode & 1) != 0) {
    Early.Signature = DIAG_RECORD_SIGNATURE;
    Early.Version = DIAG_RECORD_VERSION;
  }
  Early.StubFlags &= ~(UINT32)DIAG_STUB_BREAK_AT_START;
  Early.DebugFeatureFlags &= ~(UINT32)DIAG_FEATURE_BREAK_AT_START;
  gBoard->Early = Early;
  gBoard->HobNamesCore = (Mode & 2) != 0;

  emu::RunResult R = gBoard->Start();
  Check(R.Kind == kReturned || R.Kind == emu::Outcome::TimeLimit);
  emu::Machine::Current().SetTimeLimit(0);
  if (R.Kind != kReturned)
    return 0;
  const DIAG_RECORD *Record = gDiagRecord;
  Check(Record->Signature == DIAG_RECORD_SIGNATURE && Record->Version == DIAG_RECORD_VERSION);
  Check(Record->ReadWindowLow == 0x4000 && Record->ReadWindowHigh == ~0ULL);
  Check(Record->PanicRegionPointer == (UINT64)(UINTN)&gPanicRegion);
  Check(Record->BootLogReadIndex < PANIC_REGION_RING_SIZE);
  Check(Record->BootLogWriteIndex < PANIC_REGION_RING_SIZE);
  Check(gPanicRegion.WriteIndex < PANIC_REGION_RING_SIZE);
  Check(gBoard->HobAddress() == (uint32_t)(uintptr_t)gDiagRecord);
  return 0;
}
