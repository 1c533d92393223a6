// The platform driver's entry: the ACPI NVS page and its variable, the
// OS-boot marker, the callbacks it registers, the board's turbo-ratio
// default, the target-mode request from the SMC, and HOBs too short to
// hold what is read from them.
#include <cstring>
#include <string>

#include "PlatformHobs.h"
#include "core/Event.h"
#include "PlatformPolicy.h"
#include "SmcIo.h"
#include "SystemVariable.h"
#include "VendorVariable.h"
#include "drivers/platform/PlatformPolicyDxe.h"
#include "drivers/platform/tests/PlatformTestSupport.h"
#include "emu/standins/CpuTurboRatioStandIn.h"
#include "emu/standins/SmcIoStandIn.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace platformtest {
namespace {

using emu::standins::SmcIo;
using emu::standins::SmcIoMember;

// Writes korvaquonboot before the entry so that its absence afterwards shows the entry removed it.
// The ACPI variable must hold exactly the 8-byte address of the reserved page.
TEST_F(PlatformTest, TheEntryReservesTheAcpiPageClearsTheOsBootMarkerAndRegistersItsCallbacks) {
  Start();
  ASSERT_EQ(
      SetVariable(u"korvaquonboot", gVendorVariableGuid, {1, 0, 0, 0}, PLATFORM_VARIABLE_NV_BS_RT),
      EFI_SUCCESS);
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);

  uint32_t Attributes = 0;
  std::optional<Bytes> Acpi = Variable(u"AcpiGlobalVariable", gEfiAcpiVariableGuid, &Attributes);
  ASSERT_TRUE(Acpi.has_value());
  ASSERT_EQ(Acpi->size(), 8u);
  EXPECT_EQ(Attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  uint64_t Page;
  memcpy(&Page, Acpi->data(), sizeof Page);
  // The page must start on a 4096-byte boundary and end at or below 4 GiB. For example, 0xFFFFF000
  // ends at 0xFFFFFFFF and passes, while 0x100000000 fails.
  EXPECT_EQ(Page % 4096, 0u);
  EXPECT_LE(Page + 4096 - 1, 0xFFFFFFFFu);
  // The page is ACPI NVS memory in the map the operating system gets.
  bool Reserved = false;
  // Checks each descriptor's start against the page before subtracting, so the difference cannot
  // wrap. For example, a descriptor at 0x1000 spanning 2 pages holds 0x2000, because 0x1000 <
  // 0x2000.
  for (const EFI_MEMORY_DESCRIPTOR &D : coretest::ReadMemoryMap().Descriptors)
    Reserved |= D.Type == EfiACPIMemoryNVS && D.PhysicalStart <= Page &&
                Page - D.PhysicalStart < D.NumberOfPages * 4096;
  EXPECT_TRUE(Reserved);

  EXPECT_FALSE(Variable(u"korvaquonboot", gVendorVariableGuid).has_value());

  const PlatformEvents &E = gPlatformEvents;
  EXPECT_NE(E.ExitBootServices, nullptr);
  EXPECT_NE(E.ExitBootServicesForeignOs, nullptr);
  EXPECT_NE(E.OsBoot, nullptr);
  EXPECT_NE(E.OsBootRegistration, nullptr);
  EXPECT_NE(E.ReadyToBoot, nullptr);
  EXPECT_NE(E.PciPatch, nullptr);
  // Each at its level: the OS-boot notification between the application
  // and callback levels, the rest at TPL_CALLBACK.
  struct Expected {
    EFI_EVENT Event;
    EFI_TPL Tpl;
  };
  // Reads each handle as the core's EventRecord to get the level it was created with. 7 lies
  // between TPL_APPLICATION (4) and TPL_CALLBACK (8). OsBootRegistration is only checked for
  // non-null.
  for (const Expected &X :
       {Expected{E.OsBoot, 7}, Expected{E.ExitBootServices, TPL_CALLBACK},
        Expected{E.ExitBootServicesForeignOs, TPL_CALLBACK}, Expected{E.ReadyToBoot, TPL_CALLBACK},
        Expected{E.PciPatch, TPL_CALLBACK}})
    EXPECT_EQ(((const EventRecord *)X.Event)->NotifyTpl, X.Tpl);
}

// Set by RunWith before the swap, so that requests for other memory types still reach the core's
// service.
EFI_ALLOCATE_PAGES gRealAllocatePages = nullptr;
// Fails only ACPI NVS page requests, so the entry cannot get its page while every other allocation
// still works.
EFI_STATUS EFIAPI NoNvsPages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                             EFI_PHYSICAL_ADDRESS *Memory) {
  if (MemoryType == EfiACPIMemoryNVS)
    return EFI_OUT_OF_RESOURCES;
  return gRealAllocatePages(Type, MemoryType, Pages, Memory);
}

