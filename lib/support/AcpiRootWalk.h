// The walk over the ACPI root tables that finds a table by its signature.
// The RSDP, the root table and the tables it names are another module's
// (or the board's): the walk reads an entry only when all of its bytes lie
// within the root table's length, and skips entries of 0, which name no
// table. Of a named table it reads only the signature; whatever else the
// caller or its filter reads of that table is theirs to bound by the
// table's Length.
//
// Which root table is walked is the caller's rule: the XSDT first (from an
// RSDP of revision 2 on, when it names a table with the XSDT's signature)
// and else the RSDT, or the RSDT alone whatever the revision.
//
//   const EFI_ACPI_DESCRIPTION_HEADER *Nhlt =
//       FindAcpiTableInRoot(Rsdp, AcpiRootXsdtFirst, NHLT_SIGNATURE);
//
//   // The first SSDT of the RSDT that IsMine accepts (Context is passed on).
//   const EFI_ACPI_DESCRIPTION_HEADER *Ssdt =
//       FindAcpiTableInRoot(Rsdp, AcpiRootRsdtOnly, EFI_ACPI_SSDT_SIGNATURE, IsMine, Context);
#pragma once
#include "uefi/Acpi.h"

enum ACPI_ROOT_RULE {
  // The RSDT (its 32-bit entries), whatever the RSDP's revision: its
  // address lies at the same place in an RSDP of every revision.
  AcpiRootRsdtOnly,
  // The XSDT (64-bit entries) when the RSDP is of revision 2 or later and
  // its XSDT address names a table with the XSDT's signature; else the
  // RSDT. A revision-0 RSDP ends before the XSDT's address: it is not read.
  AcpiRootXsdtFirst,
};

// Decides whether a table of the signature sought is the one: TRUE ends
// the walk at it, FALSE goes on to the next entry.
typedef BOOLEAN (*ACPI_TABLE_FILTER)(const EFI_ACPI_DESCRIPTION_HEADER *Table, VOID *Context);

// The first table named Signature (and accepted by Accept, when there is
// one) among the entries of the root table Rule picks, or NULL: also for a
// NULL Rsdp, a root address of 0, a root table whose signature is not its
// kind's, and one whose length leaves no room for an entry. A root table
// that is there but malformed ends the walk: the other one is not tried.
const EFI_ACPI_DESCRIPTION_HEADER *
FindAcpiTableInRoot(const EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *Rsdp, ACPI_ROOT_RULE Rule,
                    UINT32 Signature, ACPI_TABLE_FILTER Accept = nullptr, VOID *Context = nullptr);
