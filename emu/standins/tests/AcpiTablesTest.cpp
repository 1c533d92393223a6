// The ACPI-table stand-in through the real core: the RSDP and root tables
// in each of the board's forms, tables installed and uninstalled through
// EFI_ACPI_TABLE_PROTOCOL (copied below 4 GiB, summed, linked at once),
// the board's own tables, and the dump of every table to files.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "core/tests/CoreTestFixture.h"
#include "emu/standins/AcpiTables.h"
#include "lib/support/SystemTable.h"
#include "tests/support/TempFolder.h"
#include "uefi/Guids.h"

namespace emu::standins {
namespace {

std::vector<uint8_t> MakeTable(const char *Signature, uint32_t Length, uint8_t Fill) {
  std::vector<uint8_t> T(Length, Fill);
  std::memcpy(T.data(), Signature, 4);
  std::memcpy(T.data() + 4, &Length, 4);
  return T;
}

uint8_t Sum(const void *Bytes, size_t Size) {
  uint8_t S = 0;
  for (size_t I = 0; I < Size; ++I)
    S = (uint8_t)(S + ((const uint8_t *)Bytes)[I]);
  return S;
}

// The addresses a root table lists, in order.
std::vector<uint64_t> Entries(const EFI_ACPI_DESCRIPTION_HEADER *Root, size_t EntrySize) {
  std::vector<uint64_t> Out;
  for (size_t At = sizeof *Root; At + EntrySize <= Root->Length; At += EntrySize) {
    uint64_t A = 0;
    std::memcpy(&A, (const uint8_t *)Root + At, EntrySize);
    Out.push_back(A);
  }
  return Out;
}

class AcpiTablesTest : public coretest::CoreTest {
protected:
  void Start(AcpiRootForm Root = AcpiRootForm::Both, bool Protocol = true,
             std::vector<std::vector<uint8_t>> BoardTables = {}) {
    StartCore(STARTUP_STEP_ARCH_WATCH);
    ConfigureAcpiTables(Root, Protocol, std::move(BoardTables));
    ASSERT_EQ(InstallAcpiTableStandIn(gImageHandle, gST), EFI_SUCCESS);
    if (Protocol)
      ASSERT_EQ(gBS->LocateProtocol(&gEfiAcpiTableProtocolGuid, nullptr, (VOID **)&Acpi),
                EFI_SUCCESS);
  }
  EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *Rsdp() {
    void *P = nullptr;
    return EfiGetSystemConfigurationTable(&gEfiAcpi20TableGuid, &P) == EFI_SUCCESS
               ? (EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *)P
               : nullptr;
  }
  // The root tables say exactly the installed tables, in order, summed.
  void ExpectRootsList(const std::vector<uint64_t> &Addresses) {
    const AcpiTablesState &S = AcpiTables();
    for (const auto &[Root, EntrySize] :
         {std::pair{S.Xsdt, (size_t)8}, std::pair{S.Rsdt, (size_t)4}}) {
      if (Root == nullptr)
        continue;
      EXPECT_EQ(Entries(Root, EntrySize), Addresses) << EntrySize;
      EXPECT_EQ(Root->Length, sizeof *Root + EntrySize * Addresses.size());
      EXPECT_EQ(Sum(Root, Root->Length), 0);
    }
  }
  EFI_ACPI_TABLE_PROTOCOL *Acpi = nullptr;
};

struct FormCase {
  const char *Name;
  AcpiRootForm Root;
  bool Xsdt, Rsdt;
};

void PrintTo(const FormCase &C, std::ostream *Os) {
  *Os << C.Name;
}

class AcpiFormTest : public AcpiTablesTest, public ::testing::WithParamInterface<FormCase> {};

// The RSDP of revision 2 names the root tables the form has (0 for the
// other), both of its sums good; a table installed is linked into each.
TEST_P(AcpiFormTest, TheRsdpNamesTheBoardsRootTables) {
  const FormCase &C = GetParam();
  Start(C.Root);
  EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *P = Rsdp();
  ASSERT_NE(P, nullptr);
  EXPECT_EQ(std::memcmp(&P->Signature, "RSD PTR ", 8), 0);
  EXPECT_EQ(P->Revision, 2);
  EXPECT_EQ(P->Length, 36u);
  EXPECT_EQ(Sum(P, 20), 0);
  EXPECT_EQ(Sum(P, 36), 0);
  EXPECT_EQ(P->XsdtAddress != 0, C.Xsdt);
  EXPECT_EQ(P->RsdtAddress != 0, C.Rsdt);
  if (C.Xsdt)
    EXPECT_EQ(std::memcmp((void *)(uintptr_t)P->XsdtAddress, "XSDT", 4), 0);
  if (C.Rsdt)
    EXPECT_EQ(std::memcmp((void *)(uintptr_t)P->RsdtAddress, "RSDT", 4), 0);
  std::vector<uint8_t> Ssdt = MakeTable("SSDT", 0x40, 0x11);
  UINTN Key = 0;
  ASSERT_EQ(Acpi->InstallAcpiTable(Acpi, Ssdt.data(), Ssdt.size(), &Key), EFI_SUCCESS);
  ExpectRootsList({AcpiTables().Tables[0].Address});
}

INSTANTIATE_TEST_SUITE_P(
    Forms, AcpiFormTest,
    ::testing::Values(FormCase{"Both", AcpiRootForm::Both, true, true},
                      FormCase{"XsdtOnly", AcpiRootForm::XsdtOnly, true, false},
                      FormCase{"RsdtOnly", AcpiRootForm::RsdtOnly, false, true}),
    [](const ::testing::TestParamInfo<FormCase> &I) { return std::string(I.param.Name); });

TEST_F(AcpiTablesTest, WithoutAnRsdpTablesAreKeptButListedNowhere) {
  Start(AcpiRootForm::None);
  EXPECT_EQ(Rsdp(), nullptr);
  std::vector<uint8_t> Ssdt = MakeTable("SSDT", 0x30, 0);
  UINTN Key = 0;
  EXPECT_EQ(Acpi->InstallAcpiTable(Acpi, Ssdt.data(), Ssdt.size(), &Key), EFI_SUCCESS);
  EXPECT_EQ(AcpiTables().Tables.size(), 1u);
}

// A copy below 4 GiB with its checksum set, the caller's buffer left as
// it was, a key of its own; gone again by its key.
TEST_F(AcpiTablesTest, TablesAreCopiedSummedLinkedAndUnlinked) {
  Start();
  std::vector<uint8_t> A = MakeTable("NHLT", 0x2D, 0x5A);
  std::vector<uint8_t> B = MakeTable("SSDT", 0x24, 0xC3);
  std::vector<uint8_t> CallersA = A;
  UINTN KeyA = 0, KeyB = 0;
  ASSERT_EQ(Acpi->InstallAcpiTable(Acpi, A.data(), A.size(), &KeyA), EFI_SUCCESS);
  ASSERT_EQ(Acpi->InstallAcpiTable(Acpi, B.data(), B.size(), &KeyB), EFI_SUCCESS);
  EXPECT_NE(KeyA, KeyB);
  EXPECT_EQ(A, CallersA);
  const std::vector<AcpiTableRecord> &T = AcpiTables().Tables;
  ASSERT_EQ(T.size(), 2u);
  const uint8_t *Copy = (const uint8_t *)(uintptr_t)T[0].Address;
  EXPECT_LT(T[0].Address + T[0].Length, 0x100000000ULL);
  EXPECT_NE(Copy, A.data());
  EXPECT_EQ(Sum(Copy, A.size()), 0);
  EXPECT_EQ(std::memcmp(Copy + 10, A.data() + 10, A.size() - 10), 0); // all but the sum
  ExpectRootsList({T[0].Address, T[1].Address});

  EFI_PHYSICAL_ADDRESS Second = T[1].Address;
  EXPECT_EQ(Acpi->UninstallAcpiTable(Acpi, KeyA), EFI_SUCCESS);
  ExpectRootsList({Second});
  EXPECT_EQ(Acpi->UninstallAcpiTable(Acpi, KeyA), EFI_NOT_FOUND);
  EXPECT_EQ(Acpi->UninstallAcpiTable(Acpi, KeyB), EFI_SUCCESS);
  ExpectRootsList({});
  EXPECT_EQ(AcpiTables().Calls.size(), 5u);
}

// A table whose size is not its header's length, a missing buffer or
// key: refused, nothing linked.
TEST_F(AcpiTablesTest, MalformedInstallsAreRefused) {
  Start();
  std::vector<uint8_t> T = MakeTable("SSDT", 0x30, 0);
  UINTN Key = 0;
  EXPECT_EQ(Acpi->InstallAcpiTable(Acpi, T.data(), 0x2F, &Key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Acpi->InstallAcpiTable(Acpi, T.data(), 0x31, &Key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Acpi->InstallAcpiTable(Acpi, nullptr, 0x30, &Key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Acpi->InstallAcpiTable(Acpi, T.data(), 0x30, nullptr), EFI_INVALID_PARAMETER);
  std::vector<uint8_t> Short = MakeTable("SSDT", 0x20, 0);
  EXPECT_EQ(Acpi->InstallAcpiTable(Acpi, Short.data(), Short.size(), &Key), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(AcpiTables().Tables.empty());
  ExpectRootsList({});
}

// The board's tables are there before any driver runs, also on a board
// that offers no protocol.
TEST_F(AcpiTablesTest, TheBoardsTablesAreInstalledWithoutTheProtocol) {
  std::vector<uint8_t> Nhlt = MakeTable("NHLT", 0x30, 0x01);
  Start(AcpiRootForm::Both, false, {Nhlt, MakeTable("SSDT", 0x28, 0x02)});
  VOID *P = nullptr;
  EXPECT_EQ(gBS->LocateProtocol(&gEfiAcpiTableProtocolGuid, nullptr, &P), EFI_NOT_FOUND);
  const AcpiTableRecord *R = FindAcpiTable(SIGNATURE_32('N', 'H', 'L', 'T'));
  ASSERT_NE(R, nullptr);
  EXPECT_TRUE(R->FromBoard);
  EXPECT_EQ(Sum((const void *)(uintptr_t)R->Address, R->Length), 0);
  ExpectRootsList({AcpiTables().Tables[0].Address, AcpiTables().Tables[1].Address});
}

// Every table to a file named by its signature, repeats numbered.
TEST_F(AcpiTablesTest, TheDumpWritesEveryTable) {
  Start();
  std::vector<uint8_t> Ssdt1 = MakeTable("SSDT", 0x30, 1), Ssdt2 = MakeTable("SSDT", 0x34, 2);
  UINTN Key;
  ASSERT_EQ(Acpi->InstallAcpiTable(Acpi, Ssdt1.data(), Ssdt1.size(), &Key), EFI_SUCCESS);
  ASSERT_EQ(Acpi->InstallAcpiTable(Acpi, Ssdt2.data(), Ssdt2.size(), &Key), EFI_SUCCESS);
  // The dump makes its folder.
  fwtest::TempFolder Scratch("acpi-dump");
  std::filesystem::path Dir = Scratch.Path("acpi");
  std::string Error;
  ASSERT_TRUE(DumpAcpiTables(Dir.string(), &Error)) << Error;
  auto Read = [&](const char *Name) {
    std::ifstream In(Dir / Name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(In)),
                                std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(Read("RSDP.dat").size(), 36u);
  EXPECT_EQ(Read("XSDT.dat").size(), 36u + 16);
  EXPECT_EQ(Read("RSDT.dat").size(), 36u + 8);
  std::vector<uint8_t> First = Read("SSDT.dat"), Second = Read("SSDT2.dat");
  ASSERT_EQ(First.size(), 0x30u);
  ASSERT_EQ(Second.size(), 0x34u);
  EXPECT_EQ(Sum(First.data(), First.size()), 0);
  EXPECT_EQ(Second[0x30], 2);
  // A folder that cannot be made is said so.
  EXPECT_FALSE(DumpAcpiTables("/proc/no-such-dir/acpi", &Error));
  EXPECT_NE(Error.find("cannot make"), std::string::npos) << Error;
}

} // namespace
} // namespace emu::standins