EFI_SET_VARIABLE gRealSetVariable = nullptr;
EFI_STATUS EFIAPI RefuseAcpiVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                                     UINTN Size, const VOID *Data) {
  // Only writes with data are refused; a deletion (Size 0) still passes through. The test can
  // therefore expect an earlier copy of the variable to be gone even when the new value cannot be
  // stored.
  if (Size != 0 && std::u16string((const char16_t *)Name) == u"AcpiGlobalVariable")
    return EFI_OUT_OF_RESOURCES;
  return gRealSetVariable(Name, Guid, Attributes, Size, Data);
}

// The variable is non-volatile: a copy an earlier boot left names a page
// this boot did not reserve, so it goes when no page can be named; and a
// page no variable names is given back.
class AcpiPageTest : public PlatformTest {
protected:
  // Seeds an 8-byte variable this boot did not write, then runs the entry with one failure
  // injected. Afterwards there must be no variable and no NVS page left in the map.
  void RunWith(bool NoPage, bool VariableRefused) {
    InstallPlatformBoot = false; // its NVS area is a page of the same type
    Start();
    ASSERT_EQ(SetVariable(u"AcpiGlobalVariable", gEfiAcpiVariableGuid, Bytes(8, 0x5A)),
              EFI_SUCCESS);
    // Both services are restored before the checks. Variable() then reads through the real
    // service, and later tests see the real tables. Nothing between the swap and the restore is a
    // fatal assertion, so the restore is always reached.
    gRealAllocatePages = gBS->AllocatePages;
    gRealSetVariable = gRT->SetVariable;
    if (NoPage)
      gBS->AllocatePages = NoNvsPages;
    if (VariableRefused)
      gRT->SetVariable = RefuseAcpiVariable;
    EXPECT_EQ(RunEntry(), EFI_SUCCESS);
    gBS->AllocatePages = gRealAllocatePages;
    gRT->SetVariable = gRealSetVariable;
    EXPECT_FALSE(Variable(u"AcpiGlobalVariable", gEfiAcpiVariableGuid).has_value());
    EXPECT_EQ(coretest::PagesOfType(coretest::ReadMemoryMap(), EfiACPIMemoryNVS), 0u);
  }
};

// With no NVS page to name, the stale copy must be deleted rather than left pointing at memory
// this boot did not reserve.
TEST_F(AcpiPageTest, WithoutAnAcpiPageNoVariableNamesOne) {
  RunWith(true, false);
}

// The page is allocated but its variable cannot be written, so the page has to be freed.
TEST_F(AcpiPageTest, APageNoVariableNamesIsGivenBack) {
  RunWith(false, true);
}

TEST_F(PlatformTest, BelowA20SystemTableOnlyThePciPatchCallbackJoinsAGroup) {
  Start();
  // Major revision 1, minor 10, in the header's packed form.
  gST->Hdr.Revision = (1 << 16) | 10;
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  // The ReadyToBoot callback is never created. Signalling the group therefore reaches no
  // turbo-ratio code and writes no NvmeDetected variable.
  EXPECT_EQ(gPlatformEvents.ReadyToBoot, nullptr);
  SignalGroup(gEfiEventReadyToBootGuid);
  EXPECT_TRUE(emu::standins::CpuTurboRatio().Calls.empty());
  EXPECT_FALSE(Variable(u"NvmeDetected", gVendorVariableGuid).has_value());
  // The default board's patch list sets the latency timer of its drives.
  ASSERT_NE(gPlatformEvents.PciPatch, nullptr);
  SignalGroup(gPciPatchEventGroupGuid);
  // Reads one byte at config offset 0x0D of the first drive after the patch group is signalled.
  const emu::MassStorageConfig &Drive = Platform.MassStorage[0];
  EXPECT_EQ(
      emu::Machine::Current().Pci().Get(Drive.Bus, Drive.Device, Drive.Function)->Get(0x0D, 1),
      0x20u);
}

// ---- The board's turbo-ratio default ---------------------------------------------

