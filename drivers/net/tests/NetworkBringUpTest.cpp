// The whole road of a frame: the network-stack stand-in brings the
// driver's interface up as the BDS action does, the controller sends the
// ARP request to the wire and the peer's reply comes back; the capture of
// the wire is read by tshark.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/net/tests/NicDriverTestSupport.h"
#include "emu/standins/NetworkClient.h"
#include "emu/standins/StandIns.h"
#include "lib/support/SystemTable.h"
#include "tests/support/HostCommand.h"
#include "tests/support/TempFolder.h"
#include "uefi/Guids.h"

namespace nictest {
namespace {

using emu::standins::BringNetworkInterfaceUp;
using emu::standins::NetworkUpOptions;
using emu::standins::NetworkUpResult;

// The bool parameter becomes NetworkUpOptions::WithDelay for the bring-up; the instantiation below
// names the true case "client_delay" and the false case "driver_stall", so both ways of waiting
// must give the same steps and frames.
class NetworkBringUpTest : public NicInterfaceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NetworkBringUpTest, EachStepAndTheArpExchange) {
  NetworkUpOptions Options;
  Options.WithDelay = GetParam();
  NetworkUpResult R = BringNetworkInterfaceUp(Options);
  EXPECT_TRUE(R.Succeeded);
  const std::vector<std::string> Expected = {
      "interface 0 on PciRoot(0x0)/Pci(0x3,0x0)/MAC(001D6A4E3107,0x0)",
      "START: StatCode 0x0000 StatFlags 0xC000",
      "GET_INIT_INFO: StatCode 0x0000 StatFlags 0xC001, frame data 1500 bytes, 16 receive buffers",
      "INITIALIZE: StatCode 0x0000 StatFlags 0xC000, cable detected",
      "STATION_ADDRESS: StatCode 0x0000 StatFlags 0xC000, station 00:1d:6a:4e:31:07",
      "TRANSMIT: StatCode 0x0000 StatFlags 0xC000, ARP request who-has 10.0.2.2 tell 10.0.2.15, "
      "60 bytes",
      "GET_STATUS: StatCode 0x0000 StatFlags 0xC000, transmit buffer returned after 1 polls",
      "RECEIVE: StatCode 0x0000 StatFlags 0xC000, ARP reply 10.0.2.2 is-at 52:54:00:12:35:02, "
      "60 bytes",
      "SHUTDOWN: StatCode 0x0000 StatFlags 0xC000",
      "STOP: StatCode 0x0000 StatFlags 0xC000",
  };
  // Both the returned steps and the kept report are compared, so the BDS action path, which only
  // leaves the report, is held to the same text.
  EXPECT_EQ(R.Steps, Expected);
  EXPECT_EQ(emu::standins::NetworkUpReport(), Expected);
  // On the wire: the request from the station, the reply to it.
  std::vector<emu::NetLinkFrame> Frames = Nic->Link().Frames();
  // Exactly two frames cross the link: the request the controller sent and the reply the peer
  // answered with. Any retransmission or stray frame fails here.
  ASSERT_EQ(Frames.size(), 2u);
  EXPECT_EQ(Frames[0].Bytes,
            emu::ArpFrame(emu::kArpRequest, Config.FirmwareMac, {10, 0, 2, 15}, {}, {10, 0, 2, 2}));
  // ToController false marks a frame the controller sent; the reply goes toward it and must also
  // have been delivered into a receive buffer.
  EXPECT_FALSE(Frames[0].ToController);
  EXPECT_TRUE(Frames[1].ToController);
  EXPECT_TRUE(Frames[1].Delivered);
  EXPECT_EQ(R.PeerMac, Nic->Link().Peer().Mac);
}

// gtest names may hold only letters, digits and underscores, so each bool gets a fixed readable
// name.
INSTANTIATE_TEST_SUITE_P(Delay, NetworkBringUpTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &I) {
                           return I.param ? "client_delay" : "driver_stall";
                         });

// The image the build makes, loaded and started by the core, does the same
// with its own code.
class NetworkImageTest : public NicDriverTest {};

