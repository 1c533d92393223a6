// The start-up steps of volumes and sections: the decompression protocols
// on one handle, the volumes of the HOBs seen once the volume-block watch
// is registered, and the core's extraction interface under every decoder's
// GUID.
#include <cstring>

#include "SectionDecoders.h"
#include "core/DxeMain.h"
#include "core/Section.h"
#include "core/tests/CoreTestFixture.h"
#include "core/tests/VolumeTestSupport.h"
#include "uefi/Guids.h"

namespace {

using namespace volumetest;

// Each test starts the core only up to a named start-up step and then inspects handles, so later
// steps have not run when it checks. The decompression step must put its three protocols on one
// handle. The HOB-volume step alone must yield block protocols without file protocols; running on
// to the watch step must then add a file protocol to each of them. The extraction step must map
// both decoder GUIDs to the core's own extraction interface.
class VolumeStartupTest : public coretest::CoreTest {};

TEST_F(VolumeStartupTest, TheDecompressionProtocolsShareOneHandle) {
  StartCore(STARTUP_STEP_DECOMPRESS_PROTOCOLS);
  std::vector<EFI_HANDLE> Standard = HandlesWith(gEfiDecompressProtocolGuid);
  ASSERT_EQ(Standard.size(), 1u);
  EXPECT_EQ(HandlesWith(gEfiTianoDecompressProtocolGuid), Standard);
  EXPECT_EQ(HandlesWith(gLzmaDecompressProtocolGuid), Standard);
  VOID *Decompress, *Tiano, *Lzma;
  ASSERT_EQ(HandleProtocol(Standard[0], &gEfiDecompressProtocolGuid, &Decompress), EFI_SUCCESS);
  ASSERT_EQ(HandleProtocol(Standard[0], &gEfiTianoDecompressProtocolGuid, &Tiano), EFI_SUCCESS);
  ASSERT_EQ(HandleProtocol(Standard[0], &gLzmaDecompressProtocolGuid, &Lzma), EFI_SUCCESS);
  // The standard and Tiano GUIDs name one interface, while LZMA is a separate interface on the
  // same handle.
  EXPECT_EQ(Decompress, Tiano);
  EXPECT_NE(Decompress, Lzma);
}

// The HOBs' volumes are produced before the watch exists; registering it
// signals it once, and that run takes them all.
TEST_F(VolumeStartupTest, TheWatchTakesTheVolumesOfTheHobs) {
  Board.ExtraHobs = [](emu::HobBuilder &B) {
    // Two volumes, each holding one raw file named TestGuid(I) with 10 pattern bytes, are copied
    // into whole 4 KiB pages taken through the HOB builder; an image of 0x1010 bytes, for example,
    // takes 2 pages.
    for (uint8_t I = 0; I < 2; ++I) {
      fvbuild::Volume V;
      fvbuild::File &F = V.Files.emplace_back();
      F.Name = TestGuid(I);
      F.Type = EFI_FV_FILETYPE_RAW;
      F.Raw = Pattern(10, I);
      Bytes Image = Build(V);
      uint64_t Base = B.AllocatePages((Image.size() + 0xFFF) / 0x1000, EfiBootServicesData);
      std::memcpy((void *)(uintptr_t)Base, Image.data(), Image.size());
      B.AddFirmwareVolume(Base, Image.size());
    }
  };
  StartCore(STARTUP_STEP_VOLUMES_FROM_HOBS);
  EXPECT_EQ(HandlesWith(gEfiFirmwareVolumeBlockProtocolGuid).size(), 2u);
  EXPECT_TRUE(HandlesWith(gEfiFirmwareVolume2ProtocolGuid).empty());
  RunStartupSteps(HobList, STARTUP_STEP_VOLUME_BLOCK_WATCH);
  std::vector<EFI_HANDLE> Volumes = HandlesWith(gEfiFirmwareVolume2ProtocolGuid);
  // Every block handle gained a file protocol and no other handle did; the vector comparison also
  // expects both lookups to list handles in the same order.
  ASSERT_EQ(Volumes, HandlesWith(gEfiFirmwareVolumeBlockProtocolGuid));
  for (size_t I = 0; I < Volumes.size(); ++I) {
    std::vector<Listed> Files = ListFiles(Fv2On(Volumes[I]));
    ASSERT_EQ(Files.size(), 1u);
    const EFI_GUID Name = TestGuid((uint8_t)I);
    EXPECT_EQ(std::memcmp(&Files[0].Name, &Name, sizeof Name), 0);
  }
}

TEST_F(VolumeStartupTest, TheCoresExtractionIsInstalledUnderEveryDecoderGuid) {
  StartCore(STARTUP_STEP_SECTION_EXTRACTION);
  std::vector<EFI_HANDLE> Tiano = HandlesWith(gTianoCustomDecompressGuid);
  ASSERT_EQ(Tiano.size(), 1u);
  EXPECT_EQ(HandlesWith(gLzmaCustomDecompressGuid), Tiano);
  // Both decoder GUIDs must resolve to the one core instance, not to copies.
  for (const EFI_GUID *Guid : {&gTianoCustomDecompressGuid, &gLzmaCustomDecompressGuid}) {
    EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *Extraction = nullptr;
    ASSERT_TRUE(FindGuidedExtractor(Guid, &Extraction));
    EXPECT_EQ(Extraction, &gCoreSectionExtraction);
  }
}

} // namespace
