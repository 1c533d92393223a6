// The option table of `dxe-emu boot`.
#include "emu/cli/BootOptions.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "tools/common/HostFile.h"
#include "tools/common/Numbers.h"
#include "tools/common/Text.h"

namespace emu {

namespace {

using Values = std::vector<std::string>;

// One row per option. Rows apply in this order, each over what the rows
// above it set: the board file first, then the options that change one of
// its settings, then the settings of the run. Adding an option is adding a
// row (and, for a new board setting, a key in Board.cpp, so that a board
// file can set it too).
struct BootOption {
  const char *Name;      // as on the command line
  const char *ValueName; // null: a flag
  const char *Default;   // as --help shows it
  const char *Help;
  bool Repeatable;
  bool (*Apply)(BootSettings &S, const Values &Given, std::string *Why);
};

// Error texts of the rows below carry the option's name in front.
bool SetBoardKey(BootSettings &S, BoardKey Key, const char *Option, const std::string &Value,
                 std::string *Why) {
  return ApplyBoardKey(&S.B, Key, Value, Option, Why);
}

const BootOption kBootOptions[] = {
    {"--board", "FILE", "the default board",
     "A board file (key = value lines, see emu/board/Board.h): its settings replace the "
     "default board's. Repeatable: each file applies over the ones before it.",
     true,
     [](BootSettings &S, const Values &Given, std::string *Why) {
       for (const std::string &Path : Given) {
         if (!LoadBoardFile(Path, &S.B, Why, "--board"))
           return false;
         S.BoardFiles.push_back(Path);
       }
       return true;
     }},
    {"--fv", "FILE", "the board's FirmwareVolumes, else the build's boot volume",
     "A firmware volume for the earlier phase to place in memory. Repeatable; the volumes "
     "given replace the board's FirmwareVolumes. Without any, dxe-emu boots the boot volume "
     "the build made beside it (../fv/Boot.fv from the program's folder) when there is one; "
     "--fv none boots without a volume.",
     true,
     [](BootSettings &S, const Values &Given, std::string *Why) {
       S.B.FirmwareVolumes.clear();
       for (auto It = S.B.Origins.begin(); It != S.B.Origins.end();)
         It = It->first.rfind(std::string(kKeyFirmwareVolumes.Name()) + "#", 0) == 0
                  ? S.B.Origins.erase(It)
                  : std::next(It);
       for (const std::string &Path : Given)
         if (!SetBoardKey(S, kKeyFirmwareVolumes, "--fv", Path, Why))
           return false;
       return true;
     }},
    {"--com1", "PEER", "the board's Com1 (none)",
     "What is on COM1's line: none, stdio (this program's standard input and output) or "
     "tcp:PORT (one client on 127.0.0.1; tcp:0 picks a free port and prints it). A peer "
     "attaches the line: the earlier phase hands over a diagnostics record with its serial "
     "flag set, and the firmware echoes its boot log on COM1 from the first byte, with CR LF "
     "line endings. A board can keep the flag off with DiagSerialAttached = false.",
     false,
     [](BootSettings &S, const Values &Given, std::string *Why) {
       return SetBoardKey(S, kKeyCom1, "--com1", Given[0], Why);
     }},
    {"--com1-wait", "TIME", "forever",
     "With COM1 on tcp:PORT: how long to wait for the first client before the firmware "
     "starts, so that it sees the output from the first byte. forever, 0 (start at once; "
     "what is sent before a client connects is lost) or a time such as 250ms or 10s; when "
     "it passes, the run ends as 'no COM1 client'.",
     false,
     [](BootSettings &S, const Values &Given, std::string *Why) {
       if (Given[0] == "forever") {
         S.Com1WaitUs = -1;
         return true;
       }
       uint64_t Us;
       // A day is more than anyone waits for a client; the bound keeps the
       // value within the signed count the wait takes.
       if (!host::ParseNumberIn(Given[0], host::NumberKind::Duration, 0, 86'400'000'000ULL, &Us,
                                Why)) {
         *Why = "--com1-wait: " + *Why;
         return false;
       }
       S.Com1WaitUs = (int64_t)Us;
       return true;
     }},
    {"--time-limit", "TIME", "the board's TimeLimit, else 60s",
     "The run's limit in virtual time (as 60, 60s, 500ms): a run that waits for something "
     "nobody brings (a debugger with no peer on COM1) ends there. A limit given holds "
     "whatever is on COM1; the default is off with a peer outside the process on COM1 "
     "(stdio, tcp), who may take as long as they like.",
     false,
     [](BootSettings &S, const Values &Given, std::string *Why) {
       return SetBoardKey(S, kKeyTimeLimit, "--time-limit", Given[0], Why);
     }},
    {"--pcap", "FILE", "no capture",
     "Capture the network controller's wire in FILE (pcap), for Wireshark or tshark.", false,
     [](BootSettings &S, const Values &Given, std::string *Why) {
       (void)Why;
       S.Capture = Given[0];
       return true;
     }},
    {"--dump-smbios", "FILE", "no dump",
     "After the run, write the SMBIOS entry point and structure table in FILE as "
     "`dmidecode --from-dump FILE` reads them (the layout of `dmidecode --dump-bin`).",
     false,
     [](BootSettings &S, const Values &Given, std::string *Why) {
       (void)Why;
       S.SmbiosDump = Given[0];
       return true;
     }},
    {"--dump-acpi", "DIR", "no dump",
     "After the run, write every ACPI table the platform published (the RSDP, the root tables "
     "and each installed table, the chipset's NHLT among them) to DIR, one file per table "
     "named by its signature (NHLT.dat, SSDT.dat, SSDT2.dat, ...), as iasl -d reads them. DIR "
     "and the folders above it are made when missing, once every input has been read.",
     false,
     [](BootSettings &S, const Values &Given, std::string *Why) {
       const std::string &Dir = Given[0];
       // Made with the other outputs, once the run's configuration is
       // known good; what already stands there must be a folder.
       struct stat St;
       if (Dir.empty() || (stat(Dir.c_str(), &St) == 0 && !S_ISDIR(St.st_mode))) {
         // The system's reason, as making the folder would give it.
         *Why = "--dump-acpi: '" + host::Printable(Dir) + "' is no folder that can be made (" +
                std::generic_category().message(Dir.empty() ? ENOENT : ENOTDIR) + ")";
         return false;
       }
       S.AcpiDump = Dir;
       return true;
     }},
    {"--trace", nullptr, "off",
     "Trace unclaimed accesses, device events and status codes on standard error (as the "
     "board key Trace = true).",
     false,
     [](BootSettings &S, const Values &, std::string *Why) {
       return SetBoardKey(S, kKeyTrace, "--trace", "true", Why);
     }},
};

constexpr size_t kOptionCount = sizeof kBootOptions / sizeof kBootOptions[0];

} // namespace

bool MakeAcpiDumpFolder(const std::string &Dir, std::string *Error) {
  // Every missing level of the path is made, as mkdir -p does.
  std::error_code Failed;
  std::filesystem::create_directories(Dir, Failed);
  struct stat St;
  if (stat(Dir.c_str(), &St) != 0 || !S_ISDIR(St.st_mode)) {
    *Error = "--dump-acpi: '" + host::Printable(Dir) + "' is no folder that can be made" +
             (Failed ? " (" + Failed.message() + ")" : "");
    return false;
  }
  // A folder that was there already must take the tables too, or the
  // whole boot would run for a dump that fails at its end.
  std::string Why;
  if (!host::CheckFolderTakesFiles(Dir, &Why)) {
    *Error = "--dump-acpi: folder '" + host::Printable(Dir) + "' cannot be written (" + Why + ")";
    return false;
  }
  return true;
}

void RegisterBootOptions(CLI::App &Boot, BootRequest *Request) {
  Request->Values.assign(kOptionCount, {});
  Request->Flags.assign(kOptionCount, false);
  for (size_t I = 0; I < kOptionCount; ++I) {
    const BootOption &O = kBootOptions[I];
    if (O.ValueName == nullptr) {
      // A bool flag's slot: vector<bool> has no references to hand out.
      Boot.add_flag_callback(
              O.Name, [Request, I] { Request->Flags[I] = true; }, O.Help)
          ->default_str(O.Default);
      continue;
    }
    CLI::Option *Option = Boot.add_option(O.Name, Request->Values[I], O.Help);
    // Each occurrence takes one value: "--fv a b" is no way to give two.
    Option->type_name(O.ValueName)->default_str(O.Default)->allow_extra_args(false);
    if (!O.Repeatable)
      Option->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
}

bool ApplyBootOptions(const BootRequest &Request, BootSettings *Settings, std::string *Error) {
  BootSettings S = *Settings;
  for (size_t I = 0; I < kOptionCount; ++I) {
    const BootOption &O = kBootOptions[I];
    bool Given = O.ValueName == nullptr ? (I < Request.Flags.size() && Request.Flags[I])
                                        : (I < Request.Values.size() && !Request.Values[I].empty());
    if (!Given)
      continue;
    static const Values kFlagValue = {"true"};
    if (!O.Apply(S, O.ValueName == nullptr ? kFlagValue : Request.Values[I], Error))
      return false;
  }
  *Settings = std::move(S);
  return true;
}

} // namespace emu
