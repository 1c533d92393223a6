// The simulated network controller's behaviour.
#include "emu/devices/NetController.h"

#include <cstdio>

#include "emu/machine/Machine.h"
#include "hw/NicRegisters.h"
#include "hw/Pci.h"

namespace emu {

namespace {

constexpr uint32_t kClassEthernet = 0x020000;
constexpr uint8_t kRevision = 0x01;
constexpr uint32_t kFirmwareMinorBits = 0x00010203;
// These are indexes into Mailbox_.
constexpr uint32_t kHeartbeatDword = 1;
constexpr uint32_t kLinkCapabilitiesDword = 33;
// FwRamRead returns 0 below this size and all ones above it.
constexpr uint32_t kFwRamBytes = 0x10000;
constexpr uint32_t kLinkV1Up = 0x00030000; // above 0xFFFF: up
constexpr uint32_t kLinkV2Up = 0x0400;     // within 0xF20

// The part of a section the controller expects, in dwords [First, End): a
// controller section clipped to the first upload window it overlaps (as a
// correct upload sends it), a PHY section whole.
struct Expected {
  uint32_t First = 0;
  uint32_t End = 0;
};

// A PHY section is expected whole. A controller section is expected only where it overlaps the
// upload window; for example, a clip to Start+8..Start+0x20 gives dwords [2, 8). With no overlap,
// {0, 0} expects nothing.
Expected ExpectedPart(NIC_FIRMWARE_SECTION_ID Section) {
  const NIC_FIRMWARE_SECTION &S = kNicFirmwareSections[Section];
  if (Section == NicFirmwarePhy1 || Section == NicFirmwarePhy2)
    return {0, S.Size / 4};
  UINT64 Start = S.DeviceAddress, From = 0, To = 0;
  if (!NicClipToUploadWindow(Start, Start + S.Size, &From, &To))
    return {};
  return {(uint32_t)((From - Start) / 4), (uint32_t)((To - Start) / 4)};
}

bool InUploadWindow(uint32_t Address) {
  UINT64 From, To;
  // Tests a one-byte range [Address, Address+1) against the window.
  return NicClipToUploadWindow(Address, Address + 1ULL, &From, &To);
}

// These offsets read firmware status only while the firmware runs; otherwise they read back what
// was written.
bool IsStatusWord(uint32_t Offset) {
  return Offset == NIC_REG_PHY_STATUS || Offset == NIC_REG_MAILBOX_ADDRESS ||
         Offset == NIC_REG_IDENTITY_BASE || Offset == NIC_REG_LINK_STATE_V1 ||
         Offset == NIC_REG_LINK_STATE_V2;
}

} // namespace

const char *NicBootModeName(NicBootMode Mode) {
  switch (Mode) {
  case NicBootMode::Flash:
    return "flash";
  case NicBootMode::BootLoader:
    return "boot loader";
  case NicBootMode::Flashless:
    return "flashless";
  }
  // This is returned for a value outside the enum.
  return "?";
}

NetController::NetController(Machine &M, const NetControllerConfig &Config)
    : PciBarFunction(M.Mmio(), NIC_VENDOR_ID, Config.DeviceId, kClassEthernet, kRevision), M_(M),
      Link_(M) {
  // Both rings start with head 0 at their own register offsets.
  Rx_ = {"receive",
         NIC_REG_RX_RING_BASE_LOW,
         NIC_REG_RX_RING_BASE_HIGH,
         NIC_REG_RX_RING_CONTROL,
         NIC_REG_RX_TAIL,
         0,
         {}};
  Tx_ = {"transmit",
         NIC_REG_TX_RING_BASE_LOW,
         NIC_REG_TX_RING_BASE_HIGH,
         NIC_REG_TX_RING_CONTROL,
         NIC_REG_TX_TAIL,
         0,
         {}};
  Link_.SetReceiver([this](const std::vector<uint8_t> &Frame, uint16_t ErrorBits) {
    return ReceiveFrame(Frame, ErrorBits);
  });
  DefineMemoryBar(NIC_BAR_INDEX, kNicBarSize, true);
  // PowerCycle sets every piece of run state and schedules the exit from reset; the function is
  // placed on the bus only after that.
  Set(kPciInterruptPin, 1, 1);
  PowerCycle(Config);
  M_.Pci().Add(Config.Bus, Config.Device, Config.Function, this);
}

NetController::~NetController() {
  ++Generation_;
  M_.Pci().Remove(Config_.Bus, Config_.Device, Config_.Function);
}

void NetController::PowerCycle(const NetControllerConfig &Config) {
  NetControllerConfig Placed = Config;
  // After the first power cycle the bus location is kept from the current config, so a later
  // config cannot move the function.
  if (Regs_.size() != 0) { // the location is the slot's, not the controller's
    Placed.Bus = Config_.Bus;
    Placed.Device = Config_.Device;
    Placed.Function = Config_.Function;
  }
  Config_ = Placed;
  Knobs_ = {};
  // Bumping the generation stops every event scheduled before this power cycle from acting.
  ++Generation_;
  Regs_.assign(kNicBarSize / 4, 0);
  InReset_ = true;
  HardReset_ = false;
  LoaderArmed_ = false;
  Running_ = false;
  MailboxShown_ = false;
  Phase_ = Phase::Idle;
  UploadAddress_ = 0;
  ChunksSeen_ = 0;
  ClearUpload(false);
  ClearUpload(true);
  // The PHY holds firmware except in flashless mode without PhyHasFirmware.
  PhyHasFirmware_ = Config_.Mode != NicBootMode::Flashless || Config_.PhyHasFirmware;
  PhyStatus_ = 0;
  SemaphoreHeld_ = false;
  RamAddress_ = RamData_ = RamBusy_ = 0;
  Mailbox_.fill(0);
  Mailbox_[kLinkCapabilitiesDword] = Config_.LinkCapabilities;
  MacFeed_ = Config_.MacFeed;
  LinkV1_ = LinkV2_ = 0;
  // LinkV2_ is zeroed before this, so its bits outside the link mask start at 0.
  SetLink(Config_.LinkUp);
  ResetEngines();
  LinkFramesSent_ = false;
  Link_.Peer() = Config_.Peer;
  Writes_.clear();
  Chunks_.clear();
  Faults_.clear();
  SetIdentity();
  After(Config_.OutOfResetPs, &NetController::OutOfReset);
}

void NetController::SetIdentity() {
  // These overwrite the identity given to the constructor with the config's.
  Set(PCI_DEVICE_ID, 2, Config_.DeviceId);
  Set(kPciSubsystemVendorId, 2, Config_.SubsystemVendorId);
  Set(kPciSubsystemId, 2, Config_.SubsystemId);
}

void NetController::SetLink(bool Up) {
  LinkV1_ = Up ? kLinkV1Up : 0;
  // V1 is replaced whole; in V2 only the bits under NIC_LINK_V2_MASK change.
  LinkV2_ = (LinkV2_ & ~NIC_LINK_V2_MASK) | (Up ? kLinkV2Up : 0);
}

void NetController::SetLinkWords(uint32_t V1, uint32_t V2) {
  LinkV1_ = V1;
  LinkV2_ = V2;
}

void NetController::SetMailboxDword(uint32_t Index, uint32_t Value) {
  // Indexes past the mailbox are ignored.
  if (Index < kMailboxDwords)
    Mailbox_[Index] = Value;
}

void NetController::Fault(const std::string &What) {
  char When[32];
  // The prefix is the time divided by kPsPerMs, shown with three decimals.
  snprintf(When, sizeof When, "%.3f ms: ", (double)M_.Time().NowPs() / kPsPerMs);
  Faults_.push_back(When + What);
}

// Runs Action after DelayPs unless the controller was reset or power-cycled
// in between.
void NetController::After(uint64_t DelayPs, void (NetController::*Action)()) {
  // Any later StopFirmware or PowerCycle changes Generation_, so the action is skipped.
  uint64_t Generation = Generation_;
  M_.Events().ScheduleAt(M_.Time().NowPs() + DelayPs, [this, Generation, Action] {
    if (Generation == Generation_)
      (this->*Action)();
  });
}

// ---- Reset and boot ---------------------------------------------------------------

void NetController::OutOfReset() {
  // With StuckInReset the controller never leaves reset, so the reset status keeps reading in
  // progress.
  if (Knobs_.StuckInReset)
    return;
  InReset_ = false;
  switch (Config_.Mode) {
  case NicBootMode::Flash:
    After(Config_.FirmwareStartPs, &NetController::StartFirmware);
    break;
  case NicBootMode::BootLoader:
    Regs_[NIC_REG_BOOT_STATUS / 4] = NIC_BOOT_STATUS_LOADER_READY;
    After(Config_.FirmwareStartPs, &NetController::StartFirmware);
    break;
  // Flashless: nothing is scheduled; the controller waits for the controller image to be uploaded.
  case NicBootMode::Flashless:
    Regs_[NIC_REG_BOOT_STATUS / 4] = NIC_BOOT_STATUS_WANTS_FIRMWARE;
    Phase_ = Phase::Controller;
    break;
  }
}

// A soft reset (global control bits 14-15 = 2): the firmware stops. Without
// a boot loader it starts again from flash unless the controller is held
// in its hard reset; with one, the boot loader waits to be restarted.
void NetController::RequestReset() {
  static const uint32_t kBlocks[] = {NIC_REG_SYS_BLOCK_CONTROL, NIC_REG_RX_BLOCK_CONTROL,
                                     NIC_REG_TX_BLOCK_CONTROL};
  // Each block with reset-disable set gets a fault, but the reset still happens.
  for (uint32_t Block : kBlocks) {
    if ((Regs_[Block / 4] & NIC_BLOCK_RESET_DISABLE) != 0) {
      char What[96];
      snprintf(What, sizeof What, "soft reset while bit 29 of %#06x is set", Block);
      Fault(What);
    }
  }
  // StopFirmware's generation bump also cancels any start already pending.
  StopFirmware();
  ResetEngines();
  if (Config_.Mode == NicBootMode::Flash) {
    // HardResetDone does not restart the firmware, so a soft reset during a hard reset leaves it
    // stopped.
    if (!InReset_ && !HardReset_)
      After(Config_.FirmwareStartPs, &NetController::StartFirmware);
  } else {
    LoaderArmed_ = true;
  }
}

void NetController::BootControl(uint32_t Value) {
  switch (Value) {
  case NIC_BOOT_LOADER_RESTART:
    if (Config_.Mode == NicBootMode::Flash) {
      Fault("boot-loader restart on a controller without boot loader");
    } else if (!LoaderArmed_) {
      Fault("boot-loader restart without a soft reset");
    } else {
      LoaderArmed_ = false;
      After(Config_.BootStatusPs, &NetController::LoaderAnswers);
    }
    break;
  case NIC_BOOT_HARD_RESET:
    StopFirmware();
    // While HardReset_ is set the reset status reads 0. After() is called after StopFirmware's
    // bump, so the completion still fires.
    HardReset_ = true;
    After(Config_.HardResetPs, &NetController::HardResetDone);
    break;
  default:
    break;
  }
}

void NetController::LoaderAnswers() {
  if (Knobs_.StuckAtDead)
    return;
  if (Config_.Mode == NicBootMode::BootLoader) {
    Regs_[NIC_REG_BOOT_STATUS / 4] = NIC_BOOT_STATUS_LOADER_READY;
    After(Config_.FirmwareStartPs, &NetController::StartFirmware);
    return;
  }
  // Flashless: the controller upload record is cleared, so the next go needs a complete new
  // upload.
  Regs_[NIC_REG_BOOT_STATUS / 4] = NIC_BOOT_STATUS_WANTS_FIRMWARE;
  ClearUpload(false);
  Phase_ = Phase::Controller;
}

// The boot loader reports ready as it starts the uploaded firmware: the
// version is there with the ready status.
void NetController::UploadedFirmwareStarts() {
  Regs_[NIC_REG_BOOT_STATUS / 4] = NIC_BOOT_STATUS_LOADER_READY;
  StartFirmware();
}

void NetController::HardResetDone() {
  HardReset_ = false;
}

void NetController::StartFirmware() {
  Running_ = true;
  // The heartbeat counts from here.
  RunningSincePs_ = M_.Time().NowPs();
  Phase_ = Phase::Idle;
  After(Config_.MailboxPs, &NetController::ShowMailbox);
  // A PHY with firmware is ready at once; otherwise the PHY asks for its image after PhyRequestPs.
  if (PhyHasFirmware_) {
    PhyStatus_ = NIC_PHY_READY | NIC_PHY_DONE;
  } else {
    PhyStatus_ = 0;
    After(Config_.PhyRequestPs, &NetController::PhyAsks);
  }
}

void NetController::StopFirmware() {
  // This cancels pending mailbox, PHY, upload and start events. It does not touch InReset_ or the
  // boot status.
  ++Generation_;
  Running_ = false;
  MailboxShown_ = false;
  Phase_ = Phase::Idle;
  PhyStatus_ = 0;
  SemaphoreHeld_ = false;
  RamBusy_ = 0;
}

void NetController::ShowMailbox() {
  MailboxShown_ = true;
}

void NetController::PhyAsks() {
  PhyStatus_ = NIC_PHY_WANTS_IMAGE;
  ClearUpload(true);
  Phase_ = Phase::Phy;
}

void NetController::PhyStarted() {
  PhyHasFirmware_ = PhyIntact();
  // DONE is reported either way; READY only when the uploaded PHY image was complete and correct.
  PhyStatus_ = PhyHasFirmware_ ? NIC_PHY_READY | NIC_PHY_DONE : NIC_PHY_DONE;
}

// ---- Upload -----------------------------------------------------------------------

void NetController::ClearUpload(bool Phy) {
  NIC_FIRMWARE_SECTION_ID First = Phy ? NicFirmwarePhy1 : NicFirmwareControllerA;
  // Clears a pair of sections: PHY1 and the one after it, or controller A and the one after it.
  // Stray_ index 0 is the controller's, 1 is the PHY's.
  for (uint32_t S = First; S < First + 2u; ++S) {
    Received_[S].assign(kNicFirmwareSections[S].Size / 4, false);
    ReceivedCount_[S] = 0;
    Corrupt_[S] = false;
  }
  Stray_[Phy ? 1 : 0] = false;
}

bool NetController::ControllerIntact() const {
  if (Stray_[0])
    return false;
  for (NIC_FIRMWARE_SECTION_ID S : {NicFirmwareControllerA, NicFirmwareControllerB}) {
    Expected E = ExpectedPart(S);
    // Received counts come from the Received_ bitmap, so a dword uploaded twice counts once.
    if (Corrupt_[S] || ReceivedCount_[S] != E.End - E.First)
      return false;
  }
  return true;
}

bool NetController::PhyIntact() const {
  if (Stray_[1])
    return false;
  for (NIC_FIRMWARE_SECTION_ID S : {NicFirmwarePhy1, NicFirmwarePhy2}) {
    if (Corrupt_[S] || ReceivedCount_[S] != kNicFirmwareSections[S].Size / 4)
      return false;
  }
  return true;
}

// Checks the window's first Count dwords against the generator at their
// device addresses and records them; TRUE when every one was right.
bool NetController::CheckChunk(uint32_t Count, bool Phy) {
  NIC_FIRMWARE_SECTION_ID First = Phy ? NicFirmwarePhy1 : NicFirmwareControllerA;
  NIC_FIRMWARE_SECTION_ID Last = Phy ? NicFirmwarePhy2 : NicFirmwareControllerB;
  bool Intact = true;
  // The section stays NicFirmwareSectionCount unless the first dword falls in a section.
  NicUploadChunk Chunk{Phy,  UploadAddress_,   Count, NicFirmwareSectionCount,
                       true, M_.Time().NowPs()};
  for (uint32_t I = 0; I < Count; ++I) {
    uint32_t Address = UploadAddress_ + 4 * I;
    uint32_t Value = Regs_[NIC_REG_WINDOW / 4 + I];
    NIC_FIRMWARE_SECTION_ID S = NicFirmwareSectionAt(Address, First, Last);
    if (I == 0)
      Chunk.Section = S;
    Expected E = S == NicFirmwareSectionCount ? Expected{} : ExpectedPart(S);
    uint32_t Index =
        S == NicFirmwareSectionCount ? 0 : (Address - kNicFirmwareSections[S].DeviceAddress) / 4;
    // A dword is stray when it lies in no section, or outside the upload window (controller only),
    // or outside the section's expected part. A stray dword poisons the whole upload.
    if (S == NicFirmwareSectionCount || (!Phy && !InUploadWindow(Address)) || Index < E.First ||
        Index >= E.End) {
      Stray_[Phy ? 1 : 0] = true;
      Intact = false;
      continue;
    }
    if (Value != NicFirmwareDword(S, Index)) {
      // Only the first wrong dword of a section is reported as a fault.
      if (!Corrupt_[S]) {
        char What[96];
        snprintf(What, sizeof What, "%s: dword at %#010x uploaded as %#010x",
                 kNicFirmwareSections[S].Name, Address, Value);
        Fault(What);
      }
      Corrupt_[S] = true;
      Intact = false;
    }
    // A wrong dword is still marked received; Corrupt_ alone makes the section fail.
    if (!Received_[S][Index]) {
      Received_[S][Index] = true;
      ++ReceivedCount_[S];
    }
  }
  Chunk.Intact = Intact;
  Chunks_.push_back(Chunk);
  return Intact;
}

void NetController::Answer(uint32_t Word, uint64_t DelayPs) {
  uint64_t Generation = Generation_;
  // The answer overwrites the command register that software polls, unless the generation changed
  // in between.
  M_.Events().ScheduleAt(M_.Time().NowPs() + DelayPs, [this, Generation, Word] {
    if (Generation == Generation_)
      Regs_[NIC_REG_UPLOAD_COMMAND / 4] = Word;
  });
}

void NetController::UploadCommand(uint32_t Value) {
  if ((Value & NIC_UPLOAD_GO) == 0) {
    Fault("upload command without bit 31");
    return;
  }
  // The low 31 bits are the dword count.
  uint32_t Count = Value & ~NIC_UPLOAD_GO;
  bool Phy = Phase_ == Phase::Phy;
  if (Phase_ == Phase::Idle) {
    Fault("upload command while nothing is being uploaded");
    Answer(NIC_HANDSHAKE_FAILED, Config_.AnswerPs);
    return;
  }
  if (Count == 0) {
    // A count of 0 ends the phase. For the controller it is go, which answers DONE only when the
    // upload is intact; for the PHY it is the start.
    if (!Phy) {
      // "Go": the boot loader starts what arrived, if all of it did.
      bool Intact = ControllerIntact();
      Answer(Intact ? NIC_HANDSHAKE_DONE : NIC_HANDSHAKE_FAILED, Config_.AnswerPs);
      if (Intact) {
        Phase_ = Phase::Idle;
        After(Config_.BootStatusPs, &NetController::UploadedFirmwareStarts);
      }
      return;
    }
    // The PHY start.
    Phase_ = Phase::Idle;
    Answer(Knobs_.PhyStartAnswer, Config_.AnswerPs);
    if (Knobs_.PhyStartAnswer == NIC_HANDSHAKE_DONE)
      After(Config_.PhyStartPs, &NetController::PhyStarted);
    return;
  }
  uint32_t Limit = Phy ? NIC_PHY_CHUNK_DWORDS : NIC_UPLOAD_CHUNK_DWORDS;
  if (Count > Limit) {
    char What[80];
    snprintf(What, sizeof What, "%s chunk of %u dwords (at most %u)", Phy ? "PHY" : "controller",
             Count, Limit);
    Fault(What);
    Answer(NIC_HANDSHAKE_FAILED, Config_.AnswerPs);
    return;
  }
  // Chunks are counted from the power cycle across both phases, and SilentChunk and RefuseChunk
  // use this index.
  uint64_t Index = ChunksSeen_++;
  // The answer ignores CheckChunk's result: a corrupt chunk still gets CONTINUE, and the failure
  // shows at go.
  CheckChunk(Count, Phy);
  // The PHY takes its address once and advances it itself.
  if (Phy)
    UploadAddress_ += 4 * Count;
  // A silent chunk is still checked and recorded but never answered.
  if ((int64_t)Index == Knobs_.SilentChunk)
    return;
  Answer((int64_t)Index == Knobs_.RefuseChunk ? NIC_HANDSHAKE_FAILED : NIC_HANDSHAKE_CONTINUE,
         Config_.AnswerPs);
}

// ---- Registers --------------------------------------------------------------------

uint32_t NetController::FwRamRead(uint32_t Address) const {
  // The mailbox sits at 0 for firmware major 1 and at kMailboxV2 otherwise; only aligned dwords
  // inside it are served.
  uint32_t Mailbox = Config_.FirmwareMajor == 1 ? 0 : kMailboxV2;
  if (Address >= Mailbox && Address - Mailbox < kMailboxDwords * 4 && Address % 4 == 0) {
    uint32_t Index = (Address - Mailbox) / 4;
    // The heartbeat counts milliseconds while the firmware runs.
    if (Index == kHeartbeatDword)
      return Running_ ? (uint32_t)((M_.Time().NowPs() - RunningSincePs_) / kPsPerMs) : 0;
    return Mailbox_[Index];
  }
  const std::array<uint8_t, 6> &Mac = Config_.FirmwareMac;
  // MAC bytes are packed most significant first: 02:00:00:00:00:01 reads 0x02000000, then
  // 0x00010000.
  if (Address == kIdentityBase + NIC_IDENTITY_MAC_OFFSET)
    return (uint32_t)Mac[0] << 24 | (uint32_t)Mac[1] << 16 | (uint32_t)Mac[2] << 8 | Mac[3];
  if (Address == kIdentityBase + NIC_IDENTITY_MAC_OFFSET + 4)
    return (uint32_t)Mac[4] << 24 | (uint32_t)Mac[5] << 16;
  return Address < kFwRamBytes ? 0 : 0xFFFFFFFF;
}

uint32_t NetController::Peek(uint32_t Offset) const {
  // The offset wraps into the BAR and is aligned down; Peek changes no state.
  Offset &= (uint32_t)(kNicBarSize - 1) & ~3u;
  // While the firmware runs, the upper half of the exchange window holds
  // its status words; otherwise it reads back what was written.
  if (Running_ && IsStatusWord(Offset)) {
    switch (Offset) {
    case NIC_REG_PHY_STATUS:
      return PhyStatus_;
    case NIC_REG_MAILBOX_ADDRESS:
      return MailboxShown_ && !Knobs_.MailboxNever && Config_.FirmwareMajor >= 2 ? kMailboxV2 : 0;
    case NIC_REG_IDENTITY_BASE:
      return kIdentityBase;
    case NIC_REG_LINK_STATE_V1:
      return LinkV1_;
    case NIC_REG_LINK_STATE_V2:
      return LinkV2_;
    }
  }
  switch (Offset) {
  case NIC_REG_MAC_FEED:
    return MacFeed_;
  case NIC_REG_FIRMWARE_VERSION:
    return Running_ && !Knobs_.VersionNever
               ? (uint32_t)Config_.FirmwareMajor << NIC_FIRMWARE_MAJOR_SHIFT | kFirmwareMinorBits
               : 0;
  case NIC_REG_RESET_STATUS:
    // Three states: in progress while in reset, 0 during a hard reset, done otherwise.
    return InReset_ ? NIC_RESET_IN_PROGRESS : HardReset_ ? 0 : NIC_RESET_DONE;
  case NIC_REG_FW_RAM_COMMAND:
    return RamBusy_ != 0 ? NIC_FW_RAM_BUSY : 0;
  case NIC_REG_FW_RAM_ADDRESS:
    return RamAddress_;
  case NIC_REG_FW_RAM_DATA:
    return RamData_;
  case NIC_REG_FW_RAM_SEMAPHORE:
    // The semaphore's real answer comes from Read32.
    return 0;
  case NIC_REG_TX_HEAD:
    return Tx_.Head;
  default:
    return Regs_[Offset / 4];
  }
}

uint32_t NetController::Read32(uint32_t Offset) {
  uint32_t Value = Peek(Offset);
  switch (Offset) {
  case NIC_REG_FW_RAM_COMMAND:
    // Each read of the command register counts busy down.
    if (RamBusy_ != 0)
      --RamBusy_;
    break;
  case NIC_REG_FW_RAM_SEMAPHORE:
    // Taken by this read unless the firmware (or we) hold it.
    if (Knobs_.SemaphoreBusyReads != 0) {
      // While the knob counts down, reads return 0 (forever with kSemaphoreHeldForever). After
      // that, a read takes a free semaphore and returns 1; a read while it is held returns 0.
      if (Knobs_.SemaphoreBusyReads != kSemaphoreHeldForever)
        --Knobs_.SemaphoreBusyReads;
    } else if (!SemaphoreHeld_) {
      SemaphoreHeld_ = true;
      Value = 1;
    }
    break;
  default:
    break;
  }
  return Value;
}

void NetController::Write32(uint32_t Offset, uint32_t Value) {
  Offset &= (uint32_t)(kNicBarSize - 1) & ~3u;
  // Every write is logged with its time, writes to read-only registers included.
  Writes_.push_back({Offset, Value, M_.Time().NowPs()});
  switch (Offset) {
  case NIC_REG_GLOBAL_CONTROL:
    // The reset request bits clear themselves.
    Regs_[Offset / 4] = Value & ~NIC_GLOBAL_RESET_MASK;
    // Only this exact reset field value requests a reset.
    if ((Value & NIC_GLOBAL_RESET_MASK) == NIC_GLOBAL_RESET_REQUEST)
      RequestReset();
    return;
  case NIC_REG_FW_RAM_COMMAND:
    // A read command loads the word at the current address, then advances the address by 4 and
    // sets busy for FwRamBusyReads command reads. It runs even without the semaphore, after
    // logging a fault.
    if ((Value & NIC_FW_RAM_READ) != 0) {
      if (!SemaphoreHeld_)
        Fault("firmware-RAM read without the semaphore");
      RamData_ = FwRamRead(RamAddress_);
      RamAddress_ += 4;
      RamBusy_ = Config_.FwRamBusyReads;
    }
    return;
  case NIC_REG_FW_RAM_ADDRESS:
    RamAddress_ = Value;
    return;
  case NIC_REG_FW_RAM_SEMAPHORE:
    if (Value == NIC_FW_RAM_RELEASE) {
      if (!SemaphoreHeld_)
        Fault("firmware-RAM semaphore released without being held");
      SemaphoreHeld_ = false;
    }
    return;
  case NIC_REG_UPLOAD_ADDRESS:
    Regs_[Offset / 4] = Value;
    UploadAddress_ = Value;
    return;
  case NIC_REG_UPLOAD_COMMAND:
    Regs_[Offset / 4] = Value;
    UploadCommand(Value);
    return;
  case NIC_REG_BOOT_CONTROL:
    Regs_[Offset / 4] = Value;
    BootControl(Value);
    return;
  case NIC_REG_ENGINE_RESET:
    // The engines reset only under running firmware; bit 31 reads 1 until
    // they are done.
    Regs_[Offset / 4] = Value;
    // Outside running firmware, or with EngineResetStuck, no completion is scheduled and the start
    // bit stays as written.
    if ((Value & NIC_ENGINE_RESET_START) != 0 && Running_ && !Knobs_.EngineResetStuck)
      After(Config_.EngineResetPs, &NetController::EngineResetDone);
    return;
  case NIC_REG_RX_RING_CONTROL:
  case NIC_REG_TX_RING_CONTROL: {
    Ring &R = Offset == NIC_REG_RX_RING_CONTROL ? Rx_ : Tx_;
    uint32_t Old = Regs_[Offset / 4];
    Regs_[Offset / 4] = Value;
    // The old value lets RingControlWritten compare it with the new one.
    RingControlWritten(R, Old);
    return;
  }
  case NIC_REG_RX_TAIL:
  case NIC_REG_TX_TAIL: {
    Ring &R = Offset == NIC_REG_RX_TAIL ? Rx_ : Tx_;
    Regs_[Offset / 4] = Value;
    // Tail writes hand descriptors to the controller; only the transmit ring then sends at once.
    TakeOwnership(R);
    if (&R == &Tx_)
      Transmit();
    return;
  }
  case NIC_REG_TX_HEAD: // the controller's own
  case NIC_REG_MAC_FEED:
  case NIC_REG_FIRMWARE_VERSION:
  case NIC_REG_RESET_STATUS:
  case NIC_REG_FW_RAM_DATA:
    return; // read only
  default:
    Regs_[Offset / 4] = Value;
    return;
  }
}

uint64_t NetController::BarRead(int Bar, uint64_t Offset, uint8_t Width) {
  // Other BARs and offsets past the BAR read all ones of the width.
  if (Bar != NIC_BAR_INDEX || Offset >= kNicBarSize)
    return WidthMask<uint64_t>(Width);
  CheckOwnedDescriptors();
  if (Width == 8)
    return Read32((uint32_t)Offset) | (uint64_t)Read32((uint32_t)Offset + 4) << 32;
  // Narrower reads see their bytes of the register.
  uint32_t Shift = 8 * (uint32_t)(Offset & 3);
  uint64_t Mask = WidthMask(Width);
  return (Read32((uint32_t)Offset & ~3u) >> Shift) & Mask;
}

void NetController::BarWrite(int Bar, uint64_t Offset, uint8_t Width, uint64_t Value) {
  if (Bar != NIC_BAR_INDEX || Offset >= kNicBarSize)
    return;
  CheckOwnedDescriptors();
  // An 8-byte write becomes two logged dword writes, low dword first.
  if (Width == 8) {
    Write32((uint32_t)Offset, (uint32_t)Value);
    Write32((uint32_t)Offset + 4, (uint32_t)(Value >> 32));
    return;
  }
  if (Width == 4) {
    Write32((uint32_t)Offset, (uint32_t)Value);
    return;
  }
  // A narrow write merges into the stored register.
  uint32_t Aligned = (uint32_t)Offset & ~3u;
  uint32_t Shift = 8 * (uint32_t)(Offset & 3);
  uint32_t Mask = WidthMask(Width) << Shift;
  // The merge uses the stored word in Regs_, not the value Peek would return.
  Write32(Aligned, (Regs_[Aligned / 4] & ~Mask) | ((uint32_t)Value << Shift & Mask));
}

} // namespace emu
