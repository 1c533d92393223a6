// Platform-driver tests run the driver natively against the real core and
// the board's stand-ins (variables, PCI bus, SMC key I/O, platform data,
// SMBIOS and turbo ratio, ACPI tables and the OS hand-off's), with the
// earlier phase's platform HOBs of a board the test describes. Each test
// runs in a process of its own.
//
//   class MyTest : public platformtest::PlatformTest {};
//   TEST_F(MyTest, Something) {
//     Platform.BoardId = "w407";                  // the board, before Start
//     Start();
//     RunEntry();
//     EXPECT_EQ(Variable(u"CpuMaxTurboRatio", gVendorVariableGuid), Bytes{22});
//   }
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/tests/CoreTestFixture.h"
#include "emu/board/BoardDevices.h"
#include "emu/standins/SmbiosStandIn.h"

namespace platformtest {

using Bytes = std::vector<uint8_t>;

class PlatformTest : public coretest::CoreTest {
protected:
  // Powers on, starts the core with the HOBs of Platform (and MoreHobs),
  // puts Platform's mass-storage functions and ratio on the machine and
  // installs the stand-ins configured from Platform.
  void Start();
  // The driver's entry, natively; its status.
  EFI_STATUS RunEntry();

  // The board the HOBs, the machine and the producers follow.
  emu::Board Platform;
  // Whether Start installs the ACPI tables (with the table protocol as
  // Platform says), then the NVS area, the OS hand-off hooks and the
  // P-state SSDT.
  bool InstallPlatformBoot = true;
  // The platform's devices on the machine: graphics, GPIO, PCIe links.
  emu::PlatformPci &Devices();
  // HOBs added after the board's own.
  std::function<void(emu::HobBuilder &)> MoreHobs;

  // The variable's value (and attributes), or nothing when GetVariable fails.
  std::optional<Bytes> Variable(const char16_t *Name, const EFI_GUID &Guid,
                                uint32_t *Attributes = nullptr);
  // Non-volatile and boot-services (the attributes the driver uses most).
  EFI_STATUS SetVariable(const char16_t *Name, const EFI_GUID &Guid, const Bytes &Value,
                         uint32_t Attributes = EFI_VARIABLE_NON_VOLATILE |
                                               EFI_VARIABLE_BOOTSERVICE_ACCESS);
  // Signals every member of an event group, as a module signalling it does.
  void SignalGroup(const EFI_GUID &Group);
  // Takes an installed protocol of the platform group off its handle.
  void Uninstall(const EFI_GUID &Protocol, void *Interface);

private:
  std::vector<std::unique_ptr<emu::MassStorageFunction>> MassStorage_;
};

// The records the SMBIOS stand-in holds, of one type, in order.
std::vector<emu::standins::SmbiosRecordCopy> RecordsOfType(uint8_t Type);
// String Number (from 1) of a record, "" when it has none of that number.
std::string RecordString(const Bytes &Record, uint8_t Number);

// A PcieTopologyKey blob: the count (Count, or the records'), then the
// records with their root port and target width and speed.
struct TopologyRecord {
  uint8_t Device;
  uint8_t Function;
  uint8_t Width = 4;
  uint8_t Speed = 3;
};
Bytes TopologyBlob(const std::vector<TopologyRecord> &Records, int Count = -1);

// A GUID HOB's data, added as it is.
void AddHob(emu::HobBuilder &H, const EFI_GUID &Guid, const Bytes &Data);

} // namespace platformtest
