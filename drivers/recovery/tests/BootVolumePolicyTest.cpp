// The boot-volume policy check against the real core, the SMC key I/O
// stand-in over the board's SMC and its coprocessor, the variable stand-in
// and volumes that identify themselves in every way the check reads: what
// reaches the SMC keys, the variables in their order, the log line, the
// answer and the status.
#include <cstdio>
#include <cstring>

#include "DiagRecord.h"
#include "VolumeInfo.h"
#include "core/diag/Diagnostics.h"
#include "drivers/recovery/tests/RecoveryTestSupport.h"
#include "emu/machine/Machine.h"
#include "emu/standins/MemoryFileSystem.h"
#include "lib/support/tests/DevicePathBytes.h"
#include "uefi/Guids.h"

namespace {

using namespace recoverytest;
using namespace devicepathbytes;
using emu::standins::ApmPartition;
using emu::standins::GptPartition;
using emu::standins::MbrPartition;
using emu::standins::MemoryFileSystem;
using emu::standins::PartitionOfScheme;
using emu::standins::VolumeIdentity;

using Files = std::map<std::u16string, std::vector<uint8_t>>;

// Serves as the volume-UUID information or the file-system UUID in the identities below. EFMU and
// KorvaFailedBootVolumeUUID must carry it most significant byte first, as 11 22 33 44 55 66 77 88
// 99 AA BB CC DD EE FF 01.
const EFI_GUID kVolumeUuid = {
    0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01}};
// Its fields spell the same UUID as kFolderUuidText. A folder named by that text must therefore
// give this GUID as the identity, not the volume's.
const EFI_GUID kFolderUuid = {
    0x6A3E9F12, 0x54B7, 0x4C08, {0x9D, 0x21, 0x7E, 0x5B, 0x0C, 0x43, 0xA8, 0xF6}};
// Used as a GPT partition's UUID, and in the "both" case as the file-system UUID that the
// volume-UUID information must beat.
const EFI_GUID kPartitionUuid = {
    0xA1B2C3D4, 0xE5F6, 0x0718, {0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90}};
// As a GPT partition type, it makes the check send an all-zero version (mark "!") and pass a boot
// check's answer through as the result.
const EFI_GUID kRecoveryType = {
    0x5265636F, 0x7665, 0x11AA, {0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC}};
// As a GPT partition type, it makes the check send zeros led by 0xFE (mark "*").
const EFI_GUID kBasicDataType = {
    0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};
// The firmware-file node's GUID in FvFile.
const EFI_GUID kZero = {};
// Its 36 characters make a folder name the check reads as a UUID. ShortFolder drops the last
// character so that it is not read as one.
const std::u16string kFolderUuidText = u"6A3E9F12-54B7-4C08-9D21-7E5B0C43A8F6";

// The four keys the check writes, in this order: the UUID, the version, a zero EFMS byte and the
// EFBS request byte.
constexpr uint32_t kEfmu = emu::SmcKeyName("EFMU"), kEfmv = emu::SmcKeyName("EFMV"),
                   kEfms = emu::SmcKeyName("EFMS"), kEfbs = emu::SmcKeyName("EFBS");

// Returns 32 bytes, 0xC0 through 0xDF. These can't be mistaken for the zero-filled versions or the
// 31-byte file of 7s.
std::vector<uint8_t> Version() {
  std::vector<uint8_t> V(32);
  for (size_t I = 0; I < V.size(); ++I)
    V[I] = (uint8_t)(0xC0 + I);
  return V;
}

using coretest::GuidText;

// Data1, Data2 and Data3 go most significant byte first, and Data4 is copied as it stands. This is
// the form the SMC key and the failed-boot variable take.
std::vector<uint8_t> BigEndian(const EFI_GUID &G) {
  std::vector<uint8_t> B = {(uint8_t)(G.Data1 >> 24), (uint8_t)(G.Data1 >> 16),
                            (uint8_t)(G.Data1 >> 8),  (uint8_t)G.Data1,
                            (uint8_t)(G.Data2 >> 8),  (uint8_t)G.Data2,
                            (uint8_t)(G.Data3 >> 8),  (uint8_t)G.Data3};
  B.insert(B.end(), G.Data4, G.Data4 + 8);
  return B;
}

