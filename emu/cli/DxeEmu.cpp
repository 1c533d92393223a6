// dxe-emu: boots the firmware on the virtual board.
//
//   dxe-emu boot [--board FILE] [--fv FILE]... [--com1 none|stdio|tcp:PORT]
//                [--com1-wait TIME] [--time-limit TIME] [--trace]
//   dxe-emu outcomes [STATUS]
//
// `boot` ends with one line on standard error that says how the run ended;
// the exit status says the same (emu/machine/Outcome.h). `outcomes` lists
// the outcomes, or tells whether STATUS is one that `make boot` accepts.
#include "emu/cli/DxeEmu.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <exception>
#include <filesystem>

#include "emu/cli/BootOptions.h"
#include "emu/PlatformReport.h"
#include "emu/bridge/Bridge.h"
#include "emu/cli/Report.h"
#include "emu/cli/RunFiles.h"
#include "emu/machine/Ram.h"
#include "emu/standins/AcpiTables.h"
#include "emu/standins/ChipsetStandIns.h"
#include "emu/standins/EmmcStandIn.h"
#include "emu/standins/HostFiles.h"
#include "emu/standins/ImageServices.h"
#include "emu/standins/NetworkClient.h"
#include "emu/standins/PciBus.h"
#include "emu/standins/PlatformDataStandIn.h"
#include "emu/standins/PlatformBootStandIns.h"
#include "emu/standins/PlatformPolicyStandIns.h"
#include "emu/standins/StandIns.h"
#include "emu/standins/RecoveryStandIns.h"
#include "emu/standins/VariableFile.h"
#include "tools/common/CommandLine.h"
#include "tools/common/Text.h"

