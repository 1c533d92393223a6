// CLI11 set up the same way for every tool.
#include "tools/common/CommandLine.h"

#include <cstdio>

#include "tools/common/Build.h"
#include "tools/common/Text.h"

#ifndef DXE_VERSION
#define DXE_VERSION "0"
#endif

namespace host {

namespace {

// Every option of App and of its commands.
void ForEachOption(CLI::App &App, const std::function<void(CLI::Option &)> &Visit) {
  for (CLI::Option *O : App.get_options())
    Visit(*O);
  for (CLI::App *Sub : App.get_subcommands({}))
    ForEachOption(*Sub, Visit);
}

std::string CommandNames(CLI::App &App) {
  std::string Names;
  for (CLI::App *Sub : App.get_subcommands({}))
    Names += (Names.empty() ? "" : ", ") + Sub->get_name();
  return Names;
}

// The innermost command given on the line.
CLI::App *Innermost(CLI::App &App) {
  for (CLI::App *Sub : App.get_subcommands())
    return Innermost(*Sub);
  return &App;
}

// What a message sends the user to --help for: the tool, or the command.
std::string HelpFor(CLI::App &App, const std::string &ToolName) {
  CLI::App *Command = Innermost(App);
  return Command == &App ? ToolName : ToolName + " " + Command->get_name();
}

// A word the parser did not take that looks like an option ("-" alone is
// standard input, a value).
bool IsOption(const std::string &Word) {
  return Word.size() > 1 && Word[0] == '-';
}

} // namespace

std::string VersionText(const std::string &ToolName) {
  return ToolName + " " + DXE_VERSION +
         (kAddressSanitizerBuild ? " (AddressSanitizer build)" : " (plain build)");
}

CLI::Validator SingleLine() {
  return CLI::Validator(
      [](std::string &Value) -> std::string {
        if (Value.empty())
          return "the value is empty";
        size_t Bad = FindBadByte(Value);
        if (Bad == Value.size())
          return {};
        if (Value[Bad] == '\n' || Value[Bad] == '\r')
          return "the value holds a line break: '" + Printable(Value) + "'";
        return "the value holds a byte that is not text: '" + Printable(Value) + "'";
      },
      "");
}

Tool::Tool(std::string Name, std::string Description)
    : Name_(std::move(Name)), App_(std::move(Description), Name_) {
  App_.set_version_flag("--version", VersionText(Name_), "Print the version and build, and exit");
  App_.set_help_flag("-h,--help", "Print this help (every option, with its default) and exit");
  App_.allow_extras();
}

int Tool::Fail(const std::string &Where, const std::string &Message) const {
  std::string Line = Name_ + ": " + (Where.empty() ? "" : Where + ": ") + Message;
  fprintf(stderr, "%s\n", Printable(Line, 4096).c_str());
  fflush(stderr);
  return kUsageStatus;
}

std::optional<int> Tool::Parse(int Argc, char **Argv) {
  // The conventions every option follows, whoever registered it.
  ForEachOption(App_, [](CLI::Option &O) {
    if (O.get_type_size() != 0)
      O.check(SingleLine());
  });
  for (CLI::App *Sub : App_.get_subcommands({}))
    Sub->allow_extras();
  try {
    App_.parse(Argc, Argv);
  } catch (const CLI::CallForHelp &) {
    // The whole tool at once: every command with every option.
    fputs(App_.help("", CLI::AppFormatMode::All).c_str(), stdout);
    return 0;
  } catch (const CLI::CallForAllHelp &) {
    fputs(App_.help("", CLI::AppFormatMode::All).c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion &) {
    printf("%s\n", VersionText(Name_).c_str());
    return 0;
  } catch (const CLI::RequiredError &E) {
    std::vector<std::string> Rest = App_.remaining(true);
    if (App_.get_require_subcommand_min() > 0 && App_.get_subcommands().empty()) {
      if (!Rest.empty())
        return Fail("", "'" + Printable(Rest.front()) + "' is not a command (commands: " +
                            CommandNames(App_) + "; see " + Name_ + " --help)");
      return Fail("",
                  "a command is required (" + CommandNames(App_) + "; see " + Name_ + " --help)");
    }
    // An unknown option is the fault to name: what seems missing may be
    // the value the user meant for it, or what a mistyped option held.
    for (const std::string &Word : Rest)
      if (IsOption(Word))
        return Fail(Printable(Word), "unknown option (see " + HelpFor(App_, Name_) + " --help)");
    return Fail("", E.what());
  } catch (const CLI::ParseError &E) {
    return Fail("", E.what());
  }
  std::vector<std::string> Rest = App_.remaining(true);
  if (!Rest.empty()) {
    const std::string &First = Rest.front();
    std::string Help = HelpFor(App_, Name_);
    if (IsOption(First))
      return Fail(Printable(First), "unknown option (see " + Help + " --help)");
    return Fail("", "'" + Printable(First) + "': unexpected argument (see " + Help + " --help)");
  }
  return std::nullopt;
}

} // namespace host
