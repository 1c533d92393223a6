// The host tools: what a manifest turns into, the manifest's errors, the
// dependency-expression text, and the fvbuild and tiano-encode commands.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "SectionDecoders.h"
#include "core/TianoDecode.h"
#include "tests/support/TempFolder.h"
#include "tools/common/Guid.h"
#include "tools/fvbuild/FvBuild.h"
#include "tools/fvbuild/Manifest.h"
#include "uefi/Guids.h"

namespace {

using fvbuild::Bytes;

EFI_GUID Guid(const char *Text) {
  EFI_GUID G;
  // A text that does not parse fails the calling test, naming the text.
  EXPECT_TRUE(host::ParseGuid(Text, &G)) << Text;
  return G;
}

bool Same(const EFI_GUID &A, const EFI_GUID &B) {
  // Compared byte for byte over the whole EFI_GUID, so field values and layout both have to match.
  return std::memcmp(&A, &B, sizeof A) == 0;
}

// A folder of its own for files a test writes.
class Scratch : public fwtest::TempFolder {
public:
  Scratch() : TempFolder("tools-test") {}
  std::string Write(const std::string &Name, const std::string &Text) {
    // The full path is returned so it can go straight into a command line or a manifest.
    std::ofstream(Path(Name), std::ios::binary) << Text;
    return Path(Name);
  }
};

// What a command printed on standard output and error, and its exit
// status (-1 when it did not exit).
std::string RunTool(const std::string &Command, int *Status) {
  std::string Out;
  // "2>&1" sends standard error into the same pipe, so the text returned is everything the command
  // printed.
  FILE *Pipe = popen((Command + " 2>&1").c_str(), "r");
  if (Pipe == nullptr) {
    *Status = -1;
    return Out;
  }
  char Buffer[4096];
  size_t N;
  // The pipe is read to its end before pclose, so a command that prints much is never left waiting
  // on a full pipe.
  while ((N = fread(Buffer, 1, sizeof Buffer, Pipe)) > 0)
    Out.append(Buffer, N);
  int Raw = pclose(Pipe);
  *Status = WIFEXITED(Raw) ? WEXITSTATUS(Raw) : -1;
  return Out;
}

Bytes ReadAll(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

TEST(Manifest, EveryStatementReachesTheVolume) {
  Scratch S;
  S.Write("image.efi", "MZ-image");
  // Each statement kind appears at least once. blocks=2x0x1000,3x0x200 is two runs of count x
  // length, and each "end" closes the innermost open guided or compress.
  const char *Text = R"(# a volume of every kind of statement
volume ffs3 name=6D99E806-3D38-42C2-A095-5F4300BFD7DC blocks=2x0x1000,3x0x200 erase-polarity=0 alignment=64 not-memory-mapped
apriori 11111111-2222-3333-4444-555555555555 66666666-7777-8888-9999-AAAAAAAAAAAA
file 11111111-2222-3333-4444-555555555555 driver checksum fixed alignment=16
  section depex PUSH 26BACCB1-6F42-11D4-BCE7-0080C73C8881 PUSH 26BACCB1-6F42-11D4-BCE7-0080C73C8881 AND END
  guided lzma attributes=required,auth-valid
    section pe32 file=image.efi
  end
  compress standard
    guided tiano extended
      section raw hex=0102
    end
  end
  section ui "The driver"
  section version 7 "1.0"
file 66666666-7777-8888-9999-AAAAAAAAAAAA raw large state=0x0F
  data text="hello world"
  data size=3
)";
  fvbuild::Volume V;
  std::string Error;
  ASSERT_TRUE(fvbuild::ParseManifestText(Text, S.Folder(), &V, &Error)) << Error;
  EXPECT_TRUE(V.Ffs3);
  EXPECT_FALSE(V.ErasePolarity);
  EXPECT_FALSE(V.MemoryMapped);
  // alignment=64 is stored as its exponent: 2^6 = 64.
  EXPECT_EQ(V.AlignmentExponent, 6u);
  ASSERT_TRUE(V.Name.has_value());
  EXPECT_TRUE(Same(*V.Name, Guid("6D99E806-3D38-42C2-A095-5F4300BFD7DC")));
  ASSERT_EQ(V.BlockMap.size(), 2u);
  EXPECT_EQ(V.BlockMap[1].NumBlocks, 3u);
  EXPECT_EQ(V.BlockMap[1].Length, 0x200u);

  // The apriori statement becomes a file of its own, placed first, ahead of the two file
  // statements.
  ASSERT_EQ(V.Files.size(), 3u);
  const fvbuild::File &Apriori = V.Files[0];
  EXPECT_TRUE(Same(Apriori.Name, gEfiAprioriGuid));
  ASSERT_EQ(Apriori.Sections.size(), 1u);
  EXPECT_EQ(Apriori.Sections[0].Type, EFI_SECTION_RAW);
  // Two 16-byte GUIDs in the order the apriori statement listed them; the first is checked.
  ASSERT_EQ(Apriori.Sections[0].Data.size(), 32u);
  EXPECT_TRUE(Same(*(const EFI_GUID *)Apriori.Sections[0].Data.data(),
                   Guid("11111111-2222-3333-4444-555555555555")));

  const fvbuild::File &Driver = V.Files[1];
  EXPECT_EQ(Driver.Type, EFI_FV_FILETYPE_DRIVER);
  EXPECT_TRUE(Driver.Checksum && Driver.Fixed && !Driver.Large);
  EXPECT_EQ(Driver.Alignment, 16u);
  ASSERT_EQ(Driver.Sections.size(), 5u);
  const EFI_GUID Push = Guid("26BACCB1-6F42-11D4-BCE7-0080C73C8881");
  // The expected program is PUSH, GUID, PUSH, GUID, AND, END: 1 + 16 + 1 + 16 + 1 + 1 = 36 bytes,
  // with each GUID in its in-memory byte order.
  Bytes Depex = {EFI_DEP_PUSH};
  Depex.insert(Depex.end(), (const uint8_t *)&Push, (const uint8_t *)&Push + 16);
  Depex.push_back(EFI_DEP_PUSH);
  Depex.insert(Depex.end(), (const uint8_t *)&Push, (const uint8_t *)&Push + 16);
  Depex.push_back(EFI_DEP_AND);
  Depex.push_back(EFI_DEP_END);
  EXPECT_EQ(Driver.Sections[0].Data, Depex);
  const fvbuild::Section &Lzma = Driver.Sections[1];
  EXPECT_TRUE(Same(Lzma.DefinitionGuid, gLzmaCustomDecompressGuid));
  EXPECT_EQ(Lzma.GuidedAttributes,
            EFI_GUIDED_SECTION_PROCESSING_REQUIRED | EFI_GUIDED_SECTION_AUTH_STATUS_VALID);
  ASSERT_EQ(Lzma.Children.size(), 1u);
  // "file=image.efi" is read from the folder passed to ParseManifestText, S.Folder() here.
  EXPECT_EQ(Lzma.Children[0].Data, Bytes({'M', 'Z', '-', 'i', 'm', 'a', 'g', 'e'}));
  const fvbuild::Section &Compression = Driver.Sections[2];
  EXPECT_EQ(Compression.CompressionType, EFI_STANDARD_COMPRESSION);
  ASSERT_EQ(Compression.Children.size(), 1u);
  EXPECT_TRUE(Compression.Children[0].Extended);
  // Extended is set on the tiano guided section, and its one child carries hex=0102 as two bytes.
  EXPECT_EQ(Compression.Children[0].Children[0].Data, Bytes({1, 2}));
  EXPECT_EQ(Driver.Sections[3].Type, EFI_SECTION_USER_INTERFACE);
  // The version section holds build number 7 as two little-endian bytes, then "1.0" in UTF-16 with
  // its terminating zero: 2 + 8 = 10 bytes.
  EXPECT_EQ(Driver.Sections[4].Data, Bytes({7, 0, '1', 0, '.', 0, '0', 0, 0, 0}));

  const fvbuild::File &Raw = V.Files[2];
  EXPECT_TRUE(Raw.Large);
  EXPECT_EQ(Raw.State, 0x0F);
  // Data statements are appended in order: the 11 bytes of "hello world", then size=3 adds three
  // zero bytes.
  EXPECT_EQ(Raw.Raw, Bytes({'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', 0, 0, 0}));

  Bytes Image;
  ASSERT_TRUE(fvbuild::BuildVolume(V, &Image, &Error)) << Error;
  // The block map fixes the volume's size: 2 x 0x1000 + 3 x 0x200 = 0x2000 + 0x600 = 0x2600.
  EXPECT_EQ(Image.size(), 0x2600u);
}

TEST(Manifest, ErrorsNameTheirLine) {
  const std::string File = "file 11111111-2222-3333-4444-555555555555 freeform\n";
  std::string Deep = File;
  for (size_t I = 0; I <= fvbuild::kMaxSectionNesting; ++I)
    Deep += "compress none\n";
  Deep += "section raw text=x\n";
  // Each row is matched as a substring, so an error may carry more than the expected text. The
  // unclosed-compress row expects no line number.
  struct Row {
    std::string Text;
    std::string Message;
  } const Rows[] = {
      {"bogus", "line 1: unknown statement bogus"},
      {"file 11111111-2222-3333-4444-555555555555", "line 1: file: needs a name and a type"},
      {"file 1111-2222 raw", "line 1: file: bad name 1111-2222"},
      // A hyphen where a digit belongs is no sign of the field after it.
      {"file -1111111-2222-3333-4444-555555555555 raw",
       "line 1: file: bad name -1111111-2222-3333-4444-555555555555"},
      {"file 11111111--222-3333-4444-555555555555 raw",
       "line 1: file: bad name 11111111--222-3333-4444-555555555555"},
      {"file 11111111-2222-3333-4444--55555555555 raw",
       "line 1: file: bad name 11111111-2222-3333-4444--55555555555"},
      {"file 11111111-2222-3333-4444-555555555555 nonsense", "line 1: file: unknown type"},
      {"section raw text=x", "line 1: section: only in a file without data"},
      {"file 11111111-2222-3333-4444-555555555555 raw\n  data text=x\n  section raw text=y",
       "line 3: section: only in a file without data"},
      {"file 11111111-2222-3333-4444-555555555555 raw\nend", "line 2: end without compress"},
      {"file 11111111-2222-3333-4444-555555555555 freeform\ncompress",
       "compress or guided without end"},
      {"file 11111111-2222-3333-4444-555555555555 freeform\nsection depex PUSH END",
       "line 2: depex: PUSH needs a GUID"},
      {"file 11111111-2222-3333-4444-555555555555 freeform\nsection pe32 file=missing.efi",
       "line 2: cannot read"},
      {"file 11111111-2222-3333-4444-555555555555 freeform\nsection ui \"open",
       "line 2: unclosed quote"},
      {"file 11111111-2222-3333-4444-555555555555 raw\nvolume ffs2",
       "line 2: volume must come first"},
      {"volume blocks=2x0", "line 1: volume: bad block run 2x0"},
      {"file 11111111-2222-3333-4444-555555555555 freeform\nguided zip",
       "line 2: guided: needs tiano"},
      {Deep, "line 258: compress: sections nested more than 256 deep"},
      {"volume size=0x100000000", "line 1: volume: size=0x100000000 is above 1 GiB"},
      {"volume size=2G", "line 1: volume: size=2G is above 1 GiB"},
      {"\xEF\xBB\xBF"
       "bogus",
       "line 1: unknown statement bogus"},
      // A volume holds one file of a name: the second names the first.
      {"file 11111111-2222-3333-4444-555555555555 raw\n  data text=x\n"
       "file 66666666-7777-8888-9999-AAAAAAAAAAAA raw\n"
       "file 11111111-2222-3333-4444-555555555555 freeform",
       "line 4: file 11111111-2222-3333-4444-555555555555 is also the file of line 1; a volume "
       "holds one file of each name"},
      {"file 66666666-7777-8888-9999-AAAAAAAAAAAA raw\n"
       "image 66666666-7777-8888-9999-aaaaaaaaaaaa missing.efi",
       "line 2: file 66666666-7777-8888-9999-AAAAAAAAAAAA is also the file of line 1"},
      {"apriori 11111111-2222-3333-4444-555555555555\napriori",
       "line 2: file FC510EE7-FFDC-11D4-BD41-0080C73C8881 is also the file of line 1"},
  };
  // The lower-case name clashes with the upper-case one because names compare as GUIDs, not as
  // text. Two apriori statements clash because both make the apriori file's name.
  for (const Row &R : Rows) {
    fvbuild::Volume V;
    std::string Error;
    // "." is the folder that files named in a manifest are read from.
    EXPECT_FALSE(fvbuild::ParseManifestText(R.Text, ".", &V, &Error)) << R.Text;
    EXPECT_NE(Error.find(R.Message), std::string::npos) << R.Text << " -> " << Error;
  }
  // Pad files carry no name a search finds: any number may share one.
  fvbuild::Volume V;
  std::string Error;
  EXPECT_TRUE(fvbuild::ParseManifestText("file FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF pad\n"
                                         "file FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF pad\n",
                                         ".", &V, &Error))
      << Error;
}

// Numbers take the syntax of every host tool: a leading zero is no octal,
// sizes take K, M and G; a UTF-8 byte order mark before the first
// statement is no part of it.
TEST(Manifest, NumbersAreReadAsEveryToolReadsThem) {
  // "01000" is one thousand, not octal 512; 4K is 4096 and 1M is 1 << 20. A volume statement with
  // no size leaves MinimumSize at 0.
  struct Row {
    const char *Text;
    uint32_t BlockSize;
    uint64_t MinimumSize;
  } const Rows[] = {
      {"volume block-size=01000", 1000, 0},
      {"volume block-size=4K size=1M", 4096, 1 << 20},
      {"volume block-size=0x200 size=0x100000", 0x200, 0x100000},
      {"\xEF\xBB\xBFvolume block-size=512", 512, 0},
  };
  for (const Row &R : Rows) {
    fvbuild::Volume V;
    std::string Error;
    ASSERT_TRUE(fvbuild::ParseManifestText(R.Text, ".", &V, &Error)) << R.Text << ": " << Error;
    EXPECT_EQ(V.BlockSize, R.BlockSize) << R.Text;
    EXPECT_EQ(V.MinimumSize, R.MinimumSize) << R.Text;
  }
  fvbuild::Volume V;
  std::string Error;
  ASSERT_TRUE(fvbuild::ParseManifestText(
      "file 11111111-2222-3333-4444-555555555555 raw alignment=4K\n  data size=1K\n", ".", &V,
      &Error))
      << Error;
  // Suffixes hold in file statements too: alignment=4K is 4096, and data size=1K gives 1024 bytes
  // of data.
  EXPECT_EQ(V.Files[0].Alignment, 4096u);
  EXPECT_EQ(V.Files[0].Raw.size(), 1024u);
}

// The kit's infix DEPEX text compiles to the stack program that the same
// expression written as opcodes gives; names stand for their GUIDs.
TEST(DepexText, InfixTextCompilesToTheStackProgram) {
  // Protocol names and a literal GUID are mixed, so both kinds of operand are covered.
  const std::string Cpu = "gEfiCpuArchProtocolGuid", Timer = "gEfiTimerArchProtocolGuid",
                    Smc = "gSmcIoProtocolGuid", File = "11111111-2222-3333-4444-555555555555";
  // AND binds tighter than OR. "Cpu OR Timer AND Smc" pushes all three and applies AND before OR,
  // while "Cpu AND Timer OR Smc" applies AND first as read. NOT binds tighter than AND, keywords
  // are accepted in lower case, and SOR, BEFORE and AFTER lead the program.
  struct Row {
    std::string Infix, Postfix;
  } const Rows[] = {
      {"TRUE", "TRUE END"},
      {"false", "FALSE END"},
      {Cpu, "PUSH " + Cpu + " END"},
      {Cpu + " AND " + Timer + " OR " + Smc,
       "PUSH " + Cpu + " PUSH " + Timer + " AND PUSH " + Smc + " OR END"},
      {Cpu + " OR " + Timer + " AND " + Smc,
       "PUSH " + Cpu + " PUSH " + Timer + " PUSH " + Smc + " AND OR END"},
      {"NOT " + Cpu + " AND " + Timer, "PUSH " + Cpu + " NOT PUSH " + Timer + " AND END"},
      {"NOT (" + Cpu + " OR " + File + ")", "PUSH " + Cpu + " PUSH " + File + " OR NOT END"},
      {"(" + Cpu + ")AND(" + Timer + ")", "PUSH " + Cpu + " PUSH " + Timer + " AND END"},
      {"SOR " + Cpu, "SOR PUSH " + Cpu + " END"},
      {"BEFORE " + File, "BEFORE " + File + " END"},
      {"after " + File, "AFTER " + File + " END"},
  };
  for (const Row &R : Rows) {
    Bytes Compiled, Expected;
    std::string Error;
    // A row passes only when the infix compiler and the postfix parser give equal bytes.
    ASSERT_TRUE(fvbuild::CompileDepex(R.Infix, &Compiled, &Error)) << R.Infix << ": " << Error;
    ASSERT_TRUE(fvbuild::ParseDepex(R.Postfix, &Expected, &Error)) << R.Postfix << ": " << Error;
    EXPECT_EQ(Compiled, Expected) << R.Infix;
  }
  EFI_GUID Named;
  // The name resolves to the library's gEfiCpuArchProtocolGuid value.
  ASSERT_TRUE(fvbuild::GuidByName(Cpu, &Named));
  EXPECT_TRUE(Same(Named, gEfiCpuArchProtocolGuid));
}

TEST(DepexText, MalformedTextIsRefusedWithItsReason) {
  std::string Deep;
  // 300 nested NOTs go past the compiler's nesting bound.
  for (int I = 0; I < 300; ++I)
    Deep += "NOT ";
  // BEFORE is an operator only at the start of the text; after AND it is read as a name and
  // refused as unknown.
  struct Row {
    std::string Text, Message;
  } const Rows[] = {
      {"", "empty expression"},
      {"gEfiCpuArchProtocolGuid AND", "ends too early"},
      {"(TRUE", "( without its )"},
      {"TRUE)", "unexpected )"},
      {"TRUE FALSE", "unexpected FALSE"},
      {"gNoSuchProtocolGuid", "unknown GUID or name gNoSuchProtocolGuid"},
      {"BEFORE", "BEFORE takes one file name"},
      {"AFTER gEfiCpuArchProtocolGuid TRUE", "AFTER takes one file name"},
      {"TRUE AND BEFORE gEfiCpuArchProtocolGuid", "unknown GUID or name BEFORE"},
      {Deep + "TRUE", "nested too deeply"},
  };
  for (const Row &R : Rows) {
    // The program starts non-empty, so each refusal is seen to clear it rather than leave old
    // bytes behind.
    Bytes Program = {1};
    std::string Error;
    EXPECT_FALSE(fvbuild::CompileDepex(R.Text, &Program, &Error)) << R.Text;
    EXPECT_NE(Error.find(R.Message), std::string::npos) << R.Text << " -> " << Error;
    EXPECT_TRUE(Program.empty());
  }
}

TEST(Manifest, ANestedVolumeIsBuiltFromItsOwnManifest) {
  Scratch S;
  // The outer manifest names the inner one by a relative path, read from the outer manifest's own
  // folder.
  S.Write("inner.manifest", "file 11111111-2222-3333-4444-555555555555 raw\n  data text=inner\n");
  std::string Outer =
      S.Write("outer.manifest", "file 66666666-7777-8888-9999-AAAAAAAAAAAA fv-image\n"
                                "  section fv manifest=inner.manifest\n");
  fvbuild::Volume V, Inner;
  std::string Error;
  ASSERT_TRUE(fvbuild::ParseManifest(Outer, &V, &Error)) << Error;
  ASSERT_TRUE(fvbuild::ParseManifest(S.Path("inner.manifest"), &Inner, &Error)) << Error;
  Bytes InnerImage;
  // The inner volume is built on its own, and the nested section's data must equal it byte for
  // byte.
  ASSERT_TRUE(fvbuild::BuildVolume(Inner, &InnerImage, &Error));
  ASSERT_EQ(V.Files[0].Sections.size(), 1u);
  EXPECT_EQ(V.Files[0].Sections[0].Type, EFI_SECTION_FIRMWARE_VOLUME_IMAGE);
  EXPECT_EQ(V.Files[0].Sections[0].Data, InnerImage);
}

// A volume holding a volume from its own manifest, directly or through
// another, is refused at the line that names it.
TEST(Manifest, AVolumeCannotContainItself) {
  Scratch S;
  const std::string Fv = "file 66666666-7777-8888-9999-AAAAAAAAAAAA fv-image\n";
  S.Write("self.manifest", Fv + "  section fv manifest=self.manifest\n");
  S.Write("a.manifest", Fv + "  section fv manifest=b.manifest\n");
  S.Write("b.manifest", "# b\n" + Fv + "  section fv manifest=a.manifest\n");
  // Each manifest on the chain prefixes its path and line, outermost first, and every path is the
  // full one built from the scratch folder.
  struct Row {
    const char *Manifest;
    std::string Message;
  } const Rows[] = {
      {"self.manifest", S.Path("self.manifest") + ": line 2: manifest '" + S.Path("self.manifest") +
                            "' contains itself"},
      {"a.manifest", S.Path("a.manifest") + ": line 2: " + S.Path("b.manifest") +
                         ": line 3: manifest '" + S.Path("a.manifest") + "' contains itself"},
  };
  for (const Row &R : Rows) {
    fvbuild::Volume V;
    std::string Error;
    EXPECT_FALSE(fvbuild::ParseManifest(S.Path(R.Manifest), &V, &Error)) << R.Manifest;
    // The whole message is compared, not a substring.
    EXPECT_EQ(Error, R.Message);
  }
}

// Files of a volume lie 8-byte aligned, data aligned as asked behind a pad
// file, and free space is erased bytes.
TEST(VolumeBuilder, FilesAreLaidOutAsTheirHeadersSay) {
  fvbuild::Volume V;
  V.Files.resize(2);
  V.Files[0].Name = Guid("11111111-2222-3333-4444-555555555555");
  V.Files[0].Type = EFI_FV_FILETYPE_RAW;
  // Two raw files: five bytes of 1, then three bytes of 2 whose data must lie on a 4096-byte
  // boundary.
  V.Files[0].Raw = Bytes(5, 1);
  V.Files[1].Name = Guid("66666666-7777-8888-9999-AAAAAAAAAAAA");
  V.Files[1].Type = EFI_FV_FILETYPE_RAW;
  V.Files[1].Alignment = 4096;
  V.Files[1].Raw = Bytes(3, 2);
  Bytes Image;
  std::string Error;
  ASSERT_TRUE(fvbuild::BuildVolume(V, &Image, &Error)) << Error;
  std::vector<size_t> Offsets = fvbuild::FileOffsets(Image);
  // The builder inserts a pad file to push the second file's data to its alignment, so the walk
  // finds three headers.
  ASSERT_EQ(Offsets.size(), 3u); // the pad file between the two
  EXPECT_EQ(Offsets[0], 0x48u);
  // Byte 18 of an FFS file header is its type, after the 16-byte name and the 2-byte integrity
  // check.
  EXPECT_EQ(Image[Offsets[1] + 18], EFI_FV_FILETYPE_FFS_PAD);
  // The FFS header is 24 bytes long, so data starts 24 bytes after the file's offset, and that
  // start must be a multiple of 4096.
  EXPECT_EQ((Offsets[2] + 24) % 4096, 0u);
  // The last byte, free space after the files, is 0xFF here.
  EXPECT_EQ(Image.back(), 0xFF);
  // A large file's data cannot be aligned beyond 4 bytes.
  V.Files[1].Large = true;
  EXPECT_FALSE(fvbuild::BuildVolume(V, &Image, &Error));
}

// The builder's bounds: encapsulations nested past its depth, and a volume
// larger than it writes, are refused with the reason.
TEST(VolumeBuilder, NestingAndSizeAreBounded) {
  fvbuild::Volume V;
  V.Files.resize(1);
  V.Files[0].Name = Guid("11111111-2222-3333-4444-555555555555");
  V.Files[0].Type = EFI_FV_FILETYPE_FREEFORM;
  // One raw byte wrapped kMaxSectionNesting times in uncompressed sections reaches the limit
  // exactly and still builds; one more wrapper is refused with the exact message.
  fvbuild::Section S = fvbuild::Leaf(EFI_SECTION_RAW, {0x42});
  for (size_t I = 0; I < fvbuild::kMaxSectionNesting; ++I)
    S = fvbuild::Compressed({S}, EFI_NOT_COMPRESSED);
  V.Files[0].Sections = {S};
  Bytes Image;
  std::string Error;
  EXPECT_TRUE(fvbuild::BuildVolume(V, &Image, &Error)) << Error;
  V.Files[0].Sections = {fvbuild::Compressed({S}, EFI_NOT_COMPRESSED)};
  EXPECT_FALSE(fvbuild::BuildVolume(V, &Image, &Error));
  EXPECT_EQ(Error, "sections nested more than 256 deep");

  V.Files.clear();
  // A minimum size one byte past kMaxVolumeSize is refused on that bound.
  V.MinimumSize = fvbuild::kMaxVolumeSize + 1;
  EXPECT_FALSE(fvbuild::BuildVolume(V, &Image, &Error));
  EXPECT_NE(Error.find("more than 1 GiB"), std::string::npos) << Error;
  // Each run is 0xFFFFFFFF blocks of 0xFFFFFFFF bytes, close to 2^64 bytes, and the two together
  // pass 2^64. The size must still be refused rather than wrap to a small number.
  V.BlockMap = {{0xFFFFFFFF, 0xFFFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFF}};
  EXPECT_FALSE(fvbuild::BuildVolume(V, &Image, &Error));
  EXPECT_NE(Error.find("more than 1 GiB"), std::string::npos) << Error;
}

TEST(Commands, FvbuildWritesTheVolumeAndReportsErrors) {
  Scratch S;
  std::string Good = S.Write("good.manifest", "file 11111111-2222-3333-4444-555555555555 raw\n"
                                              "  data text=hello\n");
  std::string Bad = S.Write("bad.manifest", "file nonsense\n");
  // The command's output is compared with an in-process build of the same manifest, so the command
  // adds nothing of its own.
  EXPECT_EQ(
      std::system((std::string(FVBUILD_COMMAND) + " " + Good + " " + S.Path("out.fv")).c_str()), 0);
  fvbuild::Volume V;
  std::string Error;
  ASSERT_TRUE(fvbuild::ParseManifest(Good, &V, &Error));
  Bytes Expected;
  ASSERT_TRUE(fvbuild::BuildVolume(V, &Expected, &Error));
  EXPECT_EQ(ReadAll(S.Path("out.fv")), Expected);
  // "file nonsense" lacks a type, so the command must exit non-zero.
  EXPECT_NE(std::system(
                (std::string(FVBUILD_COMMAND) + " " + Bad + " " + S.Path("bad.fv") + " 2>/dev/null")
                    .c_str()),
            0);
}

TEST(Commands, TianoEncodeWritesEitherForm) {
  Scratch S;
  std::string Text;
  for (int I = 0; I < 200; ++I)
    Text += "tiano-encode writes a stream the core decodes. ";
  std::string In = S.Write("in.txt", Text);
  // TIANO_VERSION_STANDARD is asked for with --standard and the other form with no flag. Each
  // stream is decoded by the core's decoder with the matching version.
  for (uint32_t Version : {TIANO_VERSION_STANDARD, TIANO_VERSION_TIANO}) {
    std::string Flag = Version == TIANO_VERSION_STANDARD ? " --standard " : " ";
    ASSERT_EQ(
        std::system((std::string(TIANO_ENCODE_COMMAND) + Flag + In + " " + S.Path("out")).c_str()),
        0);
    Bytes Stream = ReadAll(S.Path("out"));
    // Out is sized exactly to the text, and the decoder gets TIANO_SCRATCH_SIZE bytes of work
    // space.
    Bytes Out(Text.size());
    Bytes Work(TIANO_SCRATCH_SIZE);
    ASSERT_EQ(DecodeCompressedStream(Stream.data(), Out.data(), Work.data(), Version), EFI_SUCCESS);
    EXPECT_EQ(std::string(Out.begin(), Out.end()), Text);
  }
}

// An input that is no regular file is refused by what it is, in one line
// naming it (and the manifest line that named it): a directory is not read,
// /dev/zero does not fill memory, a FIFO is not waited on.
TEST(Commands, InputsThatAreNotFilesAreRefusedByWhatTheyAre) {
  Scratch S;
  const std::string Dir = S.Path("dir"), Fifo = S.Path("fifo");
  ASSERT_EQ(mkdir(Dir.c_str(), 0755), 0);
  // The FIFO has no writer, so a tool that opened it for reading would block there; refusing it by
  // its type is what lets these rows finish.
  ASSERT_EQ(mkfifo(Fifo.c_str(), 0644), 0);
  const std::string Raw = "file 11111111-2222-3333-4444-555555555555 raw\n";
  S.Write("dir.manifest", Raw + "  data file=dir\n");
  S.Write("zero.manifest", Raw + "  data file=/dev/zero\n");
  S.Write("fifo.manifest", Raw + "  data file=fifo\n");
  // An image statement is checked the same way as a data file, with its own word "image" in the
  // message.
  S.Write("image.manifest", "image 11111111-2222-3333-4444-555555555555 dir\n");
  const std::string Fvbuild = FVBUILD_COMMAND, Tiano = TIANO_ENCODE_COMMAND;
  const std::string Out = " " + S.Path("out");
  struct Row {
    std::string Command, Message;
  } const Rows[] = {
      {Fvbuild + " " + Dir + Out, "fvbuild: manifest '" + Dir + "' is a directory"},
      {Fvbuild + " /dev/zero" + Out, "fvbuild: manifest '/dev/zero' is a device, not a file"},
      {Fvbuild + " " + Fifo + Out, "fvbuild: manifest '" + Fifo + "' is a FIFO, not a file"},
      {Fvbuild + " " + S.Path("dir.manifest") + Out,
       "fvbuild: " + S.Path("dir.manifest") + ": line 2: file '" + Dir + "' is a directory"},
      {Fvbuild + " " + S.Path("zero.manifest") + Out,
       "fvbuild: " + S.Path("zero.manifest") +
           ": line 2: file '/dev/zero' is a device, not a file"},
      {Fvbuild + " " + S.Path("fifo.manifest") + Out, "fvbuild: " + S.Path("fifo.manifest") +
                                                          ": line 2: file '" + Fifo +
                                                          "' is a FIFO, not a file"},
      {Fvbuild + " " + S.Path("image.manifest") + Out,
       "fvbuild: " + S.Path("image.manifest") + ": line 1: image '" + Dir + "' is a directory"},
      {Tiano + " " + Dir + Out, "tiano-encode: input '" + Dir + "' is a directory"},
      {Tiano + " /dev/zero" + Out, "tiano-encode: input '/dev/zero' is a device, not a file"},
      {Tiano + " " + Fifo + Out, "tiano-encode: input '" + Fifo + "' is a FIFO, not a file"},
  };
  for (const Row &R : Rows) {
    int Status;
    std::string Printed = RunTool(R.Command, &Status);
    EXPECT_EQ(Status, 1) << R.Command;
    // The whole output must be that one line, so nothing else may be printed.
    EXPECT_EQ(Printed, R.Message + "\n") << R.Command;
  }
  // No row left an output file.
  EXPECT_FALSE(std::ifstream(S.Path("out")).good());
}

// A write that fails leaves the output that was there whole (the new
// volume goes beside it and is renamed over it only when complete) and
// says the system's reason; a file of the user's beside the output, under
// any name, is never taken for the tools' own; standard output as the
// output is written through, as other programs write it.
TEST(Commands, AFailedWriteLeavesTheOldOutputWholeAndSaysWhy) {
  Scratch S;
  std::string Random;
  // Bits 16 to 23 of a linear congruential sequence leave tiano-encode little to shrink, so its
  // output, like the 16 KiB volume, stays above the file-size limit.
  for (uint32_t I = 0, X = 1; I < 16384; ++I, X = X * 1103515245 + 12345)
    Random += (char)(X >> 16);
  const std::string Manifest = S.Write("m.manifest", "file 11111111-2222-3333-4444-555555555555 "
                                                     "raw\n  data size=16K\n");
  const std::string In = S.Write("in.bin", Random);
  const std::string Fvbuild = std::string(FVBUILD_COMMAND) + " " + Manifest + " ";
  const std::string Tiano = std::string(TIANO_ENCODE_COMMAND) + " " + In + " ";
  const std::string Old = "the good output of the last build";
  struct Row {
    const char *What;
    std::string Tool; // the command without its output
  } const Rows[] = {{"fvbuild", Fvbuild}, {"tiano-encode", Tiano}};
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.What);
    const std::string Out = S.Write("out", Old);
    // A file named out.tmp beside the output is the user's, and it must survive both the failed
    // run and the good one.
    S.Write("out.tmp", "the user's own out.tmp");
    // A file may grow to 1 KiB: the new output, larger, fails half-way
    // with EFBIG (SIGXFSZ ignored), as on a full disk, even as root.
    int Status;
    std::string Printed = RunTool("trap '' XFSZ; ulimit -f 2; " + R.Tool + Out, &Status);
    EXPECT_EQ(Status, 1) << Printed;
    EXPECT_NE(Printed.find("'" + Out + "'"), std::string::npos) << Printed;
    EXPECT_NE(Printed.find("File too large"), std::string::npos) << Printed;
    Bytes Kept = ReadAll(Out);
    EXPECT_EQ(Kept.size(), Old.size()) << "the old output was cut";
    EXPECT_TRUE(std::string(Kept.begin(), Kept.end()) == Old);
    // Other failures say theirs.
    Printed = RunTool(R.Tool + S.Path("missing/out"), &Status);
    EXPECT_EQ(Status, 1);
    EXPECT_NE(Printed.find("No such file or directory"), std::string::npos) << Printed;
    Printed = RunTool(R.Tool + "/dev/full", &Status);
    EXPECT_EQ(Status, 1);
    EXPECT_NE(Printed.find("No space left on device"), std::string::npos) << Printed;