// Writes each byte as " 0x%02x" and starts a new line after every 16th byte. The 32-byte version
// therefore gives two rows, each ending in "\n", which the log prints after a line whose version
// was read.
std::string VersionRows(const std::vector<uint8_t> &V) {
  std::string Rows;
  for (size_t I = 0; I < V.size(); ++I) {
    // " 0xc0" is five characters plus the NUL, so eight bytes hold any byte value.
    char Byte[8];
    snprintf(Byte, sizeof Byte, " 0x%02x", V[I]);
    Rows += Byte;
    if (I % 16 == 15)
      Rows += "\n";
  }
  return Rows;
}

class PolicyTest : public RecoveryTest {
protected:
  void SetUp() override {
    RecoveryTest::SetUp();
    // The coprocessor answers on the third read unless a test changes this. Each unanswered read
    // costs one emulated millisecond.
    Coprocessor().ReadsBeforeAnswer = 2;
    // Drains what setup logged, so a test's first NewBootLog returns only the check's own lines.
    NewBootLog();
  }
  // A volume of its own (path: a vendor node named by the count of
  // volumes so far) and the path of a file on it.
  Bytes AddVolume(Files F, VolumeIdentity Id, const std::vector<std::u16string> &Nodes) {
    // Data1 counts the volumes already added, so every volume gets its own vendor node. The third
    // one, for example, gets 0xF0000002.
    EFI_GUID Name = {
        0xF0000000u + (uint32_t)Volumes.size(), 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
    std::vector<uint8_t> Path = emu::standins::VendorDevicePath(Name);
    // The file system stays in Volumes, so it outlives the check and can later be asked how many
    // files remain open.
    Volumes.push_back(std::make_unique<MemoryFileSystem>(std::move(F), Path, std::move(Id)));
    EXPECT_EQ(Volumes.back()->Install(gBS), EFI_SUCCESS);
    // With no Nodes, the result is the volume's own path, end node included.
    return emu::standins::AppendFilePathNodes(Path, Nodes);
  }
  EFI_STATUS Check(bool Query, const Bytes &Path, UINT32 *Result) {
    // Clears the coprocessor log and the variables, so that Writes() and Variables show only this
    // check.
    Coprocessor().ClearLog();
    Variables.clear();
    *Result = 0xDEAD;
    return CheckBootVolumePolicy(Query, (EFI_DEVICE_PATH_PROTOCOL *)Path.data(), Result);
  }
  // A second run of a check leaves pool and pages as they were (the
  // first made the protocol database's open records for the volume).
  void ExpectNoLeak(bool Query, const Bytes &Path) {
    // The first run already made the protocol database's open records, so any growth across this
    // second run is memory the check kept.
    MemoryUse Before = CurrentMemoryUse();
    UINT32 Result;
    Check(Query, Path, &Result);
    EXPECT_EQ(CurrentMemoryUse(), Before);
    // Drains the second run's log line so it doesn't reach the next expectation.
    NewBootLog();
  }
  std::vector<std::unique_ptr<MemoryFileSystem>> Volumes;
};

// boot.efi holds only "MZ". An empty Folder puts both files in the root.
Files BootFiles(const std::u16string &Folder, bool WithVersion,
                const std::vector<uint8_t> &V = Version()) {
  Files F = {{Folder + u"\\boot.efi", {'M', 'Z'}}};
  if (WithVersion)
    F[Folder + u"\\QuillanVersion.bin"] = V;
  return F;
}

VolumeIdentity Uuids(std::optional<EFI_GUID> Volume, std::optional<EFI_GUID> FileSystem) {
  VolumeIdentity Id;
  Id.VolumeUuid = Volume;
  Id.FileSystemUuid = FileSystem;
  return Id;
}

VolumeIdentity OnPartition(const VOLUME_PARTITION_INFO &P) {
  VolumeIdentity Id;
  Id.Partition = P;
  return Id;
}

// Each row: a volume, a check of a file on it, what the coprocessor
// answers, and what must reach the SMC, the variables and the log. Unless a
// row says otherwise, \System\boot.efi is queried on a volume that holds a
// 32-byte QuillanVersion.bin beside it, and allowed.
TEST_F(PolicyTest, EachSourceOfTheVolumesIdentity) {
  // One row of the table. Defaults describe a query of \System\boot.efi that is allowed with
  // answer 1.
  struct Case {
    const char *Name;
    VolumeIdentity Id = {};
    std::u16string Folder = u"\\System"; // where boot.efi lies
    bool WithVersion = true;
    std::vector<uint8_t> VersionBytes = Version();
    std::optional<std::vector<std::u16string>> Nodes = {}; // unset: Folder + "\\boot.efi"
    bool Query = true;
    uint8_t Answer = 1;
    // Points at a recovery pseudo-volume UUID. The check then reports that UUID, labels the log
    // line, and writes no volume variable.
    const EFI_GUID *Override = nullptr;
    // Expected:
    EFI_GUID Uuid = {};
    // "" means the version file's 32 bytes were sent. "!" means 32 zero bytes were sent, and "*"
    // means zeros with 0xFE first.
    const char *Mark = ""; // "" (the version read), "!" or "*"
    const char *VersionFile = "\\System\\QuillanVersion.bin";
    const char *Label = "";
    UINT32 Result = 1;
  };
  // The 36-character folder yields kFolderUuid. The 35-character one falls back to the volume's
  // UUID while keeping the folder in the version file's path.
  const std::u16string UuidFolder = u"\\" + kFolderUuidText;
  const std::u16string ShortFolder = u"\\" + kFolderUuidText.substr(0, 35);
  const Case Cases[] = {
      {.Name = "volume-UUID information",
       .Id = Uuids(kVolumeUuid, std::nullopt),
       .Query = false,
       .Uuid = kVolumeUuid},
      {.Name = "a folder named by a 36-character UUID",
       .Id = Uuids(kVolumeUuid, std::nullopt),
       .Folder = UuidFolder,
       .Uuid = kFolderUuid,
       .VersionFile = "\\6A3E9F12-54B7-4C08-9D21-7E5B0C43A8F6\\QuillanVersion.bin"},
      {.Name = "a folder of 35 characters",
       .Id = Uuids(kVolumeUuid, std::nullopt),
       .Folder = ShortFolder,
       .Uuid = kVolumeUuid,
       .VersionFile = "\\6A3E9F12-54B7-4C08-9D21-7E5B0C43A8F\\QuillanVersion.bin"},
      {.Name = "a UUID folder on a volume without the volume-UUID information",
       .Folder = UuidFolder,
       .WithVersion = false,
       .Mark = "*",
       .VersionFile = "\\6A3E9F12-54B7-4C08-9D21-7E5B0C43A8F6\\QuillanVersion.bin"},
      {.Name = "the maker's file-system UUID",
       .Id = Uuids(std::nullopt, kVolumeUuid),
       .Query = false,
       .Answer = 2,
       .Uuid = kVolumeUuid,
       .Result = 2},
      {.Name = "both: the volume-UUID information wins",
       .Id = Uuids(kVolumeUuid, kPartitionUuid),
       .WithVersion = false,
       .Uuid = kVolumeUuid,
       .Mark = "!"},
      {.Name = "GPT of a maker type, no version file",
       .Id = OnPartition(GptPartition(kPartitionUuid, kRecoveryType)),
       .WithVersion = false,
       .Query = false,
       .Answer = 5,
       .Uuid = kPartitionUuid,
       .Mark = "!",
       .Result = 5},
      {.Name = "GPT of a foreign type, no version file",
       .Id = OnPartition(GptPartition(kPartitionUuid, kBasicDataType)),
       .WithVersion = false,
       .Uuid = kPartitionUuid,
       .Mark = "*"},
      {.Name = "GPT of a foreign type answered 4: recorded, allowed",
       .Id = OnPartition(GptPartition(kPartitionUuid, kBasicDataType)),
       .Query = false,
       .Answer = 4,
       .Uuid = kPartitionUuid},
      {.Name = "MBR type 0xAB",
       .Id = OnPartition(MbrPartition(0xAB)),
       .WithVersion = false,
       .Query = false,
       .Answer = 4,
       .Mark = "!",
       .Result = 4},
      {.Name = "MBR type 0x07",
       .Id = OnPartition(MbrPartition(0x07)),
       .WithVersion = false,
       .Mark = "*"},
      {.Name = "APM Korva_Boot",
       .Id = OnPartition(ApmPartition("Korva_Boot")),
       .WithVersion = false,
       .Mark = "!"},
      {.Name = "APM Korva_Vesk",
       .Id = OnPartition(ApmPartition("Korva_Vesk")),
       .WithVersion = false,
       .Mark = "!"},
      {.Name = "APM Korva_VeskX",
       .Id = OnPartition(ApmPartition("Korva_VeskX")),
       .WithVersion = false,
       .Mark = "!"},
      {.Name = "APM Korva_Recovery",
       .Id = OnPartition(ApmPartition("Korva_Recovery")),
       .WithVersion = false,
       .Mark = "!"},
      {.Name = "APM Korva_Booter: compared with its NUL",
       .Id = OnPartition(ApmPartition("Korva_Booter")),
       .WithVersion = false,
       .Mark = "*"},
      {.Name = "another scheme",
       .Id = OnPartition(PartitionOfScheme(0x05)),
       .WithVersion = false,
       .Mark = "*"},
      {.Name = "no information", .WithVersion = false, .Query = false, .Answer = 3, .Mark = "*"},
      {.Name = "a version file of 31 bytes",
       .Id = Uuids(kVolumeUuid, std::nullopt),
       .VersionBytes = std::vector<uint8_t>(31, 7),
       .Uuid = kVolumeUuid,
       .Mark = "!"},
      {.Name = "a boot file in the root",
       .Id = Uuids(kVolumeUuid, std::nullopt),
       .Folder = u"",
       .Uuid = kVolumeUuid,
       .VersionFile = "\\QuillanVersion.bin"},
      {.Name = "the volume itself",
       .Id = Uuids(kVolumeUuid, std::nullopt),
       .Folder = u"",
       .Nodes = std::vector<std::u16string>{},
       .Uuid = kVolumeUuid,
       .VersionFile = "\\QuillanVersion.bin"},
      {.Name = "two file nodes, the second without a backslash",
       .Id = Uuids(kVolumeUuid, std::nullopt),
       .Nodes = std::vector<std::u16string>{u"\\System", u"boot.efi"},
       .Uuid = kVolumeUuid},
      {.Name = "recovery mode 1",
       .Id = Uuids(kVolumeUuid, std::nullopt),
       .Query = false,
       .Override = &gRecoveryDiskVolumeUuid,
       .Uuid = gRecoveryDiskVolumeUuid,
       .Label = "cmd-R"},
      {.Name = "recovery mode 2 on a flagless volume",
       .WithVersion = false,
       .Query = false,
       .Answer = 2,
       .Override = &gRecoveryNetworkVolumeUuid,
       .Uuid = gRecoveryNetworkVolumeUuid,
       .Mark = "*",
       .Label = "cmd-opt-R"},
  };
  // Each row installs a fresh volume. Earlier ones stay installed, but the path names only the new
  // one.
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Bytes Path = AddVolume(BootFiles(C.Folder, C.WithVersion, C.VersionBytes), C.Id,
                           C.Nodes.value_or(std::vector<std::u16string>{C.Folder + u"\\boot.efi"}));
    // Set on every row, so rows without an override put back null after the recovery-mode rows.
    gRecovery.RecoveryVolumeUuidOverride = C.Override;
    // One answer per row, since each row runs a single check before ExpectNoLeak.
    Coprocessor().Answers = {C.Answer};
    UINT32 Result;
    ASSERT_EQ(Check(C.Query, Path, &Result), EFI_SUCCESS);
    EXPECT_EQ(Result, C.Result);

    std::string Mark = C.Mark;
    // The EFMV bytes expected for the row's mark.
    std::vector<uint8_t> Sent = Mark.empty() ? Version() : std::vector<uint8_t>(32, 0);
    if (Mark == "*")
      Sent[0] = 0xFE;
    const std::vector<emu::PolicyKeyWrite> &W = Coprocessor().Writes();
    ASSERT_EQ(W.size(), 4u);
    EXPECT_EQ(W[0].Key, kEfmu);
    EXPECT_EQ(W[0].Bytes, BigEndian(C.Uuid));
    EXPECT_EQ(W[1].Key, kEfmv);
    EXPECT_EQ(W[1].Bytes, Sent);
    EXPECT_EQ(W[2].Key, kEfms);
    EXPECT_EQ(W[2].Bytes, std::vector<uint8_t>{0});
    EXPECT_EQ(W[3].Key, kEfbs);
    // The EFBS request byte is 0x10 for a query and 0x11 for a boot check.
    EXPECT_EQ(W[3].Bytes, std::vector<uint8_t>{(uint8_t)(C.Query ? 0x10 : 0x11)});

    // Builds "[" + Q or C + result + "] " + UUID + " " + mark + version file + " " + label. The
    // first row, for example, gives "[C1] 11223344-5566-7788-99AA-BBCCDDEEFF01
    // \System\QuillanVersion.bin \n", followed by the version rows.
    std::string Line = std::string("[") + (C.Query ? "Q" : "C") + std::to_string(C.Result) + "] " +
                       GuidText(C.Uuid) + " " + Mark + C.VersionFile + " " + C.Label + "\n";
    if (Mark.empty())
      Line += VersionRows(Version());
    EXPECT_EQ(NewBootLog(), Line);

    // A boot check records a real volume, and a refusal.
    std::vector<VariableWrite> Expected;
    // Only the recovery-override rows carry a label, so a label marks a pseudo-volume.
    bool Pseudo = C.Label[0] != '\0';
    // A boot check of a real volume writes KorvaFailedBootVolumeUUID twice with attributes 7:
    // empty first, then the 16 big-endian bytes.
    if (!C.Query && !Pseudo) {
      Expected.push_back({u"KorvaFailedBootVolumeUUID", gFailedBootVendorGuid, 7, {}});
      Expected.push_back(
          {u"KorvaFailedBootVolumeUUID", gFailedBootVendorGuid, 7, BigEndian(C.Uuid)});
    }
    // Answers 2, 4 and 5 on a boot check also write KorvaFailedBootPolicy with attributes 6, empty
    // and then the answer byte. This happens even on a pseudo-volume, as in recovery mode 2.
    if (!C.Query && (C.Answer == 2 || C.Answer == 4 || C.Answer == 5)) {
      Expected.push_back({u"KorvaFailedBootPolicy", gFailedBootVendorGuid, 6, {}});
      Expected.push_back({u"KorvaFailedBootPolicy", gFailedBootVendorGuid, 6, {C.Answer}});
    }
    ASSERT_EQ(Variables.size(), Expected.size());
    for (size_t I = 0; I < Expected.size(); ++I) {
      EXPECT_EQ(Variables[I].Name, Expected[I].Name) << I;
      EXPECT_EQ(memcmp(&Variables[I].Guid, &Expected[I].Guid, sizeof(EFI_GUID)), 0) << I;
      EXPECT_EQ(Variables[I].Attributes, Expected[I].Attributes) << I;
      EXPECT_EQ(Variables[I].Data, Expected[I].Data) << I;
    }
    EXPECT_EQ(Volumes.back()->OpenFiles(), 0u) << "every file and root closed";
    ExpectNoLeak(C.Query, Path);
  }
}

