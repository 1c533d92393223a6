// The SMBIOS stand-in: EFI_SMBIOS_PROTOCOL as the platform's SMBIOS driver
// produces it. Add gives each record a handle (from the board's first
// handle up), checks its formatted length and string set and keeps a copy;
// GetNext and Remove work on the copies. After every change the structure
// table is built again in firmware memory below 4 GiB, closed by an
// end-of-table record, and the entry point (the 64-bit "_SM3_" form from
// version 3.0, else "_SM_") names it from the configuration tables.
//
//   ConfigureSmbios(3, 0, 0x0000);                       // the board's version and first handle
//   InstallPlatformPolicyStandIns(ImageHandle, SystemTable);  // PlatformPolicyStandIns.h
//   SmbiosStore().RefusedAdds = {1};                     // the first Add fails
//   ... the platform driver adds its records ...
//   std::vector<uint8_t> Dump = SmbiosDump();            // what dmidecode --from-dump reads
//
// Every Add is logged with its status.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "uefi/Protocol/Smbios.h"
#include "uefi/UefiServices.h"

namespace emu::standins {

struct SmbiosRecordCopy {
  uint16_t Handle;
  EFI_HANDLE Producer;
  std::vector<uint8_t> Bytes; // formatted area and string set, the handle filled in
};

struct SmbiosAddCall {
  uint8_t Type;      // of the record, 0xFF when there was none
  uint16_t HandleIn; // *SmbiosHandle on entry
  uint16_t Handle;   // the handle given, when added
  EFI_STATUS Status;
};

struct SmbiosStandIn {
  EFI_SMBIOS_PROTOCOL Protocol;
  uint16_t FirstHandle = 0;
  std::vector<SmbiosRecordCopy> Records; // in the order they were added
  std::vector<SmbiosAddCall> Adds;
  // Add calls (counted from 1) answered with RefusalStatus instead.
  std::vector<uint32_t> RefusedAdds;
  EFI_STATUS RefusalStatus = EFI_OUT_OF_RESOURCES;
  // The published table: the entry point's page, the table's pages.
  uint64_t EntryPoint = 0;
  uint64_t Table = 0;
  uint64_t TablePages = 0;
  std::vector<std::string> Problems; // what could not be published
  EFI_HANDLE Handle = nullptr;
};

SmbiosStandIn &SmbiosStore();

// Longest record Add takes: no structure table of version 2 may hold more
// than 64 KiB in all.
constexpr size_t kSmbiosMaxRecord = 0xFFFF;

// The table's version and the first handle given out; before the install.
void ConfigureSmbios(uint8_t Major, uint8_t Minor, uint16_t FirstHandle);
// Publishes the (empty) table: a page below 4 GiB for the entry point,
// the table built, the entry point in the configuration tables. Done once,
// by the install. EFI_OUT_OF_RESOURCES without the page, else the status
// of InstallConfigurationTable (the page is given back then).
EFI_STATUS PublishSmbiosTable(EFI_BOOT_SERVICES *Bs);
// Takes the entry point out of the configuration tables and gives its
// page back (a failed install's undo).
void WithdrawSmbiosTable(EFI_BOOT_SERVICES *Bs);

// The structure table as published: every record in order, then the
// end-of-table record.
std::vector<uint8_t> SmbiosStructureTable();
// The entry point and the table as `dmidecode --dump-bin` writes them: the
// entry point at offset 0 naming the table at 0x20, the table at 0x20.
std::vector<uint8_t> SmbiosDump();
// Writes SmbiosDump() to Path. FALSE, with the system's reason, when it
// cannot.
bool WriteSmbiosDump(const std::string &Path, std::string *Error);
// One line: the version and the records by type ("SMBIOS 3.0: 12 records:
// type 0 x1, ...").
std::string DescribeSmbiosRecords();

} // namespace emu::standins