namespace emu {

namespace {

using WallClock = std::chrono::steady_clock;

double SecondsSince(WallClock::time_point Start) {
  return std::chrono::duration<double>(WallClock::now() - Start).count();
}

// A closed standard stream would hand its number to the next file opened
// (a volume, the TCP socket) and the program's output would land there:
// each closed one is opened on /dev/null instead.
void KeepStandardStreamsOpen() {
  for (int Fd = 0; Fd <= 2; ++Fd) {
    if (fcntl(Fd, F_GETFD) != -1)
      continue;
    int Null = open("/dev/null", Fd == 0 ? O_RDONLY : O_WRONLY);
    if (Null >= 0 && Null != Fd) {
      dup2(Null, Fd);
      close(Null);
    }
  }
}

std::string ExitStatusHelp() {
  std::string Text = "Exit statuses of boot (dxe-emu outcomes lists them):\n";
  for (const OutcomeInfo &O : kOutcomes) {
    char Line[256];
    snprintf(Line, sizeof Line, "  %3d  %-20s %s\n", O.Status, O.Name, O.Meaning);
    Text += Line;
  }
  return Text + "--help and --version exit with 0.";
}

// `dxe-emu outcomes`: the table; with a status, whether it is one that
// means the board booted as designed (exit 0) or not (exit 1).
int ListOutcomes(std::optional<long long> Asked) {
  if (Asked) {
    long long Status = *Asked;
    const OutcomeInfo *O = Status >= 0 && Status <= 255 ? FindOutcome((int)Status) : nullptr;
    printf("%lld %s: %s\n", Status, O != nullptr ? O->Name : "not an outcome of dxe-emu",
           O == nullptr          ? "an exit status dxe-emu does not give"
           : O->BootedAsDesigned ? "the board booted as designed"
                                 : "the board did not boot as designed");
    return O != nullptr && O->BootedAsDesigned ? 0 : 1;
  }
  printf("status  outcome               booted as designed  meaning\n");
  for (const OutcomeInfo &O : kOutcomes)
    printf("%6d  %-20s  %-18s  %s\n", O.Status, O.Name, O.BootedAsDesigned ? "yes" : "no",
           O.Meaning);
  return 0;
}

int ConfigError(const std::string &Message) {
  fprintf(stderr, "dxe-emu: %s\n", host::Printable(Message, 4096).c_str());
  return (int)Outcome::Config;
}

// The boot volume the build makes beside the program: build/fv/Boot.fv
// for build/emu/dxe-emu. Empty when there is none (an installed program,
// a test program elsewhere in the tree); *Tried is where it was looked for
// (empty when the program's own path cannot be read).
std::string BuildBootVolume(std::string *Tried) {
  Tried->clear();
  char Self[4096];
  ssize_t N = readlink("/proc/self/exe", Self, sizeof Self - 1);
  if (N <= 0)
    return {};
  std::filesystem::path Volume =
      (std::filesystem::path(std::string(Self, (size_t)N)).parent_path() / ".." / "fv" / "Boot.fv")
          .lexically_normal();
  *Tried = Volume.string();
  struct stat St;
  return stat(Volume.c_str(), &St) == 0 && S_ISREG(St.st_mode) ? Volume.string() : std::string();
}

// A run that waits for something nobody brings (a debugger, with no peer
// on COM1) ends after this much virtual time unless the board or
// --time-limit says otherwise.
constexpr uint64_t kDefaultTimeLimitPs = 60 * kPsPerSecond;

// Where the build's boot volume was looked for when nobody named a volume,
// and what was found there.
struct VolumeSearch {
  bool Looked = false;
  std::string Found; // empty: none
  std::string Tried; // empty: the program's own path could not be read
};

// Nobody named a volume: the build's boot volume, as `make boot` gives it.
bool UseBuildBootVolume(Board *B, VolumeSearch *Search, std::string *Error) {
  Search->Looked = B->FirmwareVolumes.empty() && !B->NoFirmwareVolumes;
  if (!Search->Looked)
    return true;
  Search->Found = BuildBootVolume(&Search->Tried);
  return Search->Found.empty() ||
         ApplyBoardKey(B, kKeyFirmwareVolumes, Search->Found, "the build's boot volume", Error);
}

// Said as the firmware starts: the volume it boots when nobody named one.
void SayBootVolume(const VolumeSearch &Search) {
  if (!Search.Found.empty()) {
    fprintf(stderr,
            "dxe-emu: no firmware volume given: booting the build's boot volume %s (--fv none "
            "boots without one)\n",
            host::Printable(Search.Found).c_str());
    fflush(stderr);
  } else if (Search.Looked) {
    // An installed program has no build beside it: without this line the
    // run would only idle to a halt, with nothing to say why.
    std::string Where = Search.Tried.empty()
                            ? "this program's own path could not be read to look for one"
                            : "none at " + host::Printable(Search.Tried);
    fprintf(stderr,
            "dxe-emu: no firmware volume given, and no boot volume of a build beside this "
            "program (%s): booting without one (--fv FILE names one, --fv none says none is "
            "wanted)\n",
            Where.c_str());
    fflush(stderr);
  }
}

// What the platform's stand-ins serve comes from the board too.
bool ConfigureStandIns(const Board &B, std::string *Error) {
  standins::ConfigurePciBus(B.PciMmioBase, B.PciMmioSize);
  standins::ConfigureNetworkClient(B); // its boot action comes first
  standins::ConfigureRecoveryStandIns(B);
  if (!standins::ConfigurePlatformData(B, Error) || !standins::ConfigureAcpiTables(B, Error) ||
      !standins::ConfigureKeyStore(B.TrustedKeyPolicy, B.TrustedKeys, Error))
    return false;
  standins::ConfigureBoardFileSystem(B.FileSystemFolder);
  standins::ConfigureChipsetStandIns(B.Chipset.StandIns);
  standins::ConfigurePlatformPolicyStandIns(B);
  standins::ConfigurePlatformBootStandIns(B);
  standins::StandIns().Bds.AtEntry = NoteMemoryAtBds;
  standins::ConfigureEmmcStandIn(B.Chipset.EmmcDriver);
  // The store the firmware's non-volatile variables live in between runs:
  // read now, written back (a new file renamed over it) as they change.
  standins::ConfigureVariableStore(B.VariableStore);
  return true;
}

// The outputs are made once every input has been read (the volumes last,
// as the hand-off is built), just before the firmware starts: a path that
// cannot be written is said now, not after the run.
bool MakeOutputs(const BootSettings &S, BoardDevices &Devices, std::string *Why) {
  // The dump's folder, filled after the run; then the files written after
  // the run, each asked whether it can take its output.
  if ((!S.AcpiDump.empty() && !MakeAcpiDumpFolder(S.AcpiDump, Why)) || !CheckOutputFiles(S, Why))
    return false;
  // The wire, captured from its first frame.
  if (!S.Capture.empty() && !Devices.Nic->Link().StartCapture(S.Capture, Why)) {
    *Why = "--pcap: " + *Why;
    return false;
  }
  return true;
}

// After the run: the capture is judged and the dumps are written. An output
// that could not be written (the capture, a dump, the variable store) fails
// a run that booted as designed, as a host fault that names the file and
// the system's reason; a run that failed already keeps its outcome, and the
// output's failure is said before it. Returns the run's outcome as the
// outputs leave it.
RunResult FinishOutputs(const BootSettings &S, BoardDevices &Devices, RunResult R) {
  auto Failed = [&R](const std::string &Why) {
    const OutcomeInfo *Info = FindOutcome((int)R.Kind);
    if (Info != nullptr && Info->BootedAsDesigned)
      R = RunResult{Outcome::HostFault, 0,
                    Why + "; the run ended in " + OutcomeName(R.Kind) + ": " + R.Message};
    else
      fprintf(stderr, "dxe-emu: %s\n", host::Printable(Why).c_str());
  };
  // A capture that lost frames does not hold what crossed the wire.
  if (!S.Capture.empty() && !Devices.Nic->Link().CaptureError().empty())
    Failed("the capture in '" + S.Capture + "' could not be written (" +
           Devices.Nic->Link().CaptureError() + ")");
  // The store was written as the firmware changed it.
  if (const std::string &Why = standins::StandIns().Variables.SaveError; !Why.empty())
    Failed(S.B.OriginOf(kKeyVariableStore) + ": " + Why);
  std::string Error;
  if (!S.SmbiosDump.empty() && !DumpSmbios(S.SmbiosDump, &Error))
    Failed("--dump-smbios: " + Error);
  if (!S.AcpiDump.empty() && !standins::DumpAcpiTables(S.AcpiDump, &Error))
    Failed("--dump-acpi: " + Error);
  return R;
}

int Boot(const BootRequest &Request, DxeEntryPoint Entry, WallClock::time_point Start) {
  BootSettings S;
  std::string Error;
  if (!ApplyBootOptions(Request, &S, &Error))
    return ConfigError(Error);
  VolumeSearch Volume;
  if (!UseBuildBootVolume(&S.B, &Volume, &Error) || !CheckBoard(S.B, &Error) ||
      !CheckOutputs(S, &Error))
    return ConfigError(Error);
  S.B.DefaultTimeLimitPs = kDefaultTimeLimitPs;
  const Board &B = S.B;
  if (!ConfigureStandIns(B, &Error))
    return ConfigError(Error);

  Machine &M = Machine::Create(B.TscHz);
  M.SetTracing(B.Trace);
  BoardDevices *Devices = TryInstallBoardDevices(M, B, &Error);
  if (Devices == nullptr)
    return ConfigError(Error);
  if (!S.Capture.empty() && !B.Nic.Present)
    return ConfigError("--pcap: the board has no network controller");
  if (TcpPeer *Peer = Devices->Com1Tcp) {
    // Said before the firmware starts, so that a client knows where to go.
    fprintf(stderr, "dxe-emu: COM1 listening on 127.0.0.1:%u\n", Peer->Port());
    fflush(stderr);
    if (S.Com1WaitUs != 0 && !Peer->WaitForClient(S.Com1WaitUs)) {
      RunResult R{Outcome::NoCom1Client, 0,
                  "nobody connected to 127.0.0.1:" + std::to_string(Peer->Port()) +
                      " within --com1-wait; the firmware did not start"};
      PrintFinalLine(R, M.Time().NowPs(), SecondsSince(Start));
      return (int)R.Kind;
    }
  }

  HandOff H;
  RunResult R = BootBoard(M, B, Entry, &H, [&](std::string *Why) {
    if (!MakeOutputs(S, *Devices, Why))
      return false;
    SayBootVolume(Volume);
    return true;
  });
  if (R.Kind == Outcome::Config)
    return ConfigError(R.Message);
  // After a boot target left the boot services, whatever ended the run is
  // what the operating system did next.
  R = CheckBootVolumes(standins::AfterOsHandOff(ClassifyRunEnd(R, B)), B, H);
  PrintRunReport(M, B, H, S.Capture);
  R = FinishOutputs(S, *Devices, R);
  PrintFinalLine(R, M.Time().NowPs(), SecondsSince(Start));
  return (int)R.Kind;
}

int Run(int Argc, char **Argv, DxeEntryPoint Entry, WallClock::time_point Start) {
  host::Tool T("dxe-emu", "Boots the DXE firmware on the virtual board.");
  CLI::App &App = T.App();
  App.require_subcommand(1);
  CLI::App *BootCommand = App.add_subcommand(
      "boot", "Boot a board. The firmware's boot log goes to standard output (or live to COM1's "
              "peer); the report of the run and one final line that says how it ended go to "
              "standard error.");
  BootRequest Request;
  RegisterBootOptions(*BootCommand, &Request);
  CLI::App *OutcomesCommand = App.add_subcommand(
      "outcomes", "List the outcomes of a boot and their exit statuses; with STATUS, exit 0 when "
                  "it means the board booted as designed, else 1.");
  std::string StatusText;
  OutcomesCommand->add_option("STATUS", StatusText, "An exit status of dxe-emu boot");
  App.footer(ExitStatusHelp());

  if (std::optional<int> Done = T.Parse(Argc, Argv))
    return *Done;
  if (OutcomesCommand->parsed()) {
    if (StatusText.empty())
      return ListOutcomes(std::nullopt);
    // Any whole number is a question with an answer (a number no run
    // gives is no outcome: 1); anything else is a bad command line.
    long long Status;
    auto [End, Failed] =
        std::from_chars(StatusText.data(), StatusText.data() + StatusText.size(), Status);
    if (Failed != std::errc() || End != StatusText.data() + StatusText.size())
      return ConfigError("STATUS: '" + StatusText + "' is not a number");
    return ListOutcomes(Status);
  }
  return Boot(Request, Entry, Start);
}

} // namespace

int DxeEmuMain(int Argc, char **Argv, DxeEntryPoint Entry) {
  WallClock::time_point Start = WallClock::now();
  KeepStandardStreamsOpen();
  // A reader that went away (a closed pipe, a peer) costs its output, not
  // the run: writes fail with EPIPE instead of killing the process.
  InstallBrokenPipeHandler();
  try {
    return Run(Argc, Argv, Entry, Start);
  } catch (const std::exception &E) {
    fprintf(stderr, "dxe-emu: %s: %s\n", OutcomeName(Outcome::HostFault),
            host::Printable(E.what()).c_str());
  } catch (...) {
    fprintf(stderr, "dxe-emu: %s: an unknown C++ exception\n", OutcomeName(Outcome::HostFault));
  }
  return (int)Outcome::HostFault;
}

} // namespace emu
