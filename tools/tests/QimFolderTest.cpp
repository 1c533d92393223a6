// The recovery-folder maker: the image copied whole, its chunk list as the
// board's chunk manager reads it (chunks cut at the size asked, each
// chunk's digest that of its bytes), the QIM image of host files, and the
// commands' refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/TempFolder.h"
#include "tools/common/ChunkListCodec.h"
#include "tools/common/QimContainerCodec.h"
#include "tools/qim-folder/QimFolder.h"

namespace {

using host::ParsedChunkList;

// An empty vector when the file cannot be opened, so a missing output never equals a non-empty
// expectation.
std::vector<uint8_t> Read(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(In)),
                              std::istreambuf_iterator<char>());
}

void Write(const std::string &Path, const std::vector<uint8_t> &Bytes) {
  std::ofstream(Path, std::ios::binary).write((const char *)Bytes.data(), Bytes.size());
}

TEST(QimFolder, TheImageAndItsChunkList) {
  struct Case {
    const char *Name;
    size_t PayloadSize;
    uint32_t ChunkSize;
    std::vector<uint32_t> Chunks;
  };
  // 10000 bytes at 4096 give two whole chunks and 10000 - 8192 = 1808 bytes in the last. An empty
  // payload gives a list with image size 0 and no chunks at all.
  const Case Cases[] = {
      {"a short last chunk", 10000, 4096, {4096, 4096, 1808}},
      {"whole chunks", 8192, 4096, {4096, 4096}},
      {"one chunk larger than the image", 100, 1 << 20, {100}},
      {"an empty image", 0, 4096, {}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    fwtest::TempFolder S("qim-folder");
    std::vector<uint8_t> Payload(C.PayloadSize);
    for (size_t I = 0; I < Payload.size(); ++I)
      Payload[I] = (uint8_t)(I * 7 + I / 256);
    Write(S.Path("payload"), Payload);
    std::string Error;
    // "out/recovery" does not exist yet: the call makes both levels.
    ASSERT_TRUE(qimfolder::MakeRecoveryFolder(S.Path("payload"), S.Path("out/recovery"),
                                              C.ChunkSize, &Error))
        << Error;
    EXPECT_EQ(Read(S.Path("out/recovery/qim")), Payload);
    std::vector<uint8_t> List = Read(S.Path("out/recovery/chunklist"));
    ParsedChunkList Parsed;
    ASSERT_TRUE(host::ParseChunkList(List.data(), List.size(), &Parsed, &Error)) << Error;
    EXPECT_EQ(Parsed.ImageSize, C.PayloadSize);
    ASSERT_EQ(Parsed.Chunks.size(), C.Chunks.size());
    uint64_t Offset = 0;
    for (size_t I = 0; I < C.Chunks.size(); ++I) {
      EXPECT_EQ(Parsed.Chunks[I].Size, C.Chunks[I]);
      EXPECT_EQ(Parsed.Chunks[I].Offset, Offset);
      // Each digest is recomputed from the payload at the running offset, so sizes, offsets and
      // bytes are checked against one another.
      EXPECT_EQ(Parsed.Chunks[I].Digest, host::Sha256(Payload.data() + Offset, C.Chunks[I]));
      Offset += C.Chunks[I];
    }
  }
}

TEST(QimFolder, TheCommandAndItsRefusals) {
  fwtest::TempFolder S("qim-folder");
  Write(S.Path("payload"), std::vector<uint8_t>(5000, 0x42));
  std::string Tool = QIM_FOLDER_COMMAND;
  auto Run = [&](const std::string &Arguments) {
    int Status = std::system((Tool + " " + Arguments + " 2>/dev/null").c_str());
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  };
  // 5000 bytes at 1024 give four whole chunks and one of 904 bytes: five in all.
  EXPECT_EQ(Run(S.Path("payload") + " " + S.Path("r") + " 1024"), 0);
  std::vector<uint8_t> List = Read(S.Path("r/chunklist"));
  ParsedChunkList Parsed;
  std::string Error;
  ASSERT_TRUE(host::ParseChunkList(List.data(), List.size(), &Parsed, &Error)) << Error;
  EXPECT_EQ(Parsed.Chunks.size(), 5u);
  EXPECT_EQ(Run(S.Path("payload") + " " + S.Path("d")), 0); // 1 MiB chunks by default
  List = Read(S.Path("d/chunklist"));
  ASSERT_TRUE(host::ParseChunkList(List.data(), List.size(), &Parsed, &Error)) << Error;
  EXPECT_EQ(Parsed.Chunks.size(), 1u);

  // A missing payload is a file refusal, exit 1. S.Path("") below is the temporary folder itself,
  // a directory.
  EXPECT_EQ(Run(S.Path("missing") + " " + S.Path("m")), 1);
  // A payload that is no regular file: refused, never read or waited on.
  EXPECT_EQ(Run(S.Path("") + " " + S.Path("m")), 1);
  EXPECT_EQ(Run("/dev/zero " + S.Path("m")), 1);
  // Exit 2 is the command line's. A chunk size of 0 is below 1, 4294967296 is 2^32 and above
  // 0xFFFFFFFF, "12x" is no number, and the last run gives no FOLDER.
  EXPECT_EQ(Run(S.Path("payload") + " " + S.Path("z") + " 0"), 2);
  EXPECT_EQ(Run(S.Path("payload") + " " + S.Path("z") + " 4294967296"), 2);
  EXPECT_EQ(Run(S.Path("payload") + " " + S.Path("z") + " 12x"), 2);
  EXPECT_EQ(Run(S.Path("payload")), 2);
}

TEST(QimFolder, TheImageCommandAndItsRefusals) {
  fwtest::TempFolder S("qim-folder");
  Write(S.Path("booter"), {'M', 'Z', 1, 2});
  Write(S.Path("version"), std::vector<uint8_t>(32, 0x51));
  std::string Tool = QIM_FOLDER_COMMAND;
  auto Run = [&](const std::string &Arguments) {
    int Status = std::system((Tool + " image " + Arguments + " 2>/dev/null").c_str());
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  };
  // The second file is written with backslashes and quoted so the shell keeps them; both spellings
  // come out below as paths with '\' between names.
  const std::string Files = " /System/boot.efi=" + S.Path("booter") +
                            "@1 '\\System\\QuillanVersion.bin=" + S.Path("version") + "'";
  // The UUID mixes upper- and lower-case hexadecimal digits, and both are accepted.
  ASSERT_EQ(Run(S.Path("image.qim") +
                " --uuid 6a3e9f12-54B7-4C08-9D21-7E5B0C43A8F6 "
                "--volume-uuid-info" +
                Files),
            0);
  std::vector<uint8_t> Image = Read(S.Path("image.qim"));
  host::QimContainer Parsed;
  std::string Error;
  ASSERT_TRUE(host::ParseQimContainer(Image.data(), Image.size(), &Parsed, &Error)) << Error;
  EXPECT_EQ(Parsed.Flags, host::kQimAnswersVolumeUuid);
  // The text's first three groups are Data1, Data2 and Data3 as numbers; the last two groups are
  // the eight bytes of Data4 in order.
  const EFI_GUID Uuid = {
      0x6A3E9F12, 0x54B7, 0x4C08, {0x9D, 0x21, 0x7E, 0x5B, 0x0C, 0x43, 0xA8, 0xF6}};
  EXPECT_EQ(memcmp(&Parsed.VolumeUuid, &Uuid, sizeof Uuid), 0);
  ASSERT_EQ(Parsed.Files.size(), 2u);
  EXPECT_EQ(Parsed.Files[0].Path, u"\\System\\boot.efi");
  EXPECT_EQ(Parsed.Files[0].BootOrder, 1u);
  // The file's bytes are read back at the Offset and Length the container records, so the data is
  // checked and not only the entry.
  EXPECT_EQ(std::vector<uint8_t>(Image.begin() + Parsed.Files[0].Offset,
                                 Image.begin() + Parsed.Files[0].Offset + Parsed.Files[0].Length),
            (std::vector<uint8_t>{'M', 'Z', 1, 2}));
  EXPECT_EQ(Parsed.Files[1].Path, u"\\System\\QuillanVersion.bin");
  EXPECT_EQ(Parsed.Files[1].BootOrder, 0u);
  // Without options: a volume that answers neither, all-zero UUID.
  ASSERT_EQ(Run(S.Path("plain.qim") + Files), 0);
  Image = Read(S.Path("plain.qim"));
  ASSERT_TRUE(host::ParseQimContainer(Image.data(), Image.size(), &Parsed, &Error));
  EXPECT_EQ(Parsed.Flags, 0u);
  EXPECT_EQ(Parsed.VolumeUuid.Data1, 0u);

  struct Case {
    const char *Arguments;
    int Status;
  };
  // The exit-2 rows fail on the command line: a UUID one digit short, a non-hex G, --uuid with no
  // value, an unknown option, no '=', an empty path, and orders 0 and x. The exit-1 rows fail
  // while the image is made: a missing host file, a path with "..", one path twice, and /dev/zero.
  const Case Cases[] = {
      {" --uuid 6A3E9F12-54B7-4C08-9D21-7E5B0C43A8F", 2},
      {" --uuid 6A3E9F12-54B7-4C08-9D21-7E5B0C43A8FG", 2},
      {" --uuid", 2},
      {" --bogus", 2},
      {" /System/boot.efi", 2},
      {" =booter", 2},
      {" /boot.efi=booter@0", 2},
      {" /boot.efi=booter@x", 2},
      {" /boot.efi=missing", 1},
      {" /a/../boot.efi=booter", 1},
      {" /a=booter /a=booter", 1},
      {" /boot.efi=/dev/zero", 1},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Arguments);
    std::string Arguments = C.Arguments;
    // Up to two "booter" placeholders become the full host path. The second search starts past the
    // first replacement, so the inserted path is not matched again.
    size_t At = Arguments.find("booter");
    if (At != std::string::npos)
      Arguments.replace(At, 6, S.Path("booter"));
    At = Arguments.find("booter", At + S.Path("booter").size());
    if (At != std::string::npos)
      Arguments.replace(At, 6, S.Path("booter"));
    EXPECT_EQ(Run(S.Path("bad.qim") + Arguments), C.Status);
  }
  EXPECT_EQ(Run(S.Path("bad.qim") + " /boot.efi=" + S.Path("")), 1);
  // Every refusal came before a write, so no row left an image file behind.
  EXPECT_FALSE(std::filesystem::exists(S.Path("bad.qim")));

  // Two host files under one path: the message says which path and files.
  std::vector<qimfolder::ImageFile> Twice(2);
  Twice[0] = {u"\\a", S.Path("booter"), 0};
  Twice[1] = {u"\\a", S.Path("version"), 0};
  // Called directly so the whole message can be compared; the file first given under the path is
  // named first.
  EXPECT_FALSE(qimfolder::MakeQimImage(S.Path("bad.qim"), 0, EFI_GUID{}, Twice, &Error));
  EXPECT_EQ(Error, "two files of one path: \\a is '" + S.Path("booter") + "' and '" +
                       S.Path("version") + "'");
}