struct TurboDefaultCase {
  const char *Name;
  const char *BoardId;
  uint32_t Revision;
  // The setting stored before the entry, or none.
  std::optional<Bytes> Existing;
  // The setting expected after the entry, or none when the variable must stay absent.
  std::optional<Bytes> Expected;
};

class TurboDefaultTest : public PlatformTest,
                         public ::testing::WithParamInterface<TurboDefaultCase> {};

// Board code "w407", revision 6, and no readable 1-byte setting gives a default of 22. An existing
// 1-byte setting, 0 included, is kept as it is. Attributes are checked only when a value is
// expected.
TEST_P(TurboDefaultTest, OnlyBoardW407Revision6WithoutTheSettingGetsTheDefault) {
  const TurboDefaultCase &C = GetParam();
  Platform.BoardId = C.BoardId;
  Platform.BoardRevision = C.Revision;
  Start();
  if (C.Existing)
    ASSERT_EQ(SetVariable(u"CpuMaxTurboRatio", gVendorVariableGuid, *C.Existing), EFI_SUCCESS);
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  uint32_t Attributes = 0;
  EXPECT_EQ(Variable(u"CpuMaxTurboRatio", gVendorVariableGuid, &Attributes), C.Expected);
  if (C.Expected)
    EXPECT_EQ(Attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, TurboDefaultTest,
    ::testing::Values(TurboDefaultCase{"W407Rev6Unset", "w407", 6, std::nullopt, Bytes{22}},
                      TurboDefaultCase{"W407Rev6Set", "w407", 6, Bytes{30}, Bytes{30}},
                      TurboDefaultCase{"W407Rev6SetToZero", "w407", 6, Bytes{0}, Bytes{0}},
                      // A setting of another size cannot be read into the byte: no setting.
                      TurboDefaultCase{"W407Rev6Unreadable", "w407", 6, Bytes{30, 0}, Bytes{22}},
                      // Only the first four characters are the board's code.
                      TurboDefaultCase{"W407LongerId", "w407abcd", 6, std::nullopt, Bytes{22}},
                      TurboDefaultCase{"W407Rev5", "w407", 5, std::nullopt, std::nullopt},
                      TurboDefaultCase{"OtherBoard", "w408", 6, std::nullopt, std::nullopt}),
    [](const ::testing::TestParamInfo<TurboDefaultCase> &I) { return std::string(I.param.Name); });

// The first HOB of each kind decides, and one too short to hold its field
// counts as absent.
class ShortHobTest : public PlatformTest {
protected:
  // Runs before each test body, so the flag is already clear when Start builds the HOB list
  // through AddPlatformHobs.
  void SetUp() override { Platform.PlatformHobs = false; }
};

// The second board HOB together with revision 6 would earn the turbo default. No variable
// therefore shows that the empty first HOB alone decided.
TEST_F(ShortHobTest, AnEmptyFirstBoardIdHobMeansNoBoard) {
  MoreHobs = [](emu::HobBuilder &H) {
    AddHob(H, gBoardIdHobGuid, {});
    AddHob(H, gBoardIdHobGuid, {'w', '4', '0', '7', 0, 0, 0, 0});
    AddHob(H, gBoardRevisionHobGuid, {6, 0, 0, 0});
  };
  Start();
  RunEntry();
  EXPECT_FALSE(Variable(u"CpuMaxTurboRatio", gVendorVariableGuid).has_value());
}

// This mirrors the board-ID case. A valid later revision HOB must not rescue an empty first one.
TEST_F(ShortHobTest, AnEmptyFirstRevisionHobMeansNoRevision) {
  MoreHobs = [](emu::HobBuilder &H) {
    AddHob(H, gBoardIdHobGuid, {'w', '4', '0', '7', 0, 0, 0, 0});
    AddHob(H, gBoardRevisionHobGuid, {});
    AddHob(H, gBoardRevisionHobGuid, {6, 0, 0, 0});
  };
  Start();
  RunEntry();
  EXPECT_FALSE(Variable(u"CpuMaxTurboRatio", gVendorVariableGuid).has_value());
}

struct GraphicsPmCase {
  // Length of the first HOB's data; the flag is written only where that length reaches its offset.
  size_t Size;
  uint8_t Flag;
  // Value GraphicsPmFlag must hold after the entry.
  uint8_t Expected;
};

class GraphicsPmTest : public ShortHobTest, public ::testing::WithParamInterface<GraphicsPmCase> {};

// A 0x10-byte first HOB yields 0 even though the later full-size HOB carries 9. 0x18-byte HOBs
// yield their own flag, 0 or 7.
TEST_P(GraphicsPmTest, TheRequestIsTheFlagByteOfTheFirstHobWhenItHoldsIt) {
  const GraphicsPmCase &C = GetParam();
  // Captures C by reference. This is sound because the builder runs inside Start, while C is still
  // alive.
  MoreHobs = [&](emu::HobBuilder &H) {
    Bytes Data(C.Size, 0);
    if (C.Size > GRAPHICS_PM_HOB_FLAG_OFFSET)
      Data[GRAPHICS_PM_HOB_FLAG_OFFSET] = C.Flag;
    AddHob(H, gGraphicsPmHobGuid, Data);
    Bytes Later(GRAPHICS_PM_HOB_DATA_SIZE, 0);
    Later[GRAPHICS_PM_HOB_FLAG_OFFSET] = 9; // never read: only the first counts
    AddHob(H, gGraphicsPmHobGuid, Later);
  };
  Start();
  RunEntry();
  EXPECT_EQ(GraphicsPmFlag, C.Expected);
}

INSTANTIATE_TEST_SUITE_P(Hobs, GraphicsPmTest,
                         ::testing::Values(GraphicsPmCase{0x10, 1, 0}, GraphicsPmCase{0x18, 0, 0},
                                           GraphicsPmCase{0x18, 7, 7}));

// ---- The target-mode request -------------------------------------------------------

struct TargetModeCase {
  const char *Name;
  // Value defined under FAC0 before the entry; its length is the size the driver sees.
  Bytes Fac0;
  // Whether target-mode must exist afterwards.
  bool TargetMode;
  // FAC0's value expected after the entry.
  Bytes Fac0After;
};

emu::SmcKeyStore &Keys() {
  return *emu::InstalledBoardDevices().SmcKeys;
}

class TargetModeTest : public PlatformTest, public ::testing::WithParamInterface<TargetModeCase> {};

// Bit 0 of FAC0's first byte is the request. 0x03 creates target-mode and writes back 0x02, while
// 0x02 creates nothing. In longer values only that bit changes, so 120 bytes of 0xFF come back
// with 0xFE first.
TEST_P(TargetModeTest, ARequestIsForwardedOnceAndTakenFromTheSmc) {
  const TargetModeCase &C = GetParam();
  Start();
  ASSERT_TRUE(Keys().Define(SMC_KEY_FAC0, emu::SmcKeyName("ui8 "), C.Fac0));
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  uint32_t Attributes = 0;
  std::optional<Bytes> Mode = Variable(u"target-mode", gSystemVariableGuid, &Attributes);
  if (C.TargetMode) {
    EXPECT_EQ(Mode, (Bytes{'E', 'N', 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  } else {
    EXPECT_FALSE(Mode.has_value());
  }
  // Written back whether or not a request was pending.
  EXPECT_EQ(Keys().Value(SMC_KEY_FAC0), C.Fac0After);
  // The last SMC call must be a write of the whole value, at the size the key was defined with.
  ASSERT_FALSE(SmcIo().Calls.empty());
  EXPECT_EQ(SmcIo().Calls.back().Member, SmcIoMember::Write);
  EXPECT_EQ(SmcIo().Calls.back().Size, C.Fac0.size());
}

INSTANTIATE_TEST_SUITE_P(
    Values, TargetModeTest,
    ::testing::Values(TargetModeCase{"Requested", {0x03}, true, {0x02}},
                      TargetModeCase{"NotRequested", {0x02}, false, {0x02}},
                      TargetModeCase{"LongerValue", {0x01, 0xAA, 0x55}, true, {0x00, 0xAA, 0x55}},
                      TargetModeCase{"LongestValue", Bytes(120, 0xFF), true,
                                     [] {
                                       Bytes B(120, 0xFF);
                                       B[0] = 0xFE;
                                       return B;
                                     }()}),
    [](const ::testing::TestParamInfo<TargetModeCase> &I) { return std::string(I.param.Name); });

// A failure before the value is known leaves the SMC and the variables alone.
enum class Fac0Trouble { InfoFails, ReadFails, NoKey, NoProtocol };

class TargetModeTroubleTest : public PlatformTest,
                              public ::testing::WithParamInterface<Fac0Trouble> {};

// Each case breaks one step before FAC0's value is known. The entry must still succeed, write no
// variable and issue no SMC write. The key is compared only when the case left it defined.
TEST_P(TargetModeTroubleTest, NothingIsTouched) {
  Start();
  ASSERT_TRUE(Keys().Define(SMC_KEY_FAC0, emu::SmcKeyName("ui8 "), {0x03}));
  switch (GetParam()) {
  case Fac0Trouble::InfoFails:
    SmcIo().Faults.push_back({SmcIoMember::Info, SMC_KEY_FAC0});
    break;
  case Fac0Trouble::ReadFails:
    SmcIo().Faults.push_back({SmcIoMember::Read, SMC_KEY_FAC0});
    break;
  case Fac0Trouble::NoKey:
    Keys().Remove(SMC_KEY_FAC0);
    break;
  case Fac0Trouble::NoProtocol:
    ASSERT_EQ(
        gBS->UninstallProtocolInterface(SmcIo().Handle, &gSmcIoProtocolGuid, &SmcIo().Protocol),
        EFI_SUCCESS);
    break;
  }
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_FALSE(Variable(u"target-mode", gSystemVariableGuid).has_value());
  for (const emu::standins::SmcIoCall &Call : SmcIo().Calls)
    EXPECT_NE(Call.Member, SmcIoMember::Write);
  if (Keys().Has(SMC_KEY_FAC0))
    EXPECT_EQ(Keys().Value(SMC_KEY_FAC0), Bytes{0x03});
}

INSTANTIATE_TEST_SUITE_P(Failures, TargetModeTroubleTest,
                         ::testing::Values(Fac0Trouble::InfoFails, Fac0Trouble::ReadFails,
                                           Fac0Trouble::NoKey, Fac0Trouble::NoProtocol));

// An SMC I/O producer that reports any size for FAC0: the real SMC never
// holds a value of 0 or more than 120 bytes, but the size comes from
// outside the driver.
struct OddSizeSmc {
  // Installed as the SMC I/O protocol, with only three members set.
  SMC_IO_PROTOCOL Protocol;
  // Size GetKeyInfo reports for any key.
  UINT8 Size;
  // Calls counted by OddRead and OddWrite.
  int Reads = 0, Writes = 0;
};
// The callbacks ignore their protocol argument and reach this object directly, so only one such
// producer can be in use at a time.
OddSizeSmc gOddSmc;

// Counts the call without filling the buffer.
EFI_STATUS EFIAPI OddRead(SMC_IO_PROTOCOL *, SmcKey, UINT8, VOID *) {
  ++gOddSmc.Reads;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OddWrite(SMC_IO_PROTOCOL *, SmcKey, UINT8, VOID *) {
  ++gOddSmc.Writes;
  return EFI_SUCCESS;
}
// Reports gOddSmc.Size for every key and leaves the other outputs untouched.
EFI_STATUS EFIAPI OddInfo(SMC_IO_PROTOCOL *, SmcKey, UINT8 *Size, UINT32 *, UINT8 *) {
  *Size = gOddSmc.Size;
  return EFI_SUCCESS;
}

class OddSizeTest : public PlatformTest, public ::testing::WithParamInterface<UINT8> {};

TEST_P(OddSizeTest, ASizeNoSmcValueHasIsNeitherReadNorWritten) {
  Start();
  ASSERT_EQ(gBS->UninstallProtocolInterface(SmcIo().Handle, &gSmcIoProtocolGuid, &SmcIo().Protocol),
            EFI_SUCCESS);
  // Zeroed first, so members not assigned below are null.
  gOddSmc.Protocol = {};
  gOddSmc.Protocol.ReadValue = OddRead;
  gOddSmc.Protocol.WriteValue = OddWrite;
  gOddSmc.Protocol.GetKeyInfo = OddInfo;
  gOddSmc.Size = GetParam();
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, &gSmcIoProtocolGuid, EFI_NATIVE_INTERFACE,
                                          &gOddSmc.Protocol),
            EFI_SUCCESS);
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(gOddSmc.Reads, 0);
  EXPECT_EQ(gOddSmc.Writes, 0);
  EXPECT_FALSE(Variable(u"target-mode", gSystemVariableGuid).has_value());
}

// 0 and 121 lie just outside 1 to 120, and 255 is the largest size a UINT8 can report.
INSTANTIATE_TEST_SUITE_P(Sizes, OddSizeTest, ::testing::Values(0, 121, 255));

} // namespace
} // namespace platformtest