    // Written: the user's out.tmp is still theirs, and no file is left over.
    Printed = RunTool(R.Tool + Out, &Status);
    EXPECT_EQ(Status, 0) << Printed;
    Bytes Made = ReadAll(Out);
    EXPECT_GT(Made.size(), 2048u);
    Bytes Mine = ReadAll(S.Path("out.tmp"));
    EXPECT_EQ(std::string(Mine.begin(), Mine.end()), "the user's own out.tmp");
    // ls -A lists every name but . and .., sorted, so no temporary file may be left beside the
    // four expected.
    Printed = RunTool("ls -A " + S.Folder(), &Status);
    EXPECT_EQ(Printed, "in.bin\nm.manifest\nout\nout.tmp\n");
    // Standard output, a pipe here, takes the same bytes.
    Printed = RunTool(R.Tool + "/dev/stdout", &Status);
    EXPECT_EQ(Status, 0) << Printed.substr(0, 200);
    EXPECT_EQ(Printed.size(), Made.size());
    EXPECT_TRUE(Printed == std::string(Made.begin(), Made.end()));
  }
}

// Both commands follow the host tools' conventions: --help and --version
// exit 0, a bad command line is one line and exit status 2.
TEST(Commands, FollowTheCommandLineConventions) {
  struct Case {
    const char *Command;
    const char *Args;
    int Status;
  };
  // Exit 2 is expected for no arguments, three positional arguments, an unknown option,
  // tiano-encode with only an input, and an empty input name.
  const Case Cases[] = {
      {FVBUILD_COMMAND, "--help", 0},     {FVBUILD_COMMAND, "--version", 0},
      {FVBUILD_COMMAND, "", 2},           {FVBUILD_COMMAND, "a b c", 2},
      {FVBUILD_COMMAND, "--frob a b", 2}, {TIANO_ENCODE_COMMAND, "--help", 0},
      {TIANO_ENCODE_COMMAND, "in", 2},    {TIANO_ENCODE_COMMAND, "--standard '' out", 2},
  };
  for (const Case &C : Cases) {
    std::string Line = std::string(C.Command) + " " + C.Args + " >/dev/null 2>&1";
    int Status = std::system(Line.c_str());
    // Output is discarded, and only the exit status is checked; it is -1 for a command that did
    // not exit.
    EXPECT_EQ(WIFEXITED(Status) ? WEXITSTATUS(Status) : -1, C.Status) << Line;
  }
}

} // namespace
