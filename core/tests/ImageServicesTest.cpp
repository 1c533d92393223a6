// LoadImage, StartImage, Exit and UnloadImage against the real core with
// real images: every source, the platform's security verdicts, starting
// and leaving (exit data, nesting, Exit from native code), unloading,
// the loader protocol, byte-code images, runtime drivers, and loads that
// fail at each step leaving nothing behind.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/ArchProtocols.h"
#include "core/DxeMain.h"
#include "core/Handle.h"
#include "core/diag/ImageUuidTable.h"
#include "core/Memory.h"
#include "core/PeDebugRecord.h"
#include "core/ServiceTables.h"
#include "core/tests/HandleTestSupport.h"
#include "core/tests/ImageTestSupport.h"
#include "emu/standins/HostFiles.h"
#include "emu/standins/ImageServices.h"
#include "emu/standins/StandIns.h"
#include "lib/support/DevicePath.h"
#include "tests/support/TempFolder.h"

namespace {

using namespace imagetest;
using emu::standins::HostFileLoader;
using emu::standins::HostFileSystem;

const EFI_GUID kProbeFile = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
const EFI_GUID kVolumeName = {0x55555555, 0x6666, 0x7777, {8, 8, 8, 8, 8, 8, 8, 8}};
const EFI_GUID kDiskGuid = {0x9A9A9A9A, 0x1B1B, 0x2C2C, {3, 3, 3, 3, 3, 3, 3, 3}};
const EFI_GUID kOtherGuid = {0x9A9A9A9A, 0x1B1B, 0x2C2C, {4, 4, 4, 4, 4, 4, 4, 4}};
const EFI_GUID kNetGuid = {0x9A9A9A9A, 0x1B1B, 0x2C2C, {5, 5, 5, 5, 5, 5, 5, 5}};

bool IsHandle(EFI_HANDLE Handle) {
  for (EFI_HANDLE H : handletest::Handles(AllHandles))
    if (H == Handle)
      return true;
  return false;
}

EFI_LOADED_IMAGE_PROTOCOL *InfoOf(EFI_HANDLE Handle) {
  EFI_LOADED_IMAGE_PROTOCOL *Info = nullptr;
  EXPECT_EQ(HandleProtocol(Handle, &gEfiLoadedImageProtocolGuid, (VOID **)&Info), EFI_SUCCESS);
  return Info;
}

std::vector<uint8_t> PathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = GetDevicePathSize(Path);
  return std::vector<uint8_t>((const uint8_t *)Path, (const uint8_t *)Path + Size);
}

EFI_DEVICE_PATH_PROTOCOL *AsPath(std::vector<uint8_t> &Bytes) {
  return (EFI_DEVICE_PATH_PROTOCOL *)Bytes.data();
}

class ImageServicesTest : public ImageTest {
protected:
  // A folder of the host with the driver probe at \EFI\probe.efi.
  std::string ProbeFolder() {
    std::filesystem::create_directories(Scratch.Path("EFI"));
    std::filesystem::copy_file(IMAGE_PROBE_DRIVER_IMAGE, Scratch.Path("EFI/probe.efi"),
                               std::filesystem::copy_options::overwrite_existing);
    return Scratch.Folder();
  }
  fwtest::TempFolder Scratch{"image-tests"};
  std::string Folder;
};

// ---- Sources -------------------------------------------------------------------------