// Unlike the other tests, the driver code exercised here is the separately built image, loaded
// from its file and started through the core.
TEST_F(NetworkImageTest, TheDriverImageBringsTheInterfaceUp) {
  std::ifstream In(NICUNDIDXE_IMAGE, std::ios::binary);
  std::vector<char> File((std::istreambuf_iterator<char>(In)), {});
  // An empty buffer means the image file could not be read, and nothing further would make sense.
  ASSERT_FALSE(File.empty());
  EFI_HANDLE Image = nullptr;
  ASSERT_EQ(gBS->LoadImage(FALSE, gImageHandle, nullptr, File.data(), File.size(), &Image),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
  VOID *Binding = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Image, &gEfiDriverBindingProtocolGuid, &Binding), EFI_SUCCESS);
  // The binding installed on the image handle must differ from this test program's
  // gNicDriverBinding, which shows the image's own code is answering.
  EXPECT_NE(Binding, &gNicDriverBinding); // the image's own, not this program's
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  NetworkUpResult R = BringNetworkInterfaceUp({});
  EXPECT_TRUE(R.Succeeded);
  // Only the step count and the first line are checked here; the full text is checked in the
  // parameterised test above.
  ASSERT_EQ(R.Steps.size(), 10u);
  EXPECT_EQ(R.Steps[0], "interface 0 on PciRoot(0x0)/Pci(0x3,0x0)/MAC(001D6A4E3107,0x0)");
  EXPECT_EQ(Nic->Link().Sent().size(), 1u);
  EXPECT_EQ(Disconnect(), EFI_SUCCESS);
  // After Disconnect the image must have returned every PCI mapping it made.
  EXPECT_TRUE(PciRecord(*Nic)->Mappings.empty());
}

class NetworkTroubleTest : public NicInterfaceTest {};

TEST_F(NetworkTroubleTest, NoCableStopsAfterInitialize) {
  Nic->SetLink(false);
  NetworkUpResult R = BringNetworkInterfaceUp({});
  EXPECT_FALSE(R.Succeeded);
  ASSERT_GE(R.Steps.size(), 4u);
  EXPECT_EQ(R.Steps[3], "INITIALIZE: StatCode 0x0006 StatFlags 0x8001, cable detected");
  EXPECT_EQ(R.Steps.back(), "STOP: StatCode 0x0000 StatFlags 0xC000");
  EXPECT_TRUE(Nic->Link().Frames().empty());
}

// The peer ignores ARP, so the receive loop runs out of its 50 polls. The last three steps show
// the missing reply, followed by the normal SHUTDOWN and STOP.
TEST_F(NetworkTroubleTest, ASilentPeerIsReported) {
  Nic->Link().Peer().AnswersArp = false;
  NetworkUpOptions Options;
  Options.Polls = 50;
  NetworkUpResult R = BringNetworkInterfaceUp(Options);
  EXPECT_FALSE(R.Succeeded);
  std::vector<std::string> Tail(R.Steps.end() - 3, R.Steps.end());
  EXPECT_EQ(Tail, (std::vector<std::string>{"RECEIVE: no ARP reply from 10.0.2.2",
                                            "SHUTDOWN: StatCode 0x0000 StatFlags 0xC000",
                                            "STOP: StatCode 0x0000 StatFlags 0xC000"}));
}

// ConfigureNetworkClient adds the bring-up to the shared BDS boot actions only when the board asks
// for it, and only once however often it is called.
TEST_F(NetworkTroubleTest, TheBoardPutsTheBringUpAmongTheBdsActions) {
  std::vector<std::function<void()>> &Actions = emu::standins::StandIns().Bds.BootActions;
  // The action list is shared with whatever ran before, so only the growth from this count is
  // measured.
  size_t Before = Actions.size();
  emu::Board B;
  B.NetworkUp = false;
  emu::standins::ConfigureNetworkClient(B);
  EXPECT_EQ(Actions.size(), Before);
  B.NetworkUp = true;
  B.NetworkStationIp = {10, 0, 2, 77};
  emu::standins::ConfigureNetworkClient(B);
  emu::standins::ConfigureNetworkClient(B); // once only
  ASSERT_EQ(Actions.size(), Before + 1);
  Actions.back()();
  const std::vector<std::string> &Report = emu::standins::NetworkUpReport();
  ASSERT_EQ(Report.size(), 10u);
  EXPECT_NE(Report[5].find("tell 10.0.2.77"), std::string::npos) << Report[5];
  EXPECT_EQ(Report.back(), "STOP: StatCode 0x0000 StatFlags 0xC000");
}

// ---- The capture, read by tshark ---------------------------------------------------------

