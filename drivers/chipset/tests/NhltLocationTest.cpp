// Where the NHLT is for the chipset's ACPI code: the walk over the ACPI
// root tables (both, one or neither, short, with empty entries), the NVS
// fields the driver writes from what it finds (a table of another module
// too), the early steppings' 4 MiB buffer, and the boards that get no
// table at all.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "Nhlt.h"
#include "drivers/chipset/tests/ChipsetTestSupport.h"
#include "emu/standins/AcpiTables.h"
#include "lib/support/AcpiRootWalk.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace {

using chipsettest::ChipsetTest;

// ---- The root-table walk on images built here --------------------------------------------

// Tables in pool memory below 4 GiB (the test RAM), so that 32-bit RSDT
// entries can name them.
class RootImages {
public:
  ~RootImages() {
    for (void *B : Blocks_)
      gBS->FreePool(B);
  }
  uint8_t *Table(const char *Signature, uint32_t Length, uint32_t Room = 0) {
    uint8_t *T = Allocate(std::max(Length, Room));
    std::memcpy(T, Signature, 4);
    std::memcpy(T + 4, &Length, 4);
    return T;
  }
  EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *Rsdp(uint8_t Revision, const void *Rsdt,
                                                 const void *Xsdt) {
    auto *P = (EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *)Allocate(
        sizeof(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER));
    P->Signature = EFI_ACPI_RSDP_SIGNATURE;
    P->Revision = Revision;
    P->RsdtAddress = (uint32_t)(uintptr_t)Rsdt;
    P->XsdtAddress = (uint64_t)(uintptr_t)Xsdt;
    return P;
  }

private:
  uint8_t *Allocate(size_t Size) {
    void *B = nullptr;
    EXPECT_EQ(gBS->AllocatePool(EfiBootServicesData, Size, &B), EFI_SUCCESS);
    std::memset(B, 0, Size);
    Blocks_.push_back(B);
    return (uint8_t *)B;
  }
  std::vector<void *> Blocks_;
};

void PutEntry(uint8_t *Root, size_t Index, size_t EntrySize, const void *Table) {
  uint64_t Address = (uint64_t)(uintptr_t)Table;
  std::memcpy(Root + 0x24 + EntrySize * Index, &Address, EntrySize);
}

class RootWalkTest : public ChipsetTest {
protected:
  void SetUp() override { StartBoard(false); }
  RootImages Images;
};

// Entries: an SSDT, a 0 entry, then the NHLT. The XSDT wins when it is
// one; the RSDT serves when there is no XSDT, when the XSDT's signature is
// wrong, or when the RSDP is of revision 0 (it has no XSDT field at all:
// what lies there is not read).
TEST_F(RootWalkTest, TheNhltIsFoundThroughWhicheverRootTableIsThere) {
  uint8_t *Ssdt = Images.Table("SSDT", 0x24);
  uint8_t *Nhlt = Images.Table("NHLT", 0x2D);
  uint8_t *OtherNhlt = Images.Table("NHLT", 0x99);
  uint8_t *Xsdt = Images.Table("XSDT", 0x24 + 3 * 8);
  PutEntry(Xsdt, 0, 8, Ssdt);
  PutEntry(Xsdt, 2, 8, Nhlt);
  uint8_t *Rsdt = Images.Table("RSDT", 0x24 + 3 * 4);
  PutEntry(Rsdt, 0, 4, Ssdt);
  PutEntry(Rsdt, 2, 4, OtherNhlt);
  uint8_t *NotXsdt = Images.Table("XSDX", 0x24 + 3 * 8);
  PutEntry(NotXsdt, 2, 8, Nhlt);

  struct {
    const char *Name;
    EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *Rsdp;
    const void *Found;
  } Cases[] = {
      {"both", Images.Rsdp(2, Rsdt, Xsdt), Nhlt},
      {"XSDT only", Images.Rsdp(2, nullptr, Xsdt), Nhlt},
      {"RSDT only", Images.Rsdp(2, Rsdt, nullptr), OtherNhlt},
      {"XSDT not one", Images.Rsdp(2, Rsdt, NotXsdt), OtherNhlt},
      {"revision 0", Images.Rsdp(0, Rsdt, Xsdt), OtherNhlt},
      {"neither", Images.Rsdp(2, nullptr, nullptr), nullptr},
      {"bad RSDT alone", Images.Rsdp(2, NotXsdt, nullptr), nullptr},
  };
  for (const auto &C : Cases)
    EXPECT_EQ(FindAcpiTableInRoot(C.Rsdp, AcpiRootXsdtFirst, NHLT_SIGNATURE), C.Found) << C.Name;
  EXPECT_EQ(FindAcpiTableInRoot(nullptr, AcpiRootXsdtFirst, NHLT_SIGNATURE), nullptr);
}