TEST_F(ImageServicesTest, CallerArgumentsAreChecked) {
  std::vector<uint8_t> File = ImageFile(IMAGE_PROBE_DRIVER_IMAGE);
  EFI_HANDLE Handle = nullptr;
  EXPECT_EQ(LoadImage(FALSE, gDxeCoreImageHandle, nullptr, File.data(), 0, &Handle),
            EFI_LOAD_ERROR);
  EXPECT_EQ(LoadImage(FALSE, gDxeCoreImageHandle, nullptr, nullptr, 0, &Handle),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(LoadImage(FALSE, gDxeCoreImageHandle, nullptr, File.data(), File.size(), nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(LoadImage(FALSE, nullptr, nullptr, File.data(), File.size(), &Handle),
            EFI_INVALID_PARAMETER);
  // The parent must be an image: a plain handle is not, and neither is a
  // handle whose loaded-image interface is no record of the core's.
  EFI_HANDLE Plain = nullptr;
  ASSERT_EQ(InstallProtocolInterface(&Plain, &handletest::kGuidA, EFI_NATIVE_INTERFACE, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(LoadImage(FALSE, Plain, nullptr, File.data(), File.size(), &Handle),
            EFI_INVALID_PARAMETER);
  static EFI_LOADED_IMAGE_PROTOCOL Foreign = {};
  EFI_HANDLE Impostor = nullptr;
  ASSERT_EQ(InstallProtocolInterface(&Impostor, &gEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE,
                                     &Foreign),
            EFI_SUCCESS);
  EXPECT_EQ(LoadImage(FALSE, Impostor, nullptr, File.data(), File.size(), &Handle),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Handle, nullptr);
  // Nor do the image services take such a handle for an image.
  EXPECT_EQ(StartImage(Impostor, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Exit(Impostor, EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(UnloadImage(Impostor), EFI_INVALID_PARAMETER);
}

// From a buffer: the image's protocols, its record, and the file part of
// the path it names.
TEST_F(ImageServicesTest, ABufferImageIsAnnouncedWithItsProtocols) {
  TestVolume Volume(kVolumeName);
  Volume.Install();
  std::vector<uint8_t> Path = Volume.FilePath(kProbeFile);
  std::vector<uint8_t> File = ImageFile(IMAGE_PROBE_HII_IMAGE);
  EFI_HANDLE Handle = Load(File, EFI_SUCCESS, AsPath(Path));
  LoadedImageRecord *Image = RecordOf(Handle);
  ASSERT_NE(Image, nullptr);
  EFI_LOADED_IMAGE_PROTOCOL *Info = InfoOf(Handle);
  EXPECT_EQ(Info->Revision, (UINT32)EFI_LOADED_IMAGE_PROTOCOL_REVISION);
  EXPECT_EQ(Info->ParentHandle, gDxeCoreImageHandle);
  EXPECT_EQ(Info->SystemTable, gDxeCoreST);
  EXPECT_EQ(Info->DeviceHandle, Volume.Handle);
  EXPECT_EQ(Info->ImageBase, (VOID *)(UINTN)Image->ImageContext.ImageAddress);
  EXPECT_EQ(Info->ImageCodeType, EfiBootServicesCode);
  EXPECT_EQ(Info->ImageDataType, EfiBootServicesData);
  // The file part: the node after the volume's own path.
  std::vector<uint8_t> FilePart(Path.begin() + Volume.Path.size() - END_DEVICE_PATH_LENGTH,
                                Path.end());
  EXPECT_EQ(PathBytes(Info->FilePath), FilePart);
  EFI_DEVICE_PATH_PROTOCOL *Full = nullptr;
  ASSERT_EQ(HandleProtocol(Handle, &gEfiLoadedImageDevicePathProtocolGuid, (VOID **)&Full),
            EFI_SUCCESS);
  EXPECT_EQ(PathBytes(Full), Path);
  VOID *Hii = nullptr;
  ASSERT_EQ(HandleProtocol(Handle, &gEfiHiiPackageListProtocolGuid, &Hii), EFI_SUCCESS);
  EXPECT_EQ((UINT64)(UINTN)Hii, Image->ImageContext.HiiResourceData);
  EXPECT_STREQ(FindDebugRecord(Info->ImageBase), "image_probe_hii.pdb");
  // A value that no image of the core's lies at names no record.
  EXPECT_EQ(FindDebugRecord((UINT8 *)Info->ImageBase + EFI_PAGE_SIZE), nullptr);
  // The core debug entry and this one.
  EXPECT_EQ(gDebugImageInfoTableHeader.TableSize, 2u);
  EXPECT_EQ(gImageUuidTable.Entries[gImageUuidTable.Count - 1].ImageBase,
            Image->ImageContext.ImageAddress);
}

TEST_F(ImageServicesTest, AFirmwareVolumeFileIsReadThroughItsPe32Section) {
  TestVolume Volume(kVolumeName);
  std::vector<uint8_t> Probe = ImageFile(IMAGE_PROBE_DRIVER_IMAGE);
  Volume.Files.push_back({kProbeFile, Probe, {}, 0x2});
  Volume.Install();
  std::vector<uint8_t> Path = Volume.FilePath(kProbeFile);
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(LoadImage(FALSE, gDxeCoreImageHandle, AsPath(Path), nullptr, 0, &Handle), EFI_SUCCESS);
  EXPECT_EQ(InfoOf(Handle)->DeviceHandle, Volume.Handle);
  EXPECT_EQ(StartImage(Handle, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gProbeEntries, std::vector<EFI_HANDLE>{Handle});
}

// Without a PE32 section the whole file is read; an FFS file is no image.
TEST_F(ImageServicesTest, AFileWithoutAPe32SectionIsReadWholeAndFailsTheHeaderCheck) {
  TestVolume Volume(kVolumeName);
  Volume.Files.push_back({kProbeFile, {}, std::vector<uint8_t>(512, 0x5A), 0});
  Volume.Install();
  std::vector<uint8_t> Path = Volume.FilePath(kProbeFile);
  CoreSnapshot Before = TakeSnapshot();
  EFI_HANDLE Handle = nullptr;
  EXPECT_EQ(LoadImage(FALSE, gDxeCoreImageHandle, AsPath(Path), nullptr, 0, &Handle),
            EFI_UNSUPPORTED);
  EXPECT_EQ(TakeSnapshot(), Before);
}

TEST_F(ImageServicesTest, ASimpleFileSystemFileIsOpenedNodeByNode) {
  Folder = ProbeFolder();
  HostFileSystem Fs(Folder, emu::standins::VendorDevicePath(kDiskGuid));
  ASSERT_EQ(Fs.Install(&gBootServices), EFI_SUCCESS);
  for (const auto &Names : {std::vector<std::u16string>{u"EFI", u"probe.efi"},
                            std::vector<std::u16string>{u"\\EFI\\probe.efi"}}) {
    std::vector<uint8_t> Path =
        emu::standins::AppendFilePathNodes(emu::standins::VendorDevicePath(kDiskGuid), Names);
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(LoadImage(FALSE, gDxeCoreImageHandle, AsPath(Path), nullptr, 0, &Handle),
              EFI_SUCCESS);
    EXPECT_EQ(InfoOf(Handle)->DeviceHandle, Fs.Handle());
    EXPECT_EQ(Fs.OpenFiles(), 0u); // every directory and the file closed again
    EXPECT_EQ(UnloadImage(Handle), EFI_SUCCESS);
  }
}

// A name that is not NUL-terminated inside its node reaches the file
// system with one all the same: the core copies it.
TEST_F(ImageServicesTest, AFilePathNodeWithoutATerminatorIsCopiedBeforeTheOpen) {
  Folder = ProbeFolder();
  HostFileSystem Fs(Folder, emu::standins::VendorDevicePath(kDiskGuid));
  ASSERT_EQ(Fs.Install(&gBootServices), EFI_SUCCESS);
  std::vector<uint8_t> Path = emu::standins::AppendFilePathNodes(
      emu::standins::VendorDevicePath(kDiskGuid), {u"\\EFI\\probe.efiX"});
  // Drop the terminator and the 'X': the node ends with the name.
  size_t Node = sizeof(VENDOR_DEVICE_PATH);
  uint16_t Length = (uint16_t)(Path[Node + 2] | Path[Node + 3] << 8) - 4;
  Path.erase(Path.begin() + Node + Length, Path.begin() + Node + Length + 4);
  Path[Node + 2] = (uint8_t)Length;
  Path[Node + 3] = (uint8_t)(Length >> 8);
  EFI_HANDLE Handle = nullptr;
  EXPECT_EQ(LoadImage(FALSE, gDxeCoreImageHandle, AsPath(Path), nullptr, 0, &Handle), EFI_SUCCESS);
}

// The file system's path goes on with a node it cannot open: LoadFile2
// is asked next (BootPolicy FALSE), and never for a boot selection.
TEST_F(ImageServicesTest, LoadFile2ServesWhatTheFileSystemCannotAndNeverABootSelection) {
  Folder = ProbeFolder();
  HostFileSystem Fs(Folder, emu::standins::VendorDevicePath(kDiskGuid));
  ASSERT_EQ(Fs.Install(&gBootServices), EFI_SUCCESS);
  std::vector<uint8_t> Path = emu::standins::VendorDevicePath(kDiskGuid);
  std::vector<uint8_t> Other = emu::standins::VendorDevicePath(kOtherGuid);
  Path.insert(Path.end() - END_DEVICE_PATH_LENGTH, Other.begin(),
              Other.end() - END_DEVICE_PATH_LENGTH);
  HostFileLoader Loader2(IMAGE_PROBE_DRIVER_IMAGE, Path, true);
  ASSERT_EQ(Loader2.Install(&gBootServices), EFI_SUCCESS);

  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(LoadImage(FALSE, gDxeCoreImageHandle, AsPath(Path), nullptr, 0, &Handle), EFI_SUCCESS);
  ASSERT_EQ(Loader2.Calls.size(), 2u); // the size, then the file
  EXPECT_FALSE(Loader2.Calls[0].WithBuffer);
  EXPECT_TRUE(Loader2.Calls[1].WithBuffer);
  EXPECT_FALSE(Loader2.Calls[1].BootPolicy);
  // The device was the file system: its path came first in the search.
  EXPECT_EQ(InfoOf(Handle)->DeviceHandle, Fs.Handle());

  Loader2.Calls.clear();
  EXPECT_EQ(LoadImage(TRUE, gDxeCoreImageHandle, AsPath(Path), nullptr, 0, &Handle), EFI_NOT_FOUND);
  EXPECT_TRUE(Loader2.Calls.empty());
}

// A LoadFile device gets the rest of the path and the caller's
// BootPolicy; the image's path is the device's own path and that rest.
TEST_F(ImageServicesTest, LoadFileGetsTheRestOfThePathAndTheBootPolicy) {
  std::vector<uint8_t> Device = emu::standins::VendorDevicePath(kNetGuid);
  HostFileLoader Loader(IMAGE_PROBE_DRIVER_IMAGE, Device, false);
  ASSERT_EQ(Loader.Install(&gBootServices), EFI_SUCCESS);
  std::vector<uint8_t> Path = emu::standins::AppendFilePathNodes(Device, {u"boot.efi"});
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(LoadImage(TRUE, gDxeCoreImageHandle, AsPath(Path), nullptr, 0, &Handle), EFI_SUCCESS);
  ASSERT_FALSE(Loader.Calls.empty());
  EXPECT_TRUE(Loader.Calls.back().BootPolicy);
  std::vector<uint8_t> Rest(Path.begin() + Device.size() - END_DEVICE_PATH_LENGTH, Path.end());
  EXPECT_EQ(Loader.Calls.back().FilePath, Rest);
  EFI_DEVICE_PATH_PROTOCOL *Full = nullptr;
  ASSERT_EQ(HandleProtocol(Handle, &gEfiLoadedImageDevicePathProtocolGuid, (VOID **)&Full),
            EFI_SUCCESS);
  EXPECT_EQ(PathBytes(Full), Path);
  EXPECT_EQ(PathBytes(InfoOf(Handle)->FilePath), Rest);
}

TEST_F(ImageServicesTest, NoSourceForThePathIsNotFound) {
  std::vector<uint8_t> Path = emu::standins::VendorDevicePath(kNetGuid);
  EFI_HANDLE Handle = nullptr;
  EXPECT_EQ(LoadImage(FALSE, gDxeCoreImageHandle, AsPath(Path), nullptr, 0, &Handle),
            EFI_NOT_FOUND);
}

// ---- The platform's verdict ------------------------------------------------------------

class SecurityTest : public ImageServicesTest {
protected:
  void SetUp() override {
    ImageTest::SetUp();
    RunStartupSteps(HobList, STARTUP_STEP_ARCH_WATCH);
    ASSERT_EQ(emu::standins::InstallSecurityStandIn(nullptr, gDxeCoreST), EFI_SUCCESS);
    ASSERT_NE(gSecurity2, nullptr);
  }
  emu::standins::SecurityStandIn &Security() { return emu::standins::StandIns().Security; }
};

// A violation loads the image, which can never be started; it can be
// unloaded.
TEST_F(SecurityTest, AViolationLoadsAnImageThatCannotStart) {
  Security().Result2 = EFI_SECURITY_VIOLATION;
  std::vector<uint8_t> File = ImageFile(IMAGE_PROBE_DRIVER_IMAGE);
  EFI_HANDLE Handle = Load(File, EFI_SECURITY_VIOLATION);
  ASSERT_NE(Handle, nullptr);
  EXPECT_EQ(StartImage(Handle, nullptr, nullptr), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(gProbeEntries.empty());
  EXPECT_EQ(UnloadImage(Handle), EFI_SUCCESS);
  EXPECT_FALSE(IsHandle(Handle));
}

TEST_F(SecurityTest, ADenialLeavesNothingAndNoHandle) {
  std::vector<uint8_t> File = ImageFile(IMAGE_PROBE_DRIVER_IMAGE);
  for (EFI_STATUS Verdict : {EFI_ACCESS_DENIED, EFI_DEVICE_ERROR}) {
    Security().Result2 = Verdict;
    CoreSnapshot Before = TakeSnapshot();
    EFI_HANDLE Handle = (EFI_HANDLE)0x1234;
    EXPECT_EQ(LoadImage(FALSE, gDxeCoreImageHandle, nullptr, File.data(), File.size(), &Handle),
              Verdict);
    // Only a denial says there is no handle.
    EXPECT_EQ(Handle, Verdict == EFI_ACCESS_DENIED ? nullptr : (EFI_HANDLE)0x1234);
    EXPECT_EQ(TakeSnapshot(), Before);
  }
}

// An image from a firmware volume is also judged by its authentication
// status, after the file check passed.
TEST_F(SecurityTest, AFirmwareVolumeImageIsJudgedByItsAuthenticationStatusToo) {
  TestVolume Volume(kVolumeName);
  Volume.Files.push_back({kProbeFile, ImageFile(IMAGE_PROBE_DRIVER_IMAGE), {}, 0x2});
  Volume.Install();
  std::vector<uint8_t> Path = Volume.FilePath(kProbeFile);
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(LoadImage(TRUE, gDxeCoreImageHandle, AsPath(Path), nullptr, 0, &Handle), EFI_SUCCESS);
  ASSERT_EQ(Security().Calls2.size(), 1u);
  EXPECT_TRUE(Security().Calls2[0].BootPolicy);
  EXPECT_NE(Security().Calls2[0].FileBuffer, nullptr);
  ASSERT_EQ(Security().Calls.size(), 1u);
  EXPECT_EQ(Security().Calls[0].AuthenticationStatus, 0x2u);
  // A buffer image is judged by the file check alone.
  std::vector<uint8_t> File = ImageFile(IMAGE_PROBE_DRIVER_IMAGE);
  Load(File);
  EXPECT_EQ(Security().Calls.size(), 1u);
  EXPECT_EQ(Security().Calls2.size(), 2u);
}

// ---- Starting and leaving ---------------------------------------------------------------

// A driver's entry installs a protocol on a new handle: once the entry
// returns, that handle meets the driver that manages the protocol.
TEST_F(ImageServicesTest, ADriversNewHandlesAreConnectedAndAnApplicationsAreNot) {
  handletest::TestDriver Bus("bus", 0x10);
  Bus.Install();
  gProbeAction = [](EFI_HANDLE, EFI_SYSTEM_TABLE *St) {
    EFI_HANDLE New = nullptr;
    return St->BootServices->InstallProtocolInterface(&New, &handletest::kBusGuid,
                                                      EFI_NATIVE_INTERFACE, nullptr);
  };
  std::vector<uint8_t> Driver = ImageFile(IMAGE_PROBE_DRIVER_IMAGE);
  EFI_HANDLE Handle = Load(Driver);
  EXPECT_EQ(StartImage(Handle, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(handletest::gDriverLog, (handletest::Log{"Supported bus", "Start bus"}));
  EXPECT_TRUE(IsHandle(Handle)); // a driver stays

  handletest::gDriverLog.clear();
  std::vector<uint8_t> App = ImageFile(IMAGE_PROBE_APP_IMAGE);
  Handle = Load(App);
  EXPECT_EQ(InfoOf(Handle)->ImageCodeType, EfiLoaderCode);
  EXPECT_EQ(StartImage(Handle, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(handletest::gDriverLog.empty());
  EXPECT_FALSE(IsHandle(Handle)); // an application goes when it returns
}

TEST_F(ImageServicesTest, AnEntryThatFailsIsUnloadedWithItsStatus) {
  gProbeAction = [](EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_DEVICE_ERROR; };
  std::vector<uint8_t> File = ImageFile(IMAGE_PROBE_DRIVER_IMAGE);
  CoreSnapshot Before = TakeSnapshot();
  EFI_HANDLE Handle = Load(File);
  EXPECT_EQ(StartImage(Handle, nullptr, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(TakeSnapshot(), Before);
}

// The exit probe leaves through Exit with 10 bytes of exit data, which
// StartImage hands to its caller.
TEST_F(ImageServicesTest, ExitDataReachesTheCaller) {
  gProbeAction = [](EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; };
  std::vector<uint8_t> File = ImageFile(IMAGE_PROBE_EXIT_IMAGE);
  EFI_HANDLE Handle = Load(File);
  UINTN Size = 0;
  CHAR16 *Data = nullptr;
  EXPECT_EQ(StartImage(Handle, &Size, &Data), EFI_SUCCESS);
  ASSERT_EQ(Size, 10u);
  EXPECT_EQ(std::memcmp(Data, IMAGE_PROBE_EXIT_DATA, Size), 0);
  FreePool(Data);
  EXPECT_TRUE(IsHandle(Handle)); // a driver that exits with success stays
  EXPECT_EQ(StartImage(Handle, nullptr, nullptr), EFI_INVALID_PARAMETER); // started already
}

uint32_t Mxcsr() {
  uint32_t Value;
  __asm__ volatile("stmxcsr %0" : "=m"(Value));
  return Value;
}
uint16_t FpuControlWord() {
  uint16_t Value;
  __asm__ volatile("fnstcw %0" : "=m"(Value));
  return Value;
}

// Exit from native EFIAPI code deep in the image's call: StartImage comes
// back with the status, the floating-point controls it started with, and
// the TPL of its caller.
TEST_F(ImageServicesTest, ExitFromNativeCodeReturnsToStartImage) {
  static uint32_t MxcsrBefore;
  static uint16_t ControlWordBefore;
  MxcsrBefore = Mxcsr();
  ControlWordBefore = FpuControlWord();
  gProbeAction = [](EFI_HANDLE Image, EFI_SYSTEM_TABLE *St) {
    uint32_t RoundToZero = MxcsrBefore | 0x6000;
    uint16_t Truncate = (uint16_t)(ControlWordBefore | 0x0C00);
    __asm__ volatile("ldmxcsr %0" ::"m"(RoundToZero));
    __asm__ volatile("fldcw %0" ::"m"(Truncate));
    St->BootServices->RaiseTPL(TPL_CALLBACK);
    return St->BootServices->Exit(Image, EFI_NOT_READY, 0, nullptr);
  };
  std::vector<uint8_t> File = ImageFile(IMAGE_PROBE_DRIVER_IMAGE);
  EFI_HANDLE Handle = Load(File);
  EXPECT_EQ(StartImage(Handle, nullptr, nullptr), EFI_NOT_READY);
  EXPECT_EQ(Mxcsr(), MxcsrBefore);
  EXPECT_EQ(FpuControlWord(), ControlWordBefore);
  EXPECT_EQ(CurrentTpl(), (EFI_TPL)TPL_APPLICATION);
  EXPECT_FALSE(IsHandle(Handle)); // an error status unloads it
}

// Only the running image leaves; an image never started is unloaded by
// Exit; and every refusal returns at the caller's TPL.
TEST_F(ImageServicesTest, ExitOfAnImageThatIsNotRunning) {
  std::vector<uint8_t> File = ImageFile(IMAGE_PROBE_DRIVER_IMAGE);
  EFI_HANDLE Started = Load(File);
  ASSERT_EQ(StartImage(Started, nullptr, nullptr), EFI_SUCCESS);
  static EFI_HANDLE Other;
  Other = Started;
  static EFI_STATUS Refused;
  gProbeAction = [](EFI_HANDLE, EFI_SYSTEM_TABLE *St) {
    Refused = St->BootServices->Exit(Other, EFI_SUCCESS, 0, nullptr);
    return EFI_SUCCESS;
  };
  EFI_HANDLE Second = Load(File);
  EXPECT_EQ(StartImage(Second, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Refused, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(IsHandle(Other));

  // The core's own record is current outside any StartImage: it cannot
  // leave into one.
  EFI_TPL Old = RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(Exit(gDxeCoreImageHandle, EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CurrentTpl(), (EFI_TPL)TPL_CALLBACK);
  EXPECT_EQ(Exit((EFI_HANDLE)0x1234, EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CurrentTpl(), (EFI_TPL)TPL_CALLBACK);
  RestoreTPL(Old);

  CoreSnapshot Before = TakeSnapshot();
  EFI_HANDLE Unstarted = Load(File);
  EXPECT_EQ(Exit(Unstarted, EFI_SUCCESS, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(CurrentTpl(), (EFI_TPL)TPL_APPLICATION);
  EXPECT_EQ(TakeSnapshot(), Before);
}

// An entry starts another image: each has its own jump context and the
// current image comes back after the inner start.
TEST_F(ImageServicesTest, StartsNest) {
  static std::vector<uint8_t> Inner;
  Inner = ImageFile(IMAGE_PROBE_APP_IMAGE);
  static EFI_STATUS InnerResult;
  static LoadedImageRecord *CurrentAfterInner;
  gProbeAction = [](EFI_HANDLE Image, EFI_SYSTEM_TABLE *St) {
    if (gProbeEntries.size() == 2) // the inner image
      return EFI_ABORTED;
    EFI_HANDLE Handle = nullptr;
    EFI_STATUS Status =
        St->BootServices->LoadImage(FALSE, Image, nullptr, Inner.data(), Inner.size(), &Handle);
    if (EFI_ERROR(Status))
      return Status;
    InnerResult = St->BootServices->StartImage(Handle, nullptr, nullptr);
    CurrentAfterInner = gCurrentImage;
    return EFI_SUCCESS;
  };
  std::vector<uint8_t> File = ImageFile(IMAGE_PROBE_DRIVER_IMAGE);
  EFI_HANDLE Outer = Load(File);
  EXPECT_EQ(StartImage(Outer, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(InnerResult, EFI_ABORTED);
  EXPECT_EQ(CurrentAfterInner, RecordOf(Outer));
  EXPECT_EQ(gCurrentImage, &gDxeCoreImage);
  ASSERT_EQ(gProbeEntries.size(), 2u);
}

TEST_F(ImageServicesTest, AnIa32ImageLoadsButDoesNotStart) {
  std::vector<uint8_t> File = ImageFile(IMAGE_PROBE_IA32_IMAGE);
  EFI_HANDLE Handle = Load(File);
  EXPECT_EQ(StartImage(Handle, nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_TRUE(gProbeEntries.empty());
}

// An entry outside the image was recorded as none: nothing to call.
TEST_F(ImageServicesTest, AnImageWithoutAnEntryIsNotStarted) {
  ImageBytes I(ImageFile(IMAGE_PROBE_DRIVER_IMAGE));
  I.Pe.Write<uint32_t>(I.Pe.OptionalHeaderOffset +
                           OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, AddressOfEntryPoint),
                       0x100000);
  EFI_HANDLE Handle = Load(I.Bytes());
  EXPECT_EQ(StartImage(Handle, nullptr, nullptr), EFI_LOAD_ERROR);
  EXPECT_EQ(UnloadImage(Handle), EFI_SUCCESS);
}

// What a driver's Unload does for the entry stub: the debug-mask
// protocol in its pages goes before they do.
void TakeOffDebugMask(EFI_HANDLE Handle) {
  VOID *Mask = nullptr;
  ASSERT_EQ(HandleProtocol(Handle, &gEfiDebugMaskProtocolGuid, &Mask), EFI_SUCCESS);
  ASSERT_EQ(UninstallProtocolInterface(Handle, &gEfiDebugMaskProtocolGuid, Mask), EFI_SUCCESS);
}

EFI_STATUS EFIAPI RefuseUnload(EFI_HANDLE) {
  return EFI_ACCESS_DENIED;
}
EFI_STATUS EFIAPI AgreeToUnload(EFI_HANDLE) {
  return EFI_SUCCESS;
}

TEST_F(ImageServicesTest, ARunningDriverIsUnloadedOnlyWhenItAgrees) {
  std::vector<uint8_t> File = ImageFile(IMAGE_PROBE_DRIVER_IMAGE);
  CoreSnapshot Before = TakeSnapshot();
  EFI_HANDLE Handle = Load(File);
  ASSERT_EQ(StartImage(Handle, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(UnloadImage(Handle), EFI_UNSUPPORTED);
  EFI_LOADED_IMAGE_PROTOCOL *Info = InfoOf(Handle);
  Info->Unload = RefuseUnload;
  EXPECT_EQ(UnloadImage(Handle), EFI_ACCESS_DENIED);
  EXPECT_TRUE(IsHandle(Handle));
  Info->Unload = AgreeToUnload;
  TakeOffDebugMask(Handle);
  EXPECT_EQ(UnloadImage(Handle), EFI_SUCCESS);
  EXPECT_EQ(TakeSnapshot(), Before);
}

// ---- The loader protocol ---------------------------------------------------------------

class LoadPeImageTest : public ImageServicesTest {
protected:
  EFI_LOAD_PE_IMAGE_PROTOCOL *Loader() {
    EFI_LOAD_PE_IMAGE_PROTOCOL *P = nullptr;
    EXPECT_EQ(LocateProtocol(&gEfiLoadPeImageProtocolGuid, nullptr, (VOID **)&P), EFI_SUCCESS);
    return P;
  }
};

// With the caller's pages: one page short is refused with the count
// needed and leaves nothing; a count of 0 is taken as enough.
TEST_F(LoadPeImageTest, TheCallersPagesMustHoldTheImage) {
  std::vector<uint8_t> File = ImageFile(IMAGE_PROBE_DRIVER_IMAGE);
  UINTN Needed = EFI_SIZE_TO_PAGES(ImageBytes(File).Pe.SizeOfImage() + EFI_PAGE_SIZE);
  EFI_PHYSICAL_ADDRESS Pages = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesCode, Needed, &Pages), EFI_SUCCESS);
  CoreSnapshot Before = TakeSnapshot();
  UINTN Count = Needed - 1;
  EFI_HANDLE Handle = nullptr;
  EFI_PHYSICAL_ADDRESS Entry = 0;
  EXPECT_EQ(Loader()->LoadPeImage(Loader(), gDxeCoreImageHandle, nullptr, File.data(), File.size(),
                                  Pages, &Count, &Handle, &Entry, 0),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Count, Needed);
  EXPECT_EQ(TakeSnapshot(), Before);

  Count = 0;
  ASSERT_EQ(Loader()->LoadPeImage(Loader(), gDxeCoreImageHandle, nullptr, File.data(), File.size(),
                                  Pages, &Count, &Handle, &Entry, 0),
            EFI_SUCCESS);
  EXPECT_EQ(Count, Needed);
  EXPECT_EQ(InfoOf(Handle)->ImageBase, (VOID *)(UINTN)Pages);
  EXPECT_EQ(Entry, RecordOf(Handle)->ImageContext.EntryPoint);
  // Attribute 0: not in the debug-image-info table.
  EXPECT_EQ(gDebugImageInfoTableHeader.TableSize, 1u);
  EXPECT_EQ(Loader()->UnLoadPeImage(Loader(), Handle), EFI_SUCCESS);
  // The caller's pages stay the caller's.
  EXPECT_EQ(FreePages(Pages, Needed), EFI_SUCCESS);
}

// An image without relocations goes only to its linked base.
TEST_F(LoadPeImageTest, AFixedImageLoadsOnlyAtItsBase) {
  std::vector<uint8_t> File = ImageFile(IMAGE_PROBE_FIXED_IMAGE);
  UINT64 Base = ImageBytes(File).Pe.ImageBase();
  CoreSnapshot Before = TakeSnapshot();
  Load(File, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(TakeSnapshot(), Before);

  UINTN Pages = EFI_SIZE_TO_PAGES(ImageBytes(File).Pe.SizeOfImage() + EFI_PAGE_SIZE);
  EFI_PHYSICAL_ADDRESS At = Base;
  ASSERT_EQ(AllocatePages(AllocateAddress, EfiBootServicesCode, Pages + 1, &At), EFI_SUCCESS);
  UINTN Count = 0;
  EFI_HANDLE Handle = nullptr;
  EXPECT_EQ(Loader()->LoadPeImage(Loader(), gDxeCoreImageHandle, nullptr, File.data(), File.size(),
                                  Base + EFI_PAGE_SIZE, &Count, &Handle, nullptr, 0),
            EFI_INVALID_PARAMETER);
  ASSERT_EQ(Loader()->LoadPeImage(Loader(), gDxeCoreImageHandle, nullptr, File.data(), File.size(),
                                  Base, &Count, &Handle, nullptr, 0),
            EFI_SUCCESS);
  EXPECT_EQ(InfoOf(Handle)->ImageBase, (VOID *)(UINTN)Base);
  gProbeAction = nullptr;
  EXPECT_EQ(StartImage(Handle, nullptr, nullptr), EFI_SUCCESS);
}

// SectionAlignment 8192 without a destination: one alignment more is
// taken, the image starts on the boundary, and the pages go from their
// base.
TEST_F(LoadPeImageTest, An8KiBAlignedImageIsPlacedOnItsBoundaryAndFreedFromItsPageBase) {
  std::vector<uint8_t> File = ImageFile(IMAGE_PROBE_ALIGN8K_IMAGE);
  CoreSnapshot Before = TakeSnapshot();
  EFI_HANDLE Handle = Load(File);
  LoadedImageRecord *Image = RecordOf(Handle);
  EXPECT_EQ((UINTN)InfoOf(Handle)->ImageBase % 8192, 0u);
  EXPECT_EQ(Image->NumberOfPages, EFI_SIZE_TO_PAGES(ImageBytes(File).Pe.SizeOfImage() + 8192));
  EXPECT_LE(Image->ImageBasePage, (UINT64)(UINTN)InfoOf(Handle)->ImageBase);
  EXPECT_EQ(StartImage(Handle, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gProbeEntries.size(), 1u);
  InfoOf(Handle)->Unload = AgreeToUnload;
  TakeOffDebugMask(Handle);
  EXPECT_EQ(UnloadImage(Handle), EFI_SUCCESS);
  EXPECT_EQ(TakeSnapshot(), Before);
}

// ---- Byte-code images, runtime drivers ----------------------------------------------------

std::vector<uint8_t> ByteCodeImage() {
  ImageBytes I(ImageFile(IMAGE_PROBE_DRIVER_IMAGE));
  I.Pe.Write<uint16_t>(I.Pe.Lfanew + 4 + OFFSET_OF(EFI_IMAGE_FILE_HEADER, Machine),
                       IMAGE_FILE_MACHINE_EBC);
  return I.Bytes();
}

// Without an interpreter the load fails after placement: the image was
// already recorded at its address, and its entry goes with it.
TEST_F(ImageServicesTest, AByteCodeImageWithoutAnInterpreterLeavesNothing) {
  std::vector<uint8_t> File = ByteCodeImage();
  CoreSnapshot Before = TakeSnapshot();
  size_t CallsBefore = gImageDebugCalls.size();
  Load(File, EFI_NOT_FOUND);
  EXPECT_EQ(TakeSnapshot(), Before);
  // Loaded and unloaded, for the debugger, at one and the same real address.
  ASSERT_EQ(gImageDebugCalls.size(), CallsBefore + 2);
  const ImageDebugCall &Loaded = gImageDebugCalls[CallsBefore];
  const ImageDebugCall &Unloaded = gImageDebugCalls[CallsBefore + 1];
  EXPECT_EQ(Loaded.Action, (UINT32)IMAGE_DEBUG_ACTION_LOADED);
  EXPECT_EQ(Unloaded.Action, (UINT32)IMAGE_DEBUG_ACTION_UNLOADED);
  EXPECT_NE(Loaded.ImageBase, 0u);
  EXPECT_EQ(Unloaded.ImageBase, Loaded.ImageBase);
}

TEST_F(ImageServicesTest, AByteCodeImageStartsThroughTheInterpretersThunk) {
  ASSERT_EQ(emu::standins::InstallEbcStandIn(nullptr, gDxeCoreST), EFI_SUCCESS);
  auto &Ebc = emu::standins::ImageSecurity().Ebc;
  std::vector<uint8_t> File = ByteCodeImage();
  EFI_HANDLE Handle = Load(File);
  LoadedImageRecord *Image = RecordOf(Handle);
  ASSERT_EQ(Ebc.Thunks.size(), 1u);
  EXPECT_EQ(Ebc.Thunks[0].second, (void *)(UINTN)Image->ImageContext.EntryPoint);
  EXPECT_EQ(Ebc.FlushResult, EFI_SUCCESS); // the core's flush answers success
  EXPECT_EQ(StartImage(Handle, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Ebc.EntryCalls.size(), 1u);
  EXPECT_EQ(Ebc.EntryCalls[0].ImageHandle, Handle);
  EXPECT_EQ(Ebc.EntryCalls[0].EbcEntryPoint, Ebc.Thunks[0].second);
  EXPECT_TRUE(gProbeEntries.empty()); // the native entry never ran

  EFI_HANDLE Unstarted = Load(File);
  EXPECT_EQ(Exit(Unstarted, EFI_SUCCESS, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Ebc.Unloaded, std::vector<EFI_HANDLE>{Unstarted});
}

// A runtime driver joins the runtime protocol's image list with its
// relocation record, and leaves it when released.
TEST_F(ImageServicesTest, ARuntimeDriverIsRegisteredWithItsRelocations) {
  std::vector<uint8_t> File = ImageFile(IMAGE_PROBE_RUNTIME_IMAGE);
  EFI_HANDLE Handle = Load(File);
  LoadedImageRecord *Image = RecordOf(Handle);
  ASSERT_NE(Image->RuntimeData, nullptr);
  EXPECT_EQ(GetFirstNode(&gRuntime->ImageHead), &Image->RuntimeData->Link);
  EXPECT_EQ(Image->RuntimeData->ImageBase, InfoOf(Handle)->ImageBase);
  EXPECT_EQ(Image->RuntimeData->Handle, Handle);
  ASSERT_NE(Image->RuntimeData->RelocationData, nullptr);
  EXPECT_EQ(InfoOf(Handle)->ImageCodeType, EfiRuntimeServicesCode);
  // The relocated value of the first relocation, recorded first.
  UINT64 First;
  std::memcpy(&First, Image->RuntimeData->RelocationData, sizeof(First));
  UINT64 Loaded;
  std::memcpy(&Loaded, (UINT8 *)InfoOf(Handle)->ImageBase + 0x3000, sizeof(Loaded));
  EXPECT_EQ(First, Loaded);
  EXPECT_EQ(Exit(Handle, EFI_SUCCESS, 0, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(IsListEmpty(&gRuntime->ImageHead));

  // A boot-service driver keeps no relocation record.
  std::vector<uint8_t> Driver = ImageFile(IMAGE_PROBE_DRIVER_IMAGE);
  Handle = Load(Driver);
  EXPECT_EQ(RecordOf(Handle)->ImageContext.FixupData, nullptr);
  EXPECT_EQ(RecordOf(Handle)->RuntimeData, nullptr);
}

// ---- Failed loads ---------------------------------------------------------------------

// Each step of a load that can fail, after the record and handle exist:
// afterwards handles, memory, the debug table and the UUID table are as
// before.
TEST_F(ImageServicesTest, AFailedLoadLeavesNothingAtAnyStep) {
  struct Step {
    const char *Name;
    std::vector<uint8_t> File;
    EFI_STATUS Status;
  };
  std::vector<uint8_t> Driver = ImageFile(IMAGE_PROBE_DRIVER_IMAGE);
  std::vector<uint8_t> Container(48, 0);
  const UINT32 BadCount[] = {MULTI_ARCH_MAGIC, 3};
  std::memcpy(Container.data(), BadCount, sizeof(BadCount));
  ImageBytes Subsystem(Driver);
  Subsystem.Pe.Write<uint16_t>(
      Subsystem.Pe.OptionalHeaderOffset + OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, Subsystem), 14);
  ImageBytes BadRelocation(Driver);
  EFI_IMAGE_DATA_DIRECTORY D = BadRelocation.Pe.Directory(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC);
  BadRelocation.Pe.Write<uint16_t>(BadRelocation.OffsetOf(D.VirtualAddress) + 8, (4 << 12));
  Step Steps[] = {
      {"container", Container, EFI_LOAD_ERROR},
      {"subsystem", Subsystem.Bytes(), EFI_UNSUPPORTED},
      {"relocation", BadRelocation.Bytes(), EFI_UNSUPPORTED},
      {"interpreter", ByteCodeImage(), EFI_NOT_FOUND},
  };
  for (Step &S : Steps) {
    CoreSnapshot Before = TakeSnapshot();
    Load(S.File, S.Status);
    EXPECT_EQ(TakeSnapshot(), Before) << S.Name;
  }
}

// ---- Debug-image-info table -------------------------------------------------------------

TEST_F(ImageServicesTest, TheDebugImageInfoTableGrowsBy512AndReusesFreedSlots) {
  EFI_DEBUG_IMAGE_INFO_TABLE_HEADER &H = gDebugImageInfoTableHeader;
  ASSERT_EQ(H.TableSize, 1u); // the core
  EXPECT_EQ(H.EfiDebugImageInfoTable[0].NormalImage->ImageHandle, gDxeCoreImageHandle);
  EXPECT_EQ(H.EfiDebugImageInfoTable[0].NormalImage->LoadedImageProtocolInstance,
            &gDxeCoreImage.Info);
  static EFI_LOADED_IMAGE_PROTOCOL Info[512];
  for (UINTN I = 0; I < 511; ++I)
    AddDebugImageInfoEntry(&Info[I], (EFI_HANDLE)(0x1000 + I));
  EXPECT_EQ(gDebugImageInfoTableCapacity, 512u);
  EFI_DEBUG_IMAGE_INFO *Before = H.EfiDebugImageInfoTable;
  H.UpdateStatus = 0;
  AddDebugImageInfoEntry(&Info[511], (EFI_HANDLE)0x2000);
  EXPECT_EQ(gDebugImageInfoTableCapacity, 1024u);
  EXPECT_EQ(H.TableSize, 513u);
  EXPECT_NE(H.EfiDebugImageInfoTable, Before);
  EXPECT_EQ(H.EfiDebugImageInfoTable[512].NormalImage->ImageHandle, (EFI_HANDLE)0x2000);
  EXPECT_EQ(H.UpdateStatus, (UINT32)EFI_DEBUG_IMAGE_INFO_TABLE_MODIFIED);

  RemoveDebugImageInfoEntry((EFI_HANDLE)0x1005);
  EXPECT_EQ(H.EfiDebugImageInfoTable[6].NormalImage, nullptr);
  EXPECT_EQ(H.TableSize, 512u);
  AddDebugImageInfoEntry(&Info[0], (EFI_HANDLE)0x3000);
  EXPECT_EQ(H.EfiDebugImageInfoTable[6].NormalImage->ImageHandle, (EFI_HANDLE)0x3000);
}

} // namespace
