// The host tools read back by LLVM's own reader: every image of the build
// carries the KVXB record kvxb-postlink made of the linker's RSDS record,
// and te-convert's TE image, given back the PE headers it stripped, is the
// same image to llvm-readobj. The tools also refuse what they cannot
// carry, and every tool's command line refuses an unknown option and an
// output that is one of its inputs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/FifoReader.h"
#include "tests/support/HostCommand.h"
#include "tests/support/TempFolder.h"
#include "tools/pe/PeFile.h"

namespace {

std::string ReadObj(const std::string &Options, const std::string &File) {
  int Status;
  std::string Out =
      fwtest::RunCommand(std::string(LLVM_READOBJ) + " " + Options + " " + File, &Status);
  EXPECT_EQ(Status, 0) << Out;
  // The first lines name the file.
  size_t Start = Out.find("Format:");
  return Start == std::string::npos ? Out : Out.substr(Start);
}

std::vector<uint8_t> Bytes(const std::string &Path) {
  std::vector<uint8_t> B;
  std::string Error;
  EXPECT_TRUE(pe::ReadFile(Path, &B, &Error)) << Error;
  return B;
}

void Write(const std::string &Path, const std::vector<uint8_t> &B) {
  std::string Error;
  ASSERT_TRUE(pe::WriteFile(Path, B, &Error)) << Error;
}

std::string Field(const std::string &Text, const std::string &Name) {
  size_t At = Text.find(Name + ": ");
  if (At == std::string::npos)
    return "";
  size_t End = Text.find('\n', At);
  return Text.substr(At + Name.size() + 2, End - At - Name.size() - 2);
}

class ImageToolsTest : public ::testing::Test {
protected:
  std::string Path(const char *Name) const { return (Dir / Name).string(); }
  fwtest::TempFolder Scratch{"tools-test"};
  std::filesystem::path Dir = Scratch.Folder();
};

// Every image the build made: a CodeView record "KVXB", named by its
// debug entry, with the PDB's file name (and no folder) at +20.
TEST_F(ImageToolsTest, EveryImageOfTheBuildCarriesAKvxbRecord) {
  int Images = 0;
  for (const auto &Entry : std::filesystem::directory_iterator(IMAGE_DIR)) {
    if (Entry.path().extension() != ".efi")
      continue;
    ++Images;
    std::string File = Entry.path().string();
    std::string Debug = ReadObj("--coff-debug-directory", File);
    EXPECT_EQ(Field(Debug, "Type"), "CodeView (0x2)") << File;
    EXPECT_EQ(Field(Debug, "PDBSignature"), "0x4258564B") << File; // "KVXB"
    uint64_t At = std::stoull(Field(Debug, "PointerToRawData"), nullptr, 16);
    uint64_t Size = std::stoull(Field(Debug, "SizeOfData"), nullptr, 16);
    std::vector<uint8_t> B = Bytes(File);
    ASSERT_LE(At + Size, B.size());
    std::string Name((const char *)B.data() + At + 20);
    EXPECT_EQ(Name, Entry.path().stem().string() + ".pdb");
    // The record ends with the name's terminator and the age's zeros.
    EXPECT_EQ(Size, 20 + Name.size() + 1);
  }
  EXPECT_GE(Images, 8);
}

// The linker's form, made again from an image: kvxb-postlink turns it into
// the same bytes the build has; a second run changes nothing.
TEST_F(ImageToolsTest, KvxbPostlinkTurnsRsdsIntoKvxb) {
  std::vector<uint8_t> Built = Bytes(IMAGE_PROBE_DRIVER_IMAGE);
  pe::PeFile Pe;
  std::string Error;
  ASSERT_TRUE(pe::PeFile::Parse(Built, &Pe, &Error)) << Error;
  EFI_IMAGE_DATA_DIRECTORY Debug = Pe.Directory(EFI_IMAGE_DIRECTORY_ENTRY_DEBUG);
  uint64_t Directory;
  ASSERT_TRUE(Pe.RvaToOffset(Debug.VirtualAddress, Debug.Size, &Directory));
  auto Entry = Pe.Read<EFI_IMAGE_DEBUG_DIRECTORY_ENTRY>(Directory);
  ASSERT_EQ(Entry.Type, (UINT32)EFI_IMAGE_DEBUG_TYPE_CODEVIEW);
  std::vector<uint8_t> Rsds = Built;
  uint8_t *Record = Rsds.data() + Entry.FileOffset;
  std::memcpy(Record, "RSDS", 4);
  std::memmove(Record + 24, Record + 20, Entry.SizeOfData - 20);
  const uint32_t Age = 1;
  std::memcpy(Record + 20, &Age, 4);
  Entry.SizeOfData += 4;
  std::memcpy(Rsds.data() + Directory, &Entry, sizeof(Entry));
  Write(Path("rsds.efi"), Rsds);
  EXPECT_EQ(ReadObj("--coff-debug-directory", Path("rsds.efi")).find("PDBAge: 1") !=
                std::string::npos,
            true);

  int Status;
  std::string Out =
      fwtest::RunCommand(std::string(KVXB_POSTLINK_TOOL) + " " + Path("rsds.efi"), &Status);
  EXPECT_EQ(Status, 0) << Out;
  EXPECT_EQ(Bytes(Path("rsds.efi")), Built);
  Out = fwtest::RunCommand(std::string(KVXB_POSTLINK_TOOL) + " " + Path("rsds.efi"), &Status);
  EXPECT_EQ(Status, 0) << Out;
  EXPECT_EQ(Bytes(Path("rsds.efi")), Built);

  // An image without a debug directory is an error of the build.
  std::vector<uint8_t> NoDebug = Built;
  std::memset(NoDebug.data() + Pe.DirectoryEntryOffset(EFI_IMAGE_DIRECTORY_ENTRY_DEBUG), 0, 8);
  Write(Path("nodebug.efi"), NoDebug);
  Out = fwtest::RunCommand(std::string(KVXB_POSTLINK_TOOL) + " " + Path("nodebug.efi"), &Status);
  EXPECT_EQ(Status, 1);
  EXPECT_NE(Out.find("no debug directory"), std::string::npos) << Out;
}

// The TE image with the stripped headers put back in front of it: a PE
// file whose raw data lies at each section's address. llvm-readobj reads
// the same sections, entry, base, relocations and debug record in it as in
// the original.
TEST_F(ImageToolsTest, TeConvertKeepsWhatLlvmReadobjSees) {
  std::vector<uint8_t> Pe = Bytes(IMAGE_PROBE_DRIVER_IMAGE);
  std::vector<uint8_t> Te = Bytes(IMAGE_PROBE_TE_IMAGE);
  EFI_TE_IMAGE_HEADER H;
  std::memcpy(&H, Te.data(), sizeof(H));
  ASSERT_EQ(H.Signature, EFI_TE_IMAGE_HEADER_SIGNATURE);
  std::vector<uint8_t> Inflated(Pe.begin(), Pe.begin() + H.StrippedSize);
  Inflated.insert(Inflated.end(), Te.begin() + sizeof(H), Te.end());
  Write(Path("inflated.efi"), Inflated);

  const char *Options = "--sections --coff-basereloc --coff-debug-directory";
  std::string Original = ReadObj(Options, IMAGE_PROBE_DRIVER_IMAGE);
  std::string Back = ReadObj(Options, Path("inflated.efi"));
  auto Lines = [](const std::string &Text, const std::vector<std::string> &Keys) {
    std::vector<std::string> Out;
    size_t Start = 0;
    while (Start < Text.size()) {
      size_t End = Text.find('\n', Start);
      std::string Line = Text.substr(Start, End - Start);
      for (const std::string &K : Keys)
        if (Line.find(K) != std::string::npos)
          Out.push_back(Line);
      Start = End == std::string::npos ? Text.size() : End + 1;
    }
    return Out;
  };
  // Raw data and debug data moved in the file; nothing else did.
  std::vector<std::string> Kept = {
      "Name:",    "VirtualSize:", "VirtualAddress:",   "RawDataSize:", "Type:",
      "Address:", "SizeOfData:",  "AddressOfRawData:", "PDBSignature:"};
  EXPECT_EQ(Lines(Back, Kept), Lines(Original, Kept));
  EXPECT_GE(Lines(Original, Kept).size(), 20u); // sections, relocations and the debug record
  for (const std::string &Line : Lines(Back, {"PointerToRawData:"}))
    EXPECT_NE(Line.find("0x"), std::string::npos);
  std::string Headers = ReadObj("--file-headers", IMAGE_PROBE_DRIVER_IMAGE);
  EXPECT_EQ(std::stoull(Field(Headers, "AddressOfEntryPoint"), nullptr, 16), H.AddressOfEntryPoint);
  EXPECT_EQ(std::stoull(Field(Headers, "ImageBase"), nullptr, 16), H.ImageBase);
  EXPECT_EQ(std::stoull(Field(Headers, "BaseOfCode"), nullptr, 16), H.BaseOfCode);
}

TEST_F(ImageToolsTest, TeConvertRefusesWhatTeCannotCarry) {
  struct Case {
    const char *Image;
    const char *Reason;
  };
  for (Case C : {Case{IMAGE_PROBE_IA32_IMAGE, "only PE32+"},
                 Case{IMAGE_PROBE_HII_IMAGE, "data directory 2"}}) {
    int Status;
    std::string Out = fwtest::RunCommand(
        std::string(TE_CONVERT_TOOL) + " " + C.Image + " " + Path("out.te"), &Status);
    EXPECT_EQ(Status, 1) << C.Image;
    EXPECT_NE(Out.find(C.Reason), std::string::npos) << Out;
    EXPECT_FALSE(std::filesystem::exists(Path("out.te")));
  }
}

// image-sign refuses a key that is not RSA-2048, an image it has signed
// already, and a 'comp' buffer that does not begin with 'comp'.
TEST_F(ImageToolsTest, ImageSignRefusals) {
  int Status;
  std::string Out = fwtest::RunCommand(
      std::string(OPENSSL_TOOL) + " genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " +
          Path("short.pem"),
      &Status);
  ASSERT_EQ(Status, 0) << Out;
  std::string Key = std::string(TEST_KEY_DIR) + "/platform.pem";
  Out = fwtest::RunCommand(std::string(IMAGE_SIGN_TOOL) + " pe --key " + Key + " " +
                               IMAGE_PROBE_DRIVER_IMAGE + " " + Path("signed.efi"),
                           &Status);
  ASSERT_EQ(Status, 0) << Out;
  // Each refusal names the file it is about.
  struct Case {
    std::string Arguments;
    const char *Reason;
    std::string File;
  };
  const Case Cases[] = {
      {"pe --key " + Path("short.pem") + " " + IMAGE_PROBE_DRIVER_IMAGE,
       "not an RSA-2048 private key", Path("short.pem")},
      {"pe --key " + Key + " " + Path("signed.efi"), "certificate table already",
       Path("signed.efi")},
      {"comp --key " + Key + " " + IMAGE_PROBE_DRIVER_IMAGE, "does not begin with 'comp'",
       IMAGE_PROBE_DRIVER_IMAGE},
      {"pe --key " + Key + " " + Path("short.pem"), "not a PE image", Path("short.pem")},
  };
  for (const Case &C : Cases) {
    Out = fwtest::RunCommand(
        std::string(IMAGE_SIGN_TOOL) + " " + C.Arguments + " " + Path("out.bin"), &Status);
    EXPECT_EQ(Status, 1) << C.Arguments;
    EXPECT_NE(Out.find(C.Reason), std::string::npos) << Out;
    EXPECT_NE(Out.find("image-sign: " + C.File + ": "), std::string::npos) << Out;
    EXPECT_FALSE(std::filesystem::exists(Path("out.bin")));
  }
}

// An input that is no regular file is refused by what it is, in one line
// that names it: a directory is not read, /dev/zero does not fill memory, a
// FIFO is not waited on.
TEST_F(ImageToolsTest, InputsThatAreNotFilesAreRefusedByWhatTheyAre) {
  const std::string Folder = Dir.string(), Fifo = Path("fifo");
  ASSERT_EQ(mkfifo(Fifo.c_str(), 0644), 0);
  const std::string Te = TE_CONVERT_TOOL, Sign = IMAGE_SIGN_TOOL, Kvxb = KVXB_POSTLINK_TOOL;
  const std::string Key = std::string(TEST_KEY_DIR) + "/platform.pem";
  const std::string Out = " " + Path("out.bin");
  struct Case {
    std::string Command, Message;
  };
  const Case Cases[] = {
      {Te + " " + Folder + Out, "te-convert: PE image '" + Folder + "' is a directory"},
      {Te + " /dev/zero" + Out, "te-convert: PE image '/dev/zero' is a device, not a file"},
      {Te + " " + Fifo + Out, "te-convert: PE image '" + Fifo + "' is a FIFO, not a file"},
      {Sign + " pe --key " + Key + " " + Folder + Out,
       "image-sign: image '" + Folder + "' is a directory"},
      {Sign + " buffer --key " + Key + " /dev/zero" + Out,
       "image-sign: input '/dev/zero' is a device, not a file"},
      {Sign + " comp --key " + Fifo + " " + IMAGE_PROBE_DRIVER_IMAGE + Out,
       "image-sign: key '" + Fifo + "' is a FIFO, not a file"},
      {Kvxb + " " + Folder, "kvxb-postlink: image '" + Folder + "' is a directory"},
      {Kvxb + " " + Fifo, "kvxb-postlink: image '" + Fifo + "' is a FIFO, not a file"},
  };
  for (const Case &C : Cases) {
    int Status;
    std::string Printed = fwtest::RunCommand(C.Command, &Status);
    EXPECT_EQ(Status, 1) << C.Command;
    EXPECT_EQ(Printed, C.Message + "\n") << C.Command;
    EXPECT_FALSE(std::filesystem::exists(Path("out.bin")));
  }
}

// An output that exists as a regular file is replaced; a FIFO is written
// through to its reader, as other programs write it, and stays a FIFO; a
// folder is refused and stays what it is; a symbolic link stays a link,
// and its target is written.
TEST_F(ImageToolsTest, OutputsAreReplacedOnlyWhenTheyAreFiles) {
  const std::string Fifo = Path("fifo"), Folder = Path("folder");
  ASSERT_EQ(mkfifo(Fifo.c_str(), 0644), 0);
  std::filesystem::create_directory(Folder);
  const std::string Te = std::string(TE_CONVERT_TOOL) + " " + IMAGE_PROBE_DRIVER_IMAGE + " ";
  const std::string Sign = std::string(IMAGE_SIGN_TOOL) + " pe --key " + TEST_KEY_DIR +
                           "/platform.pem " + IMAGE_PROBE_DRIVER_IMAGE + " ";
  struct Case {
    std::string Command, Message;
  };
  const Case Refused[] = {
      {Te + Folder, "te-convert: TE image '" + Folder + "' is a directory"},
      {Sign + Folder, "image-sign: output '" + Folder + "' is a directory"},
  };
  for (const Case &C : Refused) {
    int Status;
    std::string Printed = fwtest::RunCommand(C.Command, &Status);
    EXPECT_EQ(Status, 1) << C.Command;
    EXPECT_EQ(Printed, C.Message + "\n") << C.Command;
  }
  // The FIFO's reader gets the output whole.
  for (const std::string &Tool : {Te, Sign}) {
    fwtest::FifoReader Reader(Fifo);
    ASSERT_TRUE(Reader.Ready());
    int Status;
    std::string Printed = fwtest::RunCommand(Tool + Fifo, &Status);
    std::string Read = Reader.Finish();
    EXPECT_EQ(Status, 0) << Printed;
    if (Tool == Te) {
      std::vector<uint8_t> Made = Bytes(IMAGE_PROBE_TE_IMAGE);
      EXPECT_EQ(Read.size(), Made.size());
      EXPECT_TRUE(Read == std::string(Made.begin(), Made.end()));
    } else {
      EXPECT_GT(Read.size(), std::filesystem::file_size(IMAGE_PROBE_DRIVER_IMAGE));
      EXPECT_EQ(Read.rfind("MZ", 0), 0u);
    }
  }
  struct stat St;
  ASSERT_EQ(lstat(Fifo.c_str(), &St), 0);
  EXPECT_TRUE(S_ISFIFO(St.st_mode));
  ASSERT_EQ(lstat(Folder.c_str(), &St), 0);
  EXPECT_TRUE(S_ISDIR(St.st_mode));
  EXPECT_FALSE(std::filesystem::exists(Fifo + ".tmp"));

  // Links: to an image that exists (rewritten in place), to one that does
  // not yet (made), relative to the link's folder.
  const std::vector<uint8_t> Built = Bytes(IMAGE_PROBE_DRIVER_IMAGE);
  Write(Path("image.efi"), Built);
  std::filesystem::create_symlink("image.efi", Path("image-link.efi"));
  std::filesystem::create_symlink("made.te", Path("te-link.te"));
  int Status;
  std::string Out =
      fwtest::RunCommand(std::string(KVXB_POSTLINK_TOOL) + " " + Path("image-link.efi"), &Status);
  EXPECT_EQ(Status, 0) << Out;
  Out = fwtest::RunCommand(Te + Path("te-link.te"), &Status);
  EXPECT_EQ(Status, 0) << Out;
  EXPECT_TRUE(std::filesystem::is_symlink(Path("image-link.efi")));
  EXPECT_TRUE(std::filesystem::is_symlink(Path("te-link.te")));
  EXPECT_EQ(Bytes(Path("image.efi")), Built);
  EXPECT_EQ(Bytes(Path("made.te")), Bytes(IMAGE_PROBE_TE_IMAGE));
}

// Every image tool writes its output beside the old one and renames it
// over it when complete: a write that fails half-way (the file-size limit,
// as a full disk, even as root) leaves the old file whole and says the
// system's reason, and a file of the user's named OUT.tmp is never taken
// for the tool's own.
TEST_F(ImageToolsTest, AFailedWriteLeavesTheOldOutputWholeAndSaysWhy) {
  const std::string Key = std::string(TEST_KEY_DIR) + "/platform.pem";
  const std::string Out = Path("out.bin");
  struct Case {
    const char *What;
    std::string Command; // writes Out
  };
  const Case Cases[] = {
      {"te-convert", std::string(TE_CONVERT_TOOL) + " " + IMAGE_PROBE_DRIVER_IMAGE + " " + Out},
      {"image-sign", std::string(IMAGE_SIGN_TOOL) + " pe --key " + Key + " " +
                         IMAGE_PROBE_DRIVER_IMAGE + " " + Out},
      {"kvxb-postlink (in place)", std::string(KVXB_POSTLINK_TOOL) + " " + Out},
  };
  const std::vector<uint8_t> Image = Bytes(IMAGE_PROBE_DRIVER_IMAGE);
  const std::vector<uint8_t> Mine = {'m', 'i', 'n', 'e'};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    // The old output: for kvxb-postlink the image it rewrites.
    Write(Out, Image);
    Write(Out + ".tmp", Mine);
    int Status;
    std::string Printed = fwtest::RunCommand("trap '' XFSZ; ulimit -f 2; " + C.Command, &Status);
    EXPECT_EQ(Status, 1) << Printed;
    EXPECT_NE(Printed.find("'" + Out + "'"), std::string::npos) << Printed;
    EXPECT_NE(Printed.find("File too large"), std::string::npos) << Printed;
    EXPECT_TRUE(Bytes(Out) == Image) << "the old output was not kept whole";

    Printed = fwtest::RunCommand(C.Command, &Status);
    EXPECT_EQ(Status, 0) << Printed;
    EXPECT_EQ(Bytes(Out + ".tmp"), Mine);
    EXPECT_GT(Bytes(Out).size(), 2048u);
  }
}

