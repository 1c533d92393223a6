// Signed images: the load gate's decisions, the signature block checks
// and key slots, trailers, containers and signed buffers, the DOS stub,
// and the digest: the one the core has the hash service compute equals the
// one image-sign signed, and OpenSSL's own tool accepts the signature.
// Images are signed by image-sign with keys the build made.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/DxeMain.h"
#include "core/Event.h"
#include "core/FwVolBlock.h"
#include "core/Handle.h"
#include "core/ImageVerification.h"
#include "core/ServiceTables.h"
#include "core/TrustedVolumes.h"
#include "core/tests/VolumeTestSupport.h"
#include "core/tests/ImageTestSupport.h"
#include "emu/standins/ImageServices.h"
#include "tests/support/HostCommand.h"
#include "tests/support/TempFolder.h"

namespace {

using namespace imagetest;
using emu::standins::ImageSecurity;

const std::string kPlatformKey = std::string(TEST_KEY_DIR) + "/platform.pem";
const std::string kOtherKey = std::string(TEST_KEY_DIR) + "/other.pem";
const EFI_GUID kVolumeName = {0x42424242, 0x1111, 0x2222, {3, 3, 3, 3, 3, 3, 3, 3}};

std::string WorkDir() {
  static fwtest::TempFolder Dir("signed-image-tests");
  return Dir.Folder();
}

void WriteBytes(const std::string &Path, const std::vector<uint8_t> &Bytes) {
  std::string Error;
  ASSERT_TRUE(pe::WriteFile(Path, Bytes, &Error)) << Error;
}

// image-sign MODE over In; the signed digest (hex) in *Digest when asked.
std::vector<uint8_t> Sign(const char *Mode, const std::vector<uint8_t> &In, const std::string &Key,
                          const std::string &Options = "", std::string *Digest = nullptr) {
  std::string InPath = WorkDir() + "/in.bin", OutPath = WorkDir() + "/out.bin";
  WriteBytes(InPath, In);
  int Status;
  std::string Out =
      fwtest::RunCommand(std::string(IMAGE_SIGN_TOOL) + " " + Mode + " --key " + Key + " " +
                             Options + " --print-digest " + InPath + " " + OutPath,
                         &Status);
  EXPECT_EQ(Status, 0) << Out;
  if (Digest != nullptr)
    *Digest = Out.substr(0, Out.find('\n'));
  return ImageFile(OutPath.c_str());
}

std::vector<uint8_t> Modulus(const std::string &Key) {
  std::vector<uint8_t> M;
  std::string Error;
  EXPECT_TRUE(emu::standins::RsaModulusOfPemFile(Key, &M, &Error)) << Error;
  return M;
}

std::string Hex(const emu::standins::Sha256Digest &D) {
  std::string Out;
  char Byte[3];
  for (uint8_t B : D) {
    snprintf(Byte, sizeof Byte, "%02x", B);
    Out += Byte;
  }
  return Out;
}

// The order in which the three notifications ran: 0 verify failed,
// 1 unverified application, 2 unverified driver.
std::vector<int> gPulses;

void EFIAPI RecordPulse(EFI_EVENT, VOID *Context) {
  gPulses.push_back((int)(UINTN)Context);
}

class SignedImageTest : public ImageTest {
protected:
  void SetUp() override {
    ImageTest::SetUp();
    ASSERT_EQ(emu::standins::InstallHashStandIn(nullptr, gDxeCoreST), EFI_SUCCESS);
    ASSERT_EQ(emu::standins::InstallRsaVerifyStandIn(nullptr, gDxeCoreST), EFI_SUCCESS);
    KeyStore().Keys[0] = Modulus(kPlatformKey);
    const EFI_GUID *Guids[] = {&gImageVerifyFailedNotifyGuid, &gUnverifiedApplicationNotifyGuid,
                               &gUnverifiedDriverNotifyGuid};
    for (UINTN I = 0; I < 3; ++I) {
      EFI_EVENT Event;
      VOID *Registration;
      ASSERT_EQ(CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordPulse, (VOID *)I, &Event),
                EFI_SUCCESS);
      ASSERT_EQ(RegisterProtocolNotify(Guids[I], Event, &Registration), EFI_SUCCESS);
    }
  }
  void TearDown() override {
    ImageTest::TearDown();
    std::filesystem::remove_all(WorkDir());
  }
  void InstallKeyStore() {
    ASSERT_EQ(emu::standins::InstallKeyStoreStandIn(nullptr, gDxeCoreST), EFI_SUCCESS);
  }
  emu::standins::KeyStoreStandIn &KeyStore() { return ImageSecurity().KeyStore; }
};

