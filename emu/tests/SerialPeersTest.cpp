// The peers that carry COM1 outside the process: a terminal's line endings,
// and a TCP client that is waited for and receives what the firmware sent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "emu/devices/SerialPeers.h"
#include "emu/tests/DeviceTestSupport.h"

namespace emu {
namespace {

TEST(TerminalLineEndings, LinesEndInCarriageReturnLineFeed) {
  struct Case {
    std::string In, Out;
  };
  const Case Cases[] = {
      {"boot log\n\r", "boot log\r\n"},                 // the firmware's echo: LF, then CR
      {"a\nb\n", "a\r\nb\r\n"},                         // a bare LF
      {"a\r\nb", "a\r\nb"},                             // already a terminal's
      {"a\n\r\rb", "a\r\n\rb"},                         // only the CR right after an LF goes
      {"\rprogress\r", "\rprogress\r"},                 // carriage returns of their own
      {"\xFA\xFE\xF5\x0D\xFB", "\xFA\xFE\xF5\x0D\xFB"}, // a DebugLink frame: its LF is escaped
  };
  for (const Case &C : Cases) {
    TerminalLineEndings Line;
    std::string Out;
    for (char Byte : C.In)
      Line.Translate((uint8_t)Byte, &Out);
    EXPECT_EQ(Out, C.Out);
  }
}

int Connect(uint16_t Port) {
  int Fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(Port);
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(Fd, (sockaddr *)&Address, sizeof Address), 0);
  return Fd;
}

TEST(TcpPeer, TheFirstClientIsWaitedForAndGetsTheFirstByte) {
  std::string Error;
  std::unique_ptr<TcpPeer> Peer = TcpPeer::Listen(0, &Error);
  ASSERT_NE(Peer, nullptr) << Error;
  EXPECT_NE(Peer->Port(), 0);
  // Nobody there, and no time to wait: at once.
  EXPECT_FALSE(Peer->WaitForClient(0));
  EXPECT_FALSE(Peer->ClientConnected());

  // A client already knocking is taken without waiting for ever.
  int Client = Connect(Peer->Port());
  EXPECT_TRUE(Peer->WaitForClient(-1));
  for (char Byte : std::string("PEI\n\r"))
    Peer->OnByteFromFirmware((uint8_t)Byte);
  char Buffer[16];
  ssize_t N = read(Client, Buffer, sizeof Buffer);
  EXPECT_EQ(std::string(Buffer, N > 0 ? (size_t)N : 0), "PEI\r\n");
  EXPECT_EQ(Peer->DroppedBytes(), 0u);
  close(Client);
}

// The firmware's output on a line nobody listens to falls off it, and the
// transmitter's look at the line status before each byte is no wait for an
// answer: however slow the host, the output costs the run the same virtual
// time with nobody connected as with a silent client, and as with nothing
// on the line at all. The pacer's real clock here moves 1 ms at every look.
TEST(TcpPeer, OutputNobodyHearsCostsTheVirtualTimeOfOutputAnyoneHears) {
  using test::In;
  using test::NowPs;
  using test::Out;
  BoardDevices &D = test::PowerOn();
  Out(COM1_BASE + UART_IIR_FCR, UART_FCR_FIFO_ENABLE);
  std::string Log;
  for (int I = 0; I < 20; ++I)
    Log += "DXE core: image started, status Success\n\r";
  // Echoes Log as the firmware does (the line status, then the byte): the
  // virtual time after each byte, from the first. With a reference, it
  // stops at the first byte that ends elsewhere.
  auto Echo = [&](const std::vector<uint64_t> *Reference) {
    std::vector<uint64_t> After;
    uint64_t Start = NowPs();
    for (char Byte : Log) {
      while ((In(COM1_BASE + UART_LSR) & UART_LSR_THRE) == 0) {
      }
      Out(COM1_BASE + UART_RBR_THR, (uint8_t)Byte);
      After.push_back(NowPs() - Start);
      if (Reference != nullptr && After.back() != (*Reference)[After.size() - 1])
        break;
    }
    return After;
  };
  uint64_t RealNs = 0;
  auto SlowHost = [&RealNs] { return RealNs += 1'000'000; };

  D.Com1->SetPeer(nullptr);
  const std::vector<uint64_t> Unheard = Echo(nullptr);

  struct Case {
    const char *Name;
    bool Client;
  } const Cases[] = {{"nobody connected", false}, {"a silent client", true}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::string Error;
    std::unique_ptr<TcpPeer> Peer = TcpPeer::Listen(0, &Error, 0, SlowHost);
    ASSERT_NE(Peer, nullptr) << Error;
    int Client = C.Client ? Connect(Peer->Port()) : -1;
    ASSERT_EQ(Peer->WaitForClient(0), C.Client);
    D.Com1->SetPeer(std::move(Peer));
    std::vector<uint64_t> After = Echo(&Unheard);
    if (After.size() < Log.size())
      ADD_FAILURE() << "byte " << After.size() - 1 << " of the output ends " << After.back()
                    << " ps after the first, not " << Unheard[After.size() - 1]
                    << " ps as on a line with nothing on it";
    D.Com1->SetPeer(nullptr);
    if (Client >= 0)
      close(Client);
  }
}

} // namespace
} // namespace emu
