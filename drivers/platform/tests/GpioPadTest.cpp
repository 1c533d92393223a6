// The power pad: its configuration record read and written back, the locks
// opened and closed around each change through the P2SB's messages, and
// the pad-state routines the link power cycle uses, against the GPIO
// community's model.
#include <gtest/gtest.h>

#include "drivers/platform/GpioPad.h"
#include "drivers/platform/tests/PlatformTestSupport.h"
#include "emu/devices/Chipset.h"

namespace {

// Register offsets within GPIO community port GPIO_GROUP8_PORT_H. The lock addresses put the port
// in the top byte above the register offset, the form the P2SB messages carry, and bit 13 is the
// pad's bit in the group-wide registers.
constexpr uint16_t kPadDw0 = 0x810, kPadDw1 = 0x814, kPadDw2 = 0x818;
constexpr uint16_t kHostOwn = 0xC8, kGpeEn = 0x168, kSmiEn = 0x1A8, kNmiEn = 0x1E8;
constexpr uint16_t kCfgLock = 0x90, kCfgLockTx = 0x94;
constexpr uint32_t kLockAddress = (uint32_t)GPIO_GROUP8_PORT_H << 24 | kCfgLock;
constexpr uint32_t kLockTxAddress = (uint32_t)GPIO_GROUP8_PORT_H << 24 | kCfgLockTx;
constexpr uint32_t kPad = 1u << 13;

class GpioPadTest : public platformtest::PlatformTest {
protected:
  // The model's defaults, relied on below, are DW0 = 0x44000200 with both the configuration lock
  // and the transmit lock set for the pad.
  void SetUp() override { Start(); }
  emu::GpioCommunity &Gpio() { return *Devices().Gpio; }
  uint32_t Reg(uint16_t Offset) { return Gpio().Register(GPIO_GROUP8_PORT_H, Offset); }
  void SetReg(uint16_t Offset, uint32_t Value) {
    Gpio().SetRegister(GPIO_GROUP8_PORT_H, Offset, Value);
  }
  // The pad's registers and the group's, in one comparable list.
  std::vector<uint32_t> PadState() {
    std::vector<uint32_t> Out;
    for (uint16_t R :
         {kPadDw0, kPadDw1, kPadDw2, kHostOwn, kGpeEn, kSmiEn, kNmiEn, kCfgLock, kCfgLockTx})
      Out.push_back(Reg(R));
    return Out;
  }
  // Sets the LPC function's device ID at offset 0x02 to 0x9D84, which the last test uses to reach
  // the case where no pad exists.
  void MakeLp() { emu::InstalledBoardDevices().Chipset->Lpc().Set(0x02, 2, 0x9D84); }
};

// For each mix of pad mode, routing and locks, decoding the pad and applying the result must leave
// every pad and group register as it was, with every lock closed again and no fault recorded by
// the model.
TEST_F(GpioPadTest, DecodeThenApplyLeavesEveryRegisterAndNoLockOpen) {
  struct Case {
    const char *Name;
    uint32_t Dw0, Dw1, CfgLock, CfgLockTx, GpeEn, NmiEn;
  };
  const Case Cases[] = {
      {"output low, both locks", 0x44000200, 0x3C00, kPad, kPad, 0, 0},
      {"output high, unlocked", 0x44000201, 0, 0, 0, 0, 0},
      {"input inverted, config lock", 0x40800100, 0x0400, kPad | 1, 0, 0, 0},
      {"native function 2", 0x00000800, 0x2000, kPad, 0, 0, 0},
      {"I/O APIC routed, receive override", 0x90100100, 0, 0, kPad, 0, 0},
      {"NMI routed", 0x40020100, 0, kPad, kPad, 0, kPad},
      {"SCI routed, unlocked", 0x40080100, 0, 0, 0, kPad, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    SetReg(kPadDw0, C.Dw0);
    SetReg(kPadDw1, C.Dw1);
    SetReg(kCfgLock, C.CfgLock);
    SetReg(kCfgLockTx, C.CfgLockTx);
    SetReg(kGpeEn, C.GpeEn);
    SetReg(kNmiEn, C.NmiEn);
    std::vector<uint32_t> Before = PadState();
    // C1's top ten bits are preset so the test can show decoding leaves them alone.
    GpioPadConfig Config = {0, 0xFFC00000u};
    ASSERT_EQ(GpioPadDecodeConfig(&Config), EFI_SUCCESS);
    EXPECT_EQ(Config.C1 & 0xFFC00000u, 0xFFC00000u); // the caller's bits stay
    EXPECT_EQ(GpioPadApplyConfig(&Config), EFI_SUCCESS);
    EXPECT_EQ(PadState(), Before);
    EXPECT_TRUE(Gpio().Faults().empty());
  }
}

TEST_F(GpioPadTest, DecodedFields) {
  SetReg(kPadDw0, 0x84100201); // reset 2, event 2, I/O APIC, receive off, high
  SetReg(kPadDw1, 0x2400);     // termination 9
  SetReg(kCfgLock, 0);
  SetReg(kCfgLockTx, kPad);
  GpioPadConfig Config = {0, 0};
  ASSERT_EQ(GpioPadDecodeConfig(&Config), EFI_SUCCESS);
  EXPECT_EQ(Config.C0 & 0x1F, 1u);             // GPIO mode
  EXPECT_EQ((Config.C0 >> 5) & 3, 3u);         // host owned
  EXPECT_EQ((Config.C0 >> 7) & 0x3F, 0x05u);   // an output
  EXPECT_EQ((Config.C0 >> 13) & 3, 3u);        // driven high
  EXPECT_EQ((Config.C0 >> 15) & 0x1FF, 0xB1u); // I/O APIC, event 2
  EXPECT_EQ(Config.C0 >> 24, 5u);              // reset 2
  EXPECT_EQ(Config.C1 & 0x1FF, 0x13u);         // termination 9
  EXPECT_EQ((Config.C1 >> 9) & 0xF, 0x3u);     // configuration unlocked, transmit locked
  EXPECT_EQ((Config.C1 >> 13) & 0x1FF, 1u);    // no receive override
}

TEST_F(GpioPadTest, ALockedChangeOpensTheConfigurationLockAroundTheWrite) {
  Gpio().ClearLogs();
  // Changing bits 9:8 is a configuration change, so the configuration lock is opened (data 0)
  // before the DW0 write and closed (data kPad) after it; the access log index of that write is
  // checked against both messages.
  GpioPadModifyDword(0, ~0x300u, 0x100); // an input
  EXPECT_EQ(Reg(kPadDw0), 0x44000100u);
  EXPECT_EQ(Reg(kCfgLock), kPad);
  EXPECT_EQ(Reg(kCfgLockTx), kPad);
  const auto &M = Gpio().Messages();
  ASSERT_EQ(M.size(), 2u);
  for (const auto &Message : M) {
    EXPECT_EQ(Message.Address, kLockAddress);
    EXPECT_EQ(Message.Extended, 0u);
    EXPECT_EQ(Message.Status, 0x1301);
    EXPECT_EQ(Message.Routing, 0xF000);
  }
  EXPECT_EQ(M[0].Data, 0u);
  EXPECT_EQ(M[1].Data, kPad);
  // The pad's write lies between the two messages.
  size_t Write = 0;
  const auto &A = Gpio().Accesses();
  while (Write < A.size() && !(A[Write].Write && A[Write].Offset == kPadDw0))
    ++Write;
  ASSERT_LT(Write, A.size());
  EXPECT_LE(M[0].AfterAccesses, Write);
  EXPECT_GT(M[1].AfterAccesses, Write);

  // The group's enable registers sit behind the same lock: an enable of
  // the pad opens it around the write and closes it again.
  for (uint32_t Kind : {GpioRegGpeEnable, GpioRegSmiEnable, GpioRegNmiEnable}) {
    SCOPED_TRACE(Kind);
    uint16_t Register = Kind == GpioRegGpeEnable   ? kGpeEn
                        : Kind == GpioRegSmiEnable ? kSmiEn
                                                   : kNmiEn;
    Gpio().ClearLogs();
    GpioGroupRegWrite(Kind, ~kPad, kPad);
    EXPECT_EQ(Reg(Register) & kPad, kPad);
    EXPECT_EQ(Reg(kCfgLock), kPad);
    ASSERT_EQ(Gpio().Messages().size(), 2u);
    EXPECT_EQ(Gpio().Messages()[0].Address, kLockAddress);
    EXPECT_EQ(Gpio().Messages()[0].Data, 0u);
    EXPECT_EQ(Gpio().Messages()[1].Data, kPad);
    size_t At = 0;
    const auto &Log = Gpio().Accesses();
    while (At < Log.size() && !(Log[At].Write && Log[At].Offset == Register))
      ++At;
    ASSERT_LT(At, Log.size());
    EXPECT_LE(Gpio().Messages()[0].AfterAccesses, At);
    EXPECT_GT(Gpio().Messages()[1].AfterAccesses, At);
  }
}

TEST_F(GpioPadTest, TheOutputStateAloneOpensOnlyTheTransmitLock) {
  Gpio().ClearLogs();
  // Bit 0 alone is the output state, so only the transmit lock is opened and closed, and the
  // configuration lock is never messaged.
  GpioPadModifyDword(0, ~1u, 1);
  EXPECT_EQ(Reg(kPadDw0), 0x44000201u);
  const auto &M = Gpio().Messages();
  ASSERT_EQ(M.size(), 2u);
  EXPECT_EQ(M[0].Address, kLockTxAddress);
  EXPECT_EQ(M[0].Data, 0u);
  EXPECT_EQ(M[1].Address, kLockTxAddress);
  EXPECT_EQ(M[1].Data, kPad);
  EXPECT_EQ(Reg(kCfgLockTx), kPad);
}

TEST_F(GpioPadTest, LockMessagesFailWithoutTheBridge) {
  struct Case {
    const char *Name;
    bool Hidden;
    uint8_t Result;
  };
  // With the bridge hidden, or a message result of 1, lock writes fail with EFI_DEVICE_ERROR. The
  // pad change still writes, but the model's lock keeps DW0 at 0x44000200.
  for (const Case &C : {Case{"hidden", true, 0}, Case{"message refused", false, 1}}) {
    SCOPED_TRACE(C.Name);
    Gpio().Config().P2sbHidden = C.Hidden;
    Gpio().Config().P2sbResult = C.Result;
    EXPECT_EQ(GpioSbiWriteLockReg(GpioRegCfgLock, ~kPad, 0), EFI_DEVICE_ERROR);
    EXPECT_EQ(GpioPadCfgUnlock(kPad), EFI_DEVICE_ERROR);
    // The write goes ahead and the lock holds it off.
    GpioPadModifyDword(0, ~0x300u, 0x100);
    EXPECT_EQ(Reg(kPadDw0), 0x44000200u);
    EXPECT_EQ(Reg(kCfgLock), kPad);
  }
  // Lock register kind 5 is not one of the known kinds.
  EXPECT_EQ(GpioSbiWriteLockReg(5, 0, 0), EFI_UNSUPPORTED);
}

// The tests' build of the driver gives up after fewer reads; the
// image keeps its full limit, pinned here.
static_assert(P2SB_SBI_BUSY_POLL_LIMIT == 0x0FFFFFFFu);

TEST_F(GpioPadTest, ABridgeThatStaysBusyTimesOut) {
  // A bridge whose busy bit never clears makes the lock write give up with EFI_TIMEOUT, leaving
  // the lock set.
  Gpio().Config().P2sbStuckBusy = true;
  EXPECT_EQ(GpioSbiWriteLockReg(GpioRegCfgLock, ~kPad, 0), EFI_TIMEOUT);
  EXPECT_EQ(Reg(kCfgLock), kPad);
}

// Snapshot records whether the pad is native, input-only and receive-inverted. Restore mode 0 or 7
// drives an output low, 1 drives it high, and 2 or 3 turn it into an input. Native function 2
// comes back as function 1. Both locks are always closed again afterwards.
TEST_F(GpioPadTest, SnapshotsAndRestores) {
  struct Case {
    const char *Name;
    uint32_t Dw0;
    PowerPadState Snapshot;
    UINT8 Mode;
    uint32_t After;
  };
  const Case Cases[] = {
      {"output, mode 0 drives it low", 0x44000201, {1, 0, 0, 0, 0}, 0, 0x44000200},
      {"output, mode 1 drives it high", 0x44000200, {1, 0, 0, 0, 0}, 1, 0x44000201},
      {"output, mode 2 makes it an input", 0x44000201, {1, 0, 0, 0, 0}, 2, 0x44000101},
      {"output, mode 3 makes it an input", 0x44000201, {1, 0, 0, 0, 0}, 3, 0x44000101},
      {"output, mode 7 drives it low", 0x44000201, {1, 0, 0, 0, 0}, 7, 0x44000200},
      {"output, receive inverted", 0x44800200, {1, 0, 0, 0, 1}, 0, 0x44800200},
      {"native function 2 comes back as 1", 0x44000A00, {1, 0, 1, 0, 0}, 0, 0x44000600},
      {"input", 0x40000100, {1, 0, 0, 1, 0}, 1, 0x40000101},
      {"inverted input", 0x40800100, {1, 0, 0, 1, 1}, 0, 0x40800100},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    SetReg(kPadDw0, C.Dw0);
    // Starts from values that no snapshot produces, so every field checked must have been written
    // by SnapshotPowerPad.
    PowerPadState State = {0, 1, 9, 9, 9};
    ASSERT_EQ(SnapshotPowerPad(&State), EFI_SUCCESS);
    EXPECT_EQ(State.Valid, C.Snapshot.Valid);
    EXPECT_EQ(State.Invalid, C.Snapshot.Invalid);
    EXPECT_EQ(State.NativeMode, C.Snapshot.NativeMode);
    EXPECT_EQ(State.InputOnly, C.Snapshot.InputOnly);
    EXPECT_EQ(State.RxInverted, C.Snapshot.RxInverted);
    EXPECT_EQ(RestorePowerPad(&State, C.Mode), EFI_SUCCESS);
    EXPECT_EQ(Reg(kPadDw0), C.After);
    EXPECT_EQ(Reg(kCfgLock), kPad);
    EXPECT_EQ(Reg(kCfgLockTx), kPad);
  }
  // A state marked both valid and invalid is refused with EFI_INVALID_PARAMETER.
  PowerPadState Refused = {1, 1, 0, 0, 0};
  EXPECT_EQ(RestorePowerPad(&Refused, 1), EFI_INVALID_PARAMETER);
  // A state never taken rebuilds the pad as an input.
  SetReg(kPadDw0, 0x44000201);
  PowerPadState Blank = {0, 0, 0, 0, 0};
  EXPECT_EQ(RestorePowerPad(&Blank, 0), EFI_SUCCESS);
  EXPECT_EQ(Reg(kPadDw0), 0x44000100u);
}

TEST_F(GpioPadTest, TheDefaultKeepsOwnershipOutputInterruptAndReset) {
  // Starting from 0x84100201, the default is expected to give 0x84100101: bits 9:8 change while
  // the other fields stay. Host ownership and the GPE enable stay 0, and the configuration lock is
  // closed again.
  SetReg(kPadDw0, 0x84100201);
  SetReg(kHostOwn, 0);
  SetReg(kNmiEn, 0);
  EXPECT_EQ(SetPowerPadDefault(), EFI_SUCCESS);
  EXPECT_EQ(Reg(kPadDw0), 0x84100101u);
  EXPECT_EQ(Reg(kHostOwn), 0u);
  EXPECT_EQ(Reg(kGpeEn), 0u);
  EXPECT_EQ(Reg(kCfgLock), kPad);
}

TEST_F(GpioPadTest, APadTheHostDoesNotOwnIsLeftAlone) {
  // With the pad not host owned, the snapshot and the default both return EFI_UNSUPPORTED without
  // any lock message or DW0 change.
  SetReg(0x34, 1u << 20); // owned by the ACPI driver
  Gpio().ClearLogs();
  PowerPadState State = {};
  EXPECT_EQ(SnapshotPowerPad(&State), EFI_UNSUPPORTED);
  EXPECT_EQ(SetPowerPadDefault(), EFI_UNSUPPORTED);
  EXPECT_TRUE(Gpio().Messages().empty());
  EXPECT_EQ(Reg(kPadDw0), 0x44000200u);
}

TEST_F(GpioPadTest, AnLpPchHasNoPadAndNothingIsTouched) {
  // Once the PCH is marked as an LP part the pad does not exist. Every routine returns early, and
  // unlocking reports EFI_INVALID_PARAMETER while locking reports success. Both logs stay empty.
  MakeLp();
  Gpio().ClearLogs();
  PowerPadState State = {};
  EXPECT_FALSE(GpioPadExists());
  EXPECT_EQ(SnapshotPowerPad(&State), EFI_UNSUPPORTED);
  EXPECT_EQ(SetPowerPadDefault(), EFI_UNSUPPORTED);
  State = {1, 0, 0, 0, 0};
  EXPECT_EQ(RestorePowerPad(&State, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(GpioPadCfgUnlock(kPad), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GpioPadCfgLock(kPad), EFI_SUCCESS);
  EXPECT_TRUE(Gpio().Accesses().empty());
  EXPECT_TRUE(Gpio().Messages().empty());
}

} // namespace