// ---- The load gate ----------------------------------------------------------------------

enum class Signer { None, Platform, Other };

// The policy callback's answers, in order of asking, and how often it was asked.
std::vector<bool> gAnswers;
size_t gAsks;
BOOLEAN EFIAPI Policy() {
  bool Answer = gAsks < gAnswers.size() ? gAnswers[gAsks] : false;
  ++gAsks;
  return Answer ? TRUE : FALSE;
}

struct GateRow {
  const char *Name;
  bool KeyStore;
  UINT32 Flags;
  EFI_STATUS PolicyStatus;
  bool WithCallback;
  std::vector<bool> Answers;
  bool TrustedSource;
  Signer SignedBy;
  bool Application;
  EFI_STATUS Status;
  bool Unverified; // the flag set and the notifications pulsed
  size_t Asks;
};

const GateRow kGateRows[] = {
    {"NotRequired",
     true,
     0,
     EFI_SUCCESS,
     false,
     {},
     false,
     Signer::None,
     false,
     EFI_SUCCESS,
     false,
     0},
    {"RequiredFromATrustedSource",
     true,
     TRUSTED_KEY_POLICY_VERIFY_IMAGES,
     EFI_SUCCESS,
     false,
     {},
     true,
     Signer::None,
     false,
     EFI_SUCCESS,
     false,
     0},
    {"RequiredAndValid",
     true,
     TRUSTED_KEY_POLICY_VERIFY_IMAGES,
     EFI_SUCCESS,
     false,
     {},
     false,
     Signer::Platform,
     false,
     EFI_SUCCESS,
     false,
     0},
    {"RequiredAndUnsignedLoadsUnverified",
     true,
     TRUSTED_KEY_POLICY_VERIFY_IMAGES,
     EFI_SUCCESS,
     false,
     {},
     false,
     Signer::None,
     false,
     EFI_SUCCESS,
     true,
     0},
    {"RequiredAndSignedByAnUntrustedKey",
     true,
     TRUSTED_KEY_POLICY_VERIFY_IMAGES,
     EFI_SUCCESS,
     false,
     {},
     false,
     Signer::Other,
     false,
     EFI_SUCCESS,
     true,
     0},
    {"AnUnverifiedApplication",
     true,
     TRUSTED_KEY_POLICY_VERIFY_IMAGES,
     EFI_SUCCESS,
     false,
     {},
     false,
     Signer::None,
     true,
     EFI_SUCCESS,
     true,
     0},
    // The key store demands it: the callback is asked only after the failure.
    {"TheCallbackRefusesAfterTheKeyStoreAsked",
     true,
     TRUSTED_KEY_POLICY_VERIFY_IMAGES,
     EFI_SUCCESS,
     true,
     {true},
     false,
     Signer::None,
     false,
     EFI_LOAD_ERROR,
     false,
     1},
    {"TheCallbackAsksAndRefuses",
     true,
     0,
     EFI_SUCCESS,
     true,
     {true, true},
     false,
     Signer::None,
     false,
     EFI_LOAD_ERROR,
     false,
     2},
    {"TheCallbackAsksAndLetsItLoad",
     true,
     0,
     EFI_SUCCESS,
     true,
     {true, false},
     false,
     Signer::None,
     false,
     EFI_SUCCESS,
     true,
     2},
    {"TheCallbackDoesNotAsk",
     true,
     0,
     EFI_SUCCESS,
     true,
     {false},
     false,
     Signer::None,
     false,
     EFI_SUCCESS,
     false,
     1},
    {"TheCallbackAsksAndTheSignatureHolds",
     true,
     0,
     EFI_SUCCESS,
     true,
     {true, true},
     false,
     Signer::Platform,
     false,
     EFI_SUCCESS,
     false,
     1},
    {"APolicyErrorRefuses",
     true,
     0,
     EFI_DEVICE_ERROR,
     false,
     {},
     false,
     Signer::Platform,
     false,
     EFI_DEVICE_ERROR,
     false,
     0},
    // No key store: no policy of the platform's, and no trusted key either.
    {"WithoutAKeyStoreNothingVerifies",
     false,
     0,
     EFI_SUCCESS,
     true,
     {true, true},
     false,
     Signer::Platform,
     false,
     EFI_NOT_FOUND,
     false,
     2},
};

class GateTest : public SignedImageTest, public ::testing::WithParamInterface<GateRow> {};