// An unknown option is named, whatever else the line lacks, in one line
// with exit status 2, and nothing is read or written.
TEST_F(ImageToolsTest, EveryToolNamesAnUnknownOption) {
  struct Row {
    const char *Tool, *Arguments, *Help; // Help: what the message sends to --help
  } const Rows[] = {
      {TE_CONVERT_TOOL, "--frob", "te-convert"},
      {TE_CONVERT_TOOL, "--frob IN", "te-convert"},
      {FVBUILD_TOOL, "--frob", "fvbuild"},
      {FVBUILD_TOOL, "MANIFEST --frob", "fvbuild"},
      {TIANO_ENCODE_TOOL, "--frob", "tiano-encode"},
      {TIANO_ENCODE_TOOL, "--standard --frob INPUT", "tiano-encode"},
      {IMAGE_SIGN_TOOL, "--frob", "image-sign"},
      {IMAGE_SIGN_TOOL, "pe --frob IN OUT", "image-sign"},
      {KVXB_POSTLINK_TOOL, "--frob", "kvxb-postlink"},
      {QIM_FOLDER_TOOL, "--frob", "qim-folder"},
      {QIM_FOLDER_TOOL, "image --frob", "qim-folder image"},
  };
  for (const Row &R : Rows) {
    std::string Command = std::string(R.Tool) + " " + R.Arguments;
    int Status;
    std::string Printed = fwtest::RunCommand("cd " + Dir.string() + " && " + Command, &Status);
    EXPECT_EQ(Status, 2) << Command;
    std::string Name = std::filesystem::path(R.Tool).filename().string();
    EXPECT_EQ(Printed, Name + ": --frob: unknown option (see " + R.Help + " --help)\n") << Command;
    EXPECT_TRUE(std::filesystem::is_empty(Dir)) << Command;
  }
}

