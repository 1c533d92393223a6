// Configuration-table lookup through the module's system-table globals.
#include <gtest/gtest.h>

#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace {

TEST(SystemTable, ConfigurationTableLookup) {
  void *Table = (void *)1;
  // Before SetSystemTableGlobals runs in this test, the lookup is expected to refuse rather than
  // search.
  EXPECT_EQ(EfiGetSystemConfigurationTable(&gEfiHobListGuid, &Table), EFI_INVALID_PARAMETER);

  static int HobList, DxeServices;
  // The HobList GUID appears twice with different pointers, so a lookup that returned the last
  // match would give &DxeServices.
  EFI_CONFIGURATION_TABLE Entries[] = {{gEfiDxeServicesTableGuid, &DxeServices},
                                       {gEfiHobListGuid, &HobList},
                                       {gEfiHobListGuid, &DxeServices}};
  EFI_BOOT_SERVICES Bs = {};
  EFI_SYSTEM_TABLE St = {};
  St.BootServices = &Bs;
  St.NumberOfTableEntries = 3;
  St.ConfigurationTable = Entries;
  SetSystemTableGlobals((EFI_HANDLE)0x42, &St);
  EXPECT_EQ(gBS, &Bs);
  EXPECT_EQ(gImageHandle, (EFI_HANDLE)0x42);

  ASSERT_EQ(EfiGetSystemConfigurationTable(&gEfiHobListGuid, &Table), EFI_SUCCESS);
  EXPECT_EQ(Table, &HobList); // the first of that name
  EXPECT_EQ(EfiGetSystemConfigurationTable(&gEfiAcpi20TableGuid, &Table), EFI_NOT_FOUND);
  // On a miss, the output is set to nullptr rather than keeping its earlier value.
  EXPECT_EQ(Table, nullptr);
  EXPECT_EQ(EfiGetSystemConfigurationTable(nullptr, &Table), EFI_INVALID_PARAMETER);
  // With a count of 0 the array is not searched, even though it still holds a matching entry.
  St.NumberOfTableEntries = 0;
  EXPECT_EQ(EfiGetSystemConfigurationTable(&gEfiHobListGuid, &Table), EFI_NOT_FOUND);
}

} // namespace
