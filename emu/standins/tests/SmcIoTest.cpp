// The SMC key I/O stand-in through the real core, over the board's SMC key
// store: what one side writes the other reads, and each failure's status.
#include <cstring>
#include <vector>

#include "core/tests/CoreTestFixture.h"
#include "emu/board/BoardDevices.h"
#include "emu/standins/SmcIoStandIn.h"
#include "lib/support/SystemTable.h"

namespace emu::standins {
namespace {

// Four-character key names as 32-bit values, for comparing with the key store and the call log.
// NONE is a key the default board does not define.
constexpr uint32_t kRmac = SmcKeyName("RMAC");
constexpr uint32_t kZdbg = SmcKeyName("zDBG");
constexpr uint32_t kNone = SmcKeyName("NONE");

class SmcIoTest : public coretest::CoreTest {
protected:
  // The protocol and Keys reach the same board store, so a test can write on one side and read on
  // the other.
  void SetUp() override {
    StartCore(STARTUP_STEP_ARCH_WATCH);
    ASSERT_EQ(InstallSmcIoStandIn(gImageHandle, gST), EFI_SUCCESS);
    ASSERT_EQ(gBS->LocateProtocol(&gSmcIoProtocolGuid, nullptr, (VOID **)&Smc), EFI_SUCCESS);
    Keys = InstalledBoardDevices().SmcKeys.get();
  }
  SMC_IO_PROTOCOL *Smc = nullptr;
  SmcKeyStore *Keys = nullptr;
};

TEST_F(SmcIoTest, ValuesRoundTripThroughTheBoardsKeyStore) {
  // The default board's RMAC: six bytes, read-only.
  UINT8 Size = 0;
  UINT32 Type = 0;
  UINT8 Attributes = 0;
  ASSERT_EQ(Smc->GetKeyInfo(Smc, SMC_KEY_RMAC, &Size, &Type, &Attributes), EFI_SUCCESS);
  EXPECT_EQ(Size, 6);
  EXPECT_EQ(Type, SmcKeyName("ch8*"));
  EXPECT_EQ(Attributes, kSmcAttributeRead);
  UINT8 Mac[6] = {};
  ASSERT_EQ(Smc->ReadValue(Smc, SMC_KEY_RMAC, 6, Mac), EFI_SUCCESS);
  // SMC_KEY_RMAC, passed to the protocol, and kRmac, used with the store, name the same key, as
  // the call log's Key shows below.
  EXPECT_EQ(std::vector<uint8_t>(Mac, Mac + 6), Keys->Value(kRmac));

  // A write is what the SMC (and lib/smc) sees, and what a read returns.
  UINT8 Two = 2;
  ASSERT_EQ(Smc->WriteValue(Smc, SMC_KEY_ZDBG, 1, &Two), EFI_SUCCESS);
  EXPECT_EQ(Keys->Value(kZdbg), std::vector<uint8_t>{2});
  // Written into the store directly, without the protocol. The next ReadValue returns this value,
  // 5, not the 2 written before it.
  Keys->Write(kZdbg, (const uint8_t *)"\x05", 1);
  UINT8 Back = 0;
  ASSERT_EQ(Smc->ReadValue(Smc, SMC_KEY_ZDBG, 1, &Back), EFI_SUCCESS);
  EXPECT_EQ(Back, 5);

  // A read stores min(Size, length) bytes.
  UINT8 Wide[8];
  memset(Wide, 0xEE, sizeof Wide);
  // With an 8-byte buffer, only the key's 6 bytes are stored and Wide[6] keeps its fill. With a
  // 3-byte read, only 3 bytes land and Narrow[3] is untouched.
  ASSERT_EQ(Smc->ReadValue(Smc, SMC_KEY_RMAC, 8, Wide), EFI_SUCCESS);
  EXPECT_EQ(memcmp(Wide, Mac, 6), 0);
  EXPECT_EQ(Wide[6], 0xEE);
  UINT8 Narrow[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  ASSERT_EQ(Smc->ReadValue(Smc, SMC_KEY_RMAC, 3, Narrow), EFI_SUCCESS);
  EXPECT_EQ(memcmp(Narrow, Mac, 3), 0);
  EXPECT_EQ(Narrow[3], 0xEE);

  const std::vector<SmcIoCall> &Calls = SmcIo().Calls;
  ASSERT_GE(Calls.size(), 2u);
  EXPECT_EQ(Calls.front().Member, SmcIoMember::Info);
  EXPECT_EQ(Calls.front().Key, kRmac);
  EXPECT_EQ(Calls.front().Size, 6);
  EXPECT_EQ(Calls.back().Member, SmcIoMember::Read);
  EXPECT_EQ(Calls.back().Size, 3);
}

TEST_F(SmcIoTest, EachFailureHasItsStatus) {
  // FLAK is a one-byte key that is made to fail in the store itself, so Read, Write and Info on it
  // all give EFI_DEVICE_ERROR.
  Keys->Define(SmcKeyName("FLAK"), SmcKeyName("ui8 "), {1});
  Keys->FailKey(SmcKeyName("FLAK"), 0x86);
  struct Case {
    const char *Name;
    SmcIoMember Member;
    uint32_t Key;
    UINT8 Size;
    bool Pointer;
    EFI_STATUS Status;
  };
  // A write of 2 bytes to the one-byte zDBG is refused for its length. A size of 121 is refused
  // outright. For Info, Pointer stands for the Size pointer, and Size is unused.
  const Case Cases[] = {
      {"absent key: read", SmcIoMember::Read, kNone, 1, true, EFI_NOT_FOUND},
      {"absent key: write", SmcIoMember::Write, kNone, 1, true, EFI_NOT_FOUND},
      {"absent key: info", SmcIoMember::Info, kNone, 0, true, EFI_NOT_FOUND},
      {"write to a read-only key", SmcIoMember::Write, kRmac, 6, true, EFI_ACCESS_DENIED},
      {"write of another length", SmcIoMember::Write, kZdbg, 2, true, EFI_BAD_BUFFER_SIZE},
      {"size 0", SmcIoMember::Read, kRmac, 0, true, EFI_INVALID_PARAMETER},
      {"size 121", SmcIoMember::Write, kZdbg, 121, true, EFI_INVALID_PARAMETER},
      {"no buffer", SmcIoMember::Read, kRmac, 6, false, EFI_INVALID_PARAMETER},
      {"no size pointer", SmcIoMember::Info, kRmac, 0, false, EFI_INVALID_PARAMETER},
      {"injected failure: read", SmcIoMember::Read, SmcKeyName("FLAK"), 1, true, EFI_DEVICE_ERROR},
      {"injected failure: write", SmcIoMember::Write, SmcKeyName("FLAK"), 1, true,
       EFI_DEVICE_ERROR},
      {"injected failure: info", SmcIoMember::Info, SmcKeyName("FLAK"), 0, true, EFI_DEVICE_ERROR},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Buffer starts zeroed, so a refused Read must leave Buffer[0] at 0. Before is compared after
    // the call, to show that no failure changes the store.
    UINT8 Buffer[128] = {};
    UINT8 Size = 0;
    UINT32 Type = 0;
    UINT8 Attributes = 0;
    std::vector<uint8_t> Before = Keys->Value(C.Key);
    EFI_STATUS Status;
    switch (C.Member) {
    case SmcIoMember::Read:
      Status = Smc->ReadValue(Smc, C.Key, C.Size, C.Pointer ? Buffer : nullptr);
      EXPECT_EQ(Buffer[0], 0); // nothing stored
      break;
    case SmcIoMember::Write:
      Status = Smc->WriteValue(Smc, C.Key, C.Size, C.Pointer ? Buffer : nullptr);
      break;
    default:
      Status = Smc->GetKeyInfo(Smc, C.Key, C.Pointer ? &Size : nullptr, &Type, &Attributes);
      break;
    }
    EXPECT_EQ(Status, C.Status);
    EXPECT_EQ(Keys->Value(C.Key), Before);
    EXPECT_EQ(SmcIo().Calls.back().Status, C.Status);
  }
  // A failure of one member, injected in the protocol: the SMC is not asked.
  SmcIo().Faults.push_back({SmcIoMember::Read, kRmac});
  size_t Asked = Keys->Log().size();
  UINT8 Mac[6];
  UINT8 Size = 0;
  UINT32 Type;
  UINT8 Attributes;
  EXPECT_EQ(Smc->GetKeyInfo(Smc, SMC_KEY_RMAC, &Size, &Type, &Attributes), EFI_SUCCESS);
  EXPECT_EQ(Smc->ReadValue(Smc, SMC_KEY_RMAC, 6, Mac), EFI_DEVICE_ERROR);
  EXPECT_EQ(Keys->Log().size(), Asked + 1);
  // The slots nobody calls.
  EXPECT_EQ(Smc->Unused0(Smc), EFI_UNSUPPORTED);
  EXPECT_EQ(Smc->Unused5(Smc), EFI_UNSUPPORTED);
  EXPECT_EQ(InstallSmcIoStandIn(gImageHandle, gST), EFI_ALREADY_STARTED);
}

} // namespace
} // namespace emu::standins
