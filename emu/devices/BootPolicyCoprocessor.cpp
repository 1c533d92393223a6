// The security coprocessor's answers to boot-volume policy requests.
#include "emu/devices/BootPolicyCoprocessor.h"

#include <algorithm>

#include "SmcKey.h"

namespace emu {

namespace {
constexpr uint32_t kEfmu = SMC_KEY_EFMU, kEfmv = SMC_KEY_EFMV, kEfms = SMC_KEY_EFMS,
                   kEfbs = SMC_KEY_EFBS;

bool IsRequest(uint8_t Byte) {
  return Byte == SMC_POLICY_REQUEST_QUERY || Byte == SMC_POLICY_REQUEST_BOOT_CHECK;
}

bool OneByte(const std::vector<uint8_t> &Data, uint8_t Byte) {
  return Data.size() == 1 && Data[0] == Byte;
}
} // namespace

// Gate is handed every SMC access this coprocessor rules on and answers with the result code to
// use; Observe is handed each finished command together with the result the store gave it, so that
// failed writes are logged too.
BootPolicyCoprocessor::BootPolicyCoprocessor(SmcKeyStore &Keys) : Keys_(Keys) {
  Keys.AddGate([this](SmcOp Op, uint32_t Name, const std::vector<uint8_t> &Data) {
    return Gate(Op, Name, Data);
  });
  Keys.OnCommand([this](const SmcAccess &Access) { Observe(Access); });
}

// EFBS writes of a request or of the recovery notice are refused here when their knob is set.
// Every EFMS read is counted, and it also advances the pending answer's countdown. With
// ReadsBeforeAnswer 3, the first three reads take ReadsLeft_ from 3 to 0. The fourth read stores
// the answer into EFMS, and that read sees it.
uint8_t BootPolicyCoprocessor::Gate(SmcOp Op, uint32_t Name, const std::vector<uint8_t> &Data) {
  if (Op == SmcOp::Write && Name == kEfbs) {
    if ((RefuseRequests && Data.size() == 1 && IsRequest(Data[0])) ||
        (RefuseRecoveryNotice && OneByte(Data, SMC_POLICY_RECOVERY_NOTICE)))
      return kSmcBadArgument;
    return kSmcSuccess;
  }
  if (Op != SmcOp::Read || Name != kEfms)
    return kSmcSuccess;
  ++AnswerReads_;
  // The fault is returned after the read is counted but before the countdown advances, so failing
  // reads never bring the answer closer.
  if (AnswerReadFault != kSmcSuccess)
    return AnswerReadFault;
  // The answer becomes readable once the request has waited its reads.
  if (Pending_ && !NeverAnswer) {
    if (ReadsLeft_ > 0) {
      --ReadsLeft_;
    } else {
      Pending_ = false;
      Keys_.Store(kEfms, {PendingAnswer_});
      // Requests_ can be empty when ClearLog ran while a request was pending; the answer still
      // reaches EFMS but is logged nowhere.
      if (!Requests_.empty()) {
        Requests_.back().Answer = PendingAnswer_;
        Requests_.back().Answered = true;
      }
    }
  }
  return kSmcSuccess;
}

// Only successful one-byte writes of 0x10 or 0x11 to EFBS start a request. At that moment the
// request takes a copy of EFMU and EFMV, cut to 16 and 32 bytes. Request{} zero-fills any bytes
// that a shorter value leaves.
void BootPolicyCoprocessor::Observe(const SmcAccess &Access) {
  uint32_t Name = Access.Name;
  if (Access.Op != SmcOp::Write ||
      (Name != kEfmu && Name != kEfmv && Name != kEfms && Name != kEfbs))
    return;
  Writes_.push_back({Name, Access.Data, Access.Result});
  if (Name != kEfbs || Access.Result != kSmcSuccess || Access.Data.size() != 1 ||
      !IsRequest(Access.Data[0]))
    return;
  PolicyRequest Request{};
  Request.Request = Access.Data[0];
  std::vector<uint8_t> Uuid = Keys_.Value(kEfmu), Version = Keys_.Value(kEfmv);
  std::copy_n(Uuid.begin(), std::min(Uuid.size(), Request.Uuid.size()), Request.Uuid.begin());
  std::copy_n(Version.begin(), std::min(Version.size(), Request.Version.size()),
              Request.Version.begin());
  Requests_.push_back(Request);
  // A new request replaces one still pending, taking the next scripted answer and restarting the
  // countdown.
  PendingAnswer_ = DefaultAnswer;
  if (!Answers.empty()) {
    PendingAnswer_ = Answers.front();
    Answers.pop_front();
  }
  Pending_ = true;
  ReadsLeft_ = ReadsBeforeAnswer;
}

} // namespace emu