TEST_P(GateTest, Outcome) {
  const GateRow &R = GetParam();
  if (R.KeyStore)
    InstallKeyStore();
  KeyStore().Policy = R.Flags;
  KeyStore().PolicyStatus = R.PolicyStatus;
  std::vector<uint8_t> File =
      ImageFile(R.Application ? IMAGE_PROBE_APP_IMAGE : IMAGE_PROBE_DRIVER_IMAGE);
  if (R.SignedBy != Signer::None)
    File = Sign("pe", File, R.SignedBy == Signer::Platform ? kPlatformKey : kOtherKey);
  TestVolume Volume(kVolumeName);
  Volume.Install();
  std::vector<uint8_t> Path = Volume.FilePath(kVolumeName);
  gAnswers = R.Answers;
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = gImageLoadPolicy.LoadImageWithPolicy(
      FALSE, gDxeCoreImageHandle,
      R.TrustedSource ? (EFI_DEVICE_PATH_PROTOCOL *)Path.data() : nullptr, File.data(), File.size(),
      &Handle, R.WithCallback ? Policy : nullptr);
  EXPECT_EQ(Status, R.Status);
  EXPECT_EQ(gUnverifiedImageLoaded, R.Unverified ? TRUE : FALSE);
  std::vector<int> Pulses;
  if (R.Unverified)
    Pulses = {0, R.Application ? 1 : 2};
  EXPECT_EQ(gPulses, Pulses);
  EXPECT_EQ(gAsks, R.Asks);
  EXPECT_EQ(gImageLoadPolicyCallback, nullptr); // only for the length of the call
}

INSTANTIATE_TEST_SUITE_P(Rows, GateTest, ::testing::ValuesIn(kGateRows),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// A firmware-volume source is trusted until an unverified image loaded;
// from then on images from the same volume are verified.
TEST_F(SignedImageTest, AnUnverifiedLoadEndsTheTrustInEverySource) {
  InstallKeyStore();
  TestVolume Volume(kVolumeName);
  Volume.Install();
  std::vector<uint8_t> Path = Volume.FilePath(kVolumeName);
  std::vector<uint8_t> File = ImageFile(IMAGE_PROBE_DRIVER_IMAGE);
  Load(File, EFI_SUCCESS, (EFI_DEVICE_PATH_PROTOCOL *)Path.data());
  EXPECT_TRUE(gPulses.empty());
  Load(File);
  EXPECT_EQ(gPulses, (std::vector<int>{0, 2}));
  Load(File, EFI_SUCCESS, (EFI_DEVICE_PATH_PROTOCOL *)Path.data());
  EXPECT_EQ(gPulses, (std::vector<int>{0, 2, 0, 2}));
}

// The core's own volumes: one the earlier phase handed over is a trusted
// source; one produced later from a buffer, without a parent, is not, so
// its images prove their signatures. Images are read through their PE32
// section, which lies in a compressed section.
class VolumeGateTest : public SignedImageTest {
protected:
  VolumeGateTest() {
    LastStep = STARTUP_STEP_SECTION_EXTRACTION;
    Board.ExtraHobs = [](emu::HobBuilder &B) {
      volumetest::Bytes Image = volumetest::Build(DriverVolume(kHandedOver, {Unsigned()}));
      uint64_t Base = B.AllocatePages((Image.size() + 0xFFF) / 0x1000, EfiBootServicesData);
      std::memcpy((void *)(uintptr_t)Base, Image.data(), Image.size());
      B.AddFirmwareVolume(Base, Image.size());
    };
  }

  static constexpr EFI_GUID kHandedOver = {0x70000001, 0, 0, {1, 1, 1, 1, 1, 1, 1, 1}};
  static constexpr EFI_GUID kProduced = {0x70000002, 0, 0, {1, 1, 1, 1, 1, 1, 1, 1}};
  static EFI_GUID FileName(uint8_t N) { return volumetest::TestGuid(N); }
  static volumetest::Bytes Unsigned() { return ImageFile(IMAGE_PROBE_DRIVER_IMAGE); }

  // A named volume of driver files 0, 1, ... holding Images, each one's
  // PE32 section inside a compressed section.
  static fvbuild::Volume DriverVolume(const EFI_GUID &Name,
                                      const std::vector<volumetest::Bytes> &Images) {
    fvbuild::Volume V;
    V.Name = Name;
    for (size_t I = 0; I < Images.size(); ++I) {
      fvbuild::File &F = V.Files.emplace_back();
      F.Name = FileName((uint8_t)I);
      F.Type = EFI_FV_FILETYPE_DRIVER;
      F.Sections = {fvbuild::Compressed({fvbuild::Leaf(EFI_SECTION_PE32, Images[I])})};
    }
    return V;
  }

  // The handle of the volume whose device path names Name.
  static EFI_HANDLE VolumeNamed(const EFI_GUID &Name) {
    for (EFI_HANDLE Handle : volumetest::HandlesWith(gEfiFirmwareVolume2ProtocolGuid)) {
      MEDIA_FW_VOL_DEVICE_PATH *Path = nullptr;
      if (HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, (VOID **)&Path) == EFI_SUCCESS &&
          Path->Header.SubType == MEDIA_PIWG_FW_VOL_DP &&
          std::memcmp(&Path->FvName, &Name, sizeof Name) == 0)
        return Handle;
    }
    return nullptr;
  }

  // LoadImage of file N of the volume; its handle.
  EFI_HANDLE LoadFromVolume(EFI_HANDLE Volume, uint8_t N) {
    EFI_DEVICE_PATH_PROTOCOL *VolumePath = nullptr;
    EXPECT_EQ(HandleProtocol(Volume, &gEfiDevicePathProtocolGuid, (VOID **)&VolumePath),
              EFI_SUCCESS);
    std::vector<uint8_t> Path = FvFilePath(VolumePath, FileName(N));
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(LoadImage(FALSE, gDxeCoreImageHandle, (EFI_DEVICE_PATH_PROTOCOL *)Path.data(),
                        nullptr, 0, &Handle),
              EFI_SUCCESS);
    EFI_LOADED_IMAGE_PROTOCOL *Info = nullptr;
    EXPECT_EQ(HandleProtocol(Handle, &gEfiLoadedImageProtocolGuid, (VOID **)&Info), EFI_SUCCESS);
    EXPECT_EQ(Info != nullptr ? Info->DeviceHandle : nullptr, Volume);
    return Handle;
  }
};