// Paths the check answers without asking anybody.
TEST_F(PolicyTest, FirmwareFilesPassAndOtherNodesAreRefusedWithoutAQuestion) {
  // No file nodes, so Volume is the volume's own path.
  Bytes Volume = AddVolume(BootFiles(u"\\System", true), Uuids(kVolumeUuid, std::nullopt), {});
  // A firmware-volume file path: it is answered 1 and reaches neither the SMC nor the file
  // systems.
  const Bytes FvFile =
      Cat({Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, GuidBytes(kVolumeUuid)),
           Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, GuidBytes(kZero)), End()});
  // Drops the 4-byte end node so that further nodes can be appended to the volume's path.
  const Bytes OnVolume = Bytes(Volume.begin(), Volume.end() - 4);
  struct Case {
    const char *Name;
    Bytes Path;
    EFI_STATUS Status;
    UINT32 Result;
  };
  const Case Cases[] = {
      {"a firmware-volume file", FvFile, EFI_SUCCESS, 1},
      {"a MAC node behind the volume", Cat({OnVolume, Node(3, 11, Bytes(33, 0)), End()}),
       EFI_UNSUPPORTED, 0},
      {"a file node, then another node",
       Cat({OnVolume, FilePath(u"\\System"), Node(3, 11, Bytes(33, 0)), End()}), EFI_UNSUPPORTED,
       0},
      {"a file that is not there", Cat({OnVolume, FilePath(u"\\System\\gone.efi"), End()}),
       EFI_NOT_FOUND, 0},
      {"no file system", Cat({Node(1, 1, {0, 0x1F}), FilePath(u"\\x"), End()}), EFI_NOT_FOUND, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each path is tried as a query and as a boot check. Neither may write a key or a variable, or
    // log anything.
    for (bool Query : {true, false}) {
      UINT32 Result;
      EXPECT_EQ(Check(Query, C.Path, &Result), C.Status);
      EXPECT_EQ(Result, C.Result);
      EXPECT_TRUE(Coprocessor().Writes().empty());
      EXPECT_TRUE(Variables.empty());
      EXPECT_EQ(NewBootLog(), "");
    }
  }
  EXPECT_EQ(Volumes.back()->OpenFiles(), 0u);
  for (const Case &C : Cases)
    ExpectNoLeak(false, C.Path);
}