// Both commands write each file beside its old one and rename it over it
// when complete: a write that fails half-way (the file-size limit, as a
// full disk, even as root) leaves the old file whole and says the reason,
// and the user's own files beside it stay theirs.
TEST(QimFolder, AFailedWriteLeavesTheOldFileWholeAndSaysWhy) {
  fwtest::TempFolder S("qim-folder");
  Write(S.Path("payload"), std::vector<uint8_t>(16384, 0x42));
  Write(S.Path("booter"), std::vector<uint8_t>(16384, 0x4D));
  std::filesystem::create_directory(S.Path("r"));
  const std::string Tool = QIM_FOLDER_COMMAND;
  struct Case {
    const char *What;
    std::string Arguments;
    std::string Output; // the file the command replaces
  };
  const Case Cases[] = {
      {"a recovery folder", S.Path("payload") + " " + S.Path("r"), S.Path("r/qim")},
      {"an image", "image " + S.Path("image.qim") + " /boot.efi=" + S.Path("booter"),
       S.Path("image.qim")},
  };
  const std::vector<uint8_t> Old = {'o', 'l', 'd'};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    // The old output and a ".tmp" beside it both hold "old". The ".tmp" stands for a file of the
    // user's that the rename must not take.
    Write(C.Output, Old);
    Write(C.Output + ".tmp", Old);
    std::string Printed;
    FILE *Pipe =
        popen(("trap '' XFSZ; ulimit -f 2; " + Tool + " " + C.Arguments + " 2>&1").c_str(), "r");
    ASSERT_NE(Pipe, nullptr);
    char Buffer[512];
    for (size_t N; (N = fread(Buffer, 1, sizeof Buffer, Pipe)) > 0;)
      Printed.append(Buffer, N);
    int Status = pclose(Pipe);
    EXPECT_EQ(WIFEXITED(Status) ? WEXITSTATUS(Status) : -1, 1) << Printed;
    // The message quotes the output's path and carries the system's text for EFBIG.
    EXPECT_NE(Printed.find("'" + C.Output + "'"), std::string::npos) << Printed;
    EXPECT_NE(Printed.find("File too large"), std::string::npos) << Printed;
    EXPECT_TRUE(Read(C.Output) == Old) << "the old file was not kept whole";

    // Without the limit, the same command succeeds, replaces the output with one above 2048 bytes,
    // and leaves the user's ".tmp" as it was.
    Status = std::system((Tool + " " + C.Arguments).c_str());
    EXPECT_EQ(WIFEXITED(Status) ? WEXITSTATUS(Status) : -1, 0);
    EXPECT_GT(Read(C.Output).size(), 2048u);
    EXPECT_EQ(Read(C.Output + ".tmp"), Old);
  }
}

} // namespace