// No tool replaces one of its own inputs: an output that is an input (the
// same file by device and inode, through a symbolic or a hard link too) is
// refused before anything is read or written, in one line naming both,
// with exit status 2, and every input stays as it was. For fvbuild the
// manifest and each file it names are inputs, for image-sign the key.
// kvxb-postlink rewrites its image in place by design. An output that
// holds the same bytes as an input under another inode, or lies beside
// the inputs, is written as before.
TEST_F(ImageToolsTest, NoToolReplacesItsOwnInput) {
  const std::string Te = TE_CONVERT_TOOL, Sign = IMAGE_SIGN_TOOL, Kvxb = KVXB_POSTLINK_TOOL,
                    Fvbuild = FVBUILD_TOOL, Tiano = TIANO_ENCODE_TOOL, Qim = QIM_FOLDER_TOOL,
                    Debuglink = DEBUGLINK_TOOL;
  const std::vector<uint8_t> Image = Bytes(IMAGE_PROBE_DRIVER_IMAGE);
  const std::vector<uint8_t> Key = Bytes(std::string(TEST_KEY_DIR) + "/platform.pem");
  const std::string Manifest = "file 11111111-2222-3333-4444-555555555555 raw\n"
                               "  data file=data.bin\n";
  const std::string In = Path("in.efi"), Link = Path("link.efi"), Hard = Path("hard.efi"),
                    Copy = Path("copy.efi"), Pem = Path("key.pem"), Data = Path("data.bin"),
                    M = Path("m.manifest"), Recovery = Path("recovery"), Script = Path("s.dl");
  // Each row meets the same files, made anew.
  auto Fresh = [&] {
    std::filesystem::remove_all(Dir);
    std::filesystem::create_directories(Dir / "recovery");
    Write(In, Image);
    Write(Copy, Image);
    Write(Pem, Key);
    Write(Data, {'d', 'a', 't', 'a'});
    Write(M, std::vector<uint8_t>(Manifest.begin(), Manifest.end()));
    Write(Recovery + "/chunklist", {'c', 'h', 'u', 'n', 'k', 's'});
    Write(Script, {'#', '\n'});
    std::filesystem::create_symlink("in.efi", Link);
    std::filesystem::create_hard_link(In, Hard);
  };
  Fresh();
  std::map<std::string, std::vector<uint8_t>> Before;
  for (const std::string &F : {In, Copy, Pem, Data, M, Recovery + "/chunklist", Script})
    Before[F] = Bytes(F);
  const std::string Rule = "; an output may not replace an input";
  struct Row {
    const char *What;
    std::string Command;
    int Status;
    std::string Message; // the whole output of a refusal
  } const Rows[] = {
      {"te-convert, the output is the input", Te + " " + In + " " + In, 2,
       "te-convert: TE image '" + In + "' is the PE image '" + In + "'" + Rule},
      {"te-convert, a symbolic link to the input", Te + " " + In + " " + Link, 2,
       "te-convert: TE image '" + Link + "' is the PE image '" + In + "'" + Rule},
      {"te-convert, a hard link to the input", Te + " " + In + " " + Hard, 2,
       "te-convert: TE image '" + Hard + "' is the PE image '" + In + "'" + Rule},
      {"te-convert, a copy of the input", Te + " " + In + " " + Copy, 0, ""},
      {"image-sign, the output is the key", Sign + " pe --key " + Pem + " " + In + " " + Pem, 2,
       "image-sign: output '" + Pem + "' is the key '" + Pem + "'" + Rule},
      {"image-sign, the output is the image", Sign + " pe --key " + Pem + " " + In + " " + Link, 2,
       "image-sign: output '" + Link + "' is the image '" + In + "'" + Rule},
      {"image-sign, the output is the buffer",
       Sign + " buffer --key " + Pem + " " + Data + " " + Data, 2,
       "image-sign: output '" + Data + "' is the input '" + Data + "'" + Rule},
      {"image-sign, a copy of the image", Sign + " pe --key " + Pem + " " + In + " " + Copy, 0, ""},
      {"tiano-encode, the output is the input", Tiano + " " + Data + " " + Data, 2,
       "tiano-encode: stream '" + Data + "' is the input '" + Data + "'" + Rule},
      {"tiano-encode, beside the input", Tiano + " " + Data + " " + Path("data.tiano"), 0, ""},
      {"fvbuild, the output is the manifest", Fvbuild + " " + M + " " + M, 2,
       "fvbuild: volume '" + M + "' is the manifest '" + M + "'" + Rule},
      {"fvbuild, the output is a file the manifest names", Fvbuild + " " + M + " " + Data, 2,
       "fvbuild: " + M + ": line 2: volume '" + Data + "' is the file '" + Data + "'" + Rule},
      {"fvbuild, beside the files it names", Fvbuild + " " + M + " " + Path("m.fv"), 0, ""},
      {"qim-folder, the chunk list is the payload", Qim + " " + Recovery + "/chunklist " + Recovery,
       2,
       "qim-folder: chunk list '" + Recovery + "/chunklist' is the payload '" + Recovery +
           "/chunklist'" + Rule},
      {"qim-folder, the image is a file of it", Qim + " image " + Data + " /a.bin=" + Data, 2,
       "qim-folder: image '" + Data + "' is the file '" + Data + "'" + Rule},
      {"qim-folder, the payload lies in the folder", Qim + " " + Data + " " + Dir.string(), 0, ""},
      {"kvxb-postlink, in place", Kvxb + " " + In, 0, ""},
      // Refused before it connects: nobody listens on port 1.
      {"debuglink, the capture is the script",
       Debuglink + " --port 1 --timeout 1ms --tries 1 --script " + Script + " --pcap " + Script, 2,
       "debuglink: capture '" + Script + "' is the script '" + Script + "'" + Rule},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.What);
    Fresh();
    int Status;
    std::string Printed = fwtest::RunCommand(R.Command, &Status);
    EXPECT_EQ(Status, R.Status) << Printed;
    if (R.Status != 0)
      EXPECT_EQ(Printed, R.Message + "\n");
    // Every input as it was (kvxb-postlink's image is the build's own, so
    // rewriting it changes no byte); only the copy is an output.
    for (const auto &[File, Kept] : Before)
      if (File != Copy)
        EXPECT_TRUE(Bytes(File) == Kept) << File << " was replaced";
  }
}

} // namespace
