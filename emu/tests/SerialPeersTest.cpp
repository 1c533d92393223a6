// The peers that carry COM1 outside the process: a terminal's line endings,
// and a TCP client that is waited for and receives what the firmware sent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "emu/devices/SerialPeers.h"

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

} // namespace
} // namespace emu
