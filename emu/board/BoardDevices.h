// The board's devices: built from a Board and mapped on the machine's
// buses, once per process, like the machine.
//
//   emu::Machine &M = emu::Machine::Create(B.TscHz);
//   emu::BoardDevices &Devices = emu::InstallBoardDevices(M, B);
//   Devices.Com1->SetPeer(std::make_unique<emu::ScriptedPeer>());
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "emu/board/Board.h"
#include "emu/devices/AcpiPm.h"
#include "emu/devices/BootPolicyCoprocessor.h"
#include "emu/devices/Chipset.h"
#include "emu/devices/CmosRtc.h"
#include "emu/devices/Flash.h"
#include "emu/devices/MassStorage.h"
#include "emu/devices/NetController.h"
#include "emu/devices/PanicLogSink.h"
#include "emu/devices/PlatformPci.h"
#include "emu/devices/PostCodes.h"
#include "emu/devices/ResetPort.h"
#include "emu/devices/SerialPeers.h"
#include "emu/devices/SmcDevice.h"
#include "emu/devices/SmcKeyStore.h"
#include "emu/devices/Uart16550.h"

namespace emu {

class Machine;

// The devices of the board, owned here for the life of the process.
struct BoardDevices {
  std::unique_ptr<AcpiPmBlock> Pm;
  std::unique_ptr<Uart16550> Com1;
  std::unique_ptr<CmosRtc> Cmos;
  std::unique_ptr<ResetControlPort> ResetPort;
  std::unique_ptr<PostCodeLatch> PostCodes;
  std::unique_ptr<FlashRom> Flash;
  std::unique_ptr<SmcKeyStore> SmcKeys;
  std::unique_ptr<PanicLogSink> PanicLog; // listens to the SMC's panic-log keys
  // Answers the boot-policy requests in the SMC's keys.
  std::unique_ptr<BootPolicyCoprocessor> PolicyCoprocessor;
  std::unique_ptr<SmcDevice> Smc;
  TcpPeer *Com1Tcp = nullptr;              // COM1's peer when the board says tcp:PORT
  StdioPeer *Com1Stdio = nullptr;          // COM1's peer when the board says stdio
  std::unique_ptr<NetController> Nic;      // when the board has one
  std::unique_ptr<ChipsetModel> Chipset;   // the PCH, the host bridge among its functions
  std::unique_ptr<PlatformPci> ChipsetPci; // graphics, GPIO, PCIe links
  std::vector<std::unique_ptr<MassStorageFunction>> MassStorage;
};

// Checks the board's flash image by what it is and its size, before it is
// read; *Error reads "Origin: flash image 'PATH' ...".
bool CheckFlashImage(const Board &B, std::string *Error);

// Builds the board's devices and maps them on the machine's buses. A board
// that cannot be built (flash image unreadable, port taken) ends the run as
// a configuration error. Once per process, like the machine.
BoardDevices &InstallBoardDevices(Machine &M, const Board &B);
// The same, reporting failure instead of ending the run.
BoardDevices *TryInstallBoardDevices(Machine &M, const Board &B, std::string *Error);
// The installed devices; aborts when none were installed.
BoardDevices &InstalledBoardDevices();
// Whether the board's devices are installed in this process.
bool BoardDevicesInstalled();

} // namespace emu