// Entries are read only while all of their bytes lie within the root
// table's length: a length that ends inside an entry, or before the entry
// that names the NHLT, finds nothing, though the bytes beyond name it.
TEST_F(RootWalkTest, OnlyEntriesWithinTheRootLengthAreRead) {
  uint8_t *Nhlt = Images.Table("NHLT", 0x25);
  struct {
    const char *Name;
    size_t EntrySize;
    uint32_t Length;
    size_t Entry; // where the NHLT's address is written
    bool Found;
  } Cases[] = {
      {"XSDT, no entries", 8, 0x24, 0, false},
      {"XSDT, half an entry", 8, 0x28, 0, false},
      {"XSDT, one byte short", 8, 0x2B, 0, false},
      {"XSDT, whole entry", 8, 0x2C, 0, true},
      {"XSDT, NHLT past the length", 8, 0x2C, 1, false},
      {"XSDT, NHLT last", 8, 0x34, 1, true},
      {"RSDT, under 0x25", 4, 0x20, 0, false},
      {"RSDT, three bytes", 4, 0x27, 0, false},
      {"RSDT, whole entry", 4, 0x28, 0, true},
      {"RSDT, NHLT past the length", 4, 0x2C, 2, false},
  };
  for (const auto &C : Cases) {
    // The room behind the length holds the entry, as a neighbour's bytes would.
    uint8_t *Root = Images.Table(C.EntrySize == 8 ? "XSDT" : "RSDT", C.Length, 0x40);
    PutEntry(Root, C.Entry, C.EntrySize, Nhlt);
    auto *Rsdp = C.EntrySize == 8 ? Images.Rsdp(2, nullptr, Root) : Images.Rsdp(2, Root, nullptr);
    EXPECT_EQ(FindAcpiTableInRoot(Rsdp, AcpiRootXsdtFirst, NHLT_SIGNATURE) != nullptr, C.Found)
        << C.Name;
  }
}

// ---- The NVS fields through a boot's order ------------------------------------------------

struct LocationCase {
  const char *Name;
  emu::AcpiRootForm Root;
  bool Protocol;
  bool BoardNhlt;  // another module's NHLT of 0x30 bytes
  uint32_t Length; // what the NVS area must say (0: nothing published)
};

void PrintTo(const LocationCase &C, std::ostream *Os) {
  *Os << C.Name;
}

class NhltLocationTest : public ChipsetTest, public ::testing::WithParamInterface<LocationCase> {};

std::vector<uint8_t> BoardNhlt() {
  std::vector<uint8_t> T(0x30, 0);
  std::memcpy(T.data(), "NHLT", 4);
  T[4] = 0x30;
  return T;
}

// On an LP PCH of an early stepping, so that the buffer follows only a
// published location.
TEST_P(NhltLocationTest, TheNvsAreaNamesTheTableTheRootTablesList) {
  const LocationCase &C = GetParam();
  AcpiRoot = C.Root;
  AcpiProtocol = C.Protocol;
  if (C.BoardNhlt)
    AcpiBoardTables.push_back(BoardNhlt());
  Chipset.Model.LpcDeviceId = chipsettest::kLpcDeviceIdLp;
  Chipset.Model.LpcRevision = 0x0C;
  StartBoard();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  Signal(gEfiEndOfDxeEventGroupGuid);
  CHIPSET_NVS_AREA *Area = Nvs();
  ASSERT_NE(Area, nullptr);
  const emu::standins::AcpiTableRecord *R = emu::standins::FindAcpiTable(NHLT_SIGNATURE);
  // The area is packed: its fields are compared by value, never bound to
  // a reference at their unaligned addresses.
  EXPECT_EQ((UINT32)Area->NhltLength, C.Length);
  EXPECT_EQ((UINT64)Area->NhltAddress, C.Length != 0 ? R->Address : 0);
  EXPECT_EQ((UINT32)Area->HdAudioFeatureMask, C.Length != 0 ? 0xF0Fu : 0u);
  uint32_t Links;
  std::memcpy(&Links, Area->AudioLinkOptions, 4);
  EXPECT_EQ(Links, C.Length != 0 ? 0x02020200u : 0u);
  EXPECT_EQ(Area->EarlySteppingBuffer != 0, C.Length != 0);
  // The rest of the area is filled whatever became of the table.
  EXPECT_EQ(Area->PwrmBase, 0xFE000000u);
  // The driver's own table is in the list when the protocol was there.
  size_t Nhlts = 0;
  for (const auto &T : emu::standins::AcpiTables().Tables)
    Nhlts += T.Signature == NHLT_SIGNATURE;
  EXPECT_EQ(Nhlts, (C.Protocol ? 1u : 0u) + (C.BoardNhlt ? 1u : 0u));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, NhltLocationTest,
    ::testing::Values(LocationCase{"Both", emu::AcpiRootForm::Both, true, false, 4240},
                      LocationCase{"XsdtOnly", emu::AcpiRootForm::XsdtOnly, true, false, 4240},
                      LocationCase{"RsdtOnly", emu::AcpiRootForm::RsdtOnly, true, false, 4240},
                      LocationCase{"NoRsdp", emu::AcpiRootForm::None, true, false, 0},
                      // The build is skipped; another module's table is
                      // published all the same.
                      LocationCase{"AnotherModulesNhlt", emu::AcpiRootForm::Both, false, true,
                                   0x30},
                      LocationCase{"NoProtocolNoTable", emu::AcpiRootForm::Both, false, false, 0}),
    [](const ::testing::TestParamInfo<LocationCase> &I) { return std::string(I.param.Name); });

