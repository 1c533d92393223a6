// Run-time checks of the UEFI headers that static_asserts cannot make:
// GUID constants as distinct byte images, the size-field helpers on
// records at odd addresses, and EFIAPI variadic slots called natively.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "uefi/Guids.h"
#include "uefi/PiFirmwareFile.h"
#include "uefi/Protocol/FirmwareVolumeBlock.h"
#include "uefi/UefiServices.h"

namespace {

struct NamedGuid {
  const char *Name;
  const EFI_GUID *Guid;
};

#define UEFI_TEST_GUID_ENTRY(Name, Value) {#Name, &Name},
const NamedGuid kAllGuids[] = {UEFI_PUBLIC_GUIDS(UEFI_TEST_GUID_ENTRY)};
#undef UEFI_TEST_GUID_ENTRY

std::string Bytes(const EFI_GUID &Guid) {
  return std::string(reinterpret_cast<const char *>(&Guid), sizeof(Guid));
}

// Two names sharing a GUID would make the core take one protocol or table
// for another without any error; the list is checked as a whole so that a
// GUID added later is covered too.
TEST(UefiGuids, EveryNamedGuidIsDistinct) {
  std::set<std::string> Seen;
  for (const NamedGuid &G : kAllGuids) {
    EXPECT_TRUE(Seen.insert(Bytes(*G.Guid)).second) << G.Name << " repeats an earlier GUID";
  }
}

// Volumes on flash carry GUIDs in the mixed-endian byte order (three
// little-endian fields, then eight bytes as written); the core compares
// them against the constants byte for byte.
TEST(UefiGuids, ConstantsHaveTheOnMediaByteImage) {
  const unsigned char Ffs2[16] = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F,
                                  0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};
  EXPECT_EQ(0, std::memcmp(&gEfiFirmwareFileSystem2Guid, Ffs2, sizeof(Ffs2)));
}

// Places Bytes at an odd address, as a record inside a volume image may be.
class OddPlacement {
public:
  explicit OddPlacement(std::vector<UINT8> Bytes) : Storage(Bytes.size() + 1) {
    std::memcpy(Storage.data() + 1, Bytes.data(), Bytes.size());
  }
  const void *Get() const { return Storage.data() + 1; }

private:
  std::vector<UINT8> Storage;
};

TEST(UefiFirmwareFile, SectionSizesFromOddAddresses) {
  struct Case {
    std::vector<UINT8> Bytes;
    bool Large;
    UINT32 Size;
  };
  const Case Cases[] = {
      {{0x04, 0x00, 0x00, EFI_SECTION_RAW}, false, 4},
      // Each byte of the triplet lands in its own place, none sign-extends.
      {{0x89, 0xA7, 0xC5, EFI_SECTION_PE32}, false, 0xC5A789},
      {{0x00, 0x00, 0x01, EFI_SECTION_RAW}, false, 0x10000},
      {{0xFE, 0xFF, 0xFF, EFI_SECTION_RAW}, false, 0xFFFFFE},
      // 0xFFFFFF is the large-form marker: the size follows.
      {{0xFF, 0xFF, 0xFF, EFI_SECTION_COMPRESSION, 0x0D, 0x00, 0x00, 0x01}, true, 0x0100000D},
  };
  for (const Case &C : Cases) {
    OddPlacement Section(C.Bytes);
    SCOPED_TRACE(C.Size);
    EXPECT_EQ(C.Large, IS_SECTION2(Section.Get()));
    EXPECT_EQ(C.Size, C.Large ? SECTION2_SIZE(Section.Get()) : SECTION_SIZE(Section.Get()));
    EXPECT_EQ(C.Bytes[3], ((const EFI_COMMON_SECTION_HEADER *)Section.Get())->Type);
  }
}

TEST(UefiFirmwareFile, FileSizesFromBothHeaderForms) {
  EFI_FFS_FILE_HEADER2 Header = {};
  Header.Size[0] = 0x18;
  Header.Size[1] = 0x80;
  Header.Size[2] = 0x02;
  EXPECT_FALSE(IS_FFS_FILE2(&Header));
  EXPECT_EQ(0x028018U, FFS_FILE_SIZE(&Header));

  Header.Attributes = FFS_ATTRIB_LARGE_FILE | FFS_ATTRIB_CHECKSUM;
  Header.Size[0] = Header.Size[1] = Header.Size[2] = 0;
  Header.ExtendedSize = 0x01234568;
  EXPECT_TRUE(IS_FFS_FILE2(&Header));
  EXPECT_EQ(0x01234568U, FFS_FILE2_SIZE(&Header));
}

// The slot types declare Microsoft-ABI variadics: arguments written at a
// native call site must arrive in order through VA_LIST on the other side.
std::vector<std::pair<const EFI_GUID *, VOID *>> gInstalled;

EFI_STATUS EFIAPI InstallMultiple(EFI_HANDLE *Handle, ...) {
  VA_LIST Args;
  VA_START(Args, Handle);
  for (;;) {
    const EFI_GUID *Guid = VA_ARG(Args, const EFI_GUID *);
    if (Guid == nullptr)
      break;
    gInstalled.emplace_back(Guid, VA_ARG(Args, VOID *));
  }
  VA_END(Args);
  *Handle = (EFI_HANDLE)0x1234;
  return EFI_SUCCESS;
}

std::vector<std::pair<EFI_LBA, UINTN>> gErased;

EFI_STATUS EFIAPI EraseBlocks(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, ...) {
  VA_LIST Args;
  VA_START(Args, This);
  for (;;) {
    EFI_LBA Lba = VA_ARG(Args, EFI_LBA);
    if (Lba == EFI_LBA_LIST_TERMINATOR)
      break;
    gErased.emplace_back(Lba, VA_ARG(Args, UINTN));
  }
  VA_END(Args);
  return EFI_SUCCESS;
}

TEST(UefiServiceTables, VariadicSlotsPassArgumentsInOrder) {
  EFI_BOOT_SERVICES Bs = {};
  Bs.InstallMultipleProtocolInterfaces = InstallMultiple;
  int A = 0, B = 0;
  EFI_HANDLE Handle = nullptr;
  gInstalled.clear();
  EXPECT_EQ(EFI_SUCCESS, Bs.InstallMultipleProtocolInterfaces(
                             &Handle, &gEfiCpuArchProtocolGuid, (VOID *)&A,
                             &gEfiTimerArchProtocolGuid, (VOID *)&B, (const EFI_GUID *)nullptr));
  EXPECT_EQ((EFI_HANDLE)0x1234, Handle);
  ASSERT_EQ(2U, gInstalled.size());
  EXPECT_EQ(&gEfiCpuArchProtocolGuid, gInstalled[0].first);
  EXPECT_EQ((VOID *)&A, gInstalled[0].second);
  EXPECT_EQ(&gEfiTimerArchProtocolGuid, gInstalled[1].first);
  EXPECT_EQ((VOID *)&B, gInstalled[1].second);

  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL Fvb = {};
  Fvb.EraseBlocks = EraseBlocks;
  gErased.clear();
  EXPECT_EQ(EFI_SUCCESS, Fvb.EraseBlocks(&Fvb, (EFI_LBA)3, (UINTN)2, (EFI_LBA)0x1'0000'0000ULL,
                                         (UINTN)1, EFI_LBA_LIST_TERMINATOR));
  ASSERT_EQ(2U, gErased.size());
  EXPECT_EQ(std::make_pair((EFI_LBA)3, (UINTN)2), gErased[0]);
  EXPECT_EQ(std::make_pair((EFI_LBA)0x1'0000'0000ULL, (UINTN)1), gErased[1]);
}

} // namespace
