// The reset control port, the POST-code latch, the flash and its overlays,
// what installing a board that cannot be built does, and the run's time
// limit with a peer on COM1.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "emu/tests/DeviceTestSupport.h"
#include "hw/Msr.h"
#include "tests/support/TempFolder.h"

namespace emu {
namespace {

using namespace emu::test;

TEST(ResetPort, OnlyRstCpuResetsAndFullRstMakesItCold) {
  struct Case {
    uint8_t Value;
    Outcome Expected; // Halt: the write only stored the value
  };
  const Case Cases[] = {
      {0x02, Outcome::Halt},      {0x06, Outcome::ResetWarm}, {0x0A, Outcome::Halt},
      {0x0E, Outcome::ResetCold}, {0x04, Outcome::ResetWarm}, {0x08, Outcome::Halt},
  };
  BoardDevices &D = PowerOn();
  for (const Case &C : Cases) {
    RunResult R = RunFirmware([&] { Out(kResetControlPort, C.Value); });
    EXPECT_EQ(R.Kind, C.Expected) << "value " << +C.Value;
    EXPECT_EQ(In(kResetControlPort), C.Value);
    EXPECT_EQ(D.ResetPort->Value(), C.Value);
    if (C.Expected != Outcome::Halt) {
      EXPECT_EQ(R.Code, C.Value);
      EXPECT_EQ(R.Message, std::string("reset through port 0xCF9: ") +
                               (C.Expected == Outcome::ResetCold ? "cold" : "warm"));
    }
  }
}

TEST(PostCodes, LatchAndHistoryAtEveryWidth) {
  BoardDevices &D = PowerOn();
  Out(kPostCodePort, 0x1234AB, 1);
  Out(kPostCodePort, 0x1234CD, 2);
  uint64_t Before = NowPs();
  Out(kPostCodePort, 0xDEADBEEF, 4);
  EXPECT_EQ(D.PostCodes->Last(), 0xDEADBEEFu);
  EXPECT_EQ(In(kPostCodePort, 1), 0xEFu);
  EXPECT_EQ(In(kPostCodePort, 4), 0xDEADBEEFu);
  const std::vector<PostCode> &H = D.PostCodes->History();
  ASSERT_EQ(H.size(), 3u);
  EXPECT_EQ(H[0].Value, 0xABu);
  EXPECT_EQ(H[1].Value, 0x34CDu);
  EXPECT_EQ(H[1].Width, 2);
  EXPECT_GT(H[2].TimePs, Before);
}

TEST(Flash, DefaultBoardContents) {
  BoardDevices &D = PowerOn();
  // Erased where the board puts nothing: no development-ROM marker; the
  // mailbox selector puts the SMC mailbox at its alternate base.
  EXPECT_EQ(MmioIn(DEVELOPMENT_ROM_MARKER_ADDRESS, 8), ~0ULL);
  EXPECT_EQ(MmioIn(0xFFFFFF90, 8), 1u);
  EXPECT_EQ(D.Flash->SmcMailboxBase(), 0xFE0B0000u);
  EXPECT_EQ(MmioIn(FLASH_BASE, 4), 0xFFFFFFFFu);
  // The ROM-info block: signature, then the text with two UUID labels.
  EXPECT_EQ(MmioIn(ROM_INFO_BLOCK_ADDRESS, 8), ROM_INFO_SIGNATURE_0);
  EXPECT_EQ(MmioIn(ROM_INFO_BLOCK_ADDRESS + 8, 8), ROM_INFO_SIGNATURE_1);
  std::string Text;
  for (uint64_t A = ROM_INFO_TEXT_ADDRESS; A < ROM_INFO_TEXT_END && D.Flash->Byte(A) != 0; ++A)
    Text.push_back((char)MmioIn(A, 1));
  EXPECT_EQ(Text, kDefaultRomInfoText);
  size_t First = Text.find("UUID:");
  ASSERT_NE(First, std::string::npos);
  EXPECT_NE(Text.find("UUID:", First + 5), std::string::npos);

  // Writes through MMIO are dropped.
  MmioOut(ROM_INFO_BLOCK_ADDRESS, 0, 8);
  EXPECT_EQ(MmioIn(ROM_INFO_BLOCK_ADDRESS, 8), ROM_INFO_SIGNATURE_0);
  EXPECT_EQ(D.Flash->DroppedWrites(), 1u);
  // An access running past 4 GiB reads erased bytes beyond the end.
  EXPECT_EQ(MmioIn(0xFFFFFFFE, 4), 0xFFFFFFFFu);
  // Below the flash nothing answers: all ones at every width.
  for (uint8_t Width : {1, 2, 4, 8})
    EXPECT_EQ(MmioIn(0xFE800000, Width), Width == 8 ? ~0ULL : (1ULL << (8 * Width)) - 1);
  // Only what was programmed takes memory: the page of the mailbox
  // selector and the page of the ROM-info block.
  EXPECT_EQ(D.Flash->StoredPages(), 2u);
}

TEST(Flash, ImageEndsAt4GiBAndOverlaysGoOnTop) {
  // 1 MiB with an erased stretch of 64 KiB and some: 16 erased pages
  // and two pages that are erased only in part.
  std::vector<uint8_t> Image(0x100000);
  for (size_t I = 0; I < Image.size(); ++I)
    Image[I] = I >= 0xFFF0 && I < 0x20010 ? 0xFF : (uint8_t)(I * 7);
  Board B;
  B.FlashImage = fwtest::WriteTempFile("emu-flash", Image);
  B.DevelopmentRom = true;
  B.SmcMailboxSelector = 1;
  B.RomInfo = false;
  BoardDevices &D = PowerOn(B);
  unlink(B.FlashImage.c_str());

  EXPECT_EQ(MmioIn(0xFFF00000, 1), Image[0]);
  EXPECT_EQ(MmioIn(0xFFF00123, 1), Image[0x123]);
  EXPECT_EQ(MmioIn(0xFFEFFFFF, 1), 0xFFu); // below the image: erased
  EXPECT_EQ(MmioIn(DEVELOPMENT_ROM_MARKER_ADDRESS, 8), DEVELOPMENT_ROM_MARKER);
  EXPECT_EQ(MmioIn(0xFFFFFF90, 8), 1u);
  EXPECT_EQ(D.Flash->SmcMailboxBase(), 0xFE0B0000u);
  EXPECT_EQ(MmioIn(0xFFFFFF98, 1), Image[0xFFF98]); // image around it
  EXPECT_EQ(MmioIn(ROM_INFO_BLOCK_ADDRESS, 8), ~0ULL);
  for (uint64_t Offset : {0xFFEFull, 0xFFF0ull, 0x15000ull, 0x2000Full, 0x20010ull})
    EXPECT_EQ(MmioIn(0xFFF00000 + Offset, 1), Image[Offset]) << Offset;
  EXPECT_EQ(D.Flash->StoredPages(), 256u - 16u);
}

TEST(Flash, RomInfoTextFillingTheBlockHasNoTerminator) {
  Board B;
  B.RomInfoText = std::string(kRomInfoTextMax, 'u');
  BoardDevices &D = PowerOn(B);
  EXPECT_EQ(D.Flash->Byte(ROM_INFO_TEXT_END - 1), 'u');
  EXPECT_EQ(D.Flash->Byte(ROM_INFO_TEXT_END), 0xFF);
}

TEST(BoardInstall, ABoardThatCannotBeBuiltEndsTheRunAsAConfigurationError) {
  struct Case {
    const char *What;
    std::vector<uint8_t> Image; // written to a file when not empty
    const char *Expected;
  };
  const Case Cases[] = {
      {"missing image", {}, "cannot read flash image"},
      {"image larger than the flash", std::vector<uint8_t>(FLASH_SIZE + 1),
       "a flash image may have at most 16 MiB"},
  };
  Machine::Create();
  for (const Case &C : Cases) {
    Board B;
    B.FlashImage =
        C.Image.empty() ? "/nonexistent/flash.bin" : fwtest::WriteTempFile("emu-flash", C.Image);
    RunResult R = RunFirmware([&] { InstallBoardDevices(Machine::Current(), B); });
    if (!C.Image.empty())
      unlink(B.FlashImage.c_str());
    EXPECT_EQ(R.Kind, Outcome::Config) << C.What;
    EXPECT_NE(R.Message.find(C.Expected), std::string::npos) << C.What << ": " << R.Message;
  }
  // Functions that would share a PCI location are refused before any
  // device is made.
  Board Clash;
  Clash.MassStorage.push_back(kDefaultNvmeDrive);
  RunResult R = RunFirmware([&] { InstallBoardDevices(Machine::Current(), Clash); });
  EXPECT_EQ(R.Kind, Outcome::Config);
  EXPECT_NE(R.Message.find("PCI 02:00.0 is taken"), std::string::npos) << R.Message;
  // Nothing was mapped by the failed attempts: a good board still installs.
  BoardDevices &D = InstallBoardDevices(Machine::Current(), Board{});
  EXPECT_EQ(&D, &InstalledBoardDevices());
  EXPECT_EQ(Machine::Current().Ports().Find(0x3F8), D.Com1.get());
}

TEST(BoardInstall, TheProcessorsRatioAndTheMassStorageFunctionsFollowTheBoard) {
  Board B;
  B.MaxNonTurboRatio = 0x2A;
  B.MassStorage = {{3, 0, 0, 0x144D, 0xA808, 0x010802}};
  BoardDevices &D = PowerOn(B);
  uint64_t PlatformInfo = 0;
  ASSERT_TRUE(Machine::Current().Cpu().ReadMsr(MSR_PLATFORM_INFO, &PlatformInfo));
  EXPECT_EQ(PlatformInfo, 0x0000080030002A00ULL); // only bits 15:8 are the board's
  ASSERT_EQ(D.MassStorage.size(), 1u);
  PciFunction *Drive = Machine::Current().Pci().Get(3, 0, 0);
  ASSERT_EQ(Drive, D.MassStorage[0].get());
  EXPECT_EQ(Drive->Get(0x00, 4), 0xA808144Du);
  EXPECT_EQ(Drive->Get(0x08, 4) >> 8, 0x010802u);
  for (const MassStorageConfig &Default : Board{}.MassStorage) // the defaults are gone
    EXPECT_EQ(Machine::Current().Pci().Get(Default.Bus, Default.Device, Default.Function), nullptr);
  // The device's own registers take writes; the identity does not.
  Drive->ConfigWrite(0x40, 4, 0x12345678);
  Drive->ConfigWrite(0x00, 4, 0);
  EXPECT_EQ(Drive->Get(0x40, 4), 0x12345678u);
  EXPECT_EQ(Drive->Get(0x00, 2), 0x144Du);
}

// A client of the board's COM1 on TCP, once the peer has taken it.
int ConnectToCom1(TcpPeer &Peer) {
  int Fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(Peer.Port());
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(Fd, (sockaddr *)&Address, sizeof Address), 0);
  EXPECT_TRUE(Peer.WaitForClient(-1));
  return Fd;
}

// A client connects and leaves, until the peer has seen it go. Look runs
// before each of the peer's looks at the line (each waits for it in real
// time, up to the pacer's block, and may let virtual time pass).
template <class F> void ClientLeaves(TcpPeer &Peer, F Look) {
  close(ConnectToCom1(Peer));
  for (int Looks = 0; Looks < 1000 && Peer.ClientConnected(); ++Looks) {
    Look();
    Peer.Poll();
  }
  ASSERT_FALSE(Peer.ClientConnected());
}

// A limit given (the board's TimeLimit, --time-limit) holds from the start
// whatever is on COM1: a client that leaves does not move it.
TEST(BoardInstall, ALimitGivenHoldsWhateverIsOnCom1) {
  Board B;
  B.Com1 = Com1Peer::Tcp;
  B.TimeLimitPs = 300 * kPsPerMs;
  B.DefaultTimeLimitPs = 60 * kPsPerSecond;
  BoardDevices &D = PowerOn(B);
  Machine &M = Machine::Current();
  EXPECT_EQ(M.TimeLimit(), 300 * kPsPerMs);
  ClientLeaves(*D.Com1Tcp, [] {});
  EXPECT_EQ(M.TimeLimit(), 300 * kPsPerMs);
}

// Without one, the default is off while a client may answer on COM1, holds
// from the moment it leaves, and is off again once a new one connects.
TEST(BoardInstall, TheDefaultLimitIsOffWhileACom1ClientMayAnswer) {
  Board B;
  B.Com1 = Com1Peer::Tcp;
  B.DefaultTimeLimitPs = 60 * kPsPerSecond;
  BoardDevices &D = PowerOn(B);
  Machine &M = Machine::Current();
  EXPECT_EQ(M.TimeLimit(), 0u);
  uint64_t Looked = 0;
  ClientLeaves(*D.Com1Tcp, [&Looked] { Looked = NowPs(); });
  EXPECT_GE(M.TimeLimit(), Looked + 60 * kPsPerSecond);
  EXPECT_LE(M.TimeLimit(), NowPs() + 60 * kPsPerSecond);

  int Fd = ConnectToCom1(*D.Com1Tcp);
  EXPECT_EQ(M.TimeLimit(), 0u);
  close(Fd);
}

} // namespace
} // namespace emu
