// MountAndBootQim against the real core and the board's stand-ins: a QIM
// image on the recovery volume is mounted by the disk-image stand-in, its
// boot files are offered by the boot-policy stand-in, each is asked about
// through the SMC's coprocessor, and the test booter (the image probe
// application) is loaded and started, reporting to the stand-ins' hook.
#include <cstring>
#include <deque>
#include <functional>

#include "SystemVariable.h"
#include "drivers/recovery/tests/RecoveryTestSupport.h"
#include "lib/hal/Hal.h"
#include "emu/machine/Machine.h"
#include "emu/standins/StandIns.h"
#include "lib/support/tests/DevicePathBytes.h"
#include "uefi/Guids.h"

namespace {

using namespace recoverytest;
using namespace devicepathbytes;
using host::BuildQimContainer;
using host::kQimAnswersVolumeUuid;
using host::QimInputFile;

constexpr uint8_t kQuery = 0x10, kBootCheck = 0x11;
const EFI_GUID kVolumeUuid = {0x0BADF00D, 0x1111, 0x2222, {3, 3, 3, 3, 3, 3, 3, 3}};
constexpr uint32_t kEfbs = emu::SmcKeyName("EFBS");

// EFMS reads that fail before the coprocessor is asked (a test's count).
uint32_t gFailingAnswerReads = 0;

std::vector<uint8_t> Booter() {
  return ReadHostFile(IMAGE_PROBE_APP_IMAGE);
}

const std::vector<uint8_t> kNotAnImage = {'n', 'o', 't', ' ', 'a', 'n',
                                          ' ', 'i', 'm', 'a', 'g', 'e'};

class MountAndBootTest : public RecoveryTest {
protected:
  void SetUp() override {
    RecoveryTest::SetUp();
    static bool GateAdded = false;
    if (!GateAdded) {
      GateAdded = true;
      emu::InstalledBoardDevices().SmcKeys->AddGate([](emu::SmcOp Op, uint32_t Name,
                                                       const std::vector<uint8_t> &) -> uint8_t {
        if (Op == emu::SmcOp::Read && Name == emu::SmcKeyName("EFMS") && gFailingAnswerReads > 0) {
          --gFailingAnswerReads;
          return 0x86;
        }
        return emu::kSmcSuccess;
      });
    }
    Coprocessor().ReadsBeforeAnswer = 1;
    ImagePath = emu::standins::AppendFilePathNodes(
        emu::standins::VendorDevicePath(emu::standins::kRecoveryVolumeGuid), {u"\\image.qim"});
    NewBootLog();
  }
  // The image on the recovery volume: these files, on a volume that
  // answers its UUID when Flagged.
  void PutImage(const std::vector<QimInputFile> &Files, bool Flagged = false) {
    std::vector<uint8_t> Image;
    std::string Why;
    ASSERT_TRUE(
        BuildQimContainer(Flagged ? kQimAnswersVolumeUuid : 0, kVolumeUuid, Files, &Image, &Why))
        << Why;
    Volume.Put(u"\\image.qim", Image);
  }
  EFI_STATUS Mount() {
    Log.clear();
    Coprocessor().ClearLog();
    Variables.clear();
    S().Booter.Runs.clear();
    return MountAndBootQim(&gQimBootProtocol, DriverImage,
                           (EFI_DEVICE_PATH_PROTOCOL *)ImagePath.data(), PreStart, PostStart,
                           &Calls, CaptureLog);
  }
  std::vector<uint8_t> Requests() {
    std::vector<uint8_t> R;
    for (const emu::PolicyRequest &P : Coprocessor().Requests())
      R.push_back(P.Request);
    return R;
  }
  // The text of the current mount's path with a file behind it, as the
  // driver prints it.
  std::string MountedFileText(const std::string &File) {
    return "VenHw(3E8F51C2-7A64-4D0B-8C2E-519D07B64AF3)/\\image.qim/VenMedia(9C41D7E2-35B8-4A6F-"
           "B10E-6D82F417A953," +
           MountNumberHex() + ")/" + File;
  }
  std::string MountNumberHex() {
    char Hex[16];
    snprintf(Hex, sizeof Hex, "%02x000000", (unsigned)S().Korva.Mounts.size());
    return Hex;
  }
  static void EFIAPI PreStart(VOID *Context) {
    ((std::vector<std::string> *)Context)->push_back("pre");
  }
  static void EFIAPI PostStart(VOID *Context) {
    ((std::vector<std::string> *)Context)->push_back("post");
  }
  std::vector<uint8_t> ImagePath;
  std::vector<std::string> Calls; // PreStart and PostStart, in order
};

// Each row: the image's boot files, the coprocessor's answers in order,
// and what the mount makes of them.
TEST_F(MountAndBootTest, TheFirstOptionThePolicyDoesNotRefuseAndThatLoadsBoots) {
  const std::vector<uint8_t> Image = Booter();
  const std::vector<uint8_t> Empty;
  struct Case {
    const char *Name;
    std::vector<QimInputFile> Files;
    bool Flagged;
    std::deque<uint8_t> Answers;
    uint32_t FailingReads;
    // Expected:
    EFI_STATUS Status;
    std::vector<uint8_t> Requests;
    const char *Booted; // the booter's file, or nullptr
    std::vector<std::string> Lines;
    size_t Variables;
  };
  const std::string Path = "[RVT] DevicePath: ", Failed = "[RVT] Failed DevicePath: ";
  const Case Cases[] = {
      {"allowed",
       {{u"\\System\\boot.efi", Image, 1}},
       false,
       {1, 1},
       0,
       EFI_SUCCESS,
       {kQuery, kBootCheck},
       "\\System\\boot.efi",
       {Path, "\n", "[RVT] StartImage failed: Success\n", Failed, "\n"},
       2},
      {"query-refused, allowed",
       {{u"\\A\\boot.efi", Image, 1}, {u"\\B\\boot.efi", Image, 2}},
       false,
       {2, 1, 1},
       0,
       EFI_SUCCESS,
       {kQuery, kQuery, kBootCheck},
       "\\B\\boot.efi",
       {Path, "\n", "[RVT] Boot option refused by policy: 2\n", Failed, "\n",
        "[RVT] StartImage failed: Success\n", Failed, "\n"},
       2},
      {"query-refused, query-refused",
       {{u"\\A\\boot.efi", Image, 1}, {u"\\B\\boot.efi", Image, 2}},
       false,
       {4, 5},
       0,
       EFI_NOT_FOUND,
       {kQuery, kQuery},
       nullptr,
       {Path, "\n", "[RVT] Boot option refused by policy: 4\n", Failed, "\n",
        "[RVT] Boot option refused by policy: 5\n", Failed, "\n",
        "[RVT] LoadImage failed: Not Found\n"},
       0},
      {"the query fails, allowed",
       {{u"\\A\\boot.efi", Image, 1}, {u"\\B\\boot.efi", Image, 2}},
       false,
       {1, 1},
       1,
       EFI_SUCCESS,
       {kQuery, kBootCheck},
       "\\A\\boot.efi",
       {Path, "\n", "[RVT] StartImage failed: Success\n", Failed, "\n"},
       2},
      {"the boot check refuses on a maker's volume",
       {{u"\\System\\boot.efi", Image, 1}},
       true,
       {1, 2},
       0,
       EFI_SUCCESS,
       {kQuery, kBootCheck},
       "\\System\\boot.efi",
       {Path, "\n", "[RVT] StartImage failed: Success\n", Failed, "\n"},
       4},
      {"the first fails to load, the second boots",
       {{u"\\A\\boot.efi", kNotAnImage, 1}, {u"\\B\\boot.efi", Image, 2}},
       false,
       {},
       0,
       EFI_SUCCESS,
       {kQuery, kBootCheck, kQuery, kBootCheck},
       "\\B\\boot.efi",
       {Path, "\n", "[RVT] LoadImage failed: Unsupported\n", Failed, "\n",
        "[RVT] StartImage failed: Success\n", Failed, "\n"},
       4},
      {"none loads: the last status",
       {{u"\\A\\boot.efi", kNotAnImage, 1}, {u"\\B\\boot.efi", Empty, 2}},
       false,
       {},
       0,
       EFI_NOT_FOUND,
       {kQuery, kBootCheck, kQuery, kBootCheck},
       nullptr,
       {Path, "\n", "[RVT] LoadImage failed: Unsupported\n", Failed, "\n",
        "[RVT] LoadImage failed: Not Found\n", Failed, "\n", "[RVT] LoadImage failed: Not Found\n"},
       4},
      {"the last fails to load after one passed over",
       {{u"\\A\\boot.efi", Image, 1}, {u"\\B\\boot.efi", kNotAnImage, 2}},
       false,
       {2, 1, 1},
       0,
       EFI_UNSUPPORTED,
       {kQuery, kQuery, kBootCheck},
       nullptr,
       {Path, "\n", "[RVT] Boot option refused by policy: 2\n", Failed, "\n",
        "[RVT] LoadImage failed: Unsupported\n", Failed, "\n",
        "[RVT] LoadImage failed: Unsupported\n"},
       2},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    PutImage(C.Files, C.Flagged);
    Coprocessor().Answers = C.Answers;
    gFailingAnswerReads = C.FailingReads;
    Calls.clear();
    EXPECT_EQ(Mount(), C.Status);
    EXPECT_EQ(Requests(), C.Requests);
    EXPECT_EQ(ErrorLines(), C.Lines);
    EXPECT_EQ(Variables.size(), C.Variables);
    if (C.Booted != nullptr) {
      ASSERT_EQ(S().Booter.Runs.size(), 1u);
      EXPECT_EQ(S().Booter.Runs[0].FilePathText, MountedFileText(C.Booted));
      EXPECT_EQ(Calls, (std::vector<std::string>{"pre", "post"}));
    } else {
      EXPECT_TRUE(S().Booter.Runs.empty());
      EXPECT_TRUE(Calls.empty());
    }
    EXPECT_EQ(Volume.OpenFiles(), 0u);
    EXPECT_EQ(S().Korva.Mounts.back()->Volume->OpenFiles(), 0u);
  }
}

TEST_F(MountAndBootTest, OptionsAsTheBootPolicyScriptsThem) {
  PutImage({{u"\\System\\boot.efi", Booter(), 1}});
  // No options at all.
  S().Korva.ScriptedOptions = End();
  EXPECT_EQ(Mount(), EFI_NOT_FOUND);
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(ErrorLines(), (std::vector<std::string>{"[RVT] DevicePath: ", "\n",
                                                    "[RVT] LoadImage failed: Not Found\n"}));
  // Options that are no path count as none from that volume.
  S().Korva.ScriptedOptions = Node(4, 4, {'a', 0}, 2);
  EXPECT_EQ(Mount(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ErrorLines(), (std::vector<std::string>{
                              "[RVT] DevicePath: ", "\n",
                              "[RVT] Error looking for bootable options: Invalid Parameter\n",
                              "[RVT] No bootable partition found\n"}));
  // A file on a firmware volume is the firmware's: not asked about.
  S().Korva.ScriptedOptions = emu::standins::JoinDevicePathInstances(
      {Cat({Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, Bytes(16, 1)),
            Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, Bytes(16, 2)), End()})});
  EXPECT_EQ(Mount(), EFI_NOT_FOUND);
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(ErrorLines().back(), "[RVT] LoadImage failed: Not Found\n");
}

