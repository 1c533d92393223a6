// The recovery-folder maker: the image copied whole, its chunk list as the
// board's chunk manager reads it (chunks cut at the size asked, each
// chunk's digest that of its bytes), and the command's refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "emu/standins/ChunkList.h"
#include "tools/qim-folder/QimFolder.h"

namespace {

using emu::standins::ParsedChunkList;

class Scratch {
public:
  Scratch() {
    std::string Template = (std::filesystem::temp_directory_path() / "qim-folder-XXXXXX").string();
    Folder_ = mkdtemp(Template.data());
  }
  ~Scratch() { std::filesystem::remove_all(Folder_); }
  std::string Path(const std::string &Name) const { return Folder_ + "/" + Name; }

private:
  std::string Folder_;
};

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
  const Case Cases[] = {
      {"a short last chunk", 10000, 4096, {4096, 4096, 1808}},
      {"whole chunks", 8192, 4096, {4096, 4096}},
      {"one chunk larger than the image", 100, 1 << 20, {100}},
      {"an empty image", 0, 4096, {}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Scratch S;
    std::vector<uint8_t> Payload(C.PayloadSize);
    for (size_t I = 0; I < Payload.size(); ++I)
      Payload[I] = (uint8_t)(I * 7 + I / 256);
    Write(S.Path("payload"), Payload);
    std::string Error;
    ASSERT_TRUE(qimfolder::MakeRecoveryFolder(S.Path("payload"), S.Path("out/recovery"),
                                              C.ChunkSize, &Error))
        << Error;
    EXPECT_EQ(Read(S.Path("out/recovery/qim")), Payload);
    std::vector<uint8_t> List = Read(S.Path("out/recovery/chunklist"));
    ParsedChunkList Parsed;
    ASSERT_TRUE(emu::standins::ParseChunkList(List.data(), List.size(), &Parsed, &Error)) << Error;
    EXPECT_EQ(Parsed.ImageSize, C.PayloadSize);
    ASSERT_EQ(Parsed.Chunks.size(), C.Chunks.size());
    uint64_t Offset = 0;
    for (size_t I = 0; I < C.Chunks.size(); ++I) {
      EXPECT_EQ(Parsed.Chunks[I].Size, C.Chunks[I]);
      EXPECT_EQ(Parsed.Chunks[I].Offset, Offset);
      EXPECT_EQ(Parsed.Chunks[I].Digest,
                emu::standins::Sha256(Payload.data() + Offset, C.Chunks[I]));
      Offset += C.Chunks[I];
    }
  }
}

TEST(QimFolder, TheCommandAndItsRefusals) {
  Scratch S;
  Write(S.Path("payload"), std::vector<uint8_t>(5000, 0x42));
  std::string Tool = QIM_FOLDER_COMMAND;
  auto Run = [&](const std::string &Arguments) {
    int Status = std::system((Tool + " " + Arguments + " 2>/dev/null").c_str());
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  };
  EXPECT_EQ(Run(S.Path("payload") + " " + S.Path("r") + " 1024"), 0);
  std::vector<uint8_t> List = Read(S.Path("r/chunklist"));
  ParsedChunkList Parsed;
  std::string Error;
  ASSERT_TRUE(emu::standins::ParseChunkList(List.data(), List.size(), &Parsed, &Error)) << Error;
  EXPECT_EQ(Parsed.Chunks.size(), 5u);
  EXPECT_EQ(Run(S.Path("payload") + " " + S.Path("d")), 0); // 1 MiB chunks by default
  List = Read(S.Path("d/chunklist"));
  ASSERT_TRUE(emu::standins::ParseChunkList(List.data(), List.size(), &Parsed, &Error)) << Error;
  EXPECT_EQ(Parsed.Chunks.size(), 1u);

  EXPECT_EQ(Run(S.Path("missing") + " " + S.Path("m")), 1);
  EXPECT_EQ(Run(S.Path("payload") + " " + S.Path("z") + " 0"), 2);
  EXPECT_EQ(Run(S.Path("payload") + " " + S.Path("z") + " 4294967296"), 2);
  EXPECT_EQ(Run(S.Path("payload") + " " + S.Path("z") + " 12x"), 2);
  EXPECT_EQ(Run(S.Path("payload")), 2);
}

} // namespace
