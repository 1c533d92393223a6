// The options of `dxe-emu boot`: one table, registered with CLI11 and
// applied, after the command line is read, over the default board.
//
//   emu::BootRequest Request;
//   emu::RegisterBootOptions(*BootCommand, &Request);
//   ... parse ...
//   emu::BootSettings Settings;
//   if (!emu::ApplyBootOptions(Request, &Settings, &Error)) ...;  // "--com1: ..."
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "emu/board/Board.h"

namespace emu {

// What a boot runs with: the board and the settings of the run itself.
struct BootSettings {
  Board B;
  // The board files given with --board, in order (inputs of the run).
  std::vector<std::string> BoardFiles;
  // How long to wait for the first COM1 TCP client, in microseconds;
  // negative: without limit.
  int64_t Com1WaitUs = -1;
  // Where the network controller's wire is captured (pcap); empty: nowhere.
  std::string Capture;
  // Where the SMBIOS table is written after the run; empty: nowhere.
  std::string SmbiosDump;
  // The folder every ACPI table is written to after the run; empty: none.
  std::string AcpiDump;
};

// The values given on the command line, one slot per option of the table.
struct BootRequest {
  std::vector<std::vector<std::string>> Values;
  std::vector<bool> Flags;
};

void RegisterBootOptions(CLI::App &Boot, BootRequest *Request);

// Applies the options given, in the table's order (the board file first).
// *Error reads "--option: message" or, for a board file, "FILE:LINE: ...".
bool ApplyBootOptions(const BootRequest &Request, BootSettings *Settings, std::string *Error);

// Makes the --dump-acpi folder and the folders above it; an output, so it
// is made only once every input has been read. *Error reads "--dump-acpi: ...".
bool MakeAcpiDumpFolder(const std::string &Dir, std::string *Error);

} // namespace emu