// Two file systems whose paths begin with the mounted one: the first in
// handle order is asked first, the second only when it has no options.
TEST_F(MountAndBootTest, TwoMatchingVolumesTheFirstWithoutOptions) {
  PutImage({{u"\\System\\boot.efi", Booter(), 1}});
  std::vector<uint8_t> Mounted = emu::standins::AppendFilePathNodes(ImagePath, {});
  Mounted.resize(Mounted.size() - 4);
  uint8_t Vendor[20] = {};
  memcpy(Vendor, &emu::standins::kQimVolumeGuid, 16);
  Vendor[16] = 1; // the first mount's number
  Bytes Longer = Cat({Mounted, Node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, Bytes(Vendor, Vendor + 20)),
                      FilePath(u"partition 2"), End()});
  emu::standins::MemoryFileSystem Other({{u"\\x", {1}}}, Longer);
  ASSERT_EQ(Other.Install(gBS), EFI_SUCCESS);

  EXPECT_EQ(Mount(), EFI_SUCCESS);
  EXPECT_EQ(ErrorLines(),
            (std::vector<std::string>{
                "[RVT] DevicePath: ", "\n", "[RVT] Error looking for bootable options: Not Found\n",
                "[RVT] DevicePath: ", "\n", "[RVT] StartImage failed: Success\n",
                "[RVT] Failed DevicePath: ", "\n"}));
  ASSERT_EQ(S().Korva.BootOptionsCalls.size(), 2u);
  EXPECT_EQ(S().Korva.BootOptionsCalls[0].Volume, Other.Handle());
  EXPECT_EQ(S().Korva.BootOptionsCalls[1].Volume, S().Korva.Mounts[0]->Volume->Handle());
  EXPECT_EQ(S().Korva.BootOptionsCalls[1].Kind, 3u);
  std::string Log = NewBootLog();
  EXPECT_NE(Log.find(MountedFileText("partition 2")), std::string::npos) << Log;
  EXPECT_EQ(S().Booter.Runs.size(), 1u);
}

