// dxe-emu driven through its command line, as a user drives it: bad input
// of every kind is refused with a configuration error that names where it
// came from, each way a run can end has its own exit status and final
// line, closed output streams cost only their output, and a TCP client on
// COM1 receives the whole output. Every run is also checked for what the
// sanitizers would print.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "emu/cli/tests/OutcomeFirmware.h"
#include "emu/cli/tests/ProgramRun.h"
#include "emu/machine/Outcome.h"

namespace emu::test {
namespace {

using namespace std::string_literals;

// Every run: the program ended by itself, and neither sanitizer spoke
// (in the plain build these never appear).
void ExpectCleanRun(const ProgramResult &R, const std::string &What) {
  EXPECT_EQ(R.Signal, 0) << What << "\n" << R.Err;
  EXPECT_EQ(R.Err.find("False positive error reports may follow"), std::string::npos)
      << What << "\n"
      << R.Err;
  EXPECT_FALSE(std::regex_search(R.Err, std::regex("==[0-9]+==(ERROR|WARNING): "))) << What << "\n"
                                                                                    << R.Err;
  EXPECT_EQ(R.Err.find("runtime error:"), std::string::npos) << What << "\n" << R.Err;
}

// Everything on standard error is text: no raw byte of a bad input reached
// the terminal.
void ExpectTextOnly(const std::string &Err, const std::string &What) {
  for (unsigned char C : Err)
    if ((C < 0x20 && C != '\n') || C == 0x7F) {
      ADD_FAILURE() << What << ": raw byte " << (int)C << " on standard error:\n" << Err;
      return;
    }
}

// The final line of standard error.
std::string LastLine(const std::string &Err) {
  std::string Text = Err;
  while (!Text.empty() && Text.back() == '\n')
    Text.pop_back();
  size_t Start = Text.rfind('\n');
  return Start == std::string::npos ? Text : Text.substr(Start + 1);
}

// The port of a "COM1 listening" line of standard error, or -1 for any other line.
int Com1ListeningPort(const std::string &Line) {
  std::smatch M;
  if (!std::regex_match(Line, M, std::regex("dxe-emu: COM1 listening on 127\\.0\\.0\\.1:(\\d+)")))
    return -1;
  return std::stoi(M[1]);
}

// A TCP connection to Port on the loopback address; -1 when refused.
int ConnectToLoopback(int Port) {
  int Fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons((uint16_t)Port);
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(Fd, (sockaddr *)&Address, sizeof Address) != 0) {
    close(Fd);
    return -1;
  }
  return Fd;
}

class DxeEmuCli : public ::testing::Test {
protected:
  void SetUp() override {
    char Template[] = "/tmp/dxe-emu-cli-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Dir = Template;
  }
  void TearDown() override { std::system(("rm -rf '" + Dir + "'").c_str()); }

  std::string Write(const std::string &Name, const std::string &Bytes) {
    std::string Path = Dir + "/" + Name;
    std::ofstream(Path, std::ios::binary) << Bytes;
    return Path;
  }
  // A file of Size bytes that takes no disk space.
  std::string Sparse(const std::string &Name, off_t Size) {
    std::string Path = Write(Name, "");
    EXPECT_EQ(truncate(Path.c_str(), Size), 0);
    return Path;
  }
  std::string Folder(const std::string &Name) {
    std::string Path = Dir + "/" + Name;
    mkdir(Path.c_str(), 0755);
    return Path;
  }

  ProgramResult Run(const std::vector<std::string> &Args, StdoutKind Stdout = StdoutKind::Pipe,
                    const char *Program = DXE_EMU) {
    ProgramRun P;
    P.Args = {Program};
    P.Args.insert(P.Args.end(), Args.begin(), Args.end());
    P.Stdout = Stdout;
    ProgramResult R = RunProgram(P);
    std::string What;
    for (const std::string &A : Args)
      What += A + " ";
    ExpectCleanRun(R, What);
    ExpectTextOnly(R.Err, What);
    return R;
  }

  bool SanitizedBuild() {
    return Run({"--version"}).Out.find("AddressSanitizer") != std::string::npos;
  }