// ---- Boards without a table ---------------------------------------------------------------

// Without the policy protocol or its HD-Audio block there is no selection
// and no feature mask: the table has no endpoints.
TEST_F(ChipsetTest, WithoutTheAudioPolicyTheTableHasNoEndpoints) {
  Chipset.StandIns.HdAudioBlock = false;
  Chipset.StandIns.HdAudioFeatures = 0x1234;
  StartBoard();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  Signal(gEfiEndOfDxeEventGroupGuid);
  const emu::standins::AcpiTableRecord *R = emu::standins::FindAcpiTable(NHLT_SIGNATURE);
  ASSERT_NE(R, nullptr);
  EXPECT_EQ(R->Length, 45u);
  EXPECT_EQ(((const uint8_t *)(uintptr_t)R->Address)[0x24], 0);
  EXPECT_EQ((UINT32)Nvs()->NhltLength, 45u);
  EXPECT_EQ((UINT32)Nvs()->HdAudioFeatureMask, 0u);
}

TEST_F(ChipsetTest, WithoutThePolicyProtocolTheTableHasNoEndpoints) {
  StartBoard(false);
  ASSERT_EQ(emu::standins::InstallAcpiTableStandIn(gImageHandle, gST), EFI_SUCCESS);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  Signal(gEfiEndOfDxeEventGroupGuid);
  const emu::standins::AcpiTableRecord *R = emu::standins::FindAcpiTable(NHLT_SIGNATURE);
  ASSERT_NE(R, nullptr);
  EXPECT_EQ(R->Length, 45u);
  EXPECT_EQ((UINT32)Nvs()->NhltLength, 45u);
  EXPECT_EQ((UINT32)Nvs()->HdAudioFeatureMask, 0u);
}

// No HD-Audio controller, or a configuration that asks for no table: no
// table, no NHLT fields, and the rest of the area filled.
struct NoTableCase {
  const char *Name;
  bool Present;
  uint8_t Audio; // configuration byte 0x56C
};

void PrintTo(const NoTableCase &C, std::ostream *Os) {
  *Os << C.Name;
}

class NoNhltTest : public ChipsetTest, public ::testing::WithParamInterface<NoTableCase> {};

TEST_P(NoNhltTest, NoTableAndNoNhltFieldsButTheAreaFilled) {
  const NoTableCase &C = GetParam();
  Chipset.Model.HdAudioPresent = C.Present;
  emu::PutChipsetConfig(*Chipset.Hobs.Config, CHIPSET_CONFIG_AUDIO, 1, C.Audio);
  Chipset.Model.LpcDeviceId = chipsettest::kLpcDeviceIdLp;
  Chipset.Model.LpcRevision = 0x0C;
  StartBoard();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  Signal(gEfiEndOfDxeEventGroupGuid);
  CHIPSET_NVS_AREA *A = Nvs();
  ASSERT_NE(A, nullptr);
  EXPECT_TRUE(emu::standins::AcpiTables().Tables.empty());
  std::vector<uint8_t> Fields((const uint8_t *)A + 0x66, (const uint8_t *)A + 0x7E);
  EXPECT_EQ(Fields, std::vector<uint8_t>(0x7E - 0x66, 0));
  EXPECT_EQ(A->PchSeries, 2);
  EXPECT_EQ(A->PwrmBase, 0xFE000000u);
}

INSTANTIATE_TEST_SUITE_P(Boards, NoNhltTest,
                         ::testing::Values(NoTableCase{"NoController", false, 0x3D},
                                           NoTableCase{"Bit0Clear", true, 0x3C}),
                         [](const ::testing::TestParamInfo<NoTableCase> &I) {
                           return std::string(I.param.Name);
                         });

