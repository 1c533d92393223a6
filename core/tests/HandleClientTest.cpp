// A PE32+ client image calls InstallMultipleProtocolInterfaces and
// UninstallMultipleProtocolInterfaces through a boot-services table: the
// EFIAPI variadic path from the PE build into the native core.
#include <string>
#include <vector>

#include "core/Memory.h"
#include "core/tests/HandleTestSupport.h"
#include "core/tests/pe/HandleClient.h"
#include "lib/support/Memory.h"
#include "tests/support/PeTestMapper.h"
#include "uefi/Guids.h"

namespace {

using namespace handletest;

const EFI_GUID kReportGuid = HANDLE_CLIENT_REPORT_PROTOCOL_GUID;
const EFI_GUID kClientGuids[] = {HANDLE_CLIENT_GUID(1), HANDLE_CLIENT_GUID(2),
                                 HANDLE_CLIENT_GUID(3), HANDLE_CLIENT_GUID(4)};

struct Reported {
  EFI_HANDLE Handle = nullptr;
  std::vector<std::pair<UINT32, EFI_STATUS>> Steps;
  std::vector<const VOID *> FoundInterfaces;
  UINTN ProtocolCount = 0;
} gReported;

// Checks, while the image waits, what its first call installed.
void EFIAPI Installed(EFI_HANDLE Handle, const VOID *First, const VOID *Second, const VOID *Third) {
  gReported.Handle = Handle;
  EFI_GUID **Guids;
  if (ProtocolsPerHandle(Handle, &Guids, &gReported.ProtocolCount) == EFI_SUCCESS)
    FreePool(Guids);
  for (int I = 0; I < 3; ++I) {
    VOID *Interface = nullptr;
    HandleProtocol(Handle, &kClientGuids[I], &Interface);
    gReported.FoundInterfaces.push_back(Interface);
  }
  EXPECT_EQ(gReported.FoundInterfaces, (std::vector<const VOID *>{First, Second, Third}));
}

void EFIAPI Step(UINT32 Number, EFI_STATUS Status) {
  gReported.Steps.push_back({Number, Status});
}

HANDLE_CLIENT_REPORT_PROTOCOL gReport = {Installed, Step};

class HandleClientTest : public HandleTest {};

TEST_F(HandleClientTest, VariadicInstallAndUninstallFromAPeImage) {
  NewHandle(kReportGuid, &gReport);

  std::vector<uint8_t> File;
  std::string Error;
  ASSERT_TRUE(fwtest::ReadImageFile(HANDLE_CLIENT_IMAGE, &File, &Error)) << Error;
  // The image goes into pages the core hands out, as the loader would.
  EFI_PHYSICAL_ADDRESS Base = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesCode, 64, &Base), EFI_SUCCESS);
  fwtest::MappedImage Image;
  ASSERT_TRUE(fwtest::MapPeImage(File, Base, &Image, &Error)) << Error;
  ASSERT_LE(Image.Size, 64u * 4096);

  // Until the core publishes its own tables: the services in their slots.
  static EFI_BOOT_SERVICES Bs;
  static EFI_CONFIGURATION_TABLE Config;
  static EFI_SYSTEM_TABLE St;
  Bs.LocateProtocol = LocateProtocol;
  Bs.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  Bs.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  St.BootServices = &Bs;
  // The image's entry stub finds the machine table through the HOB list.
  Config = {gEfiHobListGuid, HobList};
  St.NumberOfTableEntries = 1;
  St.ConfigurationTable = &Config;

  auto Entry = (EFI_IMAGE_ENTRY_POINT)Image.EntryPoint;
  EXPECT_EQ(Entry((EFI_HANDLE)0x9999, &St), EFI_SUCCESS);

  EXPECT_EQ(gReported.ProtocolCount, 3u);
  EXPECT_EQ(gReported.Steps, (std::vector<std::pair<UINT32, EFI_STATUS>>{
                                 {HANDLE_CLIENT_INSTALL_THREE, EFI_SUCCESS},
                                 {HANDLE_CLIENT_UNINSTALL_WRONG_PAIR, EFI_NOT_FOUND},
                                 {HANDLE_CLIENT_INSTALL_DUPLICATE_PAIR, EFI_INVALID_PARAMETER},
                                 {HANDLE_CLIENT_UNINSTALL_THREE, EFI_SUCCESS}}));
  // The last call took everything: the handle is gone, and neither refused
  // call left anything behind.
  for (EFI_HANDLE Handle : Handles(AllHandles))
    EXPECT_NE(Handle, gReported.Handle);
  for (const EFI_GUID &Guid : kClientGuids)
    EXPECT_EQ(Handles(ByProtocol, &Guid), std::vector<EFI_HANDLE>{});
}

} // namespace
