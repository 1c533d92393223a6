// Board-file keys of the network: the controller (its place, identities,
// boot mode, timings and MAC sources), the host at the wire's far end and
// the frames it sends, and the interface the BDS brings up.
#include <array>
#include <cstdio>

#include "emu/board/KeyTable.h"
#include "tools/common/Text.h"

namespace emu::board {

namespace {

using Nic = NetControllerConfig;

// Four decimal bytes separated by dots.
bool ParseIpv4(const std::string &Text, Ipv4Address *Ip, std::string *Why) {
  unsigned A[4];
  char End;
  if (sscanf(Text.c_str(), "%3u.%3u.%3u.%3u%c", &A[0], &A[1], &A[2], &A[3], &End) != 4 ||
      A[0] > 255 || A[1] > 255 || A[2] > 255 || A[3] > 255 ||
      Text.find_first_not_of("0123456789.") != std::string::npos) {
    *Why = Quote(Text) + " is not an IPv4 address (as in 10.0.2.2)";
    return false;
  }
  *Ip = {(uint8_t)A[0], (uint8_t)A[1], (uint8_t)A[2], (uint8_t)A[3]};
  return true;
}

// `DELAY_US HEX`: a frame for the controller, due DELAY_US after its
// receive engine is first enabled; at least a header, at most a jumbo frame.
bool ParseLinkFrame(const std::string &Text, NetControllerConfig *C, std::string *Why) {
  std::vector<std::string> W = Words(Text);
  uint64_t DelayUs;
  std::vector<uint8_t> Frame;
  if (W.size() != 2) {
    *Why = "expected 'DELAY_US HEXBYTES', as in '500 ffffffffffff020000000001...'";
    return false;
  }
  if (!ParseMicroseconds(W[0], 60'000'000, &DelayUs, Why) ||
      !ParseHexBytes(W[1], kLinkFrameMax, &Frame, Why))
    return false;
  if (Frame.size() < kEthernetHeaderBytes) {
    *Why = "a frame holds at least the 14-byte Ethernet header";
    return false;
  }
  C->LinkFrames.emplace_back(DelayUs * kPsPerUs, std::move(Frame));
  return true;
}

// Six hex bytes separated by ':' or '-'.
bool ParseMac(const std::string &Text, std::array<uint8_t, 6> *Mac, std::string *Why) {
  std::array<uint8_t, 6> Out{};
  size_t Pos = 0;
  for (size_t I = 0; I < Out.size(); ++I) {
    int High = Pos < Text.size() ? host::HexDigitValue(Text[Pos]) : -1;
    int Low = Pos + 1 < Text.size() ? host::HexDigitValue(Text[Pos + 1]) : -1;
    bool SeparatorOk = I + 1 == Out.size() ? Pos + 2 == Text.size()
                                           : Pos + 2 < Text.size() &&
                                                 (Text[Pos + 2] == ':' || Text[Pos + 2] == '-');
    if (High < 0 || Low < 0 || !SeparatorOk) {
      *Why = Quote(Text) + " is not a MAC address (six hex bytes, as in 00:1d:6a:4e:31:07)";
      return false;
    }
    Out[I] = (uint8_t)(High << 4 | Low);
    Pos += 3;
  }
  *Mac = Out;
  return true;
}

bool ParseNicMode(const std::string &V, NicBootMode *Mode, std::string *Why) {
  if (V == "flash")
    *Mode = NicBootMode::Flash;
  else if (V == "bootloader")
    *Mode = NicBootMode::BootLoader;
  else if (V == "flashless")
    *Mode = NicBootMode::Flashless;
  else
    return *Why = Quote(V) + " is not flash, bootloader or flashless", false;
  return true;
}

// A delay of the controller in microseconds (a minute at most), kept in picoseconds.
constexpr Microseconds kNicDelay = {60'000'000, kPsPerUs};

} // namespace

const std::vector<KeyRow> &NetworkKeys() {
  static const std::vector<KeyRow> kKeys = {
      {kKeyNicPresent, false, Field(ParseBool, At<&Board::Nic, &Nic::Present>)},
      {kKeyNicLocation, false, Field(ParsePciLocation<Nic>, At<&Board::Nic>)},
      {kKeyNicDeviceId, false, Field(UpTo(0xFFFF), At<&Board::Nic, &Nic::DeviceId>)},
      {kKeyNicSubsystemVendorId, false,
       Field(UpTo(0xFFFF), At<&Board::Nic, &Nic::SubsystemVendorId>)},
      {kKeyNicSubsystemId, false, Field(UpTo(0xFFFF), At<&Board::Nic, &Nic::SubsystemId>)},
      {kKeyNicMode, false, Field(ParseNicMode, At<&Board::Nic, &Nic::Mode>)},
      {kKeyNicFirmwareMajor, false, Field(UpTo(0xFF), At<&Board::Nic, &Nic::FirmwareMajor>)},
      {kKeyNicFirmwareMac, false, Field(ParseMac, At<&Board::Nic, &Nic::FirmwareMac>)},
      {kKeyNicMacFeed, false, Field(UpTo(0xFFFF), At<&Board::Nic, &Nic::MacFeed>)},
      {kKeyNicLinkUp, false, Field(ParseBool, At<&Board::Nic, &Nic::LinkUp>)},
      {kKeyNicPhyHasFirmware, false, Field(ParseBool, At<&Board::Nic, &Nic::PhyHasFirmware>)},
      {kKeyNicBootStatusDelay, false, Field(kNicDelay, At<&Board::Nic, &Nic::BootStatusPs>)},
      {kKeyNicFirmwareStartDelay, false, Field(kNicDelay, At<&Board::Nic, &Nic::FirmwareStartPs>)},
      {kKeyNicPeerMac, false, Field(ParseMac, At<&Board::Nic, &Nic::Peer, &NetLinkPeer::Mac>)},
      {kKeyNicPeerIp, false, Field(ParseIpv4, At<&Board::Nic, &Nic::Peer, &NetLinkPeer::Ip>)},
      {kKeyNicPeerAnswersArp, false,
       Field(ParseBool, At<&Board::Nic, &Nic::Peer, &NetLinkPeer::AnswersArp>)},
      {kKeyNicLinkFrame, true, Field(ParseLinkFrame, At<&Board::Nic>),
       ItemsIn<&Board::Nic, &Nic::LinkFrames>},
      {kKeyNetworkUp, false, Field(ParseBool, At<&Board::NetworkUp>)},
      {kKeyNetworkStationIp, false, Field(ParseIpv4, At<&Board::NetworkStationIp>)},
  };
  return kKeys;
}

} // namespace emu::board
