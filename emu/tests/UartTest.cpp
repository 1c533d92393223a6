// COM1: 16550 register semantics, the receiver (FIFO, holding register,
// overrun), modem status and loopback, and the three kinds of peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "emu/tests/DeviceTestSupport.h"

namespace emu {
namespace {

using namespace emu::test;

// COM1's registers, at 0x3F8-0x3FF.
constexpr uint16_t kData = 0x3F8;
constexpr uint16_t kIer = 0x3F9;
constexpr uint16_t kIirFcr = 0x3FA;
constexpr uint16_t kLcr = 0x3FB;
constexpr uint16_t kMcr = 0x3FC;
constexpr uint16_t kLsr = 0x3FD;
constexpr uint16_t kMsr = 0x3FE;
constexpr uint16_t kScr = 0x3FF;

// Plugs a scripted peer into COM1 and keeps a pointer to it.
ScriptedPeer *PlugScripted(BoardDevices &D) {
  auto Peer = std::make_unique<ScriptedPeer>();
  ScriptedPeer *Raw = Peer.get();
  D.Com1->SetPeer(std::move(Peer));
  return Raw;
}

// Polls LSR as the firmware's byte reader does, at most Polls times.
bool WaitForData(int Polls) {
  for (int I = 0; I < Polls; ++I)
    if (In(kLsr) & UART_LSR_DR)
      return true;
  return false;
}

// What waits in the receiver. A port where nothing answers reads all
// ones, data ready among them: the reads stop at a bound instead.
std::string ReadAvailable() {
  constexpr size_t kMostBytes = 256;
  std::string Bytes;
  while (Bytes.size() < kMostBytes && (In(kLsr) & UART_LSR_DR))
    Bytes.push_back((char)In(kData));
  return Bytes;
}

TEST(Uart, DivisorLatchAndPlainRegisters) {
  BoardDevices &D = PowerOn();
  ScriptedPeer *Peer = PlugScripted(D);
  // Program 115200 8N1 as the debugger attach does.
  Out(kLcr, UART_LCR_DLAB);
  Out(kData, 1);
  Out(kIer, 0);
  EXPECT_EQ(D.Com1->Divisor(), 1u);
  EXPECT_EQ(In(kData), 1u);    // DLL while DLAB
  EXPECT_EQ(Peer->Sent(), ""); // and not transmitted
  Out(kLcr, 0x03);
  Out(kIer, 0xFF);
  EXPECT_EQ(In(kIer), 0x0Fu); // IER has four bits
  EXPECT_EQ(D.Com1->Divisor(), 1u);
  Out(kScr, 0x21);
  EXPECT_EQ(In(kScr), 0x21u);
  Out(kMcr, 0xFF);
  EXPECT_EQ(In(kMcr), 0x1Fu);
  Out(kMcr, 0x03);
  // Transmission takes no time: the transmitter always reads empty.
  Out(kData, 'A');
  Out(kData, 'B');
  EXPECT_EQ(In(kLsr), (uint32_t)(UART_LSR_THRE | UART_LSR_TEMT));
  EXPECT_EQ(Peer->Sent(), "AB");
  // A word write to the data port is two byte cycles: THR, then IER.
  Out(kData, 0x0543, 2);
  EXPECT_EQ(Peer->Sent(), "ABC");
  EXPECT_EQ(In(kIer), 0x05u);
}

TEST(Uart, ReceiverFifoHoldingRegisterAndOverrun) {
  BoardDevices &D = PowerOn();
  Uart16550 &U = *D.Com1;

  // Without the FIFO there is one holding register: a second byte overruns
  // and replaces the first.
  EXPECT_EQ(In(kIirFcr) & 0xC0, 0u);
  U.Receive('x');
  U.Receive('y');
  EXPECT_EQ(In(kLsr), (uint32_t)(UART_LSR_DR | UART_LSR_OE | UART_LSR_THRE | UART_LSR_TEMT));
  EXPECT_EQ(In(kLsr) & UART_LSR_OE, 0u); // OE clears when LSR is read
  EXPECT_EQ(ReadAvailable(), "y");

  // With the FIFO, sixteen bytes are kept; the seventeenth is lost.
  Out(kIirFcr, UART_FCR_FIFO_ENABLE | UART_FCR_RX_RESET);
  EXPECT_EQ(In(kIirFcr) & 0xC0, 0xC0u);
  std::string Sent = "0123456789abcdefZ";
  for (char C : Sent)
    U.Receive((uint8_t)C);
  EXPECT_EQ(In(kLsr) & UART_LSR_OE, UART_LSR_OE);
  EXPECT_EQ(ReadAvailable(), Sent.substr(0, 16));
  // An empty receiver reads its last byte again.
  EXPECT_EQ(In(kData), (uint32_t)'f');

  // Resetting the receive FIFO drops what it holds (the flush the
  // firmware does: IIR read back, OR 2, written to FCR).
  U.Receive('q');
  Out(kIirFcr, In(kIirFcr) | UART_FCR_RX_RESET);
  EXPECT_EQ(In(kLsr) & UART_LSR_DR, 0u);
  EXPECT_TRUE(U.FifoEnabled());
}

TEST(Uart, InterruptIdentification) {
  BoardDevices &D = PowerOn();
  EXPECT_EQ(In(kIirFcr), (uint32_t)kIirNoInterrupt);
  Out(kIer, 0x02); // THRE: pending at once, cleared by reading IIR
  EXPECT_EQ(In(kIirFcr), 0x02u);
  EXPECT_EQ(In(kIirFcr), (uint32_t)kIirNoInterrupt);
  Out(kIer, 0x07);
  D.Com1->Receive('a');
  EXPECT_EQ(In(kIirFcr), 0x04u); // received data
  D.Com1->Receive('b');
  EXPECT_EQ(In(kIirFcr), 0x06u); // line status (overrun) comes first
  In(kLsr);
  EXPECT_EQ(In(kIirFcr), 0x04u);
}

TEST(Uart, ABoardWithoutAUartReadsAllOnes) {
  Board B;
  B.Com1Uart = false;
  PowerOn(B);
  Out(kScr, 0x21);
  EXPECT_EQ(In(kScr), 0xFFu);
  EXPECT_EQ(In(kLsr), 0xFFu);
  EXPECT_EQ(In(kIirFcr), 0xFFu);
}

TEST(Uart, ModemStatusAndLoopback) {
  BoardDevices &D = PowerOn();
  EXPECT_EQ(In(kMsr), 0u); // nothing on the line
  ScriptedPeer *Peer = PlugScripted(D);
  constexpr uint8_t kLines = kMsrCts | kMsrDsr | kMsrDcd;
  EXPECT_EQ(In(kMsr), (uint32_t)(kLines | 0x0B)); // the lines rose: DCTS, DDSR, DDCD
  EXPECT_EQ(In(kMsr), (uint32_t)kLines);
  Peer->SetPresent(false);
  EXPECT_EQ(In(kMsr), 0x0Bu);

  // Loopback: the modem outputs drive the inputs, transmitted bytes come
  // back to the receiver, and nothing reaches the line.
  Out(kMcr, UART_MCR_LOOP | UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
  EXPECT_EQ(In(kMsr) & 0xF0, (uint32_t)(kMsrCts | kMsrDsr | kMsrDcd));
  Out(kData, 'L');
  EXPECT_EQ(ReadAvailable(), "L");
  EXPECT_EQ(Peer->Sent(), "");
}

TEST(ScriptedPeer, ReplyArrivesOnlyOnceTheVirtualDelayHasPassed) {
  BoardDevices &D = PowerOn();
  ScriptedPeer *Peer = PlugScripted(D);
  const std::string Answer = "\x1b[?1;Lc";
  Peer->ReplyWhen("\x1b[c", Answer, 5 * kPsPerMs);
  Out(kData, 0x1B);
  Out(kData, '[');
  EXPECT_EQ(Peer->Pending(), 0u); // not yet triggered
  Out(kData, 'c');
  uint64_t SentAt = NowPs();
  EXPECT_EQ(Peer->Pending(), Answer.size());

  // Polling LSR (one port access each) sees nothing until 5 ms have passed.
  uint64_t Poll = Machine::Current().Costs().PortIoPs;
  ASSERT_TRUE(WaitForData((int)(10 * kPsPerMs / Poll)));
  EXPECT_GE(NowPs(), SentAt + 5 * kPsPerMs);
  EXPECT_LT(NowPs(), SentAt + 5 * kPsPerMs + 2 * Poll);
  // Without the FIFO the line is paced by the holding register, but
  // nothing is lost: the peer hands over a byte whenever there is room.
  EXPECT_EQ(ReadAvailable(), Answer);
  EXPECT_EQ(D.Com1->Overruns(), 0u);

  // The rule fired once; a repeating one answers every query.
  for (char C : std::string("\x1b[c"))
    Out(kData, (uint8_t)C);
  Wait(10 * kPsPerMs);
  EXPECT_EQ(ReadAvailable(), "");
  Peer->ReplyWhen("?", "!", 0, /*Repeat=*/true);
  Out(kData, '?');
  Out(kData, '?');
  EXPECT_EQ(ReadAvailable(), "!!");
}

TEST(ScriptedPeer, DeliveriesKeepTheirOrderAndSurviveThePeersReplacement) {
  BoardDevices &D = PowerOn();
  ScriptedPeer *Peer = PlugScripted(D);
  Out(kIirFcr, UART_FCR_FIFO_ENABLE);
  Peer->Deliver("late", 2 * kPsPerMs);
  Peer->Deliver("early", kPsPerMs);
  Peer->OnByte([](ScriptedPeer &P, uint8_t Byte) { P.Deliver(std::string(1, (char)(Byte + 1))); });
  Out(kData, 'a');
  EXPECT_EQ(ReadAvailable(), "b");
  Wait(3 * kPsPerMs);
  EXPECT_EQ(ReadAvailable(), "earlylate");

  // A replaced peer's scheduled deliveries are withdrawn with it.
  Peer->Deliver("never", kPsPerMs);
  PlugScripted(D);
  Wait(2 * kPsPerMs);
  EXPECT_EQ(ReadAvailable(), "");
}

TEST(TcpPeer, RoundTripWithAClientOnLoopback) {
  BoardDevices &D = PowerOn();
  std::string Error;
  std::unique_ptr<TcpPeer> Listener = TcpPeer::Listen(0, &Error);
  ASSERT_NE(Listener, nullptr) << Error;
  TcpPeer *Peer = Listener.get();
  D.Com1->SetPeer(std::move(Listener));
  Out(kIirFcr, UART_FCR_FIFO_ENABLE);
  Out(kData, 'z'); // nobody connected: the byte falls off the line
  EXPECT_EQ(Peer->DroppedBytes(), 1u);
  EXPECT_EQ(In(kMsr) & kMsrDcd, 0u);

  int Client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(Client, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(Peer->Port());
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(Client, (sockaddr *)&Address, sizeof Address), 0);
  ASSERT_EQ(send(Client, "ping", 4, 0), 4);

  // The bytes reach the receiver as the firmware polls.
  std::string Received;
  for (int I = 0; I < 1'000'000 && Received.size() < 4; ++I)
    if (In(kLsr) & UART_LSR_DR)
      Received.push_back((char)In(kData));
  EXPECT_EQ(Received, "ping");
  EXPECT_EQ(In(kMsr) & kMsrDcd, kMsrDcd);

  for (char C : std::string("pong"))
    Out(kData, (uint8_t)C);
  std::string Reply;
  while (Reply.size() < 4) {
    pollfd P{Client, POLLIN, 0};
    ASSERT_EQ(poll(&P, 1, 10'000), 1);
    char Buffer[8];
    ssize_t N = recv(Client, Buffer, sizeof Buffer, 0);
    ASSERT_GT(N, 0);
    Reply.append(Buffer, (size_t)N);
  }
  EXPECT_EQ(Reply, "pong");

  // The client hanging up is noticed at the next polls.
  close(Client);
  bool Gone = false;
  for (int I = 0; I < 1'000'000 && !Gone; ++I)
    Gone = (In(kMsr) & kMsrDcd) == 0;
  EXPECT_TRUE(Gone);
}

TEST(TcpPeer, ListeningOnATakenPortFailsWithAMessage) {
  PowerOn();
  std::string Error;
  std::unique_ptr<TcpPeer> First = TcpPeer::Listen(0, &Error);
  ASSERT_NE(First, nullptr) << Error;
  EXPECT_EQ(TcpPeer::Listen(First->Port(), &Error), nullptr);
  EXPECT_NE(Error.find(std::to_string(First->Port())), std::string::npos) << Error;
}

// A pacer over a real clock that moves only when the pacer sleeps.
struct FakeRealTime {
  uint64_t RealNs = 1'000'000;
  std::vector<uint64_t> Sleeps;
  RealTimePacer Pacer{[this] { return RealNs; },
                      [this](uint64_t Ns) {
                        Sleeps.push_back(Ns);
                        RealNs += Ns;
                      }};
};

TEST(RealTimePacer, SleepsOnlyTheLeadOfVirtualTimeWhileTheLineStaysEmpty) {
  FakeRealTime Clock;
  uint64_t &RealNs = Clock.RealNs;
  std::vector<uint64_t> &Sleeps = Clock.Sleeps;
  RealTimePacer &Pacer = Clock.Pacer;
  uint64_t V = 0;
  Pacer.Idle(V); // the wait begins
  // 10 ms of virtual time in 1 ms polls, while real time stands still:
  // each poll past the slack pays back the lead.
  for (int I = 0; I < 10; ++I)
    Pacer.Idle(V += kPsPerMs);
  EXPECT_EQ(Sleeps, std::vector<uint64_t>(10, 1'000'000));
  // Real time ahead of virtual time: no sleep.
  Sleeps.clear();
  RealNs += 50'000'000;
  Pacer.Idle(V += kPsPerMs);
  EXPECT_TRUE(Sleeps.empty());
  // Leads below the slack are not slept.
  Pacer.Active();
  Pacer.Idle(V);
  Pacer.Idle(V += 500 * kPsPerUs);
  EXPECT_TRUE(Sleeps.empty());
  // A long gap between empty polls (other work) begins a new wait: not
  // paid back.
  Pacer.Idle(V += 10 * kPsPerSecond);
  EXPECT_TRUE(Sleeps.empty());
  Pacer.Idle(V += 2 * kPsPerMs);
  EXPECT_EQ(Sleeps, std::vector<uint64_t>{2'000'000});
}

// A firmware that does nothing but poll the empty line, slower than real
// time, is waited for in the host: the pacer sleeps and lets the same
// virtual time pass, up to the machine's next event.
TEST(RealTimePacer, AFirmwareThatOnlyPollsIsWaitedForNotSpunFor) {
  FakeRealTime Clock;
  uint64_t &RealNs = Clock.RealNs;
  std::vector<uint64_t> &Sleeps = Clock.Sleeps;
  RealTimePacer &Pacer = Clock.Pacer;
  constexpr uint64_t kFar = 1'000 * kPsPerMs; // the next event, far away
  uint64_t V = 0;
  // Polls 10 us of virtual time apart, 100 us of real time apart: before
  // the wait has lasted long enough, nothing is slept or skipped.
  uint64_t Skipped = 0;
  for (int I = 0; I < 200; ++I) { // 20 ms of real time
    Skipped += Pacer.Idle(V += 10 * kPsPerUs, kFar);
    RealNs += 100'000;
  }
  EXPECT_TRUE(Sleeps.empty());
  EXPECT_EQ(Skipped, 0u);
  // From then on each poll waits a block and lets it pass on the clock.
  uint64_t Skip = Pacer.Idle(V += 10 * kPsPerUs, kFar);
  EXPECT_EQ(Sleeps, std::vector<uint64_t>{RealTimePacer::kBlockNs});
  EXPECT_EQ(Skip, RealTimePacer::kBlockNs * 1000);
  // Never past the next event; none at all when it is due.
  Sleeps.clear();
  EXPECT_EQ(Pacer.Idle(V += Skip + 10 * kPsPerUs, 3 * kPsPerMs), 3 * kPsPerMs);
  EXPECT_EQ(Sleeps, std::vector<uint64_t>{3'000'000});
  EXPECT_EQ(Pacer.Idle(V += 3 * kPsPerMs + 10 * kPsPerUs, 0), 0u);
  // Polls between other work (gaps of a few ms) are not waited for.
  Sleeps.clear();
  for (int I = 0; I < 5; ++I) {
    EXPECT_EQ(Pacer.Idle(V += 5 * kPsPerMs, kFar), 0u);
    RealNs += 10'000'000;
  }
  EXPECT_TRUE(Sleeps.empty());
}

TEST(StdioPeer, ReadsInputUntilItsEndAndWritesOutput) {
  BoardDevices &D = PowerOn();
  int Input[2], Output[2];
  ASSERT_EQ(pipe(Input), 0);
  ASSERT_EQ(pipe(Output), 0);
  D.Com1->SetPeer(std::make_unique<StdioPeer>(Input[0], Output[1]));
  ASSERT_EQ(write(Input[1], "abc", 3), 3);
  close(Input[1]);
  EXPECT_EQ(ReadAvailable(), "abc");
  EXPECT_EQ(ReadAvailable(), ""); // end of input: nothing more, no blocking

  Out(kData, 'o');
  Out(kData, 'k');
  // Written through as they are sent: a read finds them without waiting.
  pollfd Ready{Output[0], POLLIN, 0};
  ASSERT_EQ(poll(&Ready, 1, 0), 1);
  char Buffer[2];
  ASSERT_EQ(read(Output[0], Buffer, 2), 2);
  EXPECT_EQ(std::string(Buffer, 2), "ok");
  close(Input[0]);
  close(Output[0]);
  close(Output[1]);
}

} // namespace
} // namespace emu
