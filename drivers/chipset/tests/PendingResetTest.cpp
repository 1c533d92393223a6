// Pending resets at PCI-enumeration-complete, one process each: what the
// SMC is told, what the reset listeners hear, the reset registers written
// in order and the kind of reset the run ends with; the global reset's
// management-engine handshake and its pause; resets that do not take
// effect; and an SMC that cannot be read.
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "drivers/chipset/tests/ChipsetTestSupport.h"
#include "emu/board/BoardDevices.h"
#include "emu/standins/ChipsetStandIns.h"
#include "uefi/Guids.h"

namespace {

using chipsettest::ChipsetTest;

constexpr EFI_GUID kOtherKind = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
const uint32_t kLdwa = emu::SmcKeyName("LDWA");
const uint32_t kMssn = emu::SmcKeyName("MSSN");

// The SMC commands on the reset keys, as text: "info LDWA", "read LDWA",
// "write LDWA 4c44574100000001", "write MSSN 08".
std::vector<std::string> SmcResetAccesses() {
  std::vector<std::string> Out;
  for (const emu::SmcAccess &A : emu::InstalledBoardDevices().SmcKeys->Log()) {
    if (A.Name != kLdwa && A.Name != kMssn)
      continue;
    std::string Text = A.Op == emu::SmcOp::Info   ? "info "
                       : A.Op == emu::SmcOp::Read ? "read "
                                                  : "write ";
    Text += emu::SmcKeyText(A.Name);
    if (A.Op == emu::SmcOp::Write) {
      Text += " ";
      for (uint8_t B : A.Data) {
        char H[3];
        snprintf(H, sizeof H, "%02x", B);
        Text += H;
      }
    }
    Out.push_back(Text);
  }
  return Out;
}

// The writes to the reset registers and cache flushes, in order:
// "cf9/1=0xe", "flush", "1804/4=0x1c00".
std::vector<std::string> ResetWrites() {
  std::vector<std::string> Out;
  for (const emu::BusWrite &W : emu::Machine::Current().WriteLog()) {
    if (W.What == emu::BusWrite::CacheFlush) {
      Out.push_back("flush");
      continue;
    }
    if (W.What != emu::BusWrite::Port ||
        (W.Address != 0xCF9 && W.Address != 0x187C && W.Address != 0x1800 && W.Address != 0x1804))
      continue;
    char B[48];
    snprintf(B, sizeof B, "%llx/%u=%#llx", (unsigned long long)W.Address, W.Width,
             (unsigned long long)W.Value);
    Out.push_back(B);
  }
  return Out;
}

std::vector<std::string> StandInCalls() {
  std::vector<std::string> Out;
  for (const emu::standins::ChipsetStandInCall &C : emu::standins::ChipsetStandIns().Calls)
    Out.push_back(C.Text);
  return Out;
}

class ResetTest : public ChipsetTest {
protected:
  // Starts the driver and announces the end of enumeration as a firmware
  // run: a reset that takes effect ends the run, and its result says how.
  emu::RunResult Run() {
    StartBoard();
    emu::Machine &M = emu::Machine::Current();
    // A slow PAUSE: the global reset's one-second pause passes in fewer
    // rounds of the delay loop, on the same virtual clock.
    M.Costs().PausePs = 50 * emu::kPsPerUs;
    EXPECT_EQ(StartDriver(), EFI_SUCCESS);
    emu::InstalledBoardDevices().SmcKeys->ClearLog();
    M.SetWriteLogging(true);
    return coretest::RunFirmware([this] { CompletePciEnumeration(); });
  }