// The emulated machine's clock, in picoseconds.
uint64_t NowPs() {
  return emu::Machine::Current().Time().NowPs();
}

TEST_F(PolicyTest, TheAnswerIsPolledEveryMillisecond) {
  Bytes Path = AddVolume(BootFiles(u"\\System", true), Uuids(kVolumeUuid, std::nullopt),
                         {u"\\System\\boot.efi"});
  // With N unanswered reads, AnswerReads is N + 1 because the answering read counts too. The wait
  // lies in [N ms, N + 1 ms); 7, for example, gives 8 reads and between 7 and 8 ms.
  for (uint32_t Reads : {0u, 7u, 250u}) {
    SCOPED_TRACE(Reads);
    Coprocessor().ReadsBeforeAnswer = Reads;
    uint64_t Start = NowPs();
    UINT32 Result;
    ASSERT_EQ(Check(true, Path, &Result), EFI_SUCCESS);
    uint64_t Waited = NowPs() - Start;
    EXPECT_EQ(Result, 1u);
    EXPECT_EQ(Coprocessor().AnswerReads(), Reads + 1);
    EXPECT_GE(Waited, Reads * emu::kPsPerMs);
    EXPECT_LT(Waited, Reads * emu::kPsPerMs + emu::kPsPerMs);
  }
}

