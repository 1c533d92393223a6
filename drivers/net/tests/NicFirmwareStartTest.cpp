// Bringing the controller's firmware up, over the controller set-ups the
// driver meets: flash, boot loader, flashless with and without a PHY
// upload, and the ways a controller fails to come up.
#include <array>
#include <string>
#include <vector>

#include "drivers/net/NicFirmware.h"
#include "drivers/net/tests/NicTestSupport.h"
#include "lib/support/Base.h"

namespace nictest {
namespace {

using emu::NicBootMode;
constexpr uint64_t kMs = emu::kPsPerMs;
constexpr uint64_t kSecond = emu::kPsPerSecond;

// One section's upload as the controller saw it.
struct Upload {
  NIC_FIRMWARE_SECTION_ID Section;
  uint32_t Dwords;
  bool operator==(const Upload &) const = default;
};

std::ostream &operator<<(std::ostream &Out, const Upload &U) {
  return Out << kNicFirmwareSections[U.Section].Name << ": " << U.Dwords << " dwords";
}

// The chunks grouped by section in arrival order; every chunk but a
// section's last must be full (32 dwords for the controller, 16 for the
// PHY) and intact.
std::vector<Upload> Uploads(const emu::NetController &Nic) {
  std::vector<Upload> Out;
  const std::vector<emu::NicUploadChunk> &Chunks = Nic.Chunks();
  for (size_t I = 0; I < Chunks.size(); ++I) {
    const emu::NicUploadChunk &C = Chunks[I];
    uint32_t Full = C.Phy ? NIC_PHY_CHUNK_DWORDS : NIC_UPLOAD_CHUNK_DWORDS;
    bool LastOfSection = I + 1 == Chunks.size() || Chunks[I + 1].Section != C.Section;
    EXPECT_TRUE(C.Intact) << "chunk " << I;
    if (!LastOfSection)
      EXPECT_EQ(C.Count, Full) << "chunk " << I;
    EXPECT_LE(C.Count, Full) << "chunk " << I;
    if (Out.empty() || Out.back().Section != C.Section)
      Out.push_back({C.Section, 0});
    Out.back().Dwords += C.Count;
  }
  return Out;
}

const Upload kB = {NicFirmwareControllerB, 28'772};
const Upload kA = {NicFirmwareControllerA, 3'678};
const Upload kPhy1 = {NicFirmwarePhy1, 49'516};
const Upload kPhy2 = {NicFirmwarePhy2, 21'740};

void Behave(emu::NetControllerKnobs &) {}

struct StartCase {
  const char *Name;
  NicBootMode Mode;
  UINT8 Major = 2;
  bool PhyHasFirmware = false;
  void (*Misbehave)(emu::NetControllerKnobs &) = Behave;
  EFI_STATUS Status = EFI_SUCCESS;
  UINT32 BootLoaderPresent = 0, FlashBoot = 0, PhyUploaded = 0, PhyReady = 0;
  std::vector<Upload> Uploads;
  uint64_t MinPs, MaxPs; // virtual time the start takes
};

std::ostream &operator<<(std::ostream &Out, const StartCase &C) {
  return Out << C.Name;
}

// 10-second waits on a 3 GHz TSC end at 10 s of virtual time.
const StartCase kStartCases[] = {
    {.Name = "flash",
     .Mode = NicBootMode::Flash,
     .FlashBoot = 1,
     .MinPs = 50 * kMs,
     .MaxPs = 200 * kMs},
    // Version 1 firmware gives no address, but the controller is ready.
    {.Name = "flash, version 1 firmware",
     .Mode = NicBootMode::Flash,
     .Major = 1,
     .FlashBoot = 1,
     .MinPs = 50 * kMs,
     .MaxPs = 200 * kMs},
    {.Name = "boot loader",
     .Mode = NicBootMode::BootLoader,
     .BootLoaderPresent = 1,
     .FlashBoot = 1,
     .MinPs = 50 * kMs,
     .MaxPs = 200 * kMs},
    {.Name = "flashless with PHY upload",
     .Mode = NicBootMode::Flashless,
     .BootLoaderPresent = 1,
     .PhyUploaded = 1,
     .PhyReady = 1,
     .Uploads = {kB, kA, kPhy1, kPhy2},
     .MinPs = 100 * kMs,
     .MaxPs = 2 * kSecond},
    {.Name = "flashless, PHY ready",
     .Mode = NicBootMode::Flashless,
     .PhyHasFirmware = true,
     .BootLoaderPresent = 1,
     .PhyUploaded = 1,
     .PhyReady = 1,
     .Uploads = {kB, kA},
     .MinPs = 50 * kMs,
     .MaxPs = kSecond},
    {.Name = "never out of reset",
     .Mode = NicBootMode::Flashless,
     .Misbehave = [](emu::NetControllerKnobs &K) { K.StuckInReset = true; },
     .Status = EFI_DEVICE_ERROR,
     .MinPs = 1 * kMs,
     .MaxPs = 5 * kMs},
    {.Name = "stuck at 0xDEAD",
     .Mode = NicBootMode::Flashless,
     .Misbehave = [](emu::NetControllerKnobs &K) { K.StuckAtDead = true; },
     .Status = EFI_DEVICE_ERROR,
     .BootLoaderPresent = 1,
     .MinPs = 10 * kSecond,
     .MaxPs = 10 * kSecond + 5 * kMs},
    // The sixth chunk of B is refused: the rest of B is not sent, A is,
    // and the boot loader never reports ready.
    {.Name = "chunk refused",
     .Mode = NicBootMode::Flashless,
     .Misbehave = [](emu::NetControllerKnobs &K) { K.RefuseChunk = 5; },
     .Status = EFI_DEVICE_ERROR,
     .BootLoaderPresent = 1,
     .Uploads = {{NicFirmwareControllerB, 6 * 32}, kA},
     .MinPs = 10 * kSecond,
     .MaxPs = 10 * kSecond + 100 * kMs},
    {.Name = "PHY start answered 0xAAAAAAAA",
     .Mode = NicBootMode::Flashless,
     .Misbehave = [](emu::NetControllerKnobs &K) { K.PhyStartAnswer = 0xAAAAAAAA; },
     .Status = EFI_DEVICE_ERROR,
     .BootLoaderPresent = 1,
     .PhyUploaded = 1,
     .Uploads = {kB, kA, kPhy1, kPhy2},
     .MinPs = 100 * kMs,
     .MaxPs = 2 * kSecond},
    {.Name = "version never appears",
     .Mode = NicBootMode::BootLoader,
     .Misbehave = [](emu::NetControllerKnobs &K) { K.VersionNever = true; },
     .Status = EFI_DEVICE_ERROR,
     .BootLoaderPresent = 1,
     .FlashBoot = 1,
     .MinPs = 10 * kSecond,
     .MaxPs = 10 * kSecond + 30 * kMs},
    // The firmware runs without telling where its mailbox is: the adapter
    // is ready, the status says the mailbox is missing.
    {.Name = "mailbox address never appears",
     .Mode = NicBootMode::Flashless,
     .PhyHasFirmware = true,
     .Misbehave = [](emu::NetControllerKnobs &K) { K.MailboxNever = true; },
     .Status = EFI_TIMEOUT,
     .BootLoaderPresent = 1,
     .PhyUploaded = 1,
     .PhyReady = 1,
     .Uploads = {kB, kA},
     .MinPs = 50 * kMs,
     .MaxPs = kSecond},
};

class NicFirmwareStartTest : public NicTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(NicFirmwareStartTest, StartsTheFirmware) {
  const StartCase &C = GetParam();
  emu::NetControllerConfig Config;
  Config.Mode = C.Mode;
  Config.FirmwareMajor = C.Major;
  Config.PhyHasFirmware = C.PhyHasFirmware;
  PowerCycle(Config);
  C.Misbehave(Nic->Knobs());

  uint64_t Start = NowPs();
  EXPECT_EQ(HwResetAndStartFirmware(&Adapter), C.Status);
  uint64_t Elapsed = NowPs() - Start;
  EXPECT_GE(Elapsed, C.MinPs);
  EXPECT_LE(Elapsed, C.MaxPs);
  EXPECT_EQ(Hw.BootLoaderPresent, C.BootLoaderPresent);
  EXPECT_EQ(Hw.FlashBoot, C.FlashBoot);
  EXPECT_EQ(Hw.PhyUploaded, C.PhyUploaded);
  EXPECT_EQ(Hw.PhyReady, C.PhyReady);
  EXPECT_EQ(Uploads(*Nic), C.Uploads);
  bool Ready = C.Status == EFI_SUCCESS || C.Status == EFI_TIMEOUT;
  EXPECT_EQ(Adapter.HardwareReady, Ready ? 1u : 0u);
  if (C.Status == EFI_SUCCESS && C.Major == 1) {
    EXPECT_EQ(Hw.FirmwareVersion >> 24, 1u);
    EXPECT_EQ(std::to_array(Adapter.PermanentAddress), (std::array<UINT8, 6>{}));
  } else if (C.Status == EFI_SUCCESS) {
    EXPECT_EQ(Hw.FirmwareVersion >> 24, 2u);
    EXPECT_EQ(Hw.MailboxAddress, emu::NetController::kMailboxV2);
    EXPECT_EQ(Hw.LinkCapabilities, 0xF20u);
    EXPECT_TRUE(HwIsLinkUp(&Hw));
    // No SMC I/O on this board yet: the address from firmware RAM.
    EXPECT_EQ(std::to_array(Adapter.PermanentAddress), Nic->Config().FirmwareMac);
  }
}

INSTANTIATE_TEST_SUITE_P(Setups, NicFirmwareStartTest, ::testing::ValuesIn(kStartCases),
                         [](const ::testing::TestParamInfo<StartCase> &Info) {
                           std::string Name;
                           for (const char *P = Info.param.Name; *P != 0; ++P)
                             Name += isalnum((unsigned char)*P) ? *P : '_';
                           return Name;
                         });

class NicUploadTest : public NicTest {};

TEST_F(NicUploadTest, SectionsAreClippedToTheFirstWindowTheyOverlap) {
  struct Case {
    const char *Name;
    UINT32 Address;
    UINT32 Bytes;
    UINT32 FirstAddress; // of the first chunk
    UINT32 SourceOffset; // of its first dword
    UINT32 Dwords;       // 0: nothing is sent
  };
  const Case Cases[] = {
      {"within window 1", 0x1FB20000, 0x100, 0x1FB20000, 0, 64},
      {"wholly outside both", 0x10000000, 0x1000, 0, 0, 0},
      {"between the windows", 0x1FB60000, 0xA4000, 0, 0, 0},
      {"runs past the end of window 1", 0x1FB5FF00, 0x200, 0x1FB5FF00, 0, 64},
      {"starts before window 2", 0x1FC03FF8, 0x10, 0x1FC04000, 8, 2},
      // Both windows overlapped: only the first is used.
      {"spans both windows", 0x1FB5FFF0, 0xB4020, 0x1FB5FFF0, 0, 4},
      {"fewer than 4 bytes in a window", 0x1FB5FFFE, 0x8, 0, 0, 0},
      {"ends where window 1 begins", 0x1FB0F000, 0xC00, 0, 0, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // What belongs at each device address from C.Address on: the
    // generator's dwords inside a section, a pattern elsewhere.
    std::vector<UINT8> Source(C.Bytes + 4);
    for (UINT32 I = 0; I < C.Bytes; I += 4) {
      UINT32 At = C.Address + I;
      NIC_FIRMWARE_SECTION_ID S =
          NicFirmwareSectionAt(At, NicFirmwareControllerA, NicFirmwareControllerB);
      UINT32 V = S == NicFirmwareSectionCount
                     ? At * 2654435761u
                     : NicFirmwareDword(S, (At - kNicFirmwareSections[S].DeviceAddress) / 4);
      WriteUnaligned32(Source.data() + I, V);
    }
    PowerCycle(Nic->Config());
    LetTimePass(Nic->Config().OutOfResetPs);
    size_t WritesBefore = Nic->Writes().size();
    FwUploadSection(&Hw, C.Address, Source.data(), C.Bytes);
    const std::vector<emu::NicUploadChunk> &Chunks = Nic->Chunks();
    if (C.Dwords == 0) {
      EXPECT_EQ(Nic->Writes().size(), WritesBefore);
      EXPECT_TRUE(Chunks.empty());
      continue;
    }
    ASSERT_FALSE(Chunks.empty());
    EXPECT_EQ(Chunks.front().Address, C.FirstAddress);
    uint32_t Total = 0;
    for (const emu::NicUploadChunk &Chunk : Chunks) {
      EXPECT_EQ(Chunk.Address, C.FirstAddress + 4 * Total); // an address per chunk
      Total += Chunk.Count;
    }
    EXPECT_EQ(Total, C.Dwords);
    std::vector<uint32_t> Window = WritesTo(*Nic, NIC_REG_WINDOW);
    ASSERT_FALSE(Window.empty());
    EXPECT_EQ(Window.front(), ReadUnaligned32(Source.data() + C.SourceOffset));
  }
}

TEST_F(NicUploadTest, TheRealSectionsArriveIntactAndTheWindowIsClearedAfterwards) {
  PowerCycle(Nic->Config());
  LetTimePass(Nic->Config().OutOfResetPs);
  ASSERT_TRUE(FwLoadFlashless(&Hw));
  EXPECT_EQ(Uploads(*Nic), (std::vector<Upload>{kB, kA}));
  for (UINT32 I = 0; I < NIC_WINDOW_DWORDS; ++I)
    EXPECT_EQ(Nic->Peek(NIC_REG_WINDOW + 4 * I), 0u) << I;
  // The carried bytes are the generator's.
  const NIC_FIRMWARE_SECTION &Phy2 = kNicFirmwareSections[NicFirmwarePhy2];
  EXPECT_EQ(ReadUnaligned32(gNicFirmwarePhy2 + Phy2.Size - 4),
            NicFirmwareDword(NicFirmwarePhy2, Phy2.Size / 4 - 1));
}

TEST_F(NicUploadTest, FlashlessLoadNeedsTheControllerToAskForFirmware) {
  emu::NetControllerConfig Config;
  Config.Mode = NicBootMode::BootLoader;
  PowerCycle(Config);
  LetTimePass(Config.OutOfResetPs);
  EXPECT_FALSE(FwLoadFlashless(&Hw));
  EXPECT_TRUE(Nic->Chunks().empty());
}

TEST_F(NicUploadTest, UnansweredChunkEndsTheUploadAfterAThousandPolls) {
  PowerCycle(Nic->Config());
  LetTimePass(Nic->Config().OutOfResetPs);
  Nic->Knobs().SilentChunk = 2;
  uint64_t Start = NowPs();
  const NIC_FIRMWARE_SECTION &B = kNicFirmwareSections[NicFirmwareControllerB];
  FwUploadSection(&Hw, B.DeviceAddress, gNicFirmwareControllerB, B.Size);
  EXPECT_EQ(Nic->Chunks().size(), 3u);
  // 1,000 polls 50 us apart on the silent chunk.
  EXPECT_GE(NowPs() - Start, 1000 * 50 * emu::kPsPerUs);
  EXPECT_LT(NowPs() - Start, 1000 * 50 * emu::kPsPerUs + 10 * kMs);
}

// INITIALIZE's restart of a flashless controller: a second soft reset, and
// the PHY still has the firmware it was given.
TEST_F(NicUploadTest, ASecondSoftResetKeepsThePhyFirmware) {
  PowerCycle(Nic->Config());
  ASSERT_EQ(HwResetAndStartFirmware(&Adapter), EFI_SUCCESS);
  ASSERT_TRUE(Nic->PhyHasFirmware());
  size_t ChunksBefore = Nic->Chunks().size();

  ASSERT_TRUE(HwSoftReset(&Hw, nullptr));
  EXPECT_FALSE(Nic->FirmwareRunning());
  ASSERT_TRUE(FwLoadFlashless(&Hw));
  FwMailboxGo(&Hw);
  ASSERT_TRUE(FwWaitBootLoader(&Hw));
  EXPECT_TRUE(FwWaitPhyReady(&Hw));
  EXPECT_TRUE(FwWaitStarted(&Hw));
  // Only the controller's sections went again.
  std::vector<emu::NicUploadChunk> Again(Nic->Chunks().begin() + ChunksBefore, Nic->Chunks().end());
  ASSERT_FALSE(Again.empty());
  for (const emu::NicUploadChunk &C : Again)
    EXPECT_FALSE(C.Phy);
  EXPECT_EQ(Nic->PhyStatus() & NIC_PHY_WANTS_IMAGE, 0u);
}

TEST_F(NicUploadTest, TscWaitsEndAtTenSecondsWithoutOverflowAndAtOnceWithoutARate) {
  struct Case {
    const char *Name;
    UINT64 Rate;
    uint64_t MinPs, MaxPs;
  };
  // 10 s at 3 GHz is 3e10 ticks; in nanoseconds the ticks would overflow
  // 64 bits after about 6 s. A rate too large to multiply saturates.
  const Case Cases[] = {
      {"3 GHz", kTscHz, 10 * kSecond, 10 * kSecond + 2 * kMs},
      {"rate 0: one look", 0, 0, 2 * kMs},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    emu::NetControllerConfig Config;
    Config.Mode = NicBootMode::BootLoader;
    PowerCycle(Config);
    LetTimePass(Config.OutOfResetPs);
    Nic->Knobs().VersionNever = true;
    TscTicksPerSecond = C.Rate;
    uint64_t Start = NowPs();
    EXPECT_FALSE(FwWaitStarted(&Hw));
    EXPECT_GE(NowPs() - Start, C.MinPs);
    EXPECT_LE(NowPs() - Start, C.MaxPs);
    EXPECT_EQ(WritesTo(*Nic, NIC_REG_BOOT_CONTROL).back(), NIC_BOOT_RUN);
  }
}

} // namespace
} // namespace nictest
