// The files a run of dxe-emu reads and writes, looked at before anything
// starts: a bad one, or an output that would replace an input or another
// output, is a configuration error that names the setting, the path and
// why.
//
//   std::string Error;
//   if (!emu::CheckBoard(Settings.B, &Error) || !emu::CheckOutputs(Settings, &Error))
//     ... "dxe-emu: " + Error, exit status 2 ...
#pragma once
#include <string>

#include "emu/cli/BootOptions.h"

namespace emu {

// The board's RAM and the files it names: readable, of the right kind, and
// (keys, the variable store) well formed.
bool CheckBoard(const Board &B, std::string *Error);

// No output of the run (--pcap, --dump-smbios, --dump-acpi and the table
// files already in its folder, the variable store) is one of its inputs or
// folders served to the firmware, another output, or the regular file that
// is the run's standard output or error, under any name.
bool CheckOutputs(const BootSettings &S, std::string *Error);

// Whether each file an output writes after the run can take it: the SMBIOS
// dump and each table file already in the ACPI dump's folder, asked once
// that folder is made, just before the firmware starts, without changing a
// file or opening a FIFO (host::CheckOutputFile). The variable store is
// checked with the board, and the capture is opened there and then.
bool CheckOutputFiles(const BootSettings &S, std::string *Error);

} // namespace emu
