// How a dxe-emu run ends: each way has its own exit status and final line,
// closed output streams cost only their output, a limit is said as given,
// the README and `make boot` follow the outcome table, and a run is blamed
// on its volumes only for what the core said or did with them.
#include <gtest/gtest.h>

#include <unistd.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "emu/cli/tests/DxeEmuCliFixture.h"
#include "emu/cli/tests/OutcomeFirmware.h"
#include "emu/machine/Outcome.h"
#include "uefi/PiFirmwareFile.h"

namespace emu::test {
namespace {

using namespace std::string_literals;

// How a run ends, from small boards: the real firmware and the outcome
// tests' firmware (which misbehaves as CMOS byte 0x40 asks).
TEST_F(DxeEmuCli, EachWayARunEndsHasItsStatusAndFinalLine) {
  struct Case {
    const char *What;
    const char *Program;
    std::string Board;
    Outcome Expected;
    const char *Final; // a pattern of the final line
    const char *InLog; // part of the boot log on standard output; empty: no log
  };
  auto Cmos = [](int Choice) {
    return "Cmos = " + std::to_string(kOutcomeFirmwareCmosIndex) + " " + std::to_string(Choice) +
           "\n";
  };
  const Case Cases[] = {
      {"idle without a BDS", DXE_EMU, "", Outcome::Halt,
       "^dxe-emu: halt: no BDS: architectural protocols missing: security, cpu, .*, real-time "
       "clock .*",
       "DXE core: architectural protocols missing"},
      {"start-up break without a record", DXE_EMU, "DiagHandOver = false\n", Outcome::DebuggerWait,
       "^dxe-emu: debugger wait: the firmware stopped in its debug stub \\(breakpoint, #BP\\) at "
       "RIP 0x[0-9a-f]{16} in DxeCore.* and waits for a debugger; the board "
       "hands over no diagnostics record.*--com1 tcp:PORT.*DiagHandOver = true.*",
       ""},
      {"start-up break asked for", DXE_EMU, "DiagDebugFeatureFlags = 0x400\nDiagStubFlags = 2\n",
       Outcome::DebuggerWait, "^dxe-emu: debugger wait: .*asks for a break at start-up.*",
       "PEI: memory initialised"},
      {"invalid opcode", DXE_EMU_TEST_FIRMWARE, Cmos(kOutcomeFirmwareInvalidOpcode),
       Outcome::Exception,
       "^dxe-emu: firmware exception: exception 6 \\(invalid opcode, #UD\\) at RIP "
       "0x[0-9a-f]{16} in DxeCore \\(OutcomeFirmwareEntry.*",
       "PEI: memory initialised"},
      {"page fault", DXE_EMU_TEST_FIRMWARE, Cmos(kOutcomeFirmwarePageFault), Outcome::Exception,
       "^dxe-emu: firmware exception: exception 14 \\(page fault, #PF\\) at RIP .* in DxeCore "
       "\\(OutcomeFirmwareEntry.*",
       "PEI: memory initialised"},
      {"breakpoint in a module", DXE_EMU_TEST_FIRMWARE, Cmos(kOutcomeFirmwareBreakpoint),
       Outcome::DebuggerWait, "^dxe-emu: debugger wait: .* in DxeCore \\(OutcomeFirmwareEntry.*",
       "PEI: memory initialised"},
      {"cold reset", DXE_EMU_TEST_FIRMWARE, Cmos(kOutcomeFirmwareColdReset), Outcome::ResetCold,
       "^dxe-emu: cold reset: reset through port 0xCF9: cold .*", "PEI: memory initialised"},
      {"the core's own boot", DXE_EMU_TEST_FIRMWARE, Cmos(kOutcomeFirmwareBoot), Outcome::Halt,
       "^dxe-emu: halt: no BDS: .*", "DXE core: architectural protocols missing"},
      // A boot volume the core refuses, or volumes without a BDS, fail the boot.
      {"a boot volume one byte short", DXE_EMU, "FirmwareVolumes = short.fv\n", Outcome::BootFailed,
       "^dxe-emu: boot failed: the core refused firmware volume '.*/short\\.fv' \\(.*/outcome[0-9]+"
       "\\.board:1, at 0x[0-9a-f]+\\): its header does not describe the buffer \\(the run ended: "
       "halt\\) .*",
       "refused: its header does not describe the buffer"},
      {"a boot volume with a broken header", DXE_EMU, "FirmwareVolumes = header.fv\n",
       Outcome::BootFailed,
       "^dxe-emu: boot failed: the core refused firmware volume '.*/header\\.fv' .*: bad header "
       "checksum .*",
       "refused: bad header checksum"},
      {"a boot volume with a corrupt driver image", DXE_EMU, "FirmwareVolumes = image.fv\n",
       Outcome::BootFailed,
       "^dxe-emu: boot failed: the firmware volumes given hold a broken file [0-9A-F-]+.*: load "
       "failed: .*",
       "PEI: memory initialised"},
      {"volumes without a BDS", DXE_EMU, "FirmwareVolumes = " SECTIONS_VOLUME "\n",
       Outcome::BootFailed,
       "^dxe-emu: boot failed: the firmware volumes given brought no BDS: architectural "
       "protocols missing: security, .* \\(the run ended: halt\\) .*",
       "DXE core: architectural protocols missing"},
  };
  // The build's boot volume, broken: a byte short, and a byte of its
  // header's file-system GUID changed.
  std::ifstream BootVolume(BOOT_VOLUME, std::ios::binary);
  std::string Volume(std::istreambuf_iterator<char>(BootVolume), {});
  ASSERT_GT(Volume.size(), 0x40u);
  Write("short.fv", Volume.substr(0, Volume.size() - 1));
  // Half-way in lies the largest image, the network driver's.
  std::string Image = Volume;
  Image[Image.size() / 2] ^= 0x5A;
  Write("image.fv", Image);
  Volume[0x10] ^= 0x01;
  Write("header.fv", Volume);
  // The rows boot side by side, each from a board of its own.
  std::vector<ProgramRun> Runs;
  for (size_t I = 0; I < std::size(Cases); ++I) {
    const Case &C = Cases[I];
    // Without a volume of their own, boots take none (not the build's).
    std::string Board = Write("outcome" + std::to_string(I) + ".board",
                              C.Board.find("FirmwareVolumes") == std::string::npos
                                  ? C.Board + "FirmwareVolumes = none\n"
                                  : C.Board);
    // A wait in the stub ends at the run's limit: a short one keeps the test short.
    Runs.push_back({{C.Program, "boot", "--board", Board, "--time-limit", "1s"}});
  }
  std::vector<ProgramResult> Results = RunEach(Runs);
  for (size_t I = 0; I < std::size(Cases); ++I) {
    const Case &C = Cases[I];
    const ProgramResult &R = Results[I];
    EXPECT_EQ(R.Status, (int)C.Expected) << C.What << "\n" << R.Err;
    std::string Final = LastLine(R.Err);
    EXPECT_TRUE(std::regex_match(Final, std::regex(C.Final))) << C.What << "\n" << Final;
    // Every final line of a run gives both times.
    EXPECT_TRUE(std::regex_search(
        Final,
        std::regex(" \\(virtual time [0-9]+\\.[0-9]{6} s, wall time [0-9]+\\.[0-9]{3} s\\)$")))
        << C.What << "\n"
        << Final;
    EXPECT_EQ(R.Out.rfind("dxe-emu: boot log (", 0), 0u) << C.What << "\n" << R.Out;
    EXPECT_NE(R.Out.find(C.InLog), std::string::npos) << C.What << "\n" << R.Out;
  }
}

// A reader that went away, or no standard output at all, costs only the
// output: the run ends as it would have, with its final line.
TEST_F(DxeEmuCli, ClosedOutputNeverChangesTheOutcome) {
  for (StdoutKind Kind : {StdoutKind::Closed, StdoutKind::BrokenPipe})
    for (const char *Com1 : {"none", "stdio"}) {
      ProgramResult R = Run({"boot", "--fv", "none", "--com1", Com1}, Kind);
      EXPECT_EQ(R.Status, (int)Outcome::Halt) << Com1 << "\n" << R.Err;
      EXPECT_EQ(LastLine(R.Err).rfind("dxe-emu: halt: no BDS", 0), 0u) << R.Err;
    }
}

// With no volume named, the program boots the one the build made beside
// it, and says which; the run goes on to the OS hand-off.
TEST_F(DxeEmuCli, WithoutAVolumeTheBuildsBootVolumeBoots) {
  ProgramResult R = Run({"boot"});
  EXPECT_EQ(R.Status, (int)Outcome::OsHandOff) << R.Err;
  EXPECT_NE(R.Err.find("dxe-emu: no firmware volume given: booting the build's boot volume "),
            std::string::npos)
      << R.Err;
  EXPECT_NE(R.Err.find("/fv/Boot.fv (--fv none boots without one)\n"), std::string::npos);
}

// A limit is said in the unit it was given in.
TEST_F(DxeEmuCli, TheTimeLimitIsSaidAsGiven) {
  ProgramResult R = Run({"boot", "--fv", "none", "--time-limit", "1us"});
  EXPECT_EQ(R.Status, (int)Outcome::TimeLimit) << R.Err;
  EXPECT_EQ(LastLine(R.Err).rfind("dxe-emu: time limit: the run reached its limit of 1 us of "
                                  "virtual time",
                                  0),
            0u)
      << R.Err;
}

// The README lists exactly the exit statuses the program has, and `make
// boot` passes exactly the outcomes that mean the board booted as designed.
TEST_F(DxeEmuCli, ReadmeAndMakeBootFollowTheOutcomeTable) {
  std::ifstream Readme(README_FILE);
  std::stringstream Text;
  Text << Readme.rdbuf();
  std::set<std::pair<int, std::string>> Listed;
  std::regex Row("^\\| (\\d+) \\| ([^|]+?) \\|");
  std::string Line;
  bool InTable = false;
  for (std::istringstream In(Text.str()); std::getline(In, Line);) {
    if (Line.rfind("| exit status |", 0) == 0)
      InTable = true;
    else if (InTable && Line.rfind("|", 0) != 0)
      InTable = false;
    std::smatch M;
    if (InTable && std::regex_search(Line, M, Row))
      Listed.emplace(std::stoi(M[1]), M[2]);
  }
  std::set<std::pair<int, std::string>> Table;
  for (const OutcomeInfo &O : kOutcomes)
    Table.emplace(O.Status, O.Name);
  EXPECT_EQ(Listed, Table) << "README.md's table of exit statuses and emu/machine/Outcome.h differ";

  for (const OutcomeInfo &O : kOutcomes) {
    ProgramResult R = Run({"outcomes", std::to_string(O.Status)});
    EXPECT_EQ(R.Status, O.BootedAsDesigned ? 0 : 1) << O.Name;
  }
  EXPECT_EQ(Run({"outcomes", std::to_string((int)Outcome::Exception)}).Status, 1)
      << "an exception fails make boot";
  EXPECT_EQ(Run({"outcomes", "99"}).Status, 1);
  // Numbers no run gives are no outcomes either: 1, as the README says.
  for (const char *Status : {"256", "-1"}) {
    ProgramResult R = Run({"outcomes", Status});
    EXPECT_EQ(R.Status, 1) << Status << "\n" << R.Err;
    EXPECT_NE(R.Out.find("not an outcome of dxe-emu"), std::string::npos) << R.Out;
  }
  EXPECT_EQ(Run({"outcomes"}).Status, 0);
}

// A run is blamed on its volumes only for what the core said or did with
// them: a driver it could not read, or one that never ran because the
// core's own walk finds its dependency expression malformed, fails the
// boot, a volume it did not produce is named with the core's reason,
// volumes without a BDS fail it once the core has dispatched all they
// hold, while a run its limit cut short before says the limit. A sound
// file that never ran is said on the final line of a boot that went as
// designed, and of one that brought no BDS. A program with no build beside it says where it
// looked for a boot volume. DIR in an argument stands for the test's
// folder, BOOT for the build's boot volume.
TEST_F(DxeEmuCli, TheVolumesGivenAreBlamedOnlyForWhatTheCoreDid) {
  std::ifstream BootVolume(BOOT_VOLUME, std::ios::binary);
  const std::string Volume(std::istreambuf_iterator<char>(BootVolume), {});
  constexpr size_t kFileHeader = 24, kSectionType = 3, kSectionGuid = 4, kSectionHeader = 4;
  // The build's boot volume with the first section of the file of that
  // name (its GUID's bytes) changed at byte At by Change.
  auto Edited = [&Volume](const char *Name, const std::string &FileGuid, uint8_t SectionType,
                          size_t At, uint8_t Change) {
    std::string Copy = Volume;
    size_t File = Copy.find(FileGuid);
    EXPECT_NE(File, std::string::npos) << Name;
    EXPECT_EQ(Copy[File + kFileHeader + kSectionType], (char)SectionType) << Name;
    Copy[File + kFileHeader + At] = (char)(Copy[File + kFileHeader + At] ^ Change);
    return Copy;
  };
  // ChipsetDxe's first section, the GUID-defined one around its dependency
  // expression and image, renamed by one bit: no extractor takes it.
  const std::string ChipsetDxe("\xAF\xD2\xCA\x16\xA5\x09\xC1\x4F\xA9\xE8\xBF\x27\x99\xDE\xAE\x21",
                               16);
  Write("depex.fv", Edited("ChipsetDxe", ChipsetDxe, EFI_SECTION_GUID_DEFINED, kSectionGuid, 0x01));
  // The crypto stand-ins' expression, AFTER the architectural group's file
  // (AFTER, the file's name, END): its opcode made 0xFF, the mark the
  // dispatcher writes over a PUSH it found, which no file may carry, or
  // 0x0A, which no expression has; then the file it names made one the
  // volume lacks.
  const std::string Crypto("\x3E\x1B\xA4\x4A\xAD\xE4\xC9\x4B\xBF\xA0\xF3\xB2\xEA\xFF\x76\xE7", 16);
  Write("opcode.fv", Edited("Crypto", Crypto, EFI_SECTION_DXE_DEPEX, kSectionHeader, 0x01 ^ 0xFF));
  Write("unknown.fv", Edited("Crypto", Crypto, EFI_SECTION_DXE_DEPEX, kSectionHeader, 0x01 ^ 0x0A));
  Write("after.fv", Edited("Crypto", Crypto, EFI_SECTION_DXE_DEPEX, kSectionHeader + 1, 0x01));
  // The boot-target volume's file (the BDS's volume), waiting for the
  // security protocol: one byte of that protocol's name changed.
  const std::string BootTarget("\x93\x4B\x3B\x03\x41\x45\x3F\x40\xAC\x33\x40\x89\x19\xAD\x90\x6D",
                               16);
  Write("target-depex.fv",
        Edited("boot target", BootTarget, EFI_SECTION_DXE_DEPEX, kSectionHeader + 1, 0x01));
  // The boot volume made again from its manifest without the boot-target
  // file, the manifest's last. (The volumes made again are built side by
  // side, below.)
  std::ifstream BootManifest(BOOT_MANIFEST);
  std::string Manifest(std::istreambuf_iterator<char>(BootManifest), {});
  size_t Target = Manifest.find("\nfile 033B4B93-4541-403F-AC33-408919AD906D fv-image\n");
  ASSERT_NE(Target, std::string::npos) << Manifest;
  std::vector<ProgramRun> Builds = {
      {{FVBUILD, Write("no-target.manifest", Manifest.substr(0, Target + 1)),
        Dir + "/no-target.fv"}}};
  // The boot volume made again with the boot-target file's dependency
  // expression (which waits for the security protocol) written otherwise.
  const std::string TargetDepex = "  section depex PUSH gEfiSecurityArchProtocolGuid END\n";
  size_t Line = Manifest.find(TargetDepex, Target);
  ASSERT_NE(Line, std::string::npos) << Manifest;
  std::string Beside = std::string(BOOT_MANIFEST).substr(0, std::string(BOOT_MANIFEST).rfind('/'));
  // With First, the a-priori file names the boot target too.
  auto Rebuilt = [&](const std::string &Name, const std::string &Depex, bool First = false) {
    std::string Edited = Manifest;
    Edited.replace(Line, TargetDepex.size(), "  section depex " + Depex + "\n");
    if (First)
      Edited = std::regex_replace(Edited, std::regex("\napriori [-0-9A-F]+"),
                                  "$& 033B4B93-4541-403F-AC33-408919AD906D");
    Edited = std::regex_replace(Edited, std::regex("manifest=BootTarget"),
                                "manifest=" + Beside + "/BootTarget");
    Builds.push_back({{FVBUILD, Write(Name + ".manifest", Edited), Dir + "/" + Name + ".fv"}});
  };
  const std::string Security = "gEfiSecurityArchProtocolGuid ",
                    AfterCrypto = "AFTER 4AA41B3E-E4AD-4BC9-BFA0-F3B2EAFF76E7";
  Rebuilt("below", "PUSH " + Security + "TRUE END");
  Rebuilt("after-then-end", AfterCrypto + " TRUE END");
  Rebuilt("after-alone", AfterCrypto);
  Rebuilt("underflow", "PUSH " + Security + "OR END");
  Rebuilt("underflow-first", "PUSH " + Security + "OR END", true);
  for (const ProgramResult &B : RunEach(Builds))
    ASSERT_EQ(B.Status, 0) << B.Err;
  // A copy of the program with no build beside it, as an installed one.
  std::string Program = Folder("bin") + "/dxe-emu";
  if (link(DXE_EMU, Program.c_str()) != 0) {
    std::ifstream In(DXE_EMU, std::ios::binary);
    std::ofstream(Program, std::ios::binary) << In.rdbuf();
    ASSERT_EQ(chmod(Program.c_str(), 0755), 0);
  }

  struct Case {
    const char *What;
    std::vector<std::string> Args;
    const char *Program;
    Outcome Expected;
    const char *Final;  // a pattern of the final line
    const char *Shows;  // a pattern standard error holds (the moment the run ended)
    const char *Absent; // text standard error does not hold; empty: none
  };
  const Case Cases[] = {
      {"a driver whose dependency expression cannot be read",
       {"--fv", "DIR/depex.fv"},
       DXE_EMU,
       Outcome::BootFailed,
       "^dxe-emu: boot failed: the firmware volumes given hold a broken file "
       "16CAD2AF-09A5-4FC1-A9E8-BF2799DEAE21 \\(\"ChipsetDxe\"\\): the section that holds its "
       "dependency expression cannot be read \\(Protocol Error\\), so it never ran \\(the run "
       "ended: OS hand-off\\) .*",
       "ChipsetDxe +16CAD2AF-09A5-4FC1-A9E8-BF2799DEAE21  waiting for its depex to be readable",
       ""},
      {"a driver's dependency expression that carries the dispatcher's found-PUSH mark",
       {"--fv", "DIR/opcode.fv"},
       DXE_EMU,
       Outcome::BootFailed,
       "^dxe-emu: boot failed: the firmware volumes given hold a broken file "
       "4AA41B3E-E4AD-4BC9-BFA0-F3B2EAFF76E7 \\(\"Crypto stand-ins\"\\): its dependency "
       "expression is malformed \\(opcode 0xFF at byte 0\\), so it never ran \\(the run ended: "
       "OS hand-off\\) .*",
       "Crypto stand-ins +4AA41B3E-E4AD-4BC9-BFA0-F3B2EAFF76E7  waiting for its depex  ",
       ""},
      {"a driver's dependency expression with an opcode no expression has",
       {"--fv", "DIR/unknown.fv"},
       DXE_EMU,
       Outcome::BootFailed,
       "^dxe-emu: boot failed: the firmware volumes given hold a broken file "
       "4AA41B3E-E4AD-4BC9-BFA0-F3B2EAFF76E7 \\(\"Crypto stand-ins\"\\): its dependency "
       "expression is malformed \\(opcode 0x0A at byte 0\\), so it never ran \\(the run ended: "
       "OS hand-off\\) .*",
       "Crypto stand-ins +4AA41B3E-E4AD-4BC9-BFA0-F3B2EAFF76E7  waiting for its depex  ",
       ""},
      {"a driver's dependency expression that names a file nobody has",
       {"--fv", "DIR/after.fv"},
       DXE_EMU,
       Outcome::OsHandOff,
       "^dxe-emu: OS hand-off: .*; 1 file of the volumes never ran: "
       "4AA41B3E-E4AD-4BC9-BFA0-F3B2EAFF76E7 \\(waits for its dependencies\\) \\(virtual time .*",
       "Crypto stand-ins +4AA41B3E-E4AD-4BC9-BFA0-F3B2EAFF76E7  waiting for its depex  ",
       ""},
      {"the boot volume as the build made it",
       {"--fv", "BOOT"},
       DXE_EMU,
       Outcome::OsHandOff,
       "^dxe-emu: OS hand-off: [^;]* \\(virtual time .*",
       "",
       "never ran"},
      // The boot target's expression as the core reads it: values left
      // below END's, and anything after BEFORE or AFTER a file, are not
      // read; only a malformed one never starts the file.
      {"the boot target's expression with a value below the result",
       {"--fv", "DIR/below.fv"},
       DXE_EMU,
       Outcome::OsHandOff,
       "^dxe-emu: OS hand-off: [^;]* \\(virtual time .*",
       "Boot target +033B4B93-4541-403F-AC33-408919AD906D  volume produced",
       "never ran"},
      {"the boot target AFTER a file, then TRUE END",
       {"--fv", "DIR/after-then-end.fv"},
       DXE_EMU,
       Outcome::OsHandOff,
       "^dxe-emu: OS hand-off: [^;]* \\(virtual time .*",
       "Boot target +033B4B93-4541-403F-AC33-408919AD906D  volume produced",
       "never ran"},
      {"the boot target AFTER a file, with no END",
       {"--fv", "DIR/after-alone.fv"},
       DXE_EMU,
       Outcome::OsHandOff,
       "^dxe-emu: OS hand-off: [^;]* \\(virtual time .*",
       "Boot target +033B4B93-4541-403F-AC33-408919AD906D  volume produced",
       "never ran"},
      {"the boot target's expression underflowing",
       {"--fv", "DIR/underflow.fv"},
       DXE_EMU,
       Outcome::BootFailed,
       "^dxe-emu: boot failed: the firmware volumes given hold a broken file "
       "033B4B93-4541-403F-AC33-408919AD906D \\(\"Boot target\"\\): its dependency expression is "
       "malformed \\(stack underflow: OR at byte 17\\), so it never ran \\(the run ended: time "
       "limit\\) .*",
       "Boot target +033B4B93-4541-403F-AC33-408919AD906D  waiting for its depex  ",
       ""},
      {"the boot target's expression underflowing, the target named by the a-priori file",
       {"--fv", "DIR/underflow-first.fv"},
       DXE_EMU,
       Outcome::OsHandOff,
       "^dxe-emu: OS hand-off: [^;]* \\(virtual time .*",
       "Boot target +033B4B93-4541-403F-AC33-408919AD906D  volume produced",
       "never ran"},
      {"the boot volume without the boot-target file",
       {"--fv", "DIR/no-target.fv"},
       DXE_EMU,
       Outcome::BootFailed,
       "^dxe-emu: boot failed: the firmware volumes given brought no BDS: architectural protocols "
       "missing: bds; 2 files of the volumes never ran: 16CAD2AF-09A5-4FC1-A9E8-BF2799DEAE21 "
       "\\(waits for its dependencies\\) \\(the run ended: time limit\\) .*",
       "",
       "Boot target"},
      {"the boot-target file waiting for a protocol nobody installs",
       {"--fv", "DIR/target-depex.fv"},
       DXE_EMU,
       Outcome::BootFailed,
       "^dxe-emu: boot failed: the firmware volumes given brought no BDS: architectural protocols "
       "missing: bds; 3 files of the volumes never ran: 16CAD2AF-09A5-4FC1-A9E8-BF2799DEAE21 "
       "\\(waits for its dependencies\\) \\(the run ended: time limit\\) .*",
       "Boot target +033B4B93-4541-403F-AC33-408919AD906D  waiting for its depex  ",
       ""},
      {"a limit before the core reads the volume",
       {"--fv", "BOOT", "--time-limit", "1ms"},
       DXE_EMU,
       Outcome::TimeLimit,
       "^dxe-emu: time limit: the run reached its limit of 1 ms of virtual time .*",
       "firmware volume at 0x[0-9a-f]+ \\([0-9]+ bytes\\): not produced",
       "refused"},
      // This limit falls between the volume's production and the
      // dispatcher's first driver (the report shows both); the BDS has
      // not come.
      {"a limit before the BDS comes",
       {"--fv", "BOOT", "--time-limit", "1028us"},
       DXE_EMU,
       Outcome::TimeLimit,
       "^dxe-emu: time limit: the run reached its limit of 1028 us of virtual time .*",
       "firmware volume at 0x[0-9a-f]+ \\([0-9]+ bytes\\):\n",
       "dispatch table"},
      {"the same volume given twice",
       {"--fv", "BOOT", "--fv", "BOOT"},
       DXE_EMU,
       Outcome::BootFailed,
       "^dxe-emu: boot failed: the core did not produce firmware volume '.*/Boot\\.fv' \\(--fv, "
       "at (0x[0-9a-f]+)\\): its device path, FvName\\(E67FE24C-0E33-44B7-840A-D61B526B08FA\\), "
       "is already that of firmware volume '.*/Boot\\.fv' \\(--fv, at (?!\\1)0x[0-9a-f]+\\), and "
       "a device path is installed once \\(Already Started\\) \\(the run ended: OS hand-off\\) "
       ".*",
       "",
       "refused"},
      {"no volume named and no build beside the program",
       {},
       Program.c_str(),
       Outcome::Halt,
       "^dxe-emu: halt: no BDS: .*",
       "^dxe-emu: no firmware volume given, and no boot volume of a build beside this program "
       "\\(none at DIR/fv/Boot\\.fv\\): booting without one \\(--fv FILE names one, --fv none "
       "says none is wanted\\)\n",
       ""},
      {"no volume wanted",
       {"--fv", "none"},
       Program.c_str(),
       Outcome::Halt,
       "^dxe-emu: halt: no BDS: .*",
       "",
       "firmware volume given"},
  };
  // The rows boot side by side.
  std::vector<ProgramRun> Runs;
  for (const Case &C : Cases) {
    ProgramRun P;
    P.Args = {C.Program, "boot"};
    for (std::string A : C.Args) {
      if (A == "BOOT")
        A = BOOT_VOLUME;
      else if (size_t At = A.find("DIR"); At != std::string::npos)
        A.replace(At, 3, Dir);
      P.Args.push_back(A);
    }
    Runs.push_back(P);
  }
  std::vector<ProgramResult> Results = RunEach(Runs);
  for (size_t I = 0; I < std::size(Cases); ++I) {
    const Case &C = Cases[I];
    const ProgramResult &R = Results[I];
    EXPECT_EQ(R.Status, (int)C.Expected) << C.What << "\n" << LastLine(R.Err);
    std::string Final = LastLine(R.Err);
    EXPECT_TRUE(std::regex_match(Final, std::regex(C.Final))) << C.What << "\n" << Final;
    std::string Shows = std::regex_replace(C.Shows, std::regex("DIR"), Dir);
    EXPECT_TRUE(std::regex_search(R.Err, std::regex(Shows))) << C.What << "\n" << R.Err;
    if (*C.Absent != '\0')
      EXPECT_EQ(R.Err.find(C.Absent), std::string::npos) << C.What << "\n" << R.Err;
  }
}

} // namespace
} // namespace emu::test
