// Installing the board's devices on the machine's buses.
#include <cstdio>
#include <cstdlib>

#include "emu/board/BoardDevices.h"
#include "emu/machine/HostFile.h"
#include "emu/machine/Machine.h"

namespace emu {

namespace {

std::unique_ptr<BoardDevices> gDevices;

const InputFileRule kFlashImageRule = {"flash image", FLASH_SIZE, false};

bool BuildFlash(FlashRom &Flash, const Board &B, std::string *Error) {
  if (!B.FlashImage.empty()) {
    std::vector<uint8_t> Image;
    std::string Why;
    if (!ReadInputFile(B.FlashImage, kFlashImageRule, &Image, &Why) ||
        !Flash.LoadImage(Image, &Why)) {
      *Error = B.OriginOf(kKeyFlashImage) + ": " + Why;
      return false;
    }
  }
  if (B.DevelopmentRom)
    Flash.ProgramQword(DEVELOPMENT_ROM_MARKER_ADDRESS, DEVELOPMENT_ROM_MARKER);
  // The board's SMC mailbox sits at its alternate base unless the board
  // (or its flash image) says otherwise.
  if (B.SmcMailboxSelector)
    Flash.ProgramQword(SMC_MAILBOX_SELECTOR_ADDRESS, *B.SmcMailboxSelector);
  else if (B.FlashImage.empty())
    Flash.ProgramQword(SMC_MAILBOX_SELECTOR_ADDRESS, SMC_MAILBOX_SELECT_ALTERNATE);
  if (B.RomInfo && !Flash.ProgramRomInfo(B.RomInfoText)) {
    *Error = "ROM-info text too long for the ROM-info block";
    return false;
  }
  return true;
}

// Whether the board can be installed on this machine: once, with the
// machine's TSC, and each of its PCI functions in a place of its own.
// Checked before any device claims a bus range: a failed install leaves
// the buses as they were.
bool CheckInstall(Machine &M, const Board &B, std::string *Error) {
  if (gDevices) {
    *Error = "the board's devices are already installed";
    return false;
  }
  if (M.Time().TscHz() != B.TscHz) {
    *Error = "the machine was created with a TSC of " + std::to_string(M.Time().TscHz()) +
             " Hz, the board says " + std::to_string(B.TscHz);
    return false;
  }
  const std::vector<PciLocation> Platform = PlatformPciLocations(B.PlatformDevices);
  auto IsPlatform = [&](uint8_t Bus, uint8_t Device, uint8_t Function) {
    for (const PciLocation &L : Platform)
      if (L.Bus == Bus && L.Device == Device && L.Function == Function)
        return true;
    return false;
  };
  if (B.Nic.Present && (M.Pci().Get(B.Nic.Bus, B.Nic.Device, B.Nic.Function) != nullptr ||
                        IsChipsetPciLocation(B.Nic.Bus, B.Nic.Device, B.Nic.Function) ||
                        IsPlatform(B.Nic.Bus, B.Nic.Device, B.Nic.Function))) {
    char Message[96];
    snprintf(Message, sizeof Message,
             "PCI %02x:%02x.%x is taken: no room for the network controller", B.Nic.Bus,
             B.Nic.Device, B.Nic.Function);
    *Error = B.OriginOf(kKeyNicLocation) + ": " + Message;
    return false;
  }
  // The mass-storage functions need places of their own too.
  for (size_t I = 0; I < B.MassStorage.size(); ++I) {
    const MassStorageConfig &C = B.MassStorage[I];
    bool Taken = M.Pci().Get(C.Bus, C.Device, C.Function) != nullptr ||
                 IsChipsetPciLocation(C.Bus, C.Device, C.Function) ||
                 IsPlatform(C.Bus, C.Device, C.Function) ||
                 (B.Nic.Present && B.Nic.Bus == C.Bus && B.Nic.Device == C.Device &&
                  B.Nic.Function == C.Function);
    for (size_t J = 0; J < I && !Taken; ++J)
      Taken = B.MassStorage[J].Bus == C.Bus && B.MassStorage[J].Device == C.Device &&
              B.MassStorage[J].Function == C.Function;
    if (Taken) {
      char Message[96];
      snprintf(Message, sizeof Message,
               "PCI %02x:%02x.%x is taken: no room for a mass-storage function", C.Bus, C.Device,
               C.Function);
      *Error = B.OriginOf(kKeyMassStorage, I) + ": " + Message;
      return false;
    }
  }
  return true;
}

// The limit a peer on COM1 sets once it can answer no more (its standard
// input ended, its TCP client left): the default, which is off while it
// may answer. A limit given holds from the start, and the peer leaves it
// alone (0).
uint64_t LimitOncePeerGonePs(const Board &B) {
  return B.TimeLimitPs ? 0 : B.DefaultTimeLimitPs;
}

// Builds the devices, none of them on a bus yet: the flash with what the
// board programs in it, the legacy devices, COM1 with its peer, the SMC.
std::unique_ptr<BoardDevices> BuildBoardDevices(Machine &M, const Board &B, std::string *Error) {
  auto D = std::make_unique<BoardDevices>();
  D->Flash = std::make_unique<FlashRom>(M);
  if (!BuildFlash(*D->Flash, B, Error))
    return nullptr;
  D->Pm = std::make_unique<AcpiPmBlock>(M, B.PmTimerStart);
  D->Com1 = std::make_unique<Uart16550>(M, COM1_BASE);
  switch (B.Com1) {
  case Com1Peer::None:
    break;
  case Com1Peer::Stdio: {
    auto Peer = std::make_unique<StdioPeer>(0, 1, LimitOncePeerGonePs(B));
    D->Com1Stdio = Peer.get();
    D->Com1->SetPeer(std::move(Peer));
    break;
  }
  case Com1Peer::Tcp: {
    std::string Why;
    std::unique_ptr<TcpPeer> Peer = TcpPeer::Listen(B.Com1TcpPort, &Why, LimitOncePeerGonePs(B));
    if (!Peer) {
      *Error = B.OriginOf(kKeyCom1) + ": " + Why;
      return nullptr;
    }
    D->Com1Tcp = Peer.get();
    D->Com1->SetPeer(std::move(Peer));
    break;
  }
  }
  D->Cmos = std::make_unique<CmosRtc>(M, B.RtcStart);
  for (auto [Index, Byte] : B.Cmos)
    D->Cmos->Poke(Index, Byte);
  D->ResetPort = std::make_unique<ResetControlPort>(M);
  D->PostCodes = std::make_unique<PostCodeLatch>(M);
  D->SmcKeys = std::make_unique<SmcKeyStore>();
  DefineDefaultSmcKeys(*D->SmcKeys);
  for (uint32_t Name : B.SmcNoKeys)
    D->SmcKeys->Remove(Name);
  for (const auto &[Name, Key] : B.SmcKeys)
    D->SmcKeys->Define(Name, Key);
  D->PanicLog = std::make_unique<PanicLogSink>(*D->SmcKeys);
  D->PolicyCoprocessor = std::make_unique<BootPolicyCoprocessor>(*D->SmcKeys);
  D->Smc = std::make_unique<SmcDevice>(M, *D->SmcKeys, *D->Flash);
  D->Smc->Faults().NoMailbox = !B.SmcMailbox;
  D->Smc->Faults().StuckStatus = B.SmcStuckStatus;
  D->Smc->Faults().SilentLegacy = !B.SmcLegacy;
  D->Smc->SetCommandDelay(B.SmcCommandDelayUs * kPsPerUs);
  return D;
}

// Maps the devices on the machine's buses, adds the chipset, the network
// controller, the platform's devices and the mass-storage functions, and
// sets the processor's ratio.
void WireBoardDevices(Machine &M, const Board &B, BoardDevices &D) {
  if (B.Trace)
    M.SetTracing(true);
  // A limit given holds whatever is on COM1; the default only while no
  // peer outside the process may answer (the peer sets it once none can).
  M.SetTimeLimit(B.TimeLimitPs.value_or(B.Com1 == Com1Peer::None ? B.DefaultTimeLimitPs : 0));
  D.Pm->Install(M.Ports());
  if (B.Com1Uart)
    D.Com1->Install(M.Ports());
  D.Cmos->Install(M.Ports());
  D.ResetPort->Install(M.Ports());
  D.PostCodes->Install(M.Ports());
  D.Flash->Install(M.Mmio());
  D.Smc->Install(M.Mmio(), M.Ports());
  D.Chipset = std::make_unique<ChipsetModel>(M, B.Chipset.Model, SerialIoModes(B.Chipset.Hobs));
  D.Chipset->Install(*D.ResetPort, *D.Pm);
  if (B.Nic.Present)
    D.Nic = std::make_unique<NetController>(M, B.Nic);
  // The host bridge reports the top of low memory where RAM ends, in 1 MiB units.
  PlatformPciConfig PlatformConfig = B.PlatformDevices;
  PlatformConfig.Tolud = (uint32_t)((B.RamBase + B.RamSize + 0xFFFFF) & ~0xFFFFFULL);
  D.ChipsetPci = std::make_unique<PlatformPci>(M, *D.Chipset, PlatformConfig);
  D.ChipsetPci->Install(M.Pci());
  for (const MassStorageConfig &C : B.MassStorage) {
    D.MassStorage.push_back(std::make_unique<MassStorageFunction>(C));
    M.Pci().Add(C.Bus, C.Device, C.Function, D.MassStorage.back().get());
  }
  M.Cpu().SetMaxNonTurboRatio(B.MaxNonTurboRatio);
}

} // namespace

bool CheckFlashImage(const Board &B, std::string *Error) {
  std::string Why;
  if (!B.FlashImage.empty() && !CheckInputFile(B.FlashImage, kFlashImageRule, nullptr, &Why)) {
    *Error = B.OriginOf(kKeyFlashImage) + ": " + Why;
    return false;
  }
  return true;
}

BoardDevices *TryInstallBoardDevices(Machine &M, const Board &B, std::string *Error) {
  if (!CheckInstall(M, B, Error))
    return nullptr;
  std::unique_ptr<BoardDevices> D = BuildBoardDevices(M, B, Error);
  if (!D)
    return nullptr;
  WireBoardDevices(M, B, *D);
  gDevices = std::move(D);
  return gDevices.get();
}

BoardDevices &InstallBoardDevices(Machine &M, const Board &B) {
  // The message outlives the jump out of EndRun; nothing local may own memory then.
  static std::string Failure;
  {
    std::string Error;
    if (BoardDevices *D = TryInstallBoardDevices(M, B, &Error))
      return *D;
    Failure = std::move(Error);
  }
  M.EndRun(Outcome::Config, 0, Failure.c_str());
}

bool BoardDevicesInstalled() {
  return gDevices != nullptr;
}

BoardDevices &InstalledBoardDevices() {
  if (!gDevices) {
    fprintf(stderr, "dxe-emu: the board's devices are not installed\n");
    abort();
  }
  return *gDevices;
}

} // namespace emu
