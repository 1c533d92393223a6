// EFI_ACPI_TABLE_PROTOCOL: how a driver adds an ACPI table to the ones the
// platform publishes. The producer copies the table into memory of its own
// (ACPI reclaim memory), sets the header's checksum, links the copy into
// the root tables and returns a key by which the caller may remove it
// again; the caller's buffer stays the caller's.
//
//   EFI_ACPI_TABLE_PROTOCOL *Acpi;
//   UINTN Key;
//   if (!EFI_ERROR(gBS->LocateProtocol(&gEfiAcpiTableProtocolGuid, NULL, (VOID **)&Acpi)))
//     Acpi->InstallAcpiTable(Acpi, Table, Table->Length, &Key);
#pragma once
#include "uefi/UefiServices.h"

typedef struct EFI_ACPI_TABLE_PROTOCOL EFI_ACPI_TABLE_PROTOCOL;

// EFI_INVALID_PARAMETER when AcpiTableBuffer or TableKey is NULL or the
// size differs from the Length in the table's header;
// EFI_OUT_OF_RESOURCES when the copy cannot be made.
typedef EFI_STATUS(EFIAPI *EFI_ACPI_TABLE_INSTALL_ACPI_TABLE)(EFI_ACPI_TABLE_PROTOCOL *This,
                                                              VOID *AcpiTableBuffer,
                                                              UINTN AcpiTableBufferSize,
                                                              UINTN *TableKey);
// EFI_NOT_FOUND for a key that names no installed table.
typedef EFI_STATUS(EFIAPI *EFI_ACPI_TABLE_UNINSTALL_ACPI_TABLE)(EFI_ACPI_TABLE_PROTOCOL *This,
                                                                UINTN TableKey);

struct EFI_ACPI_TABLE_PROTOCOL {
  EFI_ACPI_TABLE_INSTALL_ACPI_TABLE InstallAcpiTable;
  EFI_ACPI_TABLE_UNINSTALL_ACPI_TABLE UninstallAcpiTable;
};
static_assert(sizeof(EFI_ACPI_TABLE_PROTOCOL) == 16);
