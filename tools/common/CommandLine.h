// The command-line conventions of dxe-emu and every host tool, on CLI11:
//
// - --help lists every option (of every command) with its default, exits 0;
// - --version prints the tool's version and build, exits 0;
// - an error is one line on standard error, "TOOL: --option: message" or
//   "TOOL: message", and the tool exits with kUsageStatus;
// - no option value may be empty, hold a line break or another control
//   byte, or bytes that are not UTF-8: such a value is refused before any
//   option sees it.
//
//   host::Tool T("fvbuild", "Builds a firmware volume from files.");
//   std::string Out;
//   T.App().add_option("--out", Out, "the volume to write")->type_name("FILE")->required();
//   if (std::optional<int> Status = T.Parse(Argc, Argv))
//     return *Status;  // help, version or an error, already printed
//   ...
//   return T.Fail("--out", "cannot write '" + host::Printable(Out) + "'");
#pragma once
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace host {

// The exit status of a refused command line (dxe-emu's configuration error).
constexpr int kUsageStatus = 2;

// The version every tool of this tree reports, with the kind of build.
std::string VersionText(const std::string &ToolName);

// Refuses an empty value and one holding a control byte or a byte that is
// not part of UTF-8 text (checked on every option by Tool::Parse).
CLI::Validator SingleLine();

class Tool {
public:
  Tool(std::string Name, std::string Description);

  CLI::App &App() { return App_; }
  const std::string &Name() const { return Name_; }

  // Parses the command line. Empty when the tool goes on; otherwise the
  // exit status (0 after --help or --version, kUsageStatus after an error
  // that has been printed).
  std::optional<int> Parse(int Argc, char **Argv);

  // Prints "TOOL: WHERE: MESSAGE" (or "TOOL: MESSAGE" when Where is empty)
  // on standard error and returns kUsageStatus.
  int Fail(const std::string &Where, const std::string &Message) const;

private:
  std::string Name_;
  CLI::App App_;
};

} // namespace host