  std::string Dir;
};

TEST_F(DxeEmuCli, HelpListsEveryOptionWithItsDefaultAndEveryExitStatus) {
  ProgramResult R = Run({"--help"});
  EXPECT_EQ(R.Status, 0);
  for (const char *Option : {"--board FILE", "--fv FILE", "--com1 PEER", "--com1-wait TIME",
                             "--trace", "--version", "--help", "outcomes", "STATUS"})
    EXPECT_NE(R.Out.find(Option), std::string::npos) << Option << "\n" << R.Out;
  EXPECT_NE(R.Out.find("=forever"), std::string::npos) << R.Out;
  for (const OutcomeInfo &O : kOutcomes)
    EXPECT_NE(R.Out.find(O.Name), std::string::npos) << O.Name;
  // How a peer relates to the record's serial flag is said.
  EXPECT_NE(R.Out.find("DiagSerialAttached"), std::string::npos);
  EXPECT_NE(R.Out.find("replace the board's FirmwareVolumes"), std::string::npos);

  EXPECT_EQ(Run({"boot", "--help"}).Status, 0);
  ProgramResult Version = Run({"--version"});
  EXPECT_EQ(Version.Status, 0);
  EXPECT_EQ(Version.Out.rfind("dxe-emu ", 0), 0u) << Version.Out;
}

// Each bad input: the configuration error's status and the first words of
// its one line. DIR in an argument stands for the test's folder.
TEST_F(DxeEmuCli, BadInputIsAConfigurationErrorThatSaysWhere) {
  Folder("folder");
  ASSERT_EQ(mkfifo((Dir + "/fifo").c_str(), 0644), 0);
  Write("empty", "");
  Folder("vars-dir");
  Sparse("big.fv", 1LL << 30);
  Sparse("ten1.fv", 10 << 20);
  Sparse("ten2.fv", 10 << 20);
  Write("small.board", "RamSize = 64M\n");
  Sparse("big.board", (1 << 20) + 1);
  Sparse("big-flash.bin", (16 << 20) + 1);
  Write("nul.board", "RamSize = 512M\nTrace = o\0n\n"s);
  Write("binary.board", "\x7F"
                        "ELF\x02\x01\x01\0\0\0\0\0"s);
  Write("latin1.board", "RomInfoText = caf\xE9\n");
  Write("suffix.board", "RamSize = 512Q\n");
  Write("fraction.board", "RamSize = 1.7K\n");
  Write("image.board", "RamBase = 0x400000\nRamSize = 16M\n");
  Write("zero.board", "RamBase = 0\nRamSize = 16M\n");
  Write("tiny.board", "RamSize = 32M\n");
  Write("flashdir.board", "FlashImage = folder\n");
  Write("bigflash.board", "FlashImage = big-flash.bin\n");
  Write("varsdir.board", "VariableStore = vars-dir\n");
  Write("varsnowhere.board", "VariableStore = missing/vars.bin\n");
  Write("volumes.board", "FirmwareVolumes = empty\n");
  Write("escape.board", "FlashImage = a\\x0ab\n");
  Write("key.board", "TrustedKey2 = /dev/zero\n");
  Write("notkey.board", "TrustedKey0 = small.board\n");
  Write("disk.board", "FileSystemFolder = empty\n");
  Write("blob.board", "PlatformData = PcieTopology empty\nPlatformData = SataPortList /dev/zero\n");
  const std::string Input = "a volume the run must not lose";
  Write("input.fv", Input);
  ASSERT_EQ(link((Dir + "/input.fv").c_str(), (Dir + "/linked.fv").c_str()), 0);
  const std::string Ok = "RamSize = 512M\n";
  Write("ok.board", Ok);
  struct Case {
    std::vector<std::string> Args;
    const char *Start; // the error line's first words; DIR is the folder
  };
  const Case Cases[] = {
      {{}, "dxe-emu: a command is required (boot, outcomes"},
      {{"frobnicate"}, "dxe-emu: 'frobnicate' is not a command"},
      {{"boot", "--bogus"}, "dxe-emu: --bogus: unknown option"},
      {{"boot", "stray"}, "dxe-emu: 'stray': unexpected argument"},
      {{"boot", "--board"}, "dxe-emu: --board: 1 required FILE missing"},
      {{"boot", "--board", "DIR/folder"},
       "dxe-emu: --board: board file 'DIR/folder' is a directory"},
      {{"boot", "--board", "/dev/zero"}, "dxe-emu: --board: board file '/dev/zero' is a device"},
      {{"boot", "--board", "DIR/fifo"}, "dxe-emu: --board: board file 'DIR/fifo' is a FIFO"},
      {{"boot", "--board", "DIR/missing"},
       "dxe-emu: --board: cannot read board file 'DIR/missing'"},
      {{"boot", "--board", "DIR/big.board"},
       "dxe-emu: --board: board file 'DIR/big.board' is 1.0 MiB"},
      {{"boot", "--board", "DIR/nul.board"},
       "dxe-emu: DIR/nul.board:2: byte \\x00 at column 10 is not text"},
      {{"boot", "--board", "DIR/binary.board"},
       "dxe-emu: DIR/binary.board:1: byte \\x7f at column 1 is not text"},
      {{"boot", "--board", "DIR/latin1.board"},
       "dxe-emu: DIR/latin1.board:1: byte \\xe9 at column 18 is not text"},
      {{"boot", "--board", "DIR/suffix.board"},
       "dxe-emu: DIR/suffix.board:1: RamSize: '512Q': unknown suffix 'Q'"},
      {{"boot", "--board", "DIR/fraction.board"},
       "dxe-emu: DIR/fraction.board:1: RamSize: '1.7K' is not a whole number of bytes"},
      {{"boot", "--board", "DIR/image.board"},
       "dxe-emu: DIR/image.board:1: RAM 0x400000-0x13fffff overlaps the program's own code"},
      {{"boot", "--board", "DIR/zero.board"},
       "dxe-emu: DIR/zero.board:1: RAM 0x0-0xffffff starts below"},
      {{"boot", "--board", "DIR/tiny.board"},
       "dxe-emu: DIR/tiny.board:1: RAM of 32 MiB is too small for the earlier phase's hand-off "
       "area of 17 MiB (at most half of RAM)"},
      {{"boot", "--board", "DIR/flashdir.board"},
       "dxe-emu: DIR/flashdir.board:1: flash image 'DIR/folder' is a directory"},
      {{"boot", "--board", "DIR/bigflash.board"},
       "dxe-emu: DIR/bigflash.board:1: flash image 'DIR/big-flash.bin' is 16.0 MiB"},
      {{"boot", "--board", "DIR/varsdir.board"},
       "dxe-emu: DIR/varsdir.board:1: variable store 'DIR/vars-dir' is a directory"},
      {{"boot", "--board", "DIR/varsnowhere.board"},
       "dxe-emu: DIR/varsnowhere.board:1: variable store 'DIR/missing/vars.bin' cannot be created"},
      {{"boot", "--board", "DIR/volumes.board"},
       "dxe-emu: DIR/volumes.board:1: firmware volume 'DIR/empty' is empty"},
      {{"boot", "--board", "DIR/escape.board"},
       "dxe-emu: DIR/escape.board:1: FlashImage: the path 'a\\x0ab' holds a byte that is not text"},
      {{"boot", "--board", "DIR/key.board"},
       "dxe-emu: DIR/key.board:1: trusted key '/dev/zero' is a device, not a file"},
      {{"boot", "--board", "DIR/notkey.board"},
       "dxe-emu: DIR/notkey.board:1: trusted key 'DIR/small.board' is not a PEM file with an RSA "
       "key"},
      {{"boot", "--board", "DIR/disk.board"},
       "dxe-emu: DIR/disk.board:1: folder 'DIR/empty' is not a directory"},
      {{"boot", "--board", "DIR/blob.board"},
       "dxe-emu: DIR/blob.board:2: platform data '/dev/zero' is a device, not a file"},
      {{"boot", "--fv", "DIR/empty"}, "dxe-emu: --fv: firmware volume 'DIR/empty' is empty"},
      {{"boot", "--fv", "DIR/folder"},
       "dxe-emu: --fv: firmware volume 'DIR/folder' is a directory"},
      {{"boot", "--fv", "/dev/zero"}, "dxe-emu: --fv: firmware volume '/dev/zero' is a device"},
      {{"boot", "--fv", "DIR/big.fv"},
       "dxe-emu: --fv: firmware volume 'DIR/big.fv' is 1 GiB; a firmware volume may have at most"},
      {{"boot", "--board", "DIR/small.board", "--fv", "DIR/ten1.fv", "--fv", "DIR/ten2.fv"},
       "dxe-emu: --fv: firmware volume 'DIR/ten2.fv' does not fit: the volumes take more than the "
       "15 MiB that RAM of 64 MiB leaves for them"},
      {{"boot", "--fv", "DIR/none.fv"}, "dxe-emu: --fv: cannot read firmware volume 'DIR/none.fv'"},
      {{"boot", "--pcap", "DIR/folder"}, "dxe-emu: --pcap: cannot write the capture file"},
      {{"boot", "--com1", ""}, "dxe-emu: --com1: the value is empty"},
      {{"boot", "--com1", "stdio\nTrace = on"}, "dxe-emu: --com1: the value holds a line break"},
      {{"boot", "--com1", "serial"}, "dxe-emu: --com1: 'serial' is not none, stdio or tcp:PORT"},
      {{"boot", "--com1", "tcp:70000"}, "dxe-emu: --com1: '70000' is above 65535"},
      {{"boot", "--com1", "tcp:"}, "dxe-emu: --com1: '' is not a number"},
      {{"boot", "--com1", "tcp:1k"}, "dxe-emu: --com1: '1k': unknown suffix 'k'"},
      {{"boot", "--com1", "stdio", "--com1", "none"}, "dxe-emu: --com1: At Most 1"},
      {{"boot", "--com1-wait", "soon"}, "dxe-emu: --com1-wait: 'soon' is not a number"},
      {{"boot", "--com1-wait", "2d"}, "dxe-emu: --com1-wait: '2d': unknown suffix 'd'"},
      {{"outcomes", "abc"}, "dxe-emu: STATUS: 'abc' is not a number"},
      {{"boot", "--time-limit", "0"}, "dxe-emu: --time-limit: '0' is out of range (1 us to"},
      {{"boot", "--pcap", "/dev/full"},
       "dxe-emu: --pcap: cannot write the capture file /dev/full: No space left on device"},
      // An output that is one of the inputs, by any name.
      {{"boot", "--fv", "DIR/input.fv", "--dump-smbios", "DIR/input.fv"},
       "dxe-emu: --dump-smbios: 'DIR/input.fv' is the firmware volume (--fv); an output may not "
       "replace an input of the run"},
      {{"boot", "--fv", "DIR/input.fv", "--pcap", "DIR/linked.fv"},
       "dxe-emu: --pcap: 'DIR/linked.fv' is the firmware volume (--fv)"},
      {{"boot", "--board", "DIR/ok.board", "--pcap", "DIR/ok.board"},
       "dxe-emu: --pcap: 'DIR/ok.board' is the board file (--board)"},
  };
  for (const Case &C : Cases) {
    std::vector<std::string> Args;
    for (std::string A : C.Args) {
      if (size_t At = A.find("DIR"); At != std::string::npos)
        A.replace(At, 3, Dir);
      Args.push_back(A);
    }
    // Boots that name no volume (on the command line or in a board) take
    // none, not the build's.
    bool NamesVolumes = std::find(Args.begin(), Args.end(), "--fv") != Args.end();
    for (size_t I = 1; I < Args.size(); ++I) {
      struct stat St;
      if (Args[I - 1] != "--board" || stat(Args[I].c_str(), &St) != 0 || !S_ISREG(St.st_mode) ||
          St.st_size > 4096)
        continue;
      std::ifstream BoardFile(Args[I]);
      std::string Text(std::istreambuf_iterator<char>(BoardFile), {});
      NamesVolumes = NamesVolumes || Text.find("FirmwareVolumes") != std::string::npos;
    }
    if (!Args.empty() && Args[0] == "boot" && !NamesVolumes)
      Args.insert(Args.begin() + 1, {"--fv", "none"});
    std::string Start = std::regex_replace(C.Start, std::regex("DIR"), Dir);
    ProgramResult R = Run(Args);
    EXPECT_EQ(R.Status, (int)Outcome::Config) << Start << "\n" << R.Err;
    EXPECT_EQ(R.Err.rfind(Start, 0), 0u) << "expected: " << Start << "\n     got: " << R.Err;
    // One line, and nothing ran.
    EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 1) << R.Err;
    EXPECT_EQ(R.Out, "") << Start;
  }
  // The inputs named as outputs are whole.
  std::ifstream Volume(Dir + "/input.fv", std::ios::binary), Board(Dir + "/ok.board");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(Volume), {}), Input);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(Board), {}), Ok);
}

