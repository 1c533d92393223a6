// libFuzzer target: the debug stub's COM1 input path on any bytes a peer
// may send, on a production-ROM board. The first byte chooses the path:
//
//   even: the exception handler's request loop (ServeDebugger): packets,
//         their headers and escapes, skipping, and "g" between packets;
//   odd:  the attach's terminal query, the rest being the answer.
//
// The bytes arrive as from a peer in virtual time; after them the peer
// ends any packet and says "g", and again a second later, so that a run
// ends once the loop is between packets. Faults reach the firmware's own
// exception bridge (run with libFuzzer's signal handlers off), where a
// fault in the stub stops the run as the machine would.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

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
}

// A fresh host on the line, with Bytes (and the closing "g"s) to come
// when Trigger appears on it (at once when Trigger is empty).
emu::DebugLinkPeer *PlugHost(const std::string &Bytes, const char *Trigger) {
  emu::DebugLinkPeer *Host = gBoard->PlugHost(/*Resume=*/false);
  const std::string Close = "\xFB"
                            "g";
  if (*Trigger == '\0') {
    Host->Deliver(Bytes);
    Host->Deliver(Close, emu::kPsPerMs);
    Host->Deliver(Close, 1100 * emu::kPsPerMs);
  } else {
    Host->ReplyWhen(Trigger, Bytes);
  }
  return Host;
}

void ServeOnce(const std::string &Bytes) {
  emu::DebugLinkPeer *Host = PlugHost(Bytes, "");
  emu::Machine &M = emu::Machine::Current();
  M.SetTimeLimit(M.Time().NowPs() + 3 * emu::kPsPerSecond);
  emu::RunResult R = RunFirmware([] { ServeDebugger(gDiagRecord); });
  Check(R.Kind == kReturned || R.Kind == emu::Outcome::TimeLimit);
  // No request has a handler: the stub answers nothing and opens no reply.
  Check(Host->Sent().empty());
  Check(gDiagRecord->ReplyOpen == 0);
  if (R.Kind == kReturned)
    Check(gDiagRecord->ResumeRequested == 1 && gDiagRecord->PanicKind == 0);
}

void AttachOnce(const std::string &Answer) {
  PlugHost(Answer, "\x1b[c");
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
