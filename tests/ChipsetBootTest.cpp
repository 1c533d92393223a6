// The chipset driver's ACPI and eMMC work as a person sees it after a
// boot of the boot volume through dxe-emu: the summary lists the NHLT the
// driver built (length, endpoint count) and the eMMC tuning's result, and
// the NHLT that --dump-acpi writes is read by an independent ACPI tool,
// iasl's disassembler. The processor's P-state SSDT shares the ACPI table
// protocol's root tables with it, and the platform driver reads it there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <ostream>
#include <regex>
#include <string>

#include "emu/machine/Outcome.h"
#include "tests/support/HostCommand.h"
#include "tests/support/TempFolder.h"

namespace {

std::string ReadText(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// One boot in a folder of its own, which holds its board file and its
// dump and goes when the test ends.
class Boot {
public:
  // Boots the default board with BoardLines over it, dumping the ACPI
  // tables into the folder.
  explicit Boot(const std::string &BoardLines) {
    std::string Board = Dir + "/audio.board";
    std::ofstream(Board) << BoardLines;
    Output = fwtest::RunCommand(std::string(DXE_EMU) + " boot --board " + DEFAULT_BOARD +
                                    " --board " + Board + " --fv " + BOOT_VOLUME + " --dump-acpi " +
                                    Dir + "/acpi 2>&1",
                                &Status);
  }
  Boot(const Boot &) = delete;
  Boot &operator=(const Boot &) = delete;

  fwtest::TempFolder Scratch{"chipset-boot"};
  std::string Dir = Scratch.Folder();
  std::string Output; // dxe-emu's standard output and error
  int Status = -1;
};

TEST(ChipsetBoot, TheSummaryListsTheNhltAndTheEmmcTuning) {
  Boot B("");
  ASSERT_EQ(B.Status, (int)emu::Outcome::OsHandOff) << B.Output;
  // The default board selects the single microphone, Bluetooth and I2S.
  EXPECT_TRUE(std::regex_search(
      B.Output, std::regex("ACPI table NHLT: 4240 bytes at 0x[0-9a-f]+, checksum good, "
                           "6 endpoint\\(s\\)\n")))
      << B.Output;
  // Its card passes receive delays 4-0x12 and transmit delays 0x10-0x24.
  EXPECT_NE(B.Output.find("eMMC HS400 tuning: Success, receive delay 0x0b, transmit delay "
                          "0x1a (test block 0x800)"),
            std::string::npos)
      << B.Output;
}

TEST(ChipsetBoot, AOneValueTransmitWindowIsADeviceError) {
  Boot B("EmmcTransmitWindow = 0x16\n");
  ASSERT_EQ(B.Status, (int)emu::Outcome::OsHandOff) << B.Output;
  EXPECT_NE(B.Output.find("eMMC HS400 tuning: Device Error, no delays tuned"), std::string::npos)
      << B.Output;
}

// The disassembler's version as a number (20200925), 0 when it cannot be
// read.
long IaslVersion() {
  int Status;
  std::string Out = fwtest::RunCommand(std::string(IASL) + " -v", &Status);
  std::smatch M;
  if (!std::regex_search(Out, M, std::regex("version (\\d{8})")))
    return 0;
  return std::stol(M[1]);
}

// iasl decodes tables it knows field by field and dumps the body of others
// raw; it decodes the NHLT's endpoints from this version on.
constexpr long kIaslDecodesNhlt = 20210930;

struct DumpCase {
  const char *Selection;
  unsigned Length;
  unsigned Endpoints;
};

void PrintTo(const DumpCase &C, std::ostream *Os) {
  *Os << "selection " << C.Selection;
}

class IaslNhltTest : public ::testing::TestWithParam<DumpCase> {};

TEST_P(IaslNhltTest, TheDumpedNhltDisassemblesCleanly) {
  ASSERT_EQ(access(IASL, X_OK), 0) << "iasl (acpica-tools) is not installed: make deps installs it";
  const DumpCase &C = GetParam();
  Boot B(std::string("HdAudioEndpoints = ") + C.Selection + "\n");
  ASSERT_EQ(B.Status, (int)emu::Outcome::OsHandOff) << B.Output;
  std::string Table = B.Dir + "/acpi/NHLT.dat";
  ASSERT_EQ(access(Table.c_str(), R_OK), 0) << B.Output;

  // iasl writes NHLT.dsl beside its input.
  int Status;
  std::string Out =
      fwtest::RunCommand("cd " + B.Dir + "/acpi && " + IASL + " -d NHLT.dat", &Status);
  ASSERT_EQ(Status, 0) << Out;
  std::string Dsl = ReadText(B.Dir + "/acpi/NHLT.dsl");
  ASSERT_FALSE(Dsl.empty()) << Out;
  // iasl exits with 0 on a bad checksum too, and says so only in words.
  EXPECT_EQ(Out.find("Incorrect checksum"), std::string::npos) << Out;
  EXPECT_EQ(Dsl.find("Incorrect checksum"), std::string::npos) << Dsl;
  EXPECT_TRUE(std::regex_search(Dsl, std::regex("Signature : \"NHLT\""))) << Dsl;
  char LengthLine[64];
  snprintf(LengthLine, sizeof LengthLine, "Table Length : %08X", C.Length);
  EXPECT_NE(Dsl.find(LengthLine), std::string::npos) << Dsl;
  EXPECT_TRUE(std::regex_search(Dsl, std::regex("Oem ID : \"KORVA \""))) << Dsl;

  if (IaslVersion() >= kIaslDecodesNhlt) {
    char CountLine[64];
    snprintf(CountLine, sizeof CountLine, "Endpoint Count : %02X", C.Endpoints);
    EXPECT_NE(Dsl.find(CountLine), std::string::npos) << Dsl;
    EXPECT_EQ(Dsl.find("****"), std::string::npos) << Dsl;
    EXPECT_EQ(Dsl.find("Invalid"), std::string::npos) << Dsl;
  } else {
    // The body follows the decoded header raw: the whole table is there.
    char RawLine[64];
    snprintf(RawLine, sizeof RawLine, "Raw Table Data: Length %u", C.Length);
    EXPECT_NE(Dsl.find(RawLine), std::string::npos) << Dsl;
  }
}

INSTANTIATE_TEST_SUITE_P(Selections, IaslNhltTest,
                         ::testing::Values(DumpCase{"0xE", 7205, 6}, DumpCase{"0xF", 4240, 6}),
                         [](const ::testing::TestParamInfo<DumpCase> &I) {
                           return std::string("Selection") + (I.param.Selection + 2);
                         });

// The P-state SSDT goes in through the ACPI table protocol beside the NHLT:
// the summary lists both, the platform driver reports the eight P-states it
// read from the RSDT to the SMC (MSPC, the count less one), and the dumped
// SSDT disassembles to the "Cpu0Ist" table with its LPSS package.
TEST(ChipsetBoot, ThePStateSsdtSharesTheRootWithTheNhlt) {
  ASSERT_EQ(access(IASL, X_OK), 0) << "iasl (acpica-tools) is not installed: make deps installs it";
  Boot B("");
  ASSERT_EQ(B.Status, (int)emu::Outcome::OsHandOff) << B.Output;
  EXPECT_TRUE(std::regex_search(
      B.Output, std::regex("ACPI: RSDP at 0x[0-9a-f]+, XSDT and RSDT, 2 table\\(s\\)\n")))
      << B.Output;
  EXPECT_TRUE(std::regex_search(
      B.Output, std::regex("ACPI table SSDT: 309 bytes at 0x[0-9a-f]+, checksum good\n")))
      << B.Output;
  EXPECT_TRUE(std::regex_search(B.Output, std::regex("platform: SMC .*MSPC=7[,\n]"))) << B.Output;

  int Status;
  std::string Out =
      fwtest::RunCommand("cd " + B.Dir + "/acpi && " + IASL + " -d SSDT.dat", &Status);
  ASSERT_EQ(Status, 0) << Out;
  EXPECT_EQ(Out.find("Incorrect checksum"), std::string::npos) << Out;
  std::string Dsl = ReadText(B.Dir + "/acpi/SSDT.dsl");
  EXPECT_NE(Dsl.find("\"Cpu0Ist\""), std::string::npos) << Dsl;
  EXPECT_NE(Dsl.find("Name (LPSS, Package (0x08)"), std::string::npos) << Dsl;
}
} // namespace
