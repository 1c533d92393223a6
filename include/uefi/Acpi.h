// ACPI system description tables as firmware finds and builds them: the
// root system description pointer (RSDP) that the ACPI 2.0 configuration
// table points to, and the common header of every description table,
// among them the root tables (RSDT with 32-bit entries, XSDT with 64-bit
// ones) whose entries name the other tables. Little-endian, packed.
//
//   EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *Rsdp;
//   EfiGetSystemConfigurationTable(&gEfiAcpi20TableGuid, (VOID **)&Rsdp);
//   if (Rsdp->Revision >= EFI_ACPI_RSDP_REVISION_2 && Rsdp->XsdtAddress != 0) ...
//
// Every table's bytes, its header included, sum to 0 modulo 256: the
// header's Checksum byte is chosen so. The RSDP carries two sums: Checksum
// over its first 20 bytes (all an ACPI 1.0 RSDP has) and ExtendedChecksum
// over all of it.
#pragma once
#include "uefi/UefiBaseType.h"

#define EFI_ACPI_RSDP_SIGNATURE SIGNATURE_64('R', 'S', 'D', ' ', 'P', 'T', 'R', ' ')
#define EFI_ACPI_RSDT_SIGNATURE SIGNATURE_32('R', 'S', 'D', 'T')
#define EFI_ACPI_XSDT_SIGNATURE SIGNATURE_32('X', 'S', 'D', 'T')
#define EFI_ACPI_SSDT_SIGNATURE SIGNATURE_32('S', 'S', 'D', 'T')

// An RSDP of revision 0 ends after RsdtAddress (20 bytes); from revision 2
// on it has Length, XsdtAddress and ExtendedChecksum too.
#define EFI_ACPI_RSDP_REVISION_1 0
#define EFI_ACPI_RSDP_REVISION_2 2
#define EFI_ACPI_RSDP_REVISION_1_SIZE 20

#pragma pack(push, 1)
struct EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER {
  UINT64 Signature; // "RSD PTR "
  UINT8 Checksum;   // of the first 20 bytes
  UINT8 OemId[6];
  UINT8 Revision;
  UINT32 RsdtAddress; // 0: no RSDT
  UINT32 Length;      // of this structure (36)
  UINT64 XsdtAddress; // 0: no XSDT
  UINT8 ExtendedChecksum;
  UINT8 Reserved[3];
};

struct EFI_ACPI_DESCRIPTION_HEADER {
  UINT32 Signature;
  UINT32 Length; // of the whole table, this header included
  UINT8 Revision;
  UINT8 Checksum;
  UINT8 OemId[6];
  UINT64 OemTableId;
  UINT32 OemRevision;
  UINT32 CreatorId;
  UINT32 CreatorRevision;
};
#pragma pack(pop)
static_assert(sizeof(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER) == 36);
static_assert(OFFSET_OF(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER, Revision) == 15);
static_assert(OFFSET_OF(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER, RsdtAddress) == 0x10);
static_assert(OFFSET_OF(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER, XsdtAddress) == 0x18);
static_assert(OFFSET_OF(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER, ExtendedChecksum) == 0x20);
static_assert(sizeof(EFI_ACPI_DESCRIPTION_HEADER) == 36);
static_assert(OFFSET_OF(EFI_ACPI_DESCRIPTION_HEADER, Checksum) == 9);
static_assert(OFFSET_OF(EFI_ACPI_DESCRIPTION_HEADER, OemTableId) == 0x10);
static_assert(OFFSET_OF(EFI_ACPI_DESCRIPTION_HEADER, CreatorRevision) == 0x20);

// The root tables' entries follow the header: table addresses of 4 bytes
// in the RSDT, 8 bytes (not aligned) in the XSDT.
#define EFI_ACPI_ROOT_ENTRIES_OFFSET sizeof(EFI_ACPI_DESCRIPTION_HEADER)
#define EFI_ACPI_RSDT_ENTRY_SIZE 4
#define EFI_ACPI_XSDT_ENTRY_SIZE 8
