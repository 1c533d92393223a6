// PlatformPolicyDxe.efi as the core loads and starts it, on the default
// board's HOBs and producers: the SMBIOS table it leaves, as dmidecode
// reads it from a dump, and the variables it writes through ReadyToBoot.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "PlatformPolicy.h"
#include "VendorVariable.h"
#include "core/Image.h"
#include "drivers/platform/tests/PlatformTestSupport.h"
#include "emu/prephase/BoardHobs.h"
#include "emu/standins/SmbiosStandIn.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"
#include "tests/support/HostCommand.h"
#include "tests/support/PeTestMapper.h"
#include "tests/support/TempFolder.h"

namespace platformtest {
namespace {

// The text of one structure of dmidecode's output: from its "Handle" line
// to the blank line after it. Empty when there is no N-th one of Type.
std::string Structure(const std::string &Out, int Type, int N = 0) {
  std::string Marker = "DMI type " + std::to_string(Type) + ",";
  size_t At = 0;
  for (int I = 0; I <= N; ++I) {
    At = Out.find(Marker, At);
    if (At == std::string::npos)
      return "";
    At += Marker.size();
  }
  size_t End = Out.find("\n\n", At);
  return Out.substr(At, End == std::string::npos ? std::string::npos : End - At);
}

std::string HandleOf(const std::string &Out, int Type, int N) {
  std::string Marker = "DMI type " + std::to_string(Type) + ",";
  size_t At = 0;
  for (int I = 0; I <= N; ++I)
    At = Out.find(Marker, At) + 1;
  size_t Line = Out.rfind("Handle 0x", At);
  return Out.substr(Line + 7, 6);
}

class PlatformImageTest : public PlatformTest,
                          public ::testing::WithParamInterface<std::pair<int, int>> {
protected:
  void StartImage() {
    Bytes File;
    std::string Error;
    ASSERT_TRUE(fwtest::ReadImageFile(PLATFORMPOLICYDXE_IMAGE, &File, &Error)) << Error;
    EFI_HANDLE Image = nullptr;
    ASSERT_EQ(gBS->LoadImage(FALSE, gImageHandle, nullptr, File.data(), File.size(), &Image),
              EFI_SUCCESS);
    ASSERT_EQ(gBS->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
  }
};

TEST_P(PlatformImageTest, TheTableDmidecodeReadsHoldsTheBoardsRecordsAndTheProcessors) {
  auto [Major, Minor] = GetParam();
  Platform.SmbiosMajor = (uint8_t)Major;
  Platform.SmbiosMinor = (uint8_t)Minor;
  Start();
  StartImage();
  SignalGroup(gPciPatchEventGroupGuid);
  SignalGroup(gEfiEventReadyToBootGuid);
  EXPECT_TRUE(Variable(u"AcpiGlobalVariable", gEfiAcpiVariableGuid).has_value());
  EXPECT_EQ(Variable(u"NvmeDetected", gVendorVariableGuid), (Bytes{2, 0, 0, 0}));

  fwtest::TempFolder Scratch("platform-smbios");
  std::string Dump = Scratch.Path("smbios.bin");
  std::string Error;
  ASSERT_TRUE(emu::standins::WriteSmbiosDump(Dump, &Error)) << Error;
  int Status = -1;
  std::string Out = fwtest::RunCommand(std::string(DMIDECODE) + " --from-dump " + Dump, &Status);
  ASSERT_EQ(Status, 0) << Out;

  // Nothing dmidecode found wrong with the table or a record.
  for (const char *Warning :
       {"Wrong", "Invalid", "OUT OF SPEC", "BAD INDEX", "broken", "Unknown Type"})
    EXPECT_EQ(Out.find(Warning), std::string::npos) << Warning << " in\n" << Out;
  std::string Version = "SMBIOS " + std::to_string(Major) + "." + std::to_string(Minor);
  EXPECT_NE(Out.find(Version), std::string::npos) << Out;

  // The earlier phase's records.
  EXPECT_NE(Structure(Out, 0).find("Vendor: Virtual Board Firmware"), std::string::npos) << Out;
  EXPECT_NE(Structure(Out, 1).find("Product Name: VB-300 v300"), std::string::npos) << Out;
  EXPECT_NE(Structure(Out, 2).find("Product Name: v300"), std::string::npos) << Out;
  EXPECT_NE(Structure(Out, 3).find("Type: Desktop"), std::string::npos) << Out;

  // Three caches with their real sizes.
  const char *Sizes[] = {"Installed Size: 384 kB", "Installed Size: 1536 kB",
                         "Installed Size: 12 MB"};
  for (int I = 0; I < 3; ++I)
    EXPECT_NE(Structure(Out, 7, I).find(Sizes[I]), std::string::npos) << Structure(Out, 7, I);
  EXPECT_EQ(Structure(Out, 7, 3), "");

  std::string Processor = Structure(Out, 4);
  const std::string Expected[] = {
      "Socket Designation: U3E1",
      std::string("Manufacturer: ") + emu::kBoardProcessorManufacturer,
      std::string("Version: ") + emu::kBoardProcessorVersion,
      "Max Speed: 3600 MHz",
      "Current Speed: 3600 MHz",
      "L1 Cache Handle: " + HandleOf(Out, 7, 0),
      "L2 Cache Handle: " + HandleOf(Out, 7, 1),
      "L3 Cache Handle: " + HandleOf(Out, 7, 2),
      "Serial Number: To Be Filled By O.E.M.",
      "Asset Tag: To Be Filled By O.E.M.",
      "Part Number: To Be Filled By O.E.M.",
      "Core Count: 6",
      "Thread Count: 12",
  };
  for (const std::string &Line : Expected)
    EXPECT_NE(Processor.find(Line), std::string::npos) << Line << " in\n" << Processor;
}

// The 32-bit entry point below 3.0, the 64-bit one from 3.0.
INSTANTIATE_TEST_SUITE_P(Versions, PlatformImageTest,
                         ::testing::Values(std::pair{2, 6}, std::pair{2, 7}, std::pair{3, 0}));

} // namespace
} // namespace platformtest