// A board that works in the plain build is refused in the sanitized one,
// where AddressSanitizer's shadow lies, with words that say so.
TEST_F(DxeEmuCli, RamInTheSanitizersShadowIsExplained) {
  std::string Board = Write("high.board", "RamBase = 0x80000000\nRamSize = 64M\n");
  ProgramResult R = Run({"boot", "--fv", "none", "--board", Board});
  if (SanitizedBuild()) {
    EXPECT_EQ(R.Status, (int)Outcome::Config);
    EXPECT_EQ(R.Err.rfind("dxe-emu: " + Board +
                              ":1: RAM 0x80000000-0x83ffffff overlaps AddressSanitizer's shadow",
                          0),
              0u)
        << R.Err;
  } else {
    EXPECT_EQ(R.Status, (int)Outcome::Halt) << R.Err;
  }
}

TEST_F(DxeEmuCli, BoardTextFromOtherEditorsIsRead) {
  struct Case {
    const char *Name;
    std::string Text;
  };
  const Case Cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF"
                          "RamSize = 256M\n"},
      {"CR LF line ends", "RamSize = 256M\r\nTscHz = 2.4GHz\r\n"},
      {"no last line end", "TscHz = 3.6G"},
      {"empty", ""},
  };
  for (const Case &C : Cases) {
    ProgramResult R = Run({"boot", "--fv", "none", "--board", Write("ok.board", C.Text)});
    EXPECT_EQ(R.Status, (int)Outcome::Halt) << C.Name << "\n" << R.Err;
  }
}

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
       "^dxe-emu: boot failed: the core refused firmware volume '.*/short\\.fv' \\(.*/outcome\\."
       "board:1, at 0x[0-9a-f]+\\): its header does not describe the buffer \\(the run ended: "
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
  for (const Case &C : Cases) {
    // Without a volume of their own, boots take none (not the build's).
    std::string Board = Write("outcome.board", C.Board.find("FirmwareVolumes") == std::string::npos
                                                   ? C.Board + "FirmwareVolumes = none\n"
                                                   : C.Board);
    // A wait in the stub ends at the run's limit: a short one keeps the test short.
    ProgramResult R =
        Run({"boot", "--board", Board, "--time-limit", "1s"}, StdoutKind::Pipe, C.Program);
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

TEST_F(DxeEmuCli, Com1OnStdioCarriesTheBootLogWithTerminalLineEnds) {
  ProgramResult R = Run({"boot", "--fv", "none", "--com1", "stdio"});
  EXPECT_EQ(R.Status, (int)Outcome::Halt) << R.Err;
  // The whole log, live, from the earlier phase's first line; not again after the run.
  EXPECT_EQ(R.Out.rfind("PEI: memory initialised, handing off to the DXE core\r\n", 0), 0u)
      << R.Out;
  EXPECT_NE(R.Out.find("\r\nDXE core: architectural protocols missing"), std::string::npos);
  EXPECT_EQ(R.Out.find("\n\r"), std::string::npos);
  EXPECT_EQ(R.Out.find("dxe-emu: boot log"), std::string::npos);
  for (size_t I = R.Out.find('\n'); I != std::string::npos; I = R.Out.find('\n', I + 1))
    ASSERT_EQ(R.Out[I - 1], '\r') << "a line feed without its carriage return";
  // The report that does not repeat the log still comes.
  EXPECT_NE(R.Err.find("dxe-emu: port-0x80 watch armed"), std::string::npos) << R.Err;

  // A board can keep the serial flag off under a peer.
  ProgramResult Quiet = Run({"boot", "--fv", "none", "--com1", "stdio", "--board",
                             Write("quiet.board", "DiagSerialAttached = false\n")});
  EXPECT_EQ(Quiet.Out.rfind("dxe-emu: boot log (", 0), 0u) << Quiet.Out;
}

// A client that connects after start-up still receives everything the
// firmware sent, from the first byte: by default the program waits for it.
TEST_F(DxeEmuCli, Com1TcpClientReceivesTheWholeOutput) {
  std::string Received;
  std::thread Client;
  ProgramRun P;
  P.Args = {DXE_EMU, "boot", "--fv", "none", "--com1", "tcp:0"};
  P.OnErrLine = [&](const std::string &Line) {
    int Port = Com1ListeningPort(Line);
    if (Port < 0)
      return;
    Client = std::thread([&Received, Port] {
      int Fd = ConnectToLoopback(Port);
      ASSERT_GE(Fd, 0);
      char Buffer[4096];
      for (ssize_t N; (N = read(Fd, Buffer, sizeof Buffer)) > 0;)
        Received.append(Buffer, (size_t)N);
      close(Fd);
    });
  };
  ProgramResult R = RunProgram(P);
  ASSERT_TRUE(Client.joinable()) << "no listening line:\n" << R.Err;
  Client.join();
  ExpectCleanRun(R, "tcp:0");
  EXPECT_EQ(R.Status, (int)Outcome::Halt) << R.Err;

  // What the client got is the boot log printed after the run, line for
  // line, with CR LF line ends.
  const std::string Header = "dxe-emu: boot log (";
  ASSERT_EQ(R.Out.rfind(Header, 0), 0u) << R.Out;
  std::string Log = R.Out.substr(R.Out.find('\n') + 1);
  std::string Plain = std::regex_replace(Received, std::regex("\r\n"), "\n");
  EXPECT_EQ(Plain, Log);
  EXPECT_EQ(Received.rfind("PEI: memory initialised", 0), 0u) << Received;
  EXPECT_EQ(Plain.find('\r'), std::string::npos);
}

TEST_F(DxeEmuCli, Com1TcpWaitEndsOrIsSkipped) {
  // Nobody comes: the run ends before the firmware starts, with its own status.
  ProgramResult Late = Run({"boot", "--fv", "none", "--com1", "tcp:0", "--com1-wait", "200ms"});
  EXPECT_EQ(Late.Status, (int)Outcome::NoCom1Client) << Late.Err;
  EXPECT_TRUE(std::regex_search(Late.Err,
                                std::regex("^dxe-emu: COM1 listening on 127\\.0\\.0\\.1:[0-9]+\n")))
      << Late.Err;
  EXPECT_EQ(LastLine(Late.Err).rfind("dxe-emu: no COM1 client: nobody connected to 127.0.0.1:", 0),
            0u)
      << Late.Err;
  EXPECT_EQ(Late.Out, "");

  // Not waiting: the firmware runs at once; its output falls off the line.
  ProgramResult Now = Run({"boot", "--fv", "none", "--com1", "tcp:0", "--com1-wait", "0"});
  EXPECT_EQ(Now.Status, (int)Outcome::Halt) << Now.Err;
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

// The board's variable store keeps the non-volatile variables between
// runs: the first boot writes it, the second (without a volume, so that no
// firmware sets anything) finds the first boot's non-volatile variables
// (attributes 0x7) in it.
TEST_F(DxeEmuCli, TheVariableStoreKeepsVariablesBetweenRuns) {
  std::string Board = Write("vars.board", "VariableStore = vars.bin\n");
  // The default board's recovery boot leaves a non-volatile variable.
  ProgramResult First =
      Run({"boot", "--fv", BOOT_VOLUME, "--board", DEFAULT_BOARD, "--board", Board});
  EXPECT_EQ(First.Status, (int)Outcome::OsHandOff) << First.Err;
  struct stat St;
  ASSERT_EQ(stat((Dir + "/vars.bin").c_str(), &St), 0) << "no store after the first boot";
  EXPECT_GT(St.st_size, 32);
  std::smatch Listed;
  ASSERT_TRUE(std::regex_search(First.Err, Listed, std::regex("dxe-emu: [0-9]+ variables:\n")))
      << First.Err;
  // No temporary file is left beside it.
  EXPECT_NE(stat((Dir + "/vars.bin.new").c_str(), &St), 0);

  ProgramResult Second = Run({"boot", "--fv", "none", "--board", Board});
  EXPECT_EQ(Second.Status, (int)Outcome::Halt) << Second.Err;
  std::regex NonVolatile("\n(dxe-emu:   [^\n]* attributes 0x7,[^\n]*)");
  std::vector<std::string> Kept;
  for (std::sregex_iterator It(First.Err.begin(), First.Err.end(), NonVolatile), End; It != End;
       ++It)
    Kept.push_back((*It)[1]);
  ASSERT_FALSE(Kept.empty()) << "the first boot set no non-volatile variable:\n" << First.Err;
  for (const std::string &Line : Kept)
    EXPECT_NE(Second.Err.find(Line), std::string::npos) << Line << "\n" << Second.Err;
}

// A COM1 client that leaves is said; a new one may attach; when nobody
// does, the run's limit ends the wait as when standard input ends.
TEST_F(DxeEmuCli, Com1TcpClientThatLeavesIsSaidAndTheLimitAppliesAgain) {
  auto Connect = [](int Port) {
    int Fd = ConnectToLoopback(Port);
    EXPECT_GE(Fd, 0);
    return Fd;
  };
  // Reads until Text has arrived (or the line ends).
  auto ReadUntil = [](int Fd, const std::string &Text) {
    std::string Got;
    char Buffer[4096];
    for (ssize_t N;
         Got.find(Text) == std::string::npos && (N = read(Fd, Buffer, sizeof Buffer)) > 0;)
      Got.append(Buffer, (size_t)N);
    return Got;
  };
  for (bool Return : {false, true}) {
    std::thread Clients;
    ProgramRun P;
    P.Args = {DXE_EMU,          "boot",   "--fv",  "none",         "--board",
              PANIC_DEMO_BOARD, "--com1", "tcp:0", "--time-limit", "300ms"};
    P.OnErrLine = [&](const std::string &Line) {
      int Port = Com1ListeningPort(Line);
      if (Port < 0)
        return;
      Clients = std::thread([&, Port] {
        int First = Connect(Port);
        EXPECT_NE(ReadUntil(First, "Waiting for debugger...").find("Waiting for debugger..."),
                  std::string::npos);
        close(First);
        if (!Return)
          return;
        int Second = Connect(Port);
        EXPECT_EQ(write(Second, "g\n", 2), 2);
        ReadUntil(Second, "\x01never");
        close(Second);
      });
    };
    ProgramResult R = RunProgram(P);
    ASSERT_TRUE(Clients.joinable()) << R.Err;
    Clients.join();
    ExpectCleanRun(R, "tcp client leaves");
    EXPECT_TRUE(std::regex_search(
        R.Err, std::regex("dxe-emu: COM1: the client on 127\\.0\\.0\\.1:[0-9]+ closed the "
                          "connection; the run ends in 300 ms of virtual time unless a new client "
                          "connects\n")))
        << R.Err;
    if (Return) {
      // The new client resumed the boot, which went on to its end.
      EXPECT_NE(R.Err.find("dxe-emu: COM1: a new client connected to 127.0.0.1:"),
                std::string::npos)
          << R.Err;
      EXPECT_EQ(R.Status, (int)Outcome::Halt) << R.Err;
    } else {
      EXPECT_EQ(R.Status, (int)Outcome::DebuggerWait) << R.Err;
    }
  }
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

// ---- What the volumes given explain, and what they do not ----------------------------

// A run is blamed on its volumes only for what the core said or did with
// them: a driver it could not read fails the boot, a volume it did not
// produce is named with the core's reason, while a run its limit cut short
// says the limit. A program with no build beside it says where it looked
// for a boot volume. DIR in an argument stands for the test's folder,
// BOOT for the build's boot volume.
TEST_F(DxeEmuCli, TheVolumesGivenAreBlamedOnlyForWhatTheCoreDid) {
  // ChipsetDxe's first section, the GUID-defined one around its dependency
  // expression and image, renamed by one bit: no extractor takes it.
  std::ifstream BootVolume(BOOT_VOLUME, std::ios::binary);
  std::string Volume(std::istreambuf_iterator<char>(BootVolume), {});
  const std::string ChipsetDxe("\xAF\xD2\xCA\x16\xA5\x09\xC1\x4F\xA9\xE8\xBF\x27\x99\xDE\xAE\x21",
                               16);
  constexpr size_t kFileHeader = 24, kSectionType = 3, kSectionGuid = 4;
  size_t File = Volume.find(ChipsetDxe);
  ASSERT_NE(File, std::string::npos);
  ASSERT_EQ(Volume[File + kFileHeader + kSectionType], '\x02') << "no GUID-defined section first";
  Volume[File + kFileHeader + kSectionGuid] ^= 0x01;
  Write("depex.fv", Volume);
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
  for (const Case &C : Cases) {
    std::vector<std::string> Args = {"boot"};
    for (std::string A : C.Args) {
      if (A == "BOOT")
        A = BOOT_VOLUME;
      else if (size_t At = A.find("DIR"); At != std::string::npos)
        A.replace(At, 3, Dir);
      Args.push_back(A);
    }
    ProgramResult R = Run(Args, StdoutKind::Pipe, C.Program);
    EXPECT_EQ(R.Status, (int)C.Expected) << C.What << "\n" << LastLine(R.Err);
    std::string Final = LastLine(R.Err);
    EXPECT_TRUE(std::regex_match(Final, std::regex(C.Final))) << C.What << "\n" << Final;
    std::string Shows = std::regex_replace(C.Shows, std::regex("DIR"), Dir);
    EXPECT_TRUE(std::regex_search(R.Err, std::regex(Shows))) << C.What << "\n" << R.Err;
    if (*C.Absent != '\0')
      EXPECT_EQ(R.Err.find(C.Absent), std::string::npos) << C.What << "\n" << R.Err;
  }
}

// ---- COM1 on TCP with nobody connected; signals sent from outside ----------

// The virtual time of the final line, as printed.
std::string FinalVirtualTime(const std::string &Err) {
  std::smatch M;
  std::string Final = LastLine(Err);
  return std::regex_search(Final, M, std::regex("\\(virtual time ([0-9.]+) s,")) ? M[1].str()
                                                                                 : "none";
}

// Output on a line nobody listens to is lost and costs nothing: the boot
// with nobody on COM1's port ends at the virtual time it ends at with a
// client that never says a word, and with nothing on COM1's line at all
// (the firmware echoing its log to it just the same). A client could
// still have connected at any point of it.
TEST_F(DxeEmuCli, Com1TcpWithNobodyConnectedTakesTheVirtualTimeOfASilentClient) {
  const std::vector<std::string> Boot = {"boot", "--fv", BOOT_VOLUME, "--board", DEFAULT_BOARD};
  auto With = [&Boot](std::vector<std::string> More) {
    std::vector<std::string> Args = Boot;
    Args.insert(Args.end(), More.begin(), More.end());
    return Args;
  };
  // Nothing on COM1, but the firmware told to echo its log there all the same.
  ProgramResult Unattached =
      Run(With({"--com1", "none", "--board", Write("echo.board", "DiagSerialAttached = true\n")}));
  ProgramResult Nobody = Run(With({"--com1", "tcp:0", "--com1-wait", "0"}));

  std::thread Client;
  ProgramRun P;
  P.Args = {DXE_EMU};
  for (const std::string &A : With({"--com1", "tcp:0"}))
    P.Args.push_back(A);
  P.OnErrLine = [&Client](const std::string &Line) {
    int Port = Com1ListeningPort(Line);
    if (Port < 0)
      return;
    Client = std::thread([Port] {
      int Fd = ConnectToLoopback(Port);
      ASSERT_GE(Fd, 0);
      char Buffer[4096];
      while (read(Fd, Buffer, sizeof Buffer) > 0) {
      }
      close(Fd);
    });
  };
  ProgramResult Silent = RunProgram(P);
  ASSERT_TRUE(Client.joinable()) << "no listening line:\n" << Silent.Err;
  Client.join();
  ExpectCleanRun(Silent, "a silent client");

  for (const ProgramResult *R : {&Unattached, &Nobody, &Silent})
    EXPECT_EQ(R->Status, (int)Outcome::OsHandOff) << R->Err;
  EXPECT_NE(FinalVirtualTime(Unattached.Err), "none") << Unattached.Err;
  EXPECT_EQ(FinalVirtualTime(Nobody.Err), FinalVirtualTime(Silent.Err))
      << "nobody connected:\n"
      << LastLine(Nobody.Err) << "\na silent client:\n"
      << LastLine(Silent.Err);
  EXPECT_EQ(FinalVirtualTime(Silent.Err), FinalVirtualTime(Unattached.Err))
      << "a silent client:\n"
      << LastLine(Silent.Err) << "\nnothing on COM1:\n"
      << LastLine(Unattached.Err);
}

// The children of the calling thread (the one that forked them).
std::vector<pid_t> ChildrenOfThisThread() {
  std::ifstream In("/proc/self/task/" + std::to_string(gettid()) + "/children");
  std::vector<pid_t> Pids;
  for (pid_t Pid; In >> Pid;)
    Pids.push_back(Pid);
  return Pids;
}

// A fault's signal sent by another process while the firmware waits for a
// debugger is no firmware exception: the run says who sent it and ends by
// that signal, as SIGTERM ends it.
TEST_F(DxeEmuCli, SignalsSentFromOutsideEndTheRunByThatSignal) {
  rlimit NoCore = {0, 0}; // the runs that end by SIGSEGV and the like leave no core file
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &NoCore), 0);
  for (int Sig : {SIGSEGV, SIGILL, SIGTRAP}) {
    SCOPED_TRACE(sigabbrev_np(Sig));
    std::thread Client;
    ProgramRun P;
    P.Args = {DXE_EMU,          "boot",   "--fv",  "none",         "--board",
              PANIC_DEMO_BOARD, "--com1", "tcp:0", "--time-limit", "300ms"};
    P.OnErrLine = [&Client, Sig](const std::string &Line) {
      int Port = Com1ListeningPort(Line);
      if (Port < 0)
        return;
      std::vector<pid_t> Children = ChildrenOfThisThread();
      ASSERT_EQ(Children.size(), 1u);
      Client = std::thread([Port, Sig, Program = Children[0]] {
        int Fd = ConnectToLoopback(Port);
        ASSERT_GE(Fd, 0);
        std::string Got;
        char Buffer[4096];
        for (ssize_t N; Got.find("Waiting for debugger...") == std::string::npos &&
                        (N = read(Fd, Buffer, sizeof Buffer)) > 0;)
          Got.append(Buffer, (size_t)N);
        EXPECT_NE(Got.find("Waiting for debugger..."), std::string::npos) << Got;
        EXPECT_EQ(kill(Program, Sig), 0);
        close(Fd);
      });
    };
    ProgramResult R = RunProgram(P);
    ASSERT_TRUE(Client.joinable()) << "no listening line:\n" << R.Err;
    Client.join();
    EXPECT_EQ(R.Signal, Sig) << "exit status " << R.Status << "\n" << R.Err;
    EXPECT_EQ(LastLine(R.Err), std::string("dxe-emu: outside signal: SIG") + sigabbrev_np(Sig) +
                                   " (" + sigdescr_np(Sig) + ") sent by pid " +
                                   std::to_string(getpid()) +
                                   " is no processor exception; the run ends by it")
        << R.Err;
  }
}

// No output of a run names one of its inputs (the same file under any name,
// or a file in a folder the firmware is served) or another output, and the
// variable store, read and written, is no other input or output: each such
// run is refused with one line before anything runs, and every file is left
// as it was (the ACPI dump's folder is not made either). DIR in an argument
// stands for the test's folder.
TEST_F(DxeEmuCli, NoOutputReplacesAnInputOrAnotherOutput) {
  const std::string Qim = "the recovery image the firmware is served";
  Folder("recovery");
  Write("recovery/qim", Qim);
  Folder("disk");
  Folder("disk/sub");
  Folder("acpi");
  Folder("folder");
  // A table of the board: a header whose length is the file's.
  Write("acpi/SSDT.dat", "SSDT\x24"s + std::string(31, '\0'));
  std::ifstream KeyFile(std::string(TEST_KEY_DIR) + "/platform.pem");
  Write("key.pem", std::string(std::istreambuf_iterator<char>(KeyFile), {}));
  ASSERT_EQ(symlink("key.pem", (Dir + "/key-link.pem").c_str()), 0);
  ASSERT_EQ(symlink("out.bin", (Dir + "/out-link").c_str()), 0); // dangling: made by the run
  Write("input.fv", "a volume the run must not lose");
  Write("flash.bin", std::string(4096, '\xFF'));
  Write("recovery.board", "RecoveryFolder = recovery\n");
  Write("disk.board", "FileSystemFolder = disk\n");
  Write("store-self.board", "VariableStore = store-self.board\n");
  Write("store-key.board", "TrustedKey1 = key.pem\nVariableStore = key.pem\n");
  Write("store-key-link.board", "TrustedKey3 = key.pem\nVariableStore = key-link.pem\n");
  Write("store-flash.board", "FlashImage = flash.bin\nVariableStore = flash.bin\n");
  Write("store-fv.board", "VariableStore = input.fv\n");
  Write("store-recovery.board", "RecoveryFolder = recovery\nVariableStore = recovery/vars.bin\n");
  Write("store-new.board", "VariableStore = vars.bin\n");
  Write("table.board", "AcpiTable = acpi/SSDT.dat\n");
  Write("flashdir.board", "FlashImage = folder\n");
  // Every file of the folder, to see that a refused run changed none.
  auto Files = [&] {
    std::map<std::string, std::string> Out;
    for (const auto &E : std::filesystem::recursive_directory_iterator(Dir)) {
      std::ifstream In(E.path(), std::ios::binary);
      Out[E.path().string()] =
          E.is_symlink()        ? "-> " + std::filesystem::read_symlink(E.path()).string()
          : E.is_regular_file() ? std::string(std::istreambuf_iterator<char>(In), {})
                                : "folder";
    }
    return Out;
  };
  const std::string Replace = "; an output may not replace an input of the run";
  const std::string Share = "; two outputs of a run may not share a file";
  const std::string Store = "; the store may be no other input or output of the run";
  struct Case {
    std::vector<std::string> Args;
    const char *Start;  // the error line's first words; DIR is the folder
    std::string Ending; // its last words
  };
  const Case Cases[] = {
      // Two outputs, one file: by name, through a link to the file to be made.
      {{"--pcap", "DIR/out.bin", "--dump-smbios", "DIR/out.bin"},
       "dxe-emu: --dump-smbios: 'DIR/out.bin' is also the capture file (--pcap)",
       Share},
      {{"--pcap", "DIR/out.bin", "--dump-smbios", "DIR/out-link"},
       "dxe-emu: --dump-smbios: 'DIR/out-link' is also the capture file (--pcap)",
       Share},
      // Outputs in a folder the firmware is served, made or replaced.
      {{"--board", "DIR/recovery.board", "--dump-smbios", "DIR/recovery/qim"},
       "dxe-emu: --dump-smbios: 'DIR/recovery/qim' lies in the recovery folder 'DIR/recovery' "
       "(DIR/recovery.board:1)",
       Replace},
      {{"--board", "DIR/recovery.board", "--pcap", "DIR/recovery/capture.pcap"},
       "dxe-emu: --pcap: 'DIR/recovery/capture.pcap' lies in the recovery folder",
       Replace},
      {{"--board", "DIR/disk.board", "--pcap", "DIR/folder/../disk/sub/capture.pcap"},
       "dxe-emu: --pcap: 'DIR/folder/../disk/sub/capture.pcap' lies in the board's disk folder "
       "'DIR/disk' (DIR/disk.board:1)",
       Replace},
      {{"--board", "DIR/recovery.board", "--dump-acpi", "DIR/recovery/acpi"},
       "dxe-emu: --dump-acpi: 'DIR/recovery/acpi' lies in the recovery folder",
       Replace},
      {{"--board", "DIR/table.board", "--dump-acpi", "DIR/acpi"},
       "dxe-emu: --dump-acpi: the dump may write 'DIR/acpi/SSDT.dat', the ACPI table "
       "(DIR/table.board:1)",
       Replace},
      {{"--pcap", "DIR/acpi/XSDT.dat", "--dump-acpi", "DIR/acpi"},
       "dxe-emu: --dump-acpi: the dump may write 'DIR/acpi/XSDT.dat', the capture file (--pcap)",
       Share},
      // The variable store is no other input or output.
      {{"--board", "DIR/store-self.board"},
       "dxe-emu: DIR/store-self.board:1: variable store 'DIR/store-self.board' is the board file "
       "(--board)",
       Store},
      {{"--board", "DIR/store-key.board"},
       "dxe-emu: DIR/store-key.board:2: variable store 'DIR/key.pem' is the trusted key "
       "(DIR/store-key.board:1)",
       Store},
      {{"--board", "DIR/store-key-link.board"},
       "dxe-emu: DIR/store-key-link.board:2: variable store 'DIR/key-link.pem' is the trusted key",
       Store},
      {{"--board", "DIR/store-flash.board"},
       "dxe-emu: DIR/store-flash.board:2: variable store 'DIR/flash.bin' is the flash image",
       Store},
      {{"--board", "DIR/store-fv.board", "--fv", "DIR/input.fv"},
       "dxe-emu: DIR/store-fv.board:1: variable store 'DIR/input.fv' is the firmware volume (--fv)",
       Store},
      {{"--board", "DIR/store-recovery.board"},
       "dxe-emu: DIR/store-recovery.board:2: variable store 'DIR/recovery/vars.bin' lies in the "
       "recovery folder",
       Store},
      {{"--board", "DIR/store-new.board", "--pcap", "DIR/vars.bin"},
       "dxe-emu: DIR/store-new.board:1: variable store 'DIR/vars.bin' is also the capture file "
       "(--pcap)",
       Store},
      // The dump's folder is made only once the configuration is known good.
      {{"--board", "DIR/flashdir.board", "--dump-acpi", "DIR/new/acpi"},
       "dxe-emu: DIR/flashdir.board:1: flash image 'DIR/folder' is a directory",
       ""},
  };
  auto InDir = [&](std::string Text) { return std::regex_replace(Text, std::regex("DIR"), Dir); };
  for (const Case &C : Cases) {
    const std::map<std::string, std::string> Before = Files();
    std::vector<std::string> Args = {"boot"};
    for (const std::string &A : C.Args)
      Args.push_back(InDir(A));
    if (std::find(Args.begin(), Args.end(), "--fv") == Args.end())
      Args.insert(Args.end(), {"--fv", "none"});
    std::string Start = InDir(C.Start);
    ProgramResult R = Run(Args);
    EXPECT_EQ(R.Status, (int)Outcome::Config) << Start << "\n" << R.Err;
    EXPECT_EQ(R.Err.rfind(Start, 0), 0u) << "expected: " << Start << "\n     got: " << R.Err;
    EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 1) << R.Err;
    EXPECT_NE(R.Err.find(C.Ending + "\n"), std::string::npos) << R.Err;
    EXPECT_EQ(R.Out, "") << Start;
    std::map<std::string, std::string> After = Files();
    std::string Changed;
    for (const auto &[Path, Contents] : After)
      if (!Before.count(Path) || Before.at(Path) != Contents)
        Changed += " " + Path;
    for (const auto &[Path, Contents] : Before)
      if (!After.count(Path))
        Changed += " " + Path + " (gone)";
    EXPECT_EQ(Changed, "") << Start;
  }

  // Outputs beside the inputs, and devices that take any output, are fine.
  ProgramResult R = Run({"boot", "--fv", "none", "--board", Dir + "/recovery.board", "--pcap",
                         Dir + "/capture.pcap", "--dump-smbios", Dir + "/smbios.bin", "--dump-acpi",
                         Dir + "/acpi"});
  EXPECT_EQ(R.Status, (int)Outcome::Halt) << R.Err;
  R = Run({"boot", "--fv", "none", "--pcap", "/dev/null", "--dump-smbios", "/dev/null"});
  EXPECT_EQ(R.Status, (int)Outcome::Halt) << R.Err;
}

} // namespace
} // namespace emu::test
