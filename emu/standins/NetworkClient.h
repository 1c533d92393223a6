// The platform's network stack, as far as this board needs one: it finds
// the network interfaces that UNDI drivers publish (NII 3.1 handles whose
// "!PXE" descriptor is sound) and drives one through its UNDI entry, as a
// simple network protocol driver would. The BDS stand-in's "bring the
// network interface up" boot action uses it and reports each step to
// dxe-emu.
//
//   std::vector<UndiInterface> Found = FindUndiInterfaces(&Problems);
//   UndiClient Client(Found[0], true);            // with a Delay callback
//   PXE_CDB Cdb = Client.Command(PXE_OPCODE_GET_STATE);
//
//   ConfigureNetworkClient(Board);                // dxe-emu: the BDS brings it up
//   NetworkUpResult R = BringNetworkInterfaceUp(Options);
//   for (const std::string &Line : R.Steps) ...   // "START: StatCode 0x0000 ..."
//
// Everything it allocates comes from the boot services' pool (frames, as
// a stack's buffers do, are then in memory the PCI bus can map).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "emu/devices/NetLink.h"
#include "emu/board/Board.h"
#include "uefi/Protocol/NetworkInterfaceIdentifier.h"
#include "uefi/Undi.h"
#include "uefi/UefiServices.h"

namespace emu::standins {

struct UndiInterface {
  EFI_HANDLE Handle;
  EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL *Nii;
  const PXE_SW_UNDI *Pxe;
};

// The NII 3.1 interfaces of UNDI type whose descriptor carries "!PXE", a
// length that holds the record, bytes that sum to 0, version 3 and an
// entry point; the others are named in *Problems (when given).
std::vector<UndiInterface> FindUndiInterfaces(std::vector<std::string> *Problems = nullptr);

// "PciRoot(0x0)/Pci(0x3,0x0)/MAC(001D6A4E3107,0x0)": the text of a path of
// the nodes a network interface's path holds (other nodes by type).
std::string NetworkDevicePathText(const EFI_DEVICE_PATH_PROTOCOL *Path);

// One command through a descriptor's entry, in a block cleared but for
// what is given.
PXE_CDB RunUndiCommand(const PXE_SW_UNDI *Pxe, UINT16 IfNum, UINT16 OpCode, UINT16 OpFlags = 0,
                       const void *Cpb = nullptr, UINT16 CpbSize = 0, void *Db = nullptr,
                       UINT16 DbSize = 0);

class UndiClient {
public:
  // WithDelay: START hands the driver a Delay callback (a boot-services
  // stall), else the driver stalls itself.
  UndiClient(const UndiInterface &Interface, bool WithDelay);

  // One command through the entry with a freshly cleared block.
  PXE_CDB Command(UINT16 OpCode, UINT16 OpFlags = 0, void *Cpb = nullptr, UINT16 CpbSize = 0,
                  void *Db = nullptr, UINT16 DbSize = 0);
  PXE_CDB Start();

  const UndiInterface &Interface() const { return Interface_; }

private:
  UndiInterface Interface_;
  bool WithDelay_;
};

struct NetworkUpOptions {
  Ipv4Address StationIp = {10, 0, 2, 15};
  Ipv4Address PeerIp = {10, 0, 2, 2};
  bool WithDelay = true;
  // Polls of GET_STATUS and RECEIVE, 1 ms apart.
  uint32_t Polls = 1000;
};

struct NetworkUpResult {
  bool Succeeded = false;
  std::vector<std::string> Steps; // one line per step, in order
  MacAddress Station = {};
  MacAddress PeerMac = {}; // from the ARP reply
};

// Brings the first interface up: START, GET_INIT_INFO, INITIALIZE with cable
// detection, STATION_ADDRESS, TRANSMIT of an ARP request for the peer from
// the station address, GET_STATUS until the frame's buffer comes back,
// RECEIVE of the reply, SHUTDOWN, STOP. Stops at the first failure (after
// a SHUTDOWN and STOP where they apply).
NetworkUpResult BringNetworkInterfaceUp(const NetworkUpOptions &Options);

// The last bring-up's steps, for dxe-emu's report after a boot.
std::vector<std::string> &NetworkUpReport();

// The board's wish: with NetworkUp and a network controller, the bring-up
// (from NetworkStationIp, for the controller's peer) joins the BDS's boot
// actions, once.
void ConfigureNetworkClient(const Board &B);

} // namespace emu::standins
