// After a run: what the platform's producers were given, as dxe-emu
// reports it: the SMBIOS records by type and the UEFI variables the store
// holds; and the SMBIOS dump that `--dump-smbios FILE` asks for.
#pragma once
#include <string>

namespace emu {

// Prints both on standard error; nothing of the SMBIOS records when no
// table was published.
void PrintPlatformReport();

// Creates (or empties) the dump's file before the run, so that a path that
// cannot be written is known at once. FALSE, with a message.
bool PrepareSmbiosDump(const std::string &Path, std::string *Error);

// Writes the SMBIOS entry point and table as `dmidecode --from-dump` reads
// them; when no table was published, says so on standard error and leaves
// the file empty. FALSE, with the file and the system's reason, when it
// cannot be written.
bool DumpSmbios(const std::string &Path, std::string *Error);

} // namespace emu
