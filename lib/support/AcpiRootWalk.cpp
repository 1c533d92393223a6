// The walk over the ACPI root tables (AcpiRootWalk.h). The RSDP and the
// root tables come from another module: every entry is read only when it
// lies wholly within the root table's length.
#include "lib/support/AcpiRootWalk.h"

#include "lib/support/Base.h"

namespace {

// Entries begin behind the root table's header; a table of this length or
// less has none.
constexpr UINT32 kRootWithoutEntries = EFI_ACPI_ROOT_ENTRIES_OFFSET;

const EFI_ACPI_DESCRIPTION_HEADER *TableAt(UINT64 Address, UINT32 Signature) {
  if (Address == 0)
    return nullptr;
  auto *Table = (const EFI_ACPI_DESCRIPTION_HEADER *)(UINTN)Address;
  return ReadUnaligned32(&Table->Signature) == Signature ? Table : nullptr;
}

} // namespace

const EFI_ACPI_DESCRIPTION_HEADER *
FindAcpiTableInRoot(const EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *Rsdp, ACPI_ROOT_RULE Rule,
                    UINT32 Signature, ACPI_TABLE_FILTER Accept, VOID *Context) {
  if (Rsdp == nullptr)
    return nullptr;
  // The XSDT's address exists only from the RSDP's revision 2 on: a
  // revision-0 pointer ends before it.
  const EFI_ACPI_DESCRIPTION_HEADER *Root = nullptr;
  UINT32 EntrySize = EFI_ACPI_XSDT_ENTRY_SIZE;
  if (Rule == AcpiRootXsdtFirst && Rsdp->Revision >= EFI_ACPI_RSDP_REVISION_2)
    Root = TableAt(ReadUnaligned64(&Rsdp->XsdtAddress), EFI_ACPI_XSDT_SIGNATURE);
  if (Root == nullptr) {
    Root = TableAt(ReadUnaligned32(&Rsdp->RsdtAddress), EFI_ACPI_RSDT_SIGNATURE);
    EntrySize = EFI_ACPI_RSDT_ENTRY_SIZE;
  }
  if (Root == nullptr)
    return nullptr;
  UINT32 Length = ReadUnaligned32(&Root->Length);
  if (Length <= kRootWithoutEntries)
    return nullptr;
  const UINT8 *Bytes = (const UINT8 *)Root;
  // An entry is read only when all of its bytes lie within the length: a
  // length that ends inside an entry would otherwise read past the table.
  for (UINT32 Offset = kRootWithoutEntries; EntrySize <= Length - Offset; Offset += EntrySize) {
    UINT64 Address = EntrySize == EFI_ACPI_XSDT_ENTRY_SIZE ? ReadUnaligned64(Bytes + Offset)
                                                           : ReadUnaligned32(Bytes + Offset);
    // An entry of 0 names no table.
    const EFI_ACPI_DESCRIPTION_HEADER *Table = TableAt(Address, Signature);
    if (Table != nullptr && (Accept == nullptr || Accept(Table, Context)))
      return Table;
  }
  return nullptr;
}
