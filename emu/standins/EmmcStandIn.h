// The platform's eMMC block driver, as far as the chipset's HS400 tuning
// meets it: EFI_BLOCK_IO_PROTOCOL for the board's eMMC card (512-byte
// blocks, its MediaId, a ReadOnly switch) on a handle of its own, and,
// once EmmcTuningProtocol is installed, one call of RunEmmcHs400Tuning with
// that handle, the board's test block and the bus width to restore. The
// result goes into the boot summary.
//
// The Block I/O goes straight to the card model, not through the host
// controller's registers (the tuning's own commands use those, and two
// command engines on one register block would collide). Outside HS400
// every transfer gets through; in HS400 a read gets through only with the
// controller's receive delay in the card's receive window, a write only
// with its transmit delay in the transmit window; one that does not is
// EFI_CRC_ERROR, as the data's CRC would fail.
//
//   ConfigureEmmcStandIn(Board.Chipset.EmmcDriver);
//   InstallEmmcStandIn(ImageHandle, SystemTable);    // from its shim
//   ... the chipset driver installs EmmcTuningProtocol ...
//   EXPECT_EQ(EmmcStandIn().Tuning.Status, EFI_SUCCESS);
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "ChipsetProtocols.h"
#include "emu/devices/ChipsetBoard.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/UefiServices.h"

namespace emu::standins {

constexpr uint32_t kEmmcBlockSize = 512;
constexpr uint64_t kEmmcBlockPs = 20'000'000; // one block moved: 20 us

struct EmmcBlockIoCall {
  bool Write;
  uint64_t Lba;
  uint64_t Bytes;
  uint8_t Delay; // the receive (read) or transmit (write) delay at the time
  EFI_STATUS Status;
};

struct EmmcTuningOutcome {
  bool Called = false;
  EFI_STATUS Status = EFI_SUCCESS;
  EMMC_TUNING_RESULT Result = {};
  uint64_t TimePs = 0;
};

struct EmmcStandInState {
  EmmcDriverConfig Config;
  EFI_BLOCK_IO_PROTOCOL BlockIo = {};
  EFI_BLOCK_IO_MEDIA Media = {};
  EFI_HANDLE Handle = nullptr;
  EFI_EVENT TuningEvent = nullptr;
  VOID *TuningRegistration = nullptr;
  std::vector<EmmcBlockIoCall> Calls;
  EmmcTuningOutcome Tuning;
  bool Installed = false;
};

EmmcStandInState &EmmcStandIn();

// The board's driver settings; drops earlier calls and outcome.
void ConfigureEmmcStandIn(const EmmcDriverConfig &Config);
// Installs Block I/O on a new handle and waits for the tuning protocol
// (already installed: called at once). Nothing on a board without the
// driver or the eMMC controller. EFI_INVALID_PARAMETER without a usable
// system table, EFI_ALREADY_STARTED the second time.
EFI_STATUS EFIAPI InstallEmmcStandIn(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// The tuning's outcome in words, for the boot summary (empty on a board
// without the driver).
std::vector<std::string> DescribeEmmcTuning();

} // namespace emu::standins
