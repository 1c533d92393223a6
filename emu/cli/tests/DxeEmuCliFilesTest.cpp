// The files of a dxe-emu run: the variable store keeps its variables
// between runs, and no output replaces an input or another output.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "emu/cli/tests/DxeEmuCliFixture.h"
#include "emu/machine/Outcome.h"
#include "tests/support/FifoReader.h"
#include "tests/support/HostGrant.h"

namespace emu::test {
namespace {

using namespace std::string_literals;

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
  Write("kept.bin", "the variables of earlier runs");
  Write("store-kept.board", "VariableStore = kept.bin\n");
  // Table files left in dump folders: second names of the inputs, and of
  // the store still to be made.
  for (const char *Name :
       {"dump-fv", "dump-board", "dump-qim", "dump-store", "dump-new-store", "dump-log"})
    Folder(Name);
  ASSERT_EQ(link((Dir + "/input.fv").c_str(), (Dir + "/dump-fv/XSDT.dat").c_str()), 0);
  ASSERT_EQ(symlink("../recovery.board", (Dir + "/dump-board/RSDP.dat").c_str()), 0);
  ASSERT_EQ(symlink("../recovery/qim", (Dir + "/dump-qim/SSDT.dat").c_str()), 0);
  ASSERT_EQ(symlink("../kept.bin", (Dir + "/dump-store/RSDT.dat").c_str()), 0);
  ASSERT_EQ(symlink("../vars.bin", (Dir + "/dump-new-store/RSDT.dat").c_str()), 0);
  // The run's own standard output or error, when a test sends them to a
  // file of the folder: the shell has made them before the run starts.
  Write("log", "");
  Write("err.log", "");
  Write("store-log.board", "VariableStore = log\n");
  ASSERT_EQ(symlink("../log", (Dir + "/dump-log/RSDP.dat").c_str()), 0);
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
    // Files of the folder that standard output and error go to; null: pipes.
    const char *Stdout = nullptr, *Stderr = nullptr;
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
      // Table files already in the dump's folder, written through their links.
      {{"--fv", "DIR/input.fv", "--dump-acpi", "DIR/dump-fv"},
       "dxe-emu: --dump-acpi: 'DIR/dump-fv/XSDT.dat' is the firmware volume (--fv)",
       Replace},
      {{"--board", "DIR/recovery.board", "--dump-acpi", "DIR/dump-board"},
       "dxe-emu: --dump-acpi: 'DIR/dump-board/RSDP.dat' is the board file (--board)",
       Replace},
      {{"--board", "DIR/recovery.board", "--dump-acpi", "DIR/dump-qim"},
       "dxe-emu: --dump-acpi: 'DIR/dump-qim/SSDT.dat' lies in the recovery folder 'DIR/recovery' "
       "(DIR/recovery.board:1)",
       Replace},
      {{"--board", "DIR/store-kept.board", "--dump-acpi", "DIR/dump-store"},
       "dxe-emu: --dump-acpi: 'DIR/dump-store/RSDT.dat' is the variable store "
       "(DIR/store-kept.board:1)",
       Replace},
      {{"--board", "DIR/store-new.board", "--dump-acpi", "DIR/dump-new-store"},
       "dxe-emu: --dump-acpi: 'DIR/dump-new-store/RSDT.dat' is also the variable store "
       "(DIR/store-new.board:1)",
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
      // The run's own standard output or error, by any name: the boot log
      // and the report would be lost.
      {{"--dump-smbios", "/dev/stdout"},
       "dxe-emu: --dump-smbios: '/dev/stdout' is also this run's standard output",
       Share,
       "log"},
      {{"--pcap", "DIR/log"},
       "dxe-emu: --pcap: 'DIR/log' is also this run's standard output",
       Share,
       "log"},
      {{"--dump-smbios", "DIR/err.log"},
       "dxe-emu: --dump-smbios: 'DIR/err.log' is also this run's standard error",
       Share,
       nullptr,
       "err.log"},
      {{"--board", "DIR/store-log.board"},
       "dxe-emu: DIR/store-log.board:1: variable store 'DIR/log' is also this run's standard "
       "output",
       Store,
       "log"},
      {{"--dump-acpi", "DIR/dump-log"},
       "dxe-emu: --dump-acpi: 'DIR/dump-log/RSDP.dat' is also this run's standard output",
       Share,
       "log"},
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
    ProgramRun P;
    P.Args = Args;
    if (C.Stdout != nullptr)
      P.StdoutFile = Dir + "/" + C.Stdout;
    if (C.Stderr != nullptr)
      P.StderrFile = Dir + "/" + C.Stderr;
    ProgramResult R = RunWith(P);
    EXPECT_EQ(R.Status, (int)Outcome::Config) << Start << "\n" << R.Err;
    EXPECT_EQ(R.Err.rfind(Start, 0), 0u) << "expected: " << Start << "\n     got: " << R.Err;
    EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 1) << R.Err;
    EXPECT_NE(R.Err.find(C.Ending + "\n"), std::string::npos) << R.Err;
    EXPECT_EQ(R.Out, "") << Start;
    std::map<std::string, std::string> After = Files();
    if (C.Stderr != nullptr) // it holds the error line, and nothing else
      After[P.StderrFile] = Before.at(P.StderrFile);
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
  // Asking the folder whether it takes a file left none behind.
  for (const auto &E : std::filesystem::directory_iterator(Dir + "/acpi"))
    EXPECT_EQ(E.path().filename(), "SSDT.dat");
  R = Run({"boot", "--fv", "none", "--pcap", "/dev/null", "--dump-smbios", "/dev/null"});
  EXPECT_EQ(R.Status, (int)Outcome::Halt) << R.Err;
  // A pipe as standard output takes an output too, and an output beside a
  // file that is standard output leaves that file the boot log.
  R = Run({"boot", "--fv", "none", "--dump-smbios", "/dev/stdout"});
  EXPECT_EQ(R.Status, (int)Outcome::Halt) << R.Err;
  ProgramRun ToLog;
  ToLog.Args = {"boot", "--fv", "none", "--dump-smbios", Dir + "/smbios-beside-log.bin"};
  ToLog.StdoutFile = Dir + "/log";
  R = RunWith(ToLog);
  EXPECT_EQ(R.Status, (int)Outcome::Halt) << R.Err;
  EXPECT_EQ(R.Out.rfind("dxe-emu: boot log (", 0), 0u) << R.Out;
}

// Every output that can name a file takes a FIFO as it takes a pipe: the
// run ends as it does with regular files, and the FIFO's reader gets what a
// regular file gets, through one open, so that a reader that leaves at the
// first close (cat) gets it all. The variable store, read before the run,
// is no FIFO, and one FIFO is not two outputs (their reader would leave at
// the first one's end and the second would wait for it for ever): each is
// refused before the run, the FIFO never opened.
TEST_F(DxeEmuCli, AFifoTakesAnOutputWholeThroughOneOpen) {
  struct Case {
    const char *What;
    std::vector<std::string> Args; // OUT stands for the run's output folder
    const char *File;              // in the output folder
  };
  const Case Cases[] = {
      {"--dump-smbios", {"--dump-smbios", "OUT/smbios.bin"}, "smbios.bin"},
      {"--pcap", {"--pcap", "OUT/capture.pcap"}, "capture.pcap"},
      {"a table file in the --dump-acpi folder", {"--dump-acpi", "OUT/acpi"}, "acpi/XSDT.dat"},
  };
  auto Boot = [&](const std::string &Out) {
    Folder(Out);
    Folder(Out + "/acpi");
    std::vector<std::string> Args = {"boot", "--fv", BOOT_VOLUME, "--board", DEFAULT_BOARD};
    for (const Case &C : Cases)
      for (const std::string &A : C.Args)
        Args.push_back(std::regex_replace(A, std::regex("OUT"), Dir + "/" + Out));
    return Args;
  };
  auto Contents = [&](const std::string &Name) {
    std::ifstream In(Dir + "/" + Name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), {});
  };
  const ProgramResult Files = Run(Boot("files"));
  ASSERT_EQ(Files.Status, (int)Outcome::OsHandOff) << Files.Err;

