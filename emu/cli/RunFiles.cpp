// The files a run of dxe-emu reads and writes, checked before anything
// starts (see RunFiles.h).
#include "emu/cli/RunFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <span>
#include <tuple>
#include <vector>

#include "emu/PlatformReport.h"
#include "emu/board/BoardDevices.h"
#include "emu/machine/Ram.h"
#include "emu/prephase/Prephase.h"
#include "emu/standins/AcpiTables.h"
#include "emu/standins/ImageServices.h"
#include "emu/standins/VariableFile.h"
#include "tools/common/HostFile.h"
#include "tools/common/Text.h"

namespace emu {

// The board's RAM and the files it names, looked at before anything
// starts: a bad one is a configuration error that names the setting, the
// path and why.
bool CheckBoard(const Board &B, std::string *Error) {
  std::string Why;
  if (!CheckRamPlacement(B.RamBase, B.RamSize, &Why)) {
    *Error = B.OriginOfRam() + ": " + Why;
    return false;
  }
  if (!CheckFlashImage(B, Error) || !CheckBoardHandOff(B, Error))
    return false;
  if (!B.VariableStore.empty() && !standins::CheckVariableStorePath(B.VariableStore, &Why)) {
    *Error = B.OriginOf(kKeyVariableStore) + ": " + Why;
    return false;
  }
  // Each trusted key is read (bounded) and parsed here, so that a bad one
  // is named by the line that set it.
  for (size_t I = 0; I < B.TrustedKeys.size(); ++I) {
    std::vector<uint8_t> Modulus;
    if (!B.TrustedKeys[I].empty() &&
        !standins::RsaModulusOfPemFile(B.TrustedKeys[I], &Modulus, &Why)) {
      *Error = B.OriginOf(kKeyTrustedKeys[I]) + ": " + Why;
      return false;
    }
  }
  // Folders served as file systems.
  for (auto [Key, Folder] : {std::pair{kKeyFileSystemFolder, &B.FileSystemFolder},
                             std::pair{kKeyRecoveryFolder, &B.RecoveryFolder}}) {
    struct stat St;
    if (!Folder->empty() && (stat(Folder->c_str(), &St) != 0 || !S_ISDIR(St.st_mode))) {
      *Error = B.OriginOf(Key) + ": folder '" + host::Printable(*Folder) + "' is not a directory";
      return false;
    }
  }
  return true;
}

namespace {

// Every file the run reads, with what it is and who named it.
struct NamedInput {
  std::string Path;
  std::string What;   // "firmware volume (--fv)"
  bool Store = false; // the variable store, an output too
};
std::vector<NamedInput> RunInputs(const BootSettings &S) {
  const Board &B = S.B;
  std::vector<NamedInput> Inputs;
  auto Add = [&](const std::string &Path, const std::string &What, const std::string &Origin) {
    if (!Path.empty())
      Inputs.push_back({Path, What + " (" + Origin + ")"});
  };
  for (const std::string &Path : S.BoardFiles)
    Inputs.push_back({Path, "board file (--board)"});
  for (size_t I = 0; I < B.FirmwareVolumes.size(); ++I)
    Add(B.FirmwareVolumes[I], "firmware volume", B.OriginOf(kKeyFirmwareVolumes, I));
  Add(B.FlashImage, "flash image", B.OriginOf(kKeyFlashImage));
  Add(B.VariableStore, "variable store", B.OriginOf(kKeyVariableStore));
  if (!B.VariableStore.empty())
    Inputs.back().Store = true;
  for (size_t I = 0; I < B.TrustedKeys.size(); ++I)
    Add(B.TrustedKeys[I], "trusted key", B.OriginOf(kKeyTrustedKeys[I]));
  for (size_t I = 0; I < B.PlatformData.size(); ++I)
    Add(B.PlatformData[I].second, "platform data", B.OriginOf(kKeyPlatformData, I));
  for (size_t I = 0; I < B.AcpiTables.size(); ++I)
    Add(B.AcpiTables[I], "ACPI table", B.OriginOf(kKeyAcpiTable, I));
  return Inputs;
}

// A folder served to the firmware as a file system: every file in it is an
// input of the run.
struct ServedFolder {
  std::string What; // "recovery folder 'recovery' (b.board:2)"
  std::filesystem::path Real;
};
std::vector<ServedFolder> RunFolders(const Board &B) {
  std::vector<ServedFolder> Folders;
  for (auto [Key, Folder, What] :
       {std::tuple{kKeyRecoveryFolder, &B.RecoveryFolder, "recovery folder"},
        std::tuple{kKeyFileSystemFolder, &B.FileSystemFolder, "board's disk folder"}}) {
    std::error_code Failed;
    std::filesystem::path Real = std::filesystem::canonical(*Folder, Failed);
    if (!Folder->empty() && !Failed)
      Folders.push_back(
          {std::string(What) + " '" + host::Printable(*Folder) + "' (" + B.OriginOf(Key) + ")",
           Real});
  }
  return Folders;
}

// Where an output lands, to tell whether two names are one file: a file
// that exists (links followed) by device and inode, one still to be made
// by the real path of its folder and its name.
struct OutputFile {
  std::string Path;
  std::string Subject; // "--pcap: 'x.pcap'", "b.board:1: variable store 'vars.bin'"
  std::string What;    // as another output names it: "capture file (--pcap)"
  bool Store = false;
  bool Exists = false, Regular = false, Fifo = false;
  dev_t Device = 0;
  ino_t Inode = 0;
  nlink_t Links = 0;
  std::filesystem::path Folder; // real; empty when the folder is missing
  std::string Name;
};
OutputFile LocateOutput(const std::string &Path) {
  OutputFile Out;
  Out.Path = Path;
  struct stat St;
  if (stat(Path.c_str(), &St) == 0) {
    Out.Exists = true;
    Out.Regular = S_ISREG(St.st_mode);
    Out.Fifo = S_ISFIFO(St.st_mode);
    Out.Device = St.st_dev;
    Out.Inode = St.st_ino;
    Out.Links = St.st_nlink;
  }
  // The file a chain of links ends at, which the write makes or replaces.
  std::string Target, Why;
  if (!host::ResolveOutputPath(Path, "output", &Target, &Why))
    return Out;
  std::filesystem::path T(Target);
  std::error_code Failed;
  std::filesystem::path Folder =
      std::filesystem::canonical(T.has_parent_path() ? T.parent_path() : ".", Failed);
  if (!Failed) {
    Out.Folder = Folder;
    Out.Name = T.filename().string();
  }
  return Out;
}

bool SameFile(const OutputFile &A, const OutputFile &B) {
  if (A.Exists || B.Exists)
    return A.Exists && B.Exists && A.Device == B.Device && A.Inode == B.Inode;
  return !A.Folder.empty() && A.Folder == B.Folder && A.Name == B.Name;
}

// Path (a real path) is Folder or lies below it.
bool LiesIn(const std::filesystem::path &Path, const std::filesystem::path &Folder) {
  return !Path.empty() &&
         std::mismatch(Folder.begin(), Folder.end(), Path.begin(), Path.end()).first ==
             Folder.end();
}

// A file of Folder's tree with the output's device and inode: the output is
// a second name of a file the firmware is served. Only an output with more
// than one link can be one; the walk is bounded.
bool LinkedInto(const OutputFile &Out, const std::filesystem::path &Folder) {
  constexpr int kMaxEntries = 100000;
  if (!Out.Exists || !Out.Regular || Out.Links < 2)
    return false;
  std::error_code Failed;
  int Seen = 0;
  for (std::filesystem::recursive_directory_iterator
           It(Folder, std::filesystem::directory_options::skip_permission_denied, Failed),
       End;
       !Failed && It != End && ++Seen <= kMaxEntries; It.increment(Failed)) {
    struct stat St;
    if (lstat(It->path().c_str(), &St) == 0 && St.st_dev == Out.Device && St.st_ino == Out.Inode)
      return true;
  }
  return false;
}

// The names the ACPI dump gives its files: a table's signature (a byte
// that is no printable character as two hexadecimal digits), a number from
// the second table of one signature on, ".dat".
bool AcpiDumpMayWrite(const std::string &Name) {
  static const std::regex kDumpName("([!-~]|[0-9A-F]{2}){4}[0-9]*\\.dat");
  return std::regex_match(Name, kDumpName);
}

// Why an output is refused, after what it would replace.
constexpr char kReplace[] = "; an output may not replace an input of the run";
constexpr char kShare[] = "; two outputs of a run may not share a file";
constexpr char kStoreRule[] = "; the store may be no other input or output of the run";

// A standard stream of this run that is a regular file (the shell's
// "> log"), which holds the boot log or the report, and an output renamed
// over it would take its place; or a FIFO (a pipe), which the run holds
// open from its start to its end.
struct StandardStream {
  const char *What; // "this run's standard output"
  bool Regular;
  dev_t Device;
  ino_t Inode;
};
std::vector<StandardStream> RunStreams() {
  std::vector<StandardStream> Streams;
  for (auto [Fd, What] :
       {std::pair{1, "this run's standard output"}, std::pair{2, "this run's standard error"}}) {
    struct stat St;
    if (fstat(Fd, &St) == 0 && (S_ISREG(St.st_mode) || S_ISFIFO(St.st_mode)))
      Streams.push_back({What, S_ISREG(St.st_mode), St.st_dev, St.st_ino});
  }
  return Streams;
}

// Whether A is a pipe the run holds open as a standard stream.
bool HeldOpen(const OutputFile &A, const std::vector<StandardStream> &Streams) {
  return std::any_of(Streams.begin(), Streams.end(), [&](const StandardStream &S) {
    return !S.Regular && A.Device == S.Device && A.Inode == S.Inode;
  });
}

// Whether two outputs would land in one file. A character device takes any
// number of outputs, as it takes any program's, and so does a pipe the run
// holds open as its standard output or error. Any other FIFO takes one: a
// reader such as cat takes the close that ends the first output for the
// end of its input and leaves, and the second output's open would wait for
// a reader for ever.
bool Shared(const OutputFile &A, const OutputFile &B, const std::vector<StandardStream> &Streams) {
  if (A.Fifo || B.Fifo)
    return A.Fifo && B.Fifo && A.Device == B.Device && A.Inode == B.Inode && !HeldOpen(A, Streams);
  return (!A.Exists || A.Regular) && (!B.Exists || B.Regular) && SameFile(A, B);
}

// Everything a run reads and writes, collected once for the checks.
struct RunFileSet {
  std::vector<NamedInput> Inputs;
  std::vector<ServedFolder> Folders;
  std::vector<OutputFile> Outputs; // the files named before the run (not the ACPI tables)
  std::vector<StandardStream> Streams;
};

// The outputs named before the run: the capture, the SMBIOS dump and the
// variable store.
std::vector<OutputFile> RunOutputs(const BootSettings &S) {
  std::vector<OutputFile> Outputs;
  for (auto [Option, Path, What] : {std::tuple{"--pcap", &S.Capture, "capture file"},
                                    std::tuple{"--dump-smbios", &S.SmbiosDump, "SMBIOS dump"}}) {
    if (Path->empty())
      continue;
    OutputFile Out = LocateOutput(*Path);
    Out.Subject = std::string(Option) + ": '" + host::Printable(*Path) + "'";
    Out.What = std::string(What) + " (" + Option + ")";
    Outputs.push_back(std::move(Out));
  }
  if (!S.B.VariableStore.empty()) {
    std::string Origin = S.B.OriginOf(kKeyVariableStore);
    OutputFile Out = LocateOutput(S.B.VariableStore);
    Out.Subject = Origin + ": variable store '" + host::Printable(S.B.VariableStore) + "'";
    Out.What = "variable store (" + Origin + ")";
    Out.Store = true;
    Outputs.push_back(std::move(Out));
  }
  return Outputs;
}

// One output against the inputs, the served folders, the Others outputs
// and the run's standard streams: FALSE, with *Error, when it would replace
// one of them.
bool CheckOutput(const RunFileSet &Run, const OutputFile &Out, std::span<const OutputFile> Others,
                 std::string *Error) {
  const char *Rule = Out.Store ? kStoreRule : kReplace;
  for (const NamedInput &In : Run.Inputs) {
    struct stat St;
    if (Out.Exists && !(Out.Store && In.Store) && stat(In.Path.c_str(), &St) == 0 &&
        St.st_dev == Out.Device && St.st_ino == Out.Inode) {
      *Error = Out.Subject + " is the " + In.What + Rule;
      return false;
    }
  }
  for (const ServedFolder &F : Run.Folders) {
    if (!Out.Folder.empty() && LiesIn(Out.Folder / Out.Name, F.Real)) {
      *Error = Out.Subject + " lies in the " + F.What + Rule;
      return false;
    }
    if (LinkedInto(Out, F.Real)) {
      *Error = Out.Subject + " is a file of the " + F.What + Rule;
      return false;
    }
  }
  for (const OutputFile &Other : Others) {
    if (Shared(Out, Other, Run.Streams)) {
      *Error = Out.Subject + " is also the " + Other.What + (Out.Store ? kStoreRule : kShare);
      return false;
    }
  }
  // A pipe, a terminal or /dev/null is no regular file and takes the
  // output as any program's.
  for (const StandardStream &Stream : Run.Streams) {
    if (Out.Exists && Out.Regular && Stream.Regular && Out.Device == Stream.Device &&
        Out.Inode == Stream.Inode) {
      *Error = Out.Subject + " is also " + Stream.What + (Out.Store ? kStoreRule : kShare);
      return false;
    }
  }
  return true;
}

// The ACPI dump writes a file per table into its folder, under names known
// only after the run: the folder may not lie in a served one, and no input
// or other output may lie in it under a name the dump may give.
bool CheckAcpiDumpFolder(const RunFileSet &Run, const std::string &Dir, std::string *Error) {
  std::error_code Failed;
  std::filesystem::path Dump = std::filesystem::weakly_canonical(Dir, Failed);
  if (!Dump.has_filename()) // "acpi/"
    Dump = Dump.parent_path();
  std::string Subject = "--dump-acpi: '" + host::Printable(Dir) + "'";
  for (const ServedFolder &F : Run.Folders) {
    if (!Failed && LiesIn(Dump, F.Real)) {
      *Error = Subject + " lies in the " + F.What + kReplace;
      return false;
    }
  }
  auto MayWrite = [&](const std::filesystem::path &Folder, const std::string &Name) {
    return !Failed && !Folder.empty() && Folder == Dump && AcpiDumpMayWrite(Name);
  };
  auto Written = [&](const std::string &Name) {
    return "--dump-acpi: the dump may write '" +
           host::Printable((std::filesystem::path(Dir) / Name).string()) + "', the ";
  };
  for (const NamedInput &In : Run.Inputs) {
    OutputFile At = LocateOutput(In.Path);
    if (MayWrite(At.Folder, At.Name)) {
      *Error = Written(At.Name) + In.What + kReplace;
      return false;
    }
  }
  for (const OutputFile &Out : Run.Outputs) {
    if (MayWrite(Out.Folder, Out.Name)) {
      *Error = Written(Out.Name) + Out.What + kShare;
      return false;
    }
  }
  return true;
}

// The files already in the dump's folder under names the dump may give,
// in the order of their names.
std::vector<std::string> TableFilesIn(const std::string &Dir) {
  std::vector<std::string> Tables;
  std::error_code Unlisted; // a folder still to be made holds none
  for (std::filesystem::directory_iterator It(Dir, Unlisted), End; !Unlisted && It != End;
       It.increment(Unlisted))
    if (AcpiDumpMayWrite(It->path().filename().string()))
      Tables.push_back((std::filesystem::path(Dir) / It->path().filename()).string());
  std::sort(Tables.begin(), Tables.end());
  return Tables;
}

// A table file already in the dump's folder is written as any output is,
// through its links: a symbolic or hard link left there would turn the file
// it names into a table. Each is checked as the other outputs are; the
// tables, each replaced under a name of its own, only where two are one
// FIFO.
bool CheckTablesInDumpFolder(const RunFileSet &Run, const std::string &Dir, std::string *Error) {
  std::vector<OutputFile> Others = Run.Outputs;
  for (const std::string &Path : TableFilesIn(Dir)) {
    OutputFile Out = LocateOutput(Path);
    Out.Subject = "--dump-acpi: '" + host::Printable(Path) + "'";
    Out.What = "ACPI table '" + host::Printable(Path) + "' (--dump-acpi)";
    if (!CheckOutput(Run, Out, Others, Error))
      return false;
    if (Out.Fifo)
      Others.push_back(std::move(Out));
  }
  return true;
}

} // namespace

// No output of the run may replace one of its inputs (the same file by
// device and inode, whatever the names, or a file in a folder the firmware
// is served), another output or its own standard output or error:
// outputs are made before the run ends, and the input, the other output,
// the boot log or the report would be lost. The variable store is read
// and written: it may be no other input or output.
bool CheckOutputs(const BootSettings &S, std::string *Error) {
  const RunFileSet Run{RunInputs(S), RunFolders(S.B), RunOutputs(S), RunStreams()};
  for (size_t I = 0; I < Run.Outputs.size(); ++I)
    if (!CheckOutput(Run, Run.Outputs[I], std::span(Run.Outputs).first(I), Error))
      return false;
  return S.AcpiDump.empty() || (CheckAcpiDumpFolder(Run, S.AcpiDump, Error) &&
                                CheckTablesInDumpFolder(Run, S.AcpiDump, Error));
}

bool CheckOutputFiles(const BootSettings &S, std::string *Error) {
  if (!S.SmbiosDump.empty() && !CheckSmbiosDump(S.SmbiosDump, Error)) {
    *Error = "--dump-smbios: " + *Error;
    return false;
  }
  if (S.AcpiDump.empty())
    return true;
  for (const std::string &Path : TableFilesIn(S.AcpiDump)) {
    if (!standins::CheckAcpiTableFile(Path, Error)) {
      *Error = "--dump-acpi: " + *Error;
      return false;
    }
  }
  return true;
}

} // namespace emu
