// dxe-emu's command line as a user drives it: the help lists every option
// and status, bad input of every kind is refused with a configuration error
// that names where it came from, and board text from other editors is read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "emu/cli/tests/DxeEmuCliFixture.h"
#include "emu/machine/Outcome.h"

namespace emu::test {
namespace {

using namespace std::string_literals;

// Checks the help only by substring search, so the wording around each item may change freely.
// Adding a name to kOutcomes without putting it in the help text fails the loop below.
TEST_F(DxeEmuCli, HelpListsEveryOptionWithItsDefaultAndEveryExitStatus) {
  ProgramResult R = Run({"--help"});
  EXPECT_EQ(R.Status, 0);
  // Each option is matched with its placeholder word, as in "--board FILE", so renaming a
  // placeholder in the help breaks this list.
  for (const char *Option : {"--board FILE", "--fv FILE", "--com1 PEER", "--com1-wait TIME",
                             "--trace", "--version", "--help", "outcomes", "STATUS"})
    EXPECT_NE(R.Out.find(Option), std::string::npos) << Option << "\n" << R.Out;
  // Only requires "=forever" to appear somewhere in the output; which option's default it belongs
  // to is not checked.
  EXPECT_NE(R.Out.find("=forever"), std::string::npos) << R.Out;
  for (const OutcomeInfo &O : kOutcomes)
    EXPECT_NE(R.Out.find(O.Name), std::string::npos) << O.Name;
  // How a peer relates to the record's serial flag is said.
  EXPECT_NE(R.Out.find("DiagSerialAttached"), std::string::npos);
  // Only the phrase is checked, not which option's entry holds it.
  EXPECT_NE(R.Out.find("replace the board's FirmwareVolumes"), std::string::npos);

  // Only the exit status of the per-command help is checked, not its text.
  EXPECT_EQ(Run({"boot", "--help"}).Status, 0);
  ProgramResult Version = Run({"--version"});
  EXPECT_EQ(Version.Status, 0);
  // rfind with position 0 is a prefix test: it yields 0 only when the output starts with "dxe-emu
  // ".
  EXPECT_EQ(Version.Out.rfind("dxe-emu ", 0), 0u) << Version.Out;
}

// Each bad input: the configuration error's status and the first words of
// its one line. DIR in an argument stands for the test's folder.
TEST_F(DxeEmuCli, BadInputIsAConfigurationErrorThatSaysWhere) {
  // Every file a row names is made here, before any run starts, because the rows run side by side
  // and each path must already be in its expected state.
  Folder("folder");
  // A FIFO is a named pipe, the "is a FIFO" row's input; the ASSERT stops the test if the folder
  // cannot hold one.
  ASSERT_EQ(mkfifo((Dir + "/fifo").c_str(), 0644), 0);
  Write("empty", "");
  Folder("vars-dir");
  // 1 << 30 bytes is 1 GiB, which the error prints as "1 GiB".
  Sparse("big.fv", 1LL << 30);
  // Two volumes of 10 << 20 bytes (10 MiB) each: together 20 MiB, more than the 15 MiB that
  // small.board's 64 MiB of RAM leaves. So the second one, ten2.fv, is the one named.
  Sparse("ten1.fv", 10 << 20);
  Sparse("ten2.fv", 10 << 20);
  Write("small.board", "RamSize = 64M\n");
  // One byte more than 1 MiB, which the error prints rounded as "1.0 MiB".
  Sparse("big.board", (1 << 20) + 1);
  // One byte more than 16 MiB, printed as "16.0 MiB".
  Sparse("big-flash.bin", (16 << 20) + 1);
  Write("nul.board", "RamSize = 512M\nTrace = o\0n\n"s);
  // The literal is split after \x7F so that the hex escape ends there; "\x7FELF" would read E and
  // F as more hex digits.
  Write("binary.board", "\x7F"
                        "ELF\x02\x01\x01\0\0\0\0\0"s);
  // \xE9 alone is not valid UTF-8. "RomInfoText = caf" is 17 characters, so the byte is at column
  // 18.
  Write("latin1.board", "RomInfoText = caf\xE9\n");
  Write("suffix.board", "RamSize = 512Q\n");
  Write("fraction.board", "RamSize = 1.7K\n");
  // 0x400000 plus 16 MiB (0x1000000) gives 0x1400000, so the last RAM byte is 0x13fffff, as the
  // expected message says.
  Write("image.board", "RamBase = 0x400000\nRamSize = 16M\n");
  Write("zero.board", "RamBase = 0\nRamSize = 16M\n");
  // 32 MiB allows at most 16 MiB of hand-off area, less than the 17 MiB needed.
  Write("tiny.board", "RamSize = 32M\n");
  Write("flashdir.board", "FlashImage = folder\n");
  Write("bigflash.board", "FlashImage = big-flash.bin\n");
  Write("varsdir.board", "VariableStore = vars-dir\n");
  Write("varsnowhere.board", "VariableStore = missing/vars.bin\n");
  Write("volumes.board", "FirmwareVolumes = empty\n");
  // The file holds a backslash, x, 0, a, b. The error says the path holds a non-text byte, so the
  // board reader takes this as an escape for byte 0x0a.
  Write("escape.board", "FlashImage = a\\x0ab\n");
  Write("key.board", "TrustedKey2 = /dev/zero\n");
  Write("notkey.board", "TrustedKey0 = small.board\n");
  Write("disk.board", "FileSystemFolder = empty\n");
  Write("blob.board", "PlatformData = PcieTopology empty\nPlatformData = SataPortList /dev/zero\n");
  const std::string Input = "a volume the run must not lose";
  Write("input.fv", Input);
  // A hard link makes linked.fv the same file as input.fv under another name. The --pcap row needs
  // this to show that outputs are matched to inputs by file, not by path text.
  ASSERT_EQ(link((Dir + "/input.fv").c_str(), (Dir + "/linked.fv").c_str()), 0);
  const std::string Ok = "RamSize = 512M\n";
  Write("ok.board", Ok);
  struct Case {
    std::vector<std::string> Args;
    const char *Start; // the error line's first words; DIR is the folder
  };
  // Every row must end with the configuration-error status and a one-line stderr starting with
  // Start.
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
  // The rows run side by side: nothing of one reaches another.
  std::vector<ProgramRun> Runs;
  // Runs is filled in the order of Cases, so Results[I] below belongs to Cases[I].
  for (const Case &C : Cases) {
    std::vector<std::string> Args;
    for (std::string A : C.Args) {
      // Only the first DIR in an argument is replaced; each argument here holds at most one.
      if (size_t At = A.find("DIR"); At != std::string::npos)
        A.replace(At, 3, Dir);
      Args.push_back(A);
    }
    // Boots that name no volume (on the command line or in a board) take
    // none, not the build's.
    bool NamesVolumes = std::find(Args.begin(), Args.end(), "--fv") != Args.end();
    // Only regular board files of at most 4096 bytes are opened. Reading the FIFO would block with
    // no writer, reading /dev/zero would not end, and the sparse big.board need not be read.
    for (size_t I = 1; I < Args.size(); ++I) {
      struct stat St;
      if (Args[I - 1] != "--board" || stat(Args[I].c_str(), &St) != 0 || !S_ISREG(St.st_mode) ||
          St.st_size > 4096)
        continue;
      std::ifstream BoardFile(Args[I]);
      std::string Text(std::istreambuf_iterator<char>(BoardFile), {});
      NamesVolumes = NamesVolumes || Text.find("FirmwareVolumes") != std::string::npos;
    }
    // For example, {"boot", "--bogus"} becomes "boot --fv none --bogus". volumes.board names
    // FirmwareVolumes, so it gets no --fv none and its empty volume is reached.
    if (!Args.empty() && Args[0] == "boot" && !NamesVolumes)
      Args.insert(Args.begin() + 1, {"--fv", "none"});
    Args.insert(Args.begin(), DXE_EMU);
    Runs.push_back({Args});
  }
  // Results come back in the order of Runs.
  std::vector<ProgramResult> Results = RunEach(Runs);
  for (size_t I = 0; I < std::size(Cases); ++I) {
    const ProgramResult &R = Results[I];
    // The expected text gets the same DIR replacement as the arguments, so it matches the real
    // folder path in the message.
    std::string Start = std::regex_replace(Cases[I].Start, std::regex("DIR"), Dir);
    EXPECT_EQ(R.Status, (int)Outcome::Config) << Start << "\n" << R.Err;
    EXPECT_EQ(R.Err.rfind(Start, 0), 0u) << "expected: " << Start << "\n     got: " << R.Err;
    // One line, and nothing ran.
    EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 1) << R.Err;
    EXPECT_EQ(R.Out, "") << Start;
  }
  // The inputs named as outputs are whole.
  std::ifstream Volume(Dir + "/input.fv", std::ios::binary), Board(Dir + "/ok.board");
  // Byte-for-byte comparison after all runs: the outputs that named these files were refused
  // without truncating or writing them.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(Volume), {}), Input);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(Board), {}), Ok);
}

// A board that works in the plain build is refused in the sanitized one,
// where AddressSanitizer's shadow lies, with words that say so.
TEST_F(DxeEmuCli, RamInTheSanitizersShadowIsExplained) {
  // 0x80000000 plus 64 MiB (0x4000000) ends at 0x83ffffff, as the expected message says.
  std::string Board = Write("high.board", "RamBase = 0x80000000\nRamSize = 64M\n");
  ProgramResult R = Run({"boot", "--fv", "none", "--board", Board});
  // Which result is right depends on the build; in the plain build the same board boots with no
  // volume and halts.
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

// Each text must parse and boot to Halt; any read error would end the run with another status.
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
    // Every case rewrites the same ok.board. This works only because Run finishes before the next
    // Write.
    ProgramResult R = Run({"boot", "--fv", "none", "--board", Write("ok.board", C.Text)});
    EXPECT_EQ(R.Status, (int)Outcome::Halt) << C.Name << "\n" << R.Err;
  }
}

} // namespace
} // namespace emu::test