// A failed read of the answer: answer 0 and the read's status, with the
// variables and the log line all the same.
TEST_F(PolicyTest, AFailedAnswerReadEndsTheWaitWithAnswerZero) {
  // With no version file the line is marked "!". Answer 0 is no refusal, so only the two UUID
  // writes appear.
  Bytes Path = AddVolume(BootFiles(u"\\System", false), Uuids(kVolumeUuid, std::nullopt),
                         {u"\\System\\boot.efi"});
  Coprocessor().AnswerReadFault = 0x86;
  UINT32 Result;
  EXPECT_EQ(Check(false, Path, &Result), EFI_DEVICE_ERROR);
  EXPECT_EQ(Result, 0u);
  EXPECT_EQ(Coprocessor().AnswerReads(), 1u);
  ASSERT_EQ(Variables.size(), 2u);
  EXPECT_EQ(Variables[1].Name, u"KorvaFailedBootVolumeUUID");
  EXPECT_EQ(NewBootLog(), "[C0] " + GuidText(kVolumeUuid) + " !\\System\\QuillanVersion.bin \n");
}

// The coprocessor never answers and nobody debugs: after 40,000 reads (40
// s) the panic's breakpoint comes back at once, and the check goes on
// with answer 0, marked.
TEST_F(PolicyTest, NoAnswerEndsInThePolicyPanicAfterFortySeconds) {
  Bytes Path = AddVolume(BootFiles(u"\\System", false), Uuids(kVolumeUuid, std::nullopt),
                         {u"\\System\\boot.efi"});
  // Clears the stub-handling bits, so nothing handles the panic's breakpoint and it returns at
  // once.
  gDiagRecord->StubFlags &= ~(UINT32)DIAG_STUB_HANDLING_MASK;
  Coprocessor().NeverAnswer = true;
  uint64_t Start = NowPs();
  UINT32 Result;
  EXPECT_EQ(Check(false, Path, &Result), EFI_SUCCESS);
  uint64_t Waited = NowPs() - Start;
  EXPECT_EQ(Result, 0u);
  // 40,000 one-millisecond reads make the 39,999 ms to 41,000 ms window. The panic names EFBS 17,
  // which is 0x11, the boot-check request byte.
  EXPECT_EQ(Coprocessor().AnswerReads(), 40000u);
  EXPECT_GE(Waited, 39999 * emu::kPsPerMs);
  EXPECT_LT(Waited, 41000 * emu::kPsPerMs);
  EXPECT_STREQ(gDiagRecord->PanicMessage, "EFMS read timed out for EFBS 17");
  EXPECT_EQ(Variables.size(), 2u);
  // The timed-out check ends its log line with the label X.
  EXPECT_EQ(NewBootLog(), "[C0] " + GuidText(kVolumeUuid) + " !\\System\\QuillanVersion.bin X\n");
}