TEST_F(MountAndBootTest, MountAndOptionFailuresAreLoggedAndReturned) {
  PutImage({{u"\\System\\boot.efi", Booter(), 1}});
  struct Case {
    const char *Name;
    std::function<void()> Set;
    EFI_STATUS Status;
    std::vector<std::string> Lines;
  };
  const Case Cases[] = {
      {"the mount fails",
       [&] { S().Korva.MountResult = EFI_DEVICE_ERROR; },
       EFI_DEVICE_ERROR,
       {"[RVT] Error mounting QIM: Device Error, FsHandle: 0x0\n"}},
      {"the mount gives no handle",
       [&] { S().Korva.MountWithoutHandle = true; },
       EFI_NOT_FOUND,
       {"[RVT] Error mounting QIM: Success, FsHandle: 0x0\n"}},
      {"the image is no container",
       [&] { Volume.Put(u"\\image.qim", kNotAnImage); },
       EFI_VOLUME_CORRUPTED,
       {"[RVT] Error mounting QIM: Volume Corrupt, FsHandle: 0x0\n"}},
      {"no volume has options",
       [&] { S().Korva.BootOptionsResult = EFI_ACCESS_DENIED; },
       EFI_ACCESS_DENIED,
       {"[RVT] DevicePath: ", "\n", "[RVT] Error looking for bootable options: Access Denied\n",
        "[RVT] No bootable partition found\n"}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    PutImage({{u"\\System\\boot.efi", Booter(), 1}});
    S().Korva.MountResult = EFI_SUCCESS;
    S().Korva.MountWithoutHandle = false;
    S().Korva.BootOptionsResult = EFI_SUCCESS;
    C.Set();
    EXPECT_EQ(Mount(), C.Status);
    EXPECT_EQ(ErrorLines(), C.Lines);
    EXPECT_TRUE(Requests().empty());
  }
  EXPECT_EQ(MountAndBootQim(&gQimBootProtocol, nullptr,
                            (EFI_DEVICE_PATH_PROTOCOL *)ImagePath.data(), nullptr, nullptr, nullptr,
                            CaptureLog),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(MountAndBootQim(&gQimBootProtocol, DriverImage, nullptr, nullptr, nullptr, nullptr,
                            CaptureLog),
            EFI_INVALID_PARAMETER);
}

// The started booter's status comes back whatever it is, logged as a
// failure; the watchdog guards it while it runs and is disarmed after.
TEST_F(MountAndBootTest, TheBootersStatusComesBackAndItsWatchdogGoes) {
  PutImage({{u"\\System\\boot.efi", Booter(), 1},
            {u"\\System\\QuillanVersion.bin", std::vector<uint8_t>(32, 0x51), 0}},
           true);
  auto &Watchdog = emu::standins::StandIns().Watchdog;
  for (EFI_STATUS Answer : {EFI_SUCCESS, EFI_ABORTED}) {
    SCOPED_TRACE(Answer);
    S().Booter.Answer = Answer;
    Watchdog.PeriodCalls.clear();
    Calls.clear();
    EXPECT_EQ(Mount(), Answer);
    EXPECT_EQ(ErrorLines()[2], std::string("[RVT] StartImage failed: ") +
                                   (Answer == EFI_SUCCESS ? "Success" : "Aborted") + "\n");
    EXPECT_EQ(Calls, (std::vector<std::string>{"pre", "post"}));
    EXPECT_EQ(Watchdog.PeriodCalls, (std::vector<uint64_t>{300ULL * 10'000'000, 0}));
    EXPECT_EQ(Watchdog.Period, 0u);
    ASSERT_EQ(S().Booter.Runs.size(), 1u);
    EXPECT_EQ(S().Booter.Runs[0].Returned, Answer);
  }
  // The boot log: the volume's path, both checks with the volume's UUID and
  // its version, the booter's path.
  std::string Log = NewBootLog();
  EXPECT_NE(Log.find("[Q1] 0BADF00D-1111-2222-0303-030303030303 \\System\\QuillanVersion.bin \n"
                     " 0x51"),
            std::string::npos)
      << Log;
  EXPECT_NE(Log.find("[C1] 0BADF00D-1111-2222-0303-030303030303 \\System\\QuillanVersion.bin \n"),
            std::string::npos)
      << Log;
  EXPECT_NE(Log.find(MountedFileText("\\System\\boot.efi")), std::string::npos) << Log;
}

UINTN LoadedImages() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (gBS->LocateHandleBuffer(ByProtocol, &gEfiLoadedImageProtocolGuid, nullptr, &Count,
                              &Handles) == EFI_SUCCESS)
    gBS->FreePool(Handles);
  return Count;
}

// The core keeps an image the security policy refuses and hands out its
// handle with the refusal: the driver unloads it before it tries the next
// option, so nothing of a refused file stays loaded.
TEST_F(MountAndBootTest, AFileTheSecurityPolicyRefusesIsUnloaded) {
  ASSERT_EQ(emu::standins::InstallSecurityStandIn(gImageHandle, gST), EFI_SUCCESS);
  int Refusals = 1;
  emu::standins::StandIns().Security.Callback2 = [&](const emu::standins::SecurityCall &) {
    return Refusals-- > 0 ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
  };
  PutImage({{u"\\A\\boot.efi", Booter(), 1}, {u"\\B\\boot.efi", Booter(), 2}});
  UINTN Before = LoadedImages();
  EXPECT_EQ(Mount(), EFI_SUCCESS);
  EXPECT_EQ(ErrorLines()[2], "[RVT] LoadImage failed: Security Violation\n");
  ASSERT_EQ(S().Booter.Runs.size(), 1u);
  EXPECT_EQ(S().Booter.Runs[0].FilePathText, MountedFileText("\\B\\boot.efi"));
  EXPECT_EQ(LoadedImages(), Before);
  emu::standins::StandIns().Security.Callback2 = nullptr;
}

// In a recovery mode, a boot check that answers 3 records the mode, tells
// the SMC and halts the machine; when the SMC cannot be told, or outside
// recovery, the option boots.
TEST_F(MountAndBootTest, RecoveryRequiredHaltsInARecoveryMode) {
  PutImage({{u"\\System\\boot.efi", Booter(), 1}}, true);
  struct Case {
    uint32_t Mode;
    bool RefuseNotice;
    const char *Text; // "internet-recovery-mode", or nullptr: boots
  };
  const Case Cases[] = {
      {1, false, "RecoveryModeDisk"},
      {2, false, "RecoveryModeNetwork"},
      {1, true, "RecoveryModeDisk"},
      {0, false, nullptr},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Mode);
    ASSERT_EQ(SetRecoveryMode(&gQimBootProtocol, C.Mode), EFI_SUCCESS);
    Coprocessor().Answers = {1, 3};
    Coprocessor().RefuseRecoveryNotice = C.RefuseNotice;
    EFI_STATUS Status = EFI_NOT_READY;
    emu::RunResult R = coretest::RunFirmware([&] { Status = Mount(); });
    EnableInterrupts(); // as a reset would leave them for the next row
    bool Halts = C.Text != nullptr && !C.RefuseNotice;
    EXPECT_EQ(R.Kind, emu::Outcome::Halt);
    EXPECT_EQ(R.Message, Halts ? "halted with interrupts disabled" : "returned");
    EXPECT_EQ(Status, Halts ? EFI_NOT_READY : EFI_SUCCESS);
    EXPECT_EQ(S().Booter.Runs.size(), Halts ? 0u : 1u);

    const auto &W = Coprocessor().Writes();
    ASSERT_FALSE(W.empty());
    bool Noticed = W.back().Key == kEfbs && W.back().Bytes == std::vector<uint8_t>{0x15};
    EXPECT_EQ(Noticed, C.Text != nullptr);
    if (C.Text == nullptr) {
      EXPECT_TRUE(Variables.empty() || Variables.back().Name != u"internet-recovery-mode");
      continue;
    }
    EXPECT_EQ(W.back().Result, C.RefuseNotice ? emu::kSmcBadArgument : emu::kSmcSuccess);
    // The policy checks of the call reported the pseudo-volume: no volume
    // variable, only the mode's, deleted and then set with its NUL.
    ASSERT_EQ(Variables.size(), 2u);
    std::vector<uint8_t> Text(C.Text, C.Text + strlen(C.Text) + 1);
    for (const VariableWrite &V : Variables) {
      EXPECT_EQ(V.Name, u"internet-recovery-mode");
      EXPECT_EQ(memcmp(&V.Guid, &gSystemVariableGuid, sizeof V.Guid), 0);
      EXPECT_EQ(V.Attributes, 3u);
    }
    EXPECT_TRUE(Variables[0].Data.empty());
    EXPECT_EQ(Variables[1].Data, Text);
    EXPECT_EQ(Coprocessor().Requests()[0].Uuid[0],
              C.Mode == 1 ? 0xAF : 0x68); // the pseudo-volume's UUID, big-endian
  }
}

} // namespace
