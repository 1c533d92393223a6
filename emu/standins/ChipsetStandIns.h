// The chipset's stand-ins: what other modules of the platform produce for
// the chipset driver on a real board. One group, started by one shim:
//   - ChipsetPolicyProtocol and AuxPolicyProtocol: config-block tables
//     holding HdAudioConfigBlock and ChipsetAcpiConfigBlock, and
//     AuxPolicyBlock with its pointer to a dword;
//   - BootClearPortProtocol {UINT16 port};
//   - ResetCallbackProtocol on several handles, each listener logging the
//     (type, data) it is told;
//   - HeciProtocol: SendWithAck logs its arguments and the message and
//     writes the board's reply over the message, QueryMeMode gives the
//     board's mode, the other members answer EFI_UNSUPPORTED;
//   - PreGlobalResetProtocol, MeResetPrepareProtocol (its fourth member)
//     and MeResetBypassProtocol, logging their calls.
//
//   ConfigureChipsetStandIns(Board.Chipset.StandIns);   // the board's answers
//   InstallChipsetStandIns(ImageHandle, SystemTable);   // from its shim
//   ChipsetStandIns().HeciReply = 0x01000000;           // or set by a test
//   ... the driver runs ...
//   EXPECT_EQ(ChipsetStandIns().Calls[0].Text, "pre-global-reset");
//
// Calls of every member are logged in one list, in order, with the
// virtual time of each.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "ChipsetPolicy.h"
#include "ChipsetProtocols.h"
#include "emu/devices/ChipsetBoard.h"
#include "uefi/UefiServices.h"

namespace emu::standins {

// The listeners a board may have: each its own member function, since a
// listener's member takes no This to tell them apart.
constexpr uint32_t kMaxResetListeners = 4;

struct ChipsetStandInCall {
  std::string Text; // what was called, with its arguments
  uint64_t TimePs;
};

// A block of a config-block table: its name and its size; Fields are the
// bytes from the block's offset 0x18 on (zeros up to Size when shorter).
struct ConfigBlock {
  EFI_GUID Guid;
  uint16_t Size;
  std::vector<uint8_t> Fields;
};

// A config-block table as the policy producers build them: the 0x24-byte
// header (total size, block count) and the blocks one after the other.
std::vector<uint8_t> BuildConfigBlockTable(const std::vector<ConfigBlock> &Blocks);

struct ChipsetStandInState {
  ChipsetStandInConfig Config;
  // The policy tables' bytes (the protocol interface is the table itself)
  // and the dword AuxPolicyBlock points to.
  std::vector<uint8_t> ChipsetPolicy;
  std::vector<uint8_t> AuxPolicy;
  uint32_t AuxDword = 0;
  BOOT_CLEAR_PORT_PROTOCOL BootClearPort = {};
  RESET_CALLBACK_PROTOCOL Listeners[kMaxResetListeners] = {};
  HECI_PROTOCOL Heci = {};
  PRE_GLOBAL_RESET_PROTOCOL PreGlobalReset = {};
  ME_RESET_PREPARE_PROTOCOL MeResetPrepare = {};
  ME_RESET_BYPASS_PROTOCOL MeResetBypass = {};
  // What the HECI members answer besides the board's mode and reply.
  EFI_STATUS QueryMeModeStatus = EFI_SUCCESS;
  EFI_STATUS SendStatus = EFI_SUCCESS;
  std::vector<ChipsetStandInCall> Calls;
  std::vector<EFI_HANDLE> Handles; // every handle the group installed on
  bool Installed = false;
};

ChipsetStandInState &ChipsetStandIns();

// Takes the board's answers and builds the policy tables from them, as the
// producers would; drops what earlier calls were logged.
void ConfigureChipsetStandIns(const ChipsetStandInConfig &Config);
// Installs every protocol the configuration has, each on a new handle.
// EFI_INVALID_PARAMETER without a usable system table, EFI_ALREADY_STARTED
// the second time, else the first failed install.
EFI_STATUS EFIAPI InstallChipsetStandIns(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

} // namespace emu::standins