std::string MacColons(const uint8_t *Mac) {
  // 17 characters plus the terminator fit in 24.
  char Text[24];
  snprintf(Text, sizeof Text, "%02x:%02x:%02x:%02x:%02x:%02x", Mac[0], Mac[1], Mac[2], Mac[3],
           Mac[4], Mac[5]);
  return Text;
}

// The capture must hold four frames in order: the ARP request and reply, one injected 1514-byte
// broadcast frame (1500 bytes after a 14-byte header, type 0x86DD), and one 714-byte frame the
// driver transmits. Each frame's length, addresses, type and time must agree with the link's own
// record.
TEST_F(NetworkTroubleTest, TsharkReadsEveryFrameOfTheCapture) {
  fwtest::TempFolder Scratch("undi-capture");
  std::filesystem::path File = Scratch.Path("capture.pcap");
  std::string Error;
  // On failure the link explains why in Error, which the assertion prints.
  ASSERT_TRUE(Nic->Link().StartCapture(File.string(), &Error)) << Error;
  ASSERT_TRUE(BringNetworkInterfaceUp({}).Succeeded);
  // And frames of other kinds and sizes: broadcast, long, dropped.
  BringUp();
  Nic->Link().Inject(emu::EthernetFrame({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {2, 0, 0, 0, 0, 7},
                                        0x86DD, std::vector<uint8_t>(1500, 0x42)),
                     3 * emu::kPsPerMs);
  std::vector<uint8_t> Long = emu::EthernetFrame({2, 0, 0, 0, 0, 7}, Config.FirmwareMac, 0x0800,
                                                 std::vector<uint8_t>(700, 0x24));
  // 700 bytes of data after the 14-byte media header, taken from the buffer built above.
  PXE_CPB_TRANSMIT Tx = {(UINT64)(UINTN)Long.data(), 700, 14, 0};
  ASSERT_EQ(Run(PXE_OPCODE_TRANSMIT, 0, &Tx, sizeof Tx).StatCode, PXE_STATCODE_SUCCESS);
  // Five milliseconds of virtual time let the controller put the frame on the wire before the
  // capture is closed.
  LetTimePass(5 * emu::kPsPerMs);
  Nic->Link().StopCapture();

  // tshark's own warnings (it runs as root here) are not part of its answer.
  int Status = -1;
  // One comma-separated line per frame: length, destination, source, type and epoch time. Stderr
  // is dropped so that only the fields are compared.
  std::string Output = fwtest::RunCommand("(tshark -r '" + File.string() +
                                              "' -T fields -E separator=, -e frame.len -e eth.dst "
                                              "-e eth.src -e eth.type -e frame.time_epoch "
                                              "2>/dev/null)",
                                          &Status);
  std::filesystem::remove(File);
  // A nonzero status means tshark is missing or rejected the file; the file has already been
  // removed.
  ASSERT_EQ(Status, 0) << "tshark could not read the capture (make deps installs it)";

  std::vector<std::string> Expected;
  // Expected lines are built from the link's own frames. Bytes 0-5 give the destination, 6-11 the
  // source and 12-13 the type. The time is split from picoseconds: 3,000,000,000 ps becomes
  // "0.003000".
  for (const emu::NetLinkFrame &F : Nic->Link().Frames()) {
    char Line[160];
    snprintf(Line, sizeof Line, "%zu,%s,%s,0x%02x%02x,%llu.%06llu", F.Bytes.size(),
             MacColons(&F.Bytes[0]).c_str(), MacColons(&F.Bytes[6]).c_str(), F.Bytes[12],
             F.Bytes[13], (unsigned long long)(F.TimePs / emu::kPsPerSecond),
             (unsigned long long)(F.TimePs % emu::kPsPerSecond / emu::kPsPerUs));
    Expected.push_back(Line);
  }
  std::vector<std::string> Got;
  std::istringstream Lines(Output);
  for (std::string Line; std::getline(Lines, Line);) {
    // tshark prints the time with nanoseconds: keep the microseconds the
    // capture holds.
    size_t Dot = Line.rfind('.');
    // The last dot is the one in the time field, because the other fields use colons or none.
    // "0.003000000" is cut to six digits after the dot, "0.003000"; a shorter tail is left as it
    // is.
    if (Dot != std::string::npos && Line.size() > Dot + 7)
      Line.resize(Dot + 7);
    Got.push_back(Line);
  }
  // Two ARP frames, the injected one and the transmitted one.
  ASSERT_EQ(Expected.size(), 4u);
  EXPECT_EQ(Got, Expected);
}

} // namespace
} // namespace nictest
