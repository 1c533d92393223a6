// The stand-ins of image loading: the hash service's running digests, RSA
// verification, the trusted-key store and its board keys, the read-only
// file system over a host folder (and what it refuses to reach), and the
// LoadFile devices.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "core/Handle.h"
#include "core/ServiceTables.h"
#include "core/tests/CoreTestFixture.h"
#include "emu/board/Board.h"
#include "emu/standins/HostFiles.h"
#include "emu/standins/ImageServices.h"
#include "tests/support/TempFolder.h"

namespace {

using namespace emu::standins;

// Path of a PEM key under the build-supplied TEST_KEY_DIR; SignDigest reads its private key and
// RsaModulusOfPemFile its 256-byte modulus, so signing and verifying use one key pair.
const std::string kPlatformKey = std::string(TEST_KEY_DIR) + "/platform.pem";

class ImageStandInsTest : public coretest::CoreTest {
protected:
  void SetUp() override { StartCore(STARTUP_STEP_MEMORY); }
};

// ---- Hash service ------------------------------------------------------------------

TEST_F(ImageStandInsTest, EachChildKeepsARunningDigest) {
  // The install is given a table whose only filled field is BootServices.
  static EFI_SYSTEM_TABLE St;
  St.BootServices = &gBootServices;
  ASSERT_EQ(InstallHashStandIn(nullptr, &St), EFI_SUCCESS);
  EFI_SERVICE_BINDING_PROTOCOL *Binding = &ImageSecurity().Hash.Binding;
  EFI_HANDLE Child = nullptr;
  // CreateChild makes a new handle carrying its own EFI_HASH_PROTOCOL, and the running digest is
  // kept per child.
  ASSERT_EQ(Binding->CreateChild(Binding, &Child), EFI_SUCCESS);
  EFI_HASH_PROTOCOL *Hash = nullptr;
  ASSERT_EQ(HandleProtocol(Child, &gEfiHashProtocolGuid, (VOID **)&Hash), EFI_SUCCESS);
  UINTN Size = 0;
  // SHA-256 is the one algorithm answered, with a size of 32; SHA-1 is refused with
  // EFI_UNSUPPORTED.
  EXPECT_EQ(Hash->GetHashSize(Hash, &gEfiHashAlgorithmSha256Guid, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 32u);
  EXPECT_EQ(Hash->GetHashSize(Hash, &gEfiHashAlgorithmSha1Guid, &Size), EFI_UNSUPPORTED);

  EFI_SHA256_HASH Digest;
  EFI_HASH_OUTPUT Out;
  Out.Sha256Hash = &Digest;
  const UINT8 Abc[] = {'a', 'b', 'c'}, Def[] = {'d', 'e', 'f'};
  // With the extend flag FALSE the child starts a fresh digest of "abc"; the next call with TRUE
  // feeds "def" into the same state, so the output equals SHA-256 of "abcdef", not of "def".
  ASSERT_EQ(Hash->Hash(Hash, &gEfiHashAlgorithmSha256Guid, FALSE, Abc, 3, &Out), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Digest, Sha256Of("abc", 3).data(), 32), 0);
  ASSERT_EQ(Hash->Hash(Hash, &gEfiHashAlgorithmSha256Guid, TRUE, Def, 3, &Out), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Digest, Sha256Of("abcdef", 6).data(), 32), 0);
  // A new digest starts again.
  ASSERT_EQ(Hash->Hash(Hash, &gEfiHashAlgorithmSha256Guid, FALSE, Def, 3, &Out), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Digest, Sha256Of("def", 3).data(), 32), 0);
  EXPECT_EQ(Hash->Hash(Hash, &gEfiHashAlgorithmSha1Guid, FALSE, Def, 3, &Out), EFI_UNSUPPORTED);
  // Four Hash calls were made but three are recorded: the refused SHA-1 call leaves no entry.
  EXPECT_EQ(ImageSecurity().Hash.Calls.size(), 3u);

  // DestroyChild removes the handle, so a later lookup on it fails with EFI_INVALID_PARAMETER.
  ASSERT_EQ(Binding->DestroyChild(Binding, Child), EFI_SUCCESS);
  EXPECT_EQ(HandleProtocol(Child, &gEfiHashProtocolGuid, (VOID **)&Hash), EFI_INVALID_PARAMETER);
}

