// The network-stack stand-in: finding UNDI interfaces and bringing one up.
#include "emu/standins/NetworkClient.h"

#include <cstdio>
#include <cstring>

#include "emu/standins/StandIns.h"
#include "tools/common/Hex.h"
#include "uefi/Guids.h"

namespace emu::standins {

namespace {

// Finds UNDI network interfaces by their NII 3.1 protocol and a checked "!PXE" descriptor, and
// drives the first one through a fixed bring-up run as a boot action. Each command is a PXE_CDB
// built fresh by RunUndiCommand and passed to the descriptor's entry point; UndiClient fixes the
// descriptor and interface number and, at START, hands over a Delay callback.
// BringNetworkInterfaceUp runs START to STOP and sends one ARP request for the peer, writing one
// line per step both to its result and to the process-wide NetworkUpReport, which each bring-up
// clears first. Buffers the driver touches come from boot-services pool through PoolBuffer.
constexpr UINTN kPollDelayUs = 1'000;
constexpr size_t kReceiveBufferBytes = 2048;
constexpr uint16_t kEtherTypeArpWire = 0x0608; // 08 06 read as a little-endian UINT16
constexpr size_t kArpOffset = kEthernetHeaderBytes;

EFI_BOOT_SERVICES *Bs() {
  return StandIns().BootServices;
}

// Sum modulo 256; a descriptor passes only when all its Len bytes sum to 0, as 0x10 and 0xF0 do.
UINT8 ByteSum(const void *Data, size_t Length) {
  UINT8 Sum = 0;
  for (size_t I = 0; I < Length; ++I)
    Sum = (UINT8)(Sum + ((const UINT8 *)Data)[I]);
  return Sum;
}

std::string MacText(const uint8_t *Mac) {
  char Text[24];
  snprintf(Text, sizeof Text, "%02x:%02x:%02x:%02x:%02x:%02x", Mac[0], Mac[1], Mac[2], Mac[3],
           Mac[4], Mac[5]);
  return Text;
}

std::string IpText(const uint8_t *Ip) {
  char Text[20];
  snprintf(Text, sizeof Text, "%u.%u.%u.%u", Ip[0], Ip[1], Ip[2], Ip[3]);
  return Text;
}

std::string Status(const PXE_CDB &Cdb) {
  char Text[48];
  snprintf(Text, sizeof Text, "StatCode 0x%04X StatFlags 0x%04X", Cdb.StatCode, Cdb.StatFlags);
  return Text;
}

// Has the driver's Delay callback shape; the first argument, the Unique_ID passed at START, is not
// needed here.
void EFIAPI StallDelay(UINT64, UINTN Microseconds) {
  Bs()->Stall(Microseconds);
}

// Pool memory for what the driver reads or writes by DMA or copies into.
struct PoolBuffer {
  // A failed allocation leaves Data null, which every user checks; a good one is zeroed.
  explicit PoolBuffer(size_t Bytes) {
    if (Bs()->AllocatePool(EfiBootServicesData, Bytes, (VOID **)&Data) != EFI_SUCCESS)
      Data = nullptr;
    else
      memset(Data, 0, Bytes);
  }
  // Freed at scope exit unless Data was set to null first, which the bring-up does for a frame the
  // driver may still hold.
  ~PoolBuffer() {
    if (Data != nullptr)
      Bs()->FreePool(Data);
  }
  PoolBuffer(const PoolBuffer &) = delete;
  PoolBuffer &operator=(const PoolBuffer &) = delete;
  uint8_t *Data = nullptr;
};

class Reporter {
public:
  // Clearing the shared report here makes NetworkUpReport show only the latest bring-up.
  explicit Reporter(NetworkUpResult *R) : R_(R) { NetworkUpReport().clear(); }
  void Line(const std::string &Text) {
    R_->Steps.push_back(Text);
    NetworkUpReport().push_back(Text);
  }
  // TRUE when the command succeeded.
  bool Step(const char *Name, const PXE_CDB &Cdb, const std::string &More = "") {
    Line(std::string(Name) + ": " + Status(Cdb) + (More.empty() ? "" : ", " + More));
    // Only PXE_STATCODE_SUCCESS counts as success; the line is written whatever the outcome.
    return Cdb.StatCode == PXE_STATCODE_SUCCESS;
  }

private:
  NetworkUpResult *R_;
};

// The sender of an ARP reply from Peer to Station, when Frame is one.
bool IsArpReply(const uint8_t *Frame, size_t Length, const NetworkUpOptions &O, MacAddress *Mac) {
  // 28 bytes is an ARP body for Ethernet and IPv4; frame bytes 12 and 13 are the EtherType, 0x08
  // 0x06 for ARP.
  const size_t kArpBytes = 28;
  if (Length < kArpOffset + kArpBytes || Frame[12] != 0x08 || Frame[13] != 0x06)
    return false;
  const uint8_t *Arp = Frame + kArpOffset;
  // In the ARP body, bytes 6-7 are the big-endian operation, 8-13 the sender's MAC, 14-17 the
  // sender's IP and 24-27 the target IP; the reply must come from PeerIp and be aimed at
  // StationIp.
  if (Arp[6] != 0 || Arp[7] != kArpReply || memcmp(Arp + 14, O.PeerIp.data(), 4) != 0 ||
      memcmp(Arp + 24, O.StationIp.data(), 4) != 0)
    return false;
  memcpy(Mac->data(), Arp + 8, 6);
  return true;
}

} // namespace

std::vector<std::string> &NetworkUpReport() {
  // Allocated once and never freed, so it stays readable for a report written late in the process.
  static std::vector<std::string> *Report = new std::vector<std::string>;
  return *Report;
}

void ConfigureNetworkClient(const Board &B) {
  // Added lets the boot action join only once per process, even if a board is configured again;
  // the options are captured by value.
  static bool Added = false;
  if (!B.NetworkUp || !B.Nic.Present || Added)
    return;
  Added = true;
  NetworkUpOptions Options;
  Options.StationIp = B.NetworkStationIp;
  Options.PeerIp = B.Nic.Peer.Ip;
  StandIns().Bds.BootActions.push_back([Options] { BringNetworkInterfaceUp(Options); });
}

std::vector<UndiInterface> FindUndiInterfaces(std::vector<std::string> *Problems) {
  std::vector<UndiInterface> Found;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  // No boot services yet, or no NII 3.1 handle, gives an empty list and no problems.
  if (Bs() == nullptr ||
      Bs()->LocateHandleBuffer(ByProtocol, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, nullptr,
                               &Count, &Handles) != EFI_SUCCESS)
    return Found;
  for (UINTN I = 0; I < Count; ++I) {
    EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL *Nii = nullptr;
    if (Bs()->HandleProtocol(Handles[I], &gEfiNetworkInterfaceIdentifierProtocolGuid_31,
                             (VOID **)&Nii) != EFI_SUCCESS ||
        Nii == nullptr || Nii->Type != EfiNetworkInterfaceUndi)
      continue;
    // The NII's Id field carries the address of the descriptor.
    const PXE_SW_UNDI *Pxe = (const PXE_SW_UNDI *)(UINTN)Nii->Id;
    const char *Problem = nullptr;
    // The checks run in order and only the first failing one is named; Len is checked against the
    // record size before the checksum reads Len bytes.
    if (Pxe == nullptr || Pxe->Signature != PXE_ROMID_SIGNATURE)
      Problem = "no \"!PXE\" descriptor";
    else if (Pxe->Len < sizeof(PXE_SW_UNDI))
      Problem = "a descriptor shorter than its record";
    else if (ByteSum(Pxe, Pxe->Len) != 0)
      Problem = "a descriptor whose bytes do not sum to 0";
    else if (Pxe->MajorVer != PXE_ROMID_MAJORVER || Pxe->EntryPoint == 0)
      Problem = "no version 3 entry point";
    if (Problem != nullptr) {
      if (Problems != nullptr)
        Problems->push_back("interface " + std::to_string(Nii->IfNum) + ": " + Problem);
      continue;
    }
    Found.push_back({Handles[I], Nii, Pxe});
  }
  // The handle array from LocateHandleBuffer goes back to pool; the found entries hold copies of
  // the handle values.
  Bs()->FreePool(Handles);
  return Found;
}

std::string NetworkDevicePathText(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  std::string Text;
  // Every node is read only within its own length; the walk ends at the
  // end node or a node shorter than a header.
  for (const uint8_t *Node = (const uint8_t *)Path; Node != nullptr;) {
    uint8_t Type = Node[0], SubType = Node[1];
    // Length is little-endian in bytes 2-3; it moves the walk on, and a node is copied into a
    // structure only when it is at least that structure's size.
    uint16_t Length = (uint16_t)(Node[2] | Node[3] << 8);
    if (Type == END_DEVICE_PATH_TYPE || Length < sizeof(EFI_DEVICE_PATH_PROTOCOL))
      break;
    std::string Item;
    if (Type == ACPI_DEVICE_PATH && SubType == ACPI_DP && Length >= sizeof(ACPI_HID_DEVICE_PATH)) {
      ACPI_HID_DEVICE_PATH Acpi;
      memcpy(&Acpi, Node, sizeof Acpi);
      // EISA_PNP_ID(0x0A03) is the HID that BuildPath gives a PCI root, so such a node prints by
      // its UID.
      Item = Acpi.HID == EISA_PNP_ID(0x0A03) ? "PciRoot(" + host::Hex(Acpi.UID) + ")"
                                             : "Acpi(" + host::Hex(Acpi.HID) + ")";
    } else if (Type == HARDWARE_DEVICE_PATH && SubType == HW_PCI_DP &&
               Length >= sizeof(PCI_DEVICE_PATH)) {
      PCI_DEVICE_PATH Pci;
      memcpy(&Pci, Node, sizeof Pci);
      Item = "Pci(" + host::Hex(Pci.Device) + "," + host::Hex(Pci.Function) + ")";
    } else if (Type == MESSAGING_DEVICE_PATH && SubType == MSG_MAC_ADDR_DP &&
               Length >= sizeof(MAC_ADDR_DEVICE_PATH)) {
      MAC_ADDR_DEVICE_PATH Mac;
      memcpy(&Mac, Node, sizeof Mac);
      Item = "MAC(";
      for (int I = 0; I < 6; ++I)
        Item += host::Hex(Mac.MacAddress.Addr[I], 2, host::HexStyle::Upper);
      Item += "," + host::Hex(Mac.IfType) + ")";
    } else {
      Item = "Path(" + std::to_string(Type) + "," + std::to_string(SubType) + ")";
    }
    Text += (Text.empty() ? "" : "/") + Item;
    Node += Length;
  }
  return Text;
}

UndiClient::UndiClient(const UndiInterface &Interface, bool WithDelay)
    : Interface_(Interface), WithDelay_(WithDelay) {}

PXE_CDB RunUndiCommand(const PXE_SW_UNDI *Pxe, UINT16 IfNum, UINT16 OpCode, UINT16 OpFlags,
                       const void *Cpb, UINT16 CpbSize, void *Db, UINT16 DbSize) {
  // Every field not given stays zero; the driver writes StatCode and StatFlags into this block,
  // which is returned by value once the entry returns.
  PXE_CDB Cdb = {};
  Cdb.OpCode = OpCode;
  Cdb.OpFlags = OpFlags;
  Cdb.CPBsize = CpbSize;
  Cdb.CPBaddr = (UINT64)(UINTN)Cpb;
  Cdb.DBsize = DbSize;
  Cdb.DBaddr = (UINT64)(UINTN)Db;
  Cdb.IFnum = IfNum;
  ((PXE_UNDI_ENTRY)(UINTN)Pxe->EntryPoint)((UINT64)(UINTN)&Cdb);
  return Cdb;
}

PXE_CDB UndiClient::Command(UINT16 OpCode, UINT16 OpFlags, void *Cpb, UINT16 CpbSize, void *Db,
                            UINT16 DbSize) {
  return RunUndiCommand(Interface_.Pxe, Interface_.Nii->IfNum, OpCode, OpFlags, Cpb, CpbSize, Db,
                        DbSize);
}

PXE_CDB UndiClient::Start() {
  PXE_CPB_START_31 Cpb = {};
  // Delay is StallDelay's address or 0; Unique_ID is this client's address, handed back as the
  // first argument of callbacks such as StallDelay.
  Cpb.Delay = WithDelay_ ? (UINT64)(UINTN)StallDelay : 0;
  Cpb.Unique_ID = (UINT64)(UINTN)this;
  return Command(PXE_OPCODE_START, 0, &Cpb, sizeof Cpb);
}

NetworkUpResult BringNetworkInterfaceUp(const NetworkUpOptions &O) {
  NetworkUpResult R;
  Reporter Report(&R);
  std::vector<std::string> Problems;
  std::vector<UndiInterface> Found = FindUndiInterfaces(&Problems);
  for (const std::string &P : Problems)
    Report.Line("skipped " + P);
  if (Found.empty()) {
    Report.Line("no network interface");
    return R;
  }
  // Only the first interface found is brought up.
  UndiClient Client(Found[0], O.WithDelay);
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  // A handle without a device path still goes on and is shown as "(no path)".
  Bs()->HandleProtocol(Found[0].Handle, &gEfiDevicePathProtocolGuid, (VOID **)&Path);
  Report.Line("interface " + std::to_string(Found[0].Nii->IfNum) + " on " +
              (Path != nullptr ? NetworkDevicePathText(Path) : std::string("(no path)")));

  // A failed START ends at once: neither SHUTDOWN nor STOP is sent to a driver that did not start.
  if (!Report.Step("START", Client.Start()))
    return R;
  PXE_DB_GET_INIT_INFO Info = {};
  PXE_CDB Cdb = Client.Command(PXE_OPCODE_GET_INIT_INFO, 0, nullptr, 0, &Info, sizeof Info);
  // Up turns false at the first failed set-up step and the later ones are skipped, but STOP below
  // still runs.
  bool Up = Report.Step("GET_INIT_INFO", Cdb,
                        "frame data " + std::to_string(Info.FrameDataLen) + " bytes, " +
                            std::to_string(Info.RxBufCnt) + " receive buffers");
  PXE_CPB_INITIALIZE Init = {};
  PXE_DB_INITIALIZE InitDb = {};
  if (Up) {
    Cdb = Client.Command(PXE_OPCODE_INITIALIZE, PXE_OPFLAGS_INITIALIZE_DETECT_CABLE, &Init,
                         sizeof Init, &InitDb, sizeof InitDb);
    Up = Report.Step("INITIALIZE", Cdb, "cable detected");
  }
  PXE_DB_STATION_ADDRESS Addresses = {};
  if (Up) {
    Cdb = Client.Command(PXE_OPCODE_STATION_ADDRESS, PXE_OPFLAGS_STATION_ADDRESS_READ, nullptr, 0,
                         &Addresses, sizeof Addresses);
    // The station address is copied before its status is known; on failure it is only reported.
    memcpy(R.Station.data(), Addresses.StationAddr, 6);
    Up = Report.Step("STATION_ADDRESS", Cdb, "station " + MacText(R.Station.data()));
  }

  // The request, in a buffer the driver maps for the controller to read.
  std::vector<uint8_t> Request =
      ArpFrame(kArpRequest, R.Station, O.StationIp, MacAddress{}, O.PeerIp);
  PoolBuffer Frame(Request.size());
  bool Sent = false, Answered = false;
  if (Up && Frame.Data != nullptr) {
    memcpy(Frame.Data, Request.data(), Request.size());
    // The driver gets the frame's address, the length behind the Ethernet header and that header's
    // length: an N-byte frame goes as N - kEthernetHeaderBytes data bytes.
    PXE_CPB_TRANSMIT Tx = {(UINT64)(UINTN)Frame.Data,
                           (UINT32)(Request.size() - kEthernetHeaderBytes),
                           (UINT16)kEthernetHeaderBytes, 0};
    Cdb = Client.Command(PXE_OPCODE_TRANSMIT, 0, &Tx, sizeof Tx);
    Sent = Report.Step("TRANSMIT", Cdb,
                       "ARP request who-has " + IpText(O.PeerIp.data()) + " tell " +
                           IpText(O.StationIp.data()) + ", " + std::to_string(Request.size()) +
                           " bytes");
  }
  bool Returned = false;
  // GET_STATUS is polled until the driver hands back this frame's buffer address, at most O.Polls
  // times with kPollDelayUs between; a failing GET_STATUS ends the wait and is reported as not
  // returned.
  for (uint32_t Poll = 0; Sent && !Returned && Poll < O.Polls; ++Poll) {
    PXE_DB_GET_STATUS Status = {};
    Cdb = Client.Command(PXE_OPCODE_GET_STATUS, PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS, nullptr, 0,
                         &Status, sizeof Status);
    if (Cdb.StatCode != PXE_STATCODE_SUCCESS)
      break;
    // The block's size in 8-byte units, less the first unit that comes before TxBuffer, bounds the
    // addresses scanned.
    for (UINT16 I = 0; I + 1u < Cdb.DBsize / 8u; ++I)
      Returned = Returned || Status.TxBuffer[I] == (UINT64)(UINTN)Frame.Data;
    if (Returned)
      Report.Step("GET_STATUS", Cdb,
                  "transmit buffer returned after " + std::to_string(Poll + 1) + " polls");
    else
      Bs()->Stall(kPollDelayUs);
  }
  if (Sent && !Returned)
    Report.Step("GET_STATUS", Cdb, "transmit buffer not returned");

  PoolBuffer Buffer(kReceiveBufferBytes);
  // Receiving starts only once the transmit buffer is back; NO_DATA stalls and polls again, any
  // other failure is reported and ends the loop.
  for (uint32_t Poll = 0; Returned && !Answered && Buffer.Data != nullptr && Poll < O.Polls;
       ++Poll) {
    PXE_CPB_RECEIVE Rx = {(UINT64)(UINTN)Buffer.Data, (UINT32)kReceiveBufferBytes, 0};
    PXE_DB_RECEIVE Db = {};
    Cdb = Client.Command(PXE_OPCODE_RECEIVE, 0, &Rx, sizeof Rx, &Db, sizeof Db);
    if (Cdb.StatCode == PXE_STATCODE_NO_DATA) {
      Bs()->Stall(kPollDelayUs);
      continue;
    }
    if (Cdb.StatCode != PXE_STATCODE_SUCCESS) {
      Report.Step("RECEIVE", Cdb);
      break;
    }
    // FrameLen can exceed the buffer, so the ARP check reads at most kReceiveBufferBytes.
    size_t Length = Db.FrameLen < kReceiveBufferBytes ? Db.FrameLen : kReceiveBufferBytes;
    // A frame of another protocol, or an ARP frame that is not the expected reply, is passed over
    // and polling goes on.
    Answered = Db.Protocol == kEtherTypeArpWire && IsArpReply(Buffer.Data, Length, O, &R.PeerMac);
    if (Answered)
      Report.Step("RECEIVE", Cdb,
                  "ARP reply " + IpText(O.PeerIp.data()) + " is-at " + MacText(R.PeerMac.data()) +
                      ", " + std::to_string(Db.FrameLen) + " bytes");
  }
  if (Returned && !Answered)
    Report.Line("RECEIVE: no ARP reply from " + IpText(O.PeerIp.data()));

  // Down starts true so a run that never initialized is judged by STOP alone.
  bool Down = true;
  if (Up)
    Down = Report.Step("SHUTDOWN", Client.Command(PXE_OPCODE_SHUTDOWN));
  Down = Report.Step("STOP", Client.Command(PXE_OPCODE_STOP)) && Down;
  // Success needs the whole chain: every set-up step, an ARP reply, and a clean SHUTDOWN and STOP.
  R.Succeeded = Up && Answered && Down;
  // A frame the driver still holds is not freed under it.
  if (Sent && !Returned)
    Frame.Data = nullptr;
  return R;
}

} // namespace emu::standins
