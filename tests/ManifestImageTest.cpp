// The volume builder's image statement on images of the real toolchain: a
// driver or an application as the image's subsystem says, its DEPEX from
// beside the image or from the line, its PE32 section packed as asked,
// and the refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "SectionDecoders.h"
#include "tests/support/TempFolder.h"
#include "tools/fvbuild/FvBuild.h"
#include "tools/fvbuild/Manifest.h"
#include "uefi/Guids.h"

namespace {

using fvbuild::Bytes;

// Reads the whole file at Path as bytes; a file that cannot be opened gives an empty result, which
// SetUp refuses for the two probe images.
Bytes ReadAll(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  return Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

// A folder with copies of the probe driver and application.
class ManifestImageTest : public ::testing::Test {
protected:
  // Loads the built probe driver and application, then copies them into the scratch folder as
  // Driver.efi and App.efi, the names the manifest lines below refer to.
  void SetUp() override {
    Driver = ReadAll(IMAGE_PROBE_DRIVER_IMAGE);
    Application = ReadAll(IMAGE_PROBE_APP_IMAGE);
    ASSERT_FALSE(Driver.empty() || Application.empty());
    Write("Driver.efi", Driver);
    Write("App.efi", Application);
  }
  void Write(const std::string &Name, const Bytes &Data) {
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before any manifest is parsed.
    std::ofstream(Folder + "/" + Name, std::ios::binary)
        .write((const char *)Data.data(), (std::streamsize)Data.size());
  }
  // Text overload for DEPEX files and non-images; a string literal must be wrapped in std::string
  // to choose it.
  void Write(const std::string &Name, const std::string &Text) {
    std::ofstream(Folder + "/" + Name, std::ios::binary) << Text;
  }
  // Relative file names in Text are looked up in Folder, which is also where any .depex beside an
  // image is found.
  bool Parse(const std::string &Text, fvbuild::Volume *V, std::string *Error) {
    return fvbuild::ParseManifestText(Text, Folder, V, Error);
  }
  // Compiles an infix expression with the builder's own DEPEX compiler, so sections are compared
  // with real programs; a failed compile fails the test and returns an empty program.
  static Bytes Depex(const std::string &Infix) {
    Bytes Program;
    std::string Error;
    EXPECT_TRUE(fvbuild::CompileDepex(Infix, &Program, &Error)) << Error;
    return Program;
  }
  static Bytes UiName(const std::string &Name) { return fvbuild::UserInterface(Name).Data; }

  // Scratch is declared before Folder, so it is built first and Folder can take its path.
  fwtest::TempFolder Scratch{"manifest-image"};
  std::string Folder = Scratch.Folder();
  Bytes Driver, Application;
};

// Driver.efi with Driver.depex beside it gives three sections in order: DEPEX, PE32 with the image
// unchanged, and a UI name taken from the file name without .efi.
TEST_F(ManifestImageTest, ADriverTakesTheDepexKeptBesideIt) {
  Write("Driver.depex", "gEfiCpuArchProtocolGuid AND gSmcIoProtocolGuid\n");
  fvbuild::Volume V;
  std::string Error;
  ASSERT_TRUE(Parse("image 11111111-2222-3333-4444-555555555555 Driver.efi\n", &V, &Error))
      << Error;
  ASSERT_EQ(V.Files.size(), 1u);
  const fvbuild::File &F = V.Files[0];
  EXPECT_EQ(F.Type, EFI_FV_FILETYPE_DRIVER);
  ASSERT_EQ(F.Sections.size(), 3u);
  EXPECT_EQ(F.Sections[0].Type, EFI_SECTION_DXE_DEPEX);
  EXPECT_EQ(F.Sections[0].Data, Depex("gEfiCpuArchProtocolGuid AND gSmcIoProtocolGuid"));
  EXPECT_EQ(F.Sections[1].Type, EFI_SECTION_PE32);
  EXPECT_EQ(F.Sections[1].Data, Driver);
  EXPECT_EQ(F.Sections[2].Data, UiName("Driver"));
}

TEST_F(ManifestImageTest, TheLineChoosesDepexPackingAndName) {
  Write("Driver.depex", "gEfiCpuArchProtocolGuid\n");
  Write("App.depex", "TRUE\n");
  struct Row {
    std::string Line;
    uint8_t Type;
    bool HasDepex;
    Bytes DepexProgram;
    // For rows with compress=, this is the wrapping section's type and the PE32 is its first
    // child; without it, the PE32 itself.
    uint8_t Packing; // the PE32 section's own type, or the section it is in
    EFI_GUID Guided;
    std::string Name;
  } const Rows[] = {
      {"Driver.efi depex=TRUE compress=lzma", EFI_FV_FILETYPE_DRIVER, true, Depex("TRUE"),
       EFI_SECTION_GUID_DEFINED, gLzmaCustomDecompressGuid, "Driver"},
      {"Driver.efi depex=none compress=tiano ui=\"Named driver\"",
       EFI_FV_FILETYPE_DRIVER,
       false,
       {},
       EFI_SECTION_GUID_DEFINED,
       gTianoCustomDecompressGuid,
       "Named driver"},
      {"Driver.efi compress=standard",
       EFI_FV_FILETYPE_DRIVER,
       true,
       Depex("gEfiCpuArchProtocolGuid"),
       EFI_SECTION_COMPRESSION,
       {},
       "Driver"},
      // An application waits for nothing: no DEPEX is taken from beside it.
      {"App.efi", EFI_FV_FILETYPE_APPLICATION, false, {}, EFI_SECTION_PE32, {}, "App"},
  };
  for (const Row &R : Rows) {
    fvbuild::Volume V;
    std::string Error;
    ASSERT_TRUE(Parse("image 11111111-2222-3333-4444-555555555555 " + R.Line, &V, &Error))
        << R.Line << ": " << Error;
    const fvbuild::File &F = V.Files[0];
    EXPECT_EQ(F.Type, R.Type) << R.Line;
    // At steps past the optional DEPEX section: with one, At becomes 1, three sections are
    // expected, the packing is at 1 and the UI at 2; without one, two sections, packing at 0.
    size_t At = 0;
    if (R.HasDepex) {
      EXPECT_EQ(F.Sections[At].Type, EFI_SECTION_DXE_DEPEX) << R.Line;
      EXPECT_EQ(F.Sections[At++].Data, R.DepexProgram) << R.Line;
    }
    ASSERT_EQ(F.Sections.size(), At + 2) << R.Line;
    const fvbuild::Section &Packed = F.Sections[At];
    EXPECT_EQ(Packed.Type, R.Packing) << R.Line;
    if (R.Packing == EFI_SECTION_GUID_DEFINED)
      EXPECT_EQ(memcmp(&Packed.DefinitionGuid, &R.Guided, sizeof R.Guided), 0) << R.Line;
    // A compressed or GUID-defined wrapper holds the PE32 as Children[0]; at() fails loudly if the
    // wrapper has no child.
    const fvbuild::Section &Pe32 = R.Packing == EFI_SECTION_PE32 ? Packed : Packed.Children.at(0);
    EXPECT_EQ(Pe32.Type, EFI_SECTION_PE32) << R.Line;
    EXPECT_EQ(F.Sections[At + 1].Data, UiName(R.Name)) << R.Line;
  }
}

// Each line must be refused and its Error must contain the row's fragment; for Text.efi only the
// word image is required.
TEST_F(ManifestImageTest, WhatIsNoImageOrNoOptionIsRefused) {
  Write("Text.efi", std::string("not an image"));
  Write("Bad.depex", "gNoSuchGuid\n");
  // Bad.efi is a valid driver, so its refusal can only come from the unknown name in Bad.depex
  // beside it.
  Write("Bad.efi", Driver);
  struct Row {
    const char *Line, *Message;
  } const Rows[] = {
      {"image 11111111-2222-3333-4444-555555555555", "image: needs a file name and an image"},
      {"image 1111 Driver.efi", "image: bad name 1111"},
      {"image 11111111-2222-3333-4444-555555555555 Missing.efi", "cannot read"},
      {"image 11111111-2222-3333-4444-555555555555 Text.efi", "image"},
      {"image 11111111-2222-3333-4444-555555555555 Driver.efi checksum", "unknown flag checksum"},
      {"image 11111111-2222-3333-4444-555555555555 Driver.efi size=1", "unknown option size"},
      {"image 11111111-2222-3333-4444-555555555555 Driver.efi compress=zip", "compress= takes"},
      {"image 11111111-2222-3333-4444-555555555555 Bad.efi", "unknown GUID or name gNoSuchGuid"},
  };
  for (const Row &R : Rows) {
    fvbuild::Volume V;
    std::string Error;
    EXPECT_FALSE(Parse(R.Line, &V, &Error)) << R.Line;
    EXPECT_NE(Error.find(R.Message), std::string::npos) << R.Line << " -> " << Error;
  }
}

} // namespace
