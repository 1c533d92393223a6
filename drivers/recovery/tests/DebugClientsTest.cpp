// The driver's debug-log clients through the real debug services of
// software interrupt 0x21: the module mask on DebugPrint only, the panic
// message and breakpoint of the policy time-out, and device paths as log
// text (the maker's NVMe form of subtype 0x16 among them).
#include <cstring>

#include "core/diag/Diagnostics.h"
#include "drivers/recovery/tests/RecoveryTestSupport.h"
#include "lib/debugsvc/DebugPrint.h"
#include "lib/support/SystemTable.h"
#include "lib/support/tests/DevicePathBytes.h"
#include "uefi/Guids.h"

namespace {

using namespace recoverytest;
using namespace devicepathbytes;

class DebugClientsTest : public RecoveryTest {
protected:
  void SetUp() override {
    RecoveryTest::SetUp();
    NewBootLog();
  }
};

EFI_DEBUG_MASK_PROTOCOL *ModuleMask(EFI_HANDLE Image) {
  EFI_DEBUG_MASK_PROTOCOL *Mask = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(Image, &gEfiDebugMaskProtocolGuid, (VOID **)&Mask), EFI_SUCCESS);
  return Mask;
}

TEST_F(DebugClientsTest, OnlyDebugPrintListensToTheModuleMask) {
  EFI_DEBUG_MASK_PROTOCOL *Mask = ModuleMask(DriverImage);
  ASSERT_NE(Mask, nullptr);
  DebugPrint(DEBUG_INFO, "info %d\n", 1);
  EXPECT_EQ(NewBootLog(), "");
  ASSERT_EQ(Mask->SetDebugMask(Mask, DEBUG_INFO), EFI_SUCCESS);
  DebugPrint(DEBUG_INFO, "info %d\n", 2);
  EXPECT_EQ(NewBootLog(), "info 2\n");
  DebugPrint(DEBUG_ERROR, "error\n"); // no longer in the mask
  EXPECT_EQ(NewBootLog(), "");

  // DebugLog and DebugLogString go by the core's print mask alone.
  DebugLog("log %a %d\n", "text", -4);
  EXPECT_EQ(NewBootLog(), "log text -4\n");
  DebugLogString("%d is no conversion here\n");
  EXPECT_EQ(NewBootLog(), "%d is no conversion here\n");
}

// With exception handling switched off in the diagnostics record, the
// breakpoint after the panic message returns.
TEST_F(DebugClientsTest, PolicyTimeoutPanicSetsItsMessageAndReturnsWhenHandlingIsOff) {
  gDiagRecord->StubFlags &= ~(UINT32)DIAG_STUB_HANDLING_MASK;
  PolicyTimeoutPanic(17);
  EXPECT_STREQ(gDiagRecord->PanicMessage, "EFMS read timed out for EFBS 17");
  EXPECT_EQ(+gDiagRecord->PanicKind, 1u);
  PolicyTimeoutPanic(16);
  EXPECT_STREQ(gDiagRecord->PanicMessage, "EFMS read timed out for EFBS 16");
}

const Bytes kEnd = End();

TEST_F(DebugClientsTest, DevicePathsLogAsTheirDisplayText) {
  const Bytes Root = Node(2, 1, Cat({Le(0x0A0341D0, 4), Le(0, 4)}));
  const Bytes Pci = Node(1, 1, {0x0, 0x1D});
  const Bytes Sas24 = Node(3, 0x16, Cat({Bytes(8, 0), Bytes(8, 0), Le(0, 2), Le(1, 2)}));
  const Bytes Sas32 =
      Node(3, 0x16, Cat({Bytes(8, 0), Bytes(8, 0), Le(0, 2), Le(1, 2), Bytes(8, 9)}));
  struct Case {
    const char *Name;
    Bytes Path;
    std::string Logged;
  };
  const Case Cases[] = {
      {"end only", kEnd, ""},
      {"a boot file on NVMe",
       Cat({Root, Pci, Node(3, 0x17, Cat({Le(1, 4), Le(0, 8)})),
            Node(4, 1, Cat({Le(2, 4), Le(40, 8), Le(80, 8), Bytes(16, 0), {2, 2}})),
            FilePath(u"\\System\\boot.efi"), kEnd}),
       "PciRoot(0x0)/Pci(0x1d,0x0)/NVMe(0x1,00-00-00-00-00-00-00-00)/"
       "HD(2,GPT,00000000-0000-0000-0000-000000000000,0x28,0x50)/\\System\\boot.efi"},
      {"the maker's NVMe node", Cat({Root, Node(3, 0x16, Cat({Le(1, 4), Le(0x2A, 8)})), kEnd}),
       "PciRoot(0x0)/kNVMe(0x1,0x2A)"},
      {"large values in the maker's form",
       Cat({Node(3, 0x16, Cat({Le(0xDEADBEEF, 4), Le(0x123456789ABCDEF0, 8)})), kEnd}),
       "kNVMe(0xDEADBEEF,0x123456789ABCDEF0)"},
      {"SasEx of 24 bytes", Cat({Sas24, kEnd}),
       "SasEx(0x0000000000000000,0x0000000000000000,0x1,NoTopology,0,0,0)"},
      {"SasEx of 32 bytes", Cat({Sas32, kEnd}),
       "SasEx(0x0000000000000000,0x0000000000000000,0x1,NoTopology,0,0,0)"},
      {"a short subtype-0x16 node", Cat({Node(3, 0x16, Le(5, 8)), kEnd}),
       "Path(3,22,0500000000000000)"},
      {"an unknown type", Cat({Node(0x30, 1, {0xAB, 0xCD}), kEnd}), "Path(48,1,abcd)"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    LogDevicePath((const EFI_DEVICE_PATH_PROTOCOL *)C.Path.data());
    EXPECT_EQ(NewBootLog(), C.Logged);
  }
  MemoryUse Before = CurrentMemoryUse();
  LogDevicePath(nullptr);
  EXPECT_EQ(NewBootLog(), "");
  EXPECT_EQ(CurrentMemoryUse(), Before);
}

// Thirty-one file-path nodes of 32,765 characters: over 999,999 in all,
// logged as the empty string; one fewer node logs whole.
TEST_F(DebugClientsTest, ATextOverTheLimitLogsEmpty) {
  std::u16string Long(32765 - 1, u'x');
  Bytes Path;
  for (int I = 0; I < 31; ++I)
    Path = Cat({Path, FilePath(Long)});
  Bytes Over = Cat({Path, kEnd});
  MemoryUse Before = CurrentMemoryUse();
  LogDevicePath((const EFI_DEVICE_PATH_PROTOCOL *)Over.data());
  EXPECT_EQ(NewBootLog(), "");
  EXPECT_EQ(CurrentMemoryUse(), Before);

  Bytes Under = Cat({FilePath(u"\\a"), FilePath(u"b"), kEnd});
  LogDevicePath((const EFI_DEVICE_PATH_PROTOCOL *)Under.data());
  EXPECT_EQ(NewBootLog(), "\\a/b");
}

} // namespace