  std::vector<std::string> Args = Boot("fifos");
  std::vector<std::unique_ptr<fwtest::FifoReader>> Readers;
  for (const Case &C : Cases) {
    std::string Fifo = Dir + "/fifos/" + C.File;
    ASSERT_EQ(mkfifo(Fifo.c_str(), 0644), 0) << Fifo;
    Readers.push_back(std::make_unique<fwtest::FifoReader>(Fifo));
    ASSERT_TRUE(Readers.back()->Ready()) << Fifo;
  }
  const ProgramResult Fifos = Run(Args);
  EXPECT_EQ(Fifos.Status, Files.Status) << LastLine(Fifos.Err);
  for (size_t I = 0; I < std::size(Cases); ++I) {
    SCOPED_TRACE(Cases[I].What);
    std::string Read = Readers[I]->Finish();
    std::string Written = Contents("files/"s + Cases[I].File);
    EXPECT_GT(Written.size(), 0u);
    EXPECT_EQ(Read.size(), Written.size());
    EXPECT_TRUE(Read == Written);
    EXPECT_EQ(Readers[I]->WriterCloses(), 1) << "a reader that leaves at the first close got "
                                             << (Readers[I]->WriterCloses() > 1 ? "less" : "none");
  }

  // Refused before the run.
  ASSERT_EQ(mkfifo((Dir + "/shared").c_str(), 0644), 0);
  Write("store.board", "VariableStore = shared\n");
  Folder("tables");
  ASSERT_EQ(symlink("../shared", (Dir + "/tables/XSDT.dat").c_str()), 0);
  Folder("two-tables");
  for (const char *Name : {"two-tables/RSDP.dat", "two-tables/XSDT.dat"})
    ASSERT_EQ(symlink("../shared", (Dir + "/" + Name).c_str()), 0);
  const struct {
    std::vector<std::string> Args;
    std::string Says;
  } Refused[] = {
      {{"--board", Dir + "/store.board"},
       "dxe-emu: " + Dir + "/store.board:1: variable store '" + Dir +
           "/shared' is not a regular file"},
      {{"--pcap", Dir + "/shared", "--dump-smbios", Dir + "/shared"},
       "dxe-emu: --dump-smbios: '" + Dir +
           "/shared' is also the capture file (--pcap); two outputs of a run may not share a "
           "file"},
      {{"--dump-smbios", Dir + "/shared", "--dump-acpi", Dir + "/tables"},
       "dxe-emu: --dump-acpi: '" + Dir +
           "/tables/XSDT.dat' is also the SMBIOS dump (--dump-smbios); two outputs of a run may "
           "not share a file"},
      {{"--dump-acpi", Dir + "/two-tables"},
       "dxe-emu: --dump-acpi: '" + Dir + "/two-tables/XSDT.dat' is also the ACPI table '" + Dir +
           "/two-tables/RSDP.dat' (--dump-acpi); two outputs of a run may not share a file"},
  };
  for (const auto &C : Refused) {
    SCOPED_TRACE(C.Says);
    fwtest::FifoReader Reader(Dir + "/shared");
    ASSERT_TRUE(Reader.Ready());
    std::vector<std::string> Refuse = {"boot", "--fv", "none"};
    Refuse.insert(Refuse.end(), C.Args.begin(), C.Args.end());
    ProgramResult R = Run(Refuse);
    EXPECT_EQ(R.Status, (int)Outcome::Config);
    EXPECT_EQ(LastLine(R.Err), C.Says);
    EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 1);
    EXPECT_EQ(Reader.Finish(), "");
    EXPECT_EQ(Reader.WriterCloses(), 0);
  }
}

