// The ACPI-table stand-in: what the platform's ACPI support produces on a
// real board. It publishes the RSDP as the ACPI 2.0 configuration table,
// with root tables in the board's form (XSDT and RSDT, XSDT only, RSDT
// only, or no RSDP at all), installs the tables the board supplies (tables
// "of other modules": an NHLT, SSDTs) and offers EFI_ACPI_TABLE_PROTOCOL:
//
//   InstallAcpiTable copies the table into ACPI reclaim memory below 4 GiB,
//   sets its checksum, links it at once into every root table and returns a
//   key; UninstallAcpiTable unlinks and frees it. Every change sets the
//   root tables' lengths and checksums again.
//
//   ConfigureAcpiTables(Board, &Error);                   // form, protocol, files
//   InstallAcpiTableStandIn(ImageHandle, SystemTable);    // from its shim
//   ... drivers install tables ...
//   const AcpiTableRecord *Nhlt = FindAcpiTable(NHLT_SIGNATURE);
//   DumpAcpiTables("out", &Error);                        // one file per table
//
// The platform-level drivers (the chipset's NHLT, the platform driver's
// SSDTs) share it. Calls are logged.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "emu/board/Board.h"
#include "uefi/Acpi.h"
#include "uefi/Protocol/AcpiTable.h"
#include "uefi/UefiServices.h"

namespace emu::standins {

// The most tables the root tables can list (one page of XSDT entries).
constexpr uint32_t kMaxAcpiTables = 500;

struct AcpiTableRecord {
  UINTN Key;
  EFI_PHYSICAL_ADDRESS Address; // the copy, below 4 GiB
  uint32_t Length;
  uint32_t Signature;
  bool FromBoard; // supplied by the board, not installed through the protocol
};

struct AcpiTableCall {
  bool Install; // else UninstallAcpiTable
  uint32_t Signature;
  uint64_t Size; // the size argument (install), the key (uninstall)
  EFI_STATUS Status;
};

struct AcpiTablesState {
  EFI_ACPI_TABLE_PROTOCOL Protocol;
  AcpiRootForm Root = AcpiRootForm::Both;
  bool InstallProtocol = true;
  std::vector<std::vector<uint8_t>> BoardTables;
  // What is published: NULL where the form has none.
  EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *Rsdp = nullptr;
  EFI_ACPI_DESCRIPTION_HEADER *Rsdt = nullptr;
  EFI_ACPI_DESCRIPTION_HEADER *Xsdt = nullptr;
  std::vector<AcpiTableRecord> Tables; // installed, in order
  std::vector<AcpiTableCall> Calls;
  UINTN NextKey = 1;
  EFI_HANDLE Handle = nullptr;
  bool Installed = false;
};

AcpiTablesState &AcpiTables();

// The board's form, protocol switch and tables (read from the files it
// names). FALSE with a message naming the file when one cannot be read or
// is no ACPI table (shorter than its header, or its length field differs
// from its size).
bool ConfigureAcpiTables(const Board &B, std::string *Error);
// The same from memory, for tests.
void ConfigureAcpiTables(AcpiRootForm Root, bool InstallProtocol,
                         std::vector<std::vector<uint8_t>> BoardTables);
// Publishes the RSDP and root tables, installs the board's tables, then
// the protocol. EFI_INVALID_PARAMETER without a usable system table,
// EFI_ALREADY_STARTED the second time, else the first failure.
EFI_STATUS EFIAPI InstallAcpiTableStandIn(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The first installed table with Signature, or nullptr.
const AcpiTableRecord *FindAcpiTable(uint32_t Signature);
// Every installed table and the RSDP and root tables, each to a file of
// Dir named by its signature ("NHLT.dat", "SSDT.dat", "SSDT2.dat", ...),
// Dir made when missing. Each file is written whole (host::ReplaceOutputFile):
// FALSE, with the file and the system's reason, when one cannot be written.
bool DumpAcpiTables(const std::string &Dir, std::string *Error);
// Whether a file already in the dump's folder under a table's name can take
// its table as DumpAcpiTables writes it (host::CheckOutputFile), asked
// before the run: FALSE, with the file and the system's reason as
// DumpAcpiTables would say them.
bool CheckAcpiTableFile(const std::string &Path, std::string *Error);
// One line for the RSDP and one per table: signature, length, address,
// checksum, and an NHLT's endpoint count.
std::vector<std::string> DescribeAcpiTables();

// The byte that makes Bytes sum to 0 when stored at Bytes[At] (its old
// value not counted).
uint8_t AcpiChecksum(const uint8_t *Bytes, size_t Size, size_t At);

} // namespace emu::standins
