// After a run: what the platform's producers were given, as dxe-emu
// reports it: the SMBIOS records by type and the UEFI variables the store
// holds; and the SMBIOS dump that `--dump-smbios FILE` asks for.
#pragma once
#include <string>

namespace emu {

// Prints both on standard error; nothing of the SMBIOS records when no
// table was published.
void PrintPlatformReport();

// Whether the dump's file can take it, asked before the run without
// changing the file (host::CheckOutputFile: a FIFO is not opened, so that
// its reader gets the dump whole from the one open that writes it). FALSE,
// with the file and the system's reason, as DumpSmbios says them.
bool CheckSmbiosDump(const std::string &Path, std::string *Error);

// Writes the SMBIOS entry point and table as `dmidecode --from-dump` reads
// them; when no table was published, says so on standard error and empties
// the file. FALSE, with the file and the system's reason, when it cannot be
// written.
bool DumpSmbios(const std::string &Path, std::string *Error);

} // namespace emu