TEST_F(VolumeGateTest, AHandedOverVolumeIsTrustedAndAProducedOneIsNot) {
  InstallKeyStore();
  KeyStore().Policy = TRUSTED_KEY_POLICY_VERIFY_IMAGES;
  volumetest::Bytes Produced = volumetest::Build(
      DriverVolume(kProduced, {Sign("pe", Unsigned(), kPlatformKey), Unsigned()}));
  ASSERT_EQ(ProduceBufferFvb((const EFI_FIRMWARE_VOLUME_HEADER *)volumetest::Place(Produced),
                             Produced.size(), nullptr, 0, nullptr),
            EFI_SUCCESS);
  EFI_HANDLE HandedOver = VolumeNamed(kHandedOver), Other = VolumeNamed(kProduced);
  ASSERT_NE(HandedOver, nullptr);
  ASSERT_NE(Other, nullptr);

  // A signed image from the produced volume and an unsigned one from the
  // handed-over volume load verified.
  EXPECT_EQ(StartImage(LoadFromVolume(Other, 0), nullptr, nullptr), EFI_SUCCESS);
  LoadFromVolume(HandedOver, 0);
  EXPECT_TRUE(gPulses.empty());
  EXPECT_FALSE(gUnverifiedImageLoaded);
  // An unsigned one from the produced volume loads unverified; from then
  // on the handed-over volume is no longer trusted either.
  LoadFromVolume(Other, 1);
  EXPECT_EQ(gPulses, (std::vector<int>{0, 2}));
  LoadFromVolume(HandedOver, 0);
  EXPECT_EQ(gPulses, (std::vector<int>{0, 2, 0, 2}));
}

// A TE image carries no trailer: when it must prove a signature, it fails.
TEST_F(SignedImageTest, ATeImageNeverVerifies) {
  InstallKeyStore();
  std::vector<uint8_t> File = ImageFile(IMAGE_PROBE_TE_IMAGE);
  EXPECT_EQ(VerifyImageBuffer(File.data(), File.size()), EFI_LOAD_ERROR);
  Load(File);
  EXPECT_TRUE(gUnverifiedImageLoaded);
}

// ---- Blocks and key slots --------------------------------------------------------------

IMAGE_SIGNATURE_BLOCK BlockFor(const std::vector<uint8_t> &Key, UINT8 Version, UINT8 Flag) {
  IMAGE_SIGNATURE_BLOCK B = {};
  B.Size = IMAGE_SIGNATURE_BLOCK_SIZE;
  B.Version = Version;
  B.Flag = Flag;
  B.Magic = IMAGE_SIGNATURE_BLOCK_MAGIC;
  B.TypeGuid = gImageSignatureTypeGuid;
  B.CertType = gEfiCertTypeRsa2048Sha256Guid;
  std::memcpy(B.PublicKey, Key.data(), sizeof(B.PublicKey));
  return B;
}