  bool LockedDown() { return Pch().Pwrm(PWRM_1E20) == 0x80000000; }
};

// ---- Reset types --------------------------------------------------------------------------------

struct ResetCase {
  const char *Name;
  std::optional<std::vector<uint8_t>> Hob;
  emu::Outcome Outcome; // Halt: the run returned (no reset)
  int Code;
  std::vector<std::string> Smc;
  std::vector<std::string> Listeners;
  std::vector<std::string> Writes;
};

void PrintTo(const ResetCase &C, std::ostream *Os) {
  *Os << C.Name;
}

class ResetTypeTest : public ResetTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetTypeTest, TheSmcTheListenersAndTheResetRegisters) {
  const ResetCase &C = GetParam();
  Chipset.Hobs.PendingReset = C.Hob;
  emu::RunResult Result = Run();
  EXPECT_EQ(Result.Kind, C.Outcome) << Result.Message;
  if (C.Outcome != emu::Outcome::Halt)
    EXPECT_EQ(Result.Code, C.Code);
  EXPECT_EQ(SmcResetAccesses(), C.Smc);
  std::vector<std::string> Listeners;
  for (const std::string &Call : StandInCalls())
    if (Call.rfind("reset listener", 0) == 0)
      Listeners.push_back(Call);
  EXPECT_EQ(Listeners, C.Listeners);
  EXPECT_EQ(ResetWrites(), C.Writes);
  // A reset that happens ends the boot before the lock-down; otherwise the
  // lock-down follows.
  EXPECT_EQ(LockedDown(), C.Outcome == emu::Outcome::Halt);
}

const std::vector<std::string> kLdwa_ = {"info LDWA", "read LDWA", "write LDWA 4c44574100000001"};
std::vector<std::string> Plus(std::vector<std::string> A, const std::vector<std::string> &B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}
std::vector<std::string> Told(uint32_t Type, const char *Data) {
  std::vector<std::string> Out;
  for (int L = 0; L < 2; ++L)
    Out.push_back("reset listener " + std::to_string(L) + ": type " + std::to_string(Type) +
                  ", data " + Data);
  return Out;
}

INSTANTIATE_TEST_SUITE_P(
    Types, ResetTypeTest,
    ::testing::Values(
        // No HOB: the SMC is not touched, nothing is reset.
        ResetCase{"NoHob", std::nullopt, emu::Outcome::Halt, 0, {}, {}, {}},
        // A HOB too short for the type is no request.
        ResetCase{"NoType", std::vector<uint8_t>{}, emu::Outcome::Halt, 0, {}, {}, {}},
        ResetCase{"Cold",
                  emu::PendingResetData(EfiResetCold),
                  emu::Outcome::ResetCold,
                  0x0E,
                  kLdwa_,
                  Told(0, "none"),
                  {"cf9/1=0xe"}},
        ResetCase{"Warm",
                  emu::PendingResetData(EfiResetWarm),
                  emu::Outcome::ResetWarm,
                  0x06,
                  kLdwa_,
                  Told(1, "none"),
                  {"flush", "cf9/1=0x6"}},
        ResetCase{"Shutdown",
                  emu::PendingResetData(EfiResetShutdown),
                  emu::Outcome::ResetShutdown,
                  0x3C00,
                  kLdwa_,
                  Told(2, "none"),
                  {"187c/4=0", "1800/2=0x100", "1804/4=0x1c00", "1804/4=0x3c00"}},
        // Another kind: only MSSN = 8, then the lock-down.
        ResetCase{"PlatformSpecific",
                  emu::PendingResetData(EfiResetPlatformSpecific, &kOtherKind),
                  emu::Outcome::Halt,
                  0,
                  Plus(kLdwa_, {"write MSSN 08"}),
                  {},
                  {}},
        // The kind lies past the data: no global reset.
        ResetCase{"PlatformSpecificWithoutKind",
                  std::vector<uint8_t>{3, 0, 0, 0, 0, 0, 0, 0},
                  emu::Outcome::Halt,
                  0,
                  Plus(kLdwa_, {"write MSSN 08"}),
                  {},
                  {}},
        // Global: the run ends as a cold reset, its code marked global.
        ResetCase{"Global",
                  emu::PendingResetData(EfiResetPlatformSpecific, &gChipsetGlobalResetGuid),
                  emu::Outcome::ResetCold,
                  0x0E | emu::kResetCodeGlobal,
                  Plus(kLdwa_, {"write MSSN 08"}),
                  Told(3, "global-reset guid"),
                  {"cf9/1=0xe"}},
        ResetCase{"TypeFour", emu::PendingResetData(4), emu::Outcome::Halt, 0, kLdwa_, {}, {}}),
    [](const ::testing::TestParamInfo<ResetCase> &I) { return std::string(I.param.Name); });

