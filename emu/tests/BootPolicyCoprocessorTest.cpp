// The key store's gates and command observers, and the security
// coprocessor's side of the boot-policy keys: when an answer becomes
// readable, the script of answers, and each knob.
#include <gtest/gtest.h>

#include "SmcKey.h"
#include "emu/devices/BootPolicyCoprocessor.h"
#include "emu/devices/SmcDevice.h"

namespace emu {
namespace {

constexpr uint32_t kEfmu = SmcKeyName("EFMU"), kEfmv = SmcKeyName("EFMV"),
                   kEfms = SmcKeyName("EFMS"), kEfbs = SmcKeyName("EFBS"),
                   kTest = SmcKeyName("TEST");

TEST(SmcKeyStore, GatesRefuseOrPrepareCommandsAndObserversHearEveryEnd) {
  SmcKeyStore Keys;
  ASSERT_TRUE(Keys.Define(kTest, SmcKeyName("ui8 "), {1}));
  std::vector<SmcAccess> Heard;
  Keys.OnCommand([&](const SmcAccess &A) { Heard.push_back(A); });
  Keys.AddGate([&](SmcOp Op, uint32_t, const std::vector<uint8_t> &Data) -> uint8_t {
    if (Op == SmcOp::Write && Data == std::vector<uint8_t>{9})
      return 0x86;
    if (Op == SmcOp::Read)
      Keys.Store(kTest, {7}); // the value a device just made readable
    return kSmcSuccess;
  });

  std::vector<uint8_t> Value;
  EXPECT_EQ(Keys.Read(kTest, &Value), kSmcSuccess);
  EXPECT_EQ(Value, std::vector<uint8_t>{7});
  EXPECT_EQ(Keys.Write(kTest, (const uint8_t *)"\x09", 1), 0x86);
  EXPECT_EQ(Keys.Value(kTest), std::vector<uint8_t>{7}) << "a refused write changes nothing";
  EXPECT_EQ(Keys.Write(kTest, (const uint8_t *)"\x02\x02", 2), kSmcBadArgument);
  ASSERT_EQ(Heard.size(), 3u);
  EXPECT_EQ(Heard[1].Result, 0x86);
  EXPECT_EQ(Heard[1].Data, std::vector<uint8_t>{9});
  EXPECT_EQ(Heard[2].Result, kSmcBadArgument);

  // The fault knob comes before the gates; Store keeps a key's length.
  Keys.FailKey(kTest, kSmcNoSuchKey);
  EXPECT_EQ(Keys.Read(kTest, &Value), kSmcNoSuchKey);
  EXPECT_FALSE(Keys.Store(kTest, {1, 2}));
  EXPECT_FALSE(Keys.Store(SmcKeyName("NONE"), {1}));
}

class CoprocessorTest : public ::testing::Test {
protected:
  void SetUp() override { DefineDefaultSmcKeys(Keys); }
  // What the firmware does for one request: the volume, the version, EFMS
  // cleared, the request.
  void Ask(uint8_t Request, uint8_t UuidByte = 0x11) {
    std::vector<uint8_t> Uuid(16, UuidByte), Version(32, 0xFE), Zero{0};
    ASSERT_EQ(Keys.Write(kEfmu, Uuid.data(), 16), kSmcSuccess);
    ASSERT_EQ(Keys.Write(kEfmv, Version.data(), 32), kSmcSuccess);
    ASSERT_EQ(Keys.Write(kEfms, Zero.data(), 1), kSmcSuccess);
    Keys.Write(kEfbs, &Request, 1);
  }
  // EFMS reads until one is not 0 (at most Limit): how many it took.
  uint32_t ReadsUntilAnswer(uint8_t *Answer, uint32_t Limit = 100) {
    for (uint32_t I = 1; I <= Limit; ++I) {
      std::vector<uint8_t> Value;
      if (Keys.Read(kEfms, &Value) != kSmcSuccess)
        return 0;
      if (Value[0] != 0) {
        *Answer = Value[0];
        return I;
      }
    }
    return 0;
  }
  SmcKeyStore Keys;
  BootPolicyCoprocessor C{Keys};
};

TEST_F(CoprocessorTest, EachRequestTakesTheNextScriptedAnswerAfterItsReads) {
  C.Answers = {4, 2};
  C.ReadsBeforeAnswer = 5;
  uint8_t Answer = 0;
  Ask(SMC_POLICY_REQUEST_QUERY, 0xAA);
  EXPECT_EQ(ReadsUntilAnswer(&Answer), 6u);
  EXPECT_EQ(Answer, 4);
  Ask(SMC_POLICY_REQUEST_BOOT_CHECK, 0xBB);
  EXPECT_EQ(ReadsUntilAnswer(&Answer), 6u);
  EXPECT_EQ(Answer, 2);
  C.ReadsBeforeAnswer = 0;
  Ask(SMC_POLICY_REQUEST_QUERY);
  EXPECT_EQ(ReadsUntilAnswer(&Answer), 1u);
  EXPECT_EQ(Answer, 1) << "past the script: allowed";

  ASSERT_EQ(C.Requests().size(), 3u);
  EXPECT_EQ(C.Requests()[0].Request, SMC_POLICY_REQUEST_QUERY);
  EXPECT_EQ(C.Requests()[0].Uuid[0], 0xAA);
  EXPECT_EQ(C.Requests()[1].Request, SMC_POLICY_REQUEST_BOOT_CHECK);
  EXPECT_EQ(C.Requests()[1].Uuid[15], 0xBB);
  EXPECT_EQ(C.Requests()[1].Version[31], 0xFE);
  EXPECT_EQ(C.Requests()[1].Answer, 2);
  EXPECT_EQ(C.AnswerReads(), 13u);
  EXPECT_EQ(C.Writes().size(), 12u);

  // A read without a request in flight reads what EFMS holds.
  uint8_t Zero = 0;
  Keys.Write(kEfms, &Zero, 1);
  EXPECT_EQ(ReadsUntilAnswer(&Answer, 50), 0u);
}

TEST_F(CoprocessorTest, KnobsSilenceFailOrRefuse) {
  uint8_t Answer = 0;
  C.NeverAnswer = true;
  C.ReadsBeforeAnswer = 0;
  Ask(SMC_POLICY_REQUEST_QUERY);
  EXPECT_EQ(ReadsUntilAnswer(&Answer, 1000), 0u);
  C.NeverAnswer = false;

  C.AnswerReadFault = 0x86;
  Ask(SMC_POLICY_REQUEST_BOOT_CHECK);
  std::vector<uint8_t> Value;
  EXPECT_EQ(Keys.Read(kEfms, &Value), 0x86);
  C.AnswerReadFault = 0;

  // Requests refused; the recovery notice still goes through, and the
  // other way round. Every write is logged with its result.
  C.RefuseRequests = true;
  C.ClearLog();
  uint8_t Query = SMC_POLICY_REQUEST_QUERY, Notice = SMC_POLICY_RECOVERY_NOTICE;
  EXPECT_EQ(Keys.Write(kEfbs, &Query, 1), kSmcBadArgument);
  EXPECT_EQ(Keys.Write(kEfbs, &Notice, 1), kSmcSuccess);
  C.RefuseRequests = false;
  C.RefuseRecoveryNotice = true;
  EXPECT_EQ(Keys.Write(kEfbs, &Notice, 1), kSmcBadArgument);
  EXPECT_EQ(Keys.Write(kEfbs, &Query, 1), kSmcSuccess);
  ASSERT_EQ(C.Writes().size(), 4u);
  const uint8_t Results[] = {kSmcBadArgument, kSmcSuccess, kSmcBadArgument, kSmcSuccess};
  for (size_t I = 0; I < 4; ++I) {
    EXPECT_EQ(C.Writes()[I].Key, kEfbs);
    EXPECT_EQ(C.Writes()[I].Result, Results[I]) << I;
  }
  EXPECT_EQ(C.Writes()[1].Bytes, std::vector<uint8_t>{SMC_POLICY_RECOVERY_NOTICE});
  EXPECT_EQ(C.Requests().size(), 1u) << "only the accepted request counts";
}

} // namespace
} // namespace emu