TEST_F(SignedImageTest, BlockFormsUnderTheStrictAndTheOtherRules) {
  InstallKeyStore();
  KeyStore().Keys = {};
  KeyStore().Keys[1] = Modulus(kPlatformKey);
  std::vector<uint8_t> Key = Modulus(kPlatformKey);
  struct Case {
    UINT8 Version, Flag;
    EFI_STATUS Strict, NonStrict;
  };
  for (Case C :
       {Case{1, 0, EFI_SUCCESS, EFI_LOAD_ERROR}, Case{1, 1, EFI_LOAD_ERROR, EFI_LOAD_ERROR},
        Case{2, 7, EFI_SUCCESS, EFI_SUCCESS}, Case{3, 0, EFI_LOAD_ERROR, EFI_LOAD_ERROR}}) {
    IMAGE_SIGNATURE_BLOCK B = BlockFor(Key, C.Version, C.Flag);
    EXPECT_EQ(CheckSignatureBlock(&B, TRUE), C.Strict) << (int)C.Version << "/" << (int)C.Flag;
    EXPECT_EQ(CheckSignatureBlock(&B, FALSE), C.NonStrict) << (int)C.Version << "/" << (int)C.Flag;
  }
  IMAGE_SIGNATURE_BLOCK B = BlockFor(Key, 2, 0);
  B.Size = 551;
  EXPECT_EQ(CheckSignatureBlock(&B, TRUE), EFI_LOAD_ERROR);
  B = BlockFor(Key, 2, 0);
  B.Magic = 0x0EF0;
  EXPECT_EQ(CheckSignatureBlock(&B, TRUE), EFI_LOAD_ERROR);
  B = BlockFor(Key, 2, 0);
  B.CertType = gEfiHashAlgorithmSha256Guid;
  EXPECT_EQ(CheckSignatureBlock(&B, TRUE), EFI_LOAD_ERROR);
  EXPECT_EQ(CheckSignatureBlock(nullptr, TRUE), EFI_INVALID_PARAMETER);
}

// Strict checks search slots 0-3, the others only 1 and 3; a slot that
// cannot say its size ends the search; a key of another size is passed
// over.
TEST_F(SignedImageTest, KeySlots) {
  InstallKeyStore();
  std::vector<uint8_t> Key = Modulus(kPlatformKey);
  IMAGE_SIGNATURE_BLOCK B = BlockFor(Key, 2, 0);
  for (size_t Slot : {0, 2}) {
    KeyStore().Keys = {};
    KeyStore().Keys[Slot] = Key;
    KeyStore().Keys[1] = Modulus(kOtherKey);
    KeyStore().Keys[3] = Modulus(kOtherKey);
    EXPECT_EQ(CheckSignatureBlock(&B, TRUE), EFI_SUCCESS) << Slot;
    EXPECT_EQ(CheckSignatureBlock(&B, FALSE), EFI_LOAD_ERROR) << Slot;
  }
  KeyStore().Keys = {};
  KeyStore().Keys[3] = Key;
  KeyStore().Keys[1] = Modulus(kOtherKey);
  EXPECT_EQ(CheckSignatureBlock(&B, FALSE), EFI_SUCCESS);
  KeyStore().SlotStatus[1] = EFI_NOT_FOUND;
  EXPECT_EQ(CheckSignatureBlock(&B, FALSE), EFI_LOAD_ERROR);
  KeyStore().SlotStatus[1] = EFI_SUCCESS;
  KeyStore().Keys[0] = std::vector<uint8_t>(512, 0xAB);
  KeyStore().Keys[1] = Key;
  KeyStore().Keys[3] = {};
  KeyStore().Calls.clear();
  EXPECT_EQ(CheckSignatureBlock(&B, TRUE), EFI_SUCCESS);
  // Slot 0's probe, then slot 1's probe and key: the long key is never fetched.
  ASSERT_EQ(KeyStore().Calls.size(), 3u);
  EXPECT_EQ(KeyStore().Calls[0].Index, 0u);
  EXPECT_EQ(KeyStore().Calls[1].Index, 1u);
  EXPECT_TRUE(KeyStore().Calls[2].WithBuffer);
}

// ---- Trailers and the DOS stub ---------------------------------------------------------

