// ChipsetDxe's tests run the driver natively against the real core, the
// board's chipset model and the stand-ins, on the virtual clock. The entry
// runs through the same RunImageEntry as the image's entry stub, on a
// handle of its own. Each test runs in a process of its own.
//
//   class MyTest : public chipsettest::ChipsetTest {};
//   TEST_F(MyTest, Something) {
//     Chipset.Model.LpcDeviceId = 0x9D84;                 // the board, as the case wants it
//     StartBoard();
//     ASSERT_EQ(StartDriver(), EFI_SUCCESS);
//     Signal(gEfiEndOfDxeEventGroupGuid);
//     EXPECT_EQ(Nvs()->PchSeries, 2);
//   }
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "S3BootScriptTable.h"
#include "core/tests/CoreTestFixture.h"
#include "drivers/chipset/ChipsetDxe.h"
#include "emu/devices/Chipset.h"
#include "emu/devices/ChipsetBoard.h"
#include "emu/board/BoardDevices.h"

namespace chipsettest {

class ChipsetTest : public coretest::CoreTest {
protected:
  // Powers the board on with Chipset's model and HOBs and starts the core
  // with its architectural-protocol watch; with StandIns, the PCI bus,
  // platform-data, ACPI-table (configured from the Acpi* members) and
  // chipset stand-ins are installed (configured from Chipset) as the
  // dispatcher would have them before this driver. The eMMC block driver's
  // stand-in is a test's own choice (InstallEmmcDriver).
  void StartBoard(bool StandIns = true);
  // The board's eMMC block driver (Chipset.EmmcDriver): its Block I/O, and
  // its tuning call when the driver offers the tuning.
  void InstallEmmcDriver();
  // Runs the driver's entry on a new image handle.
  EFI_STATUS StartDriver();
  // Signals an event group: its members' callbacks run before it returns.
  void Signal(const EFI_GUID &Group);
  // The PCI bus's announcement that enumeration is complete.
  void CompletePciEnumeration();

  emu::ChipsetModel &Pch();
  // The published area, or NULL.
  CHIPSET_NVS_AREA *Nvs();
  // The published boot script's records, oldest first.
  std::vector<S3_BOOT_SCRIPT_RECORD> Records();

  emu::ChipsetBoard Chipset;
  emu::AcpiRootForm AcpiRoot = emu::AcpiRootForm::Both;
  bool AcpiProtocol = true;
  std::vector<std::vector<uint8_t>> AcpiBoardTables;
  EFI_HANDLE DriverImage = nullptr;
};

// H and LP PCH identities of the model.
inline constexpr uint16_t kLpcDeviceIdH = 0xA305;
inline constexpr uint16_t kLpcDeviceIdLp = 0x9D84;

} // namespace chipsettest