// An output that cannot be written ends the run. A path that cannot be made,
// or that can never take its output, is refused before anything runs (2),
// naming it and the system's reason; a file that cannot be written during
// or after the run (past a file-size limit of 0, as on a full disk, even as
// root) makes a run that booted as designed a host fault (30), whose final
// line names the file and the system's reason, and the file written before
// stays whole. A dump with nothing to write keeps the run's outcome.
TEST_F(DxeEmuCli, AnOutputThatCannotBeWrittenEndsTheRun) {
  Write("file", "a regular file");
  Folder("acpi");
  Write("vars.board", "VariableStore = vars.bin\n");
  Write("vars-under-file.board", "VariableStore = file/vars.bin\n");
  const std::vector<std::string> Boot = {"--fv", BOOT_VOLUME, "--board", DEFAULT_BOARD};
  const std::vector<std::string> None = {"--fv", "none"};
  enum class Room {
    Some,
    None,     // no room for a byte of a regular file
    ReadOnly, // the folder DIR/ro takes no new file
  };
  struct Case {
    std::vector<std::string> Booted; // Boot or None
    std::vector<std::string> Args;
    Room Made; // how much room the run has for what it writes
    Outcome Ends;
    const char *Final; // the final line's first words; DIR is the folder
    const char *Kept;  // a file of an earlier run, which stays whole
  };
  const Case Cases[] = {
      // Refused before the run: nothing ran, nothing was written.
      {None,
       {"--dump-acpi", "DIR/file"},
       Room::Some,
       Outcome::Config,
       "dxe-emu: --dump-acpi: 'DIR/file' is no folder that can be made (Not a directory)",
       nullptr},
      {None,
       {"--dump-acpi", "DIR/file/acpi"},
       Room::Some,
       Outcome::Config,
       "dxe-emu: --dump-acpi: 'DIR/file/acpi' is no folder that can be made (Not a directory)",
       nullptr},
      // An ACPI dump folder that is there already but takes no file: found
      // by making one, since root passes every permission check and only
      // the mount says no.
      {None,
       {"--dump-acpi", "DIR/ro"},
       Room::ReadOnly,
       Outcome::Config,
       "dxe-emu: --dump-acpi: folder 'DIR/ro' cannot be written (REASON)",
       "ro/RSDP.dat"},
      {None,
       {"--dump-smbios", "DIR/file/smbios.bin"},
       Room::Some,
       Outcome::Config,
       "dxe-emu: --dump-smbios: cannot write DIR/file/smbios.bin: Not a directory",
       nullptr},
      {None,
       {"--board", "DIR/vars-under-file.board"},
       Room::Some,
       Outcome::Config,
       "dxe-emu: DIR/vars-under-file.board:1: cannot look at variable store 'DIR/file/vars.bin': "
       "Not a directory",
       nullptr},
      // A file that can never take its output, found before a boot that
      // would run to its end first: a device that takes no byte, a file of
      // /proc, a folder or such a device under a table's name in the dump's
      // folder, a folder that takes no new file.
      {Boot,
       {"--dump-smbios", "/dev/full"},
       Room::Some,
       Outcome::Config,
       "dxe-emu: --dump-smbios: cannot write /dev/full: No space left on device",
       nullptr},
      {Boot,
       {"--dump-smbios", "/proc/version"},
       Room::Some,
       Outcome::Config,
       "dxe-emu: --dump-smbios: cannot write /proc/version: PROC",
       nullptr},
      {Boot,
       {"--dump-acpi", "DIR/tables"},
       Room::Some,
       Outcome::Config,
       "dxe-emu: --dump-acpi: cannot write ACPI table 'DIR/tables/XSDT.dat': Is a directory",
       "tables/RSDP.dat"},
      {Boot,
       {"--dump-acpi", "DIR/full-tables"},
       Room::Some,
       Outcome::Config,
       "dxe-emu: --dump-acpi: cannot write ACPI table 'DIR/full-tables/XSDT.dat': No space left "
       "on device",
       "full-tables/RSDP.dat"},
      {None,
       {"--dump-smbios", "DIR/ro/smbios.bin"},
       Room::ReadOnly,
       Outcome::Config,
       "dxe-emu: --dump-smbios: cannot write DIR/ro/smbios.bin: REASON",
       nullptr},
      {Boot,
       {"--board", "DIR/ro-vars.board"},
       Room::ReadOnly,
       Outcome::Config,
       "dxe-emu: DIR/ro-vars.board:1: variable store 'DIR/ro/vars.bin' cannot be replaced: REASON",
       "ro/vars.bin"},
      // Written as the run goes or after it.
      {Boot,
       {"--dump-smbios", "DIR/smbios.bin"},
       Room::None,
       Outcome::HostFault,
       "dxe-emu: host fault: --dump-smbios: cannot write DIR/smbios.bin: File too large; the run "
       "ended in OS hand-off: ",
       nullptr},
      {Boot,
       {"--dump-acpi", "DIR/acpi"},
       Room::None,
       Outcome::HostFault,
       "dxe-emu: host fault: --dump-acpi: cannot write ACPI table 'DIR/acpi/RSDP.dat': File too "
       "large; the run ended in OS hand-off: ",
       "acpi/RSDP.dat"},
      {Boot,
       {"--board", "DIR/vars.board"},
       Room::None,
       Outcome::HostFault,
       "dxe-emu: host fault: DIR/vars.board:1: cannot write variable store 'DIR/vars.bin': File "
       "too large; the run ended in OS hand-off: ",
       nullptr},
      // Without firmware no SMBIOS table is published: the dump is left
      // empty, and the halt stands.
      {None,
       {"--dump-smbios", "DIR/smbios.bin"},
       Room::None,
       Outcome::Halt,
       "dxe-emu: halt: ",
       nullptr},
  };
  auto InDir = [&](std::string Text) { return std::regex_replace(Text, std::regex("DIR"), Dir); };
  auto Contents = [&](const std::string &Name) {
    std::ifstream In(Dir + "/" + Name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), {});
  };
  const std::string Earlier = "a file of an earlier run";
  Write("acpi/RSDP.dat", Earlier);
  Folder("ro");
  Write("ro/RSDP.dat", Earlier);
  Write("ro/vars.bin", Earlier);
  Write("ro-vars.board", "VariableStore = ro/vars.bin\n");
  Folder("tables");
  Folder("tables/XSDT.dat");
  Write("tables/RSDP.dat", Earlier);
  Folder("full-tables");
  ASSERT_EQ(symlink("/dev/full", (Dir + "/full-tables/XSDT.dat").c_str()), 0);
  Write("full-tables/RSDP.dat", Earlier);
  // A folder that takes no file: for root, whom no mode bit stops, on a
  // read-only mount of its own (in a mount namespace of the run's); for
  // anyone else, without write permission.
  const bool Root = geteuid() == 0;
  const fwtest::HostGrant ReadOnlyMount =
      Root ? fwtest::ReadOnlyFolder(Dir + "/ro") : fwtest::HostGrant();
  const std::string ReadOnlyReason = Root ? "Read-only file system" : "Permission denied";
  if (!Root)
    ASSERT_EQ(chmod((Dir + "/ro").c_str(), 0555), 0);
  for (const Case &C : Cases) {
    std::vector<std::string> Args = {"boot"};
    Args.insert(Args.end(), C.Booted.begin(), C.Booted.end());
    for (const std::string &A : C.Args)
      Args.push_back(InDir(A));
    std::string What = C.Args.front() + " " + C.Args.back();
    if (C.Made == Room::ReadOnly && !ReadOnlyMount.Allows(What))
      continue;
    if (C.Made == Room::None) // SIGXFSZ ignored, a write past the limit fails with EFBIG
      Args.insert(Args.begin(), {"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"", DXE_EMU});
    if (C.Made == Room::ReadOnly && Root)
      Args.insert(Args.begin(),
                  {"-c", "exec " + ReadOnlyMount.Prefix() + "\"$0\" \"$@\"", DXE_EMU});
    bool Wrapped = C.Made == Room::None || (C.Made == Room::ReadOnly && Root);
    ProgramResult R = Wrapped ? Run(Args, StdoutKind::Pipe, "/bin/sh") : Run(Args);
    EXPECT_EQ(R.Status, (int)C.Ends) << What << "\n" << R.Err;
    std::string Final = std::regex_replace(InDir(C.Final), std::regex("REASON"), ReadOnlyReason);
    // A file of /proc opens for writing only for root, and then takes no byte.
    Final = std::regex_replace(Final, std::regex("PROC"),
                               Root ? "Input/output error" : "Permission denied");
    EXPECT_EQ(LastLine(R.Err).rfind(Final, 0), 0u)
        << What << "\nexpected: " << Final << "\n     got: " << LastLine(R.Err);
    if (C.Kept != nullptr)
      EXPECT_EQ(Contents(C.Kept), Earlier) << What;
  }
  chmod((Dir + "/ro").c_str(), 0755); // so that the folder can be removed
}

} // namespace
} // namespace emu::test