std::vector<uint8_t> DosStub(const std::vector<uint8_t> &File) {
  uint32_t Lfanew;
  std::memcpy(&Lfanew, File.data() + 0x3C, sizeof Lfanew);
  return std::vector<uint8_t>(File.begin() + 64, File.begin() + Lfanew);
}

TEST_F(SignedImageTest, TheDosStubIsZeroedOnlyAfterAValidSignature) {
  InstallKeyStore();
  std::vector<uint8_t> Signed = Sign("pe", ImageFile(IMAGE_PROBE_DRIVER_IMAGE), kPlatformKey);
  ASSERT_NE(DosStub(Signed), std::vector<uint8_t>(DosStub(Signed).size(), 0));
  // A byte of code changed: the digest no longer matches.
  std::vector<uint8_t> Tampered = Signed;
  Tampered[ImageBytes(Signed).Pe.Sections[0].PointerToRawData] ^= 1;
  EXPECT_EQ(VerifyImageBuffer(Tampered.data(), Tampered.size()), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(DosStub(Tampered), DosStub(Signed));
  EXPECT_EQ(VerifyImageBuffer(Signed.data(), Signed.size()), EFI_SUCCESS);
  EXPECT_EQ(DosStub(Signed), std::vector<uint8_t>(DosStub(Signed).size(), 0));
  // The stub is not signed: once zeroed, the image verifies all the same.
  EXPECT_EQ(VerifyImageBuffer(Signed.data(), Signed.size()), EFI_SUCCESS);
}

TEST_F(SignedImageTest, MalformedTrailers) {
  InstallKeyStore();
  std::vector<uint8_t> Signed = Sign("pe", ImageFile(IMAGE_PROBE_DRIVER_IMAGE), kPlatformKey);
  ImageBytes I(Signed);
  EFI_IMAGE_DATA_DIRECTORY Security = I.Pe.Directory(EFI_IMAGE_DIRECTORY_ENTRY_SECURITY);
  uint64_t T = Security.VirtualAddress;
  uint64_t Entry = I.Pe.DirectoryEntryOffset(EFI_IMAGE_DIRECTORY_ENTRY_SECURITY);
  struct Case {
    const char *Name;
    std::function<void(std::vector<uint8_t> &)> Patch;
  };
  const Case Cases[] = {
      {"marker not T + 8", [&](auto &B) { std::memset(B.data() + T, 0, 4); }},
      {"block size not 552", [&](auto &B) { B[T + 4] = 0x29; }},
      {"directory size not 8", [&](auto &B) { B[Entry + 4] = 16; }},
      // The certificate table's end is in the file, the trailer's is not.
      {"trailer past the buffer", [&](auto &B) { B.resize(T + 100); }},
      {"trailer inside the headers",
       [&](auto &B) {
         uint32_t Early = (uint32_t)(I.Pe.Lfanew + 100);
         std::memcpy(B.data() + Entry, &Early, 4);
       }},
  };
  for (const Case &C : Cases) {
    std::vector<uint8_t> B = Signed;
    C.Patch(B);
    EXPECT_EQ(VerifyImageBuffer(B.data(), B.size()), EFI_LOAD_ERROR) << C.Name;
  }
}

// ---- Containers -------------------------------------------------------------------------

void SetSlice(std::vector<uint8_t> &Container, int Index, const MULTI_ARCH_SLICE &S) {
  std::memcpy(Container.data() + OFFSET_OF(MULTI_ARCH_HEADER, Slices) + Index * sizeof(S), &S,
              sizeof(S));
}
MULTI_ARCH_SLICE SliceOf(const std::vector<uint8_t> &Container, int Index) {
  MULTI_ARCH_SLICE S;
  std::memcpy(&S, Container.data() + OFFSET_OF(MULTI_ARCH_HEADER, Slices) + Index * sizeof(S),
              sizeof(S));
  return S;
}

TEST_F(SignedImageTest, Containers) {
  InstallKeyStore();
  KeyStore().Keys[1] = Modulus(kOtherKey);
  std::vector<uint8_t> Image = Sign("pe", ImageFile(IMAGE_PROBE_DRIVER_IMAGE), kPlatformKey);
  // The slice is signed by the other key, which only slot 1 holds.
  std::vector<uint8_t> Container = Sign("container", Image, kOtherKey, "--flag 9");
  std::vector<uint8_t> B = Container;
  EXPECT_EQ(VerifyImageBuffer(B.data(), B.size()), EFI_SUCCESS);

  // Unwrapped by the signed form: the image slice and the signature slice.
  ImageFileHandle File = {IMAGE_FILE_HANDLE_SIGNATURE, Container.data(), Container.size()};
  IMAGE_SIGNATURE_BLOCK *Slice = nullptr;
  ASSERT_EQ(UnwrapMultiArchImage(&File, &Slice), EFI_SUCCESS);
  EXPECT_EQ(File.Source, Container.data() + MULTI_ARCH_HEADER_SIZE);
  EXPECT_EQ(File.SourceSize, Image.size());
  EXPECT_EQ((UINT8 *)Slice, Container.data() + MULTI_ARCH_HEADER_SIZE + Image.size());

  // The slices the other way round: the plain rule finds the image; the
  // signature slice plays no part, and the image's own block is strict only.
  std::vector<uint8_t> Swapped = Container;
  MULTI_ARCH_SLICE First = SliceOf(Container, 0), Second = SliceOf(Container, 1);
  SetSlice(Swapped, 0, Second);
  SetSlice(Swapped, 1, First);
  File = {IMAGE_FILE_HANDLE_SIGNATURE, Swapped.data(), Swapped.size()};
  Slice = nullptr;
  ASSERT_EQ(UnwrapMultiArchImage(&File, &Slice), EFI_SUCCESS);
  EXPECT_EQ(Slice, nullptr);
  EXPECT_EQ(File.SourceSize, Image.size());

  // A signature slice that would end past the buffer: not the signed form;
  // the plain rule still narrows to the image.
  std::vector<uint8_t> Short = Container;
  Short.resize(Short.size() - 1);
  File = {IMAGE_FILE_HANDLE_SIGNATURE, Short.data(), Short.size()};
  Slice = nullptr;
  ASSERT_EQ(UnwrapMultiArchImage(&File, &Slice), EFI_SUCCESS);
  EXPECT_EQ(Slice, nullptr);

  // The first slice changed, and the status of the plain rule.
  struct Case {
    const char *Name;
    std::function<void(MULTI_ARCH_SLICE &, UINT32 BufferSize)> Patch;
    EFI_STATUS Status;
  };
  const Case Cases[] = {
      {"no x86-64 slice", [](auto &S, UINT32) { S.CpuType = 0x0100000C; }, EFI_NOT_FOUND},
      // The image slice must lie behind the header and end inside the buffer.
      {"image slice past the buffer", [](auto &S, UINT32 Size) { S.Size = Size; }, EFI_LOAD_ERROR},
      {"image slice end past 32 bits", [](auto &S, UINT32) { S.Size = 0xFFFFFFF0; },
       EFI_LOAD_ERROR},
      {"image slice inside the header", [](auto &S, UINT32) { S.Offset = 8; }, EFI_LOAD_ERROR},
  };
  for (const Case &C : Cases) {
    std::vector<uint8_t> P = Container;
    MULTI_ARCH_SLICE S = SliceOf(P, 0);
    C.Patch(S, (UINT32)P.size());
    SetSlice(P, 0, S);
    File = {IMAGE_FILE_HANDLE_SIGNATURE, P.data(), P.size()};
    EXPECT_EQ(UnwrapMultiArchImage(&File, nullptr), C.Status) << C.Name;
  }
  std::vector<uint8_t> ThreeSlices = Container;
  ThreeSlices[OFFSET_OF(MULTI_ARCH_HEADER, Count)] = 3;
  File = {IMAGE_FILE_HANDLE_SIGNATURE, ThreeSlices.data(), ThreeSlices.size()};
  EXPECT_EQ(UnwrapMultiArchImage(&File, nullptr), EFI_LOAD_ERROR);
  // Forty-eight bytes hold no slice.
  std::vector<uint8_t> Empty(Container.begin(), Container.begin() + 48);
  File = {IMAGE_FILE_HANDLE_SIGNATURE, Empty.data(), Empty.size()};
  EXPECT_EQ(UnwrapMultiArchImage(&File, nullptr), EFI_LOAD_ERROR);
}

// A signed container loads its x86-64 slice, verified by the slice's own
// trailer under the strict rules.
TEST_F(SignedImageTest, ASignedContainerLoadsItsImageSlice) {
  InstallKeyStore();
  std::vector<uint8_t> Image = Sign("pe", ImageFile(IMAGE_PROBE_DRIVER_IMAGE), kPlatformKey);
  std::vector<uint8_t> Container = Sign("container", Image, kOtherKey);
  EFI_HANDLE Handle = Load(Container);
  EXPECT_FALSE(gUnverifiedImageLoaded);
  EXPECT_EQ(StartImage(Handle, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gProbeEntries, std::vector<EFI_HANDLE>{Handle});
}

// ---- Signed and compressed buffers ------------------------------------------------------

TEST_F(SignedImageTest, SignedAndCompressedBuffers) {
  InstallKeyStore();
  KeyStore().Keys[1] = Modulus(kPlatformKey);
  std::vector<uint8_t> Data(1000);
  for (size_t I = 0; I < Data.size(); ++I)
    Data[I] = (uint8_t)(I * 7);
  std::vector<uint8_t> Signed = Sign("buffer", Data, kPlatformKey, "--flag 3");
  EXPECT_EQ(VerifySignedBuffer(Signed.data(), Signed.size()), EFI_SUCCESS);
  Signed[10] ^= 1;
  EXPECT_EQ(VerifySignedBuffer(Signed.data(), Signed.size()), EFI_SECURITY_VIOLATION);
  // Version 1 never passes the rules for buffers.
  std::vector<uint8_t> Version1 = Sign("buffer", Data, kPlatformKey, "--block-version 1");
  EXPECT_EQ(VerifySignedBuffer(Version1.data(), Version1.size()), EFI_LOAD_ERROR);
  EXPECT_EQ(VerifySignedBuffer(Data.data(), 551), EFI_LOAD_ERROR);
  EXPECT_EQ(VerifySignedBuffer(nullptr, 600), EFI_INVALID_PARAMETER);

  std::memcpy(Data.data(), "comp", 4);
  std::vector<uint8_t> Comp = Sign("comp", Data, kPlatformKey);
  EXPECT_EQ(VerifyCompressedBuffer(Comp.data(), Comp.size()), EFI_SUCCESS);
  // 'comp' and 400 bytes: shorter than a block.
  EXPECT_EQ(VerifyCompressedBuffer(Comp.data(), 400), EFI_LOAD_ERROR);
  std::vector<uint8_t> Upper(384, 0);
  std::memcpy(Upper.data(), "COMP", 4);
  EXPECT_EQ(VerifyCompressedBuffer(Upper.data(), Upper.size()), EFI_LOAD_ERROR);
  EXPECT_EQ(VerifyCompressedBuffer(Upper.data(), 0), EFI_INVALID_PARAMETER);
}

// ---- The digest ------------------------------------------------------------------------------

// What the core has the hash service compute is what image-sign signed,
// for PE32 and PE32+ images and both block versions; OpenSSL's own tool
// accepts the signature over it.
TEST_F(SignedImageTest, TheCoresDigestIsTheSignersAndOpenSslAcceptsTheSignature) {
  InstallKeyStore();
  for (const char *Path : {IMAGE_PROBE_DRIVER_IMAGE, IMAGE_PROBE_IA32_IMAGE}) {
    for (const char *Options : {"--block-version 1", "--block-version 2 --flag 5"}) {
      std::string Digest;
      std::vector<uint8_t> Signed = Sign("pe", ImageFile(Path), kPlatformKey, Options, &Digest);
      ImageSecurity().Hash.Calls.clear();
      EXPECT_EQ(VerifyImageBuffer(Signed.data(), Signed.size()), EFI_SUCCESS) << Path << Options;
      ASSERT_FALSE(ImageSecurity().Hash.Calls.empty());
      EXPECT_EQ(Hex(ImageSecurity().Hash.Calls.back().Digest), Digest) << Path << Options;

      ImageBytes I(Signed);
      uint64_t T = I.Pe.Directory(EFI_IMAGE_DIRECTORY_ENTRY_SECURITY).VirtualAddress;
      std::vector<uint8_t> Signature(Signed.begin() + T + 8 + 296, Signed.begin() + T + 8 + 552);
      auto Raw = ImageSecurity().Hash.Calls.back().Digest;
      WriteBytes(WorkDir() + "/digest.bin", std::vector<uint8_t>(Raw.begin(), Raw.end()));
      WriteBytes(WorkDir() + "/signature.bin", Signature);
      int Status;
      std::string Out = fwtest::RunCommand(
          std::string(OPENSSL_TOOL) + " pkeyutl -verify -pubin -inkey " + TEST_KEY_DIR +
              "/platform.pub.pem -in " + WorkDir() + "/digest.bin -sigfile " + WorkDir() +
              "/signature.bin -pkeyopt digest:sha256",
          &Status);
      EXPECT_EQ(Status, 0) << Out;
    }
  }
}

} // namespace