// ---- The early steppings' buffer ----------------------------------------------------------

EFI_MEMORY_DESCRIPTOR Descriptor(EFI_PHYSICAL_ADDRESS Address) {
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  EXPECT_EQ(gBS->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version),
            EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> Map(Size + 4 * DescriptorSize);
  Size = Map.size();
  EXPECT_EQ(gBS->GetMemoryMap(&Size, (EFI_MEMORY_DESCRIPTOR *)Map.data(), &Key, &DescriptorSize,
                              &Version),
            EFI_SUCCESS);
  for (size_t Offset = 0; Offset + DescriptorSize <= Size; Offset += DescriptorSize) {
    EFI_MEMORY_DESCRIPTOR D;
    std::memcpy(&D, &Map[Offset], sizeof D);
    if (Address >= D.PhysicalStart && Address < D.PhysicalStart + D.NumberOfPages * 0x1000)
      return D;
  }
  return {};
}

struct SteppingCase {
  const char *Name;
  uint16_t LpcDeviceId;
  uint8_t Revision;
  bool Buffer;
};

void PrintTo(const SteppingCase &C, std::ostream *Os) {
  *Os << C.Name;
}

class EarlySteppingTest : public ChipsetTest, public ::testing::WithParamInterface<SteppingCase> {};

// The buffer: 4 MiB of reserved memory below 4 GiB, zeroed (the pages it
// gets held other bytes before), its address in the NVS area.
TEST_P(EarlySteppingTest, OnlyEarlyLpSteppingsGetTheBuffer) {
  const SteppingCase &C = GetParam();
  Chipset.Model.LpcDeviceId = C.LpcDeviceId;
  Chipset.Model.LpcRevision = C.Revision;
  StartBoard();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  // Where the buffer will go, dirty.
  EFI_PHYSICAL_ADDRESS Dirty = 0xFFFFFFFF;
  ASSERT_EQ(gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 0x400, &Dirty),
            EFI_SUCCESS);
  std::memset((void *)(uintptr_t)Dirty, 0xA5, 0x400000);
  ASSERT_EQ(gBS->FreePages(Dirty, 0x400), EFI_SUCCESS);
  Signal(gEfiEndOfDxeEventGroupGuid);

  uint32_t Buffer = Nvs()->EarlySteppingBuffer;
  ASSERT_EQ(Buffer != 0, C.Buffer);
  if (!C.Buffer)
    return;
  EXPECT_EQ(Buffer, Dirty); // the highest free range below 4 GiB, as before
  EFI_MEMORY_DESCRIPTOR D = Descriptor(Buffer);
  EXPECT_EQ(D.Type, (UINT32)EfiReservedMemoryType);
  EXPECT_EQ(Buffer % 0x1000, 0u);
  EXPECT_GE(D.PhysicalStart + D.NumberOfPages * 0x1000, (uint64_t)Buffer + 0x400000);
  const uint8_t *Bytes = (const uint8_t *)(uintptr_t)Buffer;
  for (size_t I = 0; I < 0x400000; ++I)
    ASSERT_EQ(Bytes[I], 0) << "at " << I;
}

INSTANTIATE_TEST_SUITE_P(Steppings, EarlySteppingTest,
                         ::testing::Values(SteppingCase{"LpRevision0", 0x9D84, 0x00, true},
                                           SteppingCase{"LpRevision0F", 0x9D84, 0x0F, true},
                                           SteppingCase{"LpRevision10", 0x9D84, 0x10, false},
                                           SteppingCase{"HRevision0C", 0xA305, 0x0C, false}),
                         [](const ::testing::TestParamInfo<SteppingCase> &I) {
                           return std::string(I.param.Name);
                         });

// No 4 MiB left below 4 GiB: the address stays 0, the table is published.
TEST_F(ChipsetTest, AFailedBufferAllocationLeavesItsAddressZero) {
  Chipset.Model.LpcDeviceId = chipsettest::kLpcDeviceIdLp;
  Chipset.Model.LpcRevision = 0x0C;
  StartBoard();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  for (EFI_PHYSICAL_ADDRESS A = 0xFFFFFFFF;
       gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 0x400, &A) == EFI_SUCCESS;
       A = 0xFFFFFFFF) {
  }
  Signal(gEfiEndOfDxeEventGroupGuid);
  EXPECT_EQ((UINT32)Nvs()->EarlySteppingBuffer, 0u);
  EXPECT_EQ((UINT32)Nvs()->NhltLength, 4240u);
}

} // namespace