// ---- RSA verification --------------------------------------------------------------

std::vector<uint8_t> SignDigest(const std::string &KeyFile, const uint8_t *Digest) {
  // Signs with PKCS#1 v1.5 padding over a SHA-256 digest, the form Verify checks; the digest is
  // passed already hashed (32 bytes), and the 256-byte buffer holds a 2048-bit key's signature.
  FILE *F = fopen(KeyFile.c_str(), "r");
  EVP_PKEY *Key = PEM_read_PrivateKey(F, nullptr, nullptr, nullptr);
  fclose(F);
  EVP_PKEY_CTX *C = EVP_PKEY_CTX_new(Key, nullptr);
  std::vector<uint8_t> Signature(256);
  size_t Size = Signature.size();
  EVP_PKEY_sign_init(C);
  EVP_PKEY_CTX_set_rsa_padding(C, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(C, EVP_sha256());
  EXPECT_EQ(EVP_PKEY_sign(C, Signature.data(), &Size, Digest, 32), 1);
  EVP_PKEY_CTX_free(C);
  EVP_PKEY_free(Key);
  return Signature;
}

// No fixture: the RSA protocol is reached straight through the ImageSecurity() state, with no
// install step.
TEST(RsaVerifyStandInTest, OnlyAValidSignatureAnswersZero) {
  RSA_VERIFY_PROTOCOL *Rsa = &ImageSecurity().Rsa.Protocol;
  std::vector<uint8_t> Modulus;
  std::string Error;
  ASSERT_TRUE(RsaModulusOfPemFile(kPlatformKey, &Modulus, &Error)) << Error;
  ASSERT_EQ(Modulus.size(), 256u);
  Sha256Digest Digest = Sha256Of("image", 5);
  std::vector<uint8_t> Signature = SignDigest(kPlatformKey, Digest.data());
  EXPECT_EQ(Rsa->Verify(Rsa, Digest.data(), 32, Modulus.data(), Signature.data()), EFI_SUCCESS);
  // Flipping the lowest bit of the first digest byte makes the same signature fail as a security
  // violation; the 31-byte digest is refused as a bad argument, and that call is not among the two
  // recorded.
  Digest[0] ^= 1;
  EXPECT_EQ(Rsa->Verify(Rsa, Digest.data(), 32, Modulus.data(), Signature.data()),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Rsa->Verify(Rsa, Digest.data(), 31, Modulus.data(), Signature.data()),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(ImageSecurity().Rsa.Calls.size(), 2u);
}

// ---- Trusted-key store ----------------------------------------------------------------

TEST(KeyStoreStandInTest, PolicyAndSlotsFromTheBoard) {
  TRUSTED_KEY_STORE_PROTOCOL *Store = &ImageSecurity().KeyStore.Protocol;
  UINT32 Flags = 0;
  // The policy before any board configuration is read first.
  ASSERT_EQ(Store->GetPolicy(Store, &Flags), EFI_SUCCESS);
  EXPECT_EQ(Flags, TRUSTED_KEY_POLICY_VERIFY_IMAGES); // the default: verify every image
  EXPECT_EQ(Store->GetPolicy(Store, nullptr), EFI_INVALID_PARAMETER);

  emu::Board B;
  std::string Error;
  // The board text sets policy 0 and fills only slot 2 with the platform key; ConfigureKeyStore
  // then takes the parsed policy and slot list.
  ASSERT_TRUE(emu::ParseBoard("TrustedKeyPolicy = 0\nTrustedKey2 = \"" + kPlatformKey + "\"\n",
                              "test", &B, &Error))
      << Error;
  ASSERT_TRUE(ConfigureKeyStore(B.TrustedKeyPolicy, B.TrustedKeys, &Error)) << Error;
  ASSERT_EQ(Store->GetPolicy(Store, &Flags), EFI_SUCCESS);
  EXPECT_EQ(Flags, 0u);

  // The size probe: a present key's size, 0 for an empty slot.
  UINTN Size = 0;
  // A null buffer with Size 0 is the size probe: slot 2 reports 256, the modulus size, while empty
  // slot 0 still answers EFI_BUFFER_TOO_SMALL but with 0.
  EXPECT_EQ(Store->GetKey(Store, 2, &gEfiCertTypeRsa2048Sha256Guid, &Size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 256u);
  Size = 0;
  EXPECT_EQ(Store->GetKey(Store, 0, &gEfiCertTypeRsa2048Sha256Guid, &Size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 0u);
  UINT8 Key[256];
  Size = sizeof(Key);
  // The key returned is the raw 256-byte modulus, the same bytes RsaModulusOfPemFile gives from
  // the PEM file.
  ASSERT_EQ(Store->GetKey(Store, 2, &gEfiCertTypeRsa2048Sha256Guid, &Size, Key), EFI_SUCCESS);
  std::vector<uint8_t> Modulus;
  ASSERT_TRUE(RsaModulusOfPemFile(kPlatformKey, &Modulus, &Error));
  EXPECT_EQ(std::memcmp(Key, Modulus.data(), 256), 0);
  // A type other than RSA-2048/SHA-256 gives EFI_NOT_FOUND; slot 4 lies past the four slots (the
  // four-entry list below) and is a bad argument.
  EXPECT_EQ(Store->GetKey(Store, 2, &gEfiHashAlgorithmSha256Guid, &Size, Key), EFI_NOT_FOUND);
  EXPECT_EQ(Store->GetKey(Store, 4, &gEfiCertTypeRsa2048Sha256Guid, &Size, Key),
            EFI_INVALID_PARAMETER);
  // SlotStatus injects a per-slot failure: once set, GetKey on slot 2 returns that status instead
  // of the key.
  ImageSecurity().KeyStore.SlotStatus[2] = EFI_DEVICE_ERROR;
  EXPECT_EQ(Store->GetKey(Store, 2, &gEfiCertTypeRsa2048Sha256Guid, &Size, Key), EFI_DEVICE_ERROR);

  // A key file that is no RSA key is a configuration error.
  EXPECT_FALSE(ConfigureKeyStore(0x10, {"/nonexistent.pem", "", "", ""}, &Error));
  // The error message names the file that failed.
  EXPECT_NE(Error.find("nonexistent"), std::string::npos);
}

// ---- Read-only file system over a host folder --------------------------------------

class HostFilesTest : public ImageStandInsTest {
protected:
  void SetUp() override {
    ImageStandInsTest::SetUp();
    // The scratch folder holds the root served as the volume and a sibling "outside" that the file
    // system must not reach.
    Root = Scratch.Path("root");
    Outside = Scratch.Path("outside");
    std::filesystem::create_directories(Root / "EFI" / "Boot");
    std::filesystem::create_directories(Outside);
    std::ofstream(Root / "EFI" / "Boot" / "a.txt") << "0123456789";
    std::ofstream(Root / "readme") << "hi";
    std::ofstream(Outside / "secret") << "no";
    // "leak" inside the root points outside it, "EFI/alias" points to a file inside; the first
    // must be refused and the second allowed.
    std::filesystem::create_symlink(Outside / "secret", Root / "leak");
    std::filesystem::create_symlink(Root / "readme", Root / "EFI" / "alias");
  }

  // Installs the file system's protocol on a handle and opens its volume, returning the root
  // directory, which the caller closes.
  EFI_FILE_PROTOCOL *OpenRoot(HostFileSystem &Fs) {
    EFI_FILE_PROTOCOL *Dir = nullptr;
    EXPECT_EQ(Fs.Install(&gBootServices), EFI_SUCCESS);
    EXPECT_EQ(Fs.Protocol()->OpenVolume(Fs.Protocol(), &Dir), EFI_SUCCESS);
    return Dir;
  }

  fwtest::TempFolder Scratch{"host-files"};
  std::filesystem::path Root, Outside;
};

TEST_F(HostFilesTest, FilesReadWithTheirPositionAndInfo) {
  HostFileSystem Fs(Root.string(), VendorDevicePath(EFI_GUID{1, 2, 3, {4}}));
  EFI_FILE_PROTOCOL *Dir = OpenRoot(Fs);
  EFI_FILE_PROTOCOL *File = nullptr;
  // Names use backslash separators and are taken relative to the directory they are opened from.
  ASSERT_EQ(Dir->Open(Dir, &File, u"EFI\\Boot\\a.txt", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  char Text[16] = {};
  UINTN Size = 4;
  // A 4-byte read of the 10-byte file gives "0123" and moves the position to 4; a 16-byte request
  // next gives the 6 bytes left; at position 10 a read succeeds with Size 0.
  ASSERT_EQ(File->Read(File, &Size, Text), EFI_SUCCESS);
  EXPECT_EQ(std::string(Text, Size), "0123");
  UINT64 Position = 0;
  EXPECT_EQ(File->GetPosition(File, &Position), EFI_SUCCESS);
  EXPECT_EQ(Position, 4u);
  Size = sizeof(Text);
  ASSERT_EQ(File->Read(File, &Size, Text), EFI_SUCCESS);
  EXPECT_EQ(std::string(Text, Size), "456789");
  Size = sizeof(Text);
  EXPECT_EQ(File->Read(File, &Size, Text), EFI_SUCCESS); // at the end: nothing
  EXPECT_EQ(Size, 0u);
  // Position 11 is accepted, but reading there, past the 10-byte end, fails with EFI_DEVICE_ERROR;
  // ~0 asks for the end, so the position reads back 10.
  EXPECT_EQ(File->SetPosition(File, 11), EFI_SUCCESS);
  EXPECT_EQ(File->Read(File, &Size, Text), EFI_DEVICE_ERROR); // past the end
  EXPECT_EQ(File->SetPosition(File, ~0ULL), EFI_SUCCESS);
  EXPECT_EQ(File->GetPosition(File, &Position), EFI_SUCCESS);
  EXPECT_EQ(Position, 10u);

  // GetInfo with Size 0 answers EFI_BUFFER_TOO_SMALL and sets the needed size; the second call
  // fills an EFI_FILE_INFO whose Size field equals that total.
  UINTN InfoSize = 0;
  EXPECT_EQ(File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> Info(InfoSize);
  ASSERT_EQ(File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, Info.data()), EFI_SUCCESS);
  EFI_FILE_INFO Fixed;
  // The fixed part is copied out, and the null-terminated name follows right after its
  // SIZE_OF_EFI_FILE_INFO bytes: the leaf name only, not the path.
  std::memcpy(&Fixed, Info.data(), SIZE_OF_EFI_FILE_INFO);
  EXPECT_EQ(Fixed.Size, InfoSize);
  EXPECT_EQ(Fixed.FileSize, 10u);
  EXPECT_EQ(Fixed.Attribute, EFI_FILE_READ_ONLY);
  EXPECT_EQ(std::u16string((const char16_t *)(Info.data() + SIZE_OF_EFI_FILE_INFO)), u"a.txt");
  // File-system info is not offered through a file handle.
  EXPECT_EQ(File->GetInfo(File, &gEfiFileSystemInfoGuid, &InfoSize, Info.data()), EFI_UNSUPPORTED);

  // Names from a file are taken from its folder.
  EFI_FILE_PROTOCOL *Sibling = nullptr;
  // From EFI\Boot\a.txt, the first ".." climbs to EFI and the second to the root, reaching readme;
  // three handles are now open: Dir, File and Sibling.
  EXPECT_EQ(File->Open(File, &Sibling, u"..\\..\\readme", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  EXPECT_EQ(Fs.OpenFiles(), 3u);
  EXPECT_EQ(Sibling->Close(Sibling), EFI_SUCCESS);
  EXPECT_EQ(File->Close(File), EFI_SUCCESS);
  EXPECT_EQ(Dir->Close(Dir), EFI_SUCCESS);
  // After all three closes none remain, and Uninstall succeeds.
  EXPECT_EQ(Fs.OpenFiles(), 0u);
  EXPECT_EQ(Fs.Uninstall(), EFI_SUCCESS);
}

TEST_F(HostFilesTest, DirectoriesListOneEntryPerRead) {
  HostFileSystem Fs(Root.string(), VendorDevicePath(EFI_GUID{1, 2, 3, {4}}));
  EFI_FILE_PROTOCOL *Dir = OpenRoot(Fs);
  std::vector<std::u16string> Names;
  for (;;) {
    // Each pass probes with Size 0 for the next entry's info size; success with Size 0 ends the
    // listing, otherwise the status must be EFI_BUFFER_TOO_SMALL, and one sized read then returns
    // exactly one entry and moves on.
    UINTN Size = 0;
    EFI_STATUS Status = Dir->Read(Dir, &Size, nullptr);
    if (Status == EFI_SUCCESS && Size == 0)
      break;
    ASSERT_EQ(Status, EFI_BUFFER_TOO_SMALL);
    std::vector<uint8_t> Info(Size);
    ASSERT_EQ(Dir->Read(Dir, &Size, Info.data()), EFI_SUCCESS);
    Names.push_back((const char16_t *)(Info.data() + SIZE_OF_EFI_FILE_INFO));
  }
  // The link that leads out of the folder is not listed.
  EXPECT_EQ(Names, (std::vector<std::u16string>{u"EFI", u"readme"}));
  UINT64 Position;
  // A directory has no position to read, and SetPosition takes only 0, which rewinds the listing
  // so the next probe again finds the first entry.
  EXPECT_EQ(Dir->GetPosition(Dir, &Position), EFI_UNSUPPORTED);
  EXPECT_EQ(Dir->SetPosition(Dir, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(Dir->SetPosition(Dir, 0), EFI_SUCCESS);
  UINTN Size = 0;
  EXPECT_EQ(Dir->Read(Dir, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
}

// Names reach only what lies inside the folder; nothing can be written.
TEST_F(HostFilesTest, NamesStayInsideTheFolderAndNothingIsWritten) {
  HostFileSystem Fs(Root.string(), VendorDevicePath(EFI_GUID{1, 2, 3, {4}}));
  EFI_FILE_PROTOCOL *Dir = OpenRoot(Fs);
  struct Case {
    const char16_t *Name;
    EFI_STATUS Status;
  };
  // A leading "\" starts from the root, and ".." that stays inside the folder is allowed; ".."
  // above the root, a link out of the folder, a forward-slash name ('/' is no separator here) and
  // a missing name all give EFI_NOT_FOUND.
  for (Case C : {Case{u"readme", EFI_SUCCESS}, Case{u"\\EFI\\..\\readme", EFI_SUCCESS},
                 Case{u"EFI\\alias", EFI_SUCCESS}, Case{u"..\\readme", EFI_NOT_FOUND},
                 Case{u"EFI\\..\\..\\readme", EFI_NOT_FOUND}, Case{u"leak", EFI_NOT_FOUND},
                 Case{u"EFI/Boot/a.txt", EFI_NOT_FOUND}, Case{u"missing", EFI_NOT_FOUND}}) {
    EFI_FILE_PROTOCOL *F = nullptr;
    EXPECT_EQ(Dir->Open(Dir, &F, (const CHAR16 *)C.Name, EFI_FILE_MODE_READ, 0), C.Status)
        << std::string(C.Name, C.Name + std::char_traits<char16_t>::length(C.Name));
    // Only a successful open hands back a file to close.
    if (F != nullptr)
      F->Close(F);
  }
  // A name without a terminator in reach is refused before it is read past.
  std::vector<CHAR16> Long(4096, u'a');
  EFI_FILE_PROTOCOL *F = nullptr;
  EXPECT_EQ(Dir->Open(Dir, &F, Long.data(), EFI_FILE_MODE_READ, 0), EFI_INVALID_PARAMETER);

  // Any open that asks for write, with or without create, is EFI_WRITE_PROTECTED; write without
  // read is no valid mode and is EFI_INVALID_PARAMETER.
  EXPECT_EQ(Dir->Open(Dir, &F, u"readme", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0),
            EFI_WRITE_PROTECTED);
  EXPECT_EQ(Dir->Open(Dir, &F, u"new",
                      EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0),
            EFI_WRITE_PROTECTED);
  EXPECT_EQ(Dir->Open(Dir, &F, u"readme", EFI_FILE_MODE_WRITE, 0), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Dir->Open(Dir, &F, u"readme", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  UINTN Size = 1;
  // On an open file, Write and Flush are refused; Delete gives only the warning, leaves the host
  // file in place and closes F, so only Dir stays open.
  EXPECT_EQ(F->Write(F, &Size, "x"), EFI_WRITE_PROTECTED);
  EXPECT_EQ(F->Flush(F), EFI_WRITE_PROTECTED);
  EXPECT_EQ(F->Delete(F), EFI_WARN_DELETE_FAILURE); // and the handle is closed
  EXPECT_TRUE(std::filesystem::exists(Root / "readme"));
  EXPECT_EQ(Fs.OpenFiles(), 1u);
}

// The board file names the folder of the board's disk.
TEST_F(HostFilesTest, TheBoardsDiskServesItsFolder) {
  static EFI_SYSTEM_TABLE St;
  St.BootServices = &gBootServices;
  // Before ConfigureBoardFileSystem names a folder, the board's disk has nothing to serve and the
  // install returns EFI_NOT_FOUND.
  EXPECT_EQ(InstallBoardFileSystemStandIn(nullptr, &St), EFI_NOT_FOUND);
  emu::Board B;
  std::string Error;
  ASSERT_TRUE(emu::ParseBoard("FileSystemFolder = \"" + Root.string() + "\"\n", "test", &B, &Error))
      << Error;
  // The folder parsed from the board text is passed on; the install that follows puts the file
  // system on BoardFileSystem()'s handle with a vendor path built from kBoardDiskGuid.
  ConfigureBoardFileSystem(B.FileSystemFolder);
  ASSERT_EQ(InstallBoardFileSystemStandIn(nullptr, &St), EFI_SUCCESS);
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  ASSERT_EQ(
      HandleProtocol(BoardFileSystem()->Handle(), &gEfiDevicePathProtocolGuid, (VOID **)&Path),
      EFI_SUCCESS);
  std::vector<uint8_t> Expected = VendorDevicePath(kBoardDiskGuid);
  EXPECT_EQ(std::memcmp(Path, Expected.data(), Expected.size()), 0);
  EFI_FILE_PROTOCOL *Dir = nullptr, *File = nullptr;
  ASSERT_EQ(BoardFileSystem()->Protocol()->OpenVolume(BoardFileSystem()->Protocol(), &Dir),
            EFI_SUCCESS);
  EXPECT_EQ(Dir->Open(Dir, &File, u"readme", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
}

// ResolveName joins a current folder (written with '/') and a UEFI name (with '\') into a path
// relative to the root, or returns false when the name leaves it.
TEST(HostFileSystemNamesTest, ResolveName) {
  struct Case {
    const char *Current;
    const char16_t *Name;
    bool Inside;
    const char *Relative;
  };
  // Traces: "" + "a\b" gives "a/b"; "a/b" + "\c" restarts at the root, "c"; "a/b" + "..\.." climbs
  // to the root itself, ""; "." and the empty part between doubled separators are dropped; "a" +
  // "..\.." climbs one level too far; a '/' in a name is refused.
  for (Case C : {Case{"", u"a\\b", true, "a/b"}, Case{"a", u"b", true, "a/b"},
                 Case{"a/b", u"\\c", true, "c"}, Case{"a/b", u"..\\..", true, ""},
                 Case{"a", u".\\.\\b\\\\c", true, "a/b/c"}, Case{"a", u"..\\..", false, ""},
                 Case{"", u"x/y", false, ""}}) {
    std::string Relative;
    EXPECT_EQ(HostFileSystem::ResolveName(C.Current, C.Name, &Relative), C.Inside) << C.Current;
    if (C.Inside)
      EXPECT_EQ(Relative, C.Relative) << C.Current;
  }
}

// ---- LoadFile devices ------------------------------------------------------------------

TEST_F(HostFilesTest, LoadFileDevicesProduceTheirFile) {
  std::string File = (Root / "EFI" / "Boot" / "a.txt").string();
  // The third argument picks the protocol: false installs LoadFile, true LoadFile2, each on its
  // own handle with its own vendor path.
  HostFileLoader Loader(File, VendorDevicePath(EFI_GUID{5, 6, 7, {8}}), false);
  HostFileLoader Loader2(File, VendorDevicePath(EFI_GUID{5, 6, 7, {9}}), true);
  ASSERT_EQ(Loader.Install(&gBootServices), EFI_SUCCESS);
  ASSERT_EQ(Loader2.Install(&gBootServices), EFI_SUCCESS);
  EFI_LOAD_FILE_PROTOCOL *Lf = nullptr, *Lf2 = nullptr;
  ASSERT_EQ(HandleProtocol(Loader.Handle(), &gEfiLoadFileProtocolGuid, (VOID **)&Lf), EFI_SUCCESS);
  ASSERT_EQ(HandleProtocol(Loader2.Handle(), &gEfiLoadFile2ProtocolGuid, (VOID **)&Lf2),
            EFI_SUCCESS);
  // A device path of only the end node: type, subtype and a length of 4.
  std::vector<uint8_t> End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  UINTN Size = 0;
  // Size 0 and a null buffer ask only for the size, 10 bytes; the second call fills Text, and both
  // calls are recorded, the last with its boot-policy flag and the device path bytes as given.
  EXPECT_EQ(Lf->LoadFile(Lf, (EFI_DEVICE_PATH_PROTOCOL *)End.data(), TRUE, &Size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 10u);
  char Text[10];
  EXPECT_EQ(Lf->LoadFile(Lf, (EFI_DEVICE_PATH_PROTOCOL *)End.data(), TRUE, &Size, Text),
            EFI_SUCCESS);
  EXPECT_EQ(std::string(Text, Size), "0123456789");
  ASSERT_EQ(Loader.Calls.size(), 2u);
  EXPECT_TRUE(Loader.Calls[1].BootPolicy);
  EXPECT_EQ(Loader.Calls[1].FilePath, End);
  // LoadFile2 serves no boot selection.
  EXPECT_EQ(Lf2->LoadFile(Lf2, (EFI_DEVICE_PATH_PROTOCOL *)End.data(), TRUE, &Size, Text),
            EFI_UNSUPPORTED);
  std::filesystem::remove(File);
  // With the host file removed, LoadFile answers EFI_NOT_FOUND.
  EXPECT_EQ(Lf->LoadFile(Lf, (EFI_DEVICE_PATH_PROTOCOL *)End.data(), FALSE, &Size, Text),
            EFI_NOT_FOUND);
}

} // namespace