// ---- The global reset's handshake
// -----------------------------------------------------------------

struct GlobalCase {
  const char *Name;
  void (*Arrange)(emu::ChipsetBoard &);
  void (*Tweak)(emu::standins::ChipsetStandInState &) = nullptr;
  std::vector<std::string> Calls = {}; // after the two listeners
  bool Pause = false;
};

void PrintTo(const GlobalCase &C, std::ostream *Os) {
  *Os << C.Name;
}

class GlobalResetTest : public ResetTest, public ::testing::WithParamInterface<GlobalCase> {};

const char kSend[] = "heci send: device 0, length 6, reply length 4, host 0, me 7, message 00 0b "
                     "00 00 02 01";

TEST_P(GlobalResetTest, TheEngineIsAskedUnlessBypassedAndAnAcceptanceIsWaitedFor) {
  const GlobalCase &C = GetParam();
  Chipset.Hobs.PendingReset =
      emu::PendingResetData(EfiResetPlatformSpecific, &gChipsetGlobalResetGuid);
  C.Arrange(Chipset);
  emu::standins::ChipsetStandInState &S = emu::standins::ChipsetStandIns();
  if (C.Tweak != nullptr)
    C.Tweak(S);
  emu::RunResult Result = Run();
  EXPECT_EQ(Result.Kind, emu::Outcome::ResetCold) << Result.Message;
  EXPECT_EQ(Result.Code, 0x0E | emu::kResetCodeGlobal);
  EXPECT_NE(Pch().Pwrm(PWRM_ETR3) & PWRM_ETR3_CF9_GLOBAL_RESET, 0u);

  EXPECT_EQ(StandInCalls(), Plus(Told(3, "global-reset guid"), C.Calls));
  // The pause: from the last stand-in call to the reset write.
  uint64_t LastCall = S.Calls.back().TimePs;
  uint64_t ResetAt = emu::Machine::Current().WriteLog().back().TimePs;
  ASSERT_EQ(ResetWrites().back(), "cf9/1=0xe");
  if (C.Pause) {
    EXPECT_GE(ResetAt - LastCall, emu::kPsPerSecond);
    EXPECT_LT(ResetAt - LastCall, emu::kPsPerSecond + 10 * emu::kPsPerMs);
  } else {
    EXPECT_LT(ResetAt - LastCall, emu::kPsPerMs);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Handshakes, GlobalResetTest,
    ::testing::Values(
        GlobalCase{"Accepted",
                   [](emu::ChipsetBoard &) {},
                   nullptr,
                   {"pre-global-reset", "heci query me mode", "me reset prepare", kSend},
                   true},
        // The engine answers with its top byte set: no pause.
        GlobalCase{"Refused",
                   [](emu::ChipsetBoard &B) { B.StandIns.HeciReply = 0x01000000; },
                   nullptr,
                   {"pre-global-reset", "heci query me mode", "me reset prepare", kSend}},
        GlobalCase{"TopOfTheAcceptedRange",
                   [](emu::ChipsetBoard &B) { B.StandIns.HeciReply = 0x00FFFFFF; },
                   nullptr,
                   {"pre-global-reset", "heci query me mode", "me reset prepare", kSend},
                   true},
        // Not in its normal mode: not asked.
        GlobalCase{"EngineNotNormal",
                   [](emu::ChipsetBoard &B) { B.StandIns.MeMode = 3; },
                   nullptr,
                   {"pre-global-reset", "heci query me mode"}},
        GlobalCase{
            "ModeUnknown",
            [](emu::ChipsetBoard &) {},
            [](emu::standins::ChipsetStandInState &S) { S.QueryMeModeStatus = EFI_DEVICE_ERROR; },
            {"pre-global-reset", "heci query me mode"}},
        GlobalCase{"SendFails",
                   [](emu::ChipsetBoard &) {},
                   [](emu::standins::ChipsetStandInState &S) { S.SendStatus = EFI_TIMEOUT; },
                   {"pre-global-reset", "heci query me mode", "me reset prepare", kSend}},
        GlobalCase{"NoHeci",
                   [](emu::ChipsetBoard &B) { B.StandIns.Heci = false; },
                   nullptr,
                   {"pre-global-reset"}},
        GlobalCase{"NoHelpers",
                   [](emu::ChipsetBoard &B) {
                     B.StandIns.PreGlobalReset = false;
                     B.StandIns.MeResetPrepare = false;
                   },
                   nullptr,
                   {"heci query me mode", kSend},
                   true},
        // Bypassed: no handshake, no pause.
        GlobalCase{"BypassHob", [](emu::ChipsetBoard &B) { B.Hobs.MeResetBypass = true; }},
        GlobalCase{"BypassProtocol",
                   [](emu::ChipsetBoard &B) { B.StandIns.MeResetBypass = true; }}),
    [](const ::testing::TestParamInfo<GlobalCase> &I) { return std::string(I.param.Name); });

// ---- Resets that do not take effect
// ------------------------------------------------------------------

TEST_F(ResetTest, ASwallowedResetStillLocksTheChipsetDown) {
  Chipset.Hobs.PendingReset = emu::PendingResetData(EfiResetCold);
  Chipset.Model.SwallowResets = true;
  emu::RunResult Result = Run();
  EXPECT_EQ(Result.Kind, emu::Outcome::Halt); // the run went on and returned
  const std::vector<emu::ResetRequest> &Requests =
      emu::InstalledBoardDevices().ResetPort->Requests();
  ASSERT_EQ(Requests.size(), 1u);
  EXPECT_EQ(Requests[0].Value, 0x0E);
  EXPECT_FALSE(Requests[0].Global);
  EXPECT_TRUE(LockedDown());
  EXPECT_FALSE(Records().empty());
}

TEST_F(ResetTest, ASwallowedPowerOffStillLocksTheChipsetDown) {
  Chipset.Hobs.PendingReset = emu::PendingResetData(EfiResetShutdown);
  Chipset.Model.SwallowResets = true;
  emu::RunResult Result = Run();
  EXPECT_EQ(Result.Kind, emu::Outcome::Halt);
  EXPECT_EQ(emu::InstalledBoardDevices().Pm->SleepRequests(), std::vector<uint8_t>{7});
  EXPECT_TRUE(LockedDown());
}

// ---- The SMC ----------------------------------------------------------------------------------

// A key the SMC cannot read is not written back (nor is anything made up
// in its place); the reset goes on.
TEST_F(ResetTest, AnUnreadableLdwaIsNotWritten) {
  Chipset.Hobs.PendingReset = emu::PendingResetData(EfiResetCold);
  StartBoard();
  emu::InstalledBoardDevices().SmcKeys->FailKey(kLdwa, emu::kSmcNoSuchKey);
  EXPECT_EQ(StartDriver(), EFI_SUCCESS);
  emu::InstalledBoardDevices().SmcKeys->ClearLog();
  emu::Machine::Current().SetWriteLogging(true);
  emu::RunResult Result = coretest::RunFirmware([this] { CompletePciEnumeration(); });
  EXPECT_EQ(Result.Kind, emu::Outcome::ResetCold);
  EXPECT_EQ(SmcResetAccesses(), (std::vector<std::string>{"info LDWA", "read LDWA"}));
  EXPECT_EQ(ResetWrites(), std::vector<std::string>{"cf9/1=0xe"});
}

} // namespace
