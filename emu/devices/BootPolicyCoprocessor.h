// The security coprocessor's side of the boot-volume policy questions: it
// serves the SMC keys EFMU (16 bytes, the volume UUID), EFMV (32 bytes,
// the coprocessor-OS version), EFMS (1 byte, the answer) and EFBS (1 byte,
// the request) of the board's key store.
//
// The firmware writes EFMU, EFMV, EFMS = 0 and then the request, 0x10 (a
// query) or 0x11 (a boot check), to EFBS, and reads EFMS until it is not 0.
// Each request takes the next scripted answer (1, allowed, once the script
// is used up); EFMS reads 0 for ReadsBeforeAnswer more reads and then the
// answer. 0x15 in EFBS tells the coprocessor that recovery is entered: it is
// logged, nothing answers it.
//
//   emu::BootPolicyCoprocessor &C = *InstalledBoardDevices().PolicyCoprocessor;
//   C.Answers = {2, 1};              // the first request refused, the next allowed
//   C.ReadsBeforeAnswer = 5;         // five reads of 0 before each answer
//   ... the firmware asks ...
//   EXPECT_EQ(C.Requests[0].Uuid, ...);
//
// Knobs: no answer ever (EFMS stays 0), EFMS reads failing, and EFBS writes
// of a request or of the recovery notice failing.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "emu/devices/SmcKeyStore.h"

namespace emu {

// One write to one of the four keys, as the SMC answered it.
struct PolicyKeyWrite {
  uint32_t Key;
  std::vector<uint8_t> Bytes;
  uint8_t Result; // the SMC's result code
};

// One request the coprocessor took: what EFMU and EFMV held then, and the
// answer it gave (0 while it has not answered).
struct PolicyRequest {
  uint8_t Request; // 0x10 query, 0x11 boot check
  std::array<uint8_t, 16> Uuid;
  std::array<uint8_t, 32> Version;
  uint8_t Answer;
  bool Answered = false;
};

class BootPolicyCoprocessor {
public:
  // Listens on Keys, which must define the four keys (DefineDefaultSmcKeys
  // does).
  explicit BootPolicyCoprocessor(SmcKeyStore &Keys);

  // Answers, one per request in order; a request past the script gets
  // DefaultAnswer.
  std::deque<uint8_t> Answers;
  uint8_t DefaultAnswer = 1;
  // EFMS reads that still give 0 after a request before the answer.
  uint32_t ReadsBeforeAnswer = 3;
  // Knobs.
  bool NeverAnswer = false;          // EFMS stays 0
  uint8_t AnswerReadFault = 0;       // not 0: every EFMS read fails with this result
  bool RefuseRequests = false;       // EFBS writes of 0x10 and 0x11 fail
  bool RefuseRecoveryNotice = false; // EFBS writes of 0x15 fail

  const std::vector<PolicyKeyWrite> &Writes() const { return Writes_; }
  const std::vector<PolicyRequest> &Requests() const { return Requests_; }
  // EFMS reads the firmware made, answered or not.
  uint64_t AnswerReads() const { return AnswerReads_; }
  void ClearLog() {
    Writes_.clear();
    Requests_.clear();
    AnswerReads_ = 0;
  }

private:
  uint8_t Gate(SmcOp Op, uint32_t Name, const std::vector<uint8_t> &Data);
  void Observe(const SmcAccess &Access);

  SmcKeyStore &Keys_;
  std::vector<PolicyKeyWrite> Writes_;
  std::vector<PolicyRequest> Requests_;
  uint64_t AnswerReads_ = 0;
  // The answer of the request in flight and the reads it still waits.
  bool Pending_ = false;
  uint8_t PendingAnswer_ = 0;
  uint32_t ReadsLeft_ = 0;
};

} // namespace emu
