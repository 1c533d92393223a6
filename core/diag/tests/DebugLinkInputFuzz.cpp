// libFuzzer target: the debug stub's COM1 input path on any bytes a peer
// may send, on a production-ROM board. The first byte chooses the path:
//
//   even: an exception's request loop: packets, their headers and escapes,
//         every request handler, skipping, and "g" between packets;
//   odd:  the attach's terminal query, the rest being the answer.
//
// The bytes arrive as from a peer in virtual time once the handler waits;
// after them the peer ends any packet and says "g", and again a second
// later, so that a run ends once the loop is between packets. The memory
// read window lies inside the test's RAM; physical reads and MSRs reach
// anything, and their faults go to the firmware's own exception bridge
// (libFuzzer's signal handlers are off), where the handler's recovery
// point takes them, as on the machine. A production ROM changes nothing: no
// write, no breakpoint, no reset (the reset port only records one).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/diag/Breakpoints.h"
#include "core/diag/DebugLinkTransport.h"
#include "core/diag/tests/DiagTestSupport.h"

namespace {

using namespace diagtest;

DiagBoard *gBoard = nullptr;

void Check(bool Condition) {
  if (!Condition)
    abort();
}

void PowerOnOnce() {
  if (gBoard != nullptr)
    return;
  gBoard = new DiagBoard;
  gBoard->PowerOn();
  // Waits are polled on the PM timer: a coarser port access keeps a
  // one-second time-out to a few thousand polls.
  emu::Machine::Current().Costs().PortIoPs = 20 * emu::kPsPerUs;
  Check(gBoard->Start().Kind == kReturned);
  Check(gDiagRecord->DevelopmentRom == 0);
  // Exceptions stay quick: no crash report, no panic record for the SMC.
  gDiagRecord->DumpSuppress = 1;
  gDiagRecord->PanicHandoverFlags = 0;
  // The handler attaches at once, through the SMC's debug console.
  gBoard->ConsoleOnThroughSmc();
  // A reset is recorded, not carried out: the checks below see it.
  gBoard->Devices->ResetPort->Swallow = true;
}

// The context of the exception whose handler serves the host.
EFI_SYSTEM_CONTEXT_X64 gContext;

void ServeOnce(const std::string &Bytes) {
  // Each input starts from the same connection state and read window.
  DIAG_RECORD *Record = gDiagRecord;
  Record->HostConnected = 0;
  Record->ReadWindowLow = kRamBase;
  Record->ReadWindowHigh = kRamBase + kRamSize - 1;
  gContext = {};
  gContext.Rip = kRamBase;
  emu::DebugLinkPeer *Host = gBoard->PlugHost(/*Resume=*/false);
  const std::string Close = "\xFB"
                            "g";
  Host->AcknowledgeNotices(1);
  Host->ReplyWhen("Waiting for debugger...", Bytes);
  Host->ReplyWhen("Waiting for debugger...", Close, emu::kPsPerMs);
  Host->ReplyWhen("Waiting for debugger...", Close, 1100 * emu::kPsPerMs);
  emu::Machine &M = emu::Machine::Current();
  M.SetTimeLimit(M.Time().NowPs() + 4 * emu::kPsPerSecond);
  size_t Resets = gBoard->Devices->ResetPort->Writes().size();
  gDebugStubState.CurrentContext = &gContext;
  gDebugStubState.CurrentVector = 3;
  emu::RunResult R = RunFirmware([] { HandleException(gDiagRecord, 3); });
  gDebugStubState.CurrentContext = nullptr;
  gDebugStubState.RecoveryOwner = nullptr;
  gDebugStubState.LiftDepth = 0;
  Check(R.Kind == kReturned || R.Kind == emu::Outcome::TimeLimit);
  // Every reply the stub began, it ended.
  Check(Record->ReplyOpen == 0);
  // Nothing a production ROM must not do.
  Check(gBoard->Devices->ResetPort->Writes().size() == Resets);
  Check(Record->DevelopmentRom == 0);
  for (const DIAG_BREAKPOINT_SLOT &Slot : Record->HardwareBreakpointSlots)
    Check(Slot.Slot.Used == 0 || Slot.Slot.Address == DEBUG_STUB_POST_CODE_PORT);
  for (UINT64 Address : gDebugStubState.SoftwareBreakpointAddresses)
    Check(Address == 0);
  if (R.Kind == kReturned)
    Check(Record->ResumeRequested == 1 && Record->PanicKind == 0);
}

void AttachOnce(const std::string &Answer) {
  gBoard->PlugHost(/*Resume=*/false)->ReplyWhen("\x1b[c", Answer);
  UINT8 Result = 0xEE;
  UINT64 Attached = 2;
  emu::Machine &M = emu::Machine::Current();
  M.SetTimeLimit(M.Time().NowPs() + 3 * emu::kPsPerSecond);
  emu::RunResult R = RunFirmware([&] { Attached = AttachDebugger(&Result, ATTACH_TRY_TERMINAL); });
  Check(R.Kind == kReturned);
  Check(Result <= (ATTACH_RESULT_ATTACHED | ATTACH_RESULT_PARAMETER_L));
  Check(Attached == ((Result & ATTACH_RESULT_ATTACHED) != 0 ? 1u : 0u));
  // Not attached: COM1 given back to the SMC.
  if (!Attached)
    Check(gBoard->Devices->SmcKeys->Value(SMC_KEY_ZDBG) == std::vector<uint8_t>{0});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  PowerOnOnce();
  if (Size == 0)
    return 0;
  std::string Bytes((const char *)Data + 1, Size - 1);
  if ((Data[0] & 1) == 0)
    ServeOnce(Bytes);
  else
    AttachOnce(Bytes);
  emu::Machine::Current().SetTimeLimit(0);
  // Whatever is left on the line goes.
  gBoard->Devices->Com1->SetPeer(nullptr);
  FlushSerialInput();
  return 0;
}