// On a volume with neither flag, a boot check's refusal or recovery
// answer is recorded and becomes 1; a query's is passed on.
TEST_F(PolicyTest, AFlaglessVolumesBootCheckAnswersBecomeOne) {
  // An empty identity sets neither flag. Two answers are queued per value, one for the boot check
  // and one for the query.
  Bytes Path = AddVolume(BootFiles(u"\\System", true), {}, {u"\\System\\boot.efi"});
  for (uint8_t Answer : {2, 3, 4, 5, 6}) {
    SCOPED_TRACE(Answer);
    Coprocessor().Answers = {Answer, Answer};
    UINT32 Result;
    ASSERT_EQ(Check(false, Path, &Result), EFI_SUCCESS);
    // On the boot check, 6 is passed through while 2 to 5 become 1. Only the refusals 2, 4 and 5
    // add the policy variables, the last of which holds the answer.
    EXPECT_EQ(Result, Answer == 6 ? 6u : 1u);
    bool Refused = Answer == 2 || Answer == 4 || Answer == 5;
    ASSERT_EQ(Variables.size(), Refused ? 4u : 2u);
    if (Refused)
      EXPECT_EQ(Variables[3].Data, std::vector<uint8_t>{Answer});
    ASSERT_EQ(Check(true, Path, &Result), EFI_SUCCESS);
    EXPECT_EQ(Result, Answer);
    EXPECT_TRUE(Variables.empty());
  }
}

// A request the SMC does not take ends the check before any answer.
TEST_F(PolicyTest, ARefusedRequestEndsTheCheck) {
  Bytes Path = AddVolume(BootFiles(u"\\System", true), Uuids(kVolumeUuid, std::nullopt),
                         {u"\\System\\boot.efi"});
  // Drains what installing the volume logged, so the check's silence can be checked.
  NewBootLog();
  Coprocessor().RefuseRequests = true;
  UINT32 Result;
  EXPECT_EQ(Check(false, Path, &Result), EFI_DEVICE_ERROR);
  EXPECT_EQ(Result, 0u);
  EXPECT_EQ(Coprocessor().AnswerReads(), 0u);
  EXPECT_TRUE(Variables.empty());
  EXPECT_EQ(NewBootLog(), "");
  ExpectNoLeak(false, Path);
}

} // namespace
